/*
 * Turns the command line into a checked Options value. ParseOptions first sets defaults based on
 * the program's own folder, then walks argv once, so a repeated single-value option keeps its last
 * value while handlers add up. Values with a restricted form go through the small parsers above
 * it, and the first bad one ends the parse with a reason in error. Required options and defaults
 * that depend on other options are settled after the loop.
 */
#include "options.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>

namespace agent {
namespace {

constexpr size_t kMaxHandlerName = 31;  // HANDLER_INFO::Name holds 32 bytes
constexpr size_t kMaxDeviceId = 36;     // quenby_agent_info_body_t::devId holds 37

// Compares with plain ASCII ranges, so the result does not depend on the locale and a byte of a
// UTF-8 sequence is refused.
bool IsNameChar(char c, bool allow_dot_dash) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') {
    return true;
  }
  return allow_dot_dash && (c == '-' || c == '.');
}

bool IsName(const std::string& s, size_t max_size, bool allow_dot_dash) {
  // An empty name is refused here, as the loop below would accept it.
  if (s.empty() || s.size() > max_size) return false;
  for (char c : s) {
    if (!IsNameChar(c, allow_dot_dash)) return false;
  }
  return true;
}

// A positive decimal number of seconds, fractions allowed.
std::optional<double> ParseSeconds(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // The end test refuses trailing text such as "2s", and isfinite refuses "inf" and "nan", which
  // strtod accepts. Zero passes, so a caller that needs more sets its own minimum.
  if (end == nullptr || *end != '\0' || !std::isfinite(v) || v < 0) return std::nullopt;
  return v;
}

}  // namespace

const char* Usage() {
  return "usage: BrenmoorAgent --credential-url-file FILE|- --handler NAME:PERIOD [--handler ...]\n"
         "                     [--credential-tries N]\n"
         "                     [--device-id ID] [--workdir DIR] [--record FILE]\n"
         "                     [--id-prefix TEXT]\n"
         "                     [--library PATH] [--mirrovan PATH] [--log FILE] [--debug]\n"
         "                     [--ca-file PEM] [--duration SECONDS]\n";
}

std::string ProgramDirectory() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Without a readable link the current directory stands in, still with the final '/' that callers
  // rely on when they append a file name.
  if (ec) return "./";
  return exe.parent_path().string() + "/";
}

std::optional<HandlerConfig> ParseHandlerOption(const std::string& option, std::string& error) {
  const size_t colon = option.find(':');
  // Without a colon this is the whole option, so "net" passes as a name and is refused below for
  // its missing period.
  const std::string name = option.substr(0, colon);
  // The name becomes part of SQL table names, so only plain characters pass.
  if (!IsName(name, kMaxHandlerName, false)) {
    error = "handler name must be 1-31 characters of [A-Za-z0-9_]: " + option;
    return std::nullopt;
  }
  const auto seconds =
      colon == std::string::npos ? std::nullopt : ParseSeconds(option.substr(colon + 1));
  // The empty result is tested first, since the comparisons dereference it. The upper limit also
  // keeps the conversion to milliseconds far from overflow.
  if (!seconds || *seconds < 0.1 || *seconds > 3600) {
    error = "handler period must be 0.1-3600 seconds (NAME:PERIOD): " + option;
    return std::nullopt;
  }
  // Rounded to whole milliseconds: "net:2.5" gives 2500.
  return HandlerConfig{name, std::chrono::milliseconds(std::llround(*seconds * 1000))};
}

namespace {

// libBrenmoor beside the program (the build folder, or an installation side
// by side), otherwise in the lib folder of an installation.
std::string DefaultLibrary(const std::string& here) {
  const std::string beside = here + BRENMOOR_LIBRARY_FILE;
  std::error_code ec;
  if (std::filesystem::exists(beside, ec)) return beside;
  // Returned without a check that it exists; a wrong path shows up when the library is loaded.
  return here + BRENMOOR_BIN_TO_LIB "/" BRENMOOR_LIBRARY_FILE;
}

}  // namespace

std::optional<Options> ParseOptions(int argc, char* argv[], std::string& error) {
  Options o;
  const std::string here = ProgramDirectory();
  o.library = DefaultLibrary(here);
  o.mirrovan = here + "Mirrovan";
  o.workdir = "./";

  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    // These two are never split at '=', so "--debug=1" matches no option and is refused as
    // unknown.
    const bool takes_value = arg != "--debug" && arg != "--help";
    if (takes_value) {
      const size_t eq = arg.find('=');
      // Only the first '=' separates, so a value may hold more of them: "--ca-file=/a=b.pem" gives
      // "/a=b.pem".
      if (eq != std::string::npos) {
        value = arg.substr(eq + 1);
        arg.resize(eq);
      } else if (i + 1 < argc) {
        // The next argument is taken as it stands, which is what lets "--credential-url-file -"
        // name standard input.
        value = argv[++i];
      } else {
        error = "missing value for " + arg;
        return std::nullopt;
      }
    }

    if (arg == "--help") {
      // An empty error with no result means that help was asked for; main then prints the usage
      // and exits with 0 instead of 2.
      error = "";
      return std::nullopt;
    } else if (arg == "--debug") {
      o.debug_log = true;
    } else if (arg == "--credential-url") {
      error =
          "the credential URL is not taken on the command line, where every user can read it: "
          "put it in a file of mode 0600 (--credential-url-file FILE) or give it on standard "
          "input (--credential-url-file -)";
      return std::nullopt;
    } else if (arg == "--credential-url-file") {
      o.credential_url_file = value;
    } else if (arg == "--credential-tries") {
      char* end = nullptr;
      // strtol sets errno on overflow but does not clear it on success, so an old value would
      // refuse a good number.
      errno = 0;
      const long tries = std::strtol(value.c_str(), &end, 10);
      // An empty value needs its own test because strtol stops at its end without complaint. The
      // upper limit makes the cast to int below exact.
      if (value.empty() || *end != '\0' || errno != 0 || tries < 0 || tries > 1000000) {
        error = "credential tries must be a whole number from 0 (no limit) to 1000000";
        return std::nullopt;
      }
      o.credential_tries = static_cast<int>(tries);
    } else if (arg == "--mirrovan") {
      o.mirrovan = value;
    } else if (arg == "--library") {
      o.library = value;
    } else if (arg == "--workdir") {
      o.workdir = value;
    } else if (arg == "--log") {
      o.log_file = value;
    } else if (arg == "--record") {
      o.record_file = value;
    } else if (arg == "--id-prefix") {
      if (!IsName(value, kMaxDeviceId, true)) {
        error = "id prefix must be 1-36 characters of [A-Za-z0-9_.-]";
        return std::nullopt;
      }
      o.id_prefix = value;
    } else if (arg == "--ca-file") {
      o.ca_file = value;
    } else if (arg == "--device-id") {
      if (!IsName(value, kMaxDeviceId, true)) {
        error = "device id must be 1-36 characters of [A-Za-z0-9_.-]";
        return std::nullopt;
      }
      o.device_id = value;
    } else if (arg == "--handler") {
      auto h = ParseHandlerOption(value, error);
      if (!h) return std::nullopt;
      // Names are compared without their periods: "net:2" and "net:5" clash, since both would use
      // the same tables in the library.
      for (const HandlerConfig& other : o.handlers) {
        if (other.name == h->name) {
          error = "handler given twice: " + h->name;
          return std::nullopt;
        }
      }
      o.handlers.push_back(*h);
    } else if (arg == "--duration") {
      const auto seconds = ParseSeconds(value);
      if (!seconds) {
        error = "duration must be a number of seconds";
        return std::nullopt;
      }
      o.duration = std::chrono::seconds(std::llround(*seconds));
    } else {
      error = "unknown option " + arg;
      return std::nullopt;
    }
  }

  // Checked only after the loop, because options may come in any order.
  if (o.credential_url_file.empty()) {
    error = "--credential-url-file is required";
    return std::nullopt;
  }
  if (o.handlers.empty()) {
    error = "at least one --handler NAME:PERIOD is required";
    return std::nullopt;
  }
  // The order matters: back() needs a non-empty string, and the log path needs the final '/'.
  // "/tmp/a" becomes "/tmp/a/" and the default log "/tmp/a/agent.log".
  if (o.workdir.empty()) o.workdir = "./";
  if (o.workdir.back() != '/') o.workdir += '/';
  if (o.log_file.empty()) o.log_file = o.workdir + "agent.log";
  return o;
}

}  // namespace agent

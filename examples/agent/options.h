// Command line of the reference agent.
#ifndef EXAMPLES_AGENT_OPTIONS_H
#define EXAMPLES_AGENT_OPTIONS_H

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace agent {

struct HandlerConfig {
  std::string name;                  // also names the library's tables: [A-Za-z0-9_]{1,31}
  std::chrono::milliseconds period;  // between two reports
};

struct Options {
  // The file holding the credential URL (mode 0600), "-" for standard
  // input: the URL may carry a token, so it is never on a command line.
  std::string credential_url_file;
  int credential_tries = 0;    // 0: try the credential fetch until it succeeds
  std::string mirrovan;        // default: beside the agent
  std::string library;         // libBrenmoor.so.1, default: beside the agent or in ../lib
  std::string workdir;         // the library's work directory, always ending in '/'
  std::string log_file;        // default: <workdir>agent.log
  bool debug_log = false;
  std::string device_id = "reference-agent";
  std::vector<HandlerConfig> handlers;
  std::string record_file;           // JSON lines of what was produced; none when empty
  std::string id_prefix;             // before each report id, to tell runs apart
  std::string ca_file;               // trusted CAs when the broker wants TLS
  std::chrono::seconds duration{0};  // 0: run until SIGINT/SIGTERM
};

// "net:2" or "net:2.5": a handler name and its report period in seconds.
std::optional<HandlerConfig> ParseHandlerOption(const std::string& option, std::string& error);

// Parses argv; on failure returns nothing and explains why in error.
std::optional<Options> ParseOptions(int argc, char* argv[], std::string& error);

const char* Usage();

// The folder of the running program, from /proc/self/exe, with a final '/'.
std::string ProgramDirectory();

}  // namespace agent

#endif  // EXAMPLES_AGENT_OPTIONS_H

// The shortest way through libBrenmoor: a host that loads the library, records
// a minute of capabilities and reports of two handlers, reports a connection
// loss and its return, and prints every packet the replay publishes with the
// moment it arrived. Runs in about half a minute.
//
//   replay_demo [path/to/libBrenmoor.so]
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>

#include "Brenmoor.h"
#include "brenmoor_library.h"
#include "orvendel_handler_mgmt.h"

namespace {

using Clock = std::chrono::steady_clock;
const Clock::time_point started = Clock::now();

double Elapsed() { return std::chrono::duration<double>(Clock::now() - started).count(); }

// The terminal. Standard output itself carries the library's console traces,
// which go to a file so that this program's lines stand out.
int console = 2;

void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Say(const char* format, ...) {
  char line[8192];
  int n = std::snprintf(line, sizeof line, "[%5.1fs] ", Elapsed());
  va_list args;
  va_start(args, format);
  std::vsnprintf(line + n, sizeof line - static_cast<size_t>(n), format, args);
  va_end(args);
  std::string text = std::string(line) + "\n";
  if (write(console, text.data(), text.size()) < 0) return;
}

// The packets come on the library's worker thread; the host publishes them.
int Publish(const char* topic, int, int, const orvendel_packet_body_t* packet) {
  Say("publish %s cmd=%d devId=\"%s\" %s", topic, packet->cmd, packet->devId,
      packet->content != nullptr ? packet->content : "(no content)");
  return 0;
}

std::string Message(const char* handler, const std::string& data, unsigned long long ms) {
  return std::string("{\"") + handler + "\":" + data +
         ",\"opTS\":{\"$date\":" + std::to_string(ms) + "}}";
}

std::string BesideProgram(const char* name) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (ec ? std::filesystem::path(".") : exe.parent_path()) / name;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string library = argc > 1 ? argv[1] : BesideProgram("libBrenmoor.so");
  agent::BrenmoorLibrary lib;
  std::string error;
  if (!lib.Load(library, error)) {
    std::fprintf(stderr, "cannot load %s: %s\n", library.c_str(), error.c_str());
    return 1;
  }

  // The host's records: a device and its two handlers.
  quenby_agent_info_body_t agent{};
  std::snprintf(agent.devId, sizeof agent.devId, "demo-device-01");
  HANDLER_INFO info[2]{};
  Handler_Loader_Interface items[2]{};
  const char* names[2] = {"net", "cpu"};
  for (int i = 0; i < 2; ++i) {
    std::snprintf(info[i].Name, sizeof info[i].Name, "%s", names[i]);
    info[i].agentInfo = &agent;
    std::snprintf(items[i].Name, sizeof items[i].Name, "%s", names[i]);
    items[i].pHandlerInfo = &info[i];
  }
  items[0].next = &items[1];
  items[1].prev = &items[0];
  Handler_List_t list{2, &items[0]};

  char workdir_template[] = "/tmp/brenmoor-demo-XXXXXX";
  if (mkdtemp(workdir_template) == nullptr) return 1;
  std::string workdir = std::string(workdir_template) + "/";

  std::fflush(stdout);
  console = dup(1);
  const std::string trace = workdir + "library-console.txt";
  if (std::freopen(trace.c_str(), "w", stdout) == nullptr) return 1;

  Say("initialising libBrenmoor in %s (it waits 5 s before creating the store)", workdir.c_str());
  if (!lib.Initialize(workdir.data(), &list, nullptr)) {
    Say("initialisation failed");
    return 1;
  }
  lib.SetFuncCB(&Publish);

  // A minute of recording, compressed: one capability per handler, then a
  // report every 5 s of device time for net and every 15 s for cpu.
  const unsigned long long now = static_cast<unsigned long long>(std::time(nullptr));
  const unsigned long long first_ms = (now - 60) * 1000;
  char cap_topic[] = "/agent/demo-device-01/capability";
  char rep_topic[] = "/agent/demo-device-01/report";
  for (const char* h : names) {
    std::string cap = Message(h, "{\"version\":\"1.0\"}", first_ms);
    lib.InsertCap(nullptr, cap.data(), cap_topic, 0);
  }
  int reports = 0;
  for (unsigned long long t = 0; t < 60; t += 5) {
    std::string rep =
        Message("net", "{\"rx\":" + std::to_string(1000 + t) + "}", first_ms + t * 1000);
    lib.InsertRep(nullptr, rep.data(), rep_topic, 0);
    ++reports;
    if (t % 15 == 0) {
      std::string cpu =
          Message("cpu", "{\"load\":" + std::to_string(t % 7) + "}", first_ms + t * 1000);
      lib.InsertRep(nullptr, cpu.data(), rep_topic, 0);
      ++reports;
    }
  }
  Say("recorded 2 capabilities and %d reports of the last minute", reports);

  lib.SetLostTime(now - 30);
  lib.SetReConTime(now);
  Say("connection lost 30 s ago and back now. In about 10 s the replay sends each");
  Say("capability, then its reports in groups of at most 5, with a 5 s pause after each:");

  // net: 12 reports (groups of 5, 5, 2), cpu: 4 (one group): 4 pauses.
  std::this_thread::sleep_for(std::chrono::seconds(11 + 4 * 5 + 1));
  lib.Uninitialize();
  std::fflush(stdout);
  Say("done; the store and the library's console trace are in %s", workdir.c_str());
  return 0;
}

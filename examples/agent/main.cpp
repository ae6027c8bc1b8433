// BrenmoorAgent: a reference host for libBrenmoor.
//
// It loads the library, gives it a loader list of simulated handlers, sends
// their capability and reports to an MQTT broker (found through Mirrovan),
// records every message in the library, reports connection loss and return,
// and publishes whatever the library replays after a reconnection.
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "agent.h"
#include "agent_log.h"
#include "credentials.h"

namespace {

constexpr auto kFirstConnectWait = std::chrono::seconds(10);

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Waits for SIGINT or SIGTERM (kept blocked, so no handler runs in any
// thread) for at most limit. True when one came.
bool StopSignalWithin(std::chrono::nanoseconds limit) {
  const sigset_t set = StopSignals();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    if (sigtimedwait(&set, nullptr, &ts) > 0) return true;
    if (errno == EAGAIN) return false;
  }
}

// Waits for SIGINT or SIGTERM, or until duration has passed when it is not zero.
void WaitForStop(std::chrono::seconds duration) {
  if (duration.count() != 0) {
    StopSignalWithin(duration);
    return;
  }
  const sigset_t set = StopSignals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  using namespace agent;

  std::string error;
  const std::optional<Options> parsed = ParseOptions(argc, argv, error);
  if (!parsed) {
    if (!error.empty()) std::fprintf(stderr, "BrenmoorAgent: %s\n", error.c_str());
    std::fputs(Usage(), stderr);
    return error.empty() ? 0 : 2;
  }
  const Options& options = *parsed;

  // Before any thread starts, so that every thread inherits the mask and the
  // stop signals reach only WaitForStop.
  const sigset_t stop_signals = StopSignals();
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::error_code ec;
  std::filesystem::create_directories(options.workdir, ec);
  // One log for the agent and the library it loads.
  LogFile log(options.log_file.c_str(), options.debug_log ? Debug : Normal);
  if (log.get() == nullptr) {
    std::fprintf(stderr, "BrenmoorAgent: cannot open log %s\n", options.log_file.c_str());
    return 1;
  }

  BrenmoorLibrary lib;  // declared before everything that calls into it
  if (!lib.Load(options.library, error)) {
    AGENT_LOG(Error, "cannot load %s: %s", options.library.c_str(), error.c_str());
    return 1;
  }

  std::optional<std::string> url = ReadCredentialUrl(options.credential_url_file, error);
  if (!url) {
    AGENT_LOG(Error, "no credential URL: %s", error.c_str());
    return 1;
  }
  // A credential service that many devices ask at once (a site's power came
  // back) drops some of them: each retries after a growing, random wait.
  bool stop = false;
  const auto broker = FetchWithRetry(
      [&](std::string& why) { return FetchBrokerCredentials(options.mirrovan, *url, why); },
      options.credential_tries, Backoff{},
      [&](std::chrono::milliseconds delay) { return !(stop = StopSignalWithin(delay)); }, error);
  std::fill(url->begin(), url->end(), '\0');
  if (!broker) {
    AGENT_LOG(stop ? Normal : Error, "no broker credentials: %s", error.c_str());
    return stop ? 0 : 1;
  }
  AGENT_LOG(Normal, "broker %s:%d as %s, TLS %s", broker->host.c_str(), broker->port,
            broker->user.empty() ? "(anonymous)" : broker->user.c_str(),
            broker->ssl ? "on" : "off");

  RunRecord record;
  if (!record.Open(options.record_file, error)) {
    AGENT_LOG(Error, "cannot write the record: %s", error.c_str());
    return 1;
  }

  MosquittoLibrary mosquitto_library;
  Agent agent(options, lib, record);

  // Blocks about five seconds while the store is recreated.
  std::string workdir = options.workdir;
  if (!lib.Initialize(workdir.data(), agent.loader_list(), log.get())) {
    AGENT_LOG(Error, "Brenmoor_Initialize failed");
    lib.Uninitialize();
    return 1;
  }
  // Before the first connection, so that no outage can come before it.
  agent.RegisterPublishCallback();

  if (!agent.link().Start(*broker, options.ca_file, error)) {
    AGENT_LOG(Error, "cannot start the MQTT client: %s", error.c_str());
    agent.UnregisterPublishCallback();
    lib.Uninitialize();
    return 1;
  }
  if (!agent.link().WaitUntilUp(kFirstConnectWait)) {
    AGENT_LOG(Warning, "broker not reached yet; handlers start anyway");
    agent.ReportNoLinkAtStart();
  }
  agent.StartHandlers();

  WaitForStop(options.duration);
  AGENT_LOG(Normal, "stopping");

  agent.StopHandlers();
  if (Brenmoor_Stats stats{}; lib.GetStats != nullptr && lib.GetStats(&stats, sizeof stats) == 0) {
    auto n = [](unsigned long long v) { return static_cast<int64_t>(v); };
    record.Write(JsonLine()
                     .Add("event", "stats")
                     .Add("reports_recorded", n(stats.reports_recorded))
                     .Add("caps_recorded", n(stats.caps_recorded))
                     .Add("reports_overwritten", n(stats.reports_overwritten))
                     .Add("reports_dropped", n(stats.reports_dropped))
                     .Add("reports_lost_unsaved", n(stats.reports_lost_unsaved))
                     .Add("reports_replayed", n(stats.reports_replayed))
                     .Add("caps_replayed", n(stats.caps_replayed))
                     .Add("passes_completed", n(stats.passes_completed))
                     .Add("passes_cut_short", n(stats.passes_cut_short))
                     .Add("outage_owed", n(stats.outage_owed))
                     .Add("store_bytes", n(stats.store_bytes))
                     .Add("store_rows", n(stats.store_rows)));
  }
  lib.Uninitialize();  // stops the replay worker, which may be in our callback
  agent.UnregisterPublishCallback();
  agent.link().Stop();
  record.Write(JsonLine().Add("event", "stopped").Add("t_ms", NowMillis()));
  return 0;
}

// One simulated device life: its settings and the events the fake host acts
// out, all drawn from one seed, and the checker's record of what happened.
#ifndef TESTS_SIM_LIFE_H_
#define TESTS_SIM_LIFE_H_

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

enum class Ev : uint8_t {
  kRep,       // handler, payload size in arg, milliseconds in arg2
  kBadRep,    // a malformed message, kind in arg
  kCap,       // handler
  kLoss,      // the link drops (the host reports it when it was up)
  kRecon,     // the link is back (reported when it was down)
  kStepWall,  // the wall clock steps by arg seconds
  kQuota,     // the disk fills arg bytes from now (0: frees)
  kIoErrors,  // I/O errors at arg per mille (0: none)
  kCallback,  // callback mode: arg = fail per mille, arg2 = slow seconds
  kCbUninit,  // the next callback calls Brenmoor_Uninitialize
  kCbLoss,    // the next callback reports a loss (the link failed under it)
  kAddLate,   // the host loads handler `handler` late
  kRestart,   // clean teardown and start (arg 1: in the same process)
  kCrash,     // the run ends without teardown (kept store)
  kPowerCut,  // as a crash, and unsynced writes are lost
  kCorrupt,   // the kept store's next log write finds its pages corrupt
  kCbRecord,  // the next report packet's callback records arg reports of handler
              // `handler`, stamped in the reconnection's second (a host that queued
              // them); with arg2 1, every report packet's until the link changes
              // (a host that records at every publish)
  kStepHost,  // the host's own time source (its stamps, not the system clock) steps
              // to arg seconds from the system clock
  kSecondStart,  // a second agent (another process) starts the library on the folder
  kSinkUninit,   // the host's log sink tears the library down at the next "replay ended"
  kThreads,      // the link drops while `arg2` host threads (real ones) each record `arg`
                 // reports of handler `handler` and another reads the totals
  kEnd
};

struct Event {
  uint64_t t;  // steady seconds from the life's start
  Ev kind;
  int handler;
  int64_t arg;
  int64_t arg2;
};

struct Life {
  uint64_t seed = 0;
  bool kept = false;
  bool keep60 = false;
  double storage_mb = 0;  // 0: age limit
  int duration_h = 0;
  // Replay pacing ("ReplayGroupSize", "ReplayPause", "ReplayWait", "ReplayJitter").
  int group_size = 5;
  unsigned pause_s = 5;
  unsigned wait_s = 10;
  unsigned jitter_s = 0;
  bool caps_at_start = true;  // the host sends its capabilities whenever it starts
  // How the host records capabilities: as drawn (at start, and now and then),
  // never at all, or only when its connection comes back.
  enum class Caps : uint8_t { kUsual, kNever, kOnConnect } caps = Caps::kUsual;
  bool host_clock = false;  // the host stamps from a time source of its own
  bool quiet_console = false;  // "QuietConsole=1"
  bool sink_reads = false;     // the host's log sink reads the totals at every line
  bool sink_records = false;   // ... and records a report at some lines
  // The settings file leaves the replay pacing and the console at their
  // built-in defaults (the life's values are those defaults then).
  bool defaults = false;
  std::vector<std::string> handlers;  // the loader list at start, then the late ones
  size_t initial_handlers = 0;
  bool odd_names = false;
  uint64_t wall_start = 0;
  uint64_t seconds = 0;
  std::vector<Event> events;
};

Life MakeLife(uint64_t seed, double hours);

// Whether the library can give a handler of this name its own tables:
// not empty, and no earlier name equal to it but for case.
std::vector<bool> UsableNames(const std::vector<std::string>& names);

}  // namespace sim

#endif  // TESTS_SIM_LIFE_H_

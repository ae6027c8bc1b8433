#include "life.h"

#include <algorithm>
#include <cctype>
#include <random>

namespace sim {
namespace {

class Gen {
 public:
  Gen(uint64_t seed, Life& life)
      : rng_(seed),
        more_(seed ^ 0x9e3779b97f4a7c15ULL),
        third_(seed ^ 0xc2b2ae3d27d4eb4fULL),
        fourth_(seed ^ 0x165667b19e3779f9ULL),
        fifth_(seed ^ 0x27d4eb2f165667c5ULL),
        sixth_(seed ^ 0x85ebca6b9e3779b1ULL),
        life_(life) {}

  uint64_t U(uint64_t lo, uint64_t hi) { return lo + rng_() % (hi - lo + 1); }
  bool P(unsigned percent) { return rng_() % 100 < percent; }
  // Draws added later come from a stream of their own, so that a seed's
  // earlier life stays as it was, with the new events added to it.
  uint64_t U2(uint64_t lo, uint64_t hi) { return lo + more_() % (hi - lo + 1); }
  bool P2(unsigned percent) { return more_() % 100 < percent; }
  // And the draws of hosts as integrators write them, from a third stream.
  uint64_t U3(uint64_t lo, uint64_t hi) { return lo + third_() % (hi - lo + 1); }
  bool P3(unsigned percent) { return third_() % 100 < percent; }
  // And the settings of the library added since, from a fourth.
  bool P4(unsigned percent) { return fourth_() % 100 < percent; }
  // And the edges of a run (two in one process, two processes on one folder,
  // a log sink that calls back), from a fifth.
  uint64_t U5(uint64_t lo, uint64_t hi) { return lo + fifth_() % (hi - lo + 1); }
  bool P5(unsigned percent) { return fifth_() % 100 < percent; }
  // And several host threads at once, a disk that fills and frees in turn,
  // a log sink that records, from a sixth.
  uint64_t U6(uint64_t lo, uint64_t hi) { return lo + sixth_() % (hi - lo + 1); }
  bool P6(unsigned percent) { return sixth_() % 100 < percent; }

  void Add(uint64_t t, Ev kind, int handler = 0, int64_t arg = 0, int64_t arg2 = 0) {
    life_.events.push_back({t, kind, handler, arg, arg2});
  }

  int Handler() {
    // The plain handlers report most; odd and late ones now and then.
    if (P(80)) return static_cast<int>(U(0, 1));
    return static_cast<int>(U(0, life_.handlers.size() - 1));
  }

  int64_t Payload() {
    return P(90) ? static_cast<int64_t>(U(10, 300)) : static_cast<int64_t>(U(300, 3000));
  }

  void Report(uint64_t t) {
    if (P(3)) {
      Add(t, Ev::kBadRep, Handler(), static_cast<int64_t>(U(0, 5)));
    } else {
      Add(t, Ev::kRep, Handler(), Payload(), static_cast<int64_t>(U(0, 999)));
    }
    if (P(2)) Add(t, Ev::kCap, Handler());
  }

  // n reports a second of the two plain handlers over [from, to).
  void Burst(uint64_t from, uint64_t to, unsigned n) {
    for (uint64_t t = from; t < to; ++t) {
      for (unsigned i = 0; i < n; ++i) {
        Add(t, Ev::kRep, static_cast<int>(U3(0, 1)), static_cast<int64_t>(U3(10, 300)),
            static_cast<int64_t>(U3(0, 999)));
      }
    }
  }

  // Reports every `period` seconds (give or take) over [from, to).
  void Reports(uint64_t from, uint64_t to, uint64_t period) {
    for (uint64_t t = from; t < to;
         t += U(std::max<uint64_t>(1, period / 2), period + period / 2)) {
      Report(t);
    }
  }

  // A step of the wall clock at steady time t; one in five goes back past the
  // life's start, further than any store's span.
  int64_t WallStep(uint64_t t) {
    const int64_t step = AnyStep();
    return P2(20) ? -static_cast<int64_t>(t + U2(600, 30 * 86400)) : step;
  }

  int64_t AnyStep() {
    const int64_t sign = P(50) ? 1 : -1;
    switch (U(0, 3)) {
      case 0:
        return sign * static_cast<int64_t>(U(1, 59));
      case 1:
        return sign * static_cast<int64_t>(U(60, 86400));
      case 2:
        return sign * static_cast<int64_t>(U(86400, 86400 * 60));
      default:
        return sign * static_cast<int64_t>(U(1, 5) * 365 * 86400);
    }
  }

  // An outage from t: returns the time the episode ends.
  uint64_t Outage(uint64_t t, bool ntp) {
    Reports(t, t + U(30, 120), U(1, 5));  // the busy minute before the loss
    // Now and then a host that reports several times a second: a small store
    // then holds less than the minute before the loss.
    const bool busy = P3(15);
    const unsigned per_second = busy ? static_cast<unsigned>(U3(3, 12)) : 0;
    if (busy) Burst(t + 60, t + 120, per_second);
    t += 120;
    // The link drops while host threads record and read the totals.
    if (P6(12)) Add(t, Ev::kThreads, 0, static_cast<int64_t>(U6(3, 40)), static_cast<int64_t>(U6(2, 3)));
    Add(t, Ev::kLoss);
    uint64_t length;
    switch (U(0, 2)) {
      case 0:
        length = U(3, 60);
        break;
      case 1:
        length = U(60, 1800);
        break;
      default:
        length = U(1800, 6 * 3600);
    }
    const uint64_t period = length < 600 ? U(1, 5) : length < 3600 ? U(5, 30) : U(30, 300);
    Reports(t + 1, t + length, period);
    // Faults during the outage, each at its own moment.
    auto during = [&] { return t + U(0, length); };
    if (P(25)) {
      const uint64_t at = during();
      Add(at, Ev::kStepWall, 0, WallStep(at));
    }
    if (P(15)) {
      const uint64_t at = during();
      Add(at, Ev::kQuota, 0, static_cast<int64_t>(U(0, 200000)));
      Add(at + U(10, 3 * length + 60), Ev::kQuota, 0, 0);
    }
    // A disk that fills late in a long outage, when the store is likely at
    // its limit.
    if (length > 600 && P2(15)) {
      const uint64_t at = t + length - U2(0, length / 4);
      Add(at, Ev::kQuota, 0, static_cast<int64_t>(U2(0, 20000)));
      Add(at + U2(10, 600), Ev::kQuota, 0, 0);
    }
    // A disk that fills and frees in turn, every second or two, with a report
    // larger than any the handler's rows can give room for.
    if (P6(12)) {
      uint64_t at = t + U6(0, length);
      for (uint64_t n = U6(3, 8); n > 0; --n) {
        Add(at, Ev::kQuota, 0, static_cast<int64_t>(U6(1, 4096)));
        if (P6(30)) Add(at, Ev::kRep, 0, static_cast<int64_t>(U6(4000, 30000)), static_cast<int64_t>(U6(0, 999)));
        at += U6(1, 2);
        Add(at, Ev::kQuota, 0, 0);
        at += U6(1, 2);
      }
    }
    // A crash or a power cut within seconds of the loss.
    if (life_.kept && P2(12)) Add(t + U2(0, 5), P2(50) ? Ev::kCrash : Ev::kPowerCut);
    // The kept store meets corruption while it stores a report.
    if (life_.kept && P2(8)) {
      const uint64_t at = t + U2(0, length);
      Add(at, Ev::kCorrupt);
      Add(at, Ev::kRep, static_cast<int>(U2(0, 1)), static_cast<int64_t>(U2(10, 300)),
          static_cast<int64_t>(U2(0, 999)));
    }
    if (P(15)) Add(during(), Ev::kRestart);
    if (life_.kept && P(20)) Add(during(), P(50) ? Ev::kCrash : Ev::kPowerCut);
    if (P(20))
      Add(during(), Ev::kCallback, 0, P(50) ? 0 : static_cast<int64_t>(U(1, 600)),
          P(70) ? 0 : static_cast<int64_t>(U(1, 60)));
    if (P(5)) Add(during(), Ev::kCbUninit);
    if (busy) Burst(t + 1, t + std::min<uint64_t>(length, U3(5, 40)), per_second);
    // A host whose own time source (server-corrected time, GNSS) steps while
    // the system clock does not, and comes back in line at the reconnection.
    const bool host_step = life_.host_clock && P3(40);
    if (host_step) {
      const int64_t back = -static_cast<int64_t>(U3(90, 2 * 86400));
      Add(t + U3(0, std::min<uint64_t>(length, 30)), Ev::kStepHost, 0, back);
    }
    t += length;
    if (host_step) Add(t, Ev::kStepHost, 0, 0);
    // Reports in the second of the reconnection, before it is reported.
    Add(t, Ev::kRep, Handler(), Payload(), static_cast<int64_t>(U(0, 999)));
    if (ntp) Add(t, Ev::kStepWall, 0, static_cast<int64_t>(1700000000 - life_.wall_start));
    if (P(10)) Add(t, Ev::kStepWall, 0, WallStep(t));
    Add(t, Ev::kRecon);
    // A host that records from inside the publish callback.
    // (Once, the reports it queued, or a few at every packet.)
    if (P3(30)) {
      const bool every = P3(50);
      Add(t, Ev::kCbRecord, static_cast<int>(U3(0, 1)),
          static_cast<int64_t>(every ? U3(1, 5) : U3(1, 100)), every ? 1 : 0);
    }
    // Late reports: taken in or before the reconnection's second, handed
    // over just after the reconnection was reported.
    for (uint64_t n = U2(0, 3); n > 0; --n) {
      Add(t, Ev::kRep, static_cast<int>(U2(0, 1)), static_cast<int64_t>(U2(10, 300)),
          static_cast<int64_t>(U2(0, 999)) - 1000 * static_cast<int64_t>(U2(0, 2)));
    }
    const uint64_t after = U(60, 600);
    Reports(t + 1, t + after, U(1, 10));
    // Losses while the replay waits, collects or publishes.
    if (P(25)) {
      const uint64_t again = t + U(1, 40);
      if (P(30)) {
        Add(again, Ev::kCbLoss);
      } else {
        Add(again, Ev::kLoss);
      }
      Add(again + U(1, 120), Ev::kRecon);
    }
    if (P(10)) Add(t + U(5, 60), Ev::kRestart);
    if (life_.kept && P(10)) Add(t + U(5, 60), P(50) ? Ev::kCrash : Ev::kPowerCut);
    return t + after;
  }

 private:
  std::mt19937_64 rng_;
  std::mt19937_64 more_;
  std::mt19937_64 third_;
  std::mt19937_64 fourth_;
  std::mt19937_64 fifth_;
  std::mt19937_64 sixth_;
  Life& life_;
};

}  // namespace

std::vector<bool> UsableNames(const std::vector<std::string>& names) {
  std::vector<bool> usable;
  for (size_t i = 0; i < names.size(); ++i) {
    bool ok = !names[i].empty();
    for (size_t j = 0; j < i && ok; ++j) {
      ok = !std::equal(names[i].begin(), names[i].end(), names[j].begin(), names[j].end(),
                       [](char a, char b) { return std::tolower(a) == std::tolower(b); });
    }
    usable.push_back(ok);
  }
  return usable;
}

Life MakeLife(uint64_t seed, double hours) {
  Life life;
  life.seed = seed;
  Gen g(seed, life);
  life.kept = g.P(50);
  life.keep60 = g.P(40);
  if (g.P(20)) {
    life.duration_h = static_cast<int>(g.U(1, 3));
  } else {
    // Half of them whole numbers of pages (512 and 4096 bytes), where the
    // limit's comparison decides whether one more row goes in.
    const double sizes[] = {0.03, 0.1, 0.3, 1};
    const double pages[] = {0.04096, 0.065536, 0.131072, 0.262144};
    life.storage_mb = sizes[g.U(0, 3)];
    if (g.P2(50)) life.storage_mb = pages[g.U2(0, 3)];
  }
  const bool pacing_drawn = g.P2(60);
  if (pacing_drawn) {
    const int groups[] = {1, 2, 3, 5, 8, 20};
    const unsigned pauses[] = {0, 1, 2, 5, 10};
    const unsigned waits[] = {0, 1, 2, 10, 30};
    const unsigned jitters[] = {0, 0, 3, 19};
    life.group_size = groups[g.U2(0, 5)];
    life.pause_s = pauses[g.U2(0, 4)];
    life.wait_s = waits[g.U2(0, 4)];
    life.jitter_s = jitters[g.U2(0, 3)];
  }
  life.caps_at_start = g.P2(70);
  // Hosts as integrators write them.
  if (g.P3(10)) life.caps = Life::Caps::kNever;
  else if (g.P3(10)) life.caps = Life::Caps::kOnConnect;
  life.host_clock = g.P3(15);
  // A device in the field that prints no console trace (its replay reads no
  // census before publishing).
  life.quiet_console = g.P4(50);
  // Stores smaller than a minute of a busy host's reports.
  if (life.storage_mb > 0 && g.P3(15)) life.storage_mb = 0.02 + 0.01 * static_cast<double>(g.U3(0, 4));
  life.handlers = {"net", "cpu"};
  if (g.P(30)) {
    life.odd_names = true;
    const char* odd[] = {"", "NET", "we\"ird name", "h234567890123456789012345678901", "gps"};
    for (const char* name : odd) {
      if (g.P(50)) life.handlers.insert(life.handlers.begin() + g.U(1, life.handlers.size()), name);
    }
  }
  life.initial_handlers = life.handlers.size();
  life.wall_start = g.P(10) ? g.U(1000, 100000000) : 1700000000;
  life.seconds = static_cast<uint64_t>(hours * 3600);

  const uint64_t end = life.seconds;
  for (size_t h = 0; h < life.initial_handlers; ++h) g.Add(1, Ev::kCap, static_cast<int>(h));
  if (g.P(30)) {
    life.handlers.push_back("late");
    const uint64_t at = g.U(60, end / 2 + 60);
    g.Add(at, Ev::kAddLate, static_cast<int>(life.handlers.size() - 1));
    g.Add(at, Ev::kCap, static_cast<int>(life.handlers.size() - 1));
  }
  if (g.P(15)) {
    const uint64_t at = g.U(60, end);
    g.Add(at, Ev::kIoErrors, 0, static_cast<int64_t>(g.U(1, 20)));
    g.Add(at + g.U(60, 3600), Ev::kIoErrors, 0, 0);
  }
  bool ntp = life.wall_start != 1700000000;
  for (uint64_t t = 2; t < end;) {
    if (g.P(12)) {
      t = g.Outage(t, ntp) + 1;
      ntp = false;
    } else {
      // An ordinary stretch: sparse reports.
      const uint64_t stretch = g.U(600, 3600);
      g.Reports(t, std::min(end, t + stretch), g.U(60, 900));
      if (g.P(5)) {
        const uint64_t at = t + g.U(0, stretch);
        g.Add(at, Ev::kStepWall, 0, g.WallStep(at));
      }
      if (g.P(3)) g.Add(t + g.U(0, stretch), Ev::kRestart);
      t += stretch;
    }
  }
  // The edges of a run. A restart in the same process now and then (a host
  // that reloads the library instead of restarting), sometimes right after
  // the kept store met corruption; a second agent on the folder; a log sink
  // that reads the totals at every line, and one that tears the library
  // down when a replay ends.
  for (Event& ev : life.events) {
    if (ev.kind == Ev::kRestart && g.P5(40)) ev.arg = 1;
  }
  std::vector<Event> drawn;
  drawn.swap(life.events);
  for (const Event& ev : drawn) {
    life.events.push_back(ev);
    // (Before the report that would meet the corruption: the teardown's own
    // writes meet it.)
    if (ev.kind == Ev::kCorrupt && g.P5(40)) g.Add(ev.t, Ev::kRestart, 0, 1);
    if (ev.kind == Ev::kRecon && g.P5(8)) g.Add(ev.t, Ev::kSinkUninit);
  }
  if (g.P5(15)) g.Add(g.U5(2, end), Ev::kSecondStart);
  life.sink_reads = g.P5(30);
  // A device whose settings leave the pacing and the console alone: the
  // built-in defaults must be the ones the guide gives.
  life.defaults = !pacing_drawn && !life.quiet_console && g.P5(60);
  // A log sink that records a report of its own at the start's lines (during
  // the start's wait) and when a replay ends (on the worker).
  life.sink_records = g.P6(25);
  // A disk already full when a run starts: it fills just before a restart
  // (or a crash) and frees a while after.
  drawn.clear();
  drawn.swap(life.events);
  for (const Event& ev : drawn) {
    const bool ends_run = ev.kind == Ev::kRestart || ev.kind == Ev::kCrash || ev.kind == Ev::kPowerCut;
    if (ends_run && g.P5(25)) {
      g.Add(ev.t, Ev::kQuota, 0, static_cast<int64_t>(g.U5(1, 8192)));
      life.events.push_back(ev);
      g.Add(ev.t + g.U5(30, 1800), Ev::kQuota, 0, 0);
      continue;
    }
    life.events.push_back(ev);
  }
  g.Add(std::max(end, life.events.empty() ? 0 : life.events.back().t) + 1, Ev::kEnd);
  std::stable_sort(life.events.begin(), life.events.end(),
                   [](const Event& a, const Event& b) { return a.t < b.t; });
  return life;
}

}  // namespace sim

// One run of the library inside a life: from Brenmoor_Initialize to a clean
// teardown, a crash or a power cut, in a process of its own. The fake host
// acts out the life's events in fake time, and the checker holds the library
// to its promises after every step.
#include "run.h"

#include <cjson/cJSON.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <unordered_set>

#include <sqlite3.h>

#include "Brenmoor.h"
#include "Log.h"
#include "clock.h"
#include "connection_state.h"
#include "disk_full.h"
#include "sql.h"
#include "test_host.h"
#include "vfs.h"

namespace sim {
namespace {

using brenmoor::testing::HostRecords;

constexpr auto kRealBound = std::chrono::seconds(60);
constexpr int kCapabilityCmd = 2052;
constexpr int kReportCmd = 2055;

// Fake time. Waits of the driver's own thread (the start-up wait) pass at
// once; the worker's waits block until the driver moves time past them and
// lets it go. A wait of 0 s blocks too: otherwise a pass with no pauses runs
// while the driver still takes the run's counters at a start, unobserved.
class SimClock final : public brenmoor::Clock {
 public:
  SimClock(uint64_t now, uint64_t wall_offset)
      : now_(now), off_(wall_offset), owner_(std::this_thread::get_id()) {}

  uint64_t NowSeconds() override {
    std::lock_guard<std::mutex> lock(mu_);
    return now_ + off_;
  }
  uint64_t SteadySeconds() override {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }
  bool Sleep(unsigned seconds, const std::atomic<bool>* keep_going) override {
    std::unique_lock<std::mutex> lock(mu_);
    if (std::this_thread::get_id() == owner_) {
      now_ += seconds;
      return true;
    }
    const uint64_t until = now_ + seconds;
    sleeping_ = true;
    wake_at_ = until;
    len_ = seconds;
    const uint64_t ticket = ++count_;
    Notify();
    Wait(lock, [&] {
      return (now_ >= until && released_ >= ticket) ||
             (keep_going != nullptr && !keep_going->load());
    });
    sleeping_ = false;
    Notify();
    return now_ >= until;
  }
  void Wake() override {
    std::lock_guard<std::mutex> lock(mu_);
    Notify();
  }

  void StepWall(int64_t delta) {
    std::lock_guard<std::mutex> lock(mu_);
    off_ += static_cast<uint64_t>(delta);
  }
  // A slow callback: time passes on the worker's own thread.
  void Spend(uint64_t seconds) {
    std::lock_guard<std::mutex> lock(mu_);
    now_ += seconds;
  }
  void AtLeast(uint64_t t) {
    std::lock_guard<std::mutex> lock(mu_);
    now_ = std::max(now_, t);
  }
  uint64_t now() {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }
  uint64_t offset() {
    std::lock_guard<std::mutex> lock(mu_);
    return off_;
  }

  // Waits until the worker waits, or `gone` holds; false when it does not
  // within the real-time bound.
  bool Settle(const std::atomic<bool>& gone) {
    std::unique_lock<std::mutex> lock(mu_);
    return Wait(lock, [&] { return sleeping_ || gone.load(); }, kRealBound);
  }
  bool Pending(uint64_t* wake_at, unsigned* len) {
    std::lock_guard<std::mutex> lock(mu_);
    *wake_at = wake_at_;
    *len = len_;
    return sleeping_;
  }
  // Moves time to t and lets the worker run until it waits again.
  bool RunTo(uint64_t t, const std::atomic<bool>& gone) {
    std::unique_lock<std::mutex> lock(mu_);
    now_ = std::max(now_, t);
    if (!sleeping_ || wake_at_ > now_) return true;
    const uint64_t count = count_;
    released_ = count_;
    Notify();
    return Wait(lock, [&] { return (sleeping_ && count_ > count) || gone.load(); }, kRealBound);
  }

 private:
  // The driver and the worker hand over to each other at every step of fake
  // time. On one processor (see main.cpp) the waiting thread first yields a
  // few times, which lets the other run at once, and blocks in the kernel
  // only when the other takes longer: most hand-overs then cost no wake-up.
  void Notify() {
    gen_.fetch_add(1, std::memory_order_release);
    cv_.notify_all();
  }
  template <class Pred>
  bool Wait(std::unique_lock<std::mutex>& lock, Pred pred,
            std::chrono::seconds bound = std::chrono::seconds(0)) {
    if (!pred()) {
      const uint64_t seen = gen_.load(std::memory_order_acquire);
      lock.unlock();
      for (int i = 0; i < kYields && gen_.load(std::memory_order_acquire) == seen; ++i) {
        std::this_thread::yield();
      }
      lock.lock();
    }
    if (bound.count() == 0) {
      cv_.wait(lock, pred);
      return true;
    }
    return cv_.wait_for(lock, bound, pred);
  }
  static constexpr int kYields = 200;

  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<uint64_t> gen_{0};
  uint64_t now_;
  uint64_t off_;
  const std::thread::id owner_;
  bool sleeping_ = false;
  uint64_t wake_at_ = 0;
  unsigned len_ = 0;
  uint64_t count_ = 0;     // waits begun
  uint64_t released_ = 0;  // waits the driver let go
};

struct Pass {
  uint64_t id = 0;
  uint64_t start_action = 0;
  uint64_t start_seq = 0;  // reports handed over before it began
  std::unordered_set<uint64_t> published;
};

std::atomic<int64_t> g_heartbeat{0};

int64_t RealMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void Beat() { g_heartbeat = RealMs(); }

// A call that does not return within the bound ends the run as a failure.
void StartWatchdog() {
  Beat();
  std::thread([] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      if (RealMs() - g_heartbeat.load() > 90000) {
        std::fprintf(stderr, "watchdog: no progress for 90 s of real time\n");
        std::fflush(stderr);
        _exit(86);
      }
    }
  }).detach();
}

class Run {
 public:
  Run(const Life& life, Model& m, const RunOptions& opt)
      : life_(life),
        m_(m),
        opt_(opt),
        clock_(m.s.now, m.s.wall_offset),
        cb_rng_(life.seed * 7919 + m.s.run),
        cut_rng_(life.seed * 104729 + m.s.run) {
    usable_ = UsableNames(life.handlers);
    latest_size_.assign(life.handlers.size(), -1);
  }

  void Go();

  int OnPacket(const orvendel_packet_body_t* p);

 private:
  bool Failed() const { return !m_.failure.empty(); }
  uint64_t ReplayBound(uint64_t rows) const;
  void Fail(const std::string& check, const std::string& what, const std::string& fault = "");
  Brenmoor_Stats Stats();
  bool EndsInPowerCut() const;
  void Absorb(const Brenmoor_Stats& st);
  bool AdvanceTo(uint64_t t);
  void AfterSegment();
  void CheckWindows(const Pass& pass);
  std::string Classify(const Window& w, const std::vector<uint64_t>& missing);
  void TagOpen(uint32_t tag);
  bool Start();
  void Apply(const Event& ev, bool* ends);
  void DoReport(const Event& ev);
  void DoBadReport(const Event& ev);
  void DoCap(int h);
  void DoLoss(bool in_callback);
  void DoRecon();
  // Whether the store was made afresh during a message (it emptied itself
  // after corruption); fails when this run met no corruption to make it so.
  bool MadeAfresh(unsigned corrupt_before, const Brenmoor_Stats& before,
                  const Brenmoor_Stats& after, const std::string& what);
  // A second agent (a process of its own) starts the library on the folder:
  // it must be refused, and this run go on untouched.
  void SecondStart();
  static void Sink(void* self, const char* level, const char* message);
  void EnsurePass(uint64_t id);
  // A store that cannot be read may fail a start; while I/O errors are
  // injected the host tries again, as a device's agent would.
  bool Initialize() {
    // The store's running time goes on from the start (its wait included).
    m_.s.age_s = StoreAge();
    age_from_ = clock_.now();
    corruption_this_run_ = Faults().corrupt_log_writes > 0;
    start_seq_ = m_.reports.size();
    start_wait_seqs_.clear();
    for (int attempt = 0; attempt < 5; ++attempt) {
      std::string workdir = opt_.workdir;
      in_start_ = true;
      const size_t handed_over = start_wait_seqs_.size();
      const Brenmoor_Stats before = Stats();
      const bool started = Brenmoor_Initialize(workdir.data(), host_.list(), &log_handle_);
      in_start_ = false;
      if (!started) {
        // A start that failed drops (and counts) what its wait was handed.
        const uint64_t dropped = Stats().reports_dropped - before.reports_dropped;
        const uint64_t handed = start_wait_seqs_.size() - handed_over;
        if (dropped < handed) {
          Fail("accounting", std::to_string(handed) +
                                 " reports handed over during the wait of a start that failed, " +
                                 std::to_string(dropped) + " counted as dropped");
        }
        for (size_t i = handed_over; i < start_wait_seqs_.size(); ++i)
          m_.reports[start_wait_seqs_[i]].dropped = true;
        start_wait_seqs_.resize(handed_over);
      }
      if (started) {
        // The host acts once the new worker waits, so that its first look
        // at the connection never races the host's first reports.
        if (!clock_.Settle(gone_)) Fail("watchdog", "the worker did not reach its first wait");
        return true;
      }
      if (Faults().io_error_permille == 0) return false;
    }
    return false;
  }
  // An agent sends its handlers' capabilities when it starts; some send
  // them only on a change, so that a restart records reports only.
  void SendCapabilities() {
    // (After a power cut it sends them again: the one it sent last may be lost.)
    if (life_.caps == Life::Caps::kNever) return;
    if (life_.caps == Life::Caps::kOnConnect && !m_.s.connected) {
      // The capability it sent last may be lost with a power cut: until it
      // sends them again, the store's latest may be an older one.
      if (m_.s.power_cut_last) std::fill(m_.cap_ok.begin(), m_.cap_ok.end(), 0);
      return;
    }
    if (life_.caps == Life::Caps::kUsual && !life_.caps_at_start && m_.s.run > 0 &&
        !m_.s.power_cut_last) {
      return;
    }
    SendAllCapabilities();
  }
  void SendAllCapabilities() {
    for (size_t h = 0; h < life_.handlers.size(); ++h) {
      if (h < life_.initial_handlers || m_.s.late_added) DoCap(static_cast<int>(h));
    }
  }
  // The model of which report rotation takes no longer holds: the windows
  // open now are checked by the counters alone.
  void Inexact() {
    sorted_ok_ = false;
    TagOpen(kTagInexact);
  }
  // The rows of a handler's table recorded before report `first` and from it
  // on, as far as their text says (nothing when the read fails).
  std::optional<std::pair<uint64_t, uint64_t>> RowsAround(int h, uint64_t first);
  void RecordFromCallback();
  void RecordFromSink();
  void TakeStartWaitReports();
  std::unordered_set<uint64_t> NumbersHeld(int h);
  std::optional<uint64_t> RoomOfRows(int h);
  void DoThreads(const Event& ev);
  // While the link is down: the first window whose replay is still owed (the
  // library's owed outage starts at its loss), with the tags of every owed
  // window; null while connected.
  const Window* OwedWhileDown() {
    if (m_.windows.empty() || m_.windows.back().end_seq != UINT64_MAX) return nullptr;
    owed_view_ = m_.windows.back();
    owed_view_.first_seq = UINT64_MAX;
    for (const Window& w : m_.windows) {
      if (w.satisfied) continue;
      // A store made afresh at a start forgets what the last run owed; a
      // link down across that start is an outage from the start on.
      uint64_t first = w.first_seq;
      if (!life_.kept && first < m_.s.after_start_seq) {
        if (w.end_seq <= m_.s.forgot_seq) continue;
        first = m_.s.after_start_seq;
      }
      owed_view_.tags |= w.tags;
      owed_view_.first_seq = std::min(owed_view_.first_seq, first);
    }
    return &owed_view_;
  }
  Window owed_view_{};
  // The host's stamps: the system clock, or the host's own time source.
  uint64_t WallMs(int64_t ms) {
    return (clock_.NowSeconds() + static_cast<uint64_t>(m_.s.host_offset)) * 1000 +
           static_cast<uint64_t>(ms);
  }
  // A run, or its start again after a teardown from the callback: the
  // counters it is held to count from here.
  void Rebase() {
    base_ = Stats();
    passes_seen_ = base_;
    accepted_reports_ = 0;
    accepted_caps_ = 0;
    last_report_packet_ = -1;
    recon_armed_ = false;
    sorted_.assign(life_.handlers.size(), {});
    sorted_ok_ = !life_.kept;
    if (!sorted_ok_) TagOpen(kTagInexact);
    if (!life_.kept) {
      m_.s.age_s = 0;
      m_.s.age_slack = 0;
      m_.s.store_stepped = false;
    }
  }
  // The store's running time as the library must count it.
  uint64_t StoreAge() {
    return age_from_ == UINT64_MAX ? m_.s.age_s : m_.s.age_s + (clock_.now() - age_from_);
  }
  void CheckRotation(int h, const Brenmoor_Stats& before, const Brenmoor_Stats& after,
                     const std::optional<uint64_t>& cutoff, uint64_t seq);

  const Life& life_;
  Model& m_;
  const RunOptions& opt_;
  SimClock clock_;
  std::mt19937_64 cb_rng_;
  std::mt19937_64 cut_rng_;
  std::vector<bool> usable_;
  std::vector<int64_t> latest_size_;  // payload of each handler's latest stored report, this run
  bool filled_with_reserve_ = true;   // the disk, when it last filled, left the kept store its reserve
  HostRecords host_;
  std::atomic<bool> gone_{false};  // the worker left after a teardown from its callback
  // The next "replay ended" line makes the log sink tear the library down.
  std::atomic<bool> sink_uninit_{false};
  const std::thread::id driver_ = std::this_thread::get_id();
  bool in_start_ = false;                 // in Brenmoor_Initialize (the driver's thread)
  uint64_t start_seq_ = 0;                // the first report of the latest start
  std::vector<uint64_t> start_wait_seqs_;  // reports its log sink handed over during its wait
  std::atomic<bool> threads_running_{false};  // host threads of a kThreads stretch at work
  std::atomic<int64_t> early_space_again_{-1};  // free bytes when the full state ended too soon
  // A restart in this process is due: the host reloads the library.
  bool restart_here_ = false;
  // A corruption was pending at this run's start, or armed during it: only
  // then may the store make itself afresh.
  bool corruption_this_run_ = false;
  uint64_t action_at_wake_ = 0;
  Brenmoor_Stats last_{};
  Pass pass_;
  std::string cap_handler_;
  int64_t cap_k_ = -1;
  Brenmoor_Stats passes_seen_{};  // the pass counters as the last segment saw them
  bool owed_ = false;
  bool cap_this_run_ = false;  // the host recorded a capability since this process began
  Brenmoor_Stats base_{};
  std::atomic<uint64_t> accepted_reports_{0};  // what the callback accepted this run
  std::atomic<uint64_t> accepted_caps_{0};
  int64_t last_report_packet_ = -1;  // fake time of the last report packet of this run
  bool recon_armed_ = false;         // the next pass's first packet is timed against:
  uint64_t recon_at_ = 0;            // the reconnection
  uint64_t recon_pass_ = 0;          // passes started when it came
  uint64_t age_from_ = UINT64_MAX;   // steady time at which m_.s.age_s held (none yet)
  // Default store with a steady wall clock: each handler's rows by TS as
  // text (the order rotation takes them in), to see which one goes.
  std::vector<std::multiset<std::pair<std::string, uint64_t>>> sorted_;
  bool sorted_ok_ = false;
  const bool trace_ = std::getenv("BRENMOOR_SIM_TRACE") != nullptr;
  int log_handle_ = 0;  // log lines reach the sink below
  std::mutex fail_mu_;
};

Run* g_run = nullptr;

int PublishCb(const char*, int, int, const orvendel_packet_body_t* packet) {
  return g_run->OnPacket(packet);
}

void Run::Fail(const std::string& check, const std::string& what, const std::string& fault) {
  std::lock_guard<std::mutex> lock(fail_mu_);
  const std::string line = check + ": " + what + " (t=" + std::to_string(clock_.now()) + " s)";
  if (!fault.empty() && opt_.tolerate.count(fault) != 0) {
    m_.notes += "[" + fault + "] " + line + "\n";
    ++m_.s.tolerated;
    return;
  }
  if (!m_.failure.empty()) return;
  m_.failure = line;
  m_.fault = fault;
}

Brenmoor_Stats Run::Stats() {
  Brenmoor_Stats st{};
  Brenmoor_GetStats(&st, sizeof st);
  return st;
}

void Run::Absorb(const Brenmoor_Stats& st) {
  const uint64_t gone = st.reports_overwritten + st.reports_lost_unsaved;
  if (gone > m_.s.gone_seen) m_.s.gone_total += gone - m_.s.gone_seen;
  m_.s.gone_seen = gone;
}

void Run::TagOpen(uint32_t tag) {
  for (Window& w : m_.windows) {
    if (!w.satisfied) w.tags |= tag;
  }
}

void Run::EnsurePass(uint64_t id) {
  if (pass_.id == id) return;
  pass_ = Pass();
  pass_.id = id;
  pass_.start_action = action_at_wake_;
  pass_.start_seq = m_.reports.size();
}

bool Run::AdvanceTo(uint64_t t) {
  for (;;) {
    Beat();
    if (!clock_.Settle(gone_)) {
      Fail("watchdog", "the worker did not reach its next wait");
      return false;
    }
    uint64_t wake_at = 0;
    unsigned len = 0;
    if (gone_ || !clock_.Pending(&wake_at, &len) || wake_at > t) {
      clock_.AtLeast(t);
      return true;
    }
    // A poll with nothing due may be skipped; every other wait ends on time.
    const bool precise = len != 1 || (m_.s.connected && (owed_ || recon_armed_));
    action_at_wake_ = m_.s.actions;
    if (!clock_.RunTo(precise ? wake_at : t, gone_)) {
      Fail("watchdog", "the worker did not reach its next wait");
      return false;
    }
    AfterSegment();
    if (Failed()) return false;
  }
}

// How long a replay of the whole store may take at the life's pacing: the
// wait, and a pause after each group (a capability's last group may be
// short), plus the time a pass cut short costs.
uint64_t Run::ReplayBound(uint64_t rows) const {
  const uint64_t groups = rows / static_cast<uint64_t>(life_.group_size) + rows / 10 + 10;
  return 1800 + 2 * rows + life_.wait_s + life_.jitter_s + groups * life_.pause_s;
}

void Run::AfterSegment() {
  const Brenmoor_Stats st = Stats();
  Absorb(st);
  // The replay counters move by what the host's callback accepted, and every
  // pass started ends once, complete or cut short.
  // (A callback that tore the library down leaves its own packet uncounted
  // or not; the run starts again and counts afresh.)
  const uint64_t reps = st.reports_replayed - base_.reports_replayed;
  const uint64_t caps = st.caps_replayed - base_.caps_replayed;
  if (!gone_ && (reps != accepted_reports_ || caps != accepted_caps_)) {
    Fail("counters", "replayed " + std::to_string(reps) + " reports and " + std::to_string(caps) +
                         " capabilities this run, the callback accepted " +
                         std::to_string(accepted_reports_) + " and " +
                         std::to_string(accepted_caps_));
  }
  const int64_t running =
      static_cast<int64_t>(st.passes_started - base_.passes_started) -
      static_cast<int64_t>(st.passes_completed - base_.passes_completed) -
      static_cast<int64_t>(st.passes_cut_short - base_.passes_cut_short);
  if (!gone_ && (running < 0 || running > 1)) {
    Fail("counters", "passes started " + std::to_string(st.passes_started) + ", completed " +
                         std::to_string(st.passes_completed) + ", cut short " +
                         std::to_string(st.passes_cut_short) + " (" + std::to_string(running) +
                         " running since the run began)");
  }
  // (Against what the last segment saw: a report the worker's own callback
  // or log sink recorded moved last_ on already.)
  if (st.passes_started != passes_seen_.passes_started) EnsurePass(st.passes_started);
  if (st.passes_completed > passes_seen_.passes_completed) {
    ++m_.s.passes;
    CheckWindows(pass_);
  }
  if (st.passes_cut_short > passes_seen_.passes_cut_short) {
    for (Window& w : m_.windows) {
      if (!w.satisfied && w.end_seq != UINT64_MAX) w.tags |= kTagCutShort;
    }
  }
  owed_ = st.outage_owed != 0;
  const uint64_t now = clock_.now();
  if (owed_ && m_.s.connected && m_.s.slow_seconds == 0 &&
      now - m_.s.connected_since > ReplayBound(st.store_rows)) {
    uint32_t tags = 0;
    for (const Window& w : m_.windows) tags |= w.tags;
    // A kept store's run whose host recorded no capability yet.
    const std::string fault = life_.kept && !cap_this_run_                  ? "no-topic"
                              : (tags & (kTagCutShort | kTagLossInPass)) ? "pass-cut-short"
                              : (tags & kTagClockStep)                   ? "clock-step"
                                                                         : "";
    Fail("liveness",
         "an outage is still owed " + std::to_string(now - m_.s.connected_since) +
             " s after the reconnection",
         fault);
    m_.s.connected_since = now;  // once per stretch
  }
  last_ = st;
  passes_seen_ = st;
}

std::string Run::Classify(const Window& w, const std::vector<uint64_t>& missing) {
  bool all_in_recon_second = true;
  for (uint64_t seq : missing) {
    all_in_recon_second &= m_.reports[seq].wall_ms / 1000 == w.recon_wall_s;
  }
  if (all_in_recon_second) return "reconnection-second";
  if (w.tags & kTagClockStep) return "clock-step";
  for (const Window& other : m_.windows) {
    // The wall clock went back past an earlier outage.
    if (&other != &w && other.first_seq < w.first_seq &&
        (other.loss_wall_s > w.loss_wall_s || other.recon_wall_s > w.loss_wall_s)) {
      return "clock-step";
    }
  }
  if (w.tags & (kTagCutShort | kTagLossInPass)) return "pass-cut-short";
  if (life_.odd_names) return "names";
  if ((w.tags & kTagDiskFull) && life_.kept) return "full-disk-wal";
  if (w.tags & kTagIoError) return "io-error";
  return "";
}

void Run::CheckWindows(const Pass& pass) {
  // The pass's window starts at the owed outage's first loss: the late
  // reports' opTS says whether they fall in it only when no clock step came
  // within the outages it completes.
  bool stepped = false;
  for (const Window& w : m_.windows) {
    if (w.satisfied || w.end_seq == UINT64_MAX || w.recon_action > pass.start_action) continue;
    stepped |= (w.tags & kTagClockStep) != 0 || (!life_.kept && (w.tags & kTagRestart) != 0);
  }
  for (Window& w : m_.windows) {
    if (w.satisfied || w.end_seq == UINT64_MAX || w.recon_action > pass.start_action) continue;
    w.satisfied = true;
    uint64_t from = w.first_seq;
    while (from > 0 && m_.reports[from - 1].steady + 60 >= w.loss_steady) --from;
    std::vector<uint64_t> missing;
    uint64_t required = 0;
    uint64_t gone_from = w.gone_at_open;
    uint64_t published_but_left = 0;  // the checker's pick among reports of one time
    for (uint64_t seq = std::max(from, w.min_seq); seq < w.end_seq; ++seq) {
      const Report& r = m_.reports[seq];
      if (seq < w.first_seq &&
          !(r.wall_ms + 60000 >= w.loss_wall_s * 1000 && r.wall_ms < (w.loss_wall_s + 1) * 1000)) {
        continue;  // the minute before the loss, when the clocks agree on it
      }
      // (A report whose capability the store does not hold is replayed too.)
      if (!r.valid || !r.usable || r.dropped || r.cut) continue;
      if (required++ == 0) gone_from = std::min(gone_from, r.gone_before);
      if (pass.published.count(seq) == 0) {
        missing.push_back(seq);
      } else {
        published_but_left += r.left;
      }
    }
    // Late reports: handed over in the reconnection's second after it was
    // reported, with an opTS in the window (a clock that kept still), before
    // the pass began (what the host records during a pass is not its).
    const bool steady_clock = !stepped;
    const uint64_t lo = w.loss_wall_s * 1000 - std::min<uint64_t>(w.loss_wall_s * 1000, 60000);
    const uint64_t hi = std::max(w.recon_wall_s, w.loss_wall_s) * 1000 + 999;
    for (uint64_t seq = std::max(w.end_seq, w.min_seq);
         steady_clock && seq < m_.reports.size() && seq < pass.start_seq &&
         m_.reports[seq].steady == w.recon_steady;
         ++seq) {
      const Report& r = m_.reports[seq];
      if (!r.valid || !r.usable || r.dropped || r.cut) continue;
      if (r.wall_ms < lo || r.wall_ms > hi) continue;
      ++required;
      if (pass.published.count(seq) == 0) missing.push_back(seq);
    }
    // Where the checker knew which report rotation took, every report of the
    // window that it did not take must have been replayed.
    if (!(w.tags & kTagInexact)) {
      uint64_t kept = 0;
      uint64_t first_kept = 0;
      for (uint64_t seq : missing) {
        if (m_.reports[seq].left) continue;
        if (kept++ == 0) first_kept = seq;
      }
      if (kept > published_but_left) {
        const Report& r = m_.reports[first_kept];
        Fail("no-loss", std::to_string(kept) + " reports of the outage " +
                            std::to_string(w.loss_wall_s) + ".." + std::to_string(w.recon_wall_s) +
                            " still in the store were not replayed by the pass that completed "
                            "(first #" + std::to_string(first_kept) + "@" +
                            std::to_string(r.steady) + "s/opTS " + std::to_string(r.wall_ms) + ")",
             Classify(w, missing));
        continue;
      }
    }
    const uint64_t budget = m_.s.gone_total - gone_from;
    if (missing.size() > budget) {
      char what[256];
      std::snprintf(what, sizeof what,
                    "%zu of the %" PRIu64 " reports of the outage %" PRIu64 "..%" PRIu64
                    " were not replayed by the pass that completed (first missing #%" PRIu64
                    ", %" PRIu64 " overwritten or lost meanwhile)",
                    missing.size(), required, w.loss_wall_s, w.recon_wall_s, missing.front(),
                    budget);
      std::string list;
      for (size_t i = 0; i < missing.size() && i < 6; ++i) {
        const Report& r = m_.reports[missing[i]];
        list += " #" + std::to_string(missing[i]) + "@" + std::to_string(r.steady) + "s/opTS " +
                std::to_string(r.wall_ms);
      }
      Fail("no-loss", std::string(what) + "; missing:" + list, Classify(w, missing));
    }
  }
}

int Run::OnPacket(const orvendel_packet_body_t* p) {
  Beat();
  EnsurePass(Stats().passes_started);
  // Timing: the configured pause after every report packet, and the wait
  // (plus up to the jitter) from a reconnection to its pass's first packet.
  const uint64_t now = clock_.now();
  if (last_report_packet_ >= 0 &&
      now < static_cast<uint64_t>(last_report_packet_) + life_.pause_s) {
    Fail("timing", "a packet " + std::to_string(now - static_cast<uint64_t>(last_report_packet_)) +
                       " s after a report packet, ReplayPause=" + std::to_string(life_.pause_s));
  }
  if (recon_armed_) {
    recon_armed_ = false;
    if (pass_.id == recon_pass_ + 1 &&
        (now < recon_at_ + life_.wait_s || now > recon_at_ + 1 + life_.wait_s + life_.jitter_s)) {
      Fail("timing", "the pass's first packet " + std::to_string(now - recon_at_) +
                         " s after the reconnection, ReplayWait=" + std::to_string(life_.wait_s) +
                         " ReplayJitter=" + std::to_string(life_.jitter_s));
    }
  }
  int items = 0;
  if (p == nullptr || p->content == nullptr) {
    Fail("packet", "a packet without content", "collection-race");
  } else {
    cJSON* root = cJSON_Parse(p->content);
    if (root == nullptr) {
      Fail("packet", "content is not JSON");
    } else if (p->cmd == kCapabilityCmd) {
      cap_handler_ = root->child != nullptr && root->child->string ? root->child->string : "";
      const cJSON* k = root->child ? cJSON_GetObjectItemCaseSensitive(root->child, "k") : nullptr;
      cap_k_ = cJSON_IsNumber(k) ? static_cast<int64_t>(k->valuedouble) : -1;
    } else if (p->cmd == kReportCmd) {
      const cJSON* list = cJSON_GetObjectItemCaseSensitive(root, "data_list");
      const int n = cJSON_IsArray(list) ? cJSON_GetArraySize(list) : -1;
      items = n;
      if (n < 1 || n > life_.group_size) {
        Fail("packet", "a group of " + std::to_string(n) + " reports, ReplayGroupSize=" +
                           std::to_string(life_.group_size));
      }
      for (const cJSON* item = list != nullptr ? list->child : nullptr; item; item = item->next) {
        const char* name = item->child != nullptr ? item->child->string : nullptr;
        const cJSON* seq =
            item->child ? cJSON_GetObjectItemCaseSensitive(item->child, "n") : nullptr;
        // Handed to the host, well-formed or not: no-loss holds for it.
        if (cJSON_IsNumber(seq) &&
            !pass_.published.insert(static_cast<uint64_t>(seq->valuedouble)).second) {
          Fail("packet",
               "report #" + std::to_string(static_cast<uint64_t>(seq->valuedouble)) +
                   " twice in one pass",
               life_.odd_names ? "names" : "");
        }
        // A report whose capability the store does not hold comes after its
        // handler's capabilities, without one of its own.
        // (So may a malformed one, whose capability the checker does not know.)
        const uint64_t n = cJSON_IsNumber(seq) ? static_cast<uint64_t>(seq->valuedouble) : UINT64_MAX;
        if (n >= m_.reports.size() || !m_.reports[n].cap_ok) continue;
        if (name == nullptr || cap_handler_ != name) {
          Fail("packet",
               std::string("a report of ") + (name ? name : "?") + " after a capability of " +
                   cap_handler_,
               life_.odd_names ? "names" : "");
          continue;
        }
        const cJSON* c = cJSON_GetObjectItemCaseSensitive(item->child, "c");
        if (cJSON_IsNumber(c) && cap_k_ >= 0 && static_cast<int64_t>(c->valuedouble) != cap_k_) {
          Fail("packet",
               "a report of capability " + std::to_string(c->valuedouble) +
                   " published under capability " + std::to_string(cap_k_),
               "capability-id");
        }
      }
      if (std::strstr(p->content, "\"s\":\"x\"") != nullptr) {
        Fail("packet", "a text with U+0000 replayed cut short", "nul-text");
      }
    } else {
      Fail("packet", "cmd " + std::to_string(p->cmd));
    }
    cJSON_Delete(root);
  }
  const bool fail = m_.s.fail_permille > 0 && cb_rng_() % 1000 < m_.s.fail_permille;
  if (!fail && p != nullptr && p->cmd == kCapabilityCmd) ++accepted_caps_;
  if (!fail && p != nullptr && p->cmd == kReportCmd && items > 0) accepted_reports_ += items;
  if (m_.s.slow_seconds > 0) clock_.Spend(cb_rng_() % (m_.s.slow_seconds + 1));
  if (p != nullptr && p->cmd == kReportCmd) last_report_packet_ = static_cast<int64_t>(clock_.now());
  if (m_.s.cb_record > 0 && p != nullptr && p->cmd == kReportCmd) RecordFromCallback();
  if (m_.s.cb_loss && m_.s.connected) {
    m_.s.cb_loss = false;
    DoLoss(true);
  }
  if (m_.s.cb_uninit) {
    m_.s.cb_uninit = false;
    Brenmoor_Uninitialize();
    gone_ = true;
    clock_.Wake();
  }
  return fail ? 1 : 0;
}

// The host records from inside the publish callback (on the worker's
// thread, while the driver waits for it): reports it queued, stamped in the
// reconnection's second.
void Run::RecordFromCallback() {
  const uint64_t n = m_.s.cb_record;
  if (!m_.s.cb_record_every) m_.s.cb_record = 0;
  const size_t h = static_cast<size_t>(m_.s.cb_record_handler);
  if (m_.windows.empty() || m_.windows.back().end_seq == UINT64_MAX) return;
  if (!(h < life_.initial_handlers || m_.s.late_added)) return;
  const uint64_t second_ms = m_.windows.back().recon_wall_s * 1000;
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t at = second_ms + cb_rng_() % 1000;
    Event ev{clock_.now(), Ev::kRep, static_cast<int>(h), static_cast<int64_t>(10 + cb_rng_() % 290),
             static_cast<int64_t>(at - WallMs(0))};
    DoReport(ev);
  }
}

std::optional<std::pair<uint64_t, uint64_t>> Run::RowsAround(int h, uint64_t first) {
  const std::string sql =
      "select coalesce(sum(n < " + std::to_string(first) + "), 0), coalesce(sum(n >= " +
      std::to_string(first) + "), 0) from (select cast(substr(Str, instr(Str, '{\"n\":') + 5) "
      "as integer) as n from " +
      brenmoor::TableName(life_.handlers[static_cast<size_t>(h)], "_Rep") +
      " where instr(Str, '{\"n\":') > 0);";
  std::pair<uint64_t, uint64_t> counts{0, 0};
  char* error = nullptr;
  const int rc = sqlite3_exec(
      brenmoor::Connection(), sql.c_str(),
      [](void* out, int argc, char** argv, char**) {
        auto* c = static_cast<std::pair<uint64_t, uint64_t>*>(out);
        if (argc == 2 && argv[0] != nullptr && argv[1] != nullptr) {
          *c = {std::strtoull(argv[0], nullptr, 10), std::strtoull(argv[1], nullptr, 10)};
        }
        return 0;
      },
      &counts, &error);
  sqlite3_free(error);
  if (rc != SQLITE_OK) return std::nullopt;
  return counts;
}

void Run::DoReport(const Event& ev) {
  const int h = ev.handler;
  const std::string& name = life_.handlers[static_cast<size_t>(h)];
  const uint64_t seq = m_.reports.size();
  m_.s.largest_payload = std::max(m_.s.largest_payload, ev.arg);
  Report r{};
  r.steady = clock_.now();
  r.gone_before = m_.s.gone_total;
  r.wall_ms = WallMs(ev.arg2);
  r.handler = h;
  r.run = m_.s.run;
  r.valid = true;
  r.usable = usable_[static_cast<size_t>(h)];
  r.cap_ok = m_.cap_ok[static_cast<size_t>(h)] != 0;
  std::string body = "{\"n\":" + std::to_string(seq) +
                     ",\"c\":" + std::to_string(m_.capno[static_cast<size_t>(h)]);
  if (seq % 61 == 7) body += ",\"s\":\"x\\u0000y\"";
  body += ",\"p\":\"" + std::string(static_cast<size_t>(ev.arg), 'p') + "\"}";
  std::string text = brenmoor::testing::Message(name, r.wall_ms, body);
  char topic[] = "/rep";
  const Brenmoor_Stats before = Stats();
  const uint64_t io_before = IoErrors();
  const std::optional<uint64_t> cutoff = brenmoor::g_connection.KeepCutoff(life_.keep60);
  const unsigned corrupt_before = Faults().corrupt_log_writes;
  // With the stamps' clock stepped during an outage, rotation takes the
  // outage's own reports only once none recorded before the loss is left.
  const Window* open = OwedWhileDown();
  const bool stepped_outage = open != nullptr && (open->tags & kTagBigStep) && r.usable;
  std::optional<std::pair<uint64_t, uint64_t>> rows_before;
  if (stepped_outage) rows_before = RowsAround(h, open->first_seq);
  // On a full disk, a large report: the room all the handler's rows and the
  // store's free pages could give it.
  const uint64_t room = Faults().quota != UINT64_MAX && ev.arg > 3000 && r.usable
                            ? RoomOfRows(h).value_or(UINT64_MAX)
                            : UINT64_MAX;
  Brenmoor_Insert_Rep(nullptr, text.data(), topic, 0);
  const Brenmoor_Stats after = Stats();
  const uint64_t gone_before_report = before.reports_overwritten + before.reports_lost_unsaved;
  if (text.size() > room && after.dropped_disk_full > before.dropped_disk_full &&
      after.reports_overwritten + after.reports_lost_unsaved > gone_before_report) {
    Fail("full-disk", "report #" + std::to_string(seq) + " of " + std::to_string(text.size()) +
                          " bytes dropped on a full disk after rows gave way for it, although "
                          "all its handler's rows and the free pages hold " +
                          std::to_string(room) + " bytes");
  }
  if (rows_before && IoErrors() == io_before) {
    const auto rows_after = RowsAround(h, open->first_seq);
    const uint64_t stored = after.reports_recorded > before.reports_recorded ? 1 : 0;
    if (rows_after && rows_after->second < rows_before->second + stored && rows_after->first > 0) {
      Fail("rotation",
           "an outage report of '" + name + "' gave way for #" + std::to_string(seq) + " while " +
               std::to_string(rows_after->first) + " reports from before the loss were left",
           "clock-step");
    }
  }
  if (IoErrors() != io_before) Inexact();
  Absorb(after);
  last_ = after;
  const uint64_t recorded = after.reports_recorded - before.reports_recorded;
  const uint64_t dropped = after.reports_dropped - before.reports_dropped;
  r.dropped = dropped > 0;
  m_.reports.push_back(r);
  // The kept store found corruption and emptied itself in place.
  const bool remade = MadeAfresh(corrupt_before, before, after, "report #" + std::to_string(seq));
  if (remade) {
    // Emptied in place: the capabilities went with the reports, and this one
    // went into the new store without its own.
    m_.s.store_remade = true;
    std::fill(m_.cap_ok.begin(), m_.cap_ok.end(), 0);
    m_.reports.back().cap_ok = false;
  }
  if (recorded + dropped != 1) {
    Fail("accounting",
         "report #" + std::to_string(seq) + " counted " + std::to_string(recorded) +
             " times recorded and " + std::to_string(dropped) + " times dropped",
         remade ? "count-twice" : "");
  }
  if (after.dropped_no_handler > before.dropped_no_handler && r.usable) {
    Fail("accounting",
         "report #" + std::to_string(seq) + " of handler '" + name +
             "' dropped as having no handler",
         "names");
  }
  if (after.dropped_no_room > before.dropped_no_room && !life_.keep60) {
    Fail("accounting",
         "report #" + std::to_string(seq) + " of '" + name +
             "' dropped at the limit with keep-60 off (nothing of its own to overwrite)",
         "nothing-to-overwrite");
  }
  // With rows of its own to give way (rotation never takes a handler's last
  // row), a full disk must not drop a report, unless the report needs more
  // room than they free: one no larger than the handler's latest fits where
  // that one was. A kept store needs the room of its reserve for that (its
  // log grows with every delete and overwrite): a disk that filled when the
  // store had none to give up may drop.
  int64_t& latest = latest_size_[static_cast<size_t>(h)];
  if (after.dropped_disk_full > before.dropped_disk_full && !life_.keep60 &&
      m_.stored[static_cast<size_t>(h)] >= 3 && ev.arg <= latest && IoErrors() == io_before &&
      (!life_.kept || filled_with_reserve_)) {
    Fail("accounting",
         "report #" + std::to_string(seq) + " of '" + name +
             "' dropped on a full disk although its older reports could give way",
         life_.kept ? "full-disk-wal" : "");
  }
  const bool plain = recorded == 1 && after.reports_overwritten == before.reports_overwritten;
  const bool quiet = IoErrors() == io_before && Faults().quota == UINT64_MAX &&
                     after.reports_lost_unsaved == before.reports_lost_unsaved;
  // The size limit: a report stored as a new row while the store's pages
  // (none of them free: nothing was deleted yet) already reached the limit.
  if (life_.storage_mb > 0 && plain && quiet && m_.stored[static_cast<size_t>(h)] > 0 &&
      before.reports_overwritten + before.reports_lost_unsaved == 0 &&
      static_cast<double>(before.store_bytes) >= life_.storage_mb * 1e6) {
    Fail("size", "report #" + std::to_string(seq) + " stored as a new row while the store held " +
                     std::to_string(before.store_bytes) + " bytes, limit " +
                     std::to_string(static_cast<uint64_t>(life_.storage_mb * 1e6)));
  }
  // The age limit: rotation begins once the store has run Duration hours,
  // not before, and not well after (a kill loses up to ten minutes of it).
  if (life_.storage_mb == 0 && quiet && !m_.s.age_unknown) {
    const uint64_t age = StoreAge();
    const uint64_t limit = static_cast<uint64_t>(life_.duration_h) * 3600;
    if (after.reports_overwritten > before.reports_overwritten && age + 10 < limit) {
      Fail("age", "report #" + std::to_string(seq) + " overwrote an older one when the store had run " +
                      std::to_string(age) + " s, Duration=" + std::to_string(limit) + " s");
    }
    if (plain && m_.stored[static_cast<size_t>(h)] > 0 && age > limit + 10 + m_.s.age_slack) {
      Fail("age", "report #" + std::to_string(seq) + " stored as a new row when the store had run " +
                      std::to_string(age) + " s, Duration=" + std::to_string(limit) + " s");
    }
  }
  CheckRotation(h, before, after, cutoff, seq);
  // Keep-60 keeps the outage over the minute before the loss: a report of
  // the outage is dropped only once nothing recorded before the loss is left.
  if (after.dropped_no_room > before.dropped_no_room && life_.keep60 && sorted_ok_ &&
      open != nullptr) {
    for (const auto& [ts, earlier] : sorted_[static_cast<size_t>(h)]) {
      if (earlier >= open->first_seq) continue;
      Fail("keep-60", "report #" + std::to_string(seq) + " of '" + name +
                          "' dropped while report #" + std::to_string(earlier) +
                          " from before the loss could give way");
      break;
    }
  }
  if (recorded > 0) {
    ++m_.stored[static_cast<size_t>(h)];
    latest = ev.arg;
    if (sorted_ok_) sorted_[static_cast<size_t>(h)].insert({std::to_string(r.wall_ms), seq});
  }
  if (after.dropped_error > before.dropped_error && IoErrors() == io_before && !remade) {
    Fail("accounting",
         "report #" + std::to_string(seq) + " dropped on a store error without an I/O fault",
         Faults().quota != UINT64_MAX && life_.kept ? "full-disk-wal" : "");
  }
  if (life_.storage_mb > 0 && Faults().quota == UINT64_MAX) {
    // One row more than the limit: the largest report with its index entry,
    // in whole pages. A limit below what the empty tables take (many
    // handlers, a small Storage) holds the store to those.
    size_t tables = 0;
    for (size_t i = 0; i < usable_.size(); ++i) {
      if (usable_[i] && (i < life_.initial_handlers || m_.s.late_added)) ++tables;
    }
    // The schema, the totals and outage record, and per handler two tables
    // and an index, a page each.
    const double page = life_.kept ? 512 : 4096;
    const double schema = (3.0 + 3.0 * static_cast<double>(tables)) * page;
    // A handler loaded late makes its tables whatever the store's size.
    const double late = m_.s.late_added ? 3.0 * page : 0;
    // What one row can add: its pages (the largest report, overflow pages
    // included) and a split of the table's and the index's leaf and parent.
    const double largest = std::max(3200.0, static_cast<double>(m_.s.largest_payload) + 200.0);
    const double row = (std::ceil(largest / (page - 40)) + 4) * page;
    // A row larger than any the store held before leaves its pages free when
    // a smaller report overwrites it: the file keeps them (the limit counts
    // the pages that hold rows).
    const double freed = m_.s.largest_payload > 3000 ? row : 0;
    const double limit = std::max(life_.storage_mb * 1e6, schema) + late + row + freed;
    if (static_cast<double>(after.store_bytes) > limit) {
      Fail("size",
           "the store holds " + std::to_string(after.store_bytes) + " bytes, limit " +
               std::to_string(static_cast<uint64_t>(limit - row - freed)) + " and one row",
           "size-drift");
    }
  }
  if (Faults().io_error_permille > 0) TagOpen(kTagIoError);
}

// Rotation takes a handler's oldest rows (by TS as text, with a wall clock
// that kept still), and while disconnected with keep-60 never one of the
// minute before the owed outage.
void Run::CheckRotation(int h, const Brenmoor_Stats& before, const Brenmoor_Stats& after,
                        const std::optional<uint64_t>& cutoff, uint64_t seq) {
  if (!sorted_ok_) return;
  if (after.reports_lost_unsaved != before.reports_lost_unsaved) {
    Inexact();
    return;
  }
  auto& rows = sorted_[static_cast<size_t>(h)];
  // While disconnected with keep-60: the oldest below the cutoff, then the
  // oldest recorded before the loss (the outage wins over its minute), never
  // the outage's own.
  const Window* open = OwedWhileDown();
  for (uint64_t n = after.reports_overwritten - before.reports_overwritten; n > 0; --n) {
    auto victim = rows.begin();
    if (cutoff && victim != rows.end() && victim->first >= std::to_string(*cutoff)) {
      while (victim != rows.end() && open != nullptr && victim->second >= open->first_seq) ++victim;
      if (victim == rows.end() || open == nullptr) {
        Fail("keep-60", "a report of the outage overwritten while disconnected (by #" +
                            std::to_string(seq) + ")");
        return;
      }
    }
    if (victim == rows.end()) {
      Inexact();  // rows the checker did not see go in
      return;
    }
    if (trace_) std::fprintf(stderr, "model: #%" PRIu64 " leaves the store\n", victim->second);
    if (victim->second < m_.reports.size()) m_.reports[victim->second].left = true;
    rows.erase(victim);
  }
}

void Run::DoBadReport(const Event& ev) {
  const std::string& name = life_.handlers[static_cast<size_t>(ev.handler)];
  std::string texts[] = {
      "not json", "[1,2]", "{}", "{\"opTS\":{\"$date\":5}}", "{\"" + name + "\":1}", ""};
  std::string text = texts[ev.arg % 6];
  Report r{};
  r.steady = clock_.now();
  r.handler = ev.handler;
  r.run = m_.s.run;
  char topic[] = "/rep";
  const Brenmoor_Stats before = Stats();
  const std::optional<uint64_t> cutoff = brenmoor::g_connection.KeepCutoff(life_.keep60);
  const uint64_t io_before = IoErrors();
  const unsigned corrupt_before = Faults().corrupt_log_writes;
  Brenmoor_Insert_Rep(nullptr, text.data(), topic, 0);
  const Brenmoor_Stats after = Stats();
  Absorb(after);
  last_ = after;
  // A malformed message, too, may meet the corruption: the store is emptied
  // in place, and the capabilities go with it.
  if (MadeAfresh(corrupt_before, before, after, "a malformed message")) {
    m_.s.store_remade = true;
    std::fill(m_.cap_ok.begin(), m_.cap_ok.end(), 0);
  }
  const uint64_t recorded = after.reports_recorded - before.reports_recorded;
  const uint64_t dropped = after.reports_dropped - before.reports_dropped;
  if (IoErrors() != io_before) Inexact();
  CheckRotation(ev.handler, before, after, cutoff, m_.reports.size());
  // One without an opTS is stored with the time 0, the oldest of all.
  if (recorded > 0 && sorted_ok_) {
    sorted_[static_cast<size_t>(ev.handler)].insert({"0", m_.reports.size()});
  }
  r.dropped = dropped > 0;
  m_.reports.push_back(r);
  if (recorded + dropped != 1) {
    Fail("accounting", "malformed message '" + text + "' counted " + std::to_string(recorded) +
                           " times recorded and " + std::to_string(dropped) + " times dropped");
  }
}

void Run::SecondStart() {
  const pid_t pid = fork();
  if (pid == 0) {
    execl("/proc/self/exe", "brenmoor_sim", "--second-start", opt_.workdir.c_str(),
          static_cast<char*>(nullptr));
    _exit(99);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) {
    Fail("second-start", "the second process could not be run");
    return;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
  Fail("second-start",
       WIFEXITED(status) && WEXITSTATUS(status) == 1
           ? "a second process started the library on the work folder of a running one"
           : "the second process ended with status " + std::to_string(status));
}

bool Run::MadeAfresh(unsigned corrupt_before, const Brenmoor_Stats& before,
                     const Brenmoor_Stats& after, const std::string& what) {
  const bool remade = Faults().corrupt_log_writes < corrupt_before ||
                      after.reports_lost_unsaved > before.reports_lost_unsaved;
  if (remade && !corruption_this_run_) {
    Fail("corruption", "the store was made afresh at " + what +
                           " though this run met no corruption (state of an earlier run?)");
  }
  return remade;
}

void Run::DoCap(int h) {
  const size_t i = static_cast<size_t>(h);
  const int k = ++m_.capno[i];
  std::string text =
      brenmoor::testing::Message(life_.handlers[i], WallMs(0), "{\"k\":" + std::to_string(k) + "}");
  char topic[] = "/cap";
  const Brenmoor_Stats before = Stats();
  const std::optional<uint64_t> cutoff = brenmoor::g_connection.KeepCutoff(life_.keep60);
  const uint64_t io_before = IoErrors();
  const unsigned corrupt_before = Faults().corrupt_log_writes;
  cap_this_run_ = true;
  Brenmoor_Insert_Cap(nullptr, text.data(), topic, 0);
  const Brenmoor_Stats after = Stats();
  if (IoErrors() != io_before) Inexact();
  // A capability, too, may meet the corruption: the store is moved aside.
  if (MadeAfresh(corrupt_before, before, after, "a capability")) {
    m_.s.store_remade = true;
    std::fill(m_.cap_ok.begin(), m_.cap_ok.end(), 0);
  }
  CheckRotation(h, before, after, cutoff, UINT64_MAX);
  Absorb(after);
  last_ = after;
  m_.cap_ok[i] = after.caps_recorded > before.caps_recorded;
}

void Run::DoLoss(bool in_callback) {
  if (!m_.s.connected) return;
  m_.s.cb_record = 0;
  const uint64_t wall = clock_.NowSeconds();
  Brenmoor_Set_LostTime(wall);
  ++m_.s.actions;
  m_.s.connected = false;
  recon_armed_ = false;
  // A loss while an earlier outage's replay is still owed (waiting or under
  // way) cuts that replay short.
  for (Window& other : m_.windows) {
    if (!other.satisfied && other.end_seq != UINT64_MAX) other.tags |= kTagCutShort;
  }
  Window w{};
  w.first_seq = m_.reports.size();
  w.end_seq = UINT64_MAX;
  w.min_seq = m_.s.min_seq;
  w.loss_wall_s = wall;
  w.loss_steady = clock_.now();
  w.gone_at_open = m_.s.gone_total;
  w.tags = in_callback ? static_cast<uint32_t>(kTagLossInPass) : 0u;
  if (Faults().quota != UINT64_MAX) w.tags |= kTagDiskFull;
  if (!sorted_ok_) w.tags |= kTagInexact;
  // The stamps already stand more than a minute off the system clock.
  if (m_.s.host_offset < -60 || m_.s.host_offset > 60) w.tags |= kTagClockStep | kTagBigStep;
  m_.windows.push_back(w);
}

void Run::DoRecon() {
  if (m_.s.connected) return;
  const uint64_t wall = clock_.NowSeconds();
  // Timed when the worker is idle (polling, no pass under way).
  const Brenmoor_Stats st = Stats();
  uint64_t wake_at = 0;
  unsigned len = 0;
  const bool polling = clock_.Pending(&wake_at, &len) && len == 1 && life_.wait_s >= 2 &&
                       st.passes_started - base_.passes_started ==
                           (st.passes_completed - base_.passes_completed) +
                               (st.passes_cut_short - base_.passes_cut_short);
  Brenmoor_Set_ReConTime(wall);
  ++m_.s.actions;
  m_.s.connected = true;
  m_.s.connected_since = clock_.now();
  recon_armed_ = polling && !gone_;
  recon_at_ = clock_.now();
  recon_pass_ = st.passes_started;
  for (Window& w : m_.windows) {
    if (w.end_seq == UINT64_MAX) {
      w.end_seq = m_.reports.size();
      w.recon_wall_s = wall;
      w.recon_action = m_.s.actions;
      w.recon_steady = clock_.now();
    }
    // A reconnection reported before the owed loss is a clock step to the
    // library (its rotation then spares the outage over later reports).
    if (!w.satisfied && w.loss_wall_s > wall) m_.s.store_stepped = true;
  }
  // A host that sends its capabilities only when it is connected.
  if (life_.caps == Life::Caps::kOnConnect) SendAllCapabilities();
}

void Run::Apply(const Event& ev, bool* ends) {
  const size_t h = static_cast<size_t>(ev.handler);
  const bool loaded = h < life_.initial_handlers || m_.s.late_added;
  switch (ev.kind) {
    case Ev::kRep:
      if (loaded) DoReport(ev);
      break;
    case Ev::kBadRep:
      if (loaded) DoBadReport(ev);
      break;
    case Ev::kCap:
      if (loaded && life_.caps == Life::Caps::kUsual) DoCap(ev.handler);
      break;
    case Ev::kLoss:
      DoLoss(false);
      break;
    case Ev::kRecon:
      DoRecon();
      break;
    case Ev::kStepWall:
      clock_.StepWall(ev.arg);
      TagOpen(static_cast<uint32_t>(kTagClockStep) | (ev.arg > 60 || ev.arg < -60 ? kTagBigStep : 0u));
      Inexact();
      m_.s.store_stepped = true;
      break;
    case Ev::kStepHost: {
      const int64_t delta = ev.arg - m_.s.host_offset;
      m_.s.host_offset = ev.arg;
      TagOpen(static_cast<uint32_t>(kTagClockStep) | (delta > 60 || delta < -60 ? kTagBigStep : 0u));
      Inexact();
      m_.s.store_stepped = true;
      break;
    }
    case Ev::kCbRecord:
      m_.s.cb_record = static_cast<uint64_t>(ev.arg);
      m_.s.cb_record_handler = ev.handler;
      m_.s.cb_record_every = ev.arg2 != 0;
      break;
    case Ev::kCorrupt:
      if (life_.kept) {
        Faults().corrupt_log_writes = 1;
        corruption_this_run_ = true;
      }
      m_.s.age_unknown |= life_.kept;
      break;
    case Ev::kQuota:
      m_.s.quota_headroom = static_cast<uint64_t>(ev.arg);
      Faults().quota = ev.arg > 0 ? TotalBytes() + static_cast<uint64_t>(ev.arg) : UINT64_MAX;
      filled_with_reserve_ = ev.arg == 0 || ReserveHeld();
      if (ev.arg > 0) TagOpen(kTagDiskFull);
      m_.s.age_unknown |= life_.kept && ev.arg > 0;  // its age record may fail to be written
      break;
    case Ev::kIoErrors:
      m_.s.io_permille = static_cast<uint64_t>(ev.arg);
      m_.s.age_unknown |= life_.kept && ev.arg > 0;
      Faults().io_error_permille = static_cast<unsigned>(ev.arg);
      break;
    case Ev::kCallback:
      m_.s.fail_permille = static_cast<uint64_t>(ev.arg);
      m_.s.slow_seconds = static_cast<uint64_t>(ev.arg2);
      break;
    case Ev::kCbUninit:
      m_.s.cb_uninit = true;
      break;
    case Ev::kCbLoss:
      m_.s.cb_loss = true;
      break;
    case Ev::kSecondStart:
      SecondStart();
      break;
    case Ev::kSinkUninit:
      sink_uninit_ = true;
      break;
    case Ev::kThreads:
      DoThreads(ev);
      break;
    case Ev::kAddLate:
      if (!m_.s.late_added) {
        m_.s.late_added = true;
        host_.Add(life_.handlers[h]);
      }
      break;
    case Ev::kRestart:
      if (ev.arg == 1) {
        restart_here_ = true;
        break;
      }
      *ends = true;
      break;
    case Ev::kCrash:
    case Ev::kPowerCut:
    case Ev::kEnd:
      *ends = true;
      break;
  }
}

// The bytes a handler's rows hold (their times and texts) and the store's
// free pages: more than any delete of its rows could give a report.
std::optional<uint64_t> Run::RoomOfRows(int h) {
  uint64_t values[3] = {0, 0, 0};
  const std::string sql = "select (select coalesce(sum(length(TS) + length(Str)), 0) from " +
                          brenmoor::TableName(life_.handlers[static_cast<size_t>(h)], "_Rep") +
                          "), (select * from pragma_freelist_count()), (select * from pragma_page_size());";
  char* error = nullptr;
  const int rc = sqlite3_exec(
      brenmoor::Connection(), sql.c_str(),
      [](void* out, int argc, char** argv, char**) {
        for (int i = 0; i < argc && i < 3; ++i)
          static_cast<uint64_t*>(out)[i] = argv[i] != nullptr ? std::strtoull(argv[i], nullptr, 10) : 0;
        return 0;
      },
      values, &error);
  sqlite3_free(error);
  if (rc != SQLITE_OK) return std::nullopt;
  return values[0] + values[1] * values[2];
}

// The report numbers of a handler's rows, as far as their text says.
std::unordered_set<uint64_t> Run::NumbersHeld(int h) {
  std::unordered_set<uint64_t> held;
  const std::string sql = "select cast(substr(Str, instr(Str, '{\"n\":') + 5) as integer) from " +
                          brenmoor::TableName(life_.handlers[static_cast<size_t>(h)], "_Rep") +
                          " where instr(Str, '{\"n\":') > 0;";
  char* error = nullptr;
  sqlite3_exec(
      brenmoor::Connection(), sql.c_str(),
      [](void* out, int argc, char** argv, char**) {
        if (argc == 1 && argv[0] != nullptr)
          static_cast<std::unordered_set<uint64_t>*>(out)->insert(std::strtoull(argv[0], nullptr, 10));
        return 0;
      },
      &held, &error);
  sqlite3_free(error);
  return held;
}

// One report of the first handler, stamped now. During the start's wait the
// library keeps it until its store is open: it is counted when the start
// ends (TakeStartWaitReports), not when the call returns.
void Run::RecordFromSink() {
  Event ev{clock_.now(), Ev::kRep, 0, static_cast<int64_t>(10 + cb_rng_() % 290),
           static_cast<int64_t>(cb_rng_() % 1000)};
  if (!in_start_) {
    DoReport(ev);
    return;
  }
  const uint64_t seq = m_.reports.size();
  Report r{};
  r.steady = clock_.now();
  r.gone_before = m_.s.gone_total;
  r.wall_ms = WallMs(ev.arg2);
  r.handler = 0;
  r.run = m_.s.run;
  r.valid = true;
  r.usable = usable_[0];
  r.cap_ok = m_.cap_ok[0] != 0;
  const std::string body = "{\"n\":" + std::to_string(seq) + ",\"c\":" + std::to_string(m_.capno[0]) +
                           ",\"p\":\"" + std::string(static_cast<size_t>(ev.arg), 'p') + "\"}";
  std::string text = brenmoor::testing::Message(life_.handlers[0], r.wall_ms, body);
  char topic[] = "/rep";
  m_.reports.push_back(r);
  start_wait_seqs_.push_back(seq);
  Brenmoor_Insert_Rep(nullptr, text.data(), topic, 0);
}

// After a start: the reports handed over during its wait were recorded as it
// ended, into the store it opened (a fresh default store counts them alone).
void Run::TakeStartWaitReports() {
  if (start_wait_seqs_.empty()) return;
  const uint64_t n = start_wait_seqs_.size();
  m_.s.start_wait_reports += n;
  for (uint64_t seq : start_wait_seqs_) {
    // A fresh store holds no capability yet: they come after the start. After
    // a power cut the store's latest may be older than the host's (the host
    // sends them again after the start).
    if (!life_.kept || m_.s.power_cut_last) m_.reports[seq].cap_ok = false;
  }
  if (!life_.kept && last_.reports_recorded + last_.reports_dropped != n) {
    Fail("accounting", std::to_string(n) + " reports handed over during the start's wait, " +
                           std::to_string(last_.reports_recorded) + " recorded and " +
                           std::to_string(last_.reports_dropped) + " dropped by the run's totals");
  }
  // What became of each (a kept store's totals go on from its last run):
  // those the store does not hold now were dropped (keep-60, a full disk),
  // or overwritten by a later one of them.
  const std::unordered_set<uint64_t> held = usable_[0] ? NumbersHeld(0) : std::unordered_set<uint64_t>();
  bool all_held = true;
  for (uint64_t seq : start_wait_seqs_) {
    if (held.count(seq) != 0) continue;
    all_held = false;
    m_.reports[seq].dropped = true;
  }
  if (!all_held) {
    Inexact();
    return;
  }
  for (uint64_t seq : start_wait_seqs_) {
    ++m_.stored[0];
    if (sorted_ok_) sorted_[0].insert({std::to_string(m_.reports[seq].wall_ms), seq});
  }
}

// The link drops while host threads record at once (real threads: the
// library's locks decide their order, which no seed fixes). Every report is
// stamped in the second of the loss, inside the outage's window whichever
// side of the loss it was recorded, so every one that is stored is owed;
// the checker reads the store to learn which were. Reports a fault of the
// disk or an I/O error could drop go one at a time instead.
void Run::DoThreads(const Event& ev) {
  const int h = ev.handler;
  const size_t per_thread = static_cast<size_t>(ev.arg);
  const size_t threads = static_cast<size_t>(ev.arg2);
  if (!m_.s.connected || Faults().quota != UINT64_MAX || Faults().io_error_permille > 0 ||
      !usable_[static_cast<size_t>(h)]) {
    DoLoss(false);
    return;
  }
  const uint64_t first = m_.reports.size();
  const uint64_t count = per_thread * threads;
  const uint64_t second_ms = WallMs(0);
  std::vector<std::string> texts;
  std::vector<uint64_t> stamps;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t seq = first + i;
    stamps.push_back(second_ms + cb_rng_() % 1000);
    const std::string body = "{\"n\":" + std::to_string(seq) +
                             ",\"c\":" + std::to_string(m_.capno[static_cast<size_t>(h)]) +
                             ",\"p\":\"" + std::string(10 + cb_rng_() % 290, 'p') + "\"}";
    texts.push_back(brenmoor::testing::Message(life_.handlers[static_cast<size_t>(h)], stamps.back(), body));
  }
  const Brenmoor_Stats before = Stats();
  const uint64_t gone_before = m_.s.gone_total;
  threads_running_ = true;
  std::atomic<size_t> done{0};
  std::vector<std::thread> pool;
  for (size_t t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      char topic[] = "/rep";
      for (size_t i = t * per_thread; i < (t + 1) * per_thread; ++i) {
        Brenmoor_Insert_Rep(nullptr, texts[i].data(), topic, 0);
      }
      ++done;
    });
  }
  pool.emplace_back([&] {
    while (done.load() < threads) {
      Brenmoor_Stats st{};
      Brenmoor_GetStats(&st, sizeof st);
    }
  });
  // The host's connection thread reports the loss meanwhile; the window
  // opens before every report of the stretch (they all fall in it).
  DoLoss(false);
  m_.windows.back().first_seq = first;
  for (std::thread& t : pool) t.join();
  threads_running_ = false;
  const Brenmoor_Stats after = Stats();
  const uint64_t recorded = after.reports_recorded - before.reports_recorded;
  const uint64_t dropped = after.reports_dropped - before.reports_dropped;
  if (recorded + dropped != count) {
    Fail("accounting", std::to_string(count) + " reports recorded by " + std::to_string(threads) +
                           " threads at once counted " + std::to_string(recorded) +
                           " times recorded and " + std::to_string(dropped) + " times dropped");
  }
  // Which of them the store holds: those it does not were overwritten (by
  // the stretch's own, counted) or, when some were dropped, dropped.
  const std::unordered_set<uint64_t> held = NumbersHeld(h);
  for (uint64_t i = 0; i < count; ++i) {
    Report r{};
    r.steady = clock_.now();
    r.gone_before = gone_before;
    r.wall_ms = stamps[i];
    r.handler = h;
    r.run = m_.s.run;
    r.valid = true;
    r.usable = true;
    r.cap_ok = m_.cap_ok[static_cast<size_t>(h)] != 0;
    r.dropped = dropped > 0 && held.count(first + i) == 0;
    m_.reports.push_back(r);
  }
  m_.stored[static_cast<size_t>(h)] += recorded;
  Absorb(after);
  last_ = after;
  // Which report rotation took, and in what order they were stored, is the
  // threads' own: the model of the store is no longer exact.
  Inexact();
}

// The host's log sink, on the thread that logged the line (the worker's too).
// With a trace the library's Error lines join it (BRENMOOR_SIM_TRACE=all:
// every line). Some hosts read the totals at every line; one may tear the
// library down when a replay ends, as the guide allows from a sink.
void Run::Sink(void* self, const char* level, const char* message) {
  Run* run = static_cast<Run*>(self);
  if (run->trace_) {
    static const bool all = std::strcmp(std::getenv("BRENMOOR_SIM_TRACE"), "all") == 0;
    if (all || std::strcmp(level, "Error") == 0) std::fprintf(stderr, "log: %s", message);
  }
  // The full state ends only once the disk has room again, not at the first
  // message that finds a little (the lines would flap with every page).
  if (std::strncmp(message, "Brenmoor - space for the store again", 36) == 0 &&
      Faults().quota != UINT64_MAX) {
    const uint64_t total = TotalBytes();
    const uint64_t free = Faults().quota > total ? Faults().quota - total : 0;
    if (free < static_cast<uint64_t>(brenmoor::kSpaceAgainBytes)) run->early_space_again_ = free;
  }
  if (run->life_.sink_reads) {
    Brenmoor_Stats st{};
    Brenmoor_GetStats(&st, sizeof st);
  }
  // A sink that records a report of its own (a host that reports its log's
  // warnings, say): during the start's wait, on the driver's thread, and when
  // a replay ends, on the worker's while the driver waits for it. (Never in
  // the middle of the driver's own report, which the checker counts alone.)
  if (run->life_.sink_records && !run->threads_running_) {
    const bool on_driver = std::this_thread::get_id() == run->driver_;
    if ((on_driver && run->in_start_ && std::strncmp(message, "Brenmoor - limit_duration", 25) == 0) ||
        (!on_driver && std::strncmp(message, "Brenmoor - replay ended", 23) == 0)) {
      run->RecordFromSink();
    }
  }
  if (std::strncmp(message, "Brenmoor - replay ended", 23) == 0 && run->sink_uninit_.exchange(false)) {
    // On the worker: the replay stops; the driver completes the teardown
    // from its own thread, as after a teardown from the callback.
    Brenmoor_Uninitialize();
    run->gone_ = true;
    run->clock_.Wake();
  }
}

// Whether this run ends in a power cut: only then are the writes no sync
// covered kept, to be undone (keeping them costs a read before each write).
bool Run::EndsInPowerCut() const {
  for (size_t i = m_.s.next_event; i < life_.events.size(); ++i) {
    if (!opt_.keep.empty() && !opt_.keep[i]) continue;
    const Event& ev = life_.events[i];
    if (ev.kind == Ev::kPowerCut) return true;
    if (ev.kind == Ev::kCrash || ev.kind == Ev::kEnd || (ev.kind == Ev::kRestart && ev.arg != 1))
      return false;
  }
  return false;
}

bool Run::Start() {
  InstallVfs(life_.seed * 31 + m_.s.run);
  InstallRoom(opt_.workdir);
  Faults().record_unsynced = life_.kept && EndsInPowerCut();
  Faults().io_error_permille = static_cast<unsigned>(m_.s.io_permille);
  Faults().quota = m_.s.quota_headroom > 0 ? TotalBytes() + m_.s.quota_headroom : UINT64_MAX;
  std::ofstream ini(opt_.workdir + "Brenmoor.ini", std::ios::binary);
  ini << "[Brenmoor]\r\nStorage=" << life_.storage_mb << "\r\nDuration=" << life_.duration_h
      << "\r\nRetainDWTP=" << (life_.keep60 ? 1 : 0) << "\r\nKeepStore=" << (life_.kept ? 1 : 0)
      << "\r\n";
  if (!life_.defaults) {
    ini << "ReplayGroupSize=" << life_.group_size << "\r\nReplayPause=" << life_.pause_s
        << "\r\nReplayWait=" << life_.wait_s << "\r\nReplayJitter=" << life_.jitter_s
        << "\r\nQuietConsole=" << (life_.quiet_console ? 1 : 0) << "\r\n";
  }
  ini.close();
  for (size_t i = 0; i < life_.initial_handlers; ++i) host_.Add(life_.handlers[i]);
  if (m_.s.late_added) host_.Add(life_.handlers.back());
  brenmoor::SetClockForTesting(&clock_);
  SetLogSink(&Run::Sink, this);
  g_run = this;
  Brenmoor_SetFuncCB(&PublishCb);
  const uint64_t io_before = IoErrors();
  if (!Initialize()) {
    if (Faults().io_error_permille > 0) {
      // A store that keeps failing its reads cannot be checked: the start is
      // refused, and the store stays for a later start (not a fault).
      m_.notes += "[io-error] no start while the disk fails its reads\n";
      return false;
    }
    Fail("start", "Brenmoor_Initialize returned false", life_.odd_names ? "names" : "");
    return false;
  }
  // A start made the reserve if the disk had room for it.
  filled_with_reserve_ = Faults().quota == UINT64_MAX || ReserveHeld();
  // Totals that could not be read at start (an injected I/O error) count
  // from zero for this run.
  if (IoErrors() != io_before) m_.s.rows_expected = UINT64_MAX;
  last_ = Stats();
  // After a kill (not a power cut, which may take the rows of the latest
  // capabilities) the start squares the totals with the store: every
  // capability counted before the kill is counted still.
  if (life_.kept && m_.s.crashed && !m_.s.power_cut_last && IoErrors() == io_before &&
      m_.s.io_permille == 0 && last_.caps_recorded < m_.s.caps_at_crash) {
    Fail("accounting", "the totals count " + std::to_string(last_.caps_recorded) +
                           " capabilities after a kill, " + std::to_string(m_.s.caps_at_crash) +
                           " before it");
  }
  Rebase();
  m_.s.store_remade = false;
  if (!life_.kept) {
    // A store made afresh: what the last run recorded is gone by design, and
    // a new process owes none of its outages.
    m_.s.min_seq = start_seq_;
    m_.s.after_start_seq = m_.reports.size();
    m_.s.forgot_seq = m_.s.min_seq;
    for (Window& w : m_.windows) w.min_seq = m_.s.min_seq;
    m_.s.gone_seen = 0;
    std::fill(m_.stored.begin(), m_.stored.end(), 0);
    std::fill(m_.cap_ok.begin(), m_.cap_ok.end(), 0);
  } else if (m_.s.rows_expected != UINT64_MAX &&
             (last_.store_rows < m_.s.rows_expected ||
              last_.store_rows > m_.s.rows_expected + start_wait_seqs_.size())) {
    // (What the start's wait handed over may have overwritten older rows.)
    Fail("accounting",
         "the counters give " + std::to_string(last_.store_rows) +
             " rows at start, the store holds " + std::to_string(m_.s.rows_expected) +
             (start_wait_seqs_.empty() ? std::string()
                                       : " and " + std::to_string(start_wait_seqs_.size()) +
                                             " reports handed over during the start's wait"),
         life_.odd_names ? "names" : "");
  }
  TakeStartWaitReports();
  Absorb(last_);
  SendCapabilities();
  // The host reports its link at start: a loss when it starts without one,
  // otherwise its first connection (as the guide asks).
  TagOpen(kTagRestart);
  if (!m_.s.connected) {
    Brenmoor_Set_LostTime(clock_.NowSeconds());
  } else {
    Brenmoor_Set_ReConTime(clock_.NowSeconds());
    m_.s.connected_since = clock_.now();
  }
  ++m_.s.actions;
  return true;
}

void Run::Go() {
  if (!Start()) {
    // A start that failed (a known fault) ends the life: nothing after it
    // could be held to anything. The store is read as after a crash.
    m_.s.ended = true;
    m_.s.crashed = true;
    return;
  }
  Event last{};
  while (!Failed() && m_.s.next_event < life_.events.size()) {
    const Event& ev = life_.events[m_.s.next_event++];
    if (!opt_.keep.empty() && !opt_.keep[m_.s.next_event - 1]) continue;
    if (!AdvanceTo(ev.t)) break;
    if (gone_ || restart_here_) {
      // The callback or the log sink tore down: the host completes the
      // teardown and starts again, as the guide asks. Or the host reloads
      // the library: a second run in this process, over the same folder.
      const char* after = gone_ ? "after a teardown from the callback or the sink"
                                : "in the same process";
      // Where the run stands, as a host's supervisor reads it: stopping
      // after a teardown from the worker (it waits for a host thread's),
      // running otherwise; stopped once torn down.
      const unsigned long long expected = gone_ ? BRENMOOR_RUN_STOPPING : BRENMOOR_RUN_RUNNING;
      if (Stats().run_state != expected) {
        Fail("state", "run_state " + std::to_string(Stats().run_state) + " " + after +
                          ", before the host's teardown (expected " + std::to_string(expected) + ")");
      }
      Brenmoor_Uninitialize();
      if (Stats().run_state != BRENMOOR_RUN_STOPPED) {
        Fail("state", "run_state " + std::to_string(Stats().run_state) + " after a teardown");
      }
      gone_ = false;
      restart_here_ = false;
      ++m_.s.restarts;
      if (!Initialize()) {
        if (Faults().io_error_permille > 0) {
          m_.notes += "[io-error] no start while the disk fails its reads\n";
        } else {
          Fail("start", std::string("Brenmoor_Initialize returned false ") + after,
               life_.odd_names ? "names" : "");
        }
        m_.s.ended = true;
        m_.s.crashed = true;  // the store is read as after a crash
        break;
      }
      filled_with_reserve_ = Faults().quota == UINT64_MAX || ReserveHeld();
      last_ = Stats();
      Rebase();
      // The connection outlives a run in a process: the outage owed before
      // is owed still, and after a step of the clock rotation spares it by
      // recording order, not in the opTS order the model follows.
      for (const Window& w : m_.windows) {
        if (last_.outage_owed != 0 && !w.satisfied && (w.tags & kTagBigStep)) {
          Inexact();
          break;
        }
      }
      // The pass the callback ended is over; a store made afresh counts its
      // passes from zero again, so the next one may carry the same number.
      pass_ = Pass();
      pass_.id = last_.passes_started;
      if (!life_.kept) {
        m_.s.min_seq = start_seq_;
        // (The connection outlives the run: what the start's wait handed
        // over belongs to an outage still owed.)
        m_.s.after_start_seq = start_seq_;
        for (Window& w : m_.windows) w.min_seq = m_.s.min_seq;
        m_.s.gone_seen = 0;
        std::fill(m_.stored.begin(), m_.stored.end(), 0);
        std::fill(m_.cap_ok.begin(), m_.cap_ok.end(), 0);
      }
      TakeStartWaitReports();
      Absorb(last_);
      SendCapabilities();
    }
    bool ends = false;
    Apply(ev, &ends);
    if (const int64_t free = early_space_again_.exchange(-1); free >= 0) {
      Fail("full-disk", "\"space for the store again\" said with " + std::to_string(free) +
                            " bytes free on a disk still full");
    }
    if (trace_) {
      const Brenmoor_Stats st = Stats();
      std::fprintf(
          stderr,
          "#%" PRIu64 " t=%" PRIu64 " wall=%" PRIu64 " kind=%d h=%d arg=%" PRId64
          " | rec=%llu drop=%llu gone=%llu rows=%llu bytes=%llu passes=%llu/%llu/%llu owed=%llu\n",
          m_.s.next_event - 1, clock_.now(), clock_.NowSeconds(), static_cast<int>(ev.kind),
          ev.handler, ev.arg, st.reports_recorded, st.reports_dropped,
          st.reports_overwritten + st.reports_lost_unsaved, st.store_rows, st.store_bytes,
          st.passes_started, st.passes_completed, st.passes_cut_short, st.outage_owed);
    }
    Beat();
    if (ends) {
      last = ev;
      break;
    }
  }
  m_.s.now = clock_.now();
  m_.s.wall_offset = clock_.offset();
  m_.s.age_s = StoreAge();
  // A store emptied in place after corruption starts its record again.
  if (Stats().reports_lost_unsaved > base_.reports_lost_unsaved) m_.s.store_remade = true;
  const bool crash = life_.kept && (last.kind == Ev::kCrash || last.kind == Ev::kPowerCut);
  m_.s.ended = last.kind == Ev::kEnd || m_.s.next_event >= life_.events.size();
  if (Failed()) return;
  if (crash) {
    m_.s.caps_at_crash = Stats().caps_recorded;
    FreezeVfs();
    m_.s.crashed = true;
    m_.s.age_slack += 601;  // the age is written every ten minutes
    ++m_.s.crashes;
    m_.s.power_cut_last = last.kind == Ev::kPowerCut;
    if (last.kind == Ev::kPowerCut) {
      ++m_.s.power_cuts;
      PowerCut(cut_rng_);
    }
    m_.s.rows_expected = UINT64_MAX;
    return;
  }
  m_.s.crashed = false;
  if (!m_.s.ended) ++m_.s.restarts;
  Brenmoor_Uninitialize();
  const Brenmoor_Stats st = Stats();
  Absorb(st);
  m_.s.last_rows = st.store_rows;
  m_.s.rows_expected = life_.kept ? st.store_rows : UINT64_MAX;
}

}  // namespace

void RunChild(const Life& life, Model& m, const RunOptions& opt, int out_fd) {
  StartWatchdog();
  Run run(life, m, opt);
  run.Go();
  const std::string bytes = Serialize(m);
  for (size_t at = 0; at < bytes.size();) {
    const ssize_t n = write(out_fd, bytes.data() + at, bytes.size() - at);
    if (n <= 0) _exit(3);
    at += static_cast<size_t>(n);
  }
  _exit(0);
}

}  // namespace sim

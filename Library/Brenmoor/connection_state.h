// The connection as the host reports it, and the outage whose replay is owed:
// one object whose every change is one transition under one lock. The host's
// two setters, the start with an outage carried over from an earlier run, and
// the worker's passes each make one transition; a pass works on a snapshot of
// the window taken at its start and completes only that snapshot.
#ifndef BRENMOOR_CONNECTION_STATE_H_
#define BRENMOOR_CONNECTION_STATE_H_

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace brenmoor {

// Each handler's report id when something happened (a loss, a
// reconnection): recording order, which a step of the wall clock cannot
// change. -1: the handler had numbered no report yet.
using RecordingMarks = std::map<std::string, int>;
// Reads the running registry's marks (called under the state's lock, which
// the registry never takes); empty when there is no run.
using MarksFn = std::function<RecordingMarks()>;

// How far report id `id` lies after `from` in the cyclic sequence of ids
// (0..INT_MAX-1, then 0 again; -1: before 0).
int64_t IdDistance(int from, int id);

// The condition of the reports numbered after report id `from`, up to `count`
// ids later (cyclic ids), or with `in` false, of those that were not.
std::string RecordedAfter(int from, int count, bool in);

// The one test of "in the window": a report whose TS, as stored, lies in
// [lo, hi], or whose id lies within `ids` (after first, up to second, cyclic).
// A TS of digits compares as a number whatever its length (a clock at 1970
// gives fewer digits); one that is no number compares as text, as it always
// did. The statements run it too, as the SQL function brenmoor_in_window.
bool InWindow(uint64_t lo, uint64_t hi, const std::optional<std::pair<int, int>>& ids,
              std::optional<int64_t> rep_id, std::string_view ts);
// Registers brenmoor_in_window(lo, hi, after, upto, RepID, TS) with a
// connection (lo and hi as texts, after and upto null without ids).
bool RegisterWindowFunction(sqlite3* db);

// What one pass reads back: the reports whose opTS lies in [lo, hi], and
// those recorded (per handler) between the loss and the reconnection.
struct ReplayWindow {
  uint64_t epoch = 0;   // the state's epoch when the pass began
  uint64_t lost_t = 0;  // ms, as the log lines show them
  uint64_t recon_t = 0;
  uint64_t lo = 0;       // ms, inclusive
  uint64_t hi = 0;       // ms, inclusive: the end of the reconnection's second
  RecordingMarks after;  // ids above these ...
  RecordingMarks upto;   // ... up to these (cyclic ids)

  // The statements' window, as they are logged: "(lo<=TS) and (TS<=hi)".
  std::string Logged() const;
  // The same window as run: times compare as numbers whatever their length,
  // and the reports recorded during the outage belong to it in any case.
  std::string Condition(const std::string& handler) const;
  // Whether a report (id, TS as stored) of the handler lies in the window.
  bool Holds(const std::string& handler, int rep_id, std::string_view ts) const;
  bool Holds(const std::string& handler, int rep_id, uint64_t ts) const {
    return Holds(handler, rep_id, std::to_string(ts));
  }
  // Whether report `rep_id` was recorded before the outage began, `newest`
  // being the handler's latest id; false for a handler without a mark.
  bool RecordedBefore(const std::string& handler, int rep_id, int newest) const;
};

// The start of an outage: its loss and each handler's report id then.
struct OutageStart {
  uint64_t loss = 0;
  RecordingMarks marks;
};

class ConnectionState {
 public:
  // What tests and the log read: the named values of the connection.
  struct View {
    uint64_t lost_t;       // the loss the window starts from (the owed outage's)
    uint64_t next_lost_t;  // the most recent loss report
    uint64_t recon_t;      // the most recent reconnection
    bool cond;             // the connection is up
    bool blost_on;         // a loss has been reported
    bool bComplete;        // a pass has begun since the last reconnection and not stopped
    bool owed;             // an outage's replay is owed
    // What the owed outage's window lost before its replay (kept after the
    // replay until the next outage begins): reports overwritten of the
    // minute before the loss (already sent live, so an overlap) and of the
    // outage itself, and reports of the outage dropped, never stored.
    uint64_t overwritten_minute;
    uint64_t overwritten_outage;
    uint64_t dropped;
    uint64_t overwritten() const { return overwritten_minute + overwritten_outage; }
  };

  // Brenmoor_Set_LostTime and Brenmoor_Set_ReConTime: each logs its line.
  // marks: the handlers' report ids now.
  void Lost(uint64_t ms, const MarksFn& marks);
  void Reconnected(uint64_t ms, const MarksFn& marks);

  // An earlier run of the kept store ended owing the replay of an outage
  // that began at loss_ms, with these report ids at the loss (handlers
  // missing there count from their ids now).
  void Carry(uint64_t loss_ms, const RecordingMarks& marks, const MarksFn& now);

  // The store was made afresh (a start without KeepStore): its report ids
  // start again, so the marks taken in the store before mean nothing. An
  // outage still owed counts, by recording order, everything the new store
  // records until its reconnection (the handlers mark themselves again as
  // they register).
  void NewStore();

  // A handler registered while an outage is owed: its reports from now on
  // were recorded during the outage. True when the owed outage took its mark.
  bool Registered(const std::string& handler, int rep_id);

  bool Connected() const;
  // The worker's trigger: connected after a reported loss, no pass since.
  bool PassDue() const;
  // Marks a pass begun and returns the window it reads.
  ReplayWindow BeginPass();
  // The pass published its whole window, or stopped before its end. A pass
  // ends the outage only when nothing was reported since it began.
  void EndPass(const ReplayWindow& window, bool to_end);

  // While disconnected with keep-60: the opTS below which reports may give
  // way; the minute before the owed outage stays for its replay.
  std::optional<uint64_t> KeepCutoff(bool keep60) const;
  // The window of the owed outage as rotation must spare it while the handler
  // records its report `newest`: up to that report while still disconnected.
  // Nothing when no outage is owed.
  std::optional<ReplayWindow> OwedWindow(const std::string& handler, int newest) const;
  // Rotation took a report (id, opTS) away while recording the newest id:
  // counted when the owed outage needed it, as the minute's or the outage's.
  void NoteOverwritten(const std::string& handler, int rep_id, std::string_view ts, int newest);
  // A report recorded while disconnected was never stored: counted with the
  // owed outage.
  void NoteDropped();
  // A report recorded during the owed outage but stamped more than a minute
  // before its loss: the host's time source stepped, whatever the system
  // clock did. One atomic read, for every report.
  bool StampedBeforeOutage(uint64_t ts) const {
    const uint64_t floor = stamp_floor_.load(std::memory_order_relaxed);
    return ts != 0 && ts < floor;  // 0: a report without a time
  }
  // Whether the reconnection came before the owed outage's loss (a clock
  // stepped back between the two).
  bool ReconnectedBeforeLoss() const;

  View Read() const;
  // The owed outage's report ids at its loss.
  RecordingMarks OutageMarks() const;
  // Back to the state at load (tests; a library loaded again).
  void Reset();

 private:
  ReplayWindow WindowLocked() const;
  ReplayWindow OwedWindowLocked(const std::string& handler, int newest) const;
  void StartOutageLocked(uint64_t ms, const MarksFn& marks, OutageStart* into);

  mutable std::mutex mu_;
  uint64_t lost_t_ = 0;
  uint64_t next_lost_t_ = 0;
  uint64_t recon_t_ = 0;
  bool cond_ = true;
  bool blost_on_ = false;
  bool bComplete_ = false;
  bool owed_ = false;
  OutageStart outage_;          // the window's outage (owed or last replayed)
  RecordingMarks recon_marks_;  // at the most recent reconnection
  uint64_t epoch_ = 0;          // moves with every report of the host
  bool pass_running_ = false;
  std::optional<OutageStart> next_;  // the first loss since the running pass began
  uint64_t overwritten_minute_ = 0;
  uint64_t overwritten_outage_ = 0;
  uint64_t dropped_ = 0;
  // While disconnected with an outage owed: the loss's time minus a minute
  // (at least 1); 0 otherwise. Written under mu_.
  std::atomic<uint64_t> stamp_floor_{0};
  void SetStampFloorLocked();
  void ClearLossCountsLocked() { overwritten_minute_ = overwritten_outage_ = dropped_ = 0; }
};

extern ConnectionState g_connection;

}  // namespace brenmoor

#endif  // BRENMOOR_CONNECTION_STATE_H_

// Totals a host can read with Brenmoor_GetStats. Counting is a few atomic
// increments at the sites that record, rotate, drop and replay, never a
// statement of its own per report. With the kept store the totals are saved
// in its Brenmoor_Stats table now and then (every kSaveEvery reports, at the
// outage record's writes and at teardown) and read back at start; after a
// kill the rows found decide what the unsaved part must have been.
#ifndef BRENMOOR_STATS_H_
#define BRENMOOR_STATS_H_

#include <atomic>
#include <cstdint>
#include <mutex>

#include "Brenmoor.h"

namespace brenmoor {

enum class DropReason { kNoRoom, kDiskFull, kRefused, kNoHandler, kError };

class Stats {
 public:
  static constexpr uint64_t kSaveEvery = 256;

  void CapRecorded() { ++caps_recorded_; }
  // A report stored; overwrote: it took the place of an older one.
  void Recorded(bool overwrote);
  // Older reports deleted to make room for a new message.
  void Deleted(uint64_t n) { overwritten_ += n; }
  void Dropped(DropReason why);
  void Replayed(uint64_t caps, uint64_t reports) {
    caps_replayed_ += caps;
    reports_replayed_ += reports;
  }
  void PassStarted() { ++passes_started_; }
  void PassEnded(bool complete) { ++(complete ? passes_completed_ : passes_cut_short_); }

  // Kept store: reads the saved totals (creating the table when needed) and
  // squares them with the rows and ids found. Default store: from zero. The
  // start saves them once its handlers are registered, with their ids.
  void Attach(bool kept);
  // Saves the totals when the kept store is attached, with each handler's
  // report id whose outcome they count; a failure waits for the next save.
  void Save();
  // The kept store was emptied in place (found corrupt): the rows it held
  // count as lost, and the totals go on in its new table.
  void StoreRemade();
  // Makes the totals' table if missing (a store made afresh); false on failure.
  bool MakeTable();
  void Detach();

  void Fill(Brenmoor_Stats& out);

 private:
  std::atomic<uint64_t> reports_recorded_{0}, caps_recorded_{0}, overwritten_{0};
  std::atomic<uint64_t> dropped_[5] = {};
  std::atomic<uint64_t> lost_unsaved_{0};
  std::atomic<uint64_t> reports_replayed_{0}, caps_replayed_{0};
  std::atomic<uint64_t> passes_started_{0}, passes_completed_{0}, passes_cut_short_{0};
  std::atomic<bool> attached_{false};
  // Saves one at a time, each reading the totals under it, so that the
  // saved totals never go back.
  std::mutex save_mu_;
};

extern Stats g_stats;

}  // namespace brenmoor

#endif  // BRENMOOR_STATS_H_

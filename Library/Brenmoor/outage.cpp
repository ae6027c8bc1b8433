// The outage whose replay is still owed: from the first loss reported after
// the last replay that published to its end. With the store kept, it is
// recorded in the store (only when it changes), so that a run after a kill,
// a crash or a power cut still replays it.
#include <cstdlib>
#include <string>

#include "log.h"
#include "sql.h"
#include "state.h"

namespace brenmoor {
namespace {

// Guarded by OutageLock().
uint64_t owed_since = 0;  // ms; 0: nothing owed
uint64_t losses = 0;      // loss reports so far
bool attached = false;    // the kept store is open for the record
uint64_t stored_loss = 0;
bool stored_owed = false;

// Brings the store's record in line with what is owed; a failure is reported
// and tried again at the next change.
void WriteRecord() {
  if (!attached) return;
  const bool owed = owed_since != 0;
  const uint64_t loss = owed ? owed_since : stored_loss;
  if (owed == stored_owed && loss == stored_loss) return;
  SqlStatus st = Run("update Brenmoor_State set LostTime=?1, Owed=?2;",
                     {static_cast<sqlite3_int64>(loss), owed ? 1 : 0});
  if (!st.ok()) {
    REPORT_SQL_ERROR(st, "Brenmoor - update state table - SQL error: %s\n");
    return;
  }
  stored_loss = loss;
  stored_owed = owed;
}

}  // namespace

std::mutex& OutageLock() {
  static std::mutex mu;
  return mu;
}

void NoteLoss(uint64_t ms) {
  ++losses;
  if (owed_since == 0) owed_since = ms;
  CallNoThrow(WriteRecord);
}

uint64_t NoteReplayStart() {
  std::lock_guard<std::mutex> lock(OutageLock());
  return losses;
}

void NoteReplayComplete(uint64_t losses_at_start) {
  std::lock_guard<std::mutex> lock(OutageLock());
  bCarried = false;
  // A loss reported during the pass starts an outage this pass did not see
  // to its end: it stays owed.
  if (losses == losses_at_start) owed_since = 0;
  CallNoThrow(WriteRecord);
}

void AttachOutageRecord() {
  std::lock_guard<std::mutex> lock(OutageLock());
  CallNoThrow([] {
    SqlStatus st;
    Exec(
        "select LostTime, Owed from Brenmoor_State limit 1;",
        [](void*, int argc, char** argv, char**) {
          if (argc == 2 && argv[0] != nullptr && argv[1] != nullptr) {
            stored_loss = std::strtoull(argv[0], nullptr, 10);
            stored_owed = std::strtol(argv[1], nullptr, 10) != 0;
          }
          return 0;
        },
        nullptr);
  });
  if (stored_owed && stored_loss != 0) {
    // The earlier run ended disconnected, or before its replay ended: this
    // run is disconnected since that loss, whatever the host reported before
    // the store was open, unless it has already reported the connection back.
    if (owed_since == 0 || stored_loss < owed_since) owed_since = stored_loss;
    lost_t = owed_since;
    next_lost_t = 0;
    bCarried = true;
    blost_on = true;
    bComplete = false;
    if (!(cond && recon_t != 0)) cond = false;
    LOG_NORMAL("Brenmoor - carried losttime : %llu\n", static_cast<unsigned long long>(owed_since));
  }
  attached = true;
  CallNoThrow(WriteRecord);  // an outage reported before the store was open
}

void DetachOutageRecord() {
  std::lock_guard<std::mutex> lock(OutageLock());
  attached = false;
  stored_loss = 0;
  stored_owed = false;
}

}  // namespace brenmoor

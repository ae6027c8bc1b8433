// The outage whose replay is still owed: from the first loss reported after
// the last replay that published to its end. With the store kept, it is
// recorded in the store (only when it changes), so that a run after a kill,
// a crash or a power cut still replays it.
#include <cstdlib>
#include <string>

#include "log.h"
#include "sql.h"
#include "state.h"
#include "stats.h"

namespace brenmoor {
namespace {

// Brings the store's record in line with what is owed; a failure is reported
// and tried again at the next change.
void WriteRecord() {
  if (!g_outage.attached) return;
  const bool owed = g_outage.owed_since != 0;
  const uint64_t loss = owed ? g_outage.owed_since : g_outage.stored_loss;
  if (owed == g_outage.stored_owed && loss == g_outage.stored_loss) return;
  SqlStatus st = Run("update Brenmoor_State set LostTime=?1, Owed=?2;",
                     {static_cast<sqlite3_int64>(loss), owed ? 1 : 0});
  if (!st.ok()) {
    REPORT_SQL_ERROR(st, "Brenmoor - update state table - SQL error: %s\n");
    return;
  }
  g_outage.stored_loss = loss;
  g_outage.stored_owed = owed;
  g_stats.Save();
}

}  // namespace

std::mutex& OutageLock() {
  static std::mutex mu;
  return mu;
}

void NoteLoss(uint64_t ms) {
  ++g_outage.losses;
  if (g_outage.owed_since == 0) g_outage.owed_since = ms;
  CallNoThrow(WriteRecord);
}

uint64_t NoteReplayStart() {
  std::lock_guard<std::mutex> lock(OutageLock());
  return g_outage.losses;
}

void NoteReplayComplete(uint64_t losses_at_start) {
  std::lock_guard<std::mutex> lock(OutageLock());
  bCarried = false;
  // A loss reported during the pass starts an outage this pass did not see
  // to its end: it stays owed.
  if (g_outage.losses == losses_at_start) g_outage.owed_since = 0;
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
            g_outage.stored_loss = std::strtoull(argv[0], nullptr, 10);
            g_outage.stored_owed = std::strtol(argv[1], nullptr, 10) != 0;
          }
          return 0;
        },
        nullptr);
  });
  if (g_outage.stored_owed && g_outage.stored_loss != 0) {
    // The earlier run ended disconnected, or before its replay ended: this
    // run is disconnected since that loss, whatever the host reported before
    // the store was open, unless it has already reported the connection back.
    if (g_outage.owed_since == 0 || g_outage.stored_loss < g_outage.owed_since)
      g_outage.owed_since = g_outage.stored_loss;
    lost_t = g_outage.owed_since;
    next_lost_t = 0;
    bCarried = true;
    blost_on = true;
    bComplete = false;
    if (!(cond && recon_t != 0)) cond = false;
    LOG_NORMAL("Brenmoor - carried losttime : %llu\n",
               static_cast<unsigned long long>(g_outage.owed_since));
  }
  g_outage.attached = true;
  CallNoThrow(WriteRecord);  // an outage reported before the store was open
}

void DetachOutageRecord() {
  std::lock_guard<std::mutex> lock(OutageLock());
  g_outage.attached = false;
  g_outage.stored_loss = 0;
  g_outage.stored_owed = false;
}

}  // namespace brenmoor

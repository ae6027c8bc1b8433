// One registered handler's record: its numbering, its prepared report
// statements and what the replay collected of it.
#ifndef BRENMOOR_HANDLER_H_
#define BRENMOOR_HANDLER_H_

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sql.h"

namespace brenmoor {

// One capability of the replay window: where collection found its row, and
// how many of the window's reports refer to it. Publishing reads the texts
// from the store, a group at a time, so that a pass holds one group whatever
// the window's size.
struct Batch_Info {
  std::string Name;
  int CapID = -1;            // -1 until its row has been read
  sqlite3_int64 CapRow = 0;  // the rowid of its row; 0 while unfilled
  int RepCount = 0;          // report slots: the reports collection counted
  // The rowid of the last of them: a later row was recorded after collection.
  sqlite3_int64 LastRow = INT64_MIN;
  sqlite3_int64 SentRow = INT64_MIN;  // the rowid of the last report read to publish
  int NextIndex = 0;                  // next report slot to publish
  // The reports whose capability the store does not hold (none recorded in
  // the run, or one the store could not keep): sent without a capability
  // packet, after the handler's capabilities.
  bool orphans = false;

  int RepNum() const { return RepCount; }
};

struct Batch {
  std::vector<Batch_Info> bi;
  size_t first_unfilled = 0;  // every entry before it is filled
  // The handler's latest report id when the pass began: the pass owes the
  // reports of its window recorded up to it, and nothing recorded later
  // takes their place, whatever row it is written to.
  int newest = -1;
  // With no trace of the window's rows to print, the window is not read
  // before publishing: the entries are found as they are published (see
  // replay.cpp), so the first group leaves whatever the window's size.
  bool lazy = false;
  sqlite3_int64 looked_upto = INT64_MIN;  // the rowid up to which entries were looked for
  std::vector<int> looked_for;            // the CapIDs found so far
  bool looked_all = false;
  int CapNum() const { return static_cast<int>(bi.size()); }
};

struct Handler_Cap_Info {
  int CapID = -1;
  // The latest capability whose outcome the totals count (saved with them,
  // as the reports' counted id is). Written under mux.
  std::atomic<int> counted{-1};
  // Guards CapID and RepID, and a report's whole recording.
  std::mutex mux;
};

// A handler's report statements, prepared at its first report and kept:
// at the storage limit every report runs them. Used only under cap.mux.
struct ReportStatements {
  explicit ReportStatements(const std::string& handler);
  Statement insert;
  // The rows oldest first (TS, then rowid), read until one may give way:
  // all, those below a TS, those above a TS.
  Statement oldest;
  Statement oldest_below;
  Statement oldest_above;
  // Those from a row on (TS, then rowid).
  Statement oldest_from;
  Statement overwrite_row;  // the row that was shown
  // When showing failed, the overwrite finds the row itself.
  Statement overwrite_oldest;
  Statement overwrite_oldest_before;
  Statement delete_row;  // a report that gives way to make room
};

// How far rotation has searched the owed window for reports recorded before
// the outage (those a clock step put in it by their opTS): nothing of that
// kind lies before the row (ts, rowid), and no new row can be of that kind,
// so each window is searched once however often rotation asks.
struct WindowSearch {
  uint64_t epoch = 0, lo = 0, hi = 0;  // the window searched
  int after = -1;                      // and the handler's mark at its loss
  std::string ts;                      // where the search goes on ("": the start)
  sqlite3_int64 rowid = INT64_MIN;
  bool exhausted = false;

  bool Same(uint64_t e, uint64_t l, uint64_t h, int a) const {
    return epoch == e && lo == l && hi == h && after == a;
  }
};

struct Handler_Rep_Info {
  // Written under cap.mux; read without it for the recording marks of a
  // loss or a reconnection.
  std::atomic<int> RepID{-1};
  // The latest report whose outcome the totals count (saved with them, so
  // that a start after a kill knows which reports the saved totals miss).
  std::atomic<int> counted{-1};
  std::optional<ReportStatements> statements;
  std::optional<WindowSearch> window_search;  // used only under cap.mux
};

constexpr size_t kHandlerNameSize = 260;

// One registered handler. Complete before it is linked; never moved.
struct Brenmoor_Handler_Info {
  std::string Name;
  Handler_Cap_Info cap;
  Handler_Rep_Info rep;
  Batch batch;  // touched only by the worker, and by teardown after it
  std::atomic<Brenmoor_Handler_Info*> next{nullptr};
};

}  // namespace brenmoor

#endif  // BRENMOOR_HANDLER_H_

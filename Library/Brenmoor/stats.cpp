#include "stats.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "connection_state.h"
#include "handler.h"
#include "log.h"
#include "no_throw.h"
#include "registry.h"
#include "sql.h"
#include "store_size.h"

namespace brenmoor {

Stats g_stats;

namespace {

// The saved totals, by key. The order is the table's order of values in Save.
enum Key {
  kRecorded,
  kCaps,
  kOverwritten,
  kNoRoom,
  kDiskFull,
  kRefused,
  kNoHandler,
  kError,
  kLostUnsaved,
  kReplayed,
  kCapsReplayed,
  kStarted,
  kCompleted,
  kCutShort,
  kKeys
};
constexpr const char* kKeyNames[kKeys] = {
    "reports_recorded",     "caps_recorded",    "reports_overwritten", "dropped_no_room",
    "dropped_disk_full",    "dropped_refused",  "dropped_no_handler",  "dropped_error",
    "reports_lost_unsaved", "reports_replayed", "caps_replayed",       "passes_started",
    "passes_completed",     "passes_cut_short"};

// Each handler's report id and capability id whose outcome the saved totals
// count.
const std::string kSavedId = "saved_id ";
const std::string kSavedCapId = "saved_cap_id ";

int ReadPair(void* context, int argc, char** argv, char** /*azColName*/) {
  auto* values = static_cast<std::vector<std::pair<std::string, uint64_t>>*>(context);
  if (argc == 2 && argv[0] != nullptr && argv[1] != nullptr) {
    values->emplace_back(argv[0], std::strtoull(argv[1], nullptr, 10));
  }
  return 0;
}

int ReadText(void* context, int argc, char** argv, char** /*azColName*/) {
  if (argc > 0 && argv[0] != nullptr)
    static_cast<std::vector<std::string>*>(context)->push_back(argv[0]);
  return 0;
}

// The handlers whose report tables the store holds; nothing when the read
// fails.
std::optional<std::vector<std::string>> ReportTableHandlers() {
  std::vector<std::string> tables;
  if (!Exec("select substr(name, 4, length(name) - 7) from sqlite_master where type='table' and "
            "name like 'TB\\_%\\_Rep' escape '\\';",
            ReadText, &tables)
           .ok()) {
    return std::nullopt;
  }
  return tables;
}

// Report rows in the store, over every report table it holds; nothing when
// a read fails.
std::optional<uint64_t> CountReportRows(const std::vector<std::string>& handlers) {
  uint64_t rows = 0;
  for (const std::string& handler : handlers) {
    std::vector<std::string> count;
    if (!Exec("select count(*) from " + TableName(handler, "_Rep") + ";", ReadText, &count).ok() ||
        count.empty()) {
      return std::nullopt;
    }
    rows += std::strtoull(count[0].c_str(), nullptr, 10);
  }
  return rows;
}

// Ids numbered after the ids saved with the totals (under `prefix`), over
// every handler, the latest id of each read by `latest_sql`: their outcome
// is missing from the saved totals (a kill came before the next save).
// Nothing when the totals were saved without such ids (an earlier version);
// a handler without a saved id counts from the first.
std::optional<uint64_t> NumberedSinceSave(
    const std::vector<std::string>& handlers,
    const std::vector<std::pair<std::string, uint64_t>>& saved, const std::string& prefix,
    std::string (*latest_sql)(const std::string& handler)) {
  std::map<std::string, int> ids;
  for (const auto& [key, value] : saved) {
    if (key.compare(0, prefix.size(), prefix) == 0) {
      ids[key.substr(prefix.size())] = static_cast<int>(static_cast<int64_t>(value));
    }
  }
  if (ids.empty()) return std::nullopt;
  uint64_t numbered = 0;
  for (const std::string& handler : handlers) {
    const int latest = LatestStoredId(latest_sql(handler));
    if (latest < 0) continue;
    const auto at = ids.find(handler);
    const int64_t since = IdDistance(at != ids.end() ? at->second : -1, latest);
    if (since < (int64_t{1} << 30)) numbered += static_cast<uint64_t>(since);
  }
  return numbered;
}

constexpr const char* kValidId = " between 0 and 2147483646";

std::string LatestReportSql(const std::string& handler) {
  return "select RepID from " + TableName(handler, "_Rep") + " where RepID" + kValidId;
}

// Reports name the capability in force even when its row is gone.
std::string LatestCapSql(const std::string& handler) {
  return "select CapID from " + TableName(handler, "_Cap") + " where CapID" + kValidId +
         " union all select RCapID from " + TableName(handler, "_Rep") + " where RCapID" +
         kValidId;
}

}  // namespace

void Stats::Recorded(bool overwrote) {
  const uint64_t n = ++reports_recorded_;
  if (overwrote) ++overwritten_;
  if (n % kSaveEvery == 0) Save();
}

void Stats::Dropped(DropReason why) { ++dropped_[static_cast<int>(why)]; }

namespace {

// The kept store's table of totals; false (reported) when it cannot be made.
bool CreateTable() {
  const SqlStatus st = Exec(
      "create table if not exists Brenmoor_Stats(Key text primary key, Value int) without rowid;");
  if (!st.ok()) REPORT_SQL_ERROR(st, "Brenmoor - create stats table - SQL error: %s\n");
  return st.ok();
}

}  // namespace

void Stats::Attach(bool kept) {
  attached_ = false;
  std::atomic<uint64_t>* fields[kKeys] = {&reports_recorded_, &caps_recorded_,   &overwritten_,
                                          &dropped_[0],       &dropped_[1],      &dropped_[2],
                                          &dropped_[3],       &dropped_[4],      &lost_unsaved_,
                                          &reports_replayed_, &caps_replayed_,   &passes_started_,
                                          &passes_completed_, &passes_cut_short_};
  for (std::atomic<uint64_t>* f : fields) *f = 0;
  if (!kept) return;
  if (!CreateTable()) return;
  SqlStatus st;
  std::vector<std::pair<std::string, uint64_t>> saved;
  st = Exec("select Key, Value from Brenmoor_Stats;", ReadPair, &saved);
  const std::optional<std::vector<std::string>> handlers =
      st.ok() ? ReportTableHandlers() : std::nullopt;
  const std::optional<uint64_t> found = handlers ? CountReportRows(*handlers) : std::nullopt;
  if (!found) {
    // Unreadable now (an I/O error): count from zero in this run and leave
    // the saved totals as they are.
    for (std::atomic<uint64_t>* f : fields) *f = 0;
    LOG_ERROR("Brenmoor - read stats - the saved totals could not be read\n");
    return;
  }
  for (const auto& [key, value] : saved) {
    for (int k = 0; k < kKeys; ++k) {
      if (key == kKeyNames[k]) *fields[k] = value;
    }
  }
  // What a kill kept from being saved. Reports numbered after the saved ids
  // were handed over since: counted as recorded (whatever became of them,
  // their outcome is unknown). Rows beyond what the totals then leave were
  // recorded too; rows missing were overwritten since, or lost with writes
  // a power cut took, or reports dropped since: lost unsaved.
  uint64_t expected =
      reports_recorded_ - std::min<uint64_t>(reports_recorded_, overwritten_ + lost_unsaved_);
  if (const std::optional<uint64_t> since =
          NumberedSinceSave(*handlers, saved, kSavedId, LatestReportSql)) {
    reports_recorded_ += *since;
    expected += *since;
  }
  // Capabilities leave no count in their rows (those no report names go):
  // only their ids tell.
  if (const std::optional<uint64_t> since =
          NumberedSinceSave(*handlers, saved, kSavedCapId, LatestCapSql)) {
    caps_recorded_ += *since;
  }
  if (*found > expected) reports_recorded_ += *found - expected;
  if (*found < expected) lost_unsaved_ += expected - *found;
  attached_ = true;
}

void Stats::Save() {
  if (!attached_) return;
  std::lock_guard<std::mutex> lock(save_mu_);
  CallNoThrow([&] {
    // The ids first: a report counted between the two reads is in the totals
    // and counted again after a kill (as recorded and lost unsaved), never
    // in neither.
    std::vector<std::pair<std::string, int>> ids;
    for (Brenmoor_Handler_Info* h = TheRegistry().First(); h != nullptr;
         h = h->next.load(std::memory_order_acquire)) {
      ids.emplace_back(kSavedId + h->Name, h->rep.counted.load());
      ids.emplace_back(kSavedCapId + h->Name, h->cap.counted.load());
    }
    const uint64_t values[kKeys] = {
        reports_recorded_, caps_recorded_,  overwritten_,      dropped_[0],      dropped_[1],
        dropped_[2],       dropped_[3],     dropped_[4],       lost_unsaved_,    reports_replayed_,
        caps_replayed_,    passes_started_, passes_completed_, passes_cut_short_};
    std::string sql = "insert or replace into Brenmoor_Stats(Key, Value) values";
    for (int k = 0; k < kKeys; ++k) {
      sql += std::string(k == 0 ? " " : ", ") + "('" + kKeyNames[k] + "'," +
             std::to_string(values[k]) + ")";
    }
    SqlStatus st = Exec(sql + ";");
    for (const auto& [key, id] : ids) {
      if (!st.ok()) break;
      st = Run("insert or replace into Brenmoor_Stats(Key, Value) values(?1, ?2);",
               {key, id});
    }
    if (!st.ok()) REPORT_SQL_ERROR(st, "Brenmoor - save stats - SQL error: %s\n");
  });
}

void Stats::StoreRemade() {
  if (!attached_) return;
  lost_unsaved_ +=
      reports_recorded_ - std::min<uint64_t>(reports_recorded_, overwritten_ + lost_unsaved_);
  // Saved once the table is there (a failed write may have kept it from
  // being made again).
  Save();
}

bool Stats::MakeTable() { return CreateTable(); }

void Stats::Detach() { attached_ = false; }

void Stats::Fill(Brenmoor_Stats& out) {
  std::memset(&out, 0, sizeof out);
  out.size = sizeof out;
  out.reports_recorded = reports_recorded_;
  out.caps_recorded = caps_recorded_;
  out.reports_overwritten = overwritten_;
  out.dropped_no_room = dropped_[0];
  out.dropped_disk_full = dropped_[1];
  out.dropped_refused = dropped_[2];
  out.dropped_no_handler = dropped_[3];
  out.dropped_error = dropped_[4];
  out.reports_dropped = out.dropped_no_room + out.dropped_disk_full + out.dropped_refused +
                        out.dropped_no_handler + out.dropped_error;
  out.reports_lost_unsaved = lost_unsaved_;
  out.reports_replayed = reports_replayed_;
  out.caps_replayed = caps_replayed_;
  out.passes_started = passes_started_;
  out.passes_completed = passes_completed_;
  out.passes_cut_short = passes_cut_short_;
  const unsigned long long gone = out.reports_overwritten + out.reports_lost_unsaved;
  out.store_rows = out.reports_recorded - std::min(out.reports_recorded, gone);
  const ConnectionState::View connection = g_connection.Read();
  out.outage_owed = connection.owed ? 1 : 0;
  out.window_overwritten_minute = connection.overwritten_minute;
  out.window_overwritten_outage = connection.overwritten_outage;
  out.window_dropped = connection.dropped;
  if (Connection() != nullptr) {
    if (std::optional<double> size = MeasureStoreSize())
      out.store_bytes = static_cast<uint64_t>(*size);
  }
}

}  // namespace brenmoor

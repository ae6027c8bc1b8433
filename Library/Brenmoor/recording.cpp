// Recording of capability and report messages: the shared message header,
// numbering under the handler's lock, and the size or age limit of the store
// kept by overwriting the oldest report.
#include <climits>
#include <cstring>
#include <string>

#include "clock.h"
#include "disk_full.h"
#include "json.h"
#include "log.h"
#include "sql.h"
#include "state.h"
#include "stats.h"
#include "store_size.h"

namespace brenmoor {
namespace {

constexpr uint64_t kKeepMarginMs = 60000;  // the replay starts a minute before a loss
constexpr size_t kRotateTraceSize = 66000;
// Making room in a full store deletes 1, 2, 4, ... rows before each retry:
// a row overwritten in place can still need a page (its index entry moves),
// and deleted rows free a page only once its neighbours can be merged.
constexpr int kMaxRoomBatch = 512;

bool SameNameIgnoringCase(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    unsigned char ca = static_cast<unsigned char>(*a), cb = static_cast<unsigned char>(*b);
    if (ca >= 'A' && ca <= 'Z') ca = static_cast<unsigned char>(ca - 'A' + 'a');
    if (cb >= 'A' && cb <= 'Z') cb = static_cast<unsigned char>(cb - 'A' + 'a');
    if (ca != cb) return false;
  }
  return *a == *b;
}

// Milliseconds from a JSON value: truncated toward zero, clamped to the
// unsigned 64-bit range; anything but a number gives 0.
uint64_t ToTimestamp(const cJSON* item) {
  if (!cJSON_IsNumber(item)) return 0;
  const double v = item->valuedouble;
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(v);
}

void CopyName(char* handlerName, const char* name) {
  std::strncpy(handlerName, name, kHandlerNameSize - 1);
  handlerName[kHandlerNameSize - 1] = '\0';
}

// Handler name and timestamp of a parsed message; writes only what it finds.
void ReadHeader(cJSON* root, char* handlerName, uint64_t* ts) {
  cJSON* first = root->child;
  if (first == nullptr || first->string == nullptr) return;
  if (std::strcmp(first->string, "opTS") != 0) {
    CopyName(handlerName, first->string);
    cJSON* opts = FindeJSONNode(root, "opTS");
    if (opts != nullptr && opts->child != nullptr) *ts = ToTimestamp(opts->child);
  } else {
    if (first->next != nullptr && first->next->string != nullptr) {
      CopyName(handlerName, first->next->string);
    }
    if (first->child != nullptr) *ts = ToTimestamp(first->child);
  }
}

int NextId(int current) { return current + 1 == INT_MAX ? 0 : current + 1; }

// A message as recording needs it: whose it is, its time and its compact text.
struct Message {
  char name[kHandlerNameSize] = {};
  uint64_t ts = 0;
  Brenmoor_Handler_Info* handler = nullptr;
  JsonText compact;  // null when the text could not be printed again
};

// Parses the text once, remembers the topic, and finds the handler's record,
// registering handlers that the host loaded since the last scan. Returns
// false when the message is to be dropped before numbering.
bool Receive(const char* text, const char* topic, OnceText& topic_store, Message& msg) {
  if (text == nullptr) return false;
  JsonTree root(cJSON_Parse(text));
  if (root) ReadHeader(root.get(), msg.name, &msg.ts);
  topic_store.SetOnce(topic);

  msg.handler = GetHandlers(msg.name);
  if (msg.handler == nullptr) {
    AddHandler(g_pLoaderList);
    msg.handler = GetHandlers(msg.name);
  }
  if (msg.handler == nullptr) {
    LOG_DEBUG("Brenmoor - Handler %s not found\n", msg.name);
    return false;
  }
  if (root) msg.compact.reset(cJSON_PrintUnformatted(root.get()));
  return true;
}

struct RotateContext {
  const char* name;
  std::optional<sqlite3_int64> rowid;  // of the row shown
};

// Row callback of the show statements: remembers the row to overwrite and
// traces it without its rowid.
int ShowOldest(void* context, int argc, char** argv, char** azColName) {
  auto* ctx = static_cast<RotateContext*>(context);
  if (argc < 1 || argv[0] == nullptr) return 0;
  ctx->rowid = std::strtoll(argv[0], nullptr, 10);
  return Get_Rotate_callback(context, argc - 1, argv + 1, azColName + 1);
}

// Whether the store has reached its limit; prints the measured values.
bool AtLimit() {
  if (limit_size != 0) {
    // Decide on this call's own measure; when it fails, on the last.
    double measured = file_size;
    if (std::optional<double> size = MeasureStoreSize()) {
      measured = *size;
      file_size = measured;
    }
    std::printf("limit_size : %lf\n", limit_size);
    std::printf("file_size : %lf\n", measured);
    return !(measured < limit_size);
  }
  const uint64_t now_ms = GetClock().NowSeconds() * 1000;
  file_duration = now_ms;
  std::printf("limit_time : %llu\n", static_cast<unsigned long long>(limit_time));
  std::printf("file_duration : %llu\n", static_cast<unsigned long long>(now_ms));
  return !(now_ms < limit_time);
}

// The TS below which reports may be overwritten or dropped: while
// disconnected with keep-60 on, the minute before the current outage stays
// for the coming replay. Nothing when every report may go.
std::optional<std::string> KeepCutoff() {
  if (!brenmoor_keep60 || cond) return std::nullopt;
  const uint64_t later_loss = next_lost_t;
  const uint64_t outage_start = later_loss != 0 ? later_loss : lost_t.load();
  return std::to_string(outage_start - kKeepMarginMs);
}

int CountRow(void* context, int /*argc*/, char** /*argv*/, char** /*azColName*/) {
  ++*static_cast<int*>(context);
  return 0;
}

// Deletes up to `count` of the handler's oldest reports that rotation could
// overwrite, sparing the row `keep`. Returns how many went.
int MakeRoom(ReportStatements& sql, const std::optional<std::string>& cutoff, sqlite3_int64 keep,
             int count, const char* name) {
  int deleted = 0;
  const SqlStatus st =
      cutoff ? sql.delete_oldest_before.Run({keep, count, *cutoff}, CountRow, &deleted)
             : sql.delete_oldest.Run({keep, count}, CountRow, &deleted);
  if (!st.ok()) return 0;
  g_stats.Deleted(static_cast<uint64_t>(deleted));
  LOG_DEBUG("Brenmoor - make room %s Rep - %d rows deleted\n", name, deleted);
  return deleted;
}

std::string OldestRows(const std::string& table, const char* columns, const char* where,
                       const char* limit = "1") {
  return std::string("select ") + columns + " from " + table + where +
         " order by TS asc, rowid asc limit " + limit;
}

// Deletes the handler's capabilities that no stored report refers to.
std::string DeleteOrphanCaps(const std::string& handler) {
  return "delete from " + TableName(handler, "_Cap") + " where CapID not in (select RCapID from " +
         TableName(handler, "_Rep") + ");";
}

// Deletes the oldest rows but ?1, at most ?2 of them, and returns their rowids.
std::string DeleteOldest(const std::string& table, const char* and_where) {
  return "delete from " + table + " where rowid in (" +
         OldestRows(table, "rowid", (std::string(" where rowid<>?1") + and_where).c_str(), "?2") +
         ") returning rowid;";
}

std::string Overwrite(const std::string& table, const char* where) {
  return "update " + table +
         " set RepID=?1, RCapID=?2, TS=?3, Name=?4, Str=?5, Result=?6 where rowid = (" +
         OldestRows(table, "rowid", where) + ");";
}

// Counts the outcome of a rotation that met no error: stored over an old
// row, or dropped when no row could give way (a full disk counts apart).
void CountRotation(bool shown, bool row, bool full_disk) {
  if (full_disk && shown && !row) return;
  if (shown && !row) return g_stats.Dropped(DropReason::kNoRoom);
  if (!shown && sqlite3_changes(db.get()) == 0) return g_stats.Dropped(DropReason::kNoRoom);
  g_stats.Recorded(true);
}

}  // namespace

ReportStatements::ReportStatements(const std::string& handler)
    : insert("insert into " + TableName(handler, "_Rep") +
             "(RepID, RCapID, TS, Name, Str, Result) values(?1,?2,?3,?4,?5,?6);"),
      show_oldest(OldestRows(TableName(handler, "_Rep"), "rowid, *", "") + ";"),
      show_oldest_before(OldestRows(TableName(handler, "_Rep"), "rowid, *", " where TS<?1") + ";"),
      overwrite_row("update " + TableName(handler, "_Rep") +
                    " set RepID=?1, RCapID=?2, TS=?3, Name=?4, Str=?5, Result=?6 where rowid=?7;"),
      overwrite_oldest(Overwrite(TableName(handler, "_Rep"), "")),
      overwrite_oldest_before(Overwrite(TableName(handler, "_Rep"), " where TS<?7")),
      delete_oldest(DeleteOldest(TableName(handler, "_Rep"), "")),
      delete_oldest_before(DeleteOldest(TableName(handler, "_Rep"), " and TS<?3")) {}

cJSON* FindeJSONNode(cJSON* node, const char* name) {
  for (cJSON* current = node; current != nullptr; current = current->next) {
    for (cJSON* member = current->child; member != nullptr; member = member->next) {
      if (member->string != nullptr && SameNameIgnoringCase(member->string, name)) return member;
    }
    if (cJSON* found = FindeJSONNode(current->child, name)) return found;
  }
  return nullptr;
}

bool ParseCapability(const char* cap, char* handlerName, uint64_t* ts) {
  if (cap == nullptr || handlerName == nullptr || ts == nullptr) return false;
  JsonTree root(cJSON_Parse(cap));
  if (root) ReadHeader(root.get(), handlerName, ts);
  return true;
}

int Get_Rotate_callback(void* context, int argc, char** argv, char** /*azColName*/) {
  const auto* ctx = static_cast<const RotateContext*>(context);
  std::string joined;
  for (int i = 0; i < argc; ++i) {
    joined += argv[i] != nullptr ? argv[i] : "NULL";
    joined += ' ';
  }
  if (joined.size() > kRotateTraceSize - 1) joined.resize(kRotateTraceSize - 1);
  LOG_DEBUG("Brenmoor - rotate %s record - %s \n", ctx->name, joined.c_str());
  std::printf("\n");
  return 0;
}

}  // namespace brenmoor

using namespace brenmoor;

namespace {

// A capability that found no space: the handler's oldest reports that
// rotation could overwrite give way for it, since the reports that follow
// refer to it. Returns the last insert's outcome.
SqlStatus InsertCapMakingRoom(Brenmoor_Handler_Info& h, const std::string& insert,
                              std::initializer_list<SqlValue> values, const char* name) {
  std::lock_guard<std::mutex> lock(h.cap.mux);
  if (!h.rep.statements) h.rep.statements.emplace(h.Name);
  const std::optional<std::string> cutoff = KeepCutoff();
  const std::string orphans = DeleteOrphanCaps(h.Name);
  SqlStatus st(SQLITE_FULL, nullptr);
  for (int batch = 1; st.full() && batch <= kMaxRoomBatch; batch *= 2) {
    if (MakeRoom(*h.rep.statements, cutoff, -1, batch, name) == 0) break;
    Exec(orphans);  // capabilities only the deleted reports referred to
    st = Run(insert, values);
  }
  return st;
}

void InsertCap(const char* cap, const char* captopic, int result) {
  Message msg;
  if (!Receive(cap, captopic, CapTopic, msg)) return;
  Brenmoor_Handler_Info& h = *msg.handler;

  int id;
  {
    std::lock_guard<std::mutex> lock(h.cap.mux);
    id = h.cap.CapID = NextId(h.cap.CapID);
  }
  if (!msg.compact) {
    LOG_DEBUG("Brenmoor - Capability not valid: %s\n", cap);
    return;
  }
  const char* text = msg.compact.get();
  std::printf("Cap - %d - str : %s\n", id, text);

  // Keep only the capabilities that stored reports still refer to.
  const std::string cap_table = TableName(h.Name, "_Cap");
  SqlStatus st = Exec(DeleteOrphanCaps(h.Name));
  if (!st.ok()) REPORT_SQL_ERROR(st, "Brenmoor - delete %s Cap table - SQL error: %s\n", msg.name);

  const std::string ts_text = std::to_string(msg.ts);
  const std::string insert =
      "insert into " + cap_table + "(CapID, TS, Name, Str, Result) values(?1,?2,?3,?4,?5);";
  st = Run(insert, {id, ts_text, h.Name, text, result});
  const bool met_full_disk = st.full();
  if (met_full_disk) {
    g_disk_full.Enter();
    st = InsertCapMakingRoom(h, insert, {id, ts_text, h.Name, text, result}, msg.name);
    if (st.full()) {
      g_disk_full.Dropped();
      return;
    }
  }
  if (!st.ok()) {
    REPORT_SQL_ERROR(st, "Brenmoor - insert %s Cap table - SQL error: %s\n", msg.name);
    return;
  }
  g_stats.CapRecorded();
  LOG_DEBUG("Brenmoor - insert %s Cap - %d %llu %s %s %d\n", msg.name, id,
            static_cast<unsigned long long>(msg.ts), msg.name, text, result);
  if (!met_full_disk) g_disk_full.Stored();  // may end the full state
}

void InsertRep(const char* rep, const char* reptopic, int result) {
  Message msg;
  if (!Receive(rep, reptopic, RepTopic, msg)) return g_stats.Dropped(DropReason::kNoHandler);
  Brenmoor_Handler_Info& h = *msg.handler;

  // Held to the end: one handler's reports are numbered, decided and written
  // one at a time, and RCapID is read between two capability updates.
  std::lock_guard<std::mutex> lock(h.cap.mux);
  const int id = h.rep.RepID = NextId(h.rep.RepID);
  const int rcap_id = h.cap.CapID;
  if (!msg.compact) return g_stats.Dropped(DropReason::kRefused);
  if (limit_size == 0 && limit_duration == 0) return g_stats.Dropped(DropReason::kNoRoom);

  if (!h.rep.statements) h.rep.statements.emplace(h.Name);
  ReportStatements& sql = *h.rep.statements;
  const char* text = msg.compact.get();
  const unsigned long long ts = msg.ts;
  const std::string ts_text = std::to_string(msg.ts);

  // A report that finds no space counts as at the limit: it rotates.
  bool met_full_disk = false;
  if (!AtLimit()) {
    SqlStatus st = sql.insert.Run({id, rcap_id, ts_text, h.Name, text, result});
    if (st.ok()) {
      LOG_DEBUG("Brenmoor - insert %s Rep - %d %d %llu %s %s %d\n", msg.name, id, rcap_id, ts,
                msg.name, text, result);
      g_stats.Recorded(false);
      g_disk_full.Stored();  // may end the full state
      return;
    }
    if (!st.full()) {
      REPORT_SQL_ERROR(st, "Brenmoor - insert %s %d %d Rep table - SQL error: %s\n", msg.name, id,
                       rcap_id);
      return g_stats.Dropped(DropReason::kError);
    }
    met_full_disk = true;
    g_disk_full.Enter();
  }

  // Overwrite exactly one row: the oldest (TS compared as text, then the row
  // stored first). While disconnected with keep-60 on, only rows from before
  // the minute ahead of the current outage qualify, so that the coming replay
  // keeps its window.
  RotateContext ctx{msg.name, std::nullopt};
  const std::optional<std::string> cutoff = KeepCutoff();
  SqlStatus shown = cutoff ? sql.show_oldest_before.Run({*cutoff}, ShowOldest, &ctx)
                           : sql.show_oldest.Run({}, ShowOldest, &ctx);
  SqlStatus written;
  if (!shown.ok()) {
    REPORT_SQL_ERROR(shown, "Brenmoor - get record rotation  %s Rep table - SQL error: %s\n",
                     msg.name);
    written =
        cutoff
            ? sql.overwrite_oldest_before.Run({id, rcap_id, ts_text, h.Name, text, result, *cutoff})
            : sql.overwrite_oldest.Run({id, rcap_id, ts_text, h.Name, text, result});
  } else if (ctx.rowid) {
    // The handler's lock keeps other writers of this table away, so the row
    // shown is still the oldest.
    written = sql.overwrite_row.Run({id, rcap_id, ts_text, h.Name, text, result, *ctx.rowid});
    for (int batch = 1; written.full() && batch <= kMaxRoomBatch; batch *= 2) {
      if (!met_full_disk) g_disk_full.Enter();
      met_full_disk = true;
      if (MakeRoom(sql, cutoff, *ctx.rowid, batch, msg.name) == 0) break;
      written = sql.overwrite_row.Run({id, rcap_id, ts_text, h.Name, text, result, *ctx.rowid});
    }
  }
  // No row shown: the table is empty or nothing is old enough, and the
  // report is not stored.
  if (written.full() || (met_full_disk && shown.ok() && !ctx.rowid)) {
    g_disk_full.Enter();
    g_disk_full.Dropped();
    g_stats.Dropped(DropReason::kDiskFull);
    if (written.full()) return;
  } else if (!written.ok()) {
    REPORT_SQL_ERROR(written, "Brenmoor - update %s %d %d Rep table - SQL error: %s\n", msg.name,
                     id, rcap_id);
    return g_stats.Dropped(DropReason::kError);
  }
  CountRotation(shown.ok(), ctx.rowid.has_value(), met_full_disk);
  LOG_DEBUG("Brenmoor - update insert %s Rep - %d %d %llu %s %s %d\n", msg.name, id, rcap_id, ts,
            msg.name, text, result);
  if (!met_full_disk) g_disk_full.Stored();  // may end the full state
}

}  // namespace

extern "C" void Brenmoor_Insert_Cap(const void* /*handle*/, char* cap, char* captopic, int result) {
  CallNoThrow([&] { InsertCap(cap, captopic, result); });
}

extern "C" void Brenmoor_Insert_Rep(const void* /*handle*/, char* rep, char* reptopic, int result) {
  CallNoThrow([&] { InsertRep(rep, reptopic, result); });
}

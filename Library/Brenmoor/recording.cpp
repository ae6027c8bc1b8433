// Recording of capability and report messages: the shared message header,
// numbering under the handler's lock, and the size or age limit of the store
// kept by overwriting the oldest report.
#include "recording.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "clock.h"
#include "connection_state.h"
#include "console.h"
#include "disk_full.h"
#include "handler.h"
#include "json.h"
#include "kept_store.h"
#include "log.h"
#include "no_throw.h"
#include "outage.h"
#include "registry.h"
#include "settings.h"
#include "sql.h"
#include "stats.h"
#include "store.h"
#include "store_size.h"

namespace brenmoor {
namespace {

constexpr size_t kRotateTraceSize = 66000;
// Making room in a full store deletes 1, 2, 4, ... rows before each retry:
// a row overwritten in place can still need a page (its index entry moves),
// and deleted rows free a page only once its neighbours can be merged.
constexpr int kMaxRoomBatch = 512;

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
  PlainMessage plain;  // read without a tree, when plain_read
  bool plain_read = false;
  JsonText compact;      // printed by cJSON otherwise; null when it could not be
  bool refused = false;  // a text the store cannot hold
  bool unmade = false;   // a loaded handler whose tables could not be made

  // The compact text to store; null when the text could not be printed again.
  const char* Compact() const { return plain_read ? plain.compact.c_str() : compact.get(); }
};

// Whether a JSON text holds the escape of U+0000 in a string: the parser
// would end that string there, and the store would keep it cut short.
bool HoldsEscapedNul(const char* text) {
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p != '\\') continue;
    if (p[1] == 'u' && std::strncmp(p + 2, "0000", 4) == 0) return true;
    if (p[1] == '\0') break;
    ++p;  // the escaped character, a backslash included
  }
  return false;
}

// Parses the text once, remembers the topic, and finds the handler's record,
// registering handlers that the host loaded since the last scan. Returns
// false when the message is to be dropped before numbering.
// Without a run (reg null) every message is dropped, its handler not found.
bool Receive(const char* text, const char* topic, Registry* reg, bool cap, Message& msg) {
  if (text == nullptr) return false;
  JsonTree root;
  msg.plain_read = ReadPlainMessage(text, msg.plain);
  if (msg.plain_read) {
    CopyName(msg.name, msg.plain.name.c_str());
    msg.ts = msg.plain.ts;
  } else {
    root.reset(cJSON_Parse(text));
    if (root) ReadHeader(root.get(), msg.name, &msg.ts);
  }
  const bool parsed = msg.plain_read || root != nullptr;
  if (reg != nullptr && (cap ? reg->CapTopic : reg->RepTopic).SetOnce(topic) &&
      TheSettings().brenmoor_keepstore) {
    SaveTopic(cap ? "cap_topic" : "rep_topic", topic);
  }

  if (reg != nullptr) {
    msg.handler = reg->Find(msg.name);
    if (msg.handler == nullptr) {
      reg->AddHandler(reg->g_pLoaderList);
      msg.handler = reg->Find(msg.name);
    }
  }
  if (msg.handler == nullptr) {
    LOG_DEBUG("Brenmoor - Handler %s not found\n", msg.name);
    // A loaded handler without tables: the store could not make them.
    msg.unmade = reg != nullptr && reg->InLoaderList(msg.name);
    return false;
  }
  if (parsed && HoldsEscapedNul(text)) {
    LOG_ERROR("Brenmoor - %s message refused: a string holds U+0000\n", msg.name);
    msg.refused = true;
    return false;
  }
  if (root) msg.compact.reset(cJSON_PrintUnformatted(root.get()));
  return true;
}

// Whether the rotation trace shows anywhere: on the console or in the log.
// When it does not, the row that gives way is not copied for it.
bool RotationShown() {
  return !g_quiet_console.load(std::memory_order_relaxed) || g_BrenmoorLog.load() != nullptr;
}

// A row that may give way, as read oldest first: the columns the rotation
// trace prints (the row without its rowid) and what the outage count needs.
struct Candidate {
  sqlite3_int64 rowid = 0;
  int rep_id = -1;
  uint64_t ts = 0;
  std::string ts_text;  // as stored: the order rotation reads in
  size_t bytes = 0;     // its time and text, the part of a row that varies
  std::vector<std::optional<std::string>> columns;
};

// Reads rows of "select rowid, * ..." oldest first until `accept` takes one.
template <typename Accept>
std::optional<Candidate> FirstOf(Statement& statement, std::initializer_list<SqlValue> values,
                                 Accept accept, SqlStatus* status) {
  struct Scan {
    Accept* accept;
    std::optional<Candidate> found;
  } scan{&accept, std::nullopt};
  SqlStatus st = statement.Run(
      values,
      [](void* context, int argc, char** argv, char**) {
        auto* scan = static_cast<Scan*>(context);
        if (argc < 1 || argv[0] == nullptr) return 0;
        Candidate c;
        c.rowid = std::strtoll(argv[0], nullptr, 10);
        if (argc > 1 && argv[1] != nullptr)
          c.rep_id = static_cast<int>(std::strtol(argv[1], nullptr, 10));
        if (argc > 3 && argv[3] != nullptr) {
          c.ts = std::strtoull(argv[3], nullptr, 10);
          c.ts_text = argv[3];
        }
        for (int i : {3, 5}) {
          if (argc > i && argv[i] != nullptr) c.bytes += std::strlen(argv[i]);
        }
        if (!(*scan->accept)(c)) return 0;
        for (int i = 1; i < argc && RotationShown(); ++i) {
          c.columns.push_back(argv[i] != nullptr ? std::optional<std::string>(argv[i])
                                                 : std::nullopt);
        }
        scan->found = std::move(c);
        return 1;  // the first one taken ends the read
      },
      &scan);
  if (status != nullptr) *status = scan.found ? SqlStatus() : std::move(st);
  return std::move(scan.found);
}

// The rotation trace of the row that gives way.
void TraceRotation(const char* name, const Candidate& c) {
  if (!RotationShown()) return;
  std::vector<char*> argv;
  for (const std::optional<std::string>& col : c.columns) {
    argv.push_back(col ? const_cast<char*>(col->c_str()) : nullptr);
  }
  Get_Rotate_callback(const_cast<char*>(name), static_cast<int>(argv.size()), argv.data(), nullptr);
}

// The first report recorded before the owed outage (TS as text, then the
// row stored first), never the row `keep`: after the rows outside the window,
// those a clock step put in it by their opTS. All rows are read, not those
// of [lo, hi] as text: a clock of another length puts times of other lengths
// in the window. Goes on from where the last search of the same window
// ended: the rows it passed are the outage's or later, and any row written
// since is later too.
std::optional<Candidate> FirstRecordedBefore(Brenmoor_Handler_Info& h, const ReplayWindow& owed,
                                             int newest, sqlite3_int64 keep) {
  const auto mark = owed.after.find(h.Name);
  if (mark == owed.after.end()) return std::nullopt;
  std::optional<WindowSearch>& search = h.rep.window_search;
  if (!search || !search->Same(owed.epoch, owed.lo, owed.hi, mark->second)) {
    search = WindowSearch{owed.epoch, owed.lo, owed.hi, mark->second, "", INT64_MIN, false};
  }
  if (search->exhausted) return std::nullopt;
  SqlStatus read;
  // A row of that kind passed over as `keep`: it may go another time.
  std::optional<std::pair<std::string, sqlite3_int64>> passed;
  std::optional<Candidate> c = FirstOf(
      h.rep.statements->oldest_from, {search->ts, static_cast<sqlite3_int64>(search->rowid)},
      [&](const Candidate& row) {
        if (!owed.RecordedBefore(h.Name, row.rep_id, newest)) return false;
        if (row.rowid != keep) return true;
        passed.emplace(row.ts_text, row.rowid);
        return false;
      },
      &read);
  if (!read.ok()) return std::nullopt;  // searched again next time
  // The row found stays the place to go on from: the next search finds it
  // again unless it has given way.
  if (passed) {
    std::tie(search->ts, search->rowid) = *passed;
  } else if (c) {
    search->ts = c->ts_text;
    search->rowid = c->rowid;
  } else {
    search->exhausted = true;
  }
  return c;
}

// The oldest report of the handler that may give way (TS, then the row stored
// first; below the keep-60 cutoff when there is one), never the row `keep`.
// While an outage is owed its reports are spared as long as another row can
// go: with a sane clock the oldest row lies before the outage anyway, but a
// clock stepped back makes the outage's reports look oldest, and rotation
// would take them one after another. The rows outside the window are found
// below its start and above its end on the TS index; then the reports
// recorded before the outage, wherever their opTS lies (a clock step puts
// some in the window). `newest`: the handler's latest report id.
std::optional<Candidate> PickOldest(Brenmoor_Handler_Info& h, const std::optional<uint64_t>& cutoff,
                                    const std::optional<ReplayWindow>& owed, int newest,
                                    sqlite3_int64 keep, SqlStatus* status) {
  ReportStatements& sql = *h.rep.statements;
  auto not_kept = [&](const Candidate& c) { return c.rowid != keep; };
  SqlStatus read;
  const std::optional<Candidate> oldest =
      cutoff ? FirstOf(sql.oldest_below, {std::to_string(*cutoff)}, not_kept, &read)
             : FirstOf(sql.oldest, {}, not_kept, &read);
  const bool read_ok = read.ok();
  if (status != nullptr) *status = std::move(read);
  auto outside = [&](const Candidate& c) {
    return c.rowid != keep && !owed->Holds(h.Name, c.rep_id, c.ts_text);
  };
  if (!oldest && cutoff && owed && read_ok) {
    // Keep-60 with nothing left below its cutoff. A report outside the
    // window above it (stamped ahead, or before a step back) is neither the
    // minute nor the outage: it goes first. Then a store that cannot hold
    // both the minute before the loss (already sent live) and the outage
    // keeps the outage, and the minute's reports give way, oldest first.
    // Once only the outage is left, keep-60 keeps its start.
    if (owed->hi != UINT64_MAX) {
      if (std::optional<Candidate> c =
              FirstOf(sql.oldest_above, {std::to_string(owed->hi)}, outside, nullptr)) {
        return c;
      }
    }
    return FirstRecordedBefore(h, *owed, newest, keep);
  }
  if (!oldest || !owed || !owed->Holds(h.Name, oldest->rep_id, oldest->ts_text)) return oldest;
  // With a clock that never stepped, the order by opTS is the one to keep (a
  // report without a time still goes first). A report of the window by its
  // id alone, stamped before it (more than a minute before the loss), shows
  // a step, as it did when it was recorded: also to a run after one that
  // ended before the step was saved.
  TheStore().NoteClockStep();
  if (oldest->ts != 0 && oldest->ts < owed->lo) {
    TheStore().SetClockStepped();
  }
  if (!TheStore().ClockStepped()) return oldest;
  const uint64_t below = cutoff ? std::min(*cutoff, owed->lo) : owed->lo;
  if (std::optional<Candidate> c =
          FirstOf(sql.oldest_below, {std::to_string(below)}, outside, nullptr)) {
    return c;
  }
  // Above the window: also with keep-60, which is there to spare the window
  // (a report stamped there before a step back is neither its minute nor
  // the outage).
  if (owed->hi != UINT64_MAX) {
    if (std::optional<Candidate> c =
            FirstOf(sql.oldest_above, {std::to_string(owed->hi)}, outside, nullptr)) {
      return c;
    }
  }
  // Then the reports recorded before the loss, the minute before it too
  // (with keep-60 as well: the outage wins over its minute).
  if (owed->hi != UINT64_MAX) {
    if (std::optional<Candidate> c = FirstRecordedBefore(h, *owed, newest, keep)) return c;
  }
  return oldest;  // the store cannot hold the whole outage
}

// Whether the store has reached its limit; prints the measured values. In
// size mode `used` gets the bytes the store's rows take, when measured.
bool AtLimit(std::optional<double>* used) {
  // A kept store held at its size on a full disk rotates, whatever the limit.
  const bool held = TheSettings().brenmoor_keepstore && KeptStoreHeld();
  if (held) TheStore().disk_full.Enter();  // traced once, like a failed write
  if (TheStore().limit_size != 0) {
    // Decide on this call's own measure; when it fails, on the last. Free
    // pages do not count (the store fills them before it grows); the kept
    // store's log does.
    double measured = TheStore().file_size;
    *used = MeasureStoreUsed();
    if (*used) {
      measured = **used + (TheSettings().brenmoor_keepstore ? StoreLogBytes() : 0);
      TheStore().file_size = measured;
    }
    Trace("limit_size : %lf\n", TheStore().limit_size);
    Trace("file_size : %lf\n", measured);
    return held || !(measured < TheStore().limit_size);
  }
  // The age on the steady clock: a step of the wall clock neither ends the
  // limit early nor prolongs it.
  const uint64_t now_ms = TheStore().ClockMs();
  TheStore().file_duration = now_ms;
  Trace("limit_time : %llu\n", static_cast<unsigned long long>(TheStore().limit_time));
  Trace("file_duration : %llu\n", static_cast<unsigned long long>(now_ms));
  return held || !(now_ms < TheStore().limit_time);
}

// The TS below which reports may be overwritten or dropped: while
// disconnected with keep-60 on, the minute before the owed outage stays for
// the coming replay. Nothing when every report may go.
std::optional<uint64_t> KeepCutoff() {
  return g_connection.KeepCutoff(TheSettings().brenmoor_keep60);
}

// Deletes up to `count` of the handler's oldest reports that rotation could
// overwrite, sparing the row `keep`: each picked as rotation picks (while an
// outage is owed, its reports are spared as long as others can go). Returns
// how many went.
int MakeRoom(Brenmoor_Handler_Info& h, const std::optional<uint64_t>& cutoff, sqlite3_int64 keep,
             int count, int newest) {
  ReportStatements& sql = *h.rep.statements;
  const std::optional<ReplayWindow> owed = g_connection.OwedWindow(h.Name, newest);
  int deleted = 0;
  for (; deleted < count; ++deleted) {
    const std::optional<Candidate> c = PickOldest(h, cutoff, owed, newest, keep, nullptr);
    if (!c || !sql.delete_row.Run({c->rowid}).ok()) break;
    g_connection.NoteOverwritten(h.Name, c->rep_id, c->ts_text, newest);
  }
  if (deleted == 0) return 0;
  g_stats.Deleted(static_cast<uint64_t>(deleted));
  LOG_DEBUG("Brenmoor - make room %s Rep - %d rows deleted\n", h.Name.c_str(), deleted);
  return deleted;
}

// Whether deleting the handler's rows could ever give a message of `needed`
// bytes its room on a full disk: all its rows' times and texts and the
// store's free pages together (generous: not every row may give way, and a
// page freed holds less than a page of text). A report larger than that is
// dropped without deleting any row, none of them in vain. True when it
// cannot tell.
bool RowsCouldMakeRoom(const Brenmoor_Handler_Info& h, size_t needed) {
  SqlStatus st;
  const std::vector<std::string> rows = Column(
      "select coalesce(sum(length(TS) + length(Str)), 0) from " + TableName(h.Name, "_Rep") + ";",
      &st);
  if (!st.ok() || rows.empty()) return true;
  const double held = std::strtod(rows[0].c_str(), nullptr);
  const std::optional<double> size = MeasureStoreSize();
  const std::optional<double> used = MeasureStoreUsed();
  const double free_bytes = size && used ? *size - *used : 0;
  return static_cast<double>(needed) <= held + free_bytes;
}

// A rotation that writes a larger row than it overwrites grows the store,
// and over a long life with reports of varied sizes the store would keep
// growing past its limit. After such a rotation the handler's next oldest
// reports give way until the store is back within the limit, or within what
// it took before when that was more (a limit below what the tables alone
// take). They count as overwritten; the row just written (`keep`) stays.
// Returns the store's size when it is still over because only the rows
// keep-60 spares are left; nothing otherwise.
std::optional<double> TrimToLimit(Brenmoor_Handler_Info& h, const std::optional<uint64_t>& cutoff,
                                  sqlite3_int64 keep, double used_before, int newest) {
  const double bound = std::max(TheStore().limit_size, used_before);
  for (;;) {
    const std::optional<double> used = MeasureStoreUsed();
    if (!used || *used <= bound) return std::nullopt;
    if (MakeRoom(h, cutoff, keep, 1, newest) == 0) {
      return cutoff ? used : std::nullopt;
    }
  }
}

// What became of one report: counted once, after any retry.
struct Outcome {
  enum Kind { kStored, kOverwrote, kDropped } kind = kStored;
  DropReason why = DropReason::kError;

  static Outcome Dropped(DropReason reason) { return {kDropped, reason}; }
  void Count() const {
    if (kind == kDropped) return g_stats.Dropped(why);
    g_stats.Recorded(kind == kOverwrote);
  }
};

// A report that finds only the rows keep-60 spares. On a full disk the drop
// is counted with the full state's, whose trace replaces one line per
// message.
Outcome DropSpared(const Message& msg, int id, bool met_full_disk) {
  if (met_full_disk) {
    TheStore().disk_full.Dropped();
    return Outcome::Dropped(DropReason::kDiskFull);
  }
  LOG_NORMAL("Brenmoor - %s Rep %d dropped: only the outage's own reports are left\n", msg.name,
             id);
  return Outcome::Dropped(DropReason::kNoRoom);
}

// The rows oldest first; limit null: all of them (read until one is taken).
std::string OldestRows(const std::string& table, const char* columns, const char* where,
                       const char* limit = "1") {
  std::string sql =
      std::string("select ") + columns + " from " + table + where + " order by TS asc, rowid asc";
  return limit != nullptr ? sql + " limit " + limit : sql;
}

// Deletes the handler's capabilities that no stored report refers to.
std::string DeleteOrphanCaps(const std::string& handler) {
  return "delete from " + TableName(handler, "_Cap") + " where CapID not in (select RCapID from " +
         TableName(handler, "_Rep") + ");";
}

std::string Overwrite(const std::string& table, const char* where) {
  return "update " + table +
         " set RepID=?1, RCapID=?2, TS=?3, Name=?4, Str=?5, Result=?6 where rowid = (" +
         OldestRows(table, "rowid", where) + ");";
}

}  // namespace

ReportStatements::ReportStatements(const std::string& handler)
    : insert("insert into " + TableName(handler, "_Rep") +
             "(RepID, RCapID, TS, Name, Str, Result) values(?1,?2,?3,?4,?5,?6);"),
      oldest(OldestRows(TableName(handler, "_Rep"), "rowid, *", "", nullptr) + ";"),
      oldest_below(OldestRows(TableName(handler, "_Rep"), "rowid, *", " where TS<?1", nullptr) +
                   ";"),
      oldest_above(OldestRows(TableName(handler, "_Rep"), "rowid, *", " where TS>?1", nullptr) +
                   ";"),
      oldest_from(OldestRows(TableName(handler, "_Rep"), "rowid, *", " where (TS, rowid)>=(?1, ?2)",
                             nullptr) +
                  ";"),
      overwrite_row("update " + TableName(handler, "_Rep") +
                    " set RepID=?1, RCapID=?2, TS=?3, Name=?4, Str=?5, Result=?6 where rowid=?7;"),
      overwrite_oldest(Overwrite(TableName(handler, "_Rep"), "")),
      overwrite_oldest_before(Overwrite(TableName(handler, "_Rep"), " where TS<?7")),
      delete_row("delete from " + TableName(handler, "_Rep") + " where rowid=?1;") {}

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
  const auto* name = static_cast<const char*>(context);
  std::string joined;
  for (int i = 0; i < argc; ++i) {
    joined += argv[i] != nullptr ? argv[i] : "NULL";
    joined += ' ';
  }
  if (joined.size() > kRotateTraceSize - 1) joined.resize(kRotateTraceSize - 1);
  LOG_DEBUG("Brenmoor - rotate %s record - %s \n", name, joined.c_str());
  Trace("\n");
  return 0;
}

}  // namespace brenmoor

using namespace brenmoor;

namespace {

// A capability that found no space: the handler's oldest reports that
// rotation could overwrite give way for it, since the reports that follow
// refer to it. Returns the last insert's outcome. Under the handler's lock.
SqlStatus InsertCapMakingRoom(Brenmoor_Handler_Info& h, const std::string& insert,
                              std::initializer_list<SqlValue> values) {
  if (!h.rep.statements) h.rep.statements.emplace(h.Name);
  const std::optional<uint64_t> cutoff = KeepCutoff();
  const std::string orphans = DeleteOrphanCaps(h.Name);
  SqlStatus st(SQLITE_FULL, nullptr);
  for (int batch = 1; st.full() && batch <= kMaxRoomBatch; batch *= 2) {
    if (MakeRoom(h, cutoff, -1, batch, h.rep.RepID) == 0) break;
    Exec(orphans);  // capabilities only the deleted reports referred to
    st = Run(insert, values);
  }
  return st;
}

// Stores a capability, giving way to old reports on a full disk. Under the
// handler's lock, so that an older capability's clean-up cannot delete a
// newer one before its reports refer to it.
void StoreCap(Brenmoor_Handler_Info& h, const Message& msg, int id, int result) {
  const char* text = msg.Compact();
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
    TheStore().disk_full.Enter();
    st = InsertCapMakingRoom(h, insert, {id, ts_text, h.Name, text, result});
    if (st.full()) {
      TheStore().disk_full.Dropped();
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
  if (!met_full_disk) TheStore().disk_full.Stored();  // may end the full state
}

// Inserts a report as a new row. Nothing when the store is full (the full
// state entered); any other failure is reported and drops the report.
std::optional<Outcome> StoreReport(const Message& msg, int id, int rcap_id, int result,
                                   bool met_full_disk) {
  ReportStatements& sql = *msg.handler->rep.statements;
  const char* text = msg.Compact();
  SqlStatus st =
      sql.insert.Run({id, rcap_id, std::to_string(msg.ts), msg.handler->Name, text, result});
  if (st.ok()) {
    LOG_DEBUG("Brenmoor - insert %s Rep - %d %d %llu %s %s %d\n", msg.name, id, rcap_id,
              static_cast<unsigned long long>(msg.ts), msg.name, text, result);
    if (!met_full_disk) TheStore().disk_full.Stored();  // may end the full state
    return Outcome{};
  }
  if (!st.full()) {
    REPORT_SQL_ERROR(st, "Brenmoor - insert %s %d %d Rep table - SQL error: %s\n", msg.name, id,
                     rcap_id);
    return Outcome::Dropped(DropReason::kError);
  }
  TheStore().disk_full.Enter();
  return std::nullopt;
}

// An overwrite takes the new row's pages before it frees the old row's, so
// on a full disk with nothing else to give way it fails where a delete and
// an insert would not. Both are made in one savepoint, the connection held
// throughout so that no other thread's statement joins it: a report too
// large even for the row's room leaves the row as it was. Under the
// handler's lock.
SqlStatus ReplaceRow(ReportStatements& sql, sqlite3_int64 rowid,
                     std::initializer_list<SqlValue> row) {
  ConnectionLock lock(Connection());
  SqlStatus st = Exec("SAVEPOINT brenmoor_replace;");
  if (!st.ok()) return st;
  st = sql.delete_row.Run({rowid});
  if (st.ok()) st = sql.insert.Run(row);
  const int written = st.changes();
  if (st.ok()) st = Exec("RELEASE brenmoor_replace;");
  if (!st.ok() && !sqlite3_get_autocommit(Connection())) {
    Exec("ROLLBACK TO brenmoor_replace; RELEASE brenmoor_replace;");
  }
  if (st.ok()) st.set_changes(written);  // the row written, as an overwrite's
  return st;
}

// Inserts a report as a new row where no row is overwritten; on a full disk
// it is dropped and counted with the full state's.
Outcome InsertOrDrop(const Message& msg, int id, int rcap_id, int result, bool met_full_disk) {
  if (std::optional<Outcome> stored = StoreReport(msg, id, rcap_id, result, met_full_disk)) {
    return *stored;
  }
  TheStore().disk_full.Dropped();
  return Outcome::Dropped(DropReason::kDiskFull);
}

// A kept store found corrupt while storing a message is moved aside and made
// afresh, and the message is stored again: only that second try's outcome
// counts.
template <typename F>
auto StoreRecovering(F store) {
  if (TheSettings().brenmoor_keepstore) CompleteRemadeStore();
  auto outcome = store();
  if (TheSettings().brenmoor_keepstore && CorruptionPending() && RecoverCorruptStore())
    outcome = store();
  return outcome;
}

}  // namespace

namespace brenmoor {

void InsertCap(Registry* reg, const char* cap, const char* captopic, int result) {
  Message msg;
  if (!Receive(cap, captopic, reg, true, msg)) return;
  Brenmoor_Handler_Info& h = *msg.handler;

  std::lock_guard<std::mutex> lock(h.cap.mux);
  const int id = h.cap.CapID = NextId(h.cap.CapID);
  RecordingHook("cap numbered");
  if (msg.Compact() == nullptr) {
    LOG_DEBUG("Brenmoor - Capability not valid: %s\n", cap);
    h.cap.counted = id;
    return;
  }
  Trace("Cap - %d - str : %s\n", id, msg.Compact());
  StoreRecovering([&] {
    StoreCap(h, msg, id, result);
    return 0;
  });
  // After its count: a save between the two counts it again after a kill,
  // never not at all.
  h.cap.counted = id;
}

}  // namespace brenmoor

namespace {
Outcome StoreRep(Brenmoor_Handler_Info& h, const Message& msg, int id, int rcap_id, int result);
}  // namespace

namespace brenmoor {

void InsertRep(Registry* reg, const char* rep, const char* reptopic, int result) {
  Message msg;
  if (!Receive(rep, reptopic, reg, false, msg)) {
    if (msg.refused) return g_stats.Dropped(DropReason::kRefused);
    if (!msg.unmade) return g_stats.Dropped(DropReason::kNoHandler);
    g_connection.NoteDropped();
    return g_stats.Dropped(TheStore().disk_full.Active() ? DropReason::kDiskFull
                                                         : DropReason::kError);
  }
  Brenmoor_Handler_Info& h = *msg.handler;

  // Held to the end: one handler's reports are numbered, decided and written
  // one at a time, and RCapID is read between two capability updates.
  std::lock_guard<std::mutex> lock(h.cap.mux);
  const int id = h.rep.RepID = NextId(h.rep.RepID);
  const int rcap_id = h.cap.CapID;
  Outcome outcome;
  if (msg.Compact() == nullptr) {
    outcome = Outcome::Dropped(DropReason::kRefused);
  } else if (TheStore().limit_size == 0 && TheStore().limit_duration == 0) {
    outcome = Outcome::Dropped(DropReason::kNoRoom);
  } else {
    outcome = StoreRecovering([&] { return StoreRep(h, msg, id, rcap_id, result); });
    if (outcome.kind == Outcome::kDropped && outcome.why == DropReason::kError &&
        TheSettings().brenmoor_keepstore && RemadeWithoutRoom()) {
      // Its tables found no room on the disk when the store was made afresh.
      TheStore().disk_full.Enter();
      TheStore().disk_full.Dropped();
      outcome = Outcome::Dropped(DropReason::kDiskFull);
    }
  }
  // Marked counted first: a save that the count itself triggers then holds
  // both.
  h.rep.counted = id;
  outcome.Count();
  // A report of the outage that could have been stored: the window lost it.
  if (outcome.kind == Outcome::kDropped && outcome.why != DropReason::kRefused) {
    g_connection.NoteDropped();
  }
}

}  // namespace brenmoor

namespace {

// Stores a report (under the handler's lock) by insert or rotation.
Outcome StoreRep(Brenmoor_Handler_Info& h, const Message& msg, int id, int rcap_id, int result) {
  if (!h.rep.statements) h.rep.statements.emplace(h.Name);
  ReportStatements& sql = *h.rep.statements;
  const char* text = msg.Compact();
  const unsigned long long ts = msg.ts;
  const std::string ts_text = std::to_string(msg.ts);

  // Stamped long before the outage it is recorded in: the host's time source
  // stepped, so rotation can no longer trust opTS alone.
  if (g_connection.StampedBeforeOutage(msg.ts)) TheStore().SetClockStepped();

  // A report that finds no space counts as at the limit: it rotates.
  bool met_full_disk = false;
  std::optional<double> used_before;
  if (!AtLimit(&used_before)) {
    if (std::optional<Outcome> stored = StoreReport(msg, id, rcap_id, result, false)) {
      return *stored;
    }
    met_full_disk = true;
  }

  // Overwrite exactly one row: the oldest (TS compared as text, then the row
  // stored first). While disconnected with keep-60 on, only rows from before
  // the minute ahead of the owed outage qualify, so that the coming replay
  // keeps its window.
  const std::optional<uint64_t> cutoff = KeepCutoff();
  SqlStatus shown;
  RecordingHook("rep picking");
  const std::optional<Candidate> victim =
      PickOldest(h, cutoff, g_connection.OwedWindow(h.Name, id), id, -1, &shown);
  if (shown.ok() && !victim) {
    // Nothing of this handler may give way. Keep-60 drops the new report
    // while the rows it spares are there; a handler with no row at all (one
    // registered late) stores it.
    const bool spared =
        cutoff && FirstOf(
                      sql.oldest, {}, [](const Candidate&) { return true; }, nullptr);
    if (spared) return DropSpared(msg, id, met_full_disk);
    return InsertOrDrop(msg, id, rcap_id, result, met_full_disk);
  }
  SqlStatus written;
  if (!shown.ok()) {
    REPORT_SQL_ERROR(shown, "Brenmoor - get record rotation  %s Rep table - SQL error: %s\n",
                     msg.name);
    // The overwrite below takes the oldest stamp. With a clock seen stepped
    // while an outage is owed, that may be one of the outage's own reports
    // while older rows stay: only a row shown in the stepped order may give
    // way, and the report is dropped for the error instead.
    if (TheStore().ClockStepped() && g_connection.OwedWindow(h.Name, id)) {
      return Outcome::Dropped(DropReason::kError);
    }
    written = cutoff ? sql.overwrite_oldest_before.Run(
                           {id, rcap_id, ts_text, h.Name, text, result, std::to_string(*cutoff)})
                     : sql.overwrite_oldest.Run({id, rcap_id, ts_text, h.Name, text, result});
  } else {
    TraceRotation(msg.name, *victim);
    RecordingHook("rep shown");
    // The handler's lock keeps other writers of this table away, so the row
    // shown is still there, unless the store was made afresh meanwhile.
    written = sql.overwrite_row.Run({id, rcap_id, ts_text, h.Name, text, result, victim->rowid});
    if (written.full()) {
      written = ReplaceRow(sql, victim->rowid, {id, rcap_id, ts_text, h.Name, text, result});
    }
    // Still no room: the handler's oldest rows give way, in rotation's order
    // (the row shown first), and the report goes in as a row of its own.
    // Each delete stands on its own (the full-disk hook may give room to a
    // statement alone, and SQLite may roll a whole transaction back on a
    // full disk), so a report no deletes could make room for deletes none.
    if (written.full() && RowsCouldMakeRoom(h, std::strlen(text) + ts_text.size())) {
      if (!met_full_disk) TheStore().disk_full.Enter();
      met_full_disk = true;
      for (int batch = 1; batch <= kMaxRoomBatch; batch *= 2) {
        if (MakeRoom(h, cutoff, -1, batch, id) == 0) break;
        if (std::optional<Outcome> stored = StoreReport(msg, id, rcap_id, result, true)) {
          return *stored;
        }
      }
    }
  }
  if (written.full()) {
    TheStore().disk_full.Enter();
    TheStore().disk_full.Dropped();
    return Outcome::Dropped(DropReason::kDiskFull);
  }
  if (!written.ok()) {
    REPORT_SQL_ERROR(written, "Brenmoor - update %s %d %d Rep table - SQL error: %s\n", msg.name,
                     id, rcap_id);
    return Outcome::Dropped(DropReason::kError);
  }
  if (written.changes() == 0) {
    // The fallback overwrite found no row older than the cutoff.
    if (!shown.ok()) return Outcome::Dropped(DropReason::kNoRoom);
    // The row shown is gone (the store emptied in place by a recovery from
    // corruption on another thread): the report goes in as a row of its own.
    return InsertOrDrop(msg, id, rcap_id, result, met_full_disk);
  }
  if (shown.ok()) {
    g_connection.NoteOverwritten(h.Name, victim->rep_id, victim->ts_text, id);
    const bool grew = std::strlen(text) + ts_text.size() > victim->bytes;
    if (used_before && grew && TrimToLimit(h, cutoff, victim->rowid, *used_before, id) &&
        sql.delete_row.Run({victim->rowid}).ok()) {
      // Too large for the room the spared minute leaves: the report goes
      // after the row it overwrote.
      g_stats.Deleted(1);
      return DropSpared(msg, id, met_full_disk);
    }
  }
  LOG_DEBUG("Brenmoor - update insert %s Rep - %d %d %llu %s %s %d\n", msg.name, id, rcap_id, ts,
            msg.name, text, result);
  if (!met_full_disk) TheStore().disk_full.Stored();  // may end the full state
  return Outcome{Outcome::kOverwrote};
}

}  // namespace

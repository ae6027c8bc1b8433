// The store kept across starts: opened with settings that survive a kill and
// a power cut, checked, moved aside when it is not sound, and read back for
// each handler's latest ids.
#include "kept_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "clock.h"
#include "disk_full.h"
#include "handler.h"
#include "log.h"
#include "no_throw.h"
#include "outage.h"
#include "registry.h"
#include "settings.h"
#include "sql.h"
#include "stats.h"
#include "store.h"
#include "store_files.h"
#include "store_size.h"

namespace brenmoor {
namespace {

// Write-ahead log without a shared-memory file (the exclusive lock keeps the
// log's index in the process), synced at checkpoints: a kill loses nothing
// committed, a power cut never corrupts and loses at most the transactions
// since the last checkpoint. The log holds whole pages, so small pages write
// least per report (bench/insert_bench: about 3.4 KB at 512 bytes, 4.3 KB at
// 1 KB, 10.4 KB at 4 KB); the size applies to a store created here.
constexpr const char* kKeptSettings =
    "PRAGMA locking_mode=EXCLUSIVE; PRAGMA page_size=512; PRAGMA synchronous=NORMAL;";

// The log is checkpointed (and synced) every kCheckpointFrames frames (see
// SetLogCheckpoint): a power cut loses at most what was committed since.
// journal_size_limit trims the file back after a checkpoint that came late.
std::string LogSettings() {
  return "PRAGMA journal_size_limit=" + std::to_string(kLogBoundBytes) + ";";
}

std::string Quoted(const std::string& text) {
  std::string q = "'";
  for (char c : text) {
    q += c;
    if (c == '\'') q += '\'';
  }
  return q + "'";
}

enum class Health { kSound, kNotSound, kBroken };

struct Check {
  Health health = Health::kSound;
  std::string reason;
};

// A failed statement means the file's content is bad, or something else
// (busy, I/O) that moving the file aside would not mend.
Check Failed(const SqlStatus& st) {
  const int rc = st.code();
  const bool content = rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB || rc == SQLITE_FORMAT;
  return {content ? Health::kNotSound : Health::kBroken, st.message()};
}

// The columns of a table this library makes, or null for a foreign table.
// Any name the registry accepts makes tables of its own, "TB__Cap" included.
const std::vector<std::string>* ExpectedColumns(const std::string& table, size_t* alternatives) {
  static const std::vector<std::string> cap = {"CapID", "TS", "Name", "Str", "Result"};
  static const std::vector<std::string> rep = {"RepID", "RCapID", "TS", "Name", "Str", "Result"};
  // The record as written now, then as an earlier version wrote it.
  static const std::vector<std::string> record[] = {{"Created", "LostTime", "Owed", "Running"},
                                                    {"Created", "LostTime", "Owed"}};
  static const std::vector<std::string> stats = {"Key", "Value"};
  auto ends_with = [&](const char* suffix) {
    const std::string s(suffix);
    return table.size() >= 3 + s.size() && table.compare(0, 3, "TB_") == 0 &&
           table.compare(table.size() - s.size(), s.size(), s) == 0;
  };
  *alternatives = 1;
  if (ends_with("_Cap")) return &cap;
  if (ends_with("_Rep")) return &rep;
  if (table == "Brenmoor_State") {
    *alternatives = 2;
    return record;
  }
  if (table == "Brenmoor_Stats") return &stats;
  return nullptr;
}

// Sets the connection up and checks the file: intact pages, and only tables
// of this library with their columns. Nothing is written before the file
// passes, so that a file moved aside is kept as it was found.
Check Examine() {
  SqlStatus st = Exec(kKeptSettings);
  if (!st.ok()) return Failed(st);
  // integrity_check also compares every index with its table, which
  // quick_check does not: a store whose index lost rows (a disk that ignored
  // a flush) would otherwise fail its reports one after another. Read only.
  std::vector<std::string> check = Column("PRAGMA integrity_check(1);", &st);
  if (!st.ok()) return Failed(st);
  if (check.size() != 1 || check[0] != "ok") {
    // A page that could not be read (an I/O error) says nothing about the
    // file's content: moving a sound store aside for it would lose it whole.
    // The check says so with the error's code, or, for a page of an
    // overflow chain or the free list, as "failed to get page".
    for (const std::string& row : check) {
      const size_t at = row.find("error code=");
      if ((at != std::string::npos &&
           (std::strtol(row.c_str() + at + 11, nullptr, 10) & 0xff) == SQLITE_IOERR) ||
          row.find("failed to get page") != std::string::npos) {
        return {Health::kBroken, row};
      }
    }
    // Bad content reads the same every time; a check whose findings change
    // from one run to the next met pages that failed to read.
    const std::vector<std::string> again = Column("PRAGMA integrity_check(1);", &st);
    if (!st.ok() || again != check)
      return {Health::kBroken, check.empty() ? "integrity_check" : check[0]};
    return {Health::kNotSound, check.empty() ? "integrity_check" : check[0]};
  }
  const std::vector<std::string> tables = Column(
      "select name from sqlite_master where type='table' and name not like 'sqlite\\_%' escape "
      "'\\';",
      &st);
  if (!st.ok()) return Failed(st);
  for (const std::string& table : tables) {
    size_t alternatives = 0;
    const std::vector<std::string>* expected = ExpectedColumns(table, &alternatives);
    if (expected == nullptr) return {Health::kNotSound, "foreign table " + table};
    const std::vector<std::string> columns =
        Column("select name from pragma_table_info(" + Quoted(table) + ") order by cid;", &st);
    if (!st.ok()) return Failed(st);
    if (std::find(expected, expected + alternatives, columns) == expected + alternatives) {
      return {Health::kNotSound, "unexpected columns in " + table};
    }
  }
  // Triggers, views and indexes run or steer the library's own statements:
  // besides the tables, only the index this library makes on each report
  // table's TS may stand (and SQLite's own for a primary key), and no table
  // may be virtual.
  const std::vector<std::string> foreign = Column(
      "select type || ' ' || name from sqlite_master where (type = 'table' and sql not like "
      "'CREATE TABLE %') or (type <> 'table' and not (type = 'index' and ((name like "
      "'sqlite\\_autoindex\\_%' escape '\\' and sql is null) or (tbl_name like 'TB\\_%\\_Rep' "
      "escape '\\' and name = tbl_name || '_TS' and sql = 'CREATE INDEX \"' || "
      "replace(name, '\"', '\"\"') || '\" on \"' || replace(tbl_name, '\"', '\"\"') || "
      "'\"(TS)')))) limit 1;",
      &st);
  if (!st.ok()) return Failed(st);
  if (!foreign.empty()) return {Health::kNotSound, "foreign schema object " + foreign[0]};
  std::vector<std::string> mode = Column("PRAGMA journal_mode=WAL;", &st);
  if (!st.ok()) return Failed(st);
  if (mode.empty() || mode[0] != "wal") return {Health::kNotSound, "no write-ahead log"};
  st = Exec(LogSettings());
  if (!st.ok()) return Failed(st);
  return {};
}

// Keeps one unsound store, with its log, as brenmoor.db.corrupt: closed
// without a checkpoint, which would merge the log into the file and delete it.
// False when a file stayed (another user's file holds the copy's name).
bool MoveAside() {
  sqlite3_db_config(Connection(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  TheStore().db.reset();
  return MoveStoreAside();
}

// The store's own record: when it was made, the outage whose replay is owed,
// and how long the store has existed (ms). One row, written only when it
// changes. A record of an earlier version gains its age, counted from its
// creation time.
bool PrepareRecord(uint64_t start) {
  const std::string now = std::to_string(start);
  SqlStatus st = Exec(
      "create table if not exists Brenmoor_State(Created int, LostTime int, Owed int, Running "
      "int);");
  if (st.ok()) {
    const std::vector<std::string> columns =
        Column("select name from pragma_table_info('Brenmoor_State') where name='Running';", &st);
    if (st.ok() && columns.empty()) {
      st = Exec(
          "alter table Brenmoor_State add column Running int;"
          "update Brenmoor_State set Running = case when Created <= " +
          now + " then (" + now + " - Created) * 1000 else 0 end;");
    }
  }
  if (st.ok()) {
    st = Exec("insert into Brenmoor_State select " + now +
              ",0,0,0 where not exists (select 1 from Brenmoor_State);");
  }
  if (!st.ok()) {
    REPORT_SQL_ERROR(st, "Brenmoor - create state table - SQL error: %s\n");
    return false;
  }
  return true;
}

using Remade = StoreDamage::Remade;

StoreDamage& TheDamage() { return TheStore().damage; }

// What a store made afresh holds before any message: its record, the
// totals' table and every registered handler's tables. Each is made if
// missing, so trying again is safe.
Remade MakeRemadeParts() {
  bool made = PrepareRecord(GetClock().NowSeconds());
  made &= g_stats.MakeTable();
  bool no_room = false;
  for (Brenmoor_Handler_Info* h = TheRegistry().First(); h != nullptr; h = h->next.load()) {
    bool full = false;
    if (!CreateTables(h->Name, &full)) {
      made = false;
      no_room |= full;
    }
  }
  if (made) return Remade::kWhole;
  return no_room ? Remade::kNoRoomForTables : Remade::kIncomplete;
}

}  // namespace

// Called by the statement helpers, under the connection's lock, when a
// statement of the kept store found its pages corrupt.
void NoteStoreCorrupt(const char* reason) {
  std::string& noted = TheDamage().corrupt_reason;
  if (noted.empty()) noted = reason != nullptr ? reason : "corrupt";
}

bool RecoverCorruptStore() {
  sqlite3* handle = Connection();
  if (handle == nullptr) return false;
  bool recovered = false;
  {
    sqlite3_mutex* mutex = sqlite3_db_mutex(handle);
    sqlite3_mutex_enter(mutex);
    // A statement still stepping (a replay's read) keeps the store in use: the
    // next message tries again.
    bool busy = false;
    for (sqlite3_stmt* s = sqlite3_next_stmt(handle, nullptr); s != nullptr;
         s = sqlite3_next_stmt(handle, s)) {
      busy |= sqlite3_stmt_busy(s) != 0;
    }
    StoreDamage& damage = TheDamage();
    std::string& reason = damage.corrupt_reason;
    if (!reason.empty() && !busy) {
      // The files as they are on the disk now, log included: what the
      // connection still holds in memory is not part of the evidence. A
      // store whose emptying failed was copied then.
      if (!damage.emptying_failed) {
        RemoveCorruptCopies();
        for (const char* suffix : {"", "-wal"}) {
          const std::string from = TheStore().db_path + suffix;
          if (::access(from.c_str(), F_OK) == 0)
            CopyOwnFile(from, TheStore().db_path + ".corrupt" + suffix);
        }
      }
      // Empties the store in place: the connection stays open for the
      // threads that use it, and the statements they keep prepare again.
      sqlite3_db_config(handle, SQLITE_DBCONFIG_RESET_DATABASE, 1, nullptr);
      const SqlStatus vacuum = Exec("VACUUM;");
      sqlite3_db_config(handle, SQLITE_DBCONFIG_RESET_DATABASE, 0, nullptr);
      ForgetPageSize();
      if (vacuum.ok()) {
        std::fprintf(stderr, "SQL error: %s\n", reason.c_str());
        LOG_ERROR("Brenmoor - store corrupt (%s), moved to %s.corrupt and made afresh\n",
                  reason.c_str(), TheStore().db_path.c_str());
        reason.clear();
        damage.emptying_failed = false;
        Exec("PRAGMA journal_mode=WAL;" + LogSettings());
        damage.remade = MakeRemadeParts();
        recovered = true;
      } else if (!damage.emptying_failed) {
        // Kept noted: the next message tries again, even one whose
        // statements do not meet the corrupt pages. Said once.
        damage.emptying_failed = true;
        std::fprintf(stderr, "SQL error: %s\n", reason.c_str());
        LOG_ERROR(
            "Brenmoor - store corrupt (%s), copied to %s.corrupt, but it could not be made "
            "afresh (%s): tried again at the next message\n",
            reason.c_str(), TheStore().db_path.c_str(), vacuum.message());
      }
    }
    sqlite3_mutex_leave(mutex);
  }
  // The owed outage goes into the new record (outside the connection's lock:
  // the record is written under the outage lock, which comes first).
  if (recovered) {
    g_stats.StoreRemade();
    RewriteOutageRecord();
  }
  return recovered;
}

bool RemadeWithoutRoom() {
  return Connection() != nullptr && TheDamage().remade.load() == Remade::kNoRoomForTables;
}

void CompleteRemadeStore() {
  sqlite3* handle = Connection();
  if (handle == nullptr) return;
  std::atomic<Remade>& remade = TheDamage().remade;
  if (remade.load(std::memory_order_relaxed) == Remade::kWhole) return;
  bool completed = false;
  {
    ConnectionLock hold(handle);
    if (remade == Remade::kWhole) return;
    remade = MakeRemadeParts();
    completed = remade == Remade::kWhole;
  }
  if (completed) {
    LOG_NORMAL("Brenmoor - store made afresh: its tables and record made after a failed write\n");
    RewriteOutageRecord();  // saves the totals too
  }
}

bool CorruptionPending() {
  sqlite3* handle = Connection();
  if (handle == nullptr) return false;
  sqlite3_mutex_enter(sqlite3_db_mutex(handle));
  const bool pending = !TheDamage().corrupt_reason.empty();
  sqlite3_mutex_leave(sqlite3_db_mutex(handle));
  return pending;
}

bool OpenKeptStore(uint64_t start) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!ClaimStoreFiles()) return false;
    CreateStoreFiles(/*with_log=*/true);
    if (!TheStore().Open()) return false;
    const Check check = Examine();
    if (check.health == Health::kSound) break;
    if (check.health == Health::kBroken || attempt == 1) {
      std::fprintf(stderr, "Can't open database: %s\n", check.reason.c_str());
      LOG_ERROR("Brenmoor - Can't open database: %s\n", check.reason.c_str());
      TheStore().db.reset();
      return false;
    }
    if (!MoveAside()) {
      std::fprintf(stderr, "Can't open database: %s\n", check.reason.c_str());
      LOG_ERROR("Brenmoor - store not sound (%s), and it could not be moved aside to %s.corrupt\n",
                check.reason.c_str(), TheStore().db_path.c_str());
      return false;
    }
    LOG_ERROR("Brenmoor - store not sound (%s), moved to %s.corrupt\n", check.reason.c_str(),
              TheStore().db_path.c_str());
  }
  LOG_NORMAL("Brenmoor - Open database successfully\n");
  if (!PrepareRecord(start)) return false;
  AttachKeptStoreRoom(NoteStoreCorrupt);
  return true;
}

}  // namespace brenmoor

// The store kept across starts: opened with settings that survive a kill and
// a power cut, checked, moved aside when it is not sound, and read back for
// each handler's latest ids.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "log.h"
#include "sql.h"
#include "state.h"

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

// Rows of the first column of a query, as texts ("NULL" for a null).
std::vector<std::string> Column(const std::string& sql, SqlStatus* status) {
  std::vector<std::string> values;
  *status = Exec(
      sql,
      [](void* out, int argc, char** argv, char**) {
        if (argc > 0) {
          static_cast<std::vector<std::string>*>(out)->emplace_back(argv[0] != nullptr ? argv[0]
                                                                                       : "NULL");
        }
        return 0;
      },
      &values);
  return values;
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

const std::vector<std::string>* ExpectedColumns(const std::string& table) {
  static const std::vector<std::string> cap = {"CapID", "TS", "Name", "Str", "Result"};
  static const std::vector<std::string> rep = {"RepID", "RCapID", "TS", "Name", "Str", "Result"};
  static const std::vector<std::string> record = {"Created", "LostTime", "Owed"};
  static const std::vector<std::string> stats = {"Key", "Value"};
  auto ends_with = [&](const char* suffix) {
    const std::string s(suffix);
    return table.size() > 3 + s.size() && table.compare(0, 3, "TB_") == 0 &&
           table.compare(table.size() - s.size(), s.size(), s) == 0;
  };
  if (ends_with("_Cap")) return &cap;
  if (ends_with("_Rep")) return &rep;
  if (table == "Brenmoor_State") return &record;
  if (table == "Brenmoor_Stats") return &stats;
  return nullptr;
}

// Sets the connection up and checks the file: intact pages, and only tables
// of this library with their columns. Nothing is written before the file
// passes, so that a file moved aside is kept as it was found.
Check Examine() {
  SqlStatus st = Exec(kKeptSettings);
  if (!st.ok()) return Failed(st);
  std::vector<std::string> check = Column("PRAGMA quick_check;", &st);
  if (!st.ok()) return Failed(st);
  if (check.size() != 1 || check[0] != "ok") {
    // A page that could not be read (an I/O error) says nothing about the
    // file's content: moving a sound store aside for it would lose it whole.
    for (const std::string& row : check) {
      const size_t at = row.find("error code=");
      if (at != std::string::npos &&
          (std::strtol(row.c_str() + at + 11, nullptr, 10) & 0xff) == SQLITE_IOERR) {
        return {Health::kBroken, row};
      }
    }
    // Bad content reads the same every time; a check whose findings change
    // from one run to the next met pages that failed to read.
    const std::vector<std::string> again = Column("PRAGMA quick_check;", &st);
    if (!st.ok() || again != check)
      return {Health::kBroken, check.empty() ? "quick_check" : check[0]};
    return {Health::kNotSound, check.empty() ? "quick_check" : check[0]};
  }
  const std::vector<std::string> tables = Column(
      "select name from sqlite_master where type='table' and name not like 'sqlite\\_%' escape "
      "'\\';",
      &st);
  if (!st.ok()) return Failed(st);
  for (const std::string& table : tables) {
    const std::vector<std::string>* expected = ExpectedColumns(table);
    if (expected == nullptr) return {Health::kNotSound, "foreign table " + table};
    const std::vector<std::string> columns =
        Column("select name from pragma_table_info(" + Quoted(table) + ") order by cid;", &st);
    if (!st.ok()) return Failed(st);
    if (columns != *expected) return {Health::kNotSound, "unexpected columns in " + table};
  }
  std::vector<std::string> mode = Column("PRAGMA journal_mode=WAL;", &st);
  if (!st.ok()) return Failed(st);
  if (mode.empty() || mode[0] != "wal") return {Health::kNotSound, "no write-ahead log"};
  return {};
}

// Keeps one unsound store (with its log) as brenmoor.db.corrupt.
void MoveAside() {
  db.reset();
  for (const char* suffix : {"", "-wal", "-journal"}) {
    std::remove((db_path + ".corrupt" + suffix).c_str());
  }
  for (const char* suffix : {"", "-wal", "-journal"}) {
    std::rename((db_path + suffix).c_str(), (db_path + ".corrupt" + suffix).c_str());
  }
}

// The store's own record: when it was made, and the outage whose replay is
// owed. One row, written only when it changes.
bool PrepareRecord(uint64_t start) {
  SqlStatus st = Exec(
      "create table if not exists Brenmoor_State(Created int, LostTime int, Owed int);"
      "insert into Brenmoor_State select " +
      std::to_string(start) + ",0,0 where not exists (select 1 from Brenmoor_State);");
  if (!st.ok()) {
    REPORT_SQL_ERROR(st, "Brenmoor - create state table - SQL error: %s\n");
    return false;
  }
  std::vector<std::string> created = Column("select Created from Brenmoor_State limit 1;", &st);
  const uint64_t since =
      st.ok() && !created.empty() ? std::strtoull(created[0].c_str(), nullptr, 10) : start;
  // The age limit counts from the store's creation, or every restart would
  // let the kept store grow for another full period.
  limit_time = since * 1000 + limit_duration;
  return true;
}

// The latest of a cyclic sequence of ids in 0..2147483646: their span is far
// below 2^30, so when the smallest and largest are further apart than that,
// the sequence has wrapped and the latest is the largest id below the gap.
int LatestId(const std::string& ids_sql) {
  SqlStatus st;
  const std::vector<std::string> latest =
      Column("with ids(id) as (" + ids_sql +
                 ") select case when max(id) - min(id) > 1073741823 then "
                 "(select max(id) from ids where id < 1073741824) else max(id) end from ids;",
             &st);
  if (!st.ok() || latest.empty() || latest[0] == "NULL") return -1;
  return static_cast<int>(std::strtol(latest[0].c_str(), nullptr, 10));
}

}  // namespace

bool OpenKeptStore(uint64_t start) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!OpenDatabase()) return false;
    const Check check = Examine();
    if (check.health == Health::kSound) break;
    if (check.health == Health::kBroken || attempt == 1) {
      std::fprintf(stderr, "Can't open database: %s\n", check.reason.c_str());
      LOG_ERROR("Brenmoor - Can't open database: %s\n", check.reason.c_str());
      db.reset();
      return false;
    }
    MoveAside();
    LOG_ERROR("Brenmoor - store not sound (%s), moved to %s.corrupt\n", check.reason.c_str(),
              db_path.c_str());
  }
  LOG_NORMAL("Brenmoor - Open database successfully\n");
  return PrepareRecord(start);
}

void RestoreCounters(Brenmoor_Handler_Info& h) {
  const std::string cap = TableName(h.Name, "_Cap");
  const std::string rep = TableName(h.Name, "_Rep");
  const char* valid = " between 0 and 2147483646";
  h.rep.RepID = LatestId("select RepID from " + rep + " where RepID" + valid);
  // Reports name the capability in force even when its row is gone.
  h.cap.CapID = LatestId("select CapID from " + cap + " where CapID" + valid +
                         " union all select RCapID from " + rep + " where RCapID" + valid);
  LOG_NORMAL("Brenmoor - kept %s tables - CapID %d RepID %d\n", h.Name.c_str(), h.cap.CapID,
             h.rep.RepID);
}

}  // namespace brenmoor

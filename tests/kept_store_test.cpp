// The store kept across starts (KeepStore=1): reuse of a sound store, an
// unsound one moved aside, missing tables, ids that continue (the wrap
// included), the age limit, and an outage whose replay is carried over a
// restart. A restart is a teardown followed by a start with the module state
// of a new process.
#include "kept_store.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <utility>

#include "disk_full.h"
#include "test_host.h"

namespace brenmoor::testing {
namespace {

using ::testing::HasSubstr;

const std::string kKept = "[Brenmoor]\r\nKeepStore=1\r\n";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Runs SQL on a store file while the library is not running; with
// leave_log, the file is a write-ahead-log store closed without a
// checkpoint, so that the batch stays in brenmoor.db-wal.
void OnFile(const std::string& path, const std::string& sql, bool leave_log = false) {
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &handle), SQLITE_OK);
  char* error = nullptr;
  if (leave_log) {
    ASSERT_EQ(sqlite3_exec(handle, "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_db_config(handle, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  }
  const std::string batch = "begin;" + sql + "commit;";
  EXPECT_EQ(sqlite3_exec(handle, batch.c_str(), nullptr, nullptr, &error), SQLITE_OK)
      << (error != nullptr ? error : "");
  sqlite3_free(error);
  sqlite3_close(handle);
}

const char* kNetTables =
    "create table TB_net_Cap(CapID int, TS varchar(65535), Name varchar(65535), "
    "Str varchar(65535), Result int);"
    "create table TB_net_Rep(RepID int ,RCapID int, TS varchar(65535), Name varchar(65535), "
    "Str varchar(65535), Result int);";

class KeptStore : public LibraryTest {
 public:
  using LibraryTest::Rep;
  std::string Store() const { return dir_.path() + "brenmoor.db"; }
  static Brenmoor_Stats Totals() {
    Brenmoor_Stats s{};
    Brenmoor_GetStats(&s, sizeof s);
    return s;
  }

 protected:
  // Pages of the store go bad on the disk after a checkpoint; the
  // connection's cache is dropped, so the next statement reads them.
  void CorruptOnDisk() {
    Query("PRAGMA wal_checkpoint(TRUNCATE)");
    {
      std::fstream f(Store(), std::ios::in | std::ios::out | std::ios::binary);
      for (int page = 3; page < 200; page += 2) {
        f.seekp(page * 512L);
        f << std::string(512, '\x5a');
      }
    }
    Query("PRAGMA shrink_memory");
  }

  // A teardown, then a start as a new process would make it.
  bool Restart(const std::string& ini = kKept) {
    Brenmoor_Uninitialize();
    ResetModuleState();
    std::string workdir = dir_.path();
    dir_.Write("Brenmoor.ini", ini);
    return Brenmoor_Initialize(workdir.data(), host_.list(), &log_handle_);
  }

  Brenmoor_Handler_Info& Handler(const char* name) {
    Brenmoor_Handler_Info* h = GetHandlers(name);
    if (h == nullptr) throw std::runtime_error(std::string("no handler ") + name);
    return *h;
  }
};

TEST_F(KeptStore, DefaultModeStillRemovesALeftoverStore) {
  for (const std::string ini : {"", "[Brenmoor]\r\nKeepStore=0\r\n"}) {
    std::remove(Store().c_str());
    OnFile(Store(),
           std::string(kNetTables) + "insert into TB_net_Rep values(1,0,'5','net','{}',0);");
    ASSERT_TRUE(Init({"net"}, ini)) << ini;
    EXPECT_EQ(Query("select count(*) from TB_net_Rep"), (Rows{{"0"}})) << ini;
    EXPECT_EQ(Query("PRAGMA journal_mode"), (Rows{{"memory"}})) << ini;
    EXPECT_EQ(Query("select count(*) from sqlite_master where name='Brenmoor_State'"),
              (Rows{{"0"}}));
    Brenmoor_Uninitialize();
  }
}

TEST_F(KeptStore, SettingsDoNotCatchOtherKeys) {
  ASSERT_TRUE(Init({"net"}, "[Brenmoor]\r\nStorage=3\r\nKeepStore=1\r\nDuration=0\r\n"));
  EXPECT_TRUE(TheSettings().brenmoor_keepstore);
  EXPECT_DOUBLE_EQ(TheStore().limit_size, 3000000);
  EXPECT_EQ(Query("PRAGMA journal_mode"), (Rows{{"wal"}}));
  EXPECT_EQ(Query("PRAGMA synchronous"), (Rows{{"1"}}));  // NORMAL
  EXPECT_EQ(Query("PRAGMA page_size"), (Rows{{"512"}}));
}

TEST_F(KeptStore, RowsAndIdsContinueAfterARestart) {
  ASSERT_TRUE(Init({"net"}, kKept));
  Cap("net", kStartMs);
  for (int i = 0; i < 3; ++i) Rep("net", kStartMs + i);
  ASSERT_TRUE(Restart());
  EXPECT_TRUE(log_.Has("Normal", "Brenmoor - kept net tables - CapID 0 RepID 2\n"));
  Rep("net", kStartMs + 10);
  Cap("net", kStartMs + 11);
  Rep("net", kStartMs + 12);
  EXPECT_EQ(Query("select RepID, RCapID, TS from TB_net_Rep order by rowid"),
            (Rows{{"0", "0", std::to_string(kStartMs)},
                  {"1", "0", std::to_string(kStartMs + 1)},
                  {"2", "0", std::to_string(kStartMs + 2)},
                  {"3", "0", std::to_string(kStartMs + 10)},
                  {"4", "1", std::to_string(kStartMs + 12)}}));
  EXPECT_EQ(Query("select CapID from TB_net_Cap order by rowid"), (Rows{{"0"}, {"1"}}));
}

// What a kept store's stamps say of the wall clock at start: reports stamped
// ahead of it, or by a clock of another length, mean opTS order is not
// recording order, and rotation must not trust it; a report without opTS
// (stored as 0) says nothing of the clock.
TEST_F(KeptStore, StampsFoundAtStartTellAClockStep) {
  const struct {
    const char* what;
    std::string ts;
    bool stepped;
  } cases[] = {
      {"stamped a second ago", std::to_string(kStartMs - 1000), false},
      {"without opTS", "0", false},
      {"stamped an hour ahead", std::to_string(kStartMs + 3600 * 1000), true},
      {"stamped by a clock at 1970", "5000", true},
  };
  for (const auto& c : cases) {
    std::remove(Store().c_str());
    OnFile(Store(), std::string(kNetTables) + "insert into TB_net_Rep values(0,0,'" +
                        std::to_string(kStartMs - 2000) + "','net','{}',0);" +
                        "insert into TB_net_Rep values(1,0,'" + c.ts + "','net','{}',0);");
    ResetModuleState();
    ASSERT_TRUE(Init({"net"}, kKept)) << c.what;
    EXPECT_EQ(TheStore().ClockStepped(), c.stepped) << c.what;
    Brenmoor_Uninitialize();
  }
}

// Rows are (RepID, RCapID) of reports and CapIDs of capabilities, inserted in
// the order given: rotation overwrites rows in place, so neither the rowid
// nor the largest id tells which row is the latest.
struct IdsCase {
  const char* what;
  std::vector<std::pair<long long, long long>> reports;
  std::vector<long long> caps;
  int latest_rep;
  int latest_cap;
};
void PrintTo(const IdsCase& c, std::ostream* os) { *os << c.what; }

// Tables of a handler with an empty name, as an earlier version made them, are
// the library's own: the store is kept.
TEST_F(KeptStore, TablesOfAnEmptyNameAreNotForeign) {
  std::string sql = std::string(kNetTables) +
                    "create table TB__Cap(CapID int, TS varchar(65535), Name varchar(65535), "
                    "Str varchar(65535), Result int);"
                    "create table TB__Rep(RepID int ,RCapID int, TS varchar(65535), "
                    "Name varchar(65535), Str varchar(65535), Result int);";
  OnFile(Store(), sql);
  ASSERT_TRUE(Init({"net"}, kKept));
  EXPECT_FALSE(log_.Has("Error", "not sound"));
  EXPECT_EQ(Query("select count(*) from sqlite_master where name in ('TB__Cap','TB__Rep')"),
            (Rows{{"2"}}));
}

class LatestIds : public KeptStore, public ::testing::WithParamInterface<IdsCase> {};

TEST_P(LatestIds, CountersContinueAfterTheLatestStoredIds) {
  const IdsCase& c = GetParam();
  std::string sql = kNetTables;
  for (auto [rep, rcap] : c.reports) {
    sql += "insert into TB_net_Rep values(" + std::to_string(rep) + "," + std::to_string(rcap) +
           ",'1','net','{}',0);";
  }
  for (long long cap : c.caps) {
    sql += "insert into TB_net_Cap values(" + std::to_string(cap) + ",'1','net','{}',0);";
  }
  OnFile(Store(), sql);
  ASSERT_TRUE(Init({"net"}, kKept));
  EXPECT_EQ(Handler("net").rep.RepID, c.latest_rep) << c.what;
  EXPECT_EQ(Handler("net").cap.CapID, c.latest_cap) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Restart, LatestIds,
    ::testing::Values(
        IdsCase{"empty tables", {}, {}, -1, -1},
        IdsCase{"reports before any capability", {{0, -1}, {1, -1}}, {}, 1, -1},
        IdsCase{"plain run", {{5, 2}, {6, 2}, {7, 3}}, {2, 3}, 7, 3},
        IdsCase{"rotated rows: the rowid order misleads",
                {{14, 3}, {15, 3}, {12, 3}, {13, 3}},
                {3},
                15,
                3},
        IdsCase{"last id before the wrap", {{2147483645, 1}, {2147483646, 1}}, {1}, 2147483646, 1},
        IdsCase{"wrapped: the largest id is not the latest",
                {{0, 9}, {1, 9}, {2147483645, 9}, {2147483646, 9}, {2, 9}},
                {9},
                2,
                9},
        IdsCase{"a capability whose row is missing", {{3, 4}, {4, 5}}, {4}, 4, 5},
        IdsCase{"capabilities wrapped", {{7, 2147483646}, {8, 0}}, {2147483646, 0}, 8, 0},
        IdsCase{"ids out of range are ignored", {{-5, -7}, {4000000000LL, 1}, {2, 1}}, {1}, 2, 1}));

struct UnsoundCase {
  const char* what;
  std::function<void(const std::string& path)> make;
};
void PrintTo(const UnsoundCase& c, std::ostream* os) { *os << c.what; }

class UnsoundStore : public KeptStore, public ::testing::WithParamInterface<UnsoundCase> {};

TEST_P(UnsoundStore, IsMovedAsideAndAFreshOneMade) {
  const UnsoundCase& c = GetParam();
  c.make(Store());
  const std::string original = ReadFile(Store());
  const bool with_log = FileExists(Store() + "-wal");
  const std::string original_log = ReadFile(Store() + "-wal");
  dir_.Write("brenmoor.db.corrupt", "an older one");
  dir_.Write("brenmoor.db.corrupt-wal", "its log");
  ASSERT_TRUE(Init({"net"}, kKept)) << c.what;
  // Kept as found, with its log when it had one.
  EXPECT_TRUE(ReadFile(Store() + ".corrupt") == original) << c.what;
  EXPECT_EQ(FileExists(Store() + ".corrupt-wal"), with_log) << c.what;
  if (with_log) {
    EXPECT_TRUE(ReadFile(Store() + ".corrupt-wal") == original_log) << c.what;
  }
  bool logged = false;
  for (const LogLine& l : log_.Lines()) {
    logged |= l.level == "Error" && l.text.rfind("Brenmoor - store not sound (", 0) == 0;
  }
  EXPECT_TRUE(logged) << c.what;
  EXPECT_EQ(Query("PRAGMA quick_check"), (Rows{{"ok"}}));
  EXPECT_EQ(Query("select name from sqlite_master where type='table' order by name"),
            (Rows{{"Brenmoor_State"}, {"Brenmoor_Stats"}, {"TB_net_Cap"}, {"TB_net_Rep"}}));
  Rep("net", kStartMs);
  EXPECT_EQ(Query("select RepID from TB_net_Rep"), (Rows{{"0"}}));
}

INSTANTIATE_TEST_SUITE_P(
    Restart, UnsoundStore,
    ::testing::Values(
        UnsoundCase{"not a database",
                    [](const std::string& path) { std::ofstream(path) << std::string(5000, 'x'); }},
        UnsoundCase{
            "another program's database",
            [](const std::string& path) { OnFile(path, "create table contacts(name, phone);"); }},
        UnsoundCase{"a table of the wrong shape",
                    [](const std::string& path) {
                      OnFile(path, "create table TB_net_Rep(RepID int, Str text);");
                    }},
        // Schema objects that run or steer the library's statements: only
        // its own index on each report table's TS may stand.
        UnsoundCase{"a trigger",
                    [](const std::string& path) {
                      OnFile(path, std::string(kNetTables) +
                                       "create trigger t after insert on TB_net_Rep begin "
                                       "update TB_net_Rep set Str='changed'; end;");
                    }},
        UnsoundCase{"a view",
                    [](const std::string& path) {
                      OnFile(path, std::string(kNetTables) + "create view v as select 1;");
                    }},
        UnsoundCase{"an index it did not make",
                    [](const std::string& path) {
                      OnFile(path, std::string(kNetTables) +
                                       "create index TB_net_Rep_TS on TB_net_Rep(Str);");
                    }},
        UnsoundCase{"an index of another name",
                    [](const std::string& path) {
                      OnFile(path,
                             std::string(kNetTables) + "create index other on TB_net_Rep(TS);");
                    }},
        UnsoundCase{"a virtual table in a table's place",
                    [](const std::string& path) {
                      OnFile(path,
                             "create virtual table TB_net_Rep using "
                             "fts4(RepID, RCapID, TS, Name, Str, Result);");
                    }},
        // Sound pages, but an index that disagrees with its table: the kind
        // of store a disk that ignores flushes leaves. The index is made on
        // TS and then declared on Name, in a batch left in the log.
        UnsoundCase{"an index that disagrees with its table, in the log",
                    [](const std::string& path) {
                      OnFile(path, "", true);
                      std::string sql =
                          std::string(kNetTables) + "create index TB_net_Rep_TS on TB_net_Rep(TS);";
                      for (int i = 0; i < 50; ++i) {
                        sql += "insert into TB_net_Rep values(" + std::to_string(i) + ",0,'" +
                               std::to_string(1700000000000 + i) + "','net','{}',0);";
                      }
                      sql +=
                          "PRAGMA writable_schema=ON;"
                          "update sqlite_master set sql='CREATE INDEX TB_net_Rep_TS ON "
                          "TB_net_Rep(Name)' where name='TB_net_Rep_TS';";
                      OnFile(path, sql, true);
                    }},
        UnsoundCase{"damaged pages", [](const std::string& path) {
                      std::string sql =
                          std::string(kNetTables) + "create index TB_net_Rep_TS on TB_net_Rep(TS);";
                      for (int i = 0; i < 300; ++i) {
                        sql += "insert into TB_net_Rep values(" + std::to_string(i) + ",0,'" +
                               std::to_string(1700000000000 + i) + "','net','" +
                               std::string(400, 'a' + i % 26) + "',0);";
                      }
                      OnFile(path, sql);
                      std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
                      for (int page : {5, 9, 20}) {
                        f.seekp(page * 4096L);
                        f << std::string(4096, '\xff');
                      }
                    }}));

// A store whose pages go bad while the library runs (here: overwritten on the
// disk after a checkpoint, with the connection's cache dropped).
TEST_F(KeptStore, CorruptionFoundWhileRunningMovesTheStoreAsideAndRecordingGoesOn) {
  ASSERT_TRUE(Init({"net"}, kKept));
  Cap("net", kStartMs);
  const std::string body = "{\"pad\":\"" + std::string(400, 'x') + "\"}";
  for (uint64_t i = 0; i < 200; ++i) Rep("net", kStartMs + i, body);
  Brenmoor_Set_LostTime(kStart + 1);
  CorruptOnDisk();
  const std::string found = ReadFile(Store());
  ::testing::internal::CaptureStderr();
  for (uint64_t i = 0; i < 5; ++i) Rep("net", kStartMs + 1000 + i, body);
  Cap("net", kStartMs + 2000);
  Rep("net", kStartMs + 2001, body);
  const std::string err = ::testing::internal::GetCapturedStderr();

  int errors = 0;
  for (const LogLine& l : log_.Lines()) errors += l.level == "Error";
  EXPECT_EQ(errors, 1) << err;
  EXPECT_EQ(log_.Count("Error",
                       "Brenmoor - store corrupt (database disk image is malformed), "
                       "moved to " +
                           Store() + ".corrupt and made afresh\n"),
            1);
  EXPECT_TRUE(ReadFile(Store() + ".corrupt") == found);
  EXPECT_EQ(Query("PRAGMA integrity_check"), (Rows{{"ok"}}));
  // Every report from the one that met the corruption on is stored, ids
  // going on; the owed outage is recorded again.
  EXPECT_EQ(
      Query("select RepID, RCapID from TB_net_Rep order by rowid"),
      (Rows{{"200", "0"}, {"201", "0"}, {"202", "0"}, {"203", "0"}, {"204", "0"}, {"205", "1"}}));
  EXPECT_EQ(Query("select CapID from TB_net_Cap"), (Rows{{"1"}}));
  EXPECT_EQ(Query("select LostTime, Owed from Brenmoor_State"),
            (Rows{{std::to_string((kStart + 1) * 1000), "1"}}));
  EXPECT_EQ(Query("PRAGMA journal_mode"), (Rows{{"wal"}}));
  // The outage's marks and the topics are in the new store too, so that a
  // restart still replays the outage by recording order on its topics.
  EXPECT_EQ(Query("select Value from Brenmoor_Stats where Key = 'loss_mark net'"), (Rows{{"199"}}));
  EXPECT_EQ(Query("select count(*) from Brenmoor_Stats where Key in ('cap_topic', 'rep_topic')"),
            (Rows{{"2"}}));
  // The report that met the corruption moved one counter, after its retry.
  const Brenmoor_Stats s = Totals();
  EXPECT_EQ(s.reports_recorded + s.reports_dropped, 206u);
  EXPECT_EQ(s.reports_dropped, 0u);
}

// A failed write while the store is made afresh (here: the report table
// and the totals' table refused once): the missing tables are made before
// the next report, which is stored, and the totals are saved again.
TEST_F(KeptStore, StoreMadeAfreshWithoutSomeTablesMakesThemBeforeTheNextReport) {
  ASSERT_TRUE(Init({"net"}, kKept));
  Cap("net", kStartMs);
  for (uint64_t i = 0; i < 200; ++i)
    Rep("net", kStartMs + i, "{\"pad\":\"" + std::string(400, 'x') + "\"}");
  CorruptOnDisk();
  static bool refuse = true;
  sqlite3_set_authorizer(
      brenmoor::Connection(),
      [](void*, int action, const char* table, const char*, const char*, const char*) {
        const bool refused = table != nullptr && (std::strcmp(table, "TB_net_Rep") == 0 ||
                                                  std::strcmp(table, "Brenmoor_Stats") == 0);
        return refuse && action == SQLITE_CREATE_TABLE && refused ? SQLITE_DENY : SQLITE_OK;
      },
      nullptr);
  ::testing::internal::CaptureStderr();
  Rep("net", kStartMs + 1000);  // meets the corruption; its table cannot be made
  refuse = false;
  Rep("net", kStartMs + 1001);
  ::testing::internal::GetCapturedStderr();
  sqlite3_set_authorizer(brenmoor::Connection(), nullptr, nullptr);
  refuse = true;

  EXPECT_EQ(Query("select RepID, TS from TB_net_Rep"),
            (Rows{{"201", std::to_string(kStartMs + 1001)}}));
  EXPECT_EQ(log_.Count("Normal",
                       "Brenmoor - store made afresh: its tables and record made after a failed "
                       "write\n"),
            1);
  const Brenmoor_Stats s = Totals();
  EXPECT_EQ(s.reports_recorded + s.reports_dropped, 202u);
  EXPECT_EQ(s.reports_lost_unsaved, 200u);  // the rows moved aside with the store
  EXPECT_EQ(Query("select Value from Brenmoor_Stats where Key = 'reports_lost_unsaved'"),
            (Rows{{"200"}}));
}

// What one run's store met must not reach the next run in the process (a
// restart, or another work directory): a corruption noted and not yet
// handled, or a store made afresh without all its tables, belongs to the
// store it was found in. The second store is sound and must stay whole.
TEST_F(KeptStore, WhatARunsStoreMetDiesWithTheRun) {
  const struct {
    const char* what;
    bool made_afresh;  // the corruption was handled, its tables refused
  } cases[] = {{"corruption noted and not handled", false},
               {"store made afresh without its tables", true}};
  host_.Add("net");
  dir_.Write("Brenmoor.ini", kKept);
  auto start = [&](const TempDir& dir) {
    std::string workdir = dir.path();
    return Brenmoor_Initialize(workdir.data(), host_.list(), &log_handle_);
  };
  for (const auto& c : cases) {
    TempDir other;
    other.Write("Brenmoor.ini", kKept);
    ASSERT_TRUE(start(other)) << c.what;
    for (uint64_t i = 0; i < 50; ++i) Rep("net", kStartMs + i);
    Brenmoor_Uninitialize();

    // The first run meets the corruption and ends before the next message.
    std::remove(Store().c_str());
    ASSERT_TRUE(start(dir_)) << c.what;
    for (uint64_t i = 0; i < 200; ++i)
      Rep("net", kStartMs + i, "{\"pad\":\"" + std::string(400, 'x') + "\"}");
    CorruptOnDisk();
    ::testing::internal::CaptureStderr();
    if (c.made_afresh) {
      sqlite3_set_authorizer(
          brenmoor::Connection(),
          [](void*, int action, const char* table, const char*, const char*, const char*) {
            return action == SQLITE_CREATE_TABLE && table != nullptr &&
                           std::strcmp(table, "TB_net_Rep") == 0
                       ? SQLITE_DENY
                       : SQLITE_OK;
          },
          nullptr);
      Rep("net", kStartMs + 1000);
      sqlite3_set_authorizer(brenmoor::Connection(), nullptr, nullptr);
    } else {
      Exec("select count(*) from TB_net_Rep where Str like '%y%';");
      ASSERT_TRUE(CorruptionPending()) << c.what;
    }
    ::testing::internal::GetCapturedStderr();
    Brenmoor_Uninitialize();

    const size_t lines = log_.Lines().size();
    ASSERT_TRUE(start(other)) << c.what;
    Rep("net", kStartMs + 100);
    EXPECT_EQ(Query("select count(*) from TB_net_Rep"), (Rows{{"51"}})) << c.what;
    EXPECT_FALSE(FileExists(other.path() + "brenmoor.db.corrupt")) << c.what;
    const std::vector<LogLine> all = log_.Lines();
    for (size_t i = lines; i < all.size(); ++i) {
      EXPECT_NE(all[i].level, "Error") << c.what << ": " << all[i].text;
      EXPECT_THAT(all[i].text, ::testing::Not(HasSubstr("made afresh"))) << c.what;
    }
    Brenmoor_Uninitialize();
  }
}

// Messages handed over while the start waits are recorded as it ends, and
// their topics are the host's: the kept store keeps them, so that a restart
// replays a carried outage on them without waiting for fresh ones.
TEST_F(KeptStore, TopicsHandedOverDuringTheStartsWaitAreKept) {
  dir_.Write("Brenmoor.ini", kKept);
  host_.Add("net");
  ASSERT_TRUE(StartHeldInItsWait([&] {
    Cap("net", kStartMs);
    Rep("net", kStartMs + 1);
  }));
  EXPECT_EQ(Query("select Key, Value from Brenmoor_Stats where Key in ('cap_topic', 'rep_topic') "
                  "order by Key"),
            (Rows{{"cap_topic", "/cap/topic"}, {"rep_topic", "/rep/topic"}}));
}

// Emptying a corrupt store can fail itself (here: every statement is
// interrupted, as an I/O error would fail it). It is said once, as such,
// and the next message tries again, whatever its statements meet.
TEST_F(KeptStore, CorruptStoreThatCouldNotBeEmptiedIsTriedAgain) {
  ASSERT_TRUE(Init({"net"}, kKept));
  const std::string body = "{\"pad\":\"" + std::string(400, 'x') + "\"}";
  for (uint64_t i = 0; i < 200; ++i) Rep("net", kStartMs + i, body);
  CorruptOnDisk();
  const std::string found = ReadFile(Store());
  ::testing::internal::CaptureStderr();
  Exec("select count(*) from TB_net_Rep where Str like '%y%';");  // notes the corruption
  ASSERT_TRUE(CorruptionPending());
  static bool failing = true;
  sqlite3_progress_handler(
      brenmoor::Connection(), 1, [](void*) { return failing ? 1 : 0; }, nullptr);
  Rep("net", kStartMs + 1000);
  EXPECT_TRUE(CorruptionPending());  // still noted: the next message tries again
  failing = false;
  Rep("net", kStartMs + 1001);
  ::testing::internal::GetCapturedStderr();
  sqlite3_progress_handler(brenmoor::Connection(), 0, nullptr, nullptr);
  failing = true;

  int made_afresh = 0, not_made = 0;
  for (const LogLine& l : log_.Lines()) {
    if (l.level != "Error") continue;
    made_afresh += l.text.find("corrupt (") != std::string::npos &&
                   l.text.find("and made afresh") != std::string::npos;
    not_made += l.text.find("could not be made afresh") != std::string::npos;
  }
  EXPECT_EQ(made_afresh, 1);
  EXPECT_EQ(not_made, 1);
  EXPECT_TRUE(ReadFile(Store() + ".corrupt") == found);
  EXPECT_EQ(Query("select RepID from TB_net_Rep"), (Rows{{"201"}}));
  EXPECT_EQ(Query("PRAGMA integrity_check"), (Rows{{"ok"}}));
}

// A replay's read that steps through many rows while the host records
// throughout: the log is still checkpointed and its file stays bounded, and
// every row is read once.
TEST_F(KeptStore, LongReadWithTheHostWritingKeepsTheLogBounded) {
  ASSERT_TRUE(Init({"net", "cpu"}, "[Brenmoor]\r\nKeepStore=1\r\nStorage=1000\r\n"));
  const std::string body = "{\"pad\":\"" + std::string(300, 'x') + "\"}";
  constexpr int kRows = 1500;
  for (uint64_t i = 0; i < kRows; ++i) Rep("net", kStartMs + i, body);

  struct Reader {
    KeptStore* test;
    std::string body;
    std::vector<int> ids;
    long long largest_log = 0;
    uint64_t next = 0;
  } reader{this, body, {}, 0, 0};
  const std::atomic<bool> keep_going{true};
  KeyedRead read("select rowid,RepID from \"TB_net_Rep\" where rowid>?1 and rowid<=?2 and (TS>='" +
                 std::to_string(kStartMs) + "') order by rowid;");
  const SqlStatus st = read.Read(
      [](void* context, int, char** argv, char**) {
        auto* r = static_cast<Reader*>(context);
        r->ids.push_back(std::atoi(argv[0]));
        // The host records between two rows, in the read's window or not.
        r->test->Rep("cpu", kStartMs + r->next, r->body);
        r->test->Rep("net", kStartMs - 1 - r->next, r->body);
        ++r->next;
        struct stat log;
        if (stat((r->test->Store() + "-wal").c_str(), &log) == 0) {
          r->largest_log = std::max<long long>(r->largest_log, log.st_size);
        }
        return 0;
      },
      &reader, keep_going);
  ASSERT_TRUE(st.ok()) << st.message();
  std::vector<int> expected(kRows);
  for (int i = 0; i < kRows; ++i) expected[i] = i;
  EXPECT_EQ(reader.ids, expected);
  // 6,000 frames were written during the read; the file holds at most twice
  // the checkpoint's 256.
  EXPECT_LE(reader.largest_log, kLogBoundBytes);
  EXPECT_GT(reader.largest_log, 0);
}

// Rows the read has handed out go away (rotated, trimmed) while the log fills
// up: the read, ended for a checkpoint, resumes after the last row it handed
// out and skips none of those still there.
TEST_F(KeptStore, ReadResumedAfterACheckpointSkipsNoRowStillThere) {
  ASSERT_TRUE(Init({"net", "cpu"}, "[Brenmoor]\r\nKeepStore=1\r\nStorage=1000\r\n"));
  const std::string body = "{\"pad\":\"" + std::string(300, 'x') + "\"}";
  constexpr int kRows = 600;
  for (uint64_t i = 0; i < kRows; ++i) Rep("net", kStartMs + i, body);
  struct Reader {
    KeptStore* test;
    std::string body;
    std::vector<int> ids;
  } reader{this, body, {}};
  const std::atomic<bool> keep_going{true};
  KeyedRead read(
      "select rowid,RepID from \"TB_net_Rep\" where rowid>?1 and rowid<=?2 order by rowid;");
  const SqlStatus st = read.Read(
      [](void* context, int, char** argv, char**) {
        auto* r = static_cast<Reader*>(context);
        r->ids.push_back(std::atoi(argv[0]));
        // Every third row read goes, and the host writes on.
        if (r->ids.size() % 3 == 0) {
          Exec("delete from \"TB_net_Rep\" where RepID=" + std::string(argv[0]) + ";");
        }
        r->test->Rep("cpu", kStartMs, r->body);
        return 0;
      },
      &reader, keep_going);
  ASSERT_TRUE(st.ok()) << st.message();
  std::vector<int> expected(kRows);
  for (int i = 0; i < kRows; ++i) expected[i] = i;
  EXPECT_EQ(reader.ids.size(), expected.size());
  EXPECT_EQ(reader.ids, expected);
}

// A disk with no room at all: the reserve goes, and free space never comes
// back, so the store stays held at its size.
class FullDiskRoom : public Room {
 public:
  FullDiskRoom() { SetRoomForTesting(this); }
  ~FullDiskRoom() override { SetRoomForTesting(nullptr); }
  bool MakeReserve(const std::string&, long long bytes) override {
    reserve_ = bytes;
    return true;
  }
  // What the reserve held is all the disk has once it is given up.
  void RemoveReserve(const std::string&) override { free_ += std::exchange(reserve_, 0); }
  long long FreeBytes(const std::string&) override { return free_; }

 private:
  long long reserve_ = 0;
  long long free_ = 0;
};

// Held at its size, the store overwrites a handler's one large report with a
// smaller one. SQLite writes the new row's overflow pages before it frees the
// old row's, so with no free page the overwrite itself needs room, and the
// handler has nothing else to give way.
// Tables that find no room on a full disk say so, although the kept store's
// full-disk hook has run statements of its own since the one that failed:
// a handler's reports are then dropped for the full disk, not as errors.
TEST_F(KeptStore, TablesWithoutRoomSayTheDiskWasFull) {
  FullDiskRoom room;
  ASSERT_TRUE(Init({"net"}, kKept));
  Query("PRAGMA max_page_count=" + Query("PRAGMA page_count")[0][0]);
  bool full = false;
  EXPECT_FALSE(CreateTables("more", &full));
  EXPECT_TRUE(full);
}

TEST_F(KeptStore, HeldStoreOverwritesALargeReportWithASmallerOne) {
  FullDiskRoom room;
  ASSERT_TRUE(Init({"net", "cpu"}, kKept));
  const auto body = [](size_t n) { return "{\"p\":\"" + std::string(n, 'p') + "\"}"; };
  Rep("net", kStartMs, body(3000));
  for (uint64_t i = 1; i <= 20; ++i) Rep("cpu", kStartMs + i, body(300));
  // The disk fills: the store may not grow by another page.
  Query("PRAGMA max_page_count=" + Query("PRAGMA page_count")[0][0]);
  Rep("cpu", kStartMs + 21, body(300));  // held from here on
  Rep("net", kStartMs + 22, body(900));
  Brenmoor_Stats st{};
  ASSERT_EQ(Brenmoor_GetStats(&st, sizeof st), 0);
  EXPECT_EQ(st.dropped_disk_full, 0u);
  EXPECT_EQ(Query("select TS from TB_net_Rep"), (Rows{{std::to_string(kStartMs + 22)}}));
}

TEST_F(KeptStore, MissingTablesAreCreatedAndOthersKept) {
  OnFile(Store(), std::string(kNetTables) +
                      "insert into TB_net_Rep values(0,0,'1','net','{}',0);"
                      "create table TB_gone_Cap(CapID int, TS varchar(65535), Name "
                      "varchar(65535), Str varchar(65535), Result int);"
                      "create table TB_gone_Rep(RepID int ,RCapID int, TS varchar(65535), Name "
                      "varchar(65535), Str varchar(65535), Result int);"
                      "insert into TB_gone_Rep values(0,0,'1','gone','{}',0);");
  ASSERT_TRUE(Init({"net", "cpu"}, kKept));
  EXPECT_EQ(Query("select name from sqlite_master order by name"), (Rows{{"Brenmoor_State"},
                                                                         {"Brenmoor_Stats"},
                                                                         {"TB_cpu_Cap"},
                                                                         {"TB_cpu_Rep"},
                                                                         {"TB_cpu_Rep_TS"},
                                                                         {"TB_gone_Cap"},
                                                                         {"TB_gone_Rep"},
                                                                         {"TB_net_Cap"},
                                                                         {"TB_net_Rep"},
                                                                         {"TB_net_Rep_TS"}}));
  EXPECT_EQ(Query("select count(*) from TB_net_Rep"), (Rows{{"1"}}));
  EXPECT_EQ(Query("select count(*) from TB_gone_Rep"), (Rows{{"1"}}));
  Rep("cpu", kStartMs);
  EXPECT_EQ(Query("select RepID from TB_cpu_Rep"), (Rows{{"0"}}));
}

// The age limit counts the time the store has existed: a run's steady time,
// carried over restarts; neither the wall clock nor the time switched off.
TEST_F(KeptStore, AgeLimitCountsTheStoresRunningTime) {
  const std::string ini = "[Brenmoor]\r\nKeepStore=1\r\nDuration=1\r\n";
  ASSERT_TRUE(Init({"net"}, ini));
  Rep("net", kStartMs);
  clock_.StepWall(3 * 365 * 86400);  // NTP finds the clock years behind
  Rep("net", kStartMs + 1);
  clock_.Advance(1800);  // half an hour of running
  Brenmoor_Uninitialize();
  clock_.Advance(3 * 86400);  // three days switched off
  ASSERT_TRUE(Restart(ini));
  Rep("net", kStartMs + 2);
  EXPECT_EQ(Query("select count(*) from TB_net_Rep"), (Rows{{"3"}}));  // still growing
  clock_.Advance(1800);                                                // the hour is full
  Rep("net", kStartMs + 3);
  EXPECT_EQ(Query("select count(*) from TB_net_Rep"), (Rows{{"3"}}));  // rotating
  ASSERT_TRUE(Restart(ini));
  Rep("net", kStartMs + 4);
  EXPECT_EQ(Query("select count(*) from TB_net_Rep"), (Rows{{"3"}}));
}

// Every run counts from its start, the wait before the store opens
// included: a store made new and one opened again count alike.
TEST_F(KeptStore, EveryRunCountsItsWaitBeforeTheStoreOpened) {
  ASSERT_TRUE(Init({"net"}, kKept));                                         // a new store
  ASSERT_TRUE(Restart());                                                    // the same store again
  EXPECT_EQ(Query("select Running from Brenmoor_State"), (Rows{{"5000"}}));  // the StartWait
  ASSERT_TRUE(Restart());
  EXPECT_EQ(Query("select Running from Brenmoor_State"), (Rows{{"10000"}}));
}

// A record written before the store counted its age gains it, from the time
// the store was made.
TEST_F(KeptStore, RecordWithoutAgeIsMigrated) {
  ASSERT_TRUE(Init({"net"}, kKept));
  Brenmoor_Uninitialize();
  OnFile(Store(),
         "create table old as select Created, LostTime, Owed from Brenmoor_State;"
         "drop table Brenmoor_State; alter table old rename to Brenmoor_State;"
         "update Brenmoor_State set Created = Created - 100;");
  ASSERT_TRUE(Restart());
  EXPECT_FALSE(log_.Has("Error", "not sound"));
  EXPECT_EQ(Query("select Running >= 100000 from Brenmoor_State"), (Rows{{"1"}}));
}

// ---- An outage carried over a restart --------------------------------------

constexpr uint64_t kLoss = LibraryTest::kStart + 600;  // seconds
constexpr uint64_t kWindowStart = kLoss * 1000 - 60000;

class CarriedOutage : public KeptStore {
 protected:
  void SetUp() override {
    KeptStore::SetUp();
    Brenmoor_SetFuncCB(&PacketRecorder::Publish);
  }

  // Reports of handler net at the given times (ms), each with its time as body.
  void Reports(std::initializer_list<uint64_t> times) {
    for (uint64_t ts : times) Rep("net", ts, "{\"at\":" + std::to_string(ts) + "}");
  }

  std::vector<std::string> Replayed() {
    std::vector<std::string> at;
    for (const Packet& p : PacketRecorder::Get().Packets()) {
      if (p.cmd != 2055) continue;
      for (size_t pos = 0; (pos = p.content->find("\"at\":", pos)) != std::string::npos; ++pos) {
        at.push_back(p.content->substr(pos + 5, 13));
      }
    }
    return at;
  }

  // Steps the worker until a pass has published to its end.
  void RunPass() {
    ASSERT_TRUE(clock_.StepUntil([] { return !g_connection.Read().owed; }));
  }

  Rows Record() { return Query("select LostTime, Owed from Brenmoor_State"); }

  // Run 1: a capability and reports, then the loss, then reports while down.
  void FirstRunEndsDisconnected() {
    ASSERT_TRUE(Init({"net"}, kKept));
    Cap("net", kWindowStart - 5000);
    Reports({kWindowStart - 1, kWindowStart, kLoss * 1000 - 1000});
    Brenmoor_Set_LostTime(kLoss);
    EXPECT_EQ(Record(), (Rows{{std::to_string(kLoss * 1000), "1"}}));
    Reports({kLoss * 1000 + 1000});
  }
};

TEST_F(CarriedOutage, ReplayCoversTheWindowOfBothRuns) {
  FirstRunEndsDisconnected();
  clock_.Advance(900);
  Brenmoor_Uninitialize();
  ResetModuleState();

  // The host reports a loss at start, before the library is up; it does not
  // move the window's start.
  const uint64_t host_loss = clock_.NowSeconds();
  Brenmoor_Set_LostTime(host_loss);
  Brenmoor_SetFuncCB(&PacketRecorder::Publish);
  std::string workdir = dir_.path();
  ASSERT_TRUE(Brenmoor_Initialize(workdir.data(), host_.list(), &log_handle_));
  EXPECT_EQ(g_connection.Read().lost_t, kLoss * 1000);
  EXPECT_FALSE(g_connection.Read().cond);
  EXPECT_TRUE(
      log_.Has("Normal", "Brenmoor - carried losttime : " + std::to_string(kLoss * 1000) + "\n"));
  Cap("net", host_loss * 1000);
  Reports({host_loss * 1000 + 1000});
  Brenmoor_Set_LostTime(host_loss + 5);  // another loss report while still down
  Reports({host_loss * 1000 + 6000});
  EXPECT_EQ(g_connection.Read().lost_t, kLoss * 1000);

  Brenmoor_Set_ReConTime(host_loss + 10);
  RunPass();
  EXPECT_EQ(Replayed(),
            (std::vector<std::string>{
                std::to_string(kWindowStart), std::to_string(kLoss * 1000 - 1000),
                std::to_string(kLoss * 1000 + 1000), std::to_string(host_loss * 1000 + 1000),
                std::to_string(host_loss * 1000 + 6000)}));
  EXPECT_EQ(Record(), (Rows{{std::to_string(kLoss * 1000), "0"}}));

  // After the completed replay nothing is owed: the next run starts as the
  // host reports, with no replay.
  ASSERT_TRUE(Restart());
  EXPECT_TRUE(g_connection.Read().cond);
  EXPECT_FALSE(g_connection.Read().blost_on);
  EXPECT_FALSE(g_connection.Read().owed);
  EXPECT_EQ(Record(), (Rows{{std::to_string(kLoss * 1000), "0"}}));
}

TEST_F(CarriedOutage, ReplayCutShortStaysOwed) {
  FirstRunEndsDisconnected();
  Reports({kLoss * 1000 + 2000, kLoss * 1000 + 3000, kLoss * 1000 + 4000});  // two groups
  Brenmoor_Set_ReConTime(kLoss + 60);
  // Teardown while the pass waits after its first group.
  ASSERT_TRUE(clock_.StepUntil([] { return !PacketRecorder::Get().Packets().empty(); }));
  ASSERT_TRUE(Restart());
  EXPECT_EQ(Record(), (Rows{{std::to_string(kLoss * 1000), "1"}}));
  EXPECT_EQ(g_connection.Read().lost_t, kLoss * 1000);
  EXPECT_FALSE(g_connection.Read().cond);
}

// A handler loaded during the outage whose report carries a time before the
// window (the clock stepped back): it belongs to the outage by recording
// order, also after a restart.
TEST_F(CarriedOutage, HandlerLoadedDuringTheOutageIsReplayedAfterARestart) {
  FirstRunEndsDisconnected();
  host_.Add("late");
  const uint64_t stepped = kWindowStart - 3600000;
  Cap("late", stepped);
  Rep("late", stepped, "{\"at\":" + std::to_string(stepped) + "}");
  ASSERT_TRUE(Restart());
  Brenmoor_SetFuncCB(&PacketRecorder::Publish);
  Cap("net", clock_.NowSeconds() * 1000);  // the replay's topics come with the host's messages
  Reports({clock_.NowSeconds() * 1000});
  Brenmoor_Set_ReConTime(clock_.NowSeconds());
  RunPass();
  EXPECT_THAT(Replayed(), ::testing::Contains(std::to_string(stepped)));
}

// The clock stepped back before the loss and forward during the outage, all
// in the run before a restart: the new run's clock is steady, and the stamps
// it finds say nothing of the steps. The step goes with the outage's record,
// so rotation still lets the reports recorded before the outage go first.
TEST_F(CarriedOutage, ClockStepOfTheRunBeforeStillSparesTheOutage) {
  ASSERT_TRUE(Init({"net"}, kKept));
  Cap("net", kStartMs);
  const uint64_t before = clock_.NowSeconds() * 1000;
  Reports({before, before + 1, before + 2});  // ids 0-2
  clock_.StepWall(-7200);
  const uint64_t loss = clock_.NowSeconds();
  Brenmoor_Set_LostTime(loss);
  Reports({loss * 1000 + 1000, loss * 1000 + 1001, loss * 1000 + 1002});  // ids 3-5
  clock_.StepWall(7200 + 600);
  ASSERT_TRUE(Restart());
  EXPECT_FALSE(g_connection.Read().cond);
  const uint64_t recon = clock_.NowSeconds();
  Brenmoor_Set_ReConTime(recon);
  TheStore().limit_size = 1;                                    // every report rotates
  Reports({recon * 1000, recon * 1000 + 1, recon * 1000 + 2});  // ids 6-8
  EXPECT_EQ(Query("select RepID from TB_net_Rep order by RepID"),
            (Rows{{"3"}, {"4"}, {"5"}, {"6"}, {"7"}, {"8"}}));
}

// A host whose own time source stepped back during the outage, and a run
// that ended before the step was saved (a crash): the next run finds an
// outage report stamped before the loss, in the window by its id only. That
// alone shows the step, so a report from before the loss gives way first.
TEST_F(CarriedOutage, OutageReportStampedBeforeTheLossShowsAStepNotSaved) {
  ASSERT_TRUE(Init({"net"}, kKept));
  Cap("net", kStartMs);
  const uint64_t loss = clock_.NowSeconds();
  Reports({loss * 1000 - 3000, loss * 1000 - 2000});  // ids 0-1
  Brenmoor_Set_LostTime(loss);
  Reports({(loss - 8 * 3600) * 1000});  // id 2, the host's stamps 8 h back
  Brenmoor_Uninitialize();
  ResetModuleState();
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_.path() + "brenmoor.db").c_str(), &db), SQLITE_OK);
    sqlite3_exec(db, "delete from Brenmoor_Stats where Key = 'clock_stepped';", nullptr, nullptr,
                 nullptr);
    sqlite3_close(db);
  }
  ASSERT_TRUE(Restart());
  ASSERT_FALSE(TheStore().ClockStepped());
  TheStore().limit_size = 1;      // every report rotates
  Reports({loss * 1000 + 5000});  // id 3
  EXPECT_EQ(Query("select RepID from TB_net_Rep order by RepID"), (Rows{{"1"}, {"2"}, {"3"}}));
}

// A report id taken before the loss by a report that was never stored (a
// full disk, a failed write) is in the loss's mark but in no row. After a
// restart numbering goes on after the mark: the outage's next report, stamped
// by a clock stepped back (so in the window by its id alone), is replayed.
TEST_F(CarriedOutage, IdTakenByAReportNeverStoredIsNotTakenAgain) {
  ASSERT_TRUE(Init({"net"}, kKept));
  Cap("net", kStartMs);
  const uint64_t loss = clock_.NowSeconds();
  Reports({loss * 1000 - 2000});  // id 0
  Handler("net").rep.RepID = 1;   // id 1 went to a report that was not stored
  Brenmoor_Set_LostTime(loss);
  ASSERT_TRUE(Restart());
  Brenmoor_SetFuncCB(&PacketRecorder::Publish);
  Reports({(loss - 8 * 3600) * 1000});  // the host's stamps 8 h back
  EXPECT_EQ(Query("select RepID from TB_net_Rep order by RepID"), (Rows{{"0"}, {"2"}}));
  Brenmoor_Set_ReConTime(loss + 100);
  RunPass();
  EXPECT_EQ(Replayed(), (std::vector<std::string>{std::to_string(loss * 1000 - 2000),
                                                  std::to_string((loss - 8 * 3600) * 1000)}));
}

// A pass that runs for longer than ten minutes (slow pacing, a long
// window) still writes the store's age every ten minutes: a power cut during
// it would otherwise take the age back to before the pass.
TEST_F(CarriedOutage, ALongPassKeepsWritingTheStoresAge) {
  ASSERT_TRUE(Init({"net"}, "[Brenmoor]\r\nKeepStore=1\r\nDuration=1\r\nReplayPause=60\r\n"));
  Cap("net", kStartMs);
  const uint64_t loss = clock_.NowSeconds();
  Brenmoor_Set_LostTime(loss);
  for (uint64_t i = 0; i < 100; ++i) Reports({loss * 1000 + 1000 + i});
  Brenmoor_Set_ReConTime(loss + 10);
  const uint64_t begun = clock_.NowSeconds();
  // 14 groups, 13 pauses of a minute after them.
  ASSERT_TRUE(clock_.StepUntil([] { return PacketRecorder::Get().Packets().size() >= 15; }));
  ASSERT_GE(clock_.NowSeconds() - begun, 13u * 60);
  const uint64_t running = std::stoull(Query("select Running from Brenmoor_State")[0][0]);
  EXPECT_GE(running, 10u * 60 * 1000);
}

// A host that reports its connection from a clock of its own, stepped back
// during the outage while the system clock was not: a reconnection before the
// loss is a clock step too, kept with the outage for the runs after a restart.
TEST_F(CarriedOutage, ReconnectionBeforeTheLossIsKeptAsAClockStep) {
  ASSERT_TRUE(Init({"net"}, kKept));
  const uint64_t loss = clock_.NowSeconds();
  Reports({loss * 1000 - 1000});
  Brenmoor_Set_LostTime(loss);
  Reports({loss * 1000 + 1000});
  EXPECT_EQ(Query("select count(*) from Brenmoor_Stats where Key = 'clock_stepped'"),
            (Rows{{"0"}}));
  Brenmoor_Set_ReConTime(loss - 3600);
  EXPECT_EQ(Query("select Value from Brenmoor_Stats where Key = 'clock_stepped'"), (Rows{{"1"}}));
}

// A long pass (many groups, paced) while a host thread records without a
// break: between two groups the pass holds no statement open, so the log is
// checkpointed as usual and stays bounded, and every report of the window is
// sent once.
TEST_F(CarriedOutage, LongPassWithABusyHostKeepsTheLogBounded) {
  ASSERT_TRUE(Init({"net", "cpu"}, "[Brenmoor]\r\nKeepStore=1\r\nStorage=1000\r\n"));
  const std::string pad(300, 'x');
  Cap("net", kWindowStart);
  constexpr int kReports = 120;
  for (int i = 0; i < kReports; ++i) {
    Rep("net", kLoss * 1000 + static_cast<uint64_t>(i),
        "{\"at\":" + std::to_string(kLoss * 1000 + static_cast<uint64_t>(i)) + ",\"p\":\"" + pad +
            "\"}");
  }
  Cap("cpu", kWindowStart);
  Brenmoor_Set_LostTime(kLoss);
  Brenmoor_Set_ReConTime(kLoss + 60);
  std::atomic<bool> done{false};
  std::atomic<long long> largest_log{0};
  std::atomic<int> recorded{0};
  std::thread host([&] {
    for (uint64_t i = 0; !done; ++i) {
      Rep("cpu", (kLoss + 120) * 1000 + i, "{\"p\":\"" + pad + "\"}");
      ++recorded;
      struct stat log;
      if (stat((Store() + "-wal").c_str(), &log) == 0 && log.st_size > largest_log) {
        largest_log = log.st_size;
      }
    }
  });
  // Each step lets the host record for a while: at the wait, during
  // collection, and at every pause.
  ASSERT_TRUE(clock_.StepUntil([&] {
    const int until = recorded + 100;
    while (recorded < until) std::this_thread::yield();
    return !g_connection.Read().owed;
  }));
  done = true;
  host.join();
  std::vector<std::string> expected;
  for (int i = 0; i < kReports; ++i) {
    expected.push_back(std::to_string(kLoss * 1000 + static_cast<uint64_t>(i)));
  }
  EXPECT_EQ(Replayed(), expected);
  EXPECT_GT(recorded, 2400);  // 24 groups, about 100 reports during each pause
  EXPECT_LE(largest_log, kLogBoundBytes);
  EXPECT_GT(largest_log, 0);
}

TEST_F(CarriedOutage, ReconnectionReportedBeforeTheStartStands) {
  FirstRunEndsDisconnected();
  Brenmoor_Uninitialize();
  ResetModuleState();
  Brenmoor_SetFuncCB(&PacketRecorder::Publish);
  Brenmoor_Set_LostTime(kLoss + 100);
  Brenmoor_Set_ReConTime(kLoss + 200);
  std::string workdir = dir_.path();
  ASSERT_TRUE(Brenmoor_Initialize(workdir.data(), host_.list(), &log_handle_));
  EXPECT_TRUE(g_connection.Read().cond);
  EXPECT_EQ(g_connection.Read().lost_t, kLoss * 1000);
  // This run's host has sent nothing yet (an agent that sends capabilities
  // only on a change): the outage goes out on the topics the store kept.
  RunPass();
  EXPECT_EQ(Replayed().size(), 3u);
  for (const Packet& p : PacketRecorder::Get().Packets()) {
    EXPECT_EQ(p.topic, p.cmd == 2052 ? "/cap/topic" : "/rep/topic");
  }
}

// A store that never saw a topic (its topics were lost with an earlier
// version's record) has nothing to send on: the pass is counted as cut
// short and logged once, and the replay waits for the host's topics.
TEST_F(CarriedOutage, NoTopicEverSeenWaitsOnceForTheHost) {
  FirstRunEndsDisconnected();
  Brenmoor_Uninitialize();
  ResetModuleState();
  OnFile(Store(), "delete from Brenmoor_Stats where Key like '%topic';");
  std::string workdir = dir_.path();
  Brenmoor_SetFuncCB(&PacketRecorder::Publish);
  ASSERT_TRUE(Brenmoor_Initialize(workdir.data(), host_.list(), &log_handle_));
  Brenmoor_Set_ReConTime(kLoss + 200);
  const std::string waits = "Brenmoor - replay waits for the first capability and report topics\n";
  ASSERT_TRUE(clock_.StepUntil([&] { return log_.Has("Normal", waits); }));
  for (int i = 0; i < 30; ++i) clock_.Step();
  EXPECT_EQ(log_.Count("Normal", waits), 1);
  EXPECT_EQ(Totals().passes_started, 1u);
  EXPECT_EQ(Totals().passes_cut_short, 1u);
  EXPECT_TRUE(PacketRecorder::Get().Packets().empty());
  Cap("net", kWindowStart - 60000);
  Rep("net", kWindowStart - 60000);  // outside the window
  RunPass();
  EXPECT_EQ(Replayed().size(), 3u);
  EXPECT_EQ(Totals().passes_started, 2u);
}

// A host that sets its callback only after the reconnection: the carried
// outage is not published to no one; it goes out once the callback is set.
TEST_F(CarriedOutage, ReplayWaitsForTheCallback) {
  FirstRunEndsDisconnected();
  Brenmoor_Uninitialize();
  ResetModuleState();  // no callback
  std::string workdir = dir_.path();
  ASSERT_TRUE(Brenmoor_Initialize(workdir.data(), host_.list(), &log_handle_));
  Brenmoor_Set_ReConTime(kLoss + 200);
  const std::string waits = "Brenmoor - replay waits for the publish callback\n";
  ASSERT_TRUE(clock_.StepUntil([&] { return log_.Has("Normal", waits); }));
  for (int i = 0; i < 20; ++i) clock_.Step();
  EXPECT_EQ(log_.Count("Normal", waits), 1);
  EXPECT_EQ(Totals().outage_owed, 1u);
  EXPECT_EQ(Totals().passes_completed, 0u);
  Brenmoor_SetFuncCB(&PacketRecorder::Publish);
  RunPass();
  EXPECT_EQ(Replayed().size(), 3u);
}

TEST_F(CarriedOutage, KeepSixtySparesTheCarriedWindowWhileOffline) {
  const std::string ini = "[Brenmoor]\r\nKeepStore=1\r\nDuration=1\r\nRetainDWTP=1\r\n";
  ASSERT_TRUE(Init({"net"}, ini));
  Reports({kWindowStart - 100000, kWindowStart + 1});
  Brenmoor_Set_LostTime(kLoss);
  Reports({kLoss * 1000 + 5});  // the outage's
  clock_.Advance(2 * 3600);     // the next run is past the age limit
  ASSERT_TRUE(Restart(ini));
  Brenmoor_Set_LostTime(clock_.NowSeconds());  // the host's loss at start
  const uint64_t now = clock_.NowSeconds() * 1000;
  // The first overwrites the old row, the second the minute before the loss
  // (the outage wins over it); then only the outage is left, and keep-60
  // keeps its start, the carried part included.
  Reports({now, now + 1, now + 2});
  EXPECT_EQ(
      Query("select TS from TB_net_Rep order by TS"),
      (Rows{{std::to_string(kLoss * 1000 + 5)}, {std::to_string(now)}, {std::to_string(now + 1)}}));
}

}  // namespace
}  // namespace brenmoor::testing

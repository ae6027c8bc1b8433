// The store kept across starts (KeepStore=1): reuse of a sound store, an
// unsound one moved aside, missing tables, ids that continue (the wrap
// included), the age limit, and an outage whose replay is carried over a
// restart. A restart is a teardown followed by a start with the module state
// of a new process.
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>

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

// Runs SQL on a store file while the library is not running.
void OnFile(const std::string& path, const std::string& sql) {
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &handle), SQLITE_OK);
  char* error = nullptr;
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
 protected:
  std::string Store() const { return dir_.path() + "brenmoor.db"; }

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
  EXPECT_TRUE(brenmoor_keepstore);
  EXPECT_DOUBLE_EQ(limit_size, 3000000);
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
  dir_.Write("brenmoor.db.corrupt", "an older one");
  dir_.Write("brenmoor.db.corrupt-wal", "its log");
  ASSERT_TRUE(Init({"net"}, kKept)) << c.what;
  EXPECT_TRUE(ReadFile(Store() + ".corrupt") == original) << c.what;  // kept as found
  EXPECT_FALSE(FileExists(Store() + ".corrupt-wal")) << c.what;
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

TEST_F(KeptStore, AgeLimitCountsFromTheStoresCreation) {
  const std::string ini = "[Brenmoor]\r\nKeepStore=1\r\nDuration=1\r\n";
  ASSERT_TRUE(Init({"net"}, ini));
  Rep("net", kStartMs);
  clock_.Advance(2 * 3600);
  ASSERT_TRUE(Restart(ini));
  EXPECT_EQ(limit_time, kStartMs + 3600000);
  Rep("net", kStartMs + 5);  // over the age limit from the first message on
  EXPECT_EQ(Query("select RepID, TS from TB_net_Rep"), (Rows{{"1", std::to_string(kStartMs + 5)}}));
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
    ASSERT_TRUE(clock_.StepUntil([] { return g_outage.owed_since == 0; }));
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
  EXPECT_EQ(lost_t, kLoss * 1000);
  EXPECT_EQ(next_lost_t, 0u);
  EXPECT_FALSE(cond);
  EXPECT_TRUE(
      log_.Has("Normal", "Brenmoor - carried losttime : " + std::to_string(kLoss * 1000) + "\n"));
  Cap("net", host_loss * 1000);
  Reports({host_loss * 1000 + 1000});
  Brenmoor_Set_LostTime(host_loss + 5);  // another loss report while still down
  Reports({host_loss * 1000 + 6000});
  EXPECT_EQ(lost_t, kLoss * 1000);
  EXPECT_EQ(next_lost_t, 0u);

  Brenmoor_Set_ReConTime(host_loss + 10);
  RunPass();
  EXPECT_EQ(Replayed(),
            (std::vector<std::string>{
                std::to_string(kWindowStart), std::to_string(kLoss * 1000 - 1000),
                std::to_string(kLoss * 1000 + 1000), std::to_string(host_loss * 1000 + 1000),
                std::to_string(host_loss * 1000 + 6000)}));
  EXPECT_EQ(Record(), (Rows{{std::to_string(kLoss * 1000), "0"}}));
  EXPECT_FALSE(bCarried);

  // After the completed replay nothing is owed: the next run starts as the
  // host reports, with no replay.
  ASSERT_TRUE(Restart());
  EXPECT_TRUE(cond);
  EXPECT_FALSE(blost_on);
  EXPECT_EQ(lost_t, 0u);
  EXPECT_EQ(Record(), (Rows{{std::to_string(kLoss * 1000), "0"}}));
}

TEST_F(CarriedOutage, ReplayCutShortStaysOwed) {
  FirstRunEndsDisconnected();
  Brenmoor_Set_ReConTime(kLoss + 60);
  // Teardown while the pass waits after its first group.
  ASSERT_TRUE(clock_.StepUntil([] { return !PacketRecorder::Get().Packets().empty(); }));
  ASSERT_TRUE(Restart());
  EXPECT_EQ(Record(), (Rows{{std::to_string(kLoss * 1000), "1"}}));
  EXPECT_EQ(lost_t, kLoss * 1000);
  EXPECT_FALSE(cond);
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
  EXPECT_TRUE(cond);
  EXPECT_EQ(lost_t, kLoss * 1000);
  RunPass();
  EXPECT_EQ(Replayed().size(), 3u);
}

TEST_F(CarriedOutage, KeepSixtySparesTheCarriedWindowWhileOffline) {
  const std::string ini = "[Brenmoor]\r\nKeepStore=1\r\nDuration=1\r\nRetainDWTP=1\r\n";
  ASSERT_TRUE(Init({"net"}, ini));
  Reports({kWindowStart - 100000, kWindowStart + 1});
  Brenmoor_Set_LostTime(kLoss);
  clock_.Advance(2 * 3600);  // the next run is past the age limit
  ASSERT_TRUE(Restart(ini));
  Brenmoor_Set_LostTime(clock_.NowSeconds());  // the host's loss at start
  const uint64_t now = clock_.NowSeconds() * 1000;
  Reports({now, now + 1});  // the first overwrites the old row; nothing older is left
  EXPECT_EQ(Query("select TS from TB_net_Rep order by TS"),
            (Rows{{std::to_string(kWindowStart + 1)}, {std::to_string(now)}}));
}

}  // namespace
}  // namespace brenmoor::testing

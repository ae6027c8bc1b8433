// The handler registry: registration from the loader list, exact lookup,
// failed table creation, and release.
#include <cstring>

#include "sql.h"
#include "test_host.h"

namespace brenmoor::testing {
namespace {

class Registry : public LibraryTest {
 protected:
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (auto* h = TheRegistry().First(); h != nullptr; h = h->next.load())
      names.push_back(h->Name);
    return names;
  }
};

TEST_F(Registry, NothingToDo) {
  ASSERT_TRUE(Init({"net"}));
  Handler_List_t empty{0, nullptr};
  const size_t lines = log_.Lines().size();
  EXPECT_TRUE(TheRegistry().AddHandler(nullptr));
  EXPECT_TRUE(TheRegistry().AddHandler(&empty));
  EXPECT_TRUE(TheRegistry().AddHandler(host_.list()));  // everything registered already
  EXPECT_EQ(log_.Lines().size(), lines);
  EXPECT_EQ(Names(), std::vector<std::string>{"net"});
}

TEST_F(Registry, RegistersInOrderOncePerName) {
  host_.Add("net");
  host_.Add("cpu", /*with_info=*/false);  // passed over
  host_.Add("disk");
  host_.Add("net");
  ASSERT_TRUE(Init({}));
  EXPECT_EQ(Names(), (std::vector<std::string>{"net", "disk"}));
  EXPECT_EQ(log_.Count("Normal", "Brenmoor - create net Cap table - Successful\n"), 1);
  EXPECT_EQ(log_.Count("Normal", "Brenmoor - create net Rep table - Successful\n"), 1);
  Brenmoor_Handler_Info* net = GetHandlers("net");
  ASSERT_NE(net, nullptr);
  EXPECT_EQ(net->cap.CapID, -1);
  EXPECT_EQ(net->rep.RepID, -1);
  EXPECT_EQ(net->batch.CapNum(), 0);
  EXPECT_EQ(TheRegistry().Last(), GetHandlers("disk"));
}

TEST_F(Registry, LookupIsExact) {
  ASSERT_TRUE(Init({"net"}));
  EXPECT_NE(GetHandlers("net"), nullptr);
  for (const char* name : {"Net", "ne", "network", "", "net "}) {
    EXPECT_EQ(GetHandlers(name), nullptr) << name;
  }
  EXPECT_EQ(GetHandlers(nullptr), nullptr);
}

TEST_F(Registry, NamesThatAreNoPlainIdentifiers) {
  const std::vector<std::string> names = {"a\"b", "x y", "drop table", "t;--", "\xc3\xa9t\xc3\xa9"};
  ASSERT_TRUE(Init(names));
  EXPECT_EQ(Names(), names);
  EXPECT_EQ(Query("select count(*) from sqlite_master where type='table'"), (Rows{{"10"}}));
  for (const std::string& name : names) {
    Cap(name, kStartMs);
    Rep(name, kStartMs);
    EXPECT_EQ(Query("select count(*) from " + TableName(name, "_Rep")), (Rows{{"1"}})) << name;
  }
}

TEST_F(Registry, CapTableCreationFails) {
  ASSERT_TRUE(Init({"net"}));
  Query("create table TB_x_Cap(a)");
  HostRecords later;
  later.Add("x");
  later.Add("y");
  EXPECT_TRUE(TheRegistry().AddHandler(later.list()));
  EXPECT_EQ(Names(), (std::vector<std::string>{"net", "y"}));  // x is skipped, y registered
  EXPECT_TRUE(log_.Has("Error",
                       "Brenmoor - create Cap table - SQL error: table \"TB_x_Cap\" "
                       "already exists\n"));
  EXPECT_FALSE(log_.Has("Normal", "Brenmoor - create x Cap table - Successful\n"));
}

TEST_F(Registry, RepTableCreationFailsAndKeepsFailing) {
  ASSERT_TRUE(Init({"net"}));
  Query("create table TB_x_Rep(a)");
  HostRecords later;
  later.Add("x");
  later.Add("y");
  ::testing::internal::CaptureStderr();
  TheRegistry().AddHandler(later.list());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "SQL error: table \"TB_x_Rep\" already exists\n");
  EXPECT_EQ(GetHandlers("x"), nullptr);
  EXPECT_NE(GetHandlers("y"), nullptr);
  // Nothing of x is left half made: every later scan fails at x's report
  // table alone, and a scan once it can be made registers x.
  EXPECT_EQ(Query("select count(*) from sqlite_master where name='TB_x_Cap'"), (Rows{{"0"}}));
  ::testing::internal::CaptureStderr();
  TheRegistry().AddHandler(later.list());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "SQL error: table \"TB_x_Rep\" already exists\n");
  EXPECT_EQ(GetHandlers("x"), nullptr);
  Query("drop table TB_x_Rep");
  TheRegistry().AddHandler(later.list());
  EXPECT_NE(GetHandlers("x"), nullptr);
}

TEST_F(Registry, ReleaseEmptiesAndAddRebuilds) {
  ASSERT_TRUE(Init({"net", "cpu"}));
  GetHandlers("net")->batch.bi.resize(2);
  GetHandlers("net")->batch.bi[0].RepCount = 3;
  TheRegistry().Release();
  EXPECT_EQ(GetHandlers("net"), nullptr);
  EXPECT_EQ(TheRegistry().Last(), nullptr);
  Query(
      "drop table TB_net_Cap; drop table TB_net_Rep; drop table TB_cpu_Cap; drop table "
      "TB_cpu_Rep;");
  EXPECT_TRUE(TheRegistry().AddHandler(host_.list()));
  EXPECT_EQ(Names(), (std::vector<std::string>{"net", "cpu"}));
}

}  // namespace
}  // namespace brenmoor::testing

// Names the store cannot use: empty, not terminated within the host's field,
// or a twin in letter case of a registered one (SQLite's table names ignore
// ASCII case). Each is skipped with one Error line naming its item, the
// handlers after it are registered, and in the kept store no restart moves
// the store aside for them.
namespace brenmoor::testing {
namespace {

class OddNames : public Registry, public ::testing::WithParamInterface<bool> {};

TEST_P(OddNames, AreSkippedOnceAndTheRestRegister) {
  const std::string ini = GetParam() ? "[Brenmoor]\r\nKeepStore=1\r\n" : "";
  host_.Add("net");
  host_.Add("");
  host_.Add("NET");
  host_.Add("long");
  std::memset(host_.info(3).Name, 'a', sizeof host_.info(3).Name);  // no terminator
  host_.Add("cpu");
  for (int run = 0; run < 3; ++run) {
    if (run > 0) {
      Brenmoor_Uninitialize();
      ResetModuleState();
    }
    dir_.Write("Brenmoor.ini", ini);
    std::string workdir = dir_.path();
    ASSERT_TRUE(Brenmoor_Initialize(workdir.data(), host_.list(), &log_handle_));
    EXPECT_EQ(Names(), (std::vector<std::string>{"net", "cpu"}));
    Rep("NET", kStartMs);  // a message of the twin rescans, silently
  }
  EXPECT_EQ(
      log_.Count("Error", "Brenmoor - loader item 1, handler \"\": empty name, not registered\n"),
      3);
  EXPECT_EQ(log_.Count("Error",
                       "Brenmoor - loader item 2, handler \"NET\": differs only in case "
                       "from a registered handler, not registered\n"),
            3);
  EXPECT_EQ(log_.Count("Error", "Brenmoor - loader item 3, handler \"" + std::string(32, 'a') +
                                    "\": name not terminated within its field, not registered\n"),
            3);
  EXPECT_FALSE(log_.Has("Error", "not sound"));
  EXPECT_EQ(Query("select count(*) from sqlite_master where type='table' and name like 'TB\\_%' "
                  "escape '\\'"),
            (Rows{{"4"}}));
}

// A handler whose tables cannot be made at a scan (an I/O error) keeps its
// place from a twin later in the loader list, which differs only in case:
// the twin is refused, and the handler is registered at the next scan.
TEST_F(Registry, ATwinNeverTakesThePlaceOfAHandlerWhoseTablesFailed) {
  ASSERT_TRUE(Init({"cpu"}));
  host_.Add("net");
  host_.Add("NET");
  static bool refuse = true;
  sqlite3_set_authorizer(
      brenmoor::Connection(),
      [](void*, int action, const char* table, const char*, const char*, const char*) {
        const bool net = table != nullptr && std::strcmp(table, "TB_net_Cap") == 0;
        return refuse && action == SQLITE_CREATE_TABLE && net ? SQLITE_DENY : SQLITE_OK;
      },
      nullptr);
  ::testing::internal::CaptureStderr();
  Rep("NET", kStartMs);  // a scan: net's tables cannot be made
  refuse = false;
  Rep("net", kStartMs + 1);  // the next scan makes them
  ::testing::internal::GetCapturedStderr();
  sqlite3_set_authorizer(brenmoor::Connection(), nullptr, nullptr);
  refuse = true;
  EXPECT_EQ(Names(), (std::vector<std::string>{"cpu", "net"}));
  EXPECT_EQ(Query("select TS from TB_net_Rep"), (Rows{{std::to_string(kStartMs + 1)}}));
  EXPECT_TRUE(log_.Has("Error", "Brenmoor - loader item 2, handler \"NET\": differs only in case "
                                "from a handler earlier in the list, not registered\n"));
}

INSTANTIATE_TEST_SUITE_P(BothStores, OddNames, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Kept" : "Fresh";
                         });

}  // namespace
}  // namespace brenmoor::testing

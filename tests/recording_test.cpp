// Recording: the message header, capability and report numbering, the
// storage limit with its two rotations, and bad input.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

#include "disk_full.h"
#include "json.h"
#include "sql.h"
#include "store_size.h"
#include "test_host.h"

namespace brenmoor::testing {
namespace {

// ---- Message header -------------------------------------------------------

struct HeaderCase {
  const char* what;
  std::string text;
  std::string name;
  uint64_t ts;
};

// Shows the case by its description, not its bytes.
void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.what; }

class Header : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(Header, NameAndTimestamp) {
  const HeaderCase& c = GetParam();
  char name[kHandlerNameSize];
  std::memset(name, 0, sizeof name);
  uint64_t ts = 0;
  ASSERT_TRUE(ParseCapability(c.text.c_str(), name, &ts)) << c.what;
  EXPECT_EQ(name, c.name) << c.what;
  EXPECT_EQ(ts, c.ts) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Messages, Header,
    ::testing::Values(
        HeaderCase{"handler first", R"({"net":{"a":1},"opTS":{"$date":1700000000123}})", "net",
                   1700000000123ULL},
        HeaderCase{"opTS first", R"({"opTS":{"$date":5},"net":{}})", "net", 5},
        HeaderCase{"opTS nested in the handler", R"({"net":{"x":1,"opTS":{"t":7}}})", "net", 7},
        HeaderCase{"opTS in a later member, as array", R"({"net":{"x":1},"o":{"opTS":[9,1]}})",
                   "net", 9},
        HeaderCase{"top-level opTS wins over nested", R"({"net":{"opTS":{"t":1}},"opTS":{"t":2}})",
                   "net", 2},
        HeaderCase{"no opTS", R"({"net":{}})", "net", 0},
        HeaderCase{"opTS a plain number", R"({"net":{},"opTS":123})", "net", 0},
        HeaderCase{"opTS element not a number", R"({"net":{},"opTS":{"t":"x"}})", "net", 0},
        HeaderCase{"search ignores case", R"({"net":{},"OpTs":{"t":12}})", "net", 12},
        HeaderCase{"first-member test is exact", R"({"OPTS":{"t":11},"x":1})", "OPTS", 11},
        HeaderCase{"only opTS", R"({"opTS":{"t":1}})", "", 1},
        HeaderCase{"text after the object", R"({"net":{},"opTS":{"t":3}} trailing)", "net", 3},
        HeaderCase{"top-level array", R"([{"net":1}])", "", 0},
        HeaderCase{"plain number", "42", "", 0}, HeaderCase{"empty object", "{}", "", 0},
        HeaderCase{"not JSON", "hello", "", 0},
        HeaderCase{"negative time", R"({"net":{},"opTS":{"t":-5}})", "net", 0},
        HeaderCase{"fraction truncated", R"({"net":{},"opTS":{"t":12.9}})", "net", 12},
        HeaderCase{"beyond 64 bits", R"({"net":{},"opTS":{"t":1e30}})", "net", UINT64_MAX},
        HeaderCase{"over-long name cut", "{\"" + std::string(300, 'n') + "\":1}",
                   std::string(259, 'n'), 0}),
    ByWhat());

TEST(HeaderArgs, NullArgumentsAreRefused) {
  char name[kHandlerNameSize] = {};
  uint64_t ts = 0;
  EXPECT_FALSE(ParseCapability(nullptr, name, &ts));
  EXPECT_FALSE(ParseCapability("{}", nullptr, &ts));
  EXPECT_FALSE(ParseCapability("{}", name, nullptr));
}

// The one-pass reading must give what cJSON gives (compact text, name,
// time) for every text it takes, and take the usual report.
void ExpectSameAsCjson(const std::string& text, int* taken) {
  PlainMessage plain;
  if (!ReadPlainMessage(text.c_str(), plain)) return;
  ++*taken;
  JsonTree root(cJSON_Parse(text.c_str()));
  ASSERT_TRUE(root) << text;
  JsonText printed(cJSON_PrintUnformatted(root.get()));
  EXPECT_EQ(plain.compact, printed.get()) << text;
  char name[kHandlerNameSize] = {};
  uint64_t ts = 0;
  ASSERT_TRUE(ParseCapability(text.c_str(), name, &ts));
  EXPECT_EQ(plain.name.substr(0, kHandlerNameSize - 1), name) << text;
  EXPECT_EQ(plain.ts, ts) << text;
}

TEST(PlainMessage, SameAsCjsonWhereverTaken) {
  const char* fixed[] = {
      R"({"net":{"iface":"eth0","samples":[1000,1001,1]},"opTS":{"$date":1700000000123}})",
      " {\"net\" : { \"a\" :\t[ 1 , -2 , 0 ]\r\n} , \"opTS\" : { \"$date\" : 17 } }  ",
      R"({"opTS":{"t":5},"net":{}})", R"({"OPTS":{"t":11},"x":1})", R"({"opTS":{"t":1}})",
      R"({"net":{},"OpTs":[12]})", R"({"net":{},"opTS":123})", R"({"net":{},"opTS":{}})",
      R"({"net":{},"opTS":{"t":"x"}})", R"({"net":{},"opTS":{"t":-5}})",
      R"({"net":{},"opTS":{"t":true}})", R"({"net":[true,false,null,{},[]],"opTS":{"t":2}})",
      R"({"net":{"x":1,"opTS":{"t":7}}})", R"({"net":{},"opTS":{"t":3}} trailing)",
      R"({"net":{},"opTS":{"t":-0}})", R"({"net":{},"opTS":{"t":007}})",
      R"({"net":{},"opTS":{"t":1.0}})", R"({"net":{},"opTS":{"t":1e3}})",
      R"({"net":{},"opTS":{"t":123456789012345}})", R"({"net":{},"opTS":{"t":1234567890123456}})",
      R"({"net":{"s":"\u00e9\n"},"opTS":{"t":1}})", "{\"net\":{\"s\":\"\x01\"},\"opTS\":{\"t\":1}}",
      R"({"n\u0065t":1,"opTS":{"t":1}})", "{\"net\":\"\xc3\xa9\xff\",\"opTS\":{\"t\":4}}",
      R"({"net":truex,"opTS":{"t":1}})", R"({"net":{},"opTS":{"t":1})", R"({"net":{},})",
      R"({"net":[1,],"opTS":{"t":1}})", R"({"net" "x"})", R"([{"net":1}])", "{}", "", "42",
      R"({"":1,"opTS":{"t":9}})", R"({"net":-2147483648,"x":2147483648,"opTS":{"t":1}})"};
  int taken = 0;
  for (const char* text : fixed) ExpectSameAsCjson(text, &taken);
  EXPECT_GE(taken, 15);

  // Texts made of pieces that the reading takes or leaves to cJSON.
  const char* pieces[] = {"{", "}", "[", "]", ",", ":", " ", "\n", "\"net\"", "\"opTS\"",
                          "\"OPTS\"", "\"s\"", "\"\\u0041\"", "\"a b\"", "0", "-0", "7",
                          "-12", "1.5", "1e2", "0012", "123456789012345", "9999999999999999",
                          "true", "false", "null", "nul", "\t", "\x7f"};
  uint32_t seed = 12345;
  auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
  int taken_random = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text = next() % 2 ? "{\"net\":{" : "{\"opTS\":{\"t\":";
    const int n = static_cast<int>(next() % 12);
    for (int k = 0; k < n; ++k) text += pieces[next() % (sizeof pieces / sizeof *pieces)];
    text += next() % 2 ? "},\"opTS\":[5]}" : "}}";
    ExpectSameAsCjson(text, &taken_random);
  }
  EXPECT_GT(taken_random, 200);
}

// ---- Capabilities ---------------------------------------------------------

class Capabilities : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    ASSERT_TRUE(Init({"net", "cpu"}));
  }
};

TEST_F(Capabilities, StoredCompactWithIdTimeAndResult) {
  char text[] = "{ \"net\" : { \"v\" : [1, 2] },\n \"opTS\" : {\"$date\": 1700000000123} } tail";
  char topic[] = "/cap/net";
  ::testing::internal::CaptureStdout();
  Brenmoor_Insert_Cap(nullptr, text, topic, 7);
  const std::string compact = R"({"net":{"v":[1,2]},"opTS":{"$date":1700000000123}})";
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Cap - 0 - str : " + compact + "\n");
  EXPECT_EQ(Query("select CapID, TS, Name, Str, Result, typeof(TS) from TB_net_Cap"),
            (Rows{{"0", "1700000000123", "net", compact, "7", "text"}}));
  EXPECT_TRUE(
      log_.Has("Debug", "Brenmoor - insert net Cap - 0 1700000000123 net " + compact + " 7\n"));
  EXPECT_STREQ(TheRegistry().CapTopic.get(), "/cap/net");
}

TEST_F(Capabilities, OrphansAreDeletedBeforeTheNextOne) {
  Cap("net", 1);
  Cap("net", 2);  // no report refers to 0: it goes
  EXPECT_EQ(Query("select CapID from TB_net_Cap"), (Rows{{"1"}}));
  Rep("net", 3);  // refers to 1
  Cap("net", 4);
  Cap("net", 5);  // 2 had no report and goes; 1 stays
  EXPECT_EQ(Query("select CapID from TB_net_Cap order by CapID"), (Rows{{"1"}, {"3"}}));
  EXPECT_EQ(Query("select CapID from TB_cpu_Cap"), Rows{});
}

TEST_F(Capabilities, IdWrapsAfterLargestValue) {
  GetHandlers("net")->cap.CapID = INT_MAX - 1;
  Cap("net", 1);
  EXPECT_EQ(GetHandlers("net")->cap.CapID, 0);
  Rep("net", 2);
  EXPECT_EQ(Query("select RCapID from TB_net_Rep"), (Rows{{"0"}}));
}

TEST_F(Capabilities, FailedInsertStillUsesItsId) {
  Query("drop table TB_net_Cap");
  ::testing::internal::CaptureStderr();
  Cap("net", 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "SQL error: no such table: TB_net_Cap\nSQL error: no such table: TB_net_Cap\n");
  EXPECT_TRUE(log_.Has("Error",
                       "Brenmoor - delete net Cap table - SQL error: no such table: "
                       "TB_net_Cap\n"));
  EXPECT_TRUE(log_.Has("Error",
                       "Brenmoor - insert net Cap table - SQL error: no such table: "
                       "TB_net_Cap\n"));
  Query(
      "create table TB_net_Cap(CapID int, TS varchar(65535), Name varchar(65535), "
      "Str varchar(65535), Result int)");
  Cap("net", 2);
  EXPECT_EQ(Query("select CapID from TB_net_Cap"), (Rows{{"1"}}));
}

TEST_F(Capabilities, HandlerLoadedLaterIsRegisteredOnItsFirstMessage) {
  host_.Add("late");
  Cap("late", 1);
  ASSERT_NE(GetHandlers("late"), nullptr);
  EXPECT_EQ(Query("select CapID from TB_late_Cap"), (Rows{{"0"}}));
  Rep("later", 1);  // not in the loader list at all
  EXPECT_TRUE(log_.Has("Debug", "Brenmoor - Handler later not found\n"));
  EXPECT_EQ(GetHandlers("later"), nullptr);
}

TEST_F(Capabilities, TopicIsKeptFromTheFirstCallWithOne) {
  std::string text = Message("net", 1);
  Brenmoor_Insert_Cap(nullptr, text.data(), nullptr, 0);
  EXPECT_EQ(TheRegistry().CapTopic.get(), nullptr);
  char first[] = "/first", second[] = "/second";
  Brenmoor_Insert_Cap(nullptr, text.data(), first, 0);
  Brenmoor_Insert_Cap(nullptr, text.data(), second, 0);
  EXPECT_STREQ(TheRegistry().CapTopic.get(), "/first");
  Brenmoor_Insert_Cap(nullptr, nullptr, second, 0);  // a null text changes nothing
  EXPECT_STREQ(TheRegistry().CapTopic.get(), "/first");
}

// ---- Bad input ------------------------------------------------------------

struct BadInputCase {
  const char* what;
  std::string text;
  bool stored;  // for handler net
};

// Shows the case by its description, not its bytes.
void PrintTo(const BadInputCase& c, std::ostream* os) { *os << c.what; }

class BadInput : public LibraryTest, public ::testing::WithParamInterface<BadInputCase> {};

std::string Nested(int depth) {
  return "{\"net\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

TEST_P(BadInput, SafeAndExact) {
  const BadInputCase& c = GetParam();
  ASSERT_TRUE(Init({"net"}));
  std::string cap = c.text, rep = c.text;
  char topic[] = "/t";
  Brenmoor_Insert_Cap(nullptr, cap.data(), topic, 0);
  Brenmoor_Insert_Rep(nullptr, rep.data(), topic, 0);
  const Rows reps = Query("select Str from TB_net_Rep");
  const Rows caps = Query("select Str from TB_net_Cap");
  if (!c.stored) {
    EXPECT_EQ(reps, Rows{}) << c.what;
    EXPECT_EQ(caps, Rows{}) << c.what;
    return;
  }
  JsonTree tree(cJSON_Parse(c.text.c_str()));
  ASSERT_TRUE(tree) << c.what;
  JsonText compact(cJSON_PrintUnformatted(tree.get()));
  EXPECT_EQ(reps, (Rows{{compact.get()}})) << c.what;
  EXPECT_EQ(caps, (Rows{{compact.get()}})) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, BadInput,
    ::testing::Values(
        BadInputCase{"not JSON", "not json", false},
        BadInputCase{"top-level array", R"([{"net":1}])", false},
        BadInputCase{"only opTS", R"({"opTS":{"t":1}})", false},
        BadInputCase{"over-long first member", "{\"" + std::string(5000, 'n') + "\":1}", false},
        BadInputCase{"nested too deep to parse", Nested(5000), false},
        BadInputCase{"nested deep", Nested(900), true},
        BadInputCase{"invalid UTF-8", "{\"net\":\"\xff\xfe\xc3\x28\"}", true},
        BadInputCase{"quotes and SQL", R"({"net":"'); drop table TB_net_Rep; --\"x"})", true},
        BadInputCase{"empty text", "", false},
        // The parser would end the string at U+0000: stored cut short.
        BadInputCase{"escaped NUL in a string", R"({"net":{"a":"x\u0000y","b":7}})", false},
        BadInputCase{"escaped backslash before u0000", R"({"net":"x\\u0000y"})", true}),
    ByWhat());

TEST(BadInputNull, NullTextsWithoutARunRecordNothing) {
  Brenmoor_Insert_Cap(nullptr, nullptr, nullptr, 0);
  Brenmoor_Insert_Rep(nullptr, nullptr, nullptr, 0);
  EXPECT_EQ(CurrentRun(), nullptr);
}

using BadInputNullInARun = LibraryTest;

TEST_F(BadInputNullInARun, NullTextsRecordNothing) {
  ASSERT_TRUE(Init({"net"}));
  Brenmoor_Insert_Cap(nullptr, nullptr, nullptr, 0);
  Brenmoor_Insert_Rep(nullptr, nullptr, nullptr, 0);
  EXPECT_EQ(TheRegistry().CapTopic.get(), nullptr);
  EXPECT_EQ(TheRegistry().RepTopic.get(), nullptr);
  EXPECT_EQ(Query("select count(*) from TB_net_Rep"), (Rows{{"0"}}));
}

// ---- Reports --------------------------------------------------------------

class Reports : public LibraryTest {
 protected:
  void Start(const std::string& ini = "") { ASSERT_TRUE(Init({"net", "cpu"}, ini)); }

  Rows Stored(const char* table = "TB_net_Rep") {
    return Query(std::string("select RepID, RCapID, TS from ") + table + " order by rowid");
  }

  // Makes every following report rotate (size mode).
  void Full() { TheStore().limit_size = 1; }
};

TEST_F(Reports, EscapedNulIsRefusedWithoutNumbering) {
  Start();
  std::string text = R"({"net":{"a":"x\u0000y"},"opTS":{"$date":5}})";
  Brenmoor_Insert_Rep(nullptr, text.data(), nullptr, 0);
  Brenmoor_Insert_Cap(nullptr, text.data(), nullptr, 0);
  EXPECT_EQ(GetHandlers("net")->rep.RepID, -1);
  EXPECT_EQ(GetHandlers("net")->cap.CapID, -1);
  EXPECT_EQ(log_.Count("Error", "Brenmoor - net message refused: a string holds U+0000\n"), 2);
  Rep("net", 6);
  EXPECT_EQ(Stored(), (Rows{{"0", "-1", "6"}}));
}

TEST_F(Reports, NumberedAndTiedToTheLatestCapability) {
  Start();
  char text[] = R"({"net":{"v":1},"opTS":{"$date":1700000000001}})";
  char topic[] = "/rep/net";
  Brenmoor_Insert_Rep(nullptr, text, topic, 3);
  Cap("net", 2);
  Rep("net", 3);
  Rep("cpu", 4);
  EXPECT_EQ(Query("select RepID, RCapID, TS, Name, Str, Result from TB_net_Rep order by rowid"),
            (Rows{{"0", "-1", "1700000000001", "net", text, "3"},
                  {"1", "0", "3", "net", Message("net", 3), "0"}}));
  EXPECT_EQ(Stored("TB_cpu_Rep"), (Rows{{"0", "-1", "4"}}));
  EXPECT_STREQ(TheRegistry().RepTopic.get(), "/rep/net");
  EXPECT_TRUE(log_.Has(
      "Debug", std::string("Brenmoor - insert net Rep - 0 -1 1700000000001 net ") + text + " 3\n"));
}

TEST_F(Reports, IdWrapsAfterLargestValue) {
  Start();
  GetHandlers("net")->rep.RepID = INT_MAX - 1;
  Rep("net", 1);
  EXPECT_EQ(Stored(), (Rows{{"0", "-1", "1"}}));
}

TEST_F(Reports, SizeModeInsertsBelowAndRotatesAtTheLimit) {
  Start();
  Rep("net", 100);
  Rep("net", 200);
  ::testing::internal::CaptureStdout();
  Rep("net", 300);
  const std::string out = ::testing::internal::GetCapturedStdout();
  const double measured = TheStore().file_size;
  EXPECT_GT(measured, 0);
  char expected[128];
  std::snprintf(expected, sizeof expected, "limit_size : %lf\nfile_size : %lf\n", 20000000.0,
                measured);
  EXPECT_EQ(out, expected);

  TheStore().limit_size = measured + 1;  // just below: insert
  Rep("net", 400);
  TheStore().limit_size = static_cast<double>(TheStore().file_size);  // exactly at: rotate
  Rep("net", 500);
  EXPECT_EQ(Stored(),
            (Rows{{"4", "-1", "500"}, {"1", "-1", "200"}, {"2", "-1", "300"}, {"3", "-1", "400"}}));
  EXPECT_TRUE(log_.Has(
      "Debug", "Brenmoor - rotate net record - 0 -1 100 net " + Message("net", 100) + " 0  \n"));
  EXPECT_TRUE(log_.Has(
      "Debug", "Brenmoor - update insert net Rep - 4 -1 500 net " + Message("net", 500) + " 0\n"));
}

TEST_F(Reports, RotationOverwritesExactlyOneOldestRow) {
  Start();
  Rep("net", 1700000000300);
  Rep("net", 1700000000100);
  Rep("net", 1700000000100);
  Rep("net", 999);  // compared as text: "999" sorts after "1700..."
  Full();
  Rep("net", 1700000000500);
  EXPECT_EQ(Stored(), (Rows{{"0", "-1", "1700000000300"},
                            {"4", "-1", "1700000000500"},
                            {"2", "-1", "1700000000100"},
                            {"3", "-1", "999"}}));
}

TEST_F(Reports, ReportWithoutTimeIsOverwrittenFirst) {
  Start();
  Rep("net", 1700000000100);
  std::string no_time = R"({"net":{"v":2}})";
  Brenmoor_Insert_Rep(nullptr, no_time.data(), nullptr, 0);
  EXPECT_EQ(Query("select TS from TB_net_Rep where RepID=1"), (Rows{{"0"}}));
  Full();
  Rep("net", 1700000000200);
  EXPECT_EQ(Stored(), (Rows{{"0", "-1", "1700000000100"}, {"2", "-1", "1700000000200"}}));
}

// A handler with nothing to overwrite (one registered late, past the limit)
// still records.
TEST_F(Reports, RotationOnAnEmptyTableStoresTheReport) {
  Start();
  Full();
  Rep("net", 1);
  Rep("net", 2);  // from now on its own oldest row gives way
  EXPECT_EQ(Stored(), (Rows{{"1", "-1", "2"}}));
  EXPECT_TRUE(
      log_.Has("Debug", "Brenmoor - insert net Rep - 0 -1 1 net " + Message("net", 1) + " 0\n"));
  EXPECT_FALSE(log_.Has("Debug", "Brenmoor - update insert net Rep - 0"));
}

TEST_F(Reports, KeepSixtySparesTheMinuteBeforeTheOutage) {
  Start("[Brenmoor]\r\nRetainDWTP=1\r\n");
  const uint64_t loss = kStart + 1000;  // seconds
  const uint64_t cutoff = loss * 1000 - 60000;
  Rep("net", cutoff - 2);
  Rep("net", cutoff - 1);
  Rep("net", cutoff);  // in the coming replay window
  Rep("net", cutoff + 10);
  Full();

  Rep("net", cutoff + 20);  // connected: plain rotation takes the oldest
  EXPECT_EQ(Query("select TS from TB_net_Rep where RepID=4"),
            (Rows{{std::to_string(cutoff + 20)}}));
  EXPECT_EQ(Query("select count(*) from TB_net_Rep where TS='" + std::to_string(cutoff - 2) + "'"),
            (Rows{{"0"}}));

  Brenmoor_Set_LostTime(loss);
  Rep("net", cutoff + 30);  // overwrites the last row older than the cutoff
  EXPECT_EQ(Query("select TS from TB_net_Rep where RepID=5"),
            (Rows{{std::to_string(cutoff + 30)}}));
  // Nothing older is left. The store cannot hold both the minute before the
  // loss (already sent live) and the outage: the outage wins, and the
  // minute's reports give way, oldest first.
  Rep("net", cutoff + 40);
  const std::string rotated = "Brenmoor - rotate net record - 2 -1 " + std::to_string(cutoff) + " ";
  const std::vector<LogLine> lines = log_.Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&](const LogLine& l) { return l.text.rfind(rotated, 0) == 0; }),
            1);
  EXPECT_EQ(Query("select TS from TB_net_Rep order by TS"), (Rows{{std::to_string(cutoff + 10)},
                                                                  {std::to_string(cutoff + 20)},
                                                                  {std::to_string(cutoff + 30)},
                                                                  {std::to_string(cutoff + 40)}}));
  // A further loss of the same outage keeps the cutoff.
  Brenmoor_Set_LostTime(loss + 1800);
  Rep("net", cutoff + 45);
  Rep("net", cutoff + 47);
  // Only the outage is left: keep-60 keeps its start, and the new report is
  // dropped, and said so.
  Rep("net", cutoff + 48);
  EXPECT_EQ(Query("select count(*) from TB_net_Rep where RepID=9"), (Rows{{"0"}}));
  EXPECT_TRUE(
      log_.Has("Normal", "Brenmoor - net Rep 9 dropped: only the outage's own reports are left\n"));
  EXPECT_FALSE(log_.Has("Debug", "Brenmoor - update insert net Rep - 9"));
  EXPECT_EQ(Query("select RepID from TB_net_Rep order by TS"),
            (Rows{{"5"}, {"6"}, {"7"}, {"8"}}));
  Brenmoor_Stats st{};
  ASSERT_EQ(Brenmoor_GetStats(&st, sizeof st), 0);
  EXPECT_EQ(st.window_overwritten_minute, 3u);  // 2, 3 and 4; 1 lay before the window
  EXPECT_EQ(st.window_overwritten_outage, 0u);
  EXPECT_EQ(st.window_dropped, 1u);

  // Once the outage has been replayed, the next loss moves the cutoff: rows
  // before its minute may go, and the window's losses count afresh.
  Brenmoor_Set_ReConTime(loss + 3500);
  g_connection.EndPass(g_connection.BeginPass(), true);
  Brenmoor_Set_LostTime(loss + 3600);
  Rep("net", cutoff + 50);
  EXPECT_EQ(Query("select count(*) from TB_net_Rep where RepID=5"), (Rows{{"0"}}));
  EXPECT_EQ(Query("select TS from TB_net_Rep where RepID=10"),
            (Rows{{std::to_string(cutoff + 50)}}));
  ASSERT_EQ(Brenmoor_GetStats(&st, sizeof st), 0);
  EXPECT_EQ(st.window_overwritten_minute + st.window_overwritten_outage + st.window_dropped, 0u);
}

// Keep-60 with a clock stepped back during the outage: the outage's reports
// carry times below the cutoff and look oldest, while the minute before the
// loss lies above it. The minute gives way first; the outage wins over it.
TEST_F(Reports, KeepSixtyWithASteppedClockLetsTheMinuteGoBeforeTheOutage) {
  Start("[Brenmoor]\r\nRetainDWTP=1\r\n");
  const uint64_t loss = kStart + 1000;
  Rep("net", loss * 1000 - 5000);  // 0: the minute before the loss
  Brenmoor_Set_LostTime(loss);
  clock_.StepWall(-30 * 86400);
  const uint64_t back = (loss - 30 * 86400) * 1000;
  Rep("net", back + 1);  // 1: the outage's
  Full();
  Rep("net", back + 2);  // 2
  EXPECT_EQ(Query("select RepID from TB_net_Rep order by RepID"), (Rows{{"1"}, {"2"}}));
}

// Rotation writes one row over one: reports larger than those they overwrite
// would grow the store past its limit, page by page, over a device's life.
TEST_F(Reports, LargerReportsDoNotGrowTheStorePastItsLimit) {
  Start("[Brenmoor]\r\nStorage=0.05\r\n");  // 50 KB
  const std::string small = R"({"p":")" + std::string(40, 'p') + R"("})";
  const std::string large = R"({"p":")" + std::string(3000, 'p') + R"("})";
  uint64_t ts = 1000;
  while (MeasureStoreUsed().value_or(TheStore().limit_size) < TheStore().limit_size)
    Rep("net", ts++, small);
  for (int i = 0; i < 300; ++i) {
    Rep("net", ts++, i % 3 == 0 ? small : large);
    // One row over the limit at most: the large report and its index entry.
    ASSERT_LE(MeasureStoreSize().value_or(0), TheStore().limit_size + 2 * 4096) << "report " << i;
  }
  Brenmoor_Stats st{};
  ASSERT_EQ(Brenmoor_GetStats(&st, sizeof st), 0);
  EXPECT_EQ(Query("select count(*) from TB_net_Rep"), (Rows{{std::to_string(st.store_rows)}}));
  EXPECT_EQ(Query("select max(TS) from TB_net_Rep"), (Rows{{std::to_string(ts - 1)}}));
  EXPECT_TRUE(log_.Has("Debug", "Brenmoor - make room net Rep - 1 rows deleted\n"));
}

// During an outage with keep-60 on, a report that outgrows the last row it
// may overwrite is kept: the minute before the loss gives way for it, oldest
// first, as far as the limit asks.
TEST_F(Reports, KeepSixtyMakesRoomForALargeReportFromTheMinuteBeforeTheLoss) {
  Start("[Brenmoor]\r\nStorage=0.05\r\nRetainDWTP=1\r\n");
  const uint64_t loss = kStart + 1000;
  const uint64_t cutoff = loss * 1000 - 60000;
  Rep("net", cutoff - 1);  // the one row below the cutoff
  uint64_t ts = cutoff;
  while (MeasureStoreUsed().value_or(TheStore().limit_size) < TheStore().limit_size)
    Rep("net", ts++);
  const Rows minute = Query("select RepID from TB_net_Rep where TS>='" + std::to_string(cutoff) +
                            "' order by TS");
  Brenmoor_Set_LostTime(loss);
  Rep("net", ts, R"({"p":")" + std::string(20000, 'p') + R"("})");
  const int id = GetHandlers("net")->rep.RepID;
  EXPECT_EQ(Query("select TS from TB_net_Rep where RepID=" + std::to_string(id)),
            (Rows{{std::to_string(ts)}}));
  Brenmoor_Stats st{};
  ASSERT_EQ(Brenmoor_GetStats(&st, sizeof st), 0);
  EXPECT_EQ(st.dropped_no_room, 0u);
  const Rows left = Query("select RepID from TB_net_Rep where RepID<>" + std::to_string(id) +
                          " order by TS");
  ASSERT_GT(st.window_overwritten_minute, 0u);
  ASSERT_LT(st.window_overwritten_minute, minute.size());
  // The oldest of the minute went, the rest stayed.
  EXPECT_EQ(left, Rows(minute.begin() + static_cast<long>(st.window_overwritten_minute),
                       minute.end()));
  EXPECT_EQ(st.reports_overwritten, 1 + st.window_overwritten_minute);
  EXPECT_LE(MeasureStoreUsed().value_or(0), TheStore().limit_size + 4096);
}

TEST_F(Reports, DurationModeRotatesFromTheLimitTimeOn) {
  Start("[Brenmoor]\r\nDuration=1\r\n");
  ASSERT_EQ(TheStore().limit_size, 0);
  const uint64_t now_ms = clock_.NowSeconds() * 1000;  // start-up waited 5 s
  ::testing::internal::CaptureStdout();
  Rep("net", 1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "limit_time : " + std::to_string(kStartMs + 3600000) +
                "\nfile_duration : " + std::to_string(now_ms) + "\n");
  EXPECT_EQ(TheStore().file_duration.load(), now_ms);
  clock_.Advance(kStart + 3599 - clock_.NowSeconds());
  Rep("net", 2);
  clock_.Advance(1);  // at limit_time
  Rep("net", 3);
  EXPECT_EQ(Stored(), (Rows{{"2", "-1", "3"}, {"1", "-1", "2"}}));
}

TEST_F(Reports, NoLimitAtAllStoresNothing) {
  Start();
  TheStore().limit_size = 0;
  TheStore().limit_duration = 0;
  Rep("net", 1);
  EXPECT_EQ(Stored(), Rows{});
  EXPECT_EQ(GetHandlers("net")->rep.RepID, 0);
}

TEST_F(Reports, SizeIsMeasuredOnTheOpenStore) {
  Start("[Brenmoor]\r\nStorage=0.05\r\n");  // 50 KB
  for (uint64_t i = 0; i < 20; ++i) Rep("net", 100 + i);
  struct stat st;
  ASSERT_EQ(stat((dir_.path() + "brenmoor.db").c_str(), &st), 0);
  EXPECT_EQ(TheStore().file_size.load(),
            static_cast<double>(st.st_size));  // a file in place: its size

  // Removed while open: the store stays within its limit all the same.
  ASSERT_EQ(unlink((dir_.path() + "brenmoor.db").c_str()), 0);
  for (uint64_t i = 0; i < 2000; ++i) Rep("net", 1000 + i);
  const double size = MeasureStoreSize().value_or(0);
  EXPECT_GT(size, 0.9 * TheStore().limit_size);
  EXPECT_LT(size, TheStore().limit_size + 2 * 4096);  // a page of the index's churn at most
  EXPECT_EQ(Query("select max(TS) from TB_net_Rep"), (Rows{{"2999"}}));
}

// The row a rotation chose is gone before its overwrite (another thread's
// recovery from corruption emptied the store in place): the report goes in
// as a row of its own rather than be counted as stored and lost.
TEST_F(Reports, RotationWhoseRowVanishedStoresTheReport) {
  Start();
  Cap("net", 1);
  for (uint64_t i = 0; i < 3; ++i) Rep("net", 100 + i);
  Full();
  SetRecordingHookForTesting([](const char* point) {
    if (std::strcmp(point, "rep shown") == 0)
      sqlite3_exec(brenmoor::Connection(), "delete from TB_net_Rep", nullptr, nullptr, nullptr);
  });
  Rep("net", 500);
  SetRecordingHookForTesting(nullptr);
  EXPECT_EQ(Query("select RepID, TS from TB_net_Rep"), (Rows{{"3", "500"}}));
  Brenmoor_Stats s{};
  Brenmoor_GetStats(&s, sizeof s);
  EXPECT_EQ(s.reports_recorded, 4u);
  EXPECT_EQ(s.reports_overwritten, 0u);
}

// ---- A clock stepped back during an outage -------------------------------

// The read that shows the row to overwrite fails (an I/O error) while an
// outage is owed and the clock was seen stepped: the oldest stamp is then the
// outage's own, so the report is dropped for the error rather than
// overwrite it.
TEST_F(Reports, FailedPickAfterAStepOverwritesNoOutageReport) {
  Start("[Brenmoor]\r\nStorage=0.05\r\n");
  const std::string body = "{\"pad\":\"" + std::string(300, 'x') + "\"}";
  Cap("net", kStartMs);
  for (uint64_t i = 0; i < 200; ++i) Rep("net", kStartMs + 1000 * i, body);  // past the limit
  const uint64_t loss = kStart + 200;
  Brenmoor_Set_LostTime(loss);
  clock_.StepWall(-86400);
  const uint64_t stepped = (loss - 86400) * 1000;
  for (uint64_t i = 0; i < 5; ++i) Rep("net", stepped + i, body);
  ASSERT_TRUE(TheStore().ClockStepped());
  const std::string first_of_outage = Query("select min(RepID) from TB_net_Rep where TS < '" +
                                            std::to_string(kStartMs) + "'")[0][0];
  static int interrupt;
  interrupt = 0;
  SetRecordingHookForTesting([](const char* point) {
    if (std::strcmp(point, "rep picking") != 0) return;
    interrupt = 1;  // the next statement's first steps fail
    sqlite3_progress_handler(
        brenmoor::Connection(), 1, [](void*) { return std::exchange(interrupt, 0); }, nullptr);
  });
  Rep("net", stepped + 10, body);
  SetRecordingHookForTesting(nullptr);
  sqlite3_progress_handler(brenmoor::Connection(), 0, nullptr, nullptr);
  EXPECT_EQ(Query("select count(*) from TB_net_Rep where RepID = " + first_of_outage),
            (Rows{{"1"}}));
  EXPECT_EQ(Query("select count(*) from TB_net_Rep where TS = '" + std::to_string(stepped + 10) +
                  "'"),
            (Rows{{"0"}}));
}

struct SteppedClockCase {
  const char* what;
  int64_t step_s;  // the wall clock's step back, before the outage's reports
  bool keep60;
  // Only the host's own time source stepped (server-corrected time, GNSS):
  // its stamps go back, the system clock and the reconnection time do not.
  bool host_stamps = false;
};

class SteppedClock : public Reports, public ::testing::WithParamInterface<SteppedClockCase> {};

// A full store, then an outage whose reports carry times from before
// everything stored (the clock stepped back by more than the store's span):
// each would look oldest and overwrite the one before it. The reports from
// before the outage give way instead, by recording order, while there are
// any; the replay gets the whole outage.
TEST_P(SteppedClock, RotationSparesTheOwedOutage) {
  const SteppedClockCase& c = GetParam();
  Start(std::string("[Brenmoor]\r\nStorage=0.2\r\nRetainDWTP=") + (c.keep60 ? "1" : "0") + "\r\n");
  Brenmoor_SetFuncCB(&PacketRecorder::Publish);
  PacketRecorder::Get().Reset(&clock_);
  const std::string body = "{\"pad\":\"" + std::string(300, 'x') + "\"}";
  Cap("net", kStartMs);
  for (uint64_t i = 0; i < 900; ++i) Rep("net", kStartMs + 1000 * i, body);  // at the limit
  const uint64_t loss = kStart + 900;
  Brenmoor_Set_LostTime(loss);
  if (!c.host_stamps) clock_.StepWall(-c.step_s);
  const uint64_t stepped = (loss - static_cast<uint64_t>(c.step_s)) * 1000;
  for (uint64_t i = 0; i < 100; ++i) Rep("net", stepped + 1000 * i, body);
  EXPECT_EQ(Query("select count(*) from TB_net_Rep where RepID >= 900"), (Rows{{"100"}}));

  Brenmoor_Set_ReConTime(c.host_stamps ? loss + 100 : loss - static_cast<uint64_t>(c.step_s) + 100);
  ASSERT_TRUE(clock_.StepUntil([] { return !g_connection.Read().owed; }, 400));
  int replayed = 0;
  for (const Packet& p : PacketRecorder::Get().Packets()) {
    for (size_t at = 0; p.content && (at = p.content->find("\"pad\"", at)) != std::string::npos;
         ++at) {
      ++replayed;
    }
  }
  EXPECT_GE(replayed, 100);
  const uint64_t end = c.host_stamps ? loss + 100 : loss;
  EXPECT_TRUE(log_.Has("Normal", "Brenmoor - replay window " + std::to_string(loss * 1000 - 60000) +
                                     " - " + std::to_string(end * 1000 + 999) + ": " +
                                     std::to_string(replayed) +
                                     " reports, 0 overwritten before replay (0 of the minute "
                                     "before the loss, 0 of the outage), 0 of the outage "
                                     "dropped\n"))
      << replayed;
}

INSTANTIATE_TEST_SUITE_P(Steps, SteppedClock,
                         ::testing::Values(SteppedClockCase{"ten minutes back", 600, false},
                                           SteppedClockCase{"a day back", 86400, false},
                                           SteppedClockCase{"a day back, keep-60", 86400, true},
                                           SteppedClockCase{"the host's stamps a day back", 86400,
                                                            false, true},
                                           SteppedClockCase{"the host's stamps a day back, keep-60",
                                                            86400, true, true}),
                         ByWhat());

// The clock stepped back before the loss and forward again before the
// reconnection: reports recorded well before the loss now lie in the window
// by their opTS, while the outage's own reports look oldest. At the limit,
// the reports recorded before the outage give way first. Walls in seconds;
// 0 leaves the clock where it is.
TEST_F(Reports, ReportsAStepPutInTheWindowGiveWayBeforeTheOutage) {
  const struct {
    const char* what;
    uint64_t before, loss, recon;
  } cases[] = {
      {"back two hours, then forward", 0, kStart - 7200, kStart + 600},
      // Stamps of 11 digits, then of 13: the window's ends differ in length.
      {"a clock at 1970, back, then NTP", 39641064, 37844987, 1698209015},
  };
  for (const auto& c : cases) {
    Start();
    Cap("net", kStartMs);
    auto set_wall = [&](uint64_t s) {
      if (s != 0) clock_.StepWall(static_cast<int64_t>(s) - static_cast<int64_t>(clock_.NowSeconds()));
    };
    set_wall(c.before);
    const uint64_t before = clock_.NowSeconds() * 1000;
    for (uint64_t i = 0; i < 3; ++i) Rep("net", before + i);  // ids 0-2
    set_wall(c.loss);
    Brenmoor_Set_LostTime(c.loss);
    for (uint64_t i = 0; i < 3; ++i) Rep("net", c.loss * 1000 + 1000 + i);  // ids 3-5
    set_wall(c.recon);
    Brenmoor_Set_ReConTime(c.recon);
    Full();
    for (uint64_t i = 0; i < 3; ++i) Rep("net", c.recon * 1000 + i);  // ids 6-8, rotating
    EXPECT_EQ(Query("select RepID from TB_net_Rep order by RepID"),
              (Rows{{"3"}, {"4"}, {"5"}, {"6"}, {"7"}, {"8"}}))
        << c.what;
    Brenmoor_Uninitialize();
    ResetModuleState();
    clock_.StepWall(static_cast<int64_t>(kStart) - static_cast<int64_t>(clock_.NowSeconds()));
  }
}

// Keep-60 spares the window by opTS. A report stamped above it before the
// clock stepped back is neither the minute before the loss nor the outage:
// it gives way before the outage's own reports, stamped below the cutoff by
// a second step back.
TEST_F(Reports, KeepSixtyLetsAReportStampedAboveTheWindowGoFirst) {
  Start("[Brenmoor]\r\nRetainDWTP=1\r\n");
  Cap("net", kStartMs);
  Rep("net", clock_.NowSeconds() * 1000);  // id 0
  clock_.StepWall(-86400);
  Brenmoor_Set_LostTime(clock_.NowSeconds());
  clock_.StepWall(-86400);
  for (uint64_t i = 0; i < 3; ++i) {  // ids 1-3, the last at the limit
    if (i == 2) Full();
    Rep("net", clock_.NowSeconds() * 1000 + i);
  }
  EXPECT_EQ(Query("select RepID from TB_net_Rep order by RepID"), (Rows{{"1"}, {"2"}, {"3"}}));
}

// Keep-60 with nothing left below its cutoff and a clock stepped back: a
// report stamped above the window before the step is neither the minute
// before the loss nor the outage, and gives way before the minute does.
TEST_F(Reports, KeepSixtyWithNothingBelowItsCutoffLetsAReportAboveTheWindowGoFirst) {
  Start("[Brenmoor]\r\nRetainDWTP=1\r\n");
  Rep("net", clock_.NowSeconds() * 1000);  // id 0, above the window after the step
  clock_.StepWall(-86400);
  Rep("net", clock_.NowSeconds() * 1000);  // id 1, the minute before the loss
  clock_.Advance(1);
  Brenmoor_Set_LostTime(clock_.NowSeconds());
  Rep("net", clock_.NowSeconds() * 1000 + 1);  // id 2, the outage's
  Full();
  Rep("net", clock_.NowSeconds() * 1000 + 2);  // id 3
  EXPECT_EQ(Query("select RepID from TB_net_Rep order by RepID"), (Rows{{"1"}, {"2"}, {"3"}}));
}

// ---- A full disk ----------------------------------------------------------

// The store's connection refuses to grow past its size: SQLite then fails
// every write that needs a new page with SQLITE_FULL, as on a full disk.
class FullDisk : public Reports {
 protected:
  static constexpr const char* kEnter =
      "Brenmoor - no space left for the store: new messages overwrite the oldest reports\n";
  static std::string Leave(int dropped) {
    return "Brenmoor - space for the store again: " + std::to_string(dropped) +
           " messages dropped while there was none\n";
  }

  void FillTo(int extra_pages) {
    const std::string pages = Query("PRAGMA page_count")[0][0];
    Query("PRAGMA max_page_count=" + std::to_string(std::stoi(pages) + extra_pages));
  }
  void Unfill() { Query("PRAGMA max_page_count=1000000"); }
  static Brenmoor_Stats Totals() {
    Brenmoor_Stats st{};
    Brenmoor_GetStats(&st, sizeof st);
    return st;
  }
  int Count(const char* table = "TB_net_Rep") {
    return std::stoi(Query(std::string("select count(*) from ") + table)[0][0]);
  }
  std::string body_ = "{\"pad\":\"" + std::string(300, 'x') + "\"}";
};

TEST_F(FullDisk, ReportsRotateAndTheStateIsTracedOnce) {
  Start();
  FillTo(3);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  for (uint64_t i = 0; i < 300; ++i) Rep("net", 1000 + i, body_);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // no error per message
  EXPECT_EQ(out.find(kEnter), out.rfind(kEnter));
  EXPECT_NE(out.find(kEnter), std::string::npos);
  EXPECT_EQ(log_.Count("Error", kEnter), 1);

  // Every report was kept or gave way to a newer one: the newest are there.
  const int kept = Count();
  EXPECT_GT(kept, 10);
  EXPECT_EQ(Query("select min(TS), max(TS) from TB_net_Rep"),
            (Rows{{std::to_string(1300 - kept), "1299"}}));

  Unfill();
  Rep("net", 2000, body_);  // a page of its own: the disk has space again
  EXPECT_EQ(Count(), kept + 1);
  EXPECT_EQ(log_.Count("Normal", Leave(0)), 1);
  Rep("net", 2001, body_);
  EXPECT_EQ(log_.Count("Normal", Leave(0)), 1);
}

TEST_F(FullDisk, KeepSixtySparesTheWindowAndCountsTheDropped) {
  Start("[Brenmoor]\r\nRetainDWTP=1\r\n");
  const uint64_t loss = kStart + 1000;
  const uint64_t cutoff = loss * 1000 - 60000;
  for (uint64_t i = 0; i < 6; ++i) Rep("net", cutoff - 100 + i, body_);  // before the window
  FillTo(1);
  Brenmoor_Set_LostTime(loss);
  for (uint64_t i = 0; i < 40; ++i) Rep("net", cutoff + i, body_);
  // The rows before the window gave way; none inside it did, so the rest
  // of the reports were dropped.
  EXPECT_EQ(Query("select count(*) from TB_net_Rep where TS<'" + std::to_string(cutoff) + "'"),
            (Rows{{"0"}}));
  const int kept = Count();
  EXPECT_EQ(Query("select min(TS), max(TS) from TB_net_Rep"),
            (Rows{{std::to_string(cutoff), std::to_string(cutoff + kept - 1)}}));
  Unfill();
  Rep("net", cutoff + 100, body_);
  EXPECT_EQ(log_.Count("Normal", Leave(40 - kept)), 1) << kept;
}

TEST_F(FullDisk, OverwriteThatNeedsMoreRoomDeletesFurtherRows) {
  Start();
  for (uint64_t i = 0; i < 60; ++i) Rep("net", 100 + i, body_);
  FillTo(0);
  const std::string big = "{\"pad\":\"" + std::string(9000, 'y') + "\"}";
  Rep("net", 500, big);  // overwrites the oldest row, yet needs three pages more
  EXPECT_EQ(Query("select count(*) from TB_net_Rep where TS='500'"), (Rows{{"1"}}));
  EXPECT_LT(Count(), 60);
  EXPECT_GT(Count(), 20);
  // The rows gave way oldest first, the row shown (the oldest) among them.
  EXPECT_EQ(Query("select min(TS) > '100' from TB_net_Rep"), (Rows{{"1"}}));
  EXPECT_TRUE(log_.Has("Error", kEnter));
}

// A handler whose only row is the one to overwrite: an overwrite takes the
// new row's pages before it frees the old one's, so on a full disk the old
// row gives way first and the report takes its room.
TEST_F(FullDisk, OnlyRowGivesWayForAReportOfItsSize) {
  Start();
  const std::string big = "{\"pad\":\"" + std::string(9000, 'y') + "\"}";
  Rep("net", 100, big);
  Rep("cpu", 100, body_);
  FillTo(0);
  Rep("net", 200, "{\"pad\":\"" + std::string(8900, 'z') + "\"}");
  EXPECT_EQ(Query("select TS from TB_net_Rep"), (Rows{{"200"}}));
  EXPECT_EQ(Count("TB_cpu_Rep"), 1);  // another handler's report stays
  Brenmoor_Stats st{};
  ASSERT_EQ(Brenmoor_GetStats(&st, sizeof st), 0);
  EXPECT_EQ(st.reports_dropped, 0u);
}

TEST_F(FullDisk, CapabilityDropsTheHandlersOldestReports) {
  Start();
  Cap("net", 1);
  for (uint64_t i = 0; i < 60; ++i) Rep("net", 100 + i, body_);
  for (uint64_t i = 0; i < 30; ++i) Rep("cpu", 100 + i, body_);
  FillTo(0);
  const std::string big = "{\"pad\":\"" + std::string(6000, 'c') + "\"}";
  Cap("net", 2, big);
  EXPECT_EQ(Query("select CapID from TB_net_Cap order by CapID"), (Rows{{"0"}, {"1"}}));
  EXPECT_LT(Count(), 60);
  EXPECT_GT(Count(), 20);
  EXPECT_EQ(Query("select min(TS) > '100' from TB_net_Rep"), (Rows{{"1"}}));  // oldest went
  EXPECT_EQ(Count("TB_cpu_Rep"), 30);  // another handler's reports stay
}

// A file system with a few bytes coming and going: the full state ends once,
// when there is room again, not at every page the store wins.
TEST_F(FullDisk, ALittleRoomNowAndThenDoesNotEndTheState) {
  struct TightRoom : Room {
    bool MakeReserve(const std::string&, long long) override { return false; }
    void RemoveReserve(const std::string&) override {}
    long long FreeBytes(const std::string&) override { return free; }
    long long free = 8192;
  } room;
  SetRoomForTesting(&room);
  Start();
  for (uint64_t i = 0; i < 60; ++i) Rep("net", 100 + i, body_);
  FillTo(0);
  for (uint64_t i = 0; i < 80; ++i) {
    if (i % 20 == 10) FillTo(3);  // a few pages freed elsewhere on the disk, soon taken
    Rep("net", 1000 + i, body_);
  }
  EXPECT_EQ(log_.Count("Error", kEnter), 1);
  EXPECT_EQ(log_.Count("Normal", Leave(0)), 0);
  room.free = 100 * 1000 * 1000;
  Unfill();
  Rep("net", 2000, body_);
  EXPECT_EQ(log_.Count("Normal", Leave(0)), 1);
  SetRoomForTesting(nullptr);
}

// At the limit, on a full disk, the one row that could give way is too small
// for the new report: the overwrite fails, and the report is counted as
// dropped for the full disk, not as stored.
TEST_F(FullDisk, OverwriteThatFindsNoRoomIsCountedAsDropped) {
  Start();
  Rep("net", 100, "{}");
  Full();
  FillTo(0);
  const Brenmoor_Stats before = Totals();
  Rep("net", 200, "{\"pad\":\"" + std::string(9000, 'y') + "\"}");
  const Brenmoor_Stats after = Totals();
  EXPECT_EQ(after.reports_dropped - before.reports_dropped, 1u);
  EXPECT_EQ(after.reports_recorded, before.reports_recorded);
  EXPECT_EQ(after.reports_overwritten, before.reports_overwritten);
  EXPECT_EQ(Query("select TS from TB_net_Rep"), (Rows{{"100"}}));
}

// At the limit, on a full disk, a report larger than all its handler's rows
// and the store's free pages together: no delete could make its room, so
// none is made (before, the rows after the oldest were deleted in vain and
// the report dropped all the same).
TEST_F(FullDisk, ReportNoDeleteCouldMakeRoomForDeletesNone) {
  Start();
  for (uint64_t i = 0; i < 5; ++i) Rep("net", 100 + i, body_);
  Full();
  FillTo(0);
  const Brenmoor_Stats before = Totals();
  Rep("net", 500, "{\"pad\":\"" + std::string(40000, 'y') + "\"}");
  const Brenmoor_Stats after = Totals();
  EXPECT_EQ(after.dropped_disk_full - before.dropped_disk_full, 1u);
  EXPECT_EQ(after.reports_overwritten, before.reports_overwritten);
  EXPECT_EQ(Count(), 5);
}

TEST_F(FullDisk, NothingCanGiveWayDropsAndCounts) {
  Start();
  for (uint64_t i = 0; i < 30; ++i) Rep("cpu", 100 + i, body_);
  FillTo(0);
  const std::string big = "{\"pad\":\"" + std::string(9000, 'c') + "\"}";
  ::testing::internal::CaptureStderr();
  Cap("net", 1, big);  // net has no report that could give way
  Rep("net", 2, big);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(Count("TB_net_Cap"), 0);
  EXPECT_EQ(Count(), 0);
  EXPECT_EQ(Count("TB_cpu_Rep"), 30);
  Unfill();
  Rep("net", 3, big);
  EXPECT_EQ(log_.Count("Normal", Leave(2)), 1);
}

}  // namespace
}  // namespace brenmoor::testing

// Replay: the window's collection, groups of at most five with a pause after
// each, the packets, and how losses, reconnections and teardown interleave
// with a pass. All in fake time: the worker is parked at its waits and the
// test steps it on.
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "json.h"
#include "settings.h"
#include "sql.h"
#include "test_host.h"

namespace brenmoor::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr uint64_t kLoss = LibraryTest::kStart + 600;   // seconds
constexpr uint64_t kRecon = LibraryTest::kStart + 700;  // seconds
constexpr uint64_t kLow = kLoss * 1000 - 60000;         // ms, first of the window
constexpr uint64_t kHigh = kRecon * 1000;               // ms, last of the window

// A report of handler net as the tests record it, in compact form.
std::string At(uint64_t ts) { return Message("net", ts, "{\"at\":" + std::to_string(ts) + "}"); }

std::vector<std::string> DataList(const Packet& p) {
  std::vector<std::string> items;
  JsonTree root(cJSON_Parse(p.content.value_or("").c_str()));
  cJSON* list = cJSON_GetObjectItemCaseSensitive(root.get(), "data_list");
  for (cJSON* item = list != nullptr ? list->child : nullptr; item != nullptr; item = item->next) {
    JsonText text(cJSON_PrintUnformatted(item));
    items.emplace_back(text.get());
  }
  return items;
}

class Replay : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    ASSERT_TRUE(Init({"net", "cpu"}));
    Brenmoor_SetFuncCB(&PacketRecorder::Publish);
    // The worker parks in its first poll before a test acts. Otherwise a
    // worker thread slow to start sees the test's reconnection at once and
    // its first wait is the pass's 10 s, which the test may count as
    // already behind it: RunPass then never finds the pass start.
    clock_.AwaitSleep();
  }

  std::vector<Packet> Packets() { return PacketRecorder::Get().Packets(); }

  // Reports of handler net at the given times, after one capability.
  void Reports(std::initializer_list<uint64_t> times, const char* handler = "net") {
    Cap(handler, kLow);
    for (uint64_t ts : times) Rep(handler, ts, "{\"at\":" + std::to_string(ts) + "}");
  }

  // Reports of handler net numbered seq 1..n, stamped just after the loss.
  void SeqReportsAfterTheLoss(int n) {
    for (int i = 1; i <= n; ++i) {
      Rep("net", kLoss * 1000 + static_cast<uint64_t>(i), "{\"seq\":" + std::to_string(i) + "}");
    }
  }

  // Steps the worker until it has run the pass that a reconnection allows
  // (or found it no longer allowed) and is polling again.
  void RunPass() {
    const size_t before = clock_.WorkerSleeps().size();
    ASSERT_TRUE(clock_.StepUntil([&] {
      const std::vector<unsigned> s = clock_.WorkerSleeps();
      for (size_t i = before; i + 1 < s.size(); ++i) {
        if (s[i] == 10) return s.back() == 1;
      }
      return false;
    }));
  }

  // Sleeps of the worker since `from`, e.g. {10, 5, 5, 1} for one pass.
  std::vector<unsigned> SleepsSince(size_t from) {
    std::vector<unsigned> s = clock_.WorkerSleeps();
    return std::vector<unsigned>(s.begin() + static_cast<long>(from), s.end());
  }
};

// ---- Collection -------------------------------------------------------------

// The host reports whole seconds: the window ends with the reconnection's.
TEST_F(Replay, WindowBoundsAreInclusiveToTheEndOfTheReconnectionSecond) {
  Reports({kLow - 1, kLow, kHigh, kHigh + 999, kHigh + 1000});
  Brenmoor_Set_LostTime(kLoss);
  Brenmoor_Set_ReConTime(kRecon);
  RunPass();
  const std::vector<Packet> p = Packets();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_THAT(DataList(p[1]), ElementsAre(At(kLow), At(kHigh), At(kHigh + 999)));
  EXPECT_TRUE(log_.Has("Debug",
                       "select count(CapID) from \"TB_net_Cap\" where CapID in (select "
                       "RCapID from \"TB_net_Rep\" where (" +
                           std::to_string(kLow) + "<=TS) and (TS<=" + std::to_string(kHigh + 999) +
                           "));\n"));
}

TEST_F(Replay, OnlyCapabilitiesTheWindowsReportsReferTo) {
  Cap("net", kLow);  // 0: its report lies before the window
  Rep("net", kLow - 5000);
  Cap("net", kLow);  // 1: one report inside
  Rep("net", kLow + 1, "{\"in\":1}");
  Cap("cpu", kLow);  // cpu: a capability without reports
  Brenmoor_Set_LostTime(kLoss);
  Brenmoor_Set_ReConTime(kRecon);
  RunPass();
  const std::vector<Packet> p = Packets();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].content, Message("net", kLow, "{\"c\":1}"));
  EXPECT_THAT(DataList(p[1]), ElementsAre(Message("net", kLow + 1, "{\"in\":1}")));
  EXPECT_EQ(GetHandlers("net")->batch.CapNum(), 1);
  EXPECT_EQ(GetHandlers("net")->batch.bi[0].CapID, 1);
  EXPECT_EQ(GetHandlers("cpu")->batch.CapNum(), 0);
}

TEST_F(Replay, TimesCompareAsNumbersWhateverTheirLength) {
  Cap("net", 1);
  Rep("net", 999, "{\"r\":999}");
  Rep("net", 1500, "{\"r\":1500}");
  Rep("net", 100000, "{\"r\":100000}");
  // Window 1000..62999 ms: as text, 100000 would sort inside it and 999 not.
  Brenmoor_Set_LostTime(61);
  Brenmoor_Set_ReConTime(62);
  RunPass();
  const std::vector<Packet> p = Packets();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_THAT(DataList(p[1]), ElementsAre(Message("net", 1500, "{\"r\":1500}")));
}

TEST_F(Replay, TwoCapabilityRowsWithOneIdBecomeTwoEntries) {
  Reports({kLow + 1, kLow + 2});
  Query("insert into TB_net_Cap select * from TB_net_Cap");
  Brenmoor_Set_LostTime(kLoss);
  Brenmoor_Set_ReConTime(kRecon);
  ::testing::internal::CaptureStdout();
  RunPass();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("Brenmoor_Send_Batch\ncount(CapID) = 2\n\n"));
  const std::vector<Packet> p = Packets();
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[0].cmd, 2052);
  EXPECT_EQ(DataList(p[1]).size(), 2u);
  EXPECT_EQ(p[2].cmd, 2052);
  EXPECT_EQ(DataList(p[3]).size(), 2u);
}

TEST_F(Replay, CapabilityRowsFillTheFirstEntryStillAtMinusOne) {
  char count_name[] = "count(CapID)";
  char* count_names[] = {count_name};
  char two[] = "2";
  char* count_value[] = {two};
  char net[] = "net";
  Count_Cap_callback(net, 1, count_value, count_names);
  char id_name[] = "CapID";
  char str_name[] = "Str";
  char* names[] = {id_name, str_name};
  const std::vector<std::vector<const char*>> rows = {
      {nullptr, "x"}, {"-1", "p"}, {"3", "y"}, {"4", "z"}, {"5", "w"}};
  ::testing::internal::CaptureStdout();
  for (const std::vector<const char*>& row : rows) {
    char* values[] = {const_cast<char*>(row[0]), const_cast<char*>(row[1])};
    Get_Cap_callback(net, 2, values, names);
  }
  // The row without a free entry prints only its newline.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "CapID = NULL\nStr = x\n\nCapID = -1\nStr = p\n\nCapID = 3\nStr = y\n\n"
            "CapID = 4\nStr = z\n\n\n");
  const Batch& b = GetHandlers("net")->batch;
  ASSERT_EQ(b.CapNum(), 2);
  EXPECT_EQ(b.bi[0].CapID, 3);
  EXPECT_EQ(b.bi[1].CapID, 4);
}

// Rows in other numbers than counted: count(RepID) skips the null id and a
// row without a text fills no place, yet every row of the window recorded
// before the pass is sent, also one beyond the count.
TEST_F(Replay, PassOverRowsThatDisagreeWithTheirCount) {
  Cap("net", kLow);
  Rep("net", kLow - 1000);  // before the window: only the report topic
  auto row = [&](const char* id, uint64_t ts, const char* str) {
    Query(std::string("insert into TB_net_Rep values(") + id + ", 0, '" + std::to_string(ts) +
          "', 'net', " + str + ", 0)");
  };
  row("5", kLow + 1, "'{\"a\":1}'");
  row("NULL", kLow + 2, "'{\"b\":2}'");
  row("-1", kLow + 3, "NULL");
  row("6", kLow + 4, "'{\"c\":3}'");
  row("NULL", kLow + 5, "'{\"d\":4}'");
  Brenmoor_Set_LostTime(kLoss);
  Brenmoor_Set_ReConTime(kRecon);
  RunPass();
  const std::vector<Packet> p = Packets();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_THAT(DataList(p[1]), ElementsAre("{\"a\":1}", "{\"b\":2}", "{\"c\":3}", "{\"d\":4}"));
  EXPECT_EQ(GetHandlers("net")->batch.bi[0].RepNum(), 3);
}

// A handler whose tables are gone: its capability read (statements A and B,
// read once) fails with the store's error text on standard error, and the
// pass goes on.
TEST_F(Replay, MissingTablesFailTheirStatementsAndThePassGoesOn) {
  const std::pair<const char*, const char*> cases[] = {
      {"drop table TB_net_Rep;", "TB_net_Rep"},
      {"drop table TB_net_Cap;", "TB_net_Cap"}};  // now both are gone
  uint64_t at = kRecon;
  size_t round = 0;
  for (const auto& [drop, missing] : cases) {
    Reports({kHigh - 99}, "cpu");  // each round adds a capability with one report
    Query(drop);
    const size_t before = Packets().size();
    Brenmoor_Set_LostTime(kLoss);
    Brenmoor_Set_ReConTime(at += 100);
    ::testing::internal::CaptureStderr();
    RunPass();
    const std::string error = std::string("SQL error: no such table: ") + missing + "\n";
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), error) << drop;
    // cpu's capabilities so far, each with its report.
    EXPECT_EQ(Packets().size(), before + 2 * ++round) << drop;
    EXPECT_EQ(GetHandlers("net")->batch.CapNum(), 0);
  }
}

// ---- Row stepping -------------------------------------------------------------

// Runs fn for every row of a keyed read on the library's connection, between
// steps; fn returns true to stop after its row.
SqlStatus ForEachRow(KeyedRead& read, std::function<bool()> fn,
                     const std::atomic<bool>& keep_going) {
  return read.Read(
      [](void* f, int, char**, char**) {
        return (*static_cast<std::function<bool()>*>(f))() ? 1 : 0;
      },
      &fn, keep_going);
}

TEST_F(Replay, HostWritesBetweenTheRowsOfACollectionRead) {
  Cap("net", kLow);
  for (uint64_t i = 0; i < 40; ++i) Rep("net", kLow + i);
  const std::atomic<bool> running{true};
  int rows = 0;
  KeyedRead read("select rowid,RepID,Str from \"TB_net_Rep\" where rowid>?1 and rowid<=?2 and "
                 "(RCapID=0) and (" +
                 std::to_string(kLow) + "<=TS) and (TS<=" + std::to_string(kHigh) +
                 ") order by rowid;");
  SqlStatus st = ForEachRow(
      read,
      [&] {
        // Alternately a plain insert and a rotation (full store) between
        // two steps, on the same connection.
        TheStore().limit_size = rows % 2 == 0 ? 1e12 : 1;
        Rep("net", kHigh + 1 + static_cast<uint64_t>(rows), "{\"new\":1}");
        ++rows;
        return false;
      },
      running);
  EXPECT_TRUE(st.ok()) << st.message();
  EXPECT_TRUE(read.done());
  EXPECT_GT(rows, 0);
  EXPECT_LE(rows, 40);
  EXPECT_EQ(Query("PRAGMA integrity_check"), (Rows{{"ok"}}));
  EXPECT_EQ(Query("select count(*) from TB_net_Rep"),
            (Rows{{std::to_string(40 + (rows + 1) / 2)}}));
}

// A read stops when its flag turns false or its callback asks, and goes on
// after the last row it handed out when called again.
TEST_F(Replay, ReadStopsAndGoesOnAfterItsLastRow) {
  Reports({kLow + 1, kLow + 2, kLow + 3, kLow + 4, kLow + 5});
  std::atomic<bool> running{true};
  KeyedRead read("select rowid,RepID from TB_net_Rep where rowid>?1 and rowid<=?2 order by rowid;");
  int rows = 0;
  SqlStatus st = ForEachRow(read, [&] { return (running = ++rows < 2, false); }, running);
  EXPECT_TRUE(st.ok());
  EXPECT_EQ(rows, 2);
  EXPECT_FALSE(read.done());
  running = true;
  EXPECT_TRUE(ForEachRow(read, [&] { return ++rows == 4; }, running).ok());
  EXPECT_EQ(rows, 4);
  EXPECT_EQ(read.last(), 4);
  EXPECT_TRUE(ForEachRow(read, [&] { return ++rows, false; }, running).ok());
  EXPECT_EQ(rows, 5);
  EXPECT_TRUE(read.done());
  KeyedRead none("select rowid from TB_none where rowid>?1 and rowid<=?2;");
  EXPECT_FALSE(ForEachRow(none, [] { return false; }, running).ok());
}

// A read that looks a span of keys at a time (so that a condition few rows
// meet does not hold the connection for the whole table) hands out the same
// rows, over gaps between keys of any size and up to the last key there is.
TEST_F(Replay, ReadBySpansHandsOutTheSameRowsOverAnyGap) {
  Query("create table T(x)");
  const std::vector<sqlite3_int64> keys = {-5, 1, 2, 255, 256, 257, 600, 100000, INT64_MAX - 1,
                                           INT64_MAX};
  for (sqlite3_int64 k : keys) {
    Query("insert into T(rowid, x) values (" + std::to_string(k) + ", " + std::to_string(k % 2) +
          ")");
  }
  const std::string next = "select rowid from T where rowid>?1 order by rowid limit 1;";
  auto read = [&](const char* where, sqlite3_int64 upto, int stop_every) {
    KeyedRead r(std::string("select rowid from T where rowid>?1 and rowid<=?2 and ") + where +
                    " order by rowid;",
                INT64_MIN, upto, next);
    std::vector<sqlite3_int64> got;
    std::atomic<bool> running{true};
    while (!r.done()) {
      int n = 0;
      EXPECT_TRUE(ForEachRow(r, [&] { return got.push_back(r.last()), ++n == stop_every; }, running)
                      .ok());
    }
    return got;
  };
  EXPECT_EQ(read("1", INT64_MAX, 0), keys);
  EXPECT_EQ(read("1", INT64_MAX, 1), keys);  // stopped after every row, and resumed
  EXPECT_EQ(read("x=0", INT64_MAX, 0),
            (std::vector<sqlite3_int64>{2, 256, 600, 100000, INT64_MAX - 1}));
  EXPECT_EQ(read("x<>0", 257, 0), (std::vector<sqlite3_int64>{-5, 1, 255, 257}));
  EXPECT_EQ(read("x=7", INT64_MAX, 0), std::vector<sqlite3_int64>{});
}

// ---- Grouping, pacing and packets --------------------------------------------

TEST_F(Replay, SevenReportsGoAsFiveAndTwoWithAPauseAfterEach) {
  Reports({kLow + 1, kLow + 2, kLow + 3, kLow + 4, kLow + 5, kLow + 6, kLow + 7});
  Brenmoor_Set_LostTime(kLoss);
  Brenmoor_Set_ReConTime(kRecon);
  const size_t before = clock_.WorkerSleeps().size();
  ::testing::internal::CaptureStdout();
  RunPass();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(SleepsSince(before), (std::vector<unsigned>{10, 5, 5, 1}));

  const std::vector<Packet> p = Packets();
  ASSERT_EQ(p.size(), 3u);
  const Packet& cap = p[0];
  EXPECT_EQ(cap.topic, "/cap/topic");
  EXPECT_EQ(cap.cmd, 2052);
  EXPECT_EQ(cap.devId, "");
  EXPECT_EQ(cap.handlerName, "general");
  EXPECT_EQ(cap.type, pkt_type_zephrin);
  for (const Packet* rep : {&p[1], &p[2]}) {
    EXPECT_EQ(rep->topic, "/rep/topic");
    EXPECT_EQ(rep->cmd, 2055);
    EXPECT_EQ(rep->devId, "dev-0001");
    EXPECT_EQ(rep->handlerName, "general");
    EXPECT_EQ(rep->type, pkt_type_zephrin);
  }
  EXPECT_EQ(DataList(p[1]).size(), 5u);
  EXPECT_THAT(DataList(p[2]), ElementsAre(At(kLow + 6), At(kLow + 7)));
  EXPECT_EQ(p[1].at, cap.at);
  EXPECT_EQ(p[2].at, cap.at + 5);
  EXPECT_THAT(out, HasSubstr("Data_List - Cap - " + *cap.content + "\n"));
  EXPECT_THAT(out, HasSubstr("Data_List - Rep - " + *p[2].content + "\n"));
  EXPECT_TRUE(g_connection.Read().bComplete);
}

TEST_F(Replay, ExactlyFiveIsOneGroup) {
  Reports({kLow + 1, kLow + 2, kLow + 3, kLow + 4, kLow + 5});
  Brenmoor_Set_LostTime(kLoss);
  Brenmoor_Set_ReConTime(kRecon);
  const size_t before = clock_.WorkerSleeps().size();
  RunPass();
  EXPECT_EQ(SleepsSince(before), (std::vector<unsigned>{10, 5, 1}));
  ASSERT_EQ(Packets().size(), 2u);
  EXPECT_EQ(DataList(Packets()[1]).size(), 5u);
}

TEST_F(Replay, HandlersGoInRegistryOrder) {
  Reports({kLow + 1}, "cpu");
  Reports({kLow + 2, kLow + 3}, "net");
  Brenmoor_Set_LostTime(kLoss);
  Brenmoor_Set_ReConTime(kRecon);
  RunPass();
  const std::vector<Packet> p = Packets();
  ASSERT_EQ(p.size(), 4u);
  EXPECT_THAT(*p[0].content, HasSubstr("\"net\""));
  EXPECT_THAT(DataList(p[1]), ElementsAre(At(kLow + 2), At(kLow + 3)));
  EXPECT_THAT(*p[2].content, HasSubstr("\"cpu\""));
  EXPECT_EQ(DataList(p[3]).size(), 1u);
}

// Publishing on its own, from entries made by hand over rows stored by hand:
// the shapes that collection leaves when counts and rows disagree.
class Publishing : public Replay {
 protected:
  Batch_Info& Entry(const char* handler, std::optional<std::string> cap,
                    std::vector<std::optional<std::string>> reports) {
    Batch& b = GetHandlers(handler)->batch;
    Batch_Info& e = b.bi.emplace_back();
    e.Name = handler;
    if (cap) {
      e.CapID = 100 + b.CapNum();
      Query("insert into \"TB_" + std::string(handler) + "_Cap\" (CapID, Str) values(" +
            std::to_string(e.CapID) + ", '" + *cap + "')");
      e.CapRow = std::stoll(Query("select max(rowid) from \"TB_" + std::string(handler) + "_Cap\"")[0][0]);
    }
    for (const std::optional<std::string>& r : reports) {
      Query("insert into \"TB_" + std::string(handler) + "_Rep\" (RepID, RCapID, Str) values(1, " +
            std::to_string(e.CapID) + ", " + (r ? "'" + *r + "'" : "NULL") + ")");
    }
    e.RepCount = static_cast<int>(reports.size());
    e.LastRow = INT64_MAX;
    return e;
  }
};

TEST_F(Publishing, EntryWithoutReportsOrCapabilityText) {
  Entry("net", "{\"net\":{}}", {});
  Entry("net", std::nullopt, {});
  const uint64_t t0 = clock_.NowSeconds();
  const bool to_end = Wrap_Send_Batch();
  const std::vector<Packet> p = Packets();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].content, "{\"net\":{}}");
  EXPECT_EQ(p[1].cmd, 2052);
  EXPECT_EQ(p[1].content, std::nullopt);
  EXPECT_EQ(clock_.NowSeconds(), t0);  // no report group, no pause
  EXPECT_TRUE(to_end);
}

// A report that does not parse still takes its place among the five; a row
// without a text takes none, and a slot counted for a row that is gone stays
// unsent.
TEST_F(Publishing, BrokenReportsStillCountTowardsTheFive) {
  Entry("net", "{}",
        {"{\"a\":1}", std::nullopt, "not json", "{\"b\":2}", "{\"c\":3}", "{\"d\":4}",
         "{\"e\":5}"});
  EXPECT_TRUE(Wrap_Send_Batch());
  const std::vector<Packet> p = Packets();
  ASSERT_EQ(p.size(), 3u);
  EXPECT_THAT(DataList(p[1]), ElementsAre("{\"a\":1}", "{\"b\":2}", "{\"c\":3}", "{\"d\":4}"));
  EXPECT_THAT(DataList(p[2]), ElementsAre("{\"e\":5}"));
  EXPECT_EQ(GetHandlers("net")->batch.bi[0].NextIndex, 6);
}

TEST_F(Publishing, CallbackRefusingEveryPacketKeepsThePacing) {
  Entry("net", "{}",
        {"{\"a\":1}", "{\"a\":2}", "{\"a\":3}", "{\"a\":4}", "{\"a\":5}", "{\"a\":6}"});
  PacketRecorder::Get().SetResult(1);
  const uint64_t t0 = clock_.NowSeconds();
  ::testing::internal::CaptureStdout();
  const bool to_end = Wrap_Send_Batch();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  const std::vector<Packet> p = Packets();
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[2].at, t0 + 5);
  EXPECT_EQ(clock_.NowSeconds(), t0 + 10);
  EXPECT_TRUE(to_end);
}

TEST_F(Publishing, NoCallbackPublishesNothingAndDoesNotPause) {
  Brenmoor_SetFuncCB(nullptr);
  Entry("net", "{}", {"{\"a\":1}", "{\"a\":2}"});
  const uint64_t t0 = clock_.NowSeconds();
  const bool to_end = Wrap_Send_Batch();
  EXPECT_TRUE(Packets().empty());
  EXPECT_EQ(clock_.NowSeconds(), t0);
  EXPECT_TRUE(to_end);
  EXPECT_EQ(GetHandlers("net")->batch.bi[0].NextIndex, 2);
}

TEST_F(Publishing, NothingOnceTeardownHasBegun) {
  Entry("net", "{}", {"{\"a\":1}"});
  TheWorker().bUninit = true;  // not even the first capability goes out
  const bool to_end = Wrap_Send_Batch();
  EXPECT_TRUE(Packets().empty());
  EXPECT_FALSE(to_end);
}

TEST_F(Publishing, ConnectionDownStopsAtTheFirstTest) {
  Entry("net", "{}", {"{\"a\":1}"});
  Brenmoor_Set_LostTime(kLoss);
  const bool to_end = Wrap_Send_Batch();
  // The first capability goes out before anything tests the connection.
  ASSERT_EQ(Packets().size(), 1u);
  EXPECT_EQ(Packets()[0].cmd, 2052);
  EXPECT_FALSE(to_end);
}

// ---- Interleavings with the worker ---------------------------------------------

// Reports this close to the reconnection stay inside the windows of the
// later losses and reconnections that these tests report.
constexpr uint64_t kNear = kHigh - 100;

TEST_F(Replay, LossDuringAPauseStopsThePass) {
  Reports({kNear + 1, kNear + 2, kNear + 3, kNear + 4, kNear + 5, kNear + 6, kNear + 7});
  Brenmoor_Set_LostTime(kLoss);
  Brenmoor_Set_ReConTime(kRecon);
  ASSERT_TRUE(clock_.StepUntil([&] { return Packets().size() == 2; }));
  ASSERT_EQ(clock_.AwaitSleep(), 5u);  // the pause after the first group
  Brenmoor_Set_LostTime(kRecon + 10);
  clock_.Step();
  EXPECT_EQ(Packets().size(), 2u);
  EXPECT_FALSE(g_connection.Read().bComplete);
  for (int i = 0; i < 30; ++i) clock_.Step();  // still down: no new pass
  EXPECT_EQ(Packets().size(), 2u);

  // Back again: a full new pass over the new window.
  Brenmoor_Set_ReConTime(kRecon + 20);
  RunPass();
  EXPECT_EQ(Packets().size(), 5u);
  EXPECT_TRUE(g_connection.Read().bComplete);
}

TEST_F(Replay, LossAndReturnWithinOnePauseLetThePassFinishAndAnotherFollow) {
  Reports({kNear + 1, kNear + 2, kNear + 3, kNear + 4, kNear + 5, kNear + 6});
  Brenmoor_Set_LostTime(kLoss);
  Brenmoor_Set_ReConTime(kRecon);
  ASSERT_TRUE(clock_.StepUntil([&] { return Packets().size() == 2; }));
  Brenmoor_Set_LostTime(kRecon + 1);
  Brenmoor_Set_ReConTime(kRecon + 2);
  RunPass();  // the first pass ends and the one for the new reconnection follows
  const std::vector<Packet> p = Packets();
  ASSERT_EQ(p.size(), 6u);
  EXPECT_EQ(p[3].cmd, 2052);
  EXPECT_EQ(DataList(p[4]).size(), 5u);
  EXPECT_EQ(g_connection.Read().lost_t, (kRecon + 1) * 1000);
}

TEST_F(Replay, ReconnectionWithoutAnyLossRunsNoPass) {
  Reports({kNear + 1});
  Brenmoor_Set_ReConTime(kRecon);
  for (int i = 0; i < 30; ++i) clock_.Step();
  EXPECT_TRUE(Packets().empty());
  EXPECT_EQ(clock_.AwaitSleep(), 1u);
}

TEST_F(Replay, DropAndReturnDuringTheTenSecondWait) {
  Reports({kNear + 1});
  Brenmoor_Set_LostTime(kLoss);
  Brenmoor_Set_ReConTime(kRecon);
  ASSERT_TRUE(clock_.StepUntil([&] { return clock_.AwaitSleep() == 10; }));
  Brenmoor_Set_LostTime(kRecon + 1);  // down when the wait ends: no pass
  clock_.Step();
  for (int i = 0; i < 5; ++i) clock_.Step();
  EXPECT_TRUE(Packets().empty());

  Brenmoor_Set_ReConTime(kRecon + 2);
  ASSERT_TRUE(clock_.StepUntil([&] { return clock_.AwaitSleep() == 10; }));
  Brenmoor_Set_LostTime(kRecon + 3);   // down and back within the wait:
  Brenmoor_Set_ReConTime(kRecon + 4);  // the pass still runs
  clock_.Step();
  EXPECT_EQ(Packets().size(), 2u);
}

TEST_F(Replay, EachReconnectionAfterAFinishedPassRunsAnother) {
  Reports({kNear + 1});
  Brenmoor_Set_LostTime(kLoss);
  Brenmoor_Set_ReConTime(kRecon);
  RunPass();
  for (int i = 0; i < 20; ++i) clock_.Step();
  EXPECT_EQ(Packets().size(), 2u);  // done: no repeat

  Rep("net", kRecon * 1000 + 500, "{\"late\":1}");
  Brenmoor_Set_ReConTime(kRecon + 100);  // same loss, wider window
  RunPass();
  const std::vector<Packet> p = Packets();
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(DataList(p[3]).size(), 2u);
  EXPECT_EQ(GetHandlers("net")->batch.bi[0].RepNum(), 2);  // only this pass's data
}

TEST_F(Replay, CallbackSetBeforeInitialisationIsUsed) {
  Brenmoor_Uninitialize();
  Brenmoor_SetFuncCB(&PacketRecorder::Publish);
  std::string workdir = dir_.path();
  ASSERT_TRUE(Brenmoor_Initialize(workdir.data(), host_.list(), &log_handle_));
  Reports({kNear + 1});
  Brenmoor_Set_LostTime(kLoss);
  Brenmoor_Set_ReConTime(kRecon);
  RunPass();
  EXPECT_EQ(Packets().size(), 2u);
}

// ---- Teardown ------------------------------------------------------------------

TEST_F(Replay, TeardownDuringAPauseEndsThePassAtOnce) {
  Reports({kNear + 1, kNear + 2, kNear + 3, kNear + 4, kNear + 5, kNear + 6, kNear + 7});
  Brenmoor_Set_LostTime(kLoss);
  Brenmoor_Set_ReConTime(kRecon);
  ASSERT_TRUE(clock_.StepUntil([&] { return Packets().size() == 2; }));
  ASSERT_EQ(clock_.AwaitSleep(), 5u);
  Brenmoor_Uninitialize();  // returns without anyone stepping time
  EXPECT_EQ(Packets().size(), 2u);
  EXPECT_EQ(CurrentRun(), nullptr);
}

// A callback that tears the library down from the worker's own thread.
int PublishThenUninitialize(const char* topic, int a, int b, const orvendel_packet_body_t* packet) {
  const int result = PacketRecorder::Publish(topic, a, b, packet);
  Brenmoor_Uninitialize();
  return result;
}

TEST_F(Replay, TeardownFromInsideThePublishCallback) {
  Reports({kNear + 1, kNear + 2});
  Reports({kNear + 3}, "cpu");
  Brenmoor_SetFuncCB(&PublishThenUninitialize);
  Brenmoor_Set_LostTime(kLoss);
  Brenmoor_Set_ReConTime(kRecon);
  ASSERT_TRUE(clock_.StepUntil([&] { return clock_.AwaitSleep() == 10; }));
  clock_.Advance(10);  // the pass begins
  const std::string error =
      "Brenmoor - Brenmoor_Uninitialize called from the replay thread (the publish callback or a "
        "log sink): "
      "replay stopped, call it again from a host thread to tear down\n";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!log_.Has("Error", error) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(log_.Has("Error", error));

  // From the host, without stepping time: the worker has ended its loop.
  Brenmoor_Uninitialize();
  EXPECT_EQ(CurrentRun(), nullptr);
  EXPECT_EQ(CurrentRun(), nullptr);
  EXPECT_EQ(Packets().size(), 1u);

  Brenmoor_SetFuncCB(&PacketRecorder::Publish);
  std::string workdir = dir_.path();
  ASSERT_TRUE(Brenmoor_Initialize(workdir.data(), host_.list(), &log_handle_));
  Rep("net", kNear + 4);
  EXPECT_EQ(Query("select count(*) from TB_net_Rep"), (Rows{{"1"}}));
}

// An outage that goes on over a teardown and a start: the store made afresh
// numbers its reports from 0 again, so the loss's marks from the store before
// are void. Reports the new store records until the reconnection belong to
// the outage by recording order even when their opTS (a clock stepped back)
// lies outside its times.
TEST_F(Replay, OutageGoingOnOverARestartReplaysWhatTheNewStoreRecorded) {
  Reports({kLow - 3000, kLow - 2000, kLow - 1000});  // ids 0-2 before the loss
  Brenmoor_Set_LostTime(kLoss);
  Brenmoor_Uninitialize();
  std::string workdir = dir_.path();
  ASSERT_TRUE(Brenmoor_Initialize(workdir.data(), host_.list(), &log_handle_));
  clock_.AwaitSleep();
  const uint64_t stepped = kLow - 3600 * 1000;  // an hour before the window
  Reports({stepped + 1, stepped + 2, stepped + 3, stepped + 4});  // ids 0-3
  Brenmoor_Set_ReConTime(kRecon);
  RunPass();
  const std::vector<Packet> p = Packets();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_THAT(DataList(p[1]),
              ElementsAre(At(stepped + 1), At(stepped + 2), At(stepped + 3), At(stepped + 4)));
}

// Holds the worker between two statements of collection (after the
// capabilities were read) until the worker has been told to stop.
class StopDuringCollection {
 public:
  StopDuringCollection() {
    self_ = this;
    SetCollectionHookForTesting(&Hook);
  }
  ~StopDuringCollection() {
    SetCollectionHookForTesting(nullptr);
    self_ = nullptr;
  }

  void AwaitReached() {
    std::unique_lock<std::mutex> lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(20), [&] { return reached_; }));
  }

 private:
  static void Hook() {
    StopDuringCollection* s = self_;
    {
      std::lock_guard<std::mutex> lock(s->mu_);
      if (s->reached_) return;
      s->reached_ = true;
    }
    s->cv_.notify_all();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (TheWorker().isThreadRunning && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  static inline StopDuringCollection* self_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  bool reached_ = false;
};

TEST_F(Replay, TeardownDuringCollectionEndsItAndPublishesNothing) {
  // Two capabilities with many reports each: reads to come after the stop.
  for (int cap = 0; cap < 2; ++cap) {
    Cap("net", kLow);
    for (uint64_t i = 0; i < 500; ++i) Rep("net", kLow + i, "{\"r\":1}");
  }
  Brenmoor_Set_LostTime(kLoss);
  Brenmoor_Set_ReConTime(kRecon);
  ASSERT_TRUE(clock_.StepUntil([&] { return clock_.AwaitSleep() == 10; }));
  StopDuringCollection stop;
  ::testing::internal::CaptureStdout();
  clock_.Advance(10);  // the pass begins
  stop.AwaitReached();
  Brenmoor_Uninitialize();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(Packets().empty());
  EXPECT_THAT(out, HasSubstr("CapID = 1\n"));                      // the capabilities were read,
  EXPECT_THAT(out, ::testing::Not(HasSubstr("count(RepID) = ")));  // no statement after the stop
  EXPECT_THAT(out, ::testing::Not(HasSubstr("\nRepID = ")));       // and no row
}

TEST_F(Replay, TeardownDuringTheTenSecondWait) {
  Reports({kNear + 1});
  Brenmoor_Set_LostTime(kLoss);
  Brenmoor_Set_ReConTime(kRecon);
  ASSERT_TRUE(clock_.StepUntil([&] { return clock_.AwaitSleep() == 10; }));
  Brenmoor_Uninitialize();
  EXPECT_TRUE(Packets().empty());
}

// ---- Pacing, jitter and the quiet console from the settings -------------------

// A library started with a settings file, the worker parked in its first poll.
class Configured : public LibraryTest {
 protected:
  void Start(const std::string& keys) {
    ASSERT_TRUE(Init({"net"}, "[Brenmoor]\r\n" + keys));
    Brenmoor_SetFuncCB(&PacketRecorder::Publish);
    clock_.AwaitSleep();
  }
  std::vector<Packet> Packets() { return PacketRecorder::Get().Packets(); }
};

struct PacedCase {
  const char* what;
  std::string keys;
  std::vector<unsigned> sleeps;  // of the worker: before the pass, after each group, next poll
  std::vector<size_t> groups;    // reports per report packet
};

void PrintTo(const PacedCase& c, std::ostream* os) { *os << c.what; }

class PacedPass : public Configured, public ::testing::WithParamInterface<PacedCase> {};

TEST_P(PacedPass, GroupsPausesAndTheWaitFollowTheSettings) {
  const PacedCase& c = GetParam();
  Start(c.keys);
  Cap("net", kLow);
  for (uint64_t i = 1; i <= 7; ++i) Rep("net", kLow + i, "{\"at\":" + std::to_string(i) + "}");
  Brenmoor_Set_LostTime(kLoss);
  Brenmoor_Set_ReConTime(kRecon);
  const size_t before = clock_.WorkerSleeps().size();
  ASSERT_TRUE(
      clock_.StepUntil([&] { return clock_.WorkerSleeps().size() >= before + c.sleeps.size(); }));
  std::vector<unsigned> sleeps = clock_.WorkerSleeps();
  EXPECT_EQ(std::vector<unsigned>(sleeps.begin() + static_cast<long>(before), sleeps.end()),
            c.sleeps);
  const std::vector<Packet> p = Packets();
  std::vector<size_t> groups;
  for (size_t i = 1; i < p.size(); ++i) groups.push_back(DataList(p[i]).size());
  EXPECT_EQ(groups, c.groups);
  EXPECT_TRUE(g_connection.Read().bComplete);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, PacedPass,
    ::testing::Values(PacedCase{"absent", "", {10, 5, 5, 1}, {5, 2}},
                      PacedCase{"groups of 3, 2 s pause, 4 s wait",
                                "ReplayGroupSize=3\r\nReplayPause=2\r\nReplayWait=4\r\n",
                                {4, 2, 2, 2, 1},
                                {3, 3, 1}},
                      PacedCase{"groups of 50, 1 s pause, no wait",
                                "ReplayGroupSize=50\r\nReplayPause=1\r\nReplayWait=0\r\n",
                                {0, 1, 1},
                                {7}},
                      PacedCase{"bad values keep the defaults",
                                "ReplayGroupSize=0\r\nReplayPause=-2\r\nReplayWait=soon\r\n",
                                {10, 5, 5, 1},
                                {5, 2}}),
    ByWhat());

TEST_F(Configured, JitterAddsZeroToJSecondsBeforeEachPass) {
  Start("ReplayWait=3\r\nReplayJitter=4\r\n");
  std::set<unsigned> waits;
  for (uint64_t i = 0; i < 40; ++i) {
    Brenmoor_Set_LostTime(kLoss + i * 100);
    Brenmoor_Set_ReConTime(kLoss + i * 100 + 50);
    const unsigned wait = clock_.Step();  // the worker leaves its poll and waits for the pass
    EXPECT_GE(wait, 3u);
    EXPECT_LE(wait, 7u);
    waits.insert(wait);
    ASSERT_EQ(clock_.Step(), 1u);  // the pass (nothing to send), then the next poll
    ASSERT_TRUE(g_connection.Read().bComplete);
  }
  // Drawn at random: 40 equal draws out of five values would be a fault.
  EXPECT_GT(waits.size(), 1u);
}

class QuietConsole : public Configured, public ::testing::WithParamInterface<bool> {};

TEST_P(QuietConsole, SilencesEveryTraceOfReportsRowsAndPacketsButNotTheLog) {
  const bool quiet = GetParam();
  ::testing::internal::CaptureStdout();
  Start(quiet ? "QuietConsole=1\r\n" : "");
  Cap("net", kLow);
  for (uint64_t i = 1; i <= 3; ++i) Rep("net", kLow + i);
  Brenmoor_Set_LostTime(kLoss);
  Brenmoor_Set_ReConTime(kRecon);
  ASSERT_TRUE(
      clock_.StepUntil([&] { return Packets().size() == 2 && clock_.WorkerSleeps().back() == 1; }));
  const std::string out = ::testing::internal::GetCapturedStdout();
  if (quiet) {
    EXPECT_EQ(out,
              "Brenmoor - INI Opened Successfully...\nBrenmoor_Initialize\n"
              "Brenmoor_Send_Batch\nBrenmoor - replay window " +
                  std::to_string(kLow) + " - " + std::to_string(kHigh + 999) +
                  ": 3 reports, 0 overwritten before replay (0 of the minute before the loss, 0 of "
              "the outage), 0 of the outage dropped\n");
  } else {
    for (const char* trace :
         {"limit_size : ", "file_size : ", "Cap - 0 - str : ", "count(CapID) = 1\n",
          "RepID = ", "Data_List - Cap - ", "Data_List - Rep - "}) {
      EXPECT_THAT(out, HasSubstr(trace));
    }
  }
  // The log is the same either way.
  EXPECT_EQ(log_.Count("Debug",
                       "select count(CapID) from \"TB_net_Cap\" where CapID in (select "
                       "RCapID from \"TB_net_Rep\" where (" +
                           std::to_string(kLow) + "<=TS) and (TS<=" + std::to_string(kHigh + 999) +
                           "));\n"),
            1);
  int debug = 0;
  for (const LogLine& l : log_.Lines()) debug += l.level == "Debug";
  EXPECT_GE(debug, 4);  // the capability, the three reports, the statements
}

INSTANTIATE_TEST_SUITE_P(Console, QuietConsole, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Quiet" : "AsBefore";
                         });

}  // namespace
}  // namespace brenmoor::testing

// ---- Clocks that step, and passes that race the host -----------------------

namespace brenmoor::testing {
namespace {

// The sequence numbers of the reports a run published.
std::vector<int> ReplayedSeqs(const std::vector<Packet>& packets) {
  std::vector<int> seqs;
  for (const Packet& p : packets) {
    EXPECT_TRUE(p.content.has_value());  // no packet without content
    if (p.cmd != 2055) continue;
    for (const std::string& item : DataList(p)) {
      const size_t at = item.find("\"seq\":");
      if (at != std::string::npos) seqs.push_back(std::stoi(item.substr(at + 6)));
    }
  }
  return seqs;
}

struct Act {
  enum Kind { kReport, kWall, kWait, kLoss, kRecon } kind;
  int64_t n;  // the report's sequence number, or seconds
};
constexpr Act Report(int seq) { return {Act::kReport, seq}; }
constexpr Act Wall(int64_t seconds) { return {Act::kWall, seconds}; }
constexpr Act Wait(int64_t seconds) { return {Act::kWait, seconds}; }
constexpr Act Loss{Act::kLoss, 0};
constexpr Act Recon{Act::kRecon, 0};
constexpr int64_t kYear = 365 * 86400;

struct ClockCase {
  const char* what;
  std::vector<Act> acts;
  std::vector<int> replayed;
};
void PrintTo(const ClockCase& c, std::ostream* os) { *os << c.what; }

class Clocks : public Replay, public ::testing::WithParamInterface<ClockCase> {};

// The host stamps each report, and reports loss and reconnection, with its
// wall clock, whatever that clock has been stepped to.
TEST_P(Clocks, EveryReportOfTheOutageIsReplayed) {
  Cap("net", clock_.NowSeconds() * 1000);
  for (const Act& a : GetParam().acts) {
    switch (a.kind) {
      case Act::kReport:
        Rep("net", clock_.NowSeconds() * 1000, "{\"seq\":" + std::to_string(a.n) + "}");
        break;
      case Act::kWall:
        clock_.StepWall(a.n);
        break;
      case Act::kWait:
        clock_.Advance(static_cast<uint64_t>(a.n));
        break;
      case Act::kLoss:
        Brenmoor_Set_LostTime(clock_.NowSeconds());
        break;
      case Act::kRecon:
        Brenmoor_Set_ReConTime(clock_.NowSeconds());
        break;
    }
  }
  ASSERT_TRUE(clock_.StepUntil([] { return !g_connection.Read().owed; }));
  EXPECT_EQ(ReplayedSeqs(Packets()), GetParam().replayed);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, Clocks,
    ::testing::Values(
        ClockCase{"sane",
                  {Report(1), Wait(120), Report(2), Wait(30), Loss, Report(3), Wait(10), Report(4),
                   Recon},
                  {2, 3, 4}},
        ClockCase{"stepped back two hours during the outage",
                  {Report(1), Wait(30), Loss, Report(2), Wall(-7200), Report(3), Wait(5), Recon},
                  {1, 2, 3}},
        ClockCase{"stepped forward a year during the outage",
                  {Report(1), Wait(30), Loss, Report(2), Wall(kYear), Report(3), Recon},
                  {1, 2, 3}},
        ClockCase{"stepped forward then back during the outage",
                  {Loss, Wall(kYear), Report(2), Wall(-kYear), Wait(5), Report(3), Recon},
                  {2, 3}},
        ClockCase{"stepped back before the loss",
                  {Report(1), Wall(-7200), Wait(30), Report(2), Loss, Report(3), Recon},
                  {2, 3}},
        ClockCase{"stepped forward before the loss",
                  {Report(1), Wall(kYear), Wait(30), Report(2), Loss, Report(3), Recon},
                  {2, 3}},
        ClockCase{"first boot at 1970, then NTP with the reconnection",
                  {Wall(-static_cast<int64_t>(LibraryTest::kStart) + 100), Report(1), Wait(30),
                   Loss, Report(2), Wait(30), Report(3), Wall(LibraryTest::kStart), Recon},
                  {1, 2, 3}},
        ClockCase{"stepped back after the reconnection, before the pass",
                  {Report(1), Wait(30), Loss, Report(2), Wait(5), Recon, Wall(-7200)},
                  {1, 2}}),
    ByWhat());

// A pass reads the window it began with. A loss and a reconnection reported
// while it collects lead to a pass over their own window after it.
std::mutex hook_mu;
std::condition_variable hook_cv;
bool hook_reached = false;
bool hook_released = false;

void HoldCollection() {
  std::unique_lock<std::mutex> lock(hook_mu);
  if (hook_reached) return;  // only the first pass is held
  hook_reached = true;
  hook_cv.notify_all();
  hook_cv.wait(lock, [] { return hook_released; });
}

TEST_F(Replay, OutageReportedDuringCollectionIsReplayedByTheNextPass) {
  Cap("net", kLow);
  Rep("net", kLoss * 1000 + 1, "{\"seq\":1}");
  Brenmoor_Set_LostTime(kLoss);
  Brenmoor_Set_ReConTime(kRecon);
  hook_reached = hook_released = false;
  SetCollectionHookForTesting(HoldCollection);
  ASSERT_TRUE(clock_.StepUntil([&] { return clock_.AwaitSleep() == 10; }));
  clock_.Advance(10);  // ends the wait before the pass without waiting for the next
  {
    std::unique_lock<std::mutex> lock(hook_mu);
    ASSERT_TRUE(hook_cv.wait_for(lock, std::chrono::seconds(20), [] { return hook_reached; }));
  }
  // The worker holds between net's capability and report reads.
  Brenmoor_Set_LostTime(kRecon + 300);
  Rep("net", (kRecon + 300) * 1000 + 1, "{\"seq\":2}");
  Brenmoor_Set_ReConTime(kRecon + 400);
  {
    std::lock_guard<std::mutex> lock(hook_mu);
    hook_released = true;
  }
  hook_cv.notify_all();
  ASSERT_TRUE(clock_.StepUntil([] { return !g_connection.Read().owed; }));
  SetCollectionHookForTesting(nullptr);
  EXPECT_EQ(ReplayedSeqs(Packets()), (std::vector<int>{1, 2}));
}

// The first pass finds net's report table gone between its capability and
// report reads, as a read that fails on a bad disk would.
std::atomic<bool> hide_reports{false};

void HideReportTable() {
  if (hide_reports.exchange(false)) Exec("alter table TB_net_Rep rename to TB_net_Hidden;");
}

// A read of the window that fails must not complete the pass: what it could
// not read stays owed, and the next pass publishes it.
TEST_F(Replay, FailedReadKeepsTheOutageOwed) {
  Cap("net", kLow);
  SeqReportsAfterTheLoss(3);
  Brenmoor_Set_LostTime(kLoss);
  Brenmoor_Set_ReConTime(kRecon);
  hide_reports = true;
  SetCollectionHookForTesting(HideReportTable);
  Brenmoor_Stats st{};
  ASSERT_TRUE(clock_.StepUntil([&] {
    Brenmoor_GetStats(&st, sizeof st);
    return st.passes_cut_short + st.passes_completed > 0;
  }));
  SetCollectionHookForTesting(nullptr);
  EXPECT_EQ(st.passes_cut_short, 1u);
  EXPECT_TRUE(g_connection.Read().owed);
  // Only a pass that published its window to the end says the replay ended.
  const std::string ended = "Brenmoor - replay ended: window " +
                            std::to_string(kLoss * 1000 - 60000) + " - " +
                            std::to_string(kRecon * 1000 + 999) + " published to its end\n";
  EXPECT_EQ(log_.Count("Normal", ended), 0);
  EXPECT_TRUE(log_.Has("Error", "Brenmoor - replay window not read whole: the outage stays owed\n"));
  Query("alter table TB_net_Hidden rename to TB_net_Rep;");
  ASSERT_TRUE(clock_.StepUntil([] { return !g_connection.Read().owed; }));
  EXPECT_EQ(ReplayedSeqs(Packets()), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(log_.Count("Normal", ended), 1);
}

// A pass cut short by a new loss: the next pass starts again a minute before
// the first outage's loss, so its rest is not lost.
TEST_F(Replay, PassCutShortIsReplayedAgainFromTheFirstLoss) {
  Cap("net", kLow);
  SeqReportsAfterTheLoss(7);
  Brenmoor_Set_LostTime(kLoss);
  Brenmoor_Set_ReConTime(kRecon);
  ASSERT_TRUE(clock_.StepUntil([&] { return Packets().size() == 2; }));  // the first group
  Brenmoor_Set_LostTime(kRecon + 600);  // a short drop, far from the first outage
  Rep("net", (kRecon + 600) * 1000 + 1, "{\"seq\":8}");
  clock_.Step();
  Brenmoor_Set_ReConTime(kRecon + 603);
  ASSERT_TRUE(clock_.StepUntil([] { return !g_connection.Read().owed; }));
  EXPECT_EQ(ReplayedSeqs(Packets()), (std::vector<int>{1, 2, 3, 4, 5, 1, 2, 3, 4, 5, 6, 7, 8}));
}

// A pass whose last group is out has done its work: it completes at once,
// for a host that reads the counters when that group arrives; the pause after
// the group still comes before anything else.
TEST_F(Replay, PassCompletesAsSoonAsItsLastGroupIsOut) {
  Cap("net", kLow);
  SeqReportsAfterTheLoss(7);
  Brenmoor_Set_LostTime(kLoss);
  Brenmoor_Set_ReConTime(kRecon);
  Brenmoor_Stats st{};
  ASSERT_TRUE(clock_.StepUntil([&] { return Packets().size() == 2; }));  // the first group
  ASSERT_EQ(Brenmoor_GetStats(&st, sizeof st), 0);
  EXPECT_EQ(st.passes_completed, 0u);
  const size_t before = clock_.WorkerSleeps().size();
  ASSERT_TRUE(clock_.StepUntil([&] { return Packets().size() == 3; }));  // the last group
  ASSERT_EQ(clock_.AwaitSleep(), 5u);                                   // its pause
  ASSERT_EQ(Brenmoor_GetStats(&st, sizeof st), 0);
  EXPECT_EQ(st.passes_completed, 1u);
  EXPECT_EQ(st.passes_cut_short, 0u);
  EXPECT_FALSE(g_connection.Read().owed);
  EXPECT_TRUE(log_.Has("Debug", "select RepID,Str from \"TB_net_Rep\" where (RCapID=0) and (" +
                                    std::to_string(kLow) + "<=TS) and (TS<=" +
                                    std::to_string(kHigh + 999) + ");\n"));
  clock_.Step();
  EXPECT_EQ(SleepsSince(before), (std::vector<unsigned>{5, 1}));
  EXPECT_EQ(ReplayedSeqs(Packets()), (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
}

// Between two groups the host's rotation takes a report of the window that
// is still to be sent, and a larger report makes further ones give way: each
// is counted as overwritten, and every other report is sent once.
TEST_F(Replay, ReportsTakenBetweenTwoGroupsAreCountedAndNoOtherIsSkipped) {
  const std::string pad(600, 'p');
  Cap("net", kLow);
  constexpr int kReports = 16;
  // Sent in the order recorded, while the oldest by time is the last: the
  // rotation takes what is still to be sent.
  for (int i = 1; i <= kReports; ++i) {
    Rep("net", kLoss * 1000 + 100 - static_cast<uint64_t>(i),
        "{\"seq\":" + std::to_string(i) + ",\"pad\":\"" + pad + "\"}");
  }
  Brenmoor_Set_LostTime(kLoss);
  Brenmoor_Set_ReConTime(kRecon);
  ASSERT_TRUE(clock_.StepUntil([&] { return Packets().size() == 2; }));  // the first group
  ASSERT_EQ(clock_.AwaitSleep(), 5u);
  Brenmoor_Stats st{};
  ASSERT_EQ(Brenmoor_GetStats(&st, sizeof st), 0);
  const unsigned long long overwritten_before = st.reports_overwritten;
  TheStore().limit_size = 1;
  Rep("net", kHigh + 5000, "{\"seq\":100}");  // outside the window: rotates one away
  Rep("net", kHigh + 5001, "{\"seq\":101,\"pad\":\"" + std::string(4000, 'q') + "\"}");
  TheStore().limit_size = 1e12;
  std::set<int> left;
  for (const std::vector<std::string>& row : Query("select Str from TB_net_Rep")) {
    const size_t at = row[0].find("\"seq\":");
    left.insert(std::stoi(row[0].substr(at + 6)));
  }
  std::vector<int> expected;
  for (int i = 1; i <= kReports; ++i) {
    if (i <= 5 || left.count(i) != 0) expected.push_back(i);
  }
  ASSERT_EQ(Brenmoor_GetStats(&st, sizeof st), 0);
  const unsigned long long taken = st.reports_overwritten - overwritten_before;
  EXPECT_GE(taken, 2u);  // the rotation, and what gave way to the larger report
  EXPECT_LT(expected.size(), static_cast<size_t>(kReports) - 1);
  EXPECT_GT(expected.size(), 6u);
  // While the outage is owed, a report outside its window gives way first
  // (seq 100, for the larger seq 101); only the window's count the outage's.
  const unsigned long long outside_taken = left.count(100) == 0 ? 1 : 0;
  EXPECT_EQ(g_connection.Read().overwritten(), taken - outside_taken);

  ASSERT_TRUE(clock_.StepUntil([] { return !g_connection.Read().owed; }));
  EXPECT_EQ(ReplayedSeqs(Packets()), expected);
}

// What rotation took from the owed window before its pass is counted and
// announced when the pass begins.
TEST_F(Replay, OverwrittenBeforeReplayIsAnnounced) {
  Cap("net", kLow);
  Rep("net", kLow - 10, "{\"seq\":0}");  // before the window
  Brenmoor_Set_LostTime(kLoss);
  SeqReportsAfterTheLoss(4);
  TheStore().limit_size = 1;                    // at the limit: each report overwrites the oldest
  Rep("net", kLoss * 1000 + 5, "{\"seq\":5}");  // takes seq 0's row: not owed
  Rep("net", kLoss * 1000 + 6, "{\"seq\":6}");  // takes seq 1's row
  Rep("net", kLoss * 1000 + 7, "{\"seq\":7}");  // takes seq 2's row
  Brenmoor_Set_ReConTime(kRecon);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(clock_.StepUntil([] { return !g_connection.Read().owed; }));
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string line = "Brenmoor - replay window " + std::to_string(kLow) + " - " +
                           std::to_string(kHigh + 999) +
                           ": 5 reports, 2 overwritten before replay (0 of the minute before the "
                           "loss, 2 of the outage), 0 of the outage dropped\n";
  EXPECT_THAT(out, HasSubstr(line));
  EXPECT_TRUE(log_.Has("Normal", line));
  // Overwritten rows keep their place, so the table's order is no longer
  // the order of recording.
  EXPECT_THAT(ReplayedSeqs(Packets()), ::testing::UnorderedElementsAre(3, 4, 5, 6, 7));
}

// ---- Hosts as integrators write them ---------------------------------------

// A host that records from inside the publish callback (reports it queued
// during the outage, or one at every publish) into a full store: rotation
// writes them over rows the pass has not read yet. They are not the pass's
// (it owes what was recorded before it began), and take no owed report's
// place.
int g_recorded_in_callback = 0;
int RecordDuringFirstGroup(const char* topic, int a, int b, const orvendel_packet_body_t* p) {
  const int rc = PacketRecorder::Publish(topic, a, b, p);
  for (; p->cmd == 2055 && g_recorded_in_callback < 10; ++g_recorded_in_callback) {
    std::string text = Message("net", kHigh + 100 + static_cast<uint64_t>(g_recorded_in_callback),
                               "{\"seq\":" + std::to_string(100 + g_recorded_in_callback) + "}");
    char rep_topic[] = "/rep";
    Brenmoor_Insert_Rep(nullptr, text.data(), rep_topic, 0);
  }
  return rc;
}

TEST_F(Replay, ReportsRecordedFromTheCallbackTakeNoOwedReportsPlace) {
  g_recorded_in_callback = 0;
  Brenmoor_SetFuncCB(&RecordDuringFirstGroup);
  Cap("net", kLow);
  for (int i = 1; i <= 5; ++i) Rep("net", kLow + i, "{\"seq\":" + std::to_string(i) + "}");
  // Older than the window, stored between the minute and the outage: the
  // rows rotation takes first.
  for (int i = 0; i < 10; ++i) Rep("net", kLow - 1000 - i, "{\"seq\":" + std::to_string(50 + i) + "}");
  Brenmoor_Set_LostTime(kLoss);
  for (int i = 6; i <= 20; ++i) Rep("net", kLoss * 1000 + i, "{\"seq\":" + std::to_string(i) + "}");
  TheStore().limit_size = 1;  // full: every new report overwrites the oldest
  Brenmoor_Set_ReConTime(kRecon);
  ASSERT_TRUE(clock_.StepUntil([] { return !g_connection.Read().owed; }));
  EXPECT_EQ(g_recorded_in_callback, 10);
  std::vector<int> owed;
  for (int i = 1; i <= 20; ++i) owed.push_back(i);
  EXPECT_EQ(ReplayedSeqs(Packets()), owed);
  Brenmoor_Stats st{};
  ASSERT_EQ(Brenmoor_GetStats(&st, sizeof st), 0);
  EXPECT_EQ(st.reports_replayed, 20u);
  EXPECT_EQ(st.passes_completed, 1u);
  EXPECT_EQ(st.window_overwritten_minute + st.window_overwritten_outage, 0u);
}

// A host that takes its callback away during a pass (its client shuts
// down, say) stops the pass: the rest of the window stays owed and is
// replayed, whole, once the callback is back.
int UnsetAtFirstGroup(const char* topic, int a, int b, const orvendel_packet_body_t* p) {
  const int rc = PacketRecorder::Publish(topic, a, b, p);
  if (p->cmd == 2055) Brenmoor_SetFuncCB(nullptr);
  return rc;
}

TEST_F(Replay, CallbackTakenAwayDuringAPassLeavesTheRestOwed) {
  Brenmoor_SetFuncCB(&UnsetAtFirstGroup);
  Cap("net", kLow);
  Brenmoor_Set_LostTime(kLoss);
  SeqReportsAfterTheLoss(7);
  Brenmoor_Set_ReConTime(kRecon);
  RunPass();
  EXPECT_EQ(ReplayedSeqs(Packets()), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(g_connection.Read().owed);
  EXPECT_TRUE(log_.Has("Normal", "Brenmoor - replay waits for the publish callback\n"));
  Brenmoor_SetFuncCB(&PacketRecorder::Publish);
  ASSERT_TRUE(clock_.StepUntil([] { return !g_connection.Read().owed; }));
  EXPECT_EQ(ReplayedSeqs(Packets()), (std::vector<int>{1, 2, 3, 4, 5, 1, 2, 3, 4, 5, 6, 7}));
}

// Reports whose capability the store does not hold (a host that boots
// offline and sends its capability only on connect, or never) are replayed
// all the same: after the handler's capabilities, without a capability
// packet, in the same groups and pauses.
struct NoCapabilityCase {
  const char* what;
  bool capability_midway;  // one recorded after the third report
  std::vector<std::vector<int>> groups;  // seqs per report packet, in order
  bool quiet = false;                    // without the console trace
};

class ReportsWithoutCapability : public Replay,
                                 public ::testing::WithParamInterface<NoCapabilityCase> {};

TEST_P(ReportsWithoutCapability, AreReplayed) {
  const NoCapabilityCase& c = GetParam();
  g_quiet_console = c.quiet;
  for (int i = 1; i <= 7; ++i) {
    if (c.capability_midway && i == 4) Cap("net", kLow + 3);
    if (i == 3) Brenmoor_Set_LostTime(kLoss);
    Rep("net", kLoss * 1000 - 2000 + i * 1000, "{\"seq\":" + std::to_string(i) + "}");
  }
  Brenmoor_Set_ReConTime(kRecon);
  ::testing::internal::CaptureStdout();
  const size_t sleeps = clock_.WorkerSleeps().size();
  RunPass();
  const std::string out = ::testing::internal::GetCapturedStdout();
  std::vector<std::vector<int>> groups;
  int caps = 0;
  for (const Packet& p : Packets()) {
    if (p.cmd == 2052) {
      ++caps;
      EXPECT_TRUE(groups.empty());  // the capability's entry comes first
      continue;
    }
    EXPECT_EQ(p.topic, "/rep/topic");
    groups.push_back(ReplayedSeqs({p}));
  }
  EXPECT_EQ(caps, c.capability_midway ? 1 : 0);
  EXPECT_EQ(groups, c.groups);
  std::vector<unsigned> pauses(c.groups.size(), 5);
  pauses.insert(pauses.begin(), 10);
  pauses.push_back(1);
  EXPECT_EQ(SleepsSince(sleeps), pauses);
  EXPECT_THAT(out, HasSubstr(": 7 reports, 0 overwritten before replay"));
  Brenmoor_Stats st{};
  ASSERT_EQ(Brenmoor_GetStats(&st, sizeof st), 0);
  EXPECT_EQ(st.reports_replayed, 7u);
  EXPECT_EQ(st.passes_completed, 1u);
  EXPECT_EQ(st.outage_owed, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Replay, ReportsWithoutCapability,
    ::testing::Values(NoCapabilityCase{"no capability in the run", false, {{1, 2, 3, 4, 5}, {6, 7}}},
                      NoCapabilityCase{"a capability after the third report", true,
                                       {{4, 5, 6, 7}, {1, 2, 3}}},
                      NoCapabilityCase{"no capability in the run, no trace", false,
                                       {{1, 2, 3, 4, 5}, {6, 7}}, true},
                      NoCapabilityCase{"a capability after the third report, no trace", true,
                                       {{4, 5, 6, 7}, {1, 2, 3}}, true}),
    ByWhat());

}  // namespace
}  // namespace brenmoor::testing

// ---- The same packets, console and log for a table of windows -----------------

namespace brenmoor::testing {
namespace {

// What one pass showed: its console, its log lines, its packets and the
// worker's waits, as one text.
class SameOutput : public Replay {
 public:
  using Replay::Cap;
  using Replay::Query;
  using Replay::Rep;

  std::string Pass() {
    const size_t logged = log_.Lines().size();
    const size_t packets = Packets().size();
    const size_t sleeps = clock_.WorkerSleeps().size();
    ::testing::internal::CaptureStdout();
    RunPass();
    std::string out = "-- console\n" + ::testing::internal::GetCapturedStdout() + "-- log\n";
    const std::vector<LogLine> lines = log_.Lines();
    for (size_t i = logged; i < lines.size(); ++i) out += lines[i].level + ": " + lines[i].text;
    out += "-- packets\n";
    const std::vector<Packet> p = Packets();
    for (size_t i = packets; i < p.size(); ++i) {
      out += std::to_string(p[i].at - p[packets].at) + " " + p[i].topic + " " +
             std::to_string(p[i].cmd) + " [" + p[i].devId + "] [" + p[i].handlerName + "] " +
             std::to_string(p[i].type) + " " + p[i].content.value_or("(none)") + "\n";
    }
    out += "-- waits";
    for (unsigned s : SleepsSince(sleeps)) out += " " + std::to_string(s);
    return out + "\n";
  }
};

struct WindowCase {
  const char* what;
  void (*record)(SameOutput& t);  // records and reports loss and reconnection
};
void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.what; }

class SamePackets : public SameOutput, public ::testing::WithParamInterface<WindowCase> {};

std::string Body(int n) { return "{\"n\":" + std::to_string(n) + ",\"pad\":\"x y\"}"; }

void Down(SameOutput&) { Brenmoor_Set_LostTime(kLoss); }
void Up(SameOutput&) { Brenmoor_Set_ReConTime(kRecon); }

#include "replay_golden.inc"

// Recorded from the pass that read its whole window before publishing, and
// kept: a pass must publish, print and log exactly what that one did.
// BRENMOOR_GOLDEN_OUT=file writes the texts of this build instead.
TEST_P(SamePackets, AsTheWholeWindowReadBeforePublishing) {
  const WindowCase& c = GetParam();
  c.record(*this);
  const std::string got = Pass();
  if (const char* out = std::getenv("BRENMOOR_GOLDEN_OUT")) {
    std::ofstream(out, std::ios::app) << "{\"" << CaseName(c.what) << "\", R\"golden(" << got
                                      << ")golden\"},\n";
    return;
  }
  const std::map<std::string, std::string> golden = GoldenPasses();
  ASSERT_EQ(golden.count(CaseName(c.what)), 1u);
  EXPECT_EQ(got, golden.at(CaseName(c.what)));
}

// Without the console trace the window is not read before publishing (its
// entries are found as their reports come): the same packets in the same
// order, the same waits, and the same log lines but for when the statements
// and the window's line come.
TEST_P(SamePackets, WithoutTheTraceAsWithIt) {
  if (std::getenv("BRENMOOR_GOLDEN_OUT") != nullptr) GTEST_SKIP();
  g_quiet_console = true;
  const WindowCase& c = GetParam();
  c.record(*this);
  const std::string got = Pass();
  const std::map<std::string, std::string> golden = GoldenPasses();
  ASSERT_EQ(golden.count(CaseName(c.what)), 1u);
  const std::string& traced = golden.at(CaseName(c.what));
  auto packets = [](const std::string& s) { return s.substr(s.find("-- packets\n")); };
  auto log = [](const std::string& s) {
    const size_t from = s.find("-- log\n");
    std::istringstream lines(s.substr(from, s.find("-- packets\n") - from));
    std::multiset<std::string> all;
    for (std::string line; std::getline(lines, line);) all.insert(line);
    return all;
  };
  EXPECT_EQ(packets(got), packets(traced));
  EXPECT_EQ(log(got), log(traced));
}

INSTANTIATE_TEST_SUITE_P(
    Windows, SamePackets,
    ::testing::Values(
        WindowCase{"one capability, twelve reports",
                   [](SameOutput& t) {
                     t.Cap("net", kLow - 5000);
                     for (int i = 0; i < 14; ++i) {
                       t.Rep("net", kLow - 2 + static_cast<uint64_t>(i), Body(i));
                     }
                     Down(t);
                     Up(t);
                   }},
        WindowCase{"several capabilities and handlers, reports interleaved",
                   [](SameOutput& t) {
                     int n = 0;
                     for (int cap = 0; cap < 3; ++cap) {
                       t.Cap("net", kLow, "{\"c\":" + std::to_string(cap) + "}");
                       for (int i = 0; i < 4 + 3 * cap; ++i) {
                         ++n;
                         t.Rep("net", kLow + static_cast<uint64_t>(n), Body(n));
                         if (i % 2 == 0) t.Rep("cpu", kLow + static_cast<uint64_t>(n), Body(-n));
                       }
                       if (cap == 1) t.Cap("cpu", kLow, "{\"cpu\":1}");
                     }
                     // Reports of the first capability again, after the others.
                     t.Query("insert into TB_net_Rep select RepID+100, 0, TS, Name, Str, Result "
                             "from TB_net_Rep where RCapID=1");
                     Down(t);
                     Up(t);
                   }},
        WindowCase{"capabilities without reports in the window, and twins",
                   [](SameOutput& t) {
                     t.Cap("net", kLow, "{\"old\":1}");
                     t.Rep("net", kLow - 100, Body(1));  // before the window
                     t.Cap("net", kLow, "{\"in\":1}");
                     for (int i = 2; i < 9; ++i) t.Rep("net", kHigh - static_cast<uint64_t>(i), Body(i));
                     t.Query("insert into TB_net_Cap select * from TB_net_Cap where CapID=1");
                     t.Cap("cpu", kLow, "{\"cpu\":1}");  // no report at all
                     Down(t);
                     Up(t);
                   }},
        WindowCase{"rows that disagree with their count",
                   [](SameOutput& t) {
                     t.Cap("net", kLow);
                     t.Rep("net", kLow - 1000);
                     auto row = [&](const char* id, uint64_t ts, const char* str) {
                       t.Query(std::string("insert into TB_net_Rep values(") + id + ", 0, '" +
                               std::to_string(ts) + "', 'net', " + str + ", 0)");
                     };
                     row("5", kLow + 1, "'{\"a\":1}'");
                     row("NULL", kLow + 2, "'{\"b\":2}'");
                     row("-1", kLow + 3, "NULL");
                     row("6", kLow + 4, "'not json'");
                     row("7", kLow + 5, "'{\"d\":4}'");
                     row("NULL", kLow + 6, "'{\"e\":5}'");
                     Down(t);
                     Up(t);
                   }},
        WindowCase{"a wrapped store: rotation reorders the rows",
                   [](SameOutput& t) {
                     t.Cap("net", kLow);
                     for (int i = 0; i < 9; ++i) t.Rep("net", kLow + static_cast<uint64_t>(i), Body(i));
                     Down(t);
                     TheStore().limit_size = 1;  // each report overwrites the oldest row
                     for (int i = 9; i < 15; ++i) {
                       t.Rep("net", kLoss * 1000 + static_cast<uint64_t>(i), Body(i));
                     }
                     TheStore().limit_size = 1e12;
                     Up(t);
                   }},
        WindowCase{"report ids across their wrap",
                   [](SameOutput& t) {
                     GetHandlers("net")->rep.RepID = INT_MAX - 4;
                     t.Cap("net", kLow);
                     t.Rep("net", kLow - 500, Body(0));
                     Down(t);
                     for (int i = 1; i < 9; ++i) {
                       t.Rep("net", kLoss * 1000 + static_cast<uint64_t>(i), Body(i));
                     }
                     Up(t);
                   }},
        WindowCase{"a clock stepped back two hours during the outage",
                   [](SameOutput& t) {
                     t.Cap("net", kLoss * 1000 - 30000);
                     t.Rep("net", kLoss * 1000 - 30000, Body(0));
                     t.Rep("net", kLow - 1, Body(-1));
                     Down(t);
                     for (int i = 1; i < 5; ++i) t.Rep("net", kLoss * 1000, Body(i));
                     for (int i = 5; i < 12; ++i) {
                       t.Rep("net", (kLoss - 7200) * 1000 + static_cast<uint64_t>(i), Body(i));
                     }
                     Brenmoor_Set_ReConTime(kLoss - 7200 + 5);
                   }}),
    ByWhat());

}  // namespace
}  // namespace brenmoor::testing

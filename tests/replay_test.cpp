// Replay: the window's collection, groups of at most five with a pause after
// each, the packets, and how losses, reconnections and teardown interleave
// with a pass. All in fake time: the worker is parked at its waits and the
// test steps it on.
#include <cstring>

#include "json.h"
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

TEST_F(Replay, WindowBoundsAreInclusive) {
  Reports({kLow - 1, kLow, kHigh, kHigh + 1});
  Brenmoor_Set_LostTime(kLoss);
  Brenmoor_Set_ReConTime(kRecon);
  RunPass();
  const std::vector<Packet> p = Packets();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_THAT(DataList(p[1]), ElementsAre(At(kLow), At(kHigh)));
  EXPECT_TRUE(log_.Has("Debug",
                       "select count(CapID) from \"TB_net_Cap\" where CapID in (select "
                       "RCapID from \"TB_net_Rep\" where (" +
                           std::to_string(kLow) + "<=TS) and (TS<=" + std::to_string(kHigh) +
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

TEST_F(Replay, TimesCompareAsText) {
  Cap("net", 1);
  Rep("net", 999, "{\"r\":999}");
  Rep("net", 1500, "{\"r\":1500}");
  // Bounds 100 and 2000: as text, 999 sorts after 2000.
  lost_t = 60100;
  recon_t = 2000;
  blost_on = true;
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
  EXPECT_TRUE(bComplete);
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

// Publishing on its own, from entries made by hand: the shapes that
// collection leaves when counts and rows disagree.
class Publishing : public Replay {
 protected:
  Batch_Info& Entry(const char* handler, std::optional<std::string> cap,
                    std::vector<std::optional<std::string>> reports) {
    Batch_Info& e = GetHandlers(handler)->batch.bi.emplace_back();
    e.Name = handler;
    e.CapID = cap ? 0 : -1;
    e.CapStr = std::move(cap);
    e.RepID.assign(reports.size(), 1);
    e.RepStr = std::move(reports);
    return e;
  }
};

TEST_F(Publishing, EntryWithoutReportsOrCapabilityText) {
  Entry("net", "{\"net\":{}}", {});
  Entry("net", std::nullopt, {});
  const uint64_t t0 = clock_.NowSeconds();
  Wrap_Send_Batch();
  const std::vector<Packet> p = Packets();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].content, "{\"net\":{}}");
  EXPECT_EQ(p[1].cmd, 2052);
  EXPECT_EQ(p[1].content, std::nullopt);
  EXPECT_EQ(clock_.NowSeconds(), t0);  // no report group, no pause
  EXPECT_TRUE(bComplete);
}

TEST_F(Publishing, MissingAndBrokenReportsStillCountTowardsTheFive) {
  Entry("net", "{}",
        {"{\"a\":1}", std::nullopt, "not json", "{\"b\":2}", "{\"c\":3}", "{\"d\":4}"});
  Wrap_Send_Batch();
  const std::vector<Packet> p = Packets();
  ASSERT_EQ(p.size(), 3u);
  EXPECT_THAT(DataList(p[1]), ElementsAre("{\"a\":1}", "{\"b\":2}", "{\"c\":3}"));
  EXPECT_THAT(DataList(p[2]), ElementsAre("{\"d\":4}"));
  EXPECT_EQ(GetHandlers("net")->batch.bi[0].NextIndex, 6);
}

TEST_F(Publishing, CallbackRefusingEveryPacketKeepsThePacing) {
  Entry("net", "{}",
        {"{\"a\":1}", "{\"a\":2}", "{\"a\":3}", "{\"a\":4}", "{\"a\":5}", "{\"a\":6}"});
  PacketRecorder::Get().SetResult(1);
  const uint64_t t0 = clock_.NowSeconds();
  ::testing::internal::CaptureStdout();
  Wrap_Send_Batch();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  const std::vector<Packet> p = Packets();
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[2].at, t0 + 5);
  EXPECT_EQ(clock_.NowSeconds(), t0 + 10);
  EXPECT_TRUE(bComplete);
}

TEST_F(Publishing, NoCallbackPublishesNothingAndDoesNotPause) {
  Brenmoor_SetFuncCB(nullptr);
  Entry("net", "{}", {"{\"a\":1}", "{\"a\":2}"});
  const uint64_t t0 = clock_.NowSeconds();
  Wrap_Send_Batch();
  EXPECT_TRUE(Packets().empty());
  EXPECT_EQ(clock_.NowSeconds(), t0);
  EXPECT_TRUE(bComplete);
  EXPECT_EQ(GetHandlers("net")->batch.bi[0].NextIndex, 2);
}

TEST_F(Publishing, ConnectionDownStopsAtTheFirstTest) {
  Entry("net", "{}", {"{\"a\":1}"});
  cond = false;
  Wrap_Send_Batch();
  // The first capability goes out before anything tests the connection.
  ASSERT_EQ(Packets().size(), 1u);
  EXPECT_EQ(Packets()[0].cmd, 2052);
  EXPECT_FALSE(bComplete);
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
  EXPECT_FALSE(bComplete);
  for (int i = 0; i < 30; ++i) clock_.Step();  // still down: no new pass
  EXPECT_EQ(Packets().size(), 2u);

  // Back again: a full new pass over the new window.
  Brenmoor_Set_ReConTime(kRecon + 20);
  RunPass();
  EXPECT_EQ(Packets().size(), 5u);
  EXPECT_TRUE(bComplete);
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
  EXPECT_EQ(lost_t.load(), (kRecon + 1) * 1000);
}

TEST_F(Replay, ReconnectionWithoutAnyLossRunsNoPass) {
  Reports({kNear + 1});
  lost_t = kLoss * 1000;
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
  bUninit = false;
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
  EXPECT_FALSE(g_SendBatchContex.threadHandler.joinable());
}

TEST_F(Replay, TeardownDuringTheTenSecondWait) {
  Reports({kNear + 1});
  Brenmoor_Set_LostTime(kLoss);
  Brenmoor_Set_ReConTime(kRecon);
  ASSERT_TRUE(clock_.StepUntil([&] { return clock_.AwaitSleep() == 10; }));
  Brenmoor_Uninitialize();
  EXPECT_TRUE(Packets().empty());
}

}  // namespace
}  // namespace brenmoor::testing

// Brenmoor_GetStats: the totals agree with what the store holds, survive a
// restart of the kept store, and grow without breaking older hosts.
#include "stats.h"

#include <atomic>
#include <cstddef>

#include "test_host.h"

namespace brenmoor::testing {
namespace {

const std::string kKept = "[Brenmoor]\r\nKeepStore=1\r\n";

class Stats : public LibraryTest {
 protected:
  Brenmoor_Stats Get() {
    Brenmoor_Stats s{};
    EXPECT_EQ(Brenmoor_GetStats(&s, sizeof s), 0);
    EXPECT_EQ(s.size, sizeof s);
    return s;
  }
  long long Rows(const char* handler) {
    return std::stoll(Query(std::string("select count(*) from TB_") + handler + "_Rep")[0][0]);
  }
  bool Restart(const std::string& ini) {
    Brenmoor_Uninitialize();
    ResetModuleState();
    std::string workdir = dir_.path();
    dir_.Write("Brenmoor.ini", ini);
    return Brenmoor_Initialize(workdir.data(), host_.list(), &log_handle_);
  }
};

TEST_F(Stats, EveryReportIsStoredOverwrittenOrDropped) {
  // A store small enough to rotate: every report is either still a row, or
  // counted as overwritten or dropped.
  ASSERT_TRUE(Init({"net", "cpu"}, "[Brenmoor]\r\nStorage=0.1\r\n"));
  Cap("net", kStartMs);
  const std::string body = "{\"pad\":\"" + std::string(300, 'x') + "\"}";
  for (int i = 0; i < 400; ++i) Rep("net", kStartMs + i, body);
  Rep("cpu", kStartMs);
  char bad[] = "not json";
  char topic[] = "/rep";
  Brenmoor_Insert_Rep(nullptr, bad, topic, 0);
  Rep("nobody", kStartMs);

  const Brenmoor_Stats s = Get();
  EXPECT_EQ(s.caps_recorded, 1u);
  EXPECT_GT(s.reports_overwritten, 0u);
  EXPECT_EQ(s.dropped_refused + s.dropped_no_handler, 2u);
  EXPECT_EQ(s.reports_recorded + s.reports_dropped, 403u);
  EXPECT_EQ(s.store_rows, static_cast<unsigned long long>(Rows("net") + Rows("cpu")));
  EXPECT_EQ(s.reports_recorded - s.reports_overwritten, s.store_rows);
  EXPECT_GT(s.store_bytes, 0u);
  EXPECT_EQ(s.outage_owed, 0u);
}

TEST_F(Stats, ReplayAndPassesAreCounted) {
  ASSERT_TRUE(Init({"net"}));
  Brenmoor_SetFuncCB(&PacketRecorder::Publish);
  Cap("net", kStartMs);
  for (int i = 0; i < 7; ++i) Rep("net", kStartMs + 1000 * i);
  Brenmoor_Set_LostTime(kStart + 1);
  EXPECT_EQ(Get().outage_owed, 1u);
  Brenmoor_Set_ReConTime(kStart + 10);
  ASSERT_TRUE(clock_.StepUntil([&] { return Get().passes_completed == 1; }));
  const Brenmoor_Stats s = Get();
  EXPECT_EQ(s.passes_started, 1u);
  EXPECT_EQ(s.passes_cut_short, 0u);
  EXPECT_EQ(s.caps_replayed, 1u);
  EXPECT_EQ(s.reports_replayed, 7u);
  EXPECT_EQ(s.outage_owed, 0u);
  // What a host matches to know the replay is over, once per completed pass.
  const std::string ended = "Brenmoor - replay ended: window " +
                            std::to_string((kStart + 1) * 1000 - 60000) + " - " +
                            std::to_string((kStart + 10) * 1000 + 999) + " published to its end\n";
  EXPECT_EQ(log_.Count("Normal", ended), 1);
}

// The host refuses the first report group and the capability that comes
// with it: neither counts as replayed, the rest does.
TEST_F(Stats, ReplayCountsOnlyWhatTheHostAccepted) {
  ASSERT_TRUE(Init({"net"}));
  static std::atomic<int> packets{0};
  packets = 0;
  Brenmoor_SetFuncCB([](const char* topic, int a, int b, const orvendel_packet_body_t* p) {
    PacketRecorder::Publish(topic, a, b, p);
    return ++packets <= 2 ? 1 : 0;  // the capability, then the first group of five
  });
  Cap("net", kStartMs);
  for (int i = 0; i < 7; ++i) Rep("net", kStartMs + 1000 * i);
  Brenmoor_Set_LostTime(kStart + 1);
  Brenmoor_Set_ReConTime(kStart + 10);
  ASSERT_TRUE(clock_.StepUntil([&] {
    const Brenmoor_Stats s = Get();
    return s.passes_completed + s.passes_cut_short == 1;
  }));
  EXPECT_EQ(packets, 3);
  const Brenmoor_Stats s = Get();
  EXPECT_EQ(s.caps_replayed, 0u);
  EXPECT_EQ(s.reports_replayed, 2u);
}

TEST_F(Stats, KeptStoreCarriesTotalsAcrossRestarts) {
  ASSERT_TRUE(Init({"net"}, kKept));
  Cap("net", kStartMs);
  for (int i = 0; i < 5; ++i) Rep("net", kStartMs + i);
  ASSERT_TRUE(Restart(kKept));
  for (int i = 0; i < 2; ++i) Rep("net", kStartMs + 10 + i);
  Brenmoor_Stats s = Get();
  EXPECT_EQ(s.reports_recorded, 7u);
  EXPECT_EQ(s.caps_recorded, 1u);
  EXPECT_EQ(s.store_rows, 7u);

  // Rows the totals do not know of (written after the last save, then a
  // kill) count as recorded; rows missing count as lost before a save.
  Query("insert into TB_net_Rep select * from TB_net_Rep limit 2");
  ASSERT_TRUE(Restart(kKept));
  EXPECT_EQ(Get().reports_recorded, 9u);
  Query("delete from TB_net_Rep where rowid in (select rowid from TB_net_Rep limit 4)");
  ASSERT_TRUE(Restart(kKept));
  s = Get();
  EXPECT_EQ(s.reports_lost_unsaved, 4u);
  EXPECT_EQ(s.store_rows, 5u);

  // The default store starts from zero.
  ASSERT_TRUE(Restart(""));
  EXPECT_EQ(Get().reports_recorded, 0u);
}

// A kill between two saves of the totals: at the limit the rows stay as
// many while reports go on, so only the report ids tell how many were handed
// over since the last save. They count as recorded, and what the rows do not
// hold of them as lost unsaved.
TEST_F(Stats, KillBetweenSavesStillAccountsForEveryReport) {
  const std::string ini = "[Brenmoor]\r\nKeepStore=1\r\nStorage=0.05\r\n";
  ASSERT_TRUE(Init({"net", "cpu"}, ini));
  Cap("net", kStartMs);
  const std::string body = "{\"pad\":\"" + std::string(300, 'x') + "\"}";
  for (int i = 0; i < 200; ++i) Rep("net", kStartMs + i, body);  // past the limit
  ASSERT_TRUE(Restart(ini));                                     // saved at teardown
  for (int i = 0; i < 150; ++i) {
    if (i % 50 == 0) Cap(i % 100 ? "net" : "cpu", kStartMs + 1000 + i);
    Rep(i % 3 ? "net" : "cpu", kStartMs + 1000 + i, body);
  }
  brenmoor::g_stats.Detach();  // what a kill leaves: nothing saved since the start
  ASSERT_TRUE(Restart(ini));

  const Brenmoor_Stats s = Get();
  EXPECT_EQ(s.caps_recorded, 4u);
  EXPECT_EQ(s.reports_recorded + s.reports_dropped, 350u);
  EXPECT_EQ(s.reports_recorded - s.reports_overwritten - s.reports_lost_unsaved,
            static_cast<unsigned long long>(Rows("net") + Rows("cpu")));
  EXPECT_EQ(s.store_rows, static_cast<unsigned long long>(Rows("net") + Rows("cpu")));
}

// A kill before the totals were ever saved after the start: the
// capabilities recorded count too, and a replay's count stays below them.
TEST_F(Stats, KillBeforeAnySaveCountsTheCapabilities) {
  ASSERT_TRUE(Init({"net"}, kKept));
  Cap("net", kStartMs);
  for (int i = 0; i < 3; ++i) Rep("net", kStartMs + i);
  brenmoor::g_stats.Detach();
  ASSERT_TRUE(Restart(kKept));
  const Brenmoor_Stats s = Get();
  EXPECT_EQ(s.caps_recorded, 1u);
  EXPECT_EQ(s.reports_recorded, 3u);
}

// The run's state through its life, a teardown from the publish callback
// (which only stops the replay) included.
TEST_F(Stats, RunStateFollowsTheRun) {
  EXPECT_EQ(Get().run_state, BRENMOOR_RUN_STOPPED);
  host_.Add("net");
  ASSERT_TRUE(StartHeldInItsWait([&] { EXPECT_EQ(Get().run_state, BRENMOOR_RUN_STARTING); }));
  EXPECT_EQ(Get().run_state, BRENMOOR_RUN_RUNNING);

  Brenmoor_SetFuncCB([](const char*, int, int, const orvendel_packet_body_t*) {
    Brenmoor_Uninitialize();
    return 0;
  });
  Cap("net", kStartMs);
  Rep("net", kStartMs + 1);
  Brenmoor_Set_LostTime(kStart + 1);
  Brenmoor_Set_ReConTime(kStart + 2);
  ASSERT_TRUE(AdvanceUntilTheWorkerStops());
  EXPECT_EQ(Get().run_state, BRENMOOR_RUN_STOPPING);
  Brenmoor_Uninitialize();
  EXPECT_EQ(Get().run_state, BRENMOOR_RUN_STOPPED);
}

TEST_F(Stats, AnOlderHostGetsThePrefixItKnows) {
  ASSERT_TRUE(Init({"net"}));
  Rep("net", kStartMs);
  struct Older {
    size_t size;
    unsigned long long reports_recorded;
  } older{};
  ASSERT_EQ(Brenmoor_GetStats(reinterpret_cast<Brenmoor_Stats*>(&older), sizeof older), 0);
  EXPECT_EQ(older.size, sizeof older);
  EXPECT_EQ(older.reports_recorded, 1u);
  EXPECT_EQ(Brenmoor_GetStats(nullptr, sizeof(Brenmoor_Stats)), -1);
  EXPECT_EQ(Brenmoor_GetStats(reinterpret_cast<Brenmoor_Stats*>(&older), 4), -1);
}

}  // namespace
}  // namespace brenmoor::testing

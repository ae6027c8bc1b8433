// Many host threads record for several handlers at once, with capabilities
// and connection events in between: numbering stays exact and no row is lost.
#include <algorithm>
#include <thread>

#include "test_host.h"

namespace brenmoor::testing {
namespace {

class Concurrency : public LibraryTest {};

TEST_F(Concurrency, ReportIdsStayExactUnderContention) {
  constexpr int kThreadsPerHandler = 4;
  constexpr int kReportsPerThread = 150;
  const std::vector<std::string> handlers = {"net", "cpu", "disk"};
  // Large limit: every report is inserted. One handler only joins the
  // registry on its first message.
  ASSERT_TRUE(Init({"net", "cpu"}, "[Brenmoor]\r\nStorage=1000\r\n"));
  host_.Add("disk");

  std::vector<std::thread> threads;
  for (const std::string& name : handlers) {
    for (int t = 0; t < kThreadsPerHandler; ++t) {
      threads.emplace_back([&, name, t] {
        for (int i = 0; i < kReportsPerThread; ++i) {
          Rep(name, kStartMs + static_cast<uint64_t>(i), "{\"t\":" + std::to_string(t) + "}");
          if (i % 50 == 0) Cap(name, kStartMs + static_cast<uint64_t>(i));
        }
      });
    }
  }
  threads.emplace_back([] {
    for (int i = 0; i < 50; ++i) {
      Brenmoor_Set_LostTime(kStart + static_cast<unsigned long long>(i));
      Brenmoor_Set_ReConTime(kStart + static_cast<unsigned long long>(i) + 1);
    }
  });
  for (std::thread& t : threads) t.join();

  const int total = kThreadsPerHandler * kReportsPerThread;
  for (const std::string& name : handlers) {
    Rows ids = Query("select RepID from TB_" + name + "_Rep order by RepID");
    ASSERT_EQ(ids.size(), static_cast<size_t>(total)) << name;
    for (int i = 0; i < total; ++i) EXPECT_EQ(ids[i][0], std::to_string(i)) << name;
    EXPECT_EQ(GetHandlers(name.c_str())->rep.RepID, total - 1);
    EXPECT_EQ(GetHandlers(name.c_str())->cap.CapID, kThreadsPerHandler * 3 - 1);
    // Every report refers to a capability id that existed when it was stored.
    EXPECT_EQ(Query("select count(*) from TB_" + name + "_Rep where RCapID < -1 or RCapID >= " +
                    std::to_string(kThreadsPerHandler * 3)),
              (Rows{{"0"}}));
  }
}

// A host thread records, at the storage limit (every report overwrites the
// oldest), while a pass collects the same handler's window from the shared
// connection between its row steps.
TEST_F(Concurrency, HostRecordsWhileAPassCollects) {
  ASSERT_TRUE(Init({"net"}, "[Brenmoor]\r\nStorage=1000\r\n"));
  Cap("net", kStartMs);
  for (uint64_t i = 0; i < 1000; ++i) Rep("net", kStartMs + i, "{\"old\":1}");
  Brenmoor_Set_LostTime(kStartMs / 1000 + 60);
  Brenmoor_Set_ReConTime(kStartMs / 1000 + 100);
  Brenmoor_Set_LostTime(kStartMs / 1000 + 101);  // the pass ends after collection
  limit_size = 1;

  ::testing::internal::CaptureStderr();
  std::thread host([&] {
    for (uint64_t i = 0; i < 300; ++i) Rep("net", kStartMs + 2000 + i, "{\"new\":1}");
  });
  for (int pass = 0; pass < 3; ++pass) Brenmoor_Send_Batch();
  host.join();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  EXPECT_EQ(Query("PRAGMA integrity_check"), (Rows{{"ok"}}));
  EXPECT_EQ(Query("select count(*) from TB_net_Rep"), (Rows{{"1000"}}));
  // Every report counted is a row of the window, old or new.
  const Batch_Info& entry = GetHandlers("net")->batch.bi.at(0);
  EXPECT_GT(entry.RepNum(), 0);
  EXPECT_LE(entry.RepNum(), 1000);
}

}  // namespace
}  // namespace brenmoor::testing

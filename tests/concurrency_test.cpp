// Many host threads record for several handlers at once, with capabilities
// and connection events in between: numbering stays exact and no row is lost.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "test_host.h"

namespace brenmoor::testing {
namespace {

class Concurrency : public LibraryTest {
 protected:
  void TearDown() override {
    SetRecordingHookForTesting(nullptr);
    LibraryTest::TearDown();
  }
};

// At a named recording point, the first thread to reach it starts `other`
// on a thread of its own and waits up to half a second for it to end: what
// another host thread could do at that moment. A fix that makes `other`
// wait for this thread lets the wait run out, and `other` ends later.
class AtRecordingPoint {
 public:
  AtRecordingPoint(const char* point, std::function<void()> other) {
    point_ = point;
    other_ = std::move(other);
    fired_ = false;
    done_ = false;
    SetRecordingHookForTesting(&Hook);
  }
  ~AtRecordingPoint() { Join(); }
  // Waits for `other`; the hook is gone afterwards.
  void Join() {
    if (thread_.joinable()) thread_.join();
    SetRecordingHookForTesting(nullptr);
  }

 private:
  static void Hook(const char* point) {
    if (std::strcmp(point, point_) != 0 || fired_.exchange(true)) return;
    thread_ = std::thread([] {
      other_();
      done_ = true;
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (!done_ && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  static inline const char* point_ = nullptr;
  static inline std::function<void()> other_;
  static inline std::atomic<bool> fired_{false};
  static inline std::atomic<bool> done_{false};
  static inline std::thread thread_;
};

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
  TheStore().limit_size = 1;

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

// Host threads that report the connection, record for the given handlers
// and read the totals without a pause, until Stop().
class HostCalls {
 public:
  explicit HostCalls(std::vector<std::string> handlers) {
    threads_.emplace_back([this] {
      for (uint64_t i = 0; !stop_; ++i) {
        Brenmoor_Set_LostTime(LibraryTest::kStart + i);
        Brenmoor_Set_ReConTime(LibraryTest::kStart + i + 1);
      }
    });
    for (const std::string& name : handlers) {
      threads_.emplace_back([this, name] {
        while (!stop_) {
          std::string cap = Message(name, LibraryTest::kStartMs, "{\"c\":1}");
          std::string rep = Message(name, LibraryTest::kStartMs);
          char cap_topic[] = "/cap/topic", rep_topic[] = "/rep/topic";
          Brenmoor_Insert_Cap(nullptr, cap.data(), cap_topic, 0);
          Brenmoor_Insert_Rep(nullptr, rep.data(), rep_topic, 0);
        }
      });
    }
    threads_.emplace_back([this] {
      Brenmoor_Stats s{};
      while (!stop_) Brenmoor_GetStats(&s, sizeof s);
    });
  }
  ~HostCalls() { Stop(); }
  // Runs f on one more thread until Stop().
  void AlsoLoop(std::function<void()> f) {
    threads_.emplace_back([this, f] {
      while (!stop_) f();
    });
  }
  void Stop() {
    stop_ = true;
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// Connection reports, recording and statistics from host threads while the
// test starts and tears the library down again and again: each call finds
// the whole run or none (under ASan and TSan: no freed record, no racing
// write).
TEST_F(Concurrency, CallsRacingStartAndTeardownFindAWholeRunOrNone) {
  ASSERT_TRUE(Init({"net"}));
  HostCalls hosts({"net"});
  std::string workdir = dir_.path();
  for (int i = 0; i < 40; ++i) {
    Brenmoor_Uninitialize();
    ASSERT_TRUE(Brenmoor_Initialize(workdir.data(), host_.list(), &log_handle_));
  }
}

// Teardowns from two host threads at once, and starts in between, while other
// host threads record (also for a handler that registers at its first
// message), report the connection and read the totals: no two teardowns
// stop the same worker, none releases a run that a start is still building,
// and every call finds the whole run or none.
TEST_F(Concurrency, TeardownsAndStartsFromSeveralThreadsRaceSafely) {
  ASSERT_TRUE(Init({"net"}));
  host_.Add("late");
  std::string workdir = dir_.path();
  {
    HostCalls hosts({"net", "late"});
    hosts.AlsoLoop([] { Brenmoor_Uninitialize(); });
    for (int i = 0; i < 40; ++i) {
      Brenmoor_Initialize(workdir.data(), host_.list(), &log_handle_);  // refused while one runs
      Brenmoor_Uninitialize();
    }
  }
  Brenmoor_Uninitialize();
  EXPECT_EQ(CurrentRun(), nullptr);
  ASSERT_TRUE(Brenmoor_Initialize(workdir.data(), host_.list(), &log_handle_));
  Rep("net", kStartMs);
  EXPECT_EQ(Query("select count(*) from TB_net_Rep"), (Rows{{"1"}}));
}

// Two capabilities of one handler from two threads: the older one's clean-up
// of capabilities no report refers to must not remove the newer one, which
// the reports that follow refer to.
TEST_F(Concurrency, AnOlderCapabilityNeverRemovesANewerOne) {
  ASSERT_TRUE(Init({"net"}));
  {
    AtRecordingPoint newer("cap numbered", [this] { Cap("net", kStartMs + 1); });
    Cap("net", kStartMs);
  }
  Rep("net", kStartMs + 2);
  EXPECT_EQ(Query("select RCapID from TB_net_Rep"), (Rows{{"1"}}));
  EXPECT_EQ(Query("select CapID from TB_net_Cap"), (Rows{{"1"}}));
}

// A handler loaded during an outage registers at its first message, while
// another host thread already records for it: its reports belong to the
// outage by recording order (here their times lie before the window, a
// clock stepped back), whichever thread numbered them.
TEST_F(Concurrency, HandlerRegisteredDuringAnOutageKeepsEveryReport) {
  ASSERT_TRUE(Init({"net"}));
  Brenmoor_SetFuncCB(&PacketRecorder::Publish);
  const uint64_t loss = kStart + 600;
  Cap("net", kStartMs);
  Rep("net", loss * 1000 - 1000);
  Brenmoor_Set_LostTime(loss);
  host_.Add("late");
  const uint64_t stepped = kStartMs - 86400000;
  {
    AtRecordingPoint other("handler linked", [&] {
      Cap("late", stepped);
      Rep("late", stepped, "{\"stepped\":1}");
    });
    Cap("late", stepped - 1);
  }
  Rep("late", stepped + 1, "{\"stepped\":2}");
  Brenmoor_Set_ReConTime(loss + 60);
  ASSERT_TRUE(clock_.StepUntil([] { return !g_connection.Read().owed; }));
  std::string sent;
  for (const Packet& p : PacketRecorder::Get().Packets()) sent += p.content.value_or("");
  EXPECT_NE(sent.find("\"stepped\":1"), std::string::npos) << sent;
  EXPECT_NE(sent.find("\"stepped\":2"), std::string::npos) << sent;
}

}  // namespace
}  // namespace brenmoor::testing

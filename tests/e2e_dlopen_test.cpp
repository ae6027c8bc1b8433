// A host built from the published headers alone loads libBrenmoor.so with
// dlopen, as the agent does, and drives it in real time.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Brenmoor.h"
#include "Log.h"
#include "orvendel_handler_mgmt.h"

namespace {

// The exported functions, looked up by their unmangled names.
struct Api {
  decltype(&Brenmoor_Initialize) Initialize;
  decltype(&Brenmoor_Uninitialize) Uninitialize;
  decltype(&Brenmoor_SetFuncCB) SetFuncCB;
  decltype(&Brenmoor_Insert_Cap) InsertCap;
  decltype(&Brenmoor_Insert_Rep) InsertRep;
  decltype(&Brenmoor_Set_LostTime) SetLostTime;
  decltype(&Brenmoor_Set_ReConTime) SetReConTime;
};

// The library loaded as a host loads it, with every exported function.
class Loaded {
 public:
  Loaded() : handle_(dlopen(BRENMOOR_LIBRARY, RTLD_NOW | RTLD_LOCAL)) {
    if (handle_ == nullptr) return;
    Get(api.Initialize, "Brenmoor_Initialize");
    Get(api.Uninitialize, "Brenmoor_Uninitialize");
    Get(api.SetFuncCB, "Brenmoor_SetFuncCB");
    Get(api.InsertCap, "Brenmoor_Insert_Cap");
    Get(api.InsertRep, "Brenmoor_Insert_Rep");
    Get(api.SetLostTime, "Brenmoor_Set_LostTime");
    Get(api.SetReConTime, "Brenmoor_Set_ReConTime");
  }
  ~Loaded() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  bool ok() const { return handle_ != nullptr; }

  Api api{};

 private:
  template <typename T>
  void Get(T& fn, const char* name) {
    fn = reinterpret_cast<T>(dlsym(handle_, name));
    EXPECT_NE(fn, nullptr) << name;
  }

  void* handle_;
};

struct Host {
  quenby_agent_info_body_t agent{};
  HANDLER_INFO info[2]{};
  Handler_Loader_Interface items[2]{};
  Handler_List_t list{};

  Host() {
    std::strcpy(agent.devId, "e2e-device");
    const char* names[] = {"net", "cpu"};
    for (int i = 0; i < 2; ++i) {
      std::strcpy(info[i].Name, names[i]);
      info[i].agentInfo = &agent;
      std::strcpy(items[i].Name, names[i]);
      items[i].pHandlerInfo = &info[i];
    }
    items[0].next = &items[1];
    items[1].prev = &items[0];
    list.total = 2;
    list.items = &items[0];
  }
};

std::string MakeWorkdir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "brenmoor-e2e-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return "";
  return pattern + "/";
}

// The number that a count query gives on the store file, read-only; -1
// when the file does not open.
int Count(const std::string& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  int n = -1;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_exec(
        db, sql.c_str(),
        [](void* out, int, char** argv, char**) {
          *static_cast<int*>(out) = std::atoi(argv[0]);
          return 0;
        },
        &n, nullptr);
  }
  sqlite3_close(db);
  return n;
}

TEST(LoadedLibrary, InitialisesCreatesTheStoreAndTearsDown) {
  Loaded lib;
  ASSERT_TRUE(lib.ok()) << dlerror();
  const Api& api = lib.api;

  Host host;
  std::string workdir = MakeWorkdir();
  ASSERT_FALSE(workdir.empty());
  LOGHANDLE log = OpenLog((workdir + "agent.log").c_str(), Debug);
  ASSERT_NE(log, nullptr);

  ASSERT_TRUE(api.Initialize(workdir.data(), &host.list, log));
  api.Uninitialize();
  CloseLog(log);

  // The library keeps the file locked while it runs; afterwards it stays.
  EXPECT_EQ(Count(workdir + "brenmoor.db",
                  "select count(*) from sqlite_master where type='table' and name in "
                  "('TB_net_Cap','TB_net_Rep','TB_cpu_Cap','TB_cpu_Rep')"),
            4);

  std::error_code ec;
  const auto log_size = std::filesystem::file_size(workdir + "agent.log", ec);
  EXPECT_GT(log_size, 0u);
  std::filesystem::remove_all(workdir, ec);
}

// A host that unloads the library, or exits, without tearing it down: the
// worker is stopped before the state it uses goes away.
TEST(LoadedLibrary, UnloadOrExitWithoutTeardown) {
  Host host;
  std::string workdir = MakeWorkdir();
  ASSERT_FALSE(workdir.empty());
  EXPECT_EXIT(
      {
        {
          Loaded lib;
          if (!lib.api.Initialize(workdir.data(), &host.list, nullptr)) std::exit(2);
        }  // dlclose
        Loaded again;
        if (!again.api.Initialize(workdir.data(), &host.list, nullptr)) std::exit(3);
        std::exit(0);  // with the worker still running
      },
      ::testing::ExitedWithCode(0), "");
  std::error_code ec;
  std::filesystem::remove_all(workdir, ec);
}

// What the host's publish callback receives, with the moment it arrived.
struct Received {
  std::string topic;
  int cmd;
  std::string content;
  std::chrono::steady_clock::time_point at;
};

std::mutex received_mu;
std::vector<Received> received;

int Publish(const char* topic, int, int, const orvendel_packet_body_t* packet) {
  std::lock_guard<std::mutex> lock(received_mu);
  received.push_back({topic, packet->cmd, packet->content != nullptr ? packet->content : "",
                      std::chrono::steady_clock::now()});
  return 0;
}

std::vector<Received> Snapshot() {
  std::lock_guard<std::mutex> lock(received_mu);
  return received;
}

// Records a capability of handler net and `reports` reports ({"seq":i}) just
// before now, then reports a loss at now and the return a second later.
// Returns the capability's text.
std::string RecordOutage(const Api& api, int reports) {
  const unsigned long long now = static_cast<unsigned long long>(std::time(nullptr));
  char cap_topic[] = "/cap", rep_topic[] = "/rep";
  std::string cap =
      "{\"net\":{\"caps\":1},\"opTS\":{\"$date\":" + std::to_string(now * 1000) + "}}";
  api.InsertCap(nullptr, cap.data(), cap_topic, 0);
  for (int i = 0; i < reports; ++i) {
    std::string rep = "{\"net\":{\"seq\":" + std::to_string(i) + "},\"opTS\":{\"$date\":" +
                      std::to_string(now * 1000 - 1000 + static_cast<unsigned long long>(i)) + "}}";
    api.InsertRep(nullptr, rep.data(), rep_topic, 0);
  }
  api.SetLostTime(now);
  api.SetReConTime(now + 1);
  return cap;
}

// Waits until done() holds; the pass starts about ten seconds after the
// reconnection report.
template <typename F>
void WaitUntil(F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// The library loaded and initialised over a fresh work directory, which is
// removed at the end.
struct Started {
  Loaded lib;
  Host host;
  std::string workdir = MakeWorkdir();
  bool ok = lib.ok() && !workdir.empty() && lib.api.Initialize(workdir.data(), &host.list, nullptr);

  ~Started() {
    std::error_code ec;
    std::filesystem::remove_all(workdir, ec);
  }
};

TEST(LoadedLibrary, ReplaysAfterAReconnectionWithPausesBetweenGroups) {
  Started started;
  ASSERT_TRUE(started.ok);
  const Api& api = started.lib.api;
  api.SetFuncCB(&Publish);

  const std::string cap = RecordOutage(api, 7);
  WaitUntil([] { return Snapshot().size() >= 3; });
  api.Uninitialize();

  const std::vector<Received> got = Snapshot();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].topic, "/cap");
  EXPECT_EQ(got[0].cmd, 2052);
  EXPECT_EQ(got[0].content, cap);
  EXPECT_EQ(got[1].topic, "/rep");
  EXPECT_EQ(got[1].cmd, 2055);
  EXPECT_EQ(got[1].content.rfind("{\"data_list\":[{\"net\":{\"seq\":0}", 0), 0u);
  EXPECT_NE(got[2].content.find("{\"net\":{\"seq\":6}"), std::string::npos);
  EXPECT_GE(got[2].at - got[1].at, std::chrono::milliseconds(4500));
}

// The host's callback calls Brenmoor_Uninitialize on the worker's own thread.
decltype(&Brenmoor_Uninitialize) uninitialize_in_callback = nullptr;
std::atomic<int> callback_calls{0};

int PublishAndUninitialize(const char*, int, int, const orvendel_packet_body_t*) {
  ++callback_calls;
  uninitialize_in_callback();
  return 0;
}

TEST(LoadedLibrary, UninitializeInsideThePublishCallback) {
  Started started;
  ASSERT_TRUE(started.ok);
  const Api& api = started.lib.api;
  const std::string db_path = started.workdir + "brenmoor.db";
  uninitialize_in_callback = api.Uninitialize;
  api.SetFuncCB(&PublishAndUninitialize);

  RecordOutage(api, 3);
  WaitUntil([] { return callback_calls > 0; });
  ASSERT_EQ(callback_calls, 1);
  api.Uninitialize();  // from the host: the teardown completes
  EXPECT_EQ(callback_calls, 1);
  EXPECT_EQ(Count(db_path, "select count(*) from TB_net_Rep"), 3);

  // A new run records again.
  ASSERT_TRUE(api.Initialize(started.workdir.data(), &started.host.list, nullptr));
  std::string rep = "{\"net\":{\"v\":1},\"opTS\":{\"$date\":1700000000000}}";
  char rep_topic[] = "/rep";
  api.InsertRep(nullptr, rep.data(), rep_topic, 0);
  api.Uninitialize();
  EXPECT_EQ(Count(db_path, "select count(*) from TB_net_Rep"), 1);
}

}  // namespace

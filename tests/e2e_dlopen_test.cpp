// A host built from the published headers alone loads libBrenmoor.so with
// dlopen, as the agent does, and drives it in real time.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Brenmoor.h"
#include "Log.h"
#include "orvendel_handler_mgmt.h"
#include "two_handlers.h"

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
  decltype(&Brenmoor_GetStats) GetStats;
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
    Get(api.GetStats, "Brenmoor_GetStats");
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

struct Host : TwoHandlerHost {
  Host() : TwoHandlerHost("e2e-device") {}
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

// ---- A full disk ----------------------------------------------------------

// A file system of its own that a test can fill: a small tmpfs mounted over
// a fresh directory. Mounting needs the right to (root, where the sandbox
// allows it); reason() says why it failed.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(const char* size = "2m") : dir_(MakeWorkdir()) {
    if (dir_.empty()) {
      reason_ = "no temporary directory";
    } else if (mount("tmpfs", dir_.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) !=
               0) {
      reason_ = std::string("mounting a small tmpfs is not permitted here: ") + strerror(errno);
    } else {
      mounted_ = true;
    }
  }
  ~SmallFileSystem() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  bool ok() const { return mounted_; }
  const std::string& reason() const { return reason_; }
  std::string& dir() { return dir_; }

  // The host takes all the space that is left, as logs or an update would.
  void Fill() const {
    const int fd = ::open((dir_ + "host-data").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const std::vector<char> block(4096, 'h');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    EXPECT_EQ(errno, ENOSPC);
    ::close(fd);
  }
  void Free() const { ::unlink((dir_ + "host-data").c_str()); }

 private:
  std::string dir_;
  std::string reason_;
  bool mounted_ = false;
};

std::string Report(const char* handler, int seq, unsigned long long ts_ms) {
  return std::string("{\"") + handler + "\":{\"seq\":" + std::to_string(seq) + ",\"pad\":\"" +
         std::string(300, 'p') + "\"},\"opTS\":{\"$date\":" + std::to_string(ts_ms) + "}}";
}

// The seq values of the stored reports of handler net.
std::set<int> StoredSeqs(const std::string& workdir) {
  std::set<int> seqs;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((workdir + "brenmoor.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
      SQLITE_OK) {
    sqlite3_exec(
        db, "select json_extract(Str, '$.net.seq') from TB_net_Rep",
        [](void* out, int, char** argv, char**) {
          static_cast<std::set<int>*>(out)->insert(std::atoi(argv[0]));
          return 0;
        },
        &seqs, nullptr);
  }
  sqlite3_close(db);
  return seqs;
}

// The two stores: removed at every start, and kept (a write-ahead log, which
// needs room of its own for every write).
struct StoreCase {
  const char* what;
  const char* ini;  // settings lines besides the test's own
};
void PrintTo(const StoreCase& c, std::ostream* os) { *os << c.what; }

// The library loaded by a host whose work directory is a small file system.
class LoadedLibraryFullDisk : public ::testing::TestWithParam<StoreCase> {
 protected:
  void SetUp() override {
    if (!fs.ok()) GTEST_SKIP() << fs.reason();
    ASSERT_TRUE(lib.ok()) << dlerror();
    Settings("");
  }
  void Settings(const std::string& lines) {
    std::FILE* ini = std::fopen((fs.dir() + "Brenmoor.ini").c_str(), "w");
    ASSERT_NE(ini, nullptr);
    std::fputs(("[Brenmoor]\r\n" + lines + GetParam().ini).c_str(), ini);
    std::fclose(ini);
  }
  void Rep(int seq, unsigned long long ts_ms) {
    std::string rep = Report("net", seq, ts_ms);
    char topic[] = "/rep";
    api.InsertRep(nullptr, rep.data(), topic, 0);
  }

  void StartOnAFullDisk(bool killed);

  SmallFileSystem fs;
  Loaded lib;
  const Api& api = lib.api;
  Host host;
};

TEST_P(LoadedLibraryFullDisk, RecordingGoesOnByRotation) {
  ASSERT_TRUE(api.Initialize(fs.dir().data(), &host.list, nullptr));

  const unsigned long long base = static_cast<unsigned long long>(std::time(nullptr)) * 1000;
  constexpr int kBefore = 1000, kAfter = 4128;
  for (int i = 0; i < kBefore; ++i) Rep(i, base + static_cast<unsigned long long>(i));
  fs.Fill();
  for (int i = kBefore; i < kBefore + kAfter; ++i)
    Rep(i, base + static_cast<unsigned long long>(i));
  api.Uninitialize();

  const std::set<int> seqs = StoredSeqs(fs.dir());
  const int kept =
      static_cast<int>(std::count_if(seqs.begin(), seqs.end(), [](int s) { return s >= kBefore; }));
  std::printf("reports kept after the disk filled: %d of %d (%zu rows in the store)\n", kept,
              kAfter, seqs.size());
  // The newest reports are kept, each oldest one giving way.
  ASSERT_FALSE(seqs.empty());
  EXPECT_EQ(*seqs.rbegin(), kBefore + kAfter - 1);
  EXPECT_EQ(kept, std::min<int>(kAfter, static_cast<int>(seqs.size())));
  EXPECT_EQ(*seqs.begin(), kBefore + kAfter - static_cast<int>(seqs.size()));
}

TEST_P(LoadedLibraryFullDisk, FilledDuringAnOutageTheWindowIsStillReplayed) {
  Settings("Storage=20\r\nRetainDWTP=1\r\n");
  ASSERT_TRUE(api.Initialize(fs.dir().data(), &host.list, nullptr));
  {
    std::lock_guard<std::mutex> lock(received_mu);
    received.clear();
  }
  api.SetFuncCB(&Publish);

  const unsigned long long now = static_cast<unsigned long long>(std::time(nullptr));
  char cap_topic[] = "/cap";
  std::string cap0 = "{\"net\":{\"caps\":0},\"opTS\":{\"$date\":1}}";
  api.InsertCap(nullptr, cap0.data(), cap_topic, 0);
  // An hour of history, older than the replay window.
  for (int i = 0; i < 1500; ++i) Rep(100000 + i, now * 1000 - 3600000 + i);
  // The minute before the loss, then the loss; the host fills the disk.
  for (int i = 0; i < 3; ++i) Rep(i, now * 1000 - 30000 + i);
  api.SetLostTime(now);
  fs.Fill();
  std::string cap1 =
      "{\"net\":{\"caps\":1,\"pad\":\"" + std::string(6000, 'c') + "\"},\"opTS\":{\"$date\":2}}";
  api.InsertCap(nullptr, cap1.data(), cap_topic, 0);
  for (int i = 3; i < 10; ++i) Rep(i, now * 1000 + i);
  api.SetReConTime(now + 1);

  // Every report of the window comes back, each once, after its capability.
  auto window_seqs = [](const std::vector<Received>& got) {
    std::multiset<int> seqs;
    for (const Received& r : got) {
      for (size_t at = r.content.find("\"seq\":"); at != std::string::npos;
           at = r.content.find("\"seq\":", at + 1)) {
        seqs.insert(std::atoi(r.content.c_str() + at + 6));
      }
    }
    return seqs;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (window_seqs(Snapshot()).size() < 10 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  api.Uninitialize();

  const std::vector<Received> got = Snapshot();
  EXPECT_EQ(window_seqs(got), (std::multiset<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  std::vector<std::string> caps;
  for (const Received& r : got) {
    if (r.topic == "/cap") caps.push_back(r.content);
  }
  EXPECT_EQ(caps, (std::vector<std::string>{cap0, cap1}));
  // The history gave way for the outage's capability and reports.
  EXPECT_LT(StoredSeqs(fs.dir()).size(), 1503u);
}

// The store itself fills the file system (far below its 20 MB limit), and a
// loss is reported on the full disk.
TEST_P(LoadedLibraryFullDisk, StoreThatFillsTheDiskKeepsTheNewest) {
  Settings("Storage=20\r\n");
  ASSERT_TRUE(api.Initialize(fs.dir().data(), &host.list, nullptr));
  const unsigned long long base = static_cast<unsigned long long>(std::time(nullptr)) * 1000;
  constexpr int kReports = 6000, kLossAt = 5000;
  const unsigned long long loss = base / 1000 + 100;
  for (int i = 0; i < kReports; ++i) {
    if (i == kLossAt) api.SetLostTime(loss);
    Rep(i, base + static_cast<unsigned long long>(i));
  }
  api.Uninitialize();

  const std::set<int> seqs = StoredSeqs(fs.dir());
  std::printf("%s on a full disk: %zu of %d reports kept, seq %d..%d\n", GetParam().what,
              seqs.size(), kReports, seqs.empty() ? -1 : *seqs.begin(),
              seqs.empty() ? -1 : *seqs.rbegin());
  ASSERT_GT(seqs.size(), 100u);
  EXPECT_EQ(*seqs.rbegin(), kReports - 1);
  EXPECT_EQ(*seqs.begin(), kReports - static_cast<int>(seqs.size()));  // the newest, no gap
  if (std::string(GetParam().ini).find("KeepStore=1") != std::string::npos) {
    // The outage record was written on the full disk.
    const std::string store = fs.dir() + "brenmoor.db";
    EXPECT_EQ(Count(store, "select LostTime/1000 from Brenmoor_State where Owed=1"),
              static_cast<int>(loss));
    EXPECT_EQ(
        Count(store, "select count(*) from pragma_integrity_check where integrity_check='ok'"), 1);
  }
}

// A kept store that starts on a disk the host filled while it was down (the
// reserve given up in the earlier run, which was killed or torn down): new
// reports rotate through the old ones as on a disk that fills while it runs,
// and the outage record and the totals are written.
void LoadedLibraryFullDisk::StartOnAFullDisk(bool killed) {
  if (std::string(GetParam().ini).find("KeepStore=1") == std::string::npos) {
    GTEST_SKIP() << "a store made afresh at every start cannot start on a full disk";
  }
  Settings("Storage=20\r\n");
  const unsigned long long now = static_cast<unsigned long long>(std::time(nullptr));
  constexpr int kBefore = 2000, kAfter = 600;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!api.Initialize(fs.dir().data(), &host.list, nullptr)) _exit(1);
    char cap_topic[] = "/cap";
    std::string cap = "{\"net\":{\"caps\":0},\"opTS\":{\"$date\":1}}";
    api.InsertCap(nullptr, cap.data(), cap_topic, 0);
    for (int i = 0; i < kBefore; ++i) {
      // The host fills the disk half-way: the store gives its reserve up.
      if (i == kBefore / 2) fs.Fill();
      Rep(i, now * 1000 - 100000 + i);
    }
    api.SetLostTime(now);
    if (!killed) api.Uninitialize();
    _exit(0);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_FALSE(std::filesystem::exists(fs.dir() + "brenmoor.db-reserve"));
  fs.Fill();  // and takes what the closing store left, to the last block

  ASSERT_TRUE(api.Initialize(fs.dir().data(), &host.list, nullptr));
  for (int i = kBefore; i < kBefore + kAfter; ++i) Rep(i, now * 1000 + i);
  Brenmoor_Stats stats{};
  api.GetStats(&stats, sizeof stats);
  api.SetReConTime(now + 10);
  api.Uninitialize();

  fs.Free();  // a store in write-ahead-log mode cannot even be read on a full disk
  const std::set<int> seqs = StoredSeqs(fs.dir());
  std::printf("kept store started on a full disk: %zu rows, seq %d..%d, %llu dropped\n",
              seqs.size(), seqs.empty() ? -1 : *seqs.begin(), seqs.empty() ? -1 : *seqs.rbegin(),
              stats.dropped_disk_full);
  EXPECT_EQ(stats.dropped_disk_full, 0u);
  ASSERT_FALSE(seqs.empty());
  EXPECT_EQ(*seqs.rbegin(), kBefore + kAfter - 1);
  EXPECT_EQ(*seqs.begin(), kBefore + kAfter - static_cast<int>(seqs.size()));  // no gap
  const std::string store = fs.dir() + "brenmoor.db";
  EXPECT_EQ(Count(store, "select LostTime / 1000 from Brenmoor_State where Owed=1"),
            static_cast<int>(now));
  EXPECT_EQ(Count(store, "select Value from Brenmoor_Stats where Key='reports_recorded'"),
            kBefore + kAfter);
  EXPECT_EQ(Count(store, "select count(*) from pragma_integrity_check where integrity_check='ok'"),
            1);
}

TEST_P(LoadedLibraryFullDisk, KeptStoreKilledThenStartedOnAFullDiskRotates) {
  StartOnAFullDisk(true);
}

TEST_P(LoadedLibraryFullDisk, KeptStoreTornDownThenStartedOnAFullDiskRotates) {
  StartOnAFullDisk(false);
}

INSTANTIATE_TEST_SUITE_P(Stores, LoadedLibraryFullDisk,
                         ::testing::Values(StoreCase{"default store", ""},
                                           StoreCase{"kept store", "KeepStore=1\r\n"}),
                         [](const ::testing::TestParamInfo<StoreCase>& info) {
                           return std::string(info.param.ini).empty() ? "Default" : "Kept";
                         });

}  // namespace

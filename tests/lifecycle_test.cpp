// Bringing the library up and down: limits from the settings, the store's
// recreation, failure paths, and teardown in every state.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <thread>

#include "console.h"
#include "settings.h"
#include "test_host.h"

// The platform library's removal, replaced for this test program so that a
// test can make it fail as it does on a read-only or busy file.
namespace {
bool removal_fails = false;
}  // namespace

extern "C" bool util_remove_file(const char* path) {
  if (removal_fails) return false;
  return unlink(path) == 0 || errno == ENOENT;
}

namespace brenmoor::testing {
namespace {

using ::testing::HasSubstr;

bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

struct LimitsCase {
  const char* what;
  std::string ini;  // empty: no settings file
  double limit_size;
  uint64_t limit_duration;
  bool keep60;
};

// Shows the case by its description, not its bytes.
void PrintTo(const LimitsCase& c, std::ostream* os) { *os << c.what; }

class Limits : public LibraryTest, public ::testing::WithParamInterface<LimitsCase> {};

TEST_P(Limits, DerivedFromSettings) {
  const LimitsCase& c = GetParam();
  ASSERT_TRUE(Init({"net"}, c.ini));
  EXPECT_DOUBLE_EQ(TheStore().limit_size, c.limit_size) << c.what;
  EXPECT_EQ(TheStore().limit_duration, c.limit_duration) << c.what;
  EXPECT_EQ(TheStore().limit_time, kStartMs + c.limit_duration) << c.what;
  EXPECT_EQ(TheSettings().brenmoor_keep60, c.keep60) << c.what;
  char expected[160];
  std::snprintf(expected, sizeof expected,
                "Brenmoor - limit_duration:%llu limit_size:%lf brenmoor_keep60:%d\n",
                static_cast<unsigned long long>(c.limit_duration), c.limit_size, c.keep60 ? 1 : 0);
  EXPECT_TRUE(log_.Has("Normal", expected)) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Settings, Limits,
    ::testing::Values(
        LimitsCase{"no file", "", 20000000, 0, false},
        LimitsCase{"no keys", "[Brenmoor]\r\nOther=1\r\n", 20000000, 0, false},
        LimitsCase{"half a megabyte", "[Brenmoor]\r\nStorage=0.5\r\n", 500000, 0, false},
        LimitsCase{"a day, no size", "[Brenmoor]\r\nDuration=24\r\n", 0, 86400000, false},
        LimitsCase{"both", "[Brenmoor]\r\nStorage=20\r\nDuration=1\r\n", 20000000, 3600000, false},
        LimitsCase{"keep-60 on", "[Brenmoor]\r\nRetainDWTP=2\r\n", 20000000, 0, true},
        LimitsCase{"keep-60 off", "[Brenmoor]\r\nRetainDWTP=0\r\n", 20000000, 0, false},
        LimitsCase{"bare LF file", "[Brenmoor]\nStorage=10\nRetainDWTP=1\n", 10000000, 0, true}),
    ByWhat());

// A setting out of its range keeps its default, with an Error line and a
// console line: a wrapped or rounded number would give another limit.
struct OutOfRangeCase {
  const char* what;
  std::string line;  // "Key=value" in the section
  bool refused;
  double limit_size;
  uint64_t limit_duration;
};
void PrintTo(const OutOfRangeCase& c, std::ostream* os) { *os << c.what; }

class OutOfRange : public LibraryTest, public ::testing::WithParamInterface<OutOfRangeCase> {};

TEST_P(OutOfRange, KeepsTheDefaultAndSaysSo) {
  const OutOfRangeCase& c = GetParam();
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(Init({"net"}, "[Brenmoor]\r\n" + c.line + "\r\n"));
  const std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_DOUBLE_EQ(TheStore().limit_size, c.limit_size) << c.what;
  EXPECT_EQ(TheStore().limit_duration, c.limit_duration) << c.what;
  EXPECT_FALSE(TheSettings().brenmoor_keep60) << c.what;
  EXPECT_FALSE(TheSettings().brenmoor_keepstore) << c.what;
  const std::string said = "Brenmoor - " + c.line + " is not ";
  EXPECT_EQ(console.find(said) != std::string::npos, c.refused) << c.what << "\n" << console;
  bool logged = false;
  for (const LogLine& l : log_.Lines()) {
    logged |= l.level == "Error" && l.text.rfind(said, 0) == 0;
  }
  EXPECT_EQ(logged, c.refused) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Settings, OutOfRange,
    ::testing::Values(
        OutOfRangeCase{"duration past int", "Duration=2147483648", true, 20000000, 0},
        OutOfRangeCase{"duration that wrapped to an hour", "Duration=4294967297", true, 20000000,
                       0},
        OutOfRangeCase{"negative duration", "Duration=-1", true, 20000000, 0},
        OutOfRangeCase{"duration of 1013 digits", "Duration=" + std::string(1013, '9'), true,
                       20000000, 0},
        OutOfRangeCase{"duration past ten years", "Duration=87601", true, 20000000, 0},
        OutOfRangeCase{"duration with a unit", "Duration=24h", true, 20000000, 0},
        OutOfRangeCase{"ten years", "Duration=87600", false, 0, 87600ULL * 3600000},
        OutOfRangeCase{"negative size", "Storage=-1", true, 20000000, 0},
        OutOfRangeCase{"size not a number", "Storage=nan", true, 20000000, 0},
        OutOfRangeCase{"size without end", "Storage=inf", true, 20000000, 0},
        OutOfRangeCase{"size rounded to nothing", "Storage=1e-300", true, 20000000, 0},
        OutOfRangeCase{"size below the least", "Storage=0.005", true, 20000000, 0},
        OutOfRangeCase{"size past a terabyte", "Storage=1000001", true, 20000000, 0},
        OutOfRangeCase{"size with a unit", "Storage=20MB", true, 20000000, 0},
        OutOfRangeCase{"least size", "Storage=0.01", false, 10000, 0},
        OutOfRangeCase{"a terabyte", "Storage=1000000", false, 1e12, 0},
        OutOfRangeCase{"flag past int", "RetainDWTP=4294967296", true, 20000000, 0},
        OutOfRangeCase{"flag as a word", "KeepStore=yes", true, 20000000, 0}),
    ByWhat());

class Lifecycle : public LibraryTest {};

TEST_F(Lifecycle, ConsoleLinesOfStartAndStop) {
  dir_.Write("Brenmoor.ini", "[Brenmoor]\r\n");
  host_.Add("net");
  std::string workdir = dir_.path();
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(Brenmoor_Initialize(workdir.data(), host_.list(), &log_handle_));
  Brenmoor_Uninitialize();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "Brenmoor - INI Opened Successfully...\nBrenmoor_Initialize\n"
            "Brenmoor_Uninitialize()\nSQLite : db closed successfully");
  EXPECT_TRUE(log_.Has("Normal", "Brenmoor - Open database successfully\n"));
  EXPECT_TRUE(log_.Has("Normal", "Brenmoor - get drop command - Successful\n"));
}

TEST_F(Lifecycle, StoreIsRecreatedWithEveryHandlersTables) {
  {  // a store left by an earlier run
    sqlite3* old = nullptr;
    ASSERT_EQ(sqlite3_open((dir_.path() + "brenmoor.db").c_str(), &old), SQLITE_OK);
    sqlite3_exec(old, "create table TB_old_Rep(x); insert into TB_old_Rep values(1);", nullptr,
                 nullptr, nullptr);
    sqlite3_close(old);
  }
  ASSERT_TRUE(Init({"net", "cpu", "net"}));
  EXPECT_EQ(Query("select name from sqlite_master where type='table' order by name"),
            (Rows{{"TB_cpu_Cap"}, {"TB_cpu_Rep"}, {"TB_net_Cap"}, {"TB_net_Rep"}}));
  EXPECT_EQ(Query("select name, type from pragma_table_info('TB_net_Cap')"),
            (Rows{{"CapID", "INT"},
                  {"TS", "varchar(65535)"},
                  {"Name", "varchar(65535)"},
                  {"Str", "varchar(65535)"},
                  {"Result", "INT"}}));
  EXPECT_EQ(Query("select name, type from pragma_table_info('TB_net_Rep')"),
            (Rows{{"RepID", "INT"},
                  {"RCapID", "INT"},
                  {"TS", "varchar(65535)"},
                  {"Name", "varchar(65535)"},
                  {"Str", "varchar(65535)"},
                  {"Result", "INT"}}));
  EXPECT_EQ(Query("select count(*) from TB_net_Rep"), (Rows{{"0"}}));
  EXPECT_EQ(Query("select count(*) from TB_cpu_Cap"), (Rows{{"0"}}));
  EXPECT_EQ(TheRegistry().DevID, "dev-0001");
}

TEST_F(Lifecycle, LeftoverTablesAreDroppedWhenTheFileStays) {
  {
    sqlite3* old = nullptr;
    ASSERT_EQ(sqlite3_open((dir_.path() + "brenmoor.db").c_str(), &old), SQLITE_OK);
    sqlite3_exec(old,
                 "create table TB_old_Rep(x); insert into TB_old_Rep values(1);"
                 "create table \"odd \"\"name\"(y); create table TB_net_Cap(z);",
                 nullptr, nullptr, nullptr);
    sqlite3_close(old);
  }
  removal_fails = true;
  host_.Add("net");
  std::string workdir = dir_.path();
  ::testing::internal::CaptureStdout();
  const bool ready = Brenmoor_Initialize(workdir.data(), host_.list(), &log_handle_);
  const std::string out = ::testing::internal::GetCapturedStdout();
  removal_fails = false;
  ASSERT_TRUE(ready);
  EXPECT_THAT(out, HasSubstr("'drop table ' || name || ';' = "
                             "drop table \"TB_old_Rep\";\n\n"));
  EXPECT_TRUE(log_.Has("Normal", "Brenmoor - drop table \"TB_old_Rep\"; - Successful\n"));
  EXPECT_TRUE(log_.Has("Normal", "Brenmoor - drop table \"odd \"\"name\"; - Successful\n"));
  EXPECT_TRUE(log_.Has("Normal", "Brenmoor - drop table \"TB_net_Cap\"; - Successful\n"));
  EXPECT_EQ(Query("select name from sqlite_master where type='table' order by name"),
            (Rows{{"TB_net_Cap"}, {"TB_net_Rep"}}));
}

TEST_F(Lifecycle, NullLoaderListTouchesNoDatabase) {
  dir_.Write("brenmoor.db", "not a database");
  std::string workdir = dir_.path();
  EXPECT_FALSE(Brenmoor_Initialize(workdir.data(), nullptr, &log_handle_));
  EXPECT_TRUE(FileExists(dir_.path() + "brenmoor.db"));
  EXPECT_EQ(CurrentRun(), nullptr);
  EXPECT_TRUE(log_.Has("Normal",
                       "Brenmoor - limit_duration:0 limit_size:20000000.000000 "
                       "brenmoor_keep60:0\n"));
}

TEST_F(Lifecycle, FirstItemWithoutInfoOrAgentFails) {
  HostRecords no_info;
  no_info.Add("net", /*with_info=*/false);
  no_info.Add("cpu");
  HostRecords no_agent;
  no_agent.Add("net");
  no_agent.info(0).agentInfo = nullptr;
  Handler_List_t empty{0, nullptr};
  std::string workdir = dir_.path();
  for (Handler_List_t* list : {no_info.list(), no_agent.list(), &empty}) {
    EXPECT_FALSE(Brenmoor_Initialize(workdir.data(), list, &log_handle_));
    EXPECT_EQ(CurrentRun(), nullptr);
    EXPECT_FALSE(FileExists(dir_.path() + "brenmoor.db"));
    Brenmoor_Uninitialize();
  }
}

TEST_F(Lifecycle, DatabaseThatCannotOpen) {
  host_.Add("net");
  char workdir[] = "/nonexistent-brenmoor-dir/";
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(Brenmoor_Initialize(workdir, host_.list(), &log_handle_));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("Can't open database: "));
  EXPECT_EQ(CurrentRun(), nullptr);
  bool logged = false;
  for (const LogLine& l : log_.Lines()) {
    logged |= l.level == "Error" && l.text.rfind("Brenmoor - Can't open database: ", 0) == 0;
  }
  EXPECT_TRUE(logged);
  // Recording after a failed start stores nothing and does not crash.
  Rep("net", kStartMs);
  Cap("net", kStartMs);
}

// A folder that another run holds (here: this test, through a lock of its
// own) is refused before anything in it is written, with one Error line;
// once it is free, a start works.
TEST_F(Lifecycle, FolderHeldByAnotherRunIsRefusedUntouched) {
  host_.Add("net");
  std::string workdir = dir_.path();
  for (const std::string ini : {"", "[Brenmoor]\r\nKeepStore=1\r\n"}) {
    dir_.Write("Brenmoor.ini", ini);
    dir_.Write("brenmoor.db", "the other run's store");
    const int held = open((workdir + "brenmoor.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    const size_t lines = log_.Lines().size();
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(Brenmoor_Initialize(workdir.data(), host_.list(), &log_handle_)) << ini;
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(CurrentRun(), nullptr);
    std::vector<LogLine> errors;
    const std::vector<LogLine> all = log_.Lines();
    for (size_t i = lines; i < all.size(); ++i)
      if (all[i].level == "Error") errors.push_back(all[i]);
    ASSERT_EQ(errors.size(), 1u) << ini;
    EXPECT_EQ(errors[0].text, "Brenmoor - work folder " + workdir +
                                  " is in use by another run of the library: not started\n");
    std::ifstream kept(workdir + "brenmoor.db");
    std::string content((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "the other run's store") << ini;
    EXPECT_FALSE(FileExists(workdir + "brenmoor.db.corrupt")) << ini;

    close(held);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(Brenmoor_Initialize(workdir.data(), host_.list(), &log_handle_)) << ini;
    ::testing::internal::GetCapturedStderr();
    Brenmoor_Uninitialize();
    std::remove((workdir + "brenmoor.db.corrupt").c_str());
  }
}

// A host thread records while the start waits (before the store is open):
// its messages are recorded, in order, as the start ends, and counted in the
// run's totals. Before, they were dropped as having no handler and the start
// then cleared the count: a report lost without a trace.
TEST_F(Lifecycle, MessagesDuringTheStartsWaitAreRecordedWhenItEnds) {
  host_.Add("net");
  for (const std::string ini : {"", "[Brenmoor]\r\nKeepStore=1\r\n"}) {
    dir_.Write("Brenmoor.ini", ini);
    const size_t lines = log_.Lines().size();
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(StartHeldInItsWait([&] {
      Cap("net", kStartMs);
      for (uint64_t i = 1; i <= 3; ++i) Rep("net", kStartMs + i);
    })) << ini;
    ::testing::internal::GetCapturedStderr();
    Brenmoor_Stats st{};
    ASSERT_EQ(Brenmoor_GetStats(&st, sizeof st), 0);
    EXPECT_EQ(st.reports_recorded, 3u) << ini;
    EXPECT_EQ(st.reports_dropped, 0u) << ini;
    EXPECT_EQ(st.caps_recorded, 1u) << ini;
    EXPECT_EQ(Query("select RepID, RCapID, TS from TB_net_Rep order by rowid"),
              (Rows{{"0", "0", std::to_string(kStartMs + 1)},
                    {"1", "0", std::to_string(kStartMs + 2)},
                    {"2", "0", std::to_string(kStartMs + 3)}}))
        << ini;
    bool said = false;
    const std::vector<LogLine> all = log_.Lines();
    for (size_t i = lines; i < all.size(); ++i) {
      said |= all[i].text == "Brenmoor - 4 messages handed over during the start's wait recorded\n";
    }
    EXPECT_TRUE(said) << ini;
    Brenmoor_Uninitialize();
    for (const char* name : {"brenmoor.db", "brenmoor.db-wal"}) std::remove((dir_.path() + name).c_str());
  }
}

// A start that fails after its wait (its store cannot be opened) records
// nothing: what a host thread handed over meanwhile is dropped, counted and
// said, not lost without a trace.
TEST_F(Lifecycle, MessagesDuringAFailedStartsWaitAreCountedAsDropped) {
  host_.Add("net");
  const std::string store = dir_.path() + "brenmoor.db";
  Brenmoor_Stats before{};
  ASSERT_EQ(Brenmoor_GetStats(&before, sizeof before), 0);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(StartHeldInItsWait([&] {
    Rep("net", kStartMs + 1);
    std::remove(store.c_str());
    ASSERT_EQ(mkdir(store.c_str(), 0700), 0);  // no store can be opened there
  }));
  ::testing::internal::GetCapturedStderr();
  Brenmoor_Stats after{};
  ASSERT_EQ(Brenmoor_GetStats(&after, sizeof after), 0);
  EXPECT_EQ(after.dropped_error - before.dropped_error, 1u);
  EXPECT_EQ(after.reports_recorded, before.reports_recorded);
  EXPECT_TRUE(log_.Has("Error",
                       "Brenmoor - 1 reports handed over during the start's wait dropped: the start "
                       "failed\n"));
  rmdir(store.c_str());
}

// Runs f on a thread of its own. A call that has not returned within 20 s
// is a deadlock: the program ends there, failing, rather than hang.
void ReturnsWithinSeconds(const std::function<void()>& f) {
  std::promise<void> done;
  std::future<void> returned = done.get_future();
  std::thread t([&] {
    f();
    done.set_value();
  });
  if (returned.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    std::fprintf(stderr, "FAILED: a call did not return (deadlock)\n");
    std::_Exit(1);
  }
  t.join();
}

// A host's log sink that calls the library back: the totals at every line, the
// connection from a line logged inside the connection's own change, a
// teardown from the worker's "replay ended" (the replay stops; the host's
// thread tears down) and from a line of a recording call (the run's gate and
// the handler's lock were held when it was logged).
class CallingSink {
 public:
  CallingSink() { SetLogSink(&Sink, this); }
  ~CallingSink() { SetLogSink(nullptr, nullptr); }

  std::atomic<bool> teardown_on_insert{false};
  std::atomic<bool> ended_on_worker{false};
  std::atomic<int> stats_read{0};
  bool Saw(const std::string& part) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const std::string& l : lines_)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

 private:
  static void Sink(void* self, const char* level, const char* message) {
    auto* s = static_cast<CallingSink*>(self);
    const std::string m = message;
    {
      std::lock_guard<std::mutex> lock(s->mu_);
      s->lines_.push_back(std::string(level) + " " + m);
    }
    Brenmoor_Stats stats{};
    if (Brenmoor_GetStats(&stats, sizeof stats) == 0) ++s->stats_read;
    if (m == "Brenmoor - losttime : " + std::to_string((LibraryTest::kStart + 1) * 1000) + "\n")
      Brenmoor_Set_ReConTime(LibraryTest::kStart + 2);
    if (m.rfind("Brenmoor - replay ended", 0) == 0) {
      s->ended_on_worker = OnWorkerThread();
      Brenmoor_Uninitialize();
    }
    if (m.rfind("Brenmoor - insert net Rep", 0) == 0 && s->teardown_on_insert.exchange(false))
      Brenmoor_Uninitialize();
  }

  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(Lifecycle, LogSinkMayCallTheLibraryBack) {
  ASSERT_TRUE(Init({"net"}));
  Brenmoor_SetFuncCB(&PacketRecorder::Publish);
  Cap("net", kStartMs - 5000);
  Rep("net", kStartMs - 4000);
  CallingSink sink;
  ReturnsWithinSeconds([] { Brenmoor_Set_LostTime(kStart + 1); });
  EXPECT_TRUE(sink.Saw("Brenmoor - losttime : " + std::to_string((kStart + 1) * 1000) +
                       " recontime : " + std::to_string((kStart + 2) * 1000)));

  // The replay runs; its end tears down from the worker: the replay stops.
  ASSERT_TRUE(AdvanceUntilTheWorkerStops());
  EXPECT_TRUE(sink.ended_on_worker);
  EXPECT_TRUE(sink.Saw("Error Brenmoor - Brenmoor_Uninitialize called from the replay thread"));
  EXPECT_EQ(PacketRecorder::Get().Packets().size(), 2u);
  ReturnsWithinSeconds([] { Brenmoor_Uninitialize(); });
  EXPECT_EQ(CurrentRun(), nullptr);

  // A teardown from a line of a recording call.
  ASSERT_TRUE(Init({}));
  sink.teardown_on_insert = true;
  ReturnsWithinSeconds([&] { Rep("net", kStartMs); });
  EXPECT_FALSE(sink.teardown_on_insert);
  EXPECT_EQ(CurrentRun(), nullptr);
  EXPECT_GT(sink.stats_read, 0);
}

// The log's sink is called outside the log's lock: a sink that waits for
// another thread's line (as one that tears the library down waits for the
// worker) does not wait for ever.
TEST(LogSink, IsCalledOutsideTheLogsLock) {
  struct Waiting {
    std::mutex mu;
    std::condition_variable cv;
    bool other_logged = false;
    bool waited = false;
    bool saw_other = false;
  } w;
  SetLogSink(
      [](void* self, const char*, const char* message) {
        auto* w = static_cast<Waiting*>(self);
        std::unique_lock<std::mutex> lock(w->mu);
        if (std::strcmp(message, "other") == 0) return;
        if (w->waited) return;
        w->waited = true;
        w->cv.notify_all();
        w->saw_other =
            w->cv.wait_for(lock, std::chrono::seconds(5), [&] { return w->other_logged; });
      },
      &w);
  std::thread first([] { PrintAndWriteLog(TransId(Normal), "f", "f", "1", "Normal", "first"); });
  {
    std::unique_lock<std::mutex> lock(w.mu);
    w.cv.wait_for(lock, std::chrono::seconds(5), [&] { return w.waited; });
  }
  std::thread other([&] {
    PrintAndWriteLog(TransId(Normal), "f", "f", "1", "Normal", "other");
    std::lock_guard<std::mutex> lock(w.mu);
    w.other_logged = true;
    w.cv.notify_all();
  });
  first.join();
  other.join();
  SetLogSink(nullptr, nullptr);
  EXPECT_TRUE(w.saw_other);
}

TEST_F(Lifecycle, TeardownInAnyStateAndReinitialisation) {
  Brenmoor_Uninitialize();  // never started
  Brenmoor_Uninitialize();
  EXPECT_EQ(CurrentRun(), nullptr);

  ASSERT_TRUE(Init({"net"}));
  EXPECT_FALSE(TheWorker().bUninit);
  Cap("net", kStartMs);
  Rep("net", kStartMs);
  Brenmoor_Uninitialize();
  EXPECT_EQ(CurrentRun(), nullptr);  // the store, registry and worker all gone with it
  Brenmoor_Uninitialize();

  // A second run in the same process starts from an empty store.
  std::string workdir = dir_.path();
  ASSERT_TRUE(Brenmoor_Initialize(workdir.data(), host_.list(), &log_handle_));
  EXPECT_FALSE(TheWorker().bUninit);
  EXPECT_EQ(Query("select count(*) from TB_net_Rep"), (Rows{{"0"}}));
  ASSERT_NE(GetHandlers("net"), nullptr);
  EXPECT_EQ(GetHandlers("net")->rep.RepID, -1);
}

TEST_F(Lifecycle, WorkdirWithoutItsFinalSeparatorIsThatFolder) {
  const std::string folder = dir_.path() + "agent";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  dir_.Write("agent/Brenmoor.ini", "[Brenmoor]\r\nStorage=0.5\r\n");
  host_.Add("net");
  std::string workdir = folder;
  ASSERT_TRUE(Brenmoor_Initialize(workdir.data(), host_.list(), &log_handle_));
  EXPECT_EQ(TheStore().db_path, folder + "/brenmoor.db");
  EXPECT_TRUE(FileExists(folder + "/brenmoor.db"));
  EXPECT_FALSE(FileExists(dir_.path() + "agentbrenmoor.db"));
  EXPECT_DOUBLE_EQ(TheStore().limit_size, 500000);  // its settings file was read
}

// ---- Replay pacing and the console setting -----------------------------------

struct PacingCase {
  const char* what;
  std::string keys;  // lines of the [Brenmoor] section, CR LF ended
  ReplayPacing pacing;
  bool quiet;
  std::vector<std::string> rejected;  // keys whose value fell back, with an Error line
};

void PrintTo(const PacingCase& c, std::ostream* os) { *os << c.what; }

class Pacing : public LibraryTest, public ::testing::WithParamInterface<PacingCase> {};

TEST_P(Pacing, ReadFromTheSettingsWithDefaultsForBadValues) {
  const PacingCase& c = GetParam();
  ::testing::internal::CaptureStdout();
  const bool ready = Init({"net"}, "[Brenmoor]\r\n" + c.keys);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ready);
  EXPECT_EQ(TheSettings().pacing.group_size, c.pacing.group_size);
  EXPECT_EQ(TheSettings().pacing.pause_s, c.pacing.pause_s);
  EXPECT_EQ(TheSettings().pacing.wait_s, c.pacing.wait_s);
  EXPECT_EQ(TheSettings().pacing.jitter_s, c.pacing.jitter_s);
  EXPECT_EQ(g_quiet_console.load(), c.quiet);

  int errors = 0;
  for (const LogLine& l : log_.Lines()) errors += l.level == "Error";
  EXPECT_EQ(errors, static_cast<int>(c.rejected.size()));
  for (const std::string& key : c.rejected) {
    bool logged = false;
    for (const LogLine& l : log_.Lines()) {
      logged |= l.level == "Error" && l.text.rfind("Brenmoor - " + key + "=", 0) == 0 &&
                l.text.find(" is not a whole number from ") != std::string::npos;
    }
    EXPECT_TRUE(logged) << key;
    EXPECT_THAT(out, HasSubstr("Brenmoor - " + key + "="));
  }
  char in_force[200];
  std::snprintf(in_force, sizeof in_force,
                "Brenmoor - replay pacing: %d reports per group, %u s after each group, "
                "%u s before a pass, 0..%u s extra\n",
                c.pacing.group_size, c.pacing.pause_s, c.pacing.wait_s, c.pacing.jitter_s);
  EXPECT_TRUE(log_.Has("Normal", in_force));
}

INSTANTIATE_TEST_SUITE_P(
    Settings, Pacing,
    ::testing::Values(
        PacingCase{"absent", "Storage=1\r\n", {5, 5, 10, 0}, false, {}},
        PacingCase{"all set",
                   "ReplayGroupSize=50\r\nReplayPause=1\r\nReplayWait=2\r\n"
                   "ReplayJitter=30\r\nQuietConsole=1\r\n",
                   {50, 1, 2, 30},
                   true,
                   {}},
        PacingCase{"range ends",
                   "ReplayGroupSize=1000\r\nReplayPause=0\r\nReplayWait=3600\r\n"
                   "ReplayJitter=0\r\nQuietConsole=0\r\n",
                   {1000, 0, 3600, 0},
                   false,
                   {}},
        PacingCase{"blanks around a value", "ReplayGroupSize= 20 \r\n", {20, 5, 10, 0}, false, {}},
        PacingCase{
            "out of range",
            "ReplayGroupSize=0\r\nReplayPause=-1\r\nReplayWait=3601\r\n"
            "ReplayJitter=99999999999999999999\r\nQuietConsole=2\r\n",
            {5, 5, 10, 0},
            false,
            {"ReplayGroupSize", "ReplayPause", "ReplayWait", "ReplayJitter", "QuietConsole"}},
        PacingCase{"not whole numbers",
                   "ReplayGroupSize=1001\r\nReplayPause=1.5\r\nReplayWait=ten\r\n"
                   "ReplayJitter=3s\r\n",
                   {5, 5, 10, 0},
                   false,
                   {"ReplayGroupSize", "ReplayPause", "ReplayWait", "ReplayJitter"}}),
    ByWhat());

TEST_F(Lifecycle, PacingReturnsToItsDefaultsWhenTheSettingsGoAway) {
  ASSERT_TRUE(Init({"net"}, "[Brenmoor]\r\nReplayGroupSize=50\r\nQuietConsole=1\r\n"));
  Brenmoor_Uninitialize();
  ASSERT_EQ(unlink((dir_.path() + "Brenmoor.ini").c_str()), 0);
  std::string workdir = dir_.path();
  ASSERT_TRUE(Brenmoor_Initialize(workdir.data(), host_.list(), &log_handle_));
  EXPECT_EQ(TheSettings().pacing.group_size, 5);
  EXPECT_FALSE(g_quiet_console);
}

struct StartWaitCase {
  const char* what;
  std::string keys;
  unsigned waited;  // seconds of fake time Brenmoor_Initialize spent
  bool rejected;    // an Error line and a console line for the value
};

void PrintTo(const StartWaitCase& c, std::ostream* os) { *os << c.what; }

class StartWait : public LibraryTest, public ::testing::WithParamInterface<StartWaitCase> {};

// The wait before the store is opened, in both store modes.
TEST_P(StartWait, IsTheSettingWithinItsRange) {
  const StartWaitCase& c = GetParam();
  host_.Add("net");
  int starts = 0;
  for (const char* keep : {"KeepStore=0\r\n", "KeepStore=1\r\n"}) {
    SCOPED_TRACE(keep);
    const uint64_t before = clock_.SteadySeconds();
    ::testing::internal::CaptureStdout();
    const bool ready = Init({}, std::string("[Brenmoor]\r\n") + keep + c.keys);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ready);
    ++starts;
    EXPECT_EQ(clock_.SteadySeconds() - before, c.waited);
    int errors = 0;
    for (const LogLine& l : log_.Lines()) {
      errors += l.level == "Error" && l.text.rfind("Brenmoor - StartWait=", 0) == 0;
    }
    EXPECT_EQ(errors, c.rejected ? starts : 0);
    EXPECT_EQ(out.find("Brenmoor - StartWait=") != std::string::npos, c.rejected);
    Brenmoor_Uninitialize();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, StartWait,
    ::testing::Values(StartWaitCase{"absent", "", 5, false},
                      StartWaitCase{"none", "StartWait=0\r\n", 0, false},
                      StartWaitCase{"range end", "StartWait=60\r\n", 60, false},
                      StartWaitCase{"beyond the range", "StartWait=61\r\n", 5, true},
                      StartWaitCase{"negative", "StartWait=-1\r\n", 5, true},
                      StartWaitCase{"not a number", "StartWait=2s\r\n", 5, true}),
    ByWhat());

// The strings a host hands in are only read, and none is kept: they lie in a
// read-only page (a write would fault), which is gone before the replay
// needs the topics and the work directory's store.
TEST_F(Lifecycle, StringsHandedInAreReadNotWrittenNorKept) {
  const long page = sysconf(_SC_PAGESIZE);
  void* mem = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  char* text = static_cast<char*>(mem);
  auto put = [&, at = text](const std::string& s) mutable {
    char* here = at;
    std::memcpy(here, s.c_str(), s.size() + 1);
    at += s.size() + 1;
    return here;
  };
  char* workdir = put(dir_.path());
  char* cap = put(Message("net", kStartMs, "{\"c\":1}"));
  char* rep = put(Message("net", kStartMs + 1000));
  char* cap_topic = put("/cap/topic");
  char* rep_topic = put("/rep/topic");
  ASSERT_EQ(mprotect(mem, page, PROT_READ), 0);

  host_.Add("net");
  ASSERT_TRUE(Brenmoor_Initialize(workdir, host_.list(), &log_handle_));
  Brenmoor_SetFuncCB(&PacketRecorder::Publish);
  Brenmoor_Insert_Cap(nullptr, cap, cap_topic, 0);
  Brenmoor_Insert_Rep(nullptr, rep, rep_topic, 0);
  ASSERT_EQ(munmap(mem, page), 0);

  Brenmoor_Set_LostTime(kStart + 2);
  Brenmoor_Set_ReConTime(kStart + 3);
  Brenmoor_Stats st{};
  ASSERT_TRUE(clock_.StepUntil([&] {
    Brenmoor_GetStats(&st, sizeof st);
    return st.passes_completed == 1;
  }));
  const std::vector<Packet> packets = PacketRecorder::Get().Packets();
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].topic, "/cap/topic");
  EXPECT_EQ(packets[1].topic, "/rep/topic");
}

TEST(JitterSource, EachSourceIsSeededAfresh) {
  // Two devices (here two sources) must not draw the same sequence.
  std::mt19937_64 a = NewJitterSource();
  std::mt19937_64 b = NewJitterSource();
  EXPECT_NE(a(), b());
}

}  // namespace
}  // namespace brenmoor::testing

namespace brenmoor::testing {
namespace {

// A start that fails after the store was opened keeps no lock, no open store
// and no handler: a retry over a sound store registers every handler.
TEST_F(Lifecycle, FailedStartLeavesNothingBehindAndARetryWorks) {
  host_.Add("net");
  dir_.Write("Brenmoor.ini", "[Brenmoor]\r\nKeepStore=1\r\n");
  const std::string store = dir_.path() + "brenmoor.db";
  auto on_store = [&](const char* sql) {
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(store.c_str(), &handle), SQLITE_OK);
    const int rc = sqlite3_exec(handle, sql, nullptr, nullptr, nullptr);
    sqlite3_close(handle);
    ASSERT_EQ(rc, SQLITE_OK) << sql;  // also: the library holds no lock
  };
  // A store not to keep (a view is no object of the library's) that cannot
  // be moved aside while a folder holds the name of its copy.
  on_store("create view Brenmoor_State as select 1 as Created, 0 as LostTime, 0 as Owed;");
  ASSERT_EQ(mkdir((store + ".corrupt").c_str(), 0700), 0);
  std::string workdir = dir_.path();
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(Brenmoor_Initialize(workdir.data(), host_.list(), &log_handle_));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(CurrentRun(), nullptr);
  on_store("begin exclusive; select 1; commit;");
  ASSERT_EQ(rmdir((store + ".corrupt").c_str()), 0);

  ASSERT_TRUE(Brenmoor_Initialize(workdir.data(), host_.list(), &log_handle_));
  ASSERT_NE(GetHandlers("net"), nullptr);
  Rep("net", kStartMs);
  EXPECT_EQ(Query("select count(*) from TB_net_Rep"), (Rows{{"1"}}));
}

}  // namespace
}  // namespace brenmoor::testing

// A process that records into a kept store is killed at random moments, about
// fifty times, each new run continuing on the store the last one left: the
// store must pass quick_check every time and hold every report whose
// recording call had returned.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include "test_host.h"

extern char** environ;

namespace brenmoor::testing {
namespace {

struct Child {
  pid_t pid = -1;
  int numbers = -1;  // read end of the child's fd 3
};

Child Spawn(const std::string& workdir, uint64_t first) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const std::string first_text = std::to_string(first);
  // A cross build's writer starts through the emulator that runs this test.
  std::vector<char*> argv;
  const char* emulator = std::getenv("BRENMOOR_TEST_EMULATOR");
  if (emulator != nullptr && *emulator != '\0') argv.push_back(const_cast<char*>(emulator));
  argv.insert(argv.end(), {const_cast<char*>(KEPT_STORE_WRITER), const_cast<char*>(workdir.c_str()),
                           const_cast<char*>(first_text.c_str()), nullptr});
  Child child;
  const int rc = posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) throw std::runtime_error("posix_spawn");
  child.numbers = fds[0];
  return child;
}

// Reads numbers until `count` have come or the pipe ends.
void ReadNumbers(int fd, std::set<uint64_t>& into, size_t count) {
  uint64_t n;
  for (size_t got = 0; got < count; ++got) {
    size_t have = 0;
    while (have < sizeof n) {
      const ssize_t r = read(fd, reinterpret_cast<char*>(&n) + have, sizeof n - have);
      if (r <= 0) return;
      have += static_cast<size_t>(r);
    }
    into.insert(n);
  }
}

// The store as the next run will find it: checked without a checkpoint, so
// that the log the killed run left is still there to be recovered.
void Verify(const std::string& path, const std::set<uint64_t>& returned, int run) {
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &handle), SQLITE_OK);
  sqlite3_db_config(handle, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  auto column = [&](const char* sql) {
    std::vector<std::string> values;
    char* error = nullptr;
    const int rc = sqlite3_exec(
        handle, sql,
        [](void* out, int, char** argv, char**) {
          static_cast<std::vector<std::string>*>(out)->emplace_back(argv[0] ? argv[0] : "NULL");
          return 0;
        },
        &values, &error);
    EXPECT_EQ(rc, SQLITE_OK) << "run " << run << ": " << sql << ": " << (error ? error : "");
    sqlite3_free(error);
    return values;
  };
  column("PRAGMA locking_mode=EXCLUSIVE;");
  EXPECT_EQ(column("PRAGMA quick_check;"), std::vector<std::string>{"ok"}) << "run " << run;
  // A run killed in its start may have left no tables yet.
  const std::vector<std::string> tables = column(
      "select name from sqlite_master where name in ('TB_net_Rep', 'TB_cpu_Rep') order by name;");
  std::set<uint64_t> stored;
  for (const std::string& table : tables) {
    const std::string handler = table.substr(3, 3);
    const std::string sql = "select json_extract(Str, '$." + handler + ".n') from " + table +
                            "; select count(*) - count(distinct RepID) from " + table + ";";
    std::vector<std::string> values = column(sql.c_str());
    // The ids went on from run to run: no id is stored twice.
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(values.back(), "0") << "run " << run << ": ids stored twice in " << table;
    values.pop_back();
    for (const std::string& n : values) stored.insert(std::strtoull(n.c_str(), nullptr, 10));
  }
  size_t missing = 0;
  for (uint64_t n : returned) missing += stored.count(n) == 0;
  EXPECT_EQ(missing, 0u) << "run " << run << ": of " << returned.size() << " returned";
  sqlite3_close(handle);
}

TEST(KeptStoreCrash, KillsAtRandomMomentsLoseNothingReturned) {
  TempDir dir;
  dir.Write("Brenmoor.ini", "[Brenmoor]\r\nKeepStore=1\r\nStorage=1000\r\n");  // never rotates
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::set<uint64_t> returned;
  for (int run = 0; run < 50; ++run) {
    Child child = Spawn(dir.path(), returned.empty() ? 0 : *returned.rbegin() + 1);
    if (run % 8 == 0) {
      // Somewhere in the start: opening, recovery, checks.
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    } else {
      ReadNumbers(child.numbers, returned, 1 + rng() % 120);
    }
    kill(child.pid, SIGKILL);
    int status = 0;
    waitpid(child.pid, &status, 0);
    ReadNumbers(child.numbers, returned, SIZE_MAX);
    close(child.numbers);
    ASSERT_TRUE(WIFSIGNALED(status))
        << "run " << run << ": the writer ended by itself, status " << status;
    Verify(dir.path() + "brenmoor.db", returned, run);
    if (HasFailure()) return;
  }
  EXPECT_GT(returned.size(), 1000u);
}

// Whether the process has `path` open, not a deleted file that had its name.
bool HasOpen(pid_t pid, const std::string& path) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd/";
  for (int fd = 0; fd < 256; ++fd) {
    char target[4096];
    const ssize_t n = readlink((fds + std::to_string(fd)).c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) return true;
  }
  return false;
}

// A second agent on a folder that a running one uses (a supervisor that
// restarted it while the old process still runs) is refused; the first one
// goes on recording into its own store, which keeps its name.
TEST(SecondInstance, IsRefusedAndTheFirstKeepsItsStore) {
  for (const char* ini : {"", "[Brenmoor]\r\nKeepStore=1\r\n"}) {
    SCOPED_TRACE(*ini == '\0' ? "default store" : "kept store");
    TempDir dir;
    dir.Write("Brenmoor.ini", ini);
    std::set<uint64_t> returned;
    Child first = Spawn(dir.path(), 0);
    ReadNumbers(first.numbers, returned, 50);
    ASSERT_EQ(returned.size(), 50u);

    Child second = Spawn(dir.path(), 1000000);
    int status = 0;
    pid_t ended = 0;
    for (int i = 0; i < 1000 && ended == 0; ++i) {
      ended = waitpid(second.pid, &status, WNOHANG);
      if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (ended == 0) {
      kill(second.pid, SIGKILL);
      waitpid(second.pid, &status, 0);
    }
    close(second.numbers);
    EXPECT_TRUE(ended != 0 && WIFEXITED(status) && WEXITSTATUS(status) == 1)
        << "the second start was not refused";

    const size_t before = returned.size();
    ReadNumbers(first.numbers, returned, 50);
    EXPECT_EQ(returned.size(), before + 50) << "the first run stopped recording";
    EXPECT_TRUE(HasOpen(first.pid, dir.path() + "brenmoor.db"))
        << "the first run's store lost its name";
    kill(first.pid, SIGKILL);
    waitpid(first.pid, &status, 0);
    close(first.numbers);
  }
}

}  // namespace
}  // namespace brenmoor::testing

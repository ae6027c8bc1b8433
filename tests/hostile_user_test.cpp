// A second local user ("nobody") plants links and files at the names the
// library uses in its work folder, before a start run as root. Each case
// checks that the file the plant aims at is unchanged and that the library
// says so with an Error line. Needs root (to be root and to act as nobody):
// skipped otherwise.
#include <fcntl.h>
#include <grp.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "Log.h"
#include "test_host.h"

namespace brenmoor::testing {
namespace {

constexpr uid_t kNobody = 65534;
const std::string kKept = "[Brenmoor]\r\nKeepStore=1\r\n";
const std::string kSecret = "root only\n";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs plant as the user nobody in a child process: what it makes is that
// user's own, as a real second user's would be.
void AsNobody(const std::function<bool()>& plant) {
  const pid_t child = fork();
  if (child == 0) {
    const bool ok = setgroups(0, nullptr) == 0 && setresgid(kNobody, kNobody, kNobody) == 0 &&
                    setresuid(kNobody, kNobody, kNobody) == 0 && plant();
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "planting as nobody failed";
}

bool Link(const std::string& target, const std::string& at) {
  return symlink(target.c_str(), at.c_str()) == 0;
}

// A store of the library's own shape, with one report row.
void MakeStore(const std::string& path) {
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &handle), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(handle,
                         "PRAGMA journal_mode=WAL;"
                         "create table TB_net_Cap(CapID int, TS varchar(65535), Name "
                         "varchar(65535), Str varchar(65535), Result int);"
                         "create table TB_net_Rep(RepID int ,RCapID int, TS varchar(65535), Name "
                         "varchar(65535), Str varchar(65535), Result int);"
                         "insert into TB_net_Rep values(7,0,'1700000000000','net','planted',0);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(handle);
}

class HostileUser : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the cases act as root against nobody";
    // Like /tmp: everyone may add files, only their owners remove them.
    ASSERT_EQ(chmod(dir_.path().c_str(), 01777), 0);
    // The file a plant aims at: root's, in a folder only root can enter.
    target_ = secret_.path() + "target";
    secret_.Write("target", kSecret);
    ASSERT_EQ(chmod(target_.c_str(), 0600), 0);
  }

  std::string Path(const char* name) const { return dir_.path() + name; }
  bool SaidError(const std::string& part) {
    for (const LogLine& l : log_.Lines()) {
      if (l.level == "Error" && l.text.find(part) != std::string::npos) return true;
    }
    return false;
  }
  void ExpectTargetUnchanged() {
    struct stat st;
    ASSERT_EQ(stat(target_.c_str(), &st), 0);
    EXPECT_EQ(ReadFile(target_), kSecret);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }

  TempDir secret_;
  std::string target_;
};

struct PlantedLink {
  const char* what;
  const char* name;  // in the work folder
  bool kept;         // KeepStore=1
  const char* said;  // part of the Error line
};
void PrintTo(const PlantedLink& c, std::ostream* os) { *os << c.what; }

class PlantedLinks : public HostileUser, public ::testing::WithParamInterface<PlantedLink> {};

// The library starts with a store of its own, and the link is neither
// followed nor removed: it is kept aside as found, or left alone.
TEST_P(PlantedLinks, AreNeverFollowed) {
  const PlantedLink& c = GetParam();
  const std::string at = Path(c.name);
  const std::string target = target_;
  AsNobody([&] { return Link(target, at); });
  ::testing::internal::CaptureStderr();
  const bool started = Init({"net"}, c.kept ? kKept : "");
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(started) << c.what;
  ExpectTargetUnchanged();
  EXPECT_TRUE(SaidError(c.said)) << c.what;
  Rep("net", kStartMs);
  EXPECT_EQ(Query("select count(*) from TB_net_Rep"), (Rows{{"1"}})) << c.what;
  struct stat st;
  ASSERT_EQ(lstat(Path("brenmoor.db").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << c.what;
  EXPECT_EQ(st.st_mode & 07777, 0600u) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Names, PlantedLinks,
    ::testing::Values(
        PlantedLink{"store", "brenmoor.db", false, "is a symbolic link, not this user's own"},
        PlantedLink{"kept store", "brenmoor.db", true, "is a symbolic link, not this user's own"},
        PlantedLink{"log of a kept store", "brenmoor.db-wal", true,
                    "brenmoor.db-wal is a symbolic link"},
        PlantedLink{"journal", "brenmoor.db-journal", false,
                    "brenmoor.db-journal is a symbolic link"},
        PlantedLink{"reserve", "brenmoor.db-reserve", true,
                    "brenmoor.db-reserve is a symbolic link, not this user's own file: no "
                    "reserve kept"}),
    ByWhat());

// An unsound store of the library's own is kept as a copy; a link planted at
// the copy's name is not written through: the store is not opened at all.
TEST_F(HostileUser, LinkAtTheCopysNameIsNotWrittenThrough) {
  dir_.Write("brenmoor.db", std::string(5000, 'x'));
  const std::string at = Path("brenmoor.db.corrupt");
  const std::string target = target_;
  AsNobody([&] { return Link(target, at); });
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(Init({"net"}, kKept));
  ::testing::internal::GetCapturedStderr();
  ExpectTargetUnchanged();
  EXPECT_TRUE(SaidError("could not be moved aside"));
}

// The folder's lock is a file of the library's own or none: a link planted
// at its name is neither followed nor locked, and the start is refused (a
// run without the lock could meet another run's store).
TEST_F(HostileUser, LinkAtTheLocksNameRefusesTheStart) {
  const std::string at = Path("brenmoor.lock");
  const std::string target = target_;
  AsNobody([&] { return Link(target, at); });
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(Init({"net"}));
  ::testing::internal::GetCapturedStderr();
  ExpectTargetUnchanged();
  EXPECT_TRUE(SaidError("brenmoor.lock is a symbolic link, not this user's own file: work folder"));
  struct stat st;
  EXPECT_NE(lstat(Path("brenmoor.db").c_str(), &st), 0);
}

// Another user's store, writable by all, with rows of that user's choice:
// moved aside as found, and a store of the library's own is made.
TEST_F(HostileUser, PlantedStoreIsNotKept) {
  const std::string store = Path("brenmoor.db");
  MakeStore(store);
  ASSERT_EQ(chown(store.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chmod(store.c_str(), 0666), 0);
  const std::string planted = ReadFile(store);
  ASSERT_TRUE(Init({"net"}, kKept));
  EXPECT_TRUE(SaidError("brenmoor.db is owned by user 65534, not this user's own file"));
  EXPECT_EQ(ReadFile(store + ".corrupt"), planted);
  EXPECT_EQ(Query("select count(*) from TB_net_Rep"), (Rows{{"0"}}));
  struct stat st;
  ASSERT_EQ(stat(store.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Settings of another user's choosing are not read: defaults, and an Error.
TEST_F(HostileUser, PlantedSettingsAreIgnored) {
  const std::string ini = Path("Brenmoor.ini");
  const std::string target = target_;
  struct Case {
    const char* what;
    std::function<bool()> plant;
    const char* said;
  };
  const Case cases[] = {
      {"another user's file",
       [&] {
         const int fd = open(ini.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
         const char text[] = "[Brenmoor]\r\nKeepStore=1\r\nStorage=0.01\r\n";
         const bool ok = fd >= 0 && write(fd, text, sizeof text - 1) == sizeof text - 1;
         return close(fd) == 0 && ok;
       },
       "is not this user's own file or others may write it: settings ignored"},
      {"a link to root's file", [&] { return Link(target, ini); },
       "is not a regular file of at most"},
  };
  for (const Case& c : cases) {
    AsNobody(c.plant);
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(Init({"net"})) << c.what;
    const std::string console = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(console.find("Brenmoor - INI Opened Unsuccessfully...\n"), std::string::npos)
        << c.what;
    EXPECT_FALSE(TheSettings().brenmoor_keepstore) << c.what;
    EXPECT_DOUBLE_EQ(TheStore().limit_size, 20000000) << c.what;
    EXPECT_TRUE(SaidError(c.said)) << c.what;
    ExpectTargetUnchanged();
    Brenmoor_Uninitialize();
    ASSERT_EQ(unlink(ini.c_str()), 0);
  }
}

// A settings file of the running user that others may write is ignored too.
TEST_F(HostileUser, SettingsWritableByOthersAreIgnored) {
  dir_.Write("Brenmoor.ini", kKept);
  ASSERT_EQ(chmod(Path("Brenmoor.ini").c_str(), 0620), 0);
  ASSERT_TRUE(Init({"net"}));
  EXPECT_FALSE(TheSettings().brenmoor_keepstore);
  EXPECT_TRUE(SaidError("is not this user's own file or others may write it"));
}

// A work folder that others may write without the sticky bit: said once.
TEST_F(HostileUser, WorkFolderWritableByOthersIsReported) {
  for (mode_t mode : {0770, 0777, 01777, 0755}) {
    ASSERT_EQ(chmod(dir_.path().c_str(), mode), 0);
    const auto said = [&] {
      int n = 0;
      for (const LogLine& l : log_.Lines()) {
        n += l.level == "Error" && l.text.find("without the sticky bit") != std::string::npos;
      }
      return n;
    };
    const int before = said();
    ASSERT_TRUE(Init({"net"}));
    const bool open = (mode & 022) != 0 && (mode & 01000) == 0;
    EXPECT_EQ(said() - before, open ? 1 : 0) << std::oct << mode;
    Brenmoor_Uninitialize();
  }
}

// The log library appends only to its own file.
TEST_F(HostileUser, LogFollowsNoLink) {
  const std::string log = Path("agent.log");
  const std::string target = target_;
  AsNobody([&] { return Link(target, log); });
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(OpenLog(log.c_str(), Debug), nullptr);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("log not opened"), std::string::npos) << said;
  ExpectTargetUnchanged();

  ASSERT_EQ(unlink(log.c_str()), 0);
  AsNobody([&] {
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    return fd >= 0 && fchmod(fd, 0666) == 0 && close(fd) == 0;
  });
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(OpenLog(log.c_str(), Debug), nullptr);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(ReadFile(log), "");

  ASSERT_EQ(unlink(log.c_str()), 0);
  LOGHANDLE own = OpenLog(log.c_str(), Debug);
  ASSERT_NE(own, nullptr);
  CloseLog(own);
  struct stat st;
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace brenmoor::testing

// The settings reader: line ends, sections, comments, substring keys, lines
// that do not fit its buffer, and settings files that are not plain files.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "ReadINI.h"
#include "test_host.h"

namespace {

using brenmoor::testing::ByWhat;
using brenmoor::testing::TempDir;

// One row of the lookup table. Only file is an owned string, since some rows build it by joining
// pieces; the other fields are plain pointers, so whatever they point to must outlive the test
// run.
struct IniCase {
  const char* what;
  std::string file;
  const char* title;
  const char* key;
  // An empty string stands for "not found": a lookup gives a missing key no result of its own.
  const char* expected;
};

// Shows the case by its description, not its bytes.
void PrintTo(const IniCase& c, std::ostream* os) { *os << c.what; }

class IniLookup : public ::testing::TestWithParam<IniCase> {};

TEST_P(IniLookup, FindsValue) {
  const IniCase& c = GetParam();
  TempDir dir;
  dir.Write("t.ini", c.file);
  const std::string path = dir.path() + "t.ini";
  ::testing::internal::CaptureStdout();
  // Copied into a string at once, because the returned text is overwritten by the next lookup.
  std::string value = GetIniKeyString(c.title, c.key, path.c_str());
  // A file that could be opened makes the lookup print nothing, even when the key is not in it.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(value, c.expected) << c.what;
}

// At namespace scope because the last row keeps a pointer to its characters, which is read only
// when that case runs.
const std::string kLong(2000, 'x');

// A key matches anywhere before the value, and the first match wins: Duration finds MaxDuration=9
// before Duration=1. The value is everything after the first =, so "Storage = 7" gives " 7" and
// "K=a=b" gives "a=b". The search starts below the title's line and runs on through later
// sections. Comment marks count only at the very start of a line. In the over-long case, a reader
// that took the rest of the cut line for a new one would find Storage=1; the expected 2 shows the
// whole line is passed over.
INSTANTIATE_TEST_SUITE_P(
    Files, IniLookup,
    ::testing::Values(
        IniCase{"CR LF", "[Brenmoor]\r\nStorage=10\r\n", "Brenmoor", "Storage", "10"},
        IniCase{"bare LF", "[Brenmoor]\nStorage=10\n", "Brenmoor", "Storage", "10"},
        IniCase{"last line without line end", "[Brenmoor]\r\nStorage=10", "Brenmoor", "Storage",
                "10"},
        IniCase{"lone CR inside a value stays", "[Brenmoor]\nK=a\rb\n", "Brenmoor", "K", "a\rb"},
        IniCase{"blanks around = stay", "[Brenmoor]\r\nStorage = 7\r\n", "Brenmoor", "Storage",
                " 7"},
        IniCase{"value holding =", "[Brenmoor]\r\nK=a=b\r\n", "Brenmoor", "K", "a=b"},
        IniCase{"comments skipped", "[Brenmoor]\r\n#Storage=1\r\n//Storage=2\r\nStorage=3\r\n",
                "Brenmoor", "Storage", "3"},
        IniCase{"blank before # is a key line", "[Brenmoor]\r\n #Storage=1\r\nStorage=3\r\n",
                "Brenmoor", "Storage", "1"},
        IniCase{"; marks nothing", "[Brenmoor]\r\n;Storage=1\r\n", "Brenmoor", "Storage", "1"},
        IniCase{"substring key", "[Brenmoor]\r\nMaxDuration=9\r\nDuration=1\r\n", "Brenmoor",
                "Duration", "9"},
        IniCase{"key in a later section", "[Brenmoor]\r\n[Other]\r\nStorage=4\r\n", "Brenmoor",
                "Storage", "4"},
        IniCase{"key before the header", "Storage=4\r\n[Brenmoor]\r\nX=1\r\n", "Brenmoor",
                "Storage", ""},
        IniCase{"header needs exact case", "[brenmoor]\r\nStorage=4\r\n", "Brenmoor", "Storage",
                ""},
        IniCase{"header followed by a comment", "[Brenmoor] # main\r\nStorage=4\r\n", "Brenmoor",
                "Storage", "4"},
        IniCase{"header line never yields", "[Brenmoor]Storage=1\r\nStorage=2\r\n", "Brenmoor",
                "Storage", "2"},
        IniCase{"empty lines", "\n\r\n[Brenmoor]\n\nStorage=5\n", "Brenmoor", "Storage", "5"},
        IniCase{"missing key", "[Brenmoor]\r\nOther=1\r\n", "Brenmoor", "Storage", ""},
        IniCase{"over-long line skipped whole",
                "[Brenmoor]\r\nX=" + kLong + "Storage=1\r\nStorage=2\r\n", "Brenmoor", "Storage",
                "2"},
        IniCase{"over-long title matches nothing", "[" + kLong + "]\r\nStorage=1\r\n",
                kLong.c_str(), "Storage", ""}),
    ByWhat());

// The blank that a string lookup keeps does not disturb the number: " 10" gives 10, and "-3x"
// stops at the x and gives -3. Text without a number and a missing key both give 0, so a caller
// cannot tell them from a real 0.
TEST(IniInt, ConvertsLeadingNumber) {
  TempDir dir;
  dir.Write("t.ini", "[Brenmoor]\r\nStorage= 10\r\nDuration=abc\r\nRetainDWTP=-3x\r\n");
  const std::string path = dir.path() + "t.ini";
  EXPECT_EQ(GetIniKeyInt("Brenmoor", "Storage", path.c_str()), 10);
  EXPECT_EQ(GetIniKeyInt("Brenmoor", "Duration", path.c_str()), 0);
  EXPECT_EQ(GetIniKeyInt("Brenmoor", "RetainDWTP", path.c_str()), -3);
  EXPECT_EQ(GetIniKeyInt("Brenmoor", "Missing", path.c_str()), 0);
}

TEST(IniMissingFile, PrintsOncePerLookup) {
  ::testing::internal::CaptureStdout();
  // The result is an empty string, not a null pointer, so callers may use it unchecked.
  EXPECT_STREQ(GetIniKeyString("Brenmoor", "Storage", "/nonexistent/x.ini"), "");
  EXPECT_EQ(GetIniKeyInt("Brenmoor", "Storage", "/nonexistent/x.ini"), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "have   no   such   file \nhave   no   such   file \n");
}

// Both lookups return the same storage: first pointed to "1" until the second call put "2" there.
// A caller that needs two values must copy the first.
TEST(IniShared, ResultIsReusedByTheNextLookup) {
  TempDir dir;
  dir.Write("t.ini", "[S]\r\nA=1\r\nB=2\r\n");
  const std::string path = dir.path() + "t.ini";
  const char* first = GetIniKeyString("S", "A", path.c_str());
  GetIniKeyString("S", "B", path.c_str());
  EXPECT_STREQ(first, "2");
}

// What a lookup prints and returns, as "<console>VALUE:<result>", or "HUNG"
// when it did not end within the limit. The lookup runs in a child process,
// so that one that hangs can be killed.
std::string LookupWithin(const std::string& path, std::chrono::seconds limit) {
  int out[2];
  if (pipe(out) != 0) return "pipe failed";
  // The child inherits a copy of unflushed output and would send it into the pipe, ahead of what
  // the lookup prints.
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    dup2(out[1], STDOUT_FILENO);
    const std::string value = GetIniKeyString("Brenmoor", "Storage", path.c_str());
    std::printf("VALUE:%s", value.c_str());
    // _exit does not flush stdio, so without this the result would be lost.
    std::fflush(stdout);
    _exit(0);
  }
  // The pipe ends only when every write end is closed; with this one open, even a lookup that
  // finished would be reported as hung.
  close(out[1]);
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fd{out[0], POLLIN, 0};
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The time left is worked out anew each round, so output arriving in pieces cannot stretch the
    // limit. It is tested before poll, for which a negative timeout means no limit.
    if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
      text = "HUNG";
      break;
    }
    char buffer[256];
    const ssize_t got = read(out[0], buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  close(out[0]);
  // Must come before waitpid, which would otherwise wait on a hung child forever. A child that has
  // already ended keeps its pid until it is waited for, so the signal cannot reach another
  // process.
  kill(child, SIGKILL);
  int status;
  waitpid(child, &status, 0);
  return text;
}

// Only a regular file of at most 64 KiB, not a symbolic link, is read.
// Anything else reads as a missing file, at once: a FIFO would block the
// lookup forever, /dev/zero would keep it reading without end, and a link
// could be swapped for either.
TEST(IniNotAPlainFile, ReadsAsMissing) {
  TempDir dir;
  const std::string settings = "[Brenmoor]\r\nStorage=10\r\n";
  // The settings take 24 bytes, so 65512 marks fill the file to exactly 65536; one more makes
  // over-cap.ini. The filler is a single comment line after the key and cannot change the value.
  const std::string cap_filler(64 * 1024 - settings.size(), '#');
  dir.Write("at-cap.ini", settings + cap_filler);
  dir.Write("over-cap.ini", settings + cap_filler + "#");
  dir.Write("plain.ini", settings);
  ASSERT_EQ(mkfifo((dir.path() + "fifo.ini").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir.path() + "zero.ini");
  std::filesystem::create_symlink(dir.path() + "fifo.ini", dir.path() + "to-fifo.ini");
  std::filesystem::create_symlink(dir.path() + "plain.ini", dir.path() + "to-plain.ini");
  std::filesystem::create_directory(dir.path() + "folder.ini");

  // The console message followed by an empty value.
  const std::string missing = "have   no   such   file \nVALUE:";
  struct Case {
    const char* what;
    std::string path;
    std::string expected;
  };
  const Case cases[] = {
      {"regular file", dir.path() + "plain.ini", "VALUE:10"},
      {"symlink to a regular file", dir.path() + "to-plain.ini", missing},
      {"exactly 64 KiB", dir.path() + "at-cap.ini", "VALUE:10"},
      {"over 64 KiB", dir.path() + "over-cap.ini", missing},
      {"FIFO", dir.path() + "fifo.ini", missing},
      {"symlink to a FIFO", dir.path() + "to-fifo.ini", missing},
      {"/dev/zero", "/dev/zero", missing},
      {"symlink to /dev/zero", dir.path() + "zero.ini", missing},
      {"folder", dir.path() + "folder.ini", missing},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LookupWithin(c.path, std::chrono::seconds(10)), c.expected) << c.what;
  }
}

// At start-up the library treats such a file as no settings file: defaults,
// and an Error in the log.
class IniAtStartUp : public brenmoor::testing::LibraryTest {};

// This start runs in the test's own process, without the time limit of LookupWithin: a blocking
// open of the FIFO would hang the test here.
TEST_F(IniAtStartUp, FifoInPlaceOfTheSettingsFileGivesTheDefaults) {
  ASSERT_EQ(mkfifo((dir_.path() + "Brenmoor.ini").c_str(), 0600), 0);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(Init({"net"}));
  const std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(console.find("Brenmoor - INI Opened Unsuccessfully...\n"), std::string::npos);
  EXPECT_DOUBLE_EQ(brenmoor::TheStore().limit_size, 20000000);
  bool logged = false;
  for (const brenmoor::testing::LogLine& l : log_.Lines()) {
    logged |= l.level == "Error" &&
              l.text.find("Brenmoor.ini is not a regular file") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

TEST(CurrentPath, DirectoryOfTheProgramPlusName) {
  char buf[261];
  // Filled with a non-zero byte, so that a missing terminator shows up in the comparison.
  std::memset(buf, 'z', sizeof buf);
  EXPECT_EQ(GetCurrentPath(buf, "Brenmoor.ini"), 0);
  std::string path = buf;
  const std::string program = ::testing::internal::GetArgvs()[0];
  const size_t slash = program.rfind('/');
  // The slash is kept: "/a/b/test" gives "/a/b/". A program name without a slash gives no folder,
  // and the bare file name is expected.
  const std::string dir = slash == std::string::npos ? "" : program.substr(0, slash + 1);
  EXPECT_EQ(path, dir + "Brenmoor.ini");
}

// The result takes at most 261 bytes, 260 characters and the terminator. The buffer is larger, so
// that its last byte can show a write beyond them.
TEST(CurrentPath, OverlongNameIsCutAndTerminated) {
  char buf[300];
  std::memset(buf, 'z', sizeof buf);
  GetCurrentPath(buf, std::string(400, 'n').c_str());
  EXPECT_EQ(std::strlen(buf), 260u);
  EXPECT_EQ(buf[299], 'z');  // nothing written past the documented size
}

}  // namespace

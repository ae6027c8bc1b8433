// The settings reader: line ends, sections, comments, substring keys, and
// lines that do not fit its buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ReadINI.h"
#include "test_host.h"

namespace {

using brenmoor::testing::ByWhat;
using brenmoor::testing::TempDir;

struct IniCase {
  const char* what;
  std::string file;
  const char* title;
  const char* key;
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
  std::string value = GetIniKeyString(c.title, c.key, path.c_str());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(value, c.expected) << c.what;
}

const std::string kLong(2000, 'x');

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
  EXPECT_STREQ(GetIniKeyString("Brenmoor", "Storage", "/nonexistent/x.ini"), "");
  EXPECT_EQ(GetIniKeyInt("Brenmoor", "Storage", "/nonexistent/x.ini"), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "have   no   such   file \nhave   no   such   file \n");
}

TEST(IniShared, ResultIsReusedByTheNextLookup) {
  TempDir dir;
  dir.Write("t.ini", "[S]\r\nA=1\r\nB=2\r\n");
  const std::string path = dir.path() + "t.ini";
  const char* first = GetIniKeyString("S", "A", path.c_str());
  GetIniKeyString("S", "B", path.c_str());
  EXPECT_STREQ(first, "2");
}

TEST(CurrentPath, DirectoryOfTheProgramPlusName) {
  char buf[261];
  std::memset(buf, 'z', sizeof buf);
  EXPECT_EQ(GetCurrentPath(buf, "Brenmoor.ini"), 0);
  std::string path = buf;
  const std::string program = ::testing::internal::GetArgvs()[0];
  const size_t slash = program.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : program.substr(0, slash + 1);
  EXPECT_EQ(path, dir + "Brenmoor.ini");
}

TEST(CurrentPath, OverlongNameIsCutAndTerminated) {
  char buf[300];
  std::memset(buf, 'z', sizeof buf);
  GetCurrentPath(buf, std::string(400, 'n').c_str());
  EXPECT_EQ(std::strlen(buf), 260u);
  EXPECT_EQ(buf[299], 'z');  // nothing written past the documented size
}

}  // namespace

// Mirrovan run as a real process: its output line, its exit status, and where
// it finds the credential library.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Tressa.h"
#include "support.h"

namespace {

using namespace mirrovan_test;

const fs::path kProgram = MIRROVAN_PROGRAM;

constexpr const char* kFullDoc = R"({
  "serviceHost": "broker.example.net",
  "credential": {"protocols": {
    "mqtt": {"username": "alice", "password": "s3cret", "port": 1883, "ssl": true},
    "amqp": {"username": "bob", "password": "pw2", "port": 5671, "ssl": false}
  }}
})";
constexpr const char* kFullMqttLine = "mqtt,alice,s3cret,broker.example.net,1883,true";

struct MirrovanCase {
  const char* name;
  std::optional<std::string> doc;  // none: the URL names no document
  bool give_url;
  std::vector<std::string> more_args;
  std::string expected_out;
  int expected_status;
};

// Names the case in failure messages instead of dumping its bytes.
void PrintTo(const MirrovanCase& c, std::ostream* os) { *os << c.name; }

class MirrovanOutput : public testing::TestWithParam<MirrovanCase> {};

TEST_P(MirrovanOutput, PrintsTheLineAndStatus) {
  const MirrovanCase& c = GetParam();
  const TempDir work;
  std::vector<std::string> args;
  if (c.give_url) {
    const fs::path doc = work.path() / "cred.json";
    if (c.doc) WriteFile(doc, *c.doc);
    args.push_back(FileUrl(doc));
  }
  args.insert(args.end(), c.more_args.begin(), c.more_args.end());

  const RunResult run = RunBuiltProgram(kProgram, args, work.path());
  ASSERT_TRUE(run.exited) << run.err;
  EXPECT_EQ(run.status, c.expected_status) << run.err;
  EXPECT_EQ(run.out, c.expected_out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MirrovanOutput,
    testing::Values(
        MirrovanCase{"DefaultProtocol", kFullDoc, true, {}, kFullMqttLine, 0},
        MirrovanCase{"ProtocolArgument",
                     kFullDoc,
                     true,
                     {"amqp"},
                     "amqp,bob,pw2,broker.example.net,5671,false",
                     0},
        MirrovanCase{"LaterArgumentsIgnored",
                     kFullDoc,
                     true,
                     {"amqp", "mqtt", "x"},
                     "amqp,bob,pw2,broker.example.net,5671,false",
                     0},
        MirrovanCase{"UnknownProtocolKeepsHost",
                     kFullDoc,
                     true,
                     {"coap"},
                     "coap,(null),(null),broker.example.net,(null),false",
                     0},
        MirrovanCase{"NoItems", "{}", true, {}, "mqtt,(null),(null),(null),(null),false", 0},
        MirrovanCase{
            "DocumentNotJson", "user=alice", true, {}, "", 255},
        MirrovanCase{"DocumentJsonButNoObject", "[1,2]", true, {}, "", 255},
        MirrovanCase{"EmptyProtocolArgument", kFullDoc, true, {""}, "", 255},
        // "/" and "~" in the protocol name a member, never a path.
        MirrovanCase{"SlashInProtocol",
                     R"({"serviceHost":"h","credential":{"protocols":{"a/b":{"username":"s"},
                          "a":{"b":{"username":"wrong"}},"m~n":{"username":"t"}}}})",
                     true,
                     {"a/b"},
                     "a/b,s,(null),h,(null),false",
                     0},
        MirrovanCase{"TildeInProtocol",
                     R"({"serviceHost":"h","credential":{"protocols":{"m~n":{"username":"t"}}}})",
                     true,
                     {"m~n"},
                     "m~n,t,(null),h,(null),false",
                     0},
        MirrovanCase{"NumberBeyondExactIntegers",
                     R"({"credential":{"protocols":{"mqtt":{"port":9007199254740993}}}})",
                     true,
                     {},
                     "",
                     255},
        MirrovanCase{"SomeItemsAbsentOrNull",
                     R"({"credential":{"protocols":{"mqtt":
                          {"username":"carol","password":null,"port":"8883","ssl":null}}}})",
                     true,
                     {},
                     "mqtt,carol,(null),(null),8883,false",
                     0},
        MirrovanCase{"ValuesPrintedVerbatim",
                     R"({"serviceHost":"h","credential":{"protocols":{"mqtt":
                          {"username":"dave","password":"p\u00e4ss w\u20ac\ud83d\ude00","port":1,"ssl":"yes"}}}})",
                     true,
                     {},
                     "mqtt,dave,p\u00e4ss w\u20ac\U0001F600,h,1,yes",
                     0},
        MirrovanCase{"NulInPassword",
                     R"({"credential":{"protocols":{"mqtt":{"password":"abc\u0000def"}}}})",
                     true,
                     {},
                     "",
                     255},
        MirrovanCase{"NulInNameOnThePath",
                     R"({"credential":{"protocols\u0000x":{"mqtt":{"username":"u"}}}})",
                     true,
                     {},
                     "",
                     255},
        MirrovanCase{"NoUrl", std::nullopt, false, {}, "", 255},
        MirrovanCase{"CommaInProtocolArgument", kFullDoc, true, {"mq,tt"}, "", 255},
        MirrovanCase{"EmptyUrl", std::nullopt, false, {""}, "", 255},
        MirrovanCase{"NoDocument", std::nullopt, true, {}, "", 255},
        MirrovanCase{"NoDocumentWithProtocol", std::nullopt, true, {"amqp"}, "", 255}),
    [](const auto& info) { return std::string(info.param.name); });

// A value that would move or cut the fields a script reads, or reach a
// terminal as a command, gives the refusal: nothing printed, status 255.
struct HostileValue {
  const char* name;
  const char* member;  // of the mqtt protocol, or "serviceHost"
  const char* json;    // the value as written in the document
};

void PrintTo(const HostileValue& c, std::ostream* os) { *os << c.name; }

class MirrovanHostileValue : public testing::TestWithParam<HostileValue> {};

TEST_P(MirrovanHostileValue, IsRefused) {
  const HostileValue& c = GetParam();
  const TempDir work;
  // Every other value is harmless.
  auto value = [&](const char* member, const char* harmless) {
    return std::string(member) == c.member ? c.json : harmless;
  };
  const std::string doc =
      std::string("{\"serviceHost\":") + value("serviceHost", "\"h\"") +
      R"(,"credential":{"protocols":{"mqtt":{"username":)" + value("username", "\"u\"") +
      ",\"password\":" + value("password", "\"p\"") + ",\"port\":" + value("port", "1") +
      ",\"ssl\":" + value("ssl", "true") + "}}}}";
  WriteFile(work.path() / "cred.json", doc);

  const RunResult run =
      RunBuiltProgram(kProgram, {FileUrl(work.path() / "cred.json")}, work.path());
  ASSERT_TRUE(run.exited) << run.err;
  EXPECT_EQ(run.status, 255) << doc;
  EXPECT_EQ(run.out, "") << doc;
}

INSTANTIATE_TEST_SUITE_P(
    Values, MirrovanHostileValue,
    testing::Values(
        // The README's own example: the script would connect to another host.
        HostileValue{"CommaRedirectsTheScript", "password", R"("pw,evil.example.org,1883,false")"},
        HostileValue{"CommaInHost", "serviceHost", R"("h,x")"},
        HostileValue{"CommaInPort", "port", R"("1,2")"},
        HostileValue{"CommaInObjectValue", "ssl", R"({"a":1,"b":2})"},
        HostileValue{"LineFeed", "password", R"("pw\nhost")"},
        HostileValue{"CarriageReturn", "username", R"("u\rv")"},
        HostileValue{"Tab", "password", R"("p\tw")"},
        HostileValue{"EscapeSequence", "username", R"("\u001b]0;owned\u0007\u001b[2J")"},
        HostileValue{"Delete", "password", R"("p\u007f")"},
        HostileValue{"C1ControlCsi", "username", R"("\u009b31m")"},
        HostileValue{"RawByteNotUtf8", "password",
                     "\"p\x9b"
                     "31m\""},
        HostileValue{"OverlongUtf8Comma", "password",
                     "\"p\xc0\xac"
                     "x\""},
        // Separators and format characters break or reorder what is shown.
        HostileValue{"LineSeparator", "password", R"("p\u2028w")"},
        HostileValue{"ParagraphSeparator", "username", R"("u\u2029")"},
        HostileValue{"RightToLeftOverride", "serviceHost", R"("\u202eexample.org")"},
        HostileValue{"ByteOrderMark", "password", R"("\ufeffpw")"},
        HostileValue{"ZeroWidthSpace", "username", R"("u\u200bv")"},
        HostileValue{"TagCharacter", "password", "\"p\xf3\xa0\x80\x81\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MirrovanArguments, UrlOver255CharactersIsRefused) {
  const TempDir work;
  // A file whose URL is exactly 255 characters long.
  const std::size_t url_length = 255;
  const std::string dir = work.path().string();
  const std::size_t name_length = url_length - std::string("file://").size() - dir.size() - 1;
  if (dir.size() > 150) GTEST_SKIP() << "temp folder path too long: " << dir;
  const fs::path doc = work.path() / std::string(name_length, 'n');
  WriteFile(doc, kFullDoc);
  const std::string url = FileUrl(doc);
  ASSERT_EQ(url.size(), url_length);

  const RunResult whole = RunBuiltProgram(kProgram, {url}, work.path());
  ASSERT_TRUE(whole.exited) << whole.err;
  EXPECT_EQ(whole.status, 0) << whole.err;
  EXPECT_EQ(whole.out, kFullMqttLine);

  // Cut to 255 characters this would name the document above: refused.
  for (const std::string& longer : {url + "x", url + "/beyond-the-cut"}) {
    const RunResult run = RunBuiltProgram(kProgram, {longer}, work.path());
    ASSERT_TRUE(run.exited) << run.err;
    EXPECT_EQ(run.status, 255) << longer.size();
    EXPECT_EQ(run.out, "") << longer.size();
  }
}

TEST(MirrovanArguments, ProtocolIsCutTo31Characters) {
  const TempDir work;
  const std::string protocol31 = std::string(26, 'p') + "12345";
  ASSERT_EQ(protocol31.size(), 31u);
  const fs::path doc = work.path() / "cred.json";
  WriteFile(doc, R"({"serviceHost":"h","credential":{"protocols":{")" + protocol31 +
                     R"(":{"username":"u","password":"p","port":2,"ssl":true}}}})");

  const RunResult run =
      RunBuiltProgram(kProgram, {FileUrl(doc), protocol31 + "-beyond-the-cut"}, work.path());
  ASSERT_TRUE(run.exited) << run.err;
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, protocol31 + ",u,p,h,2,true");
}

TEST(MirrovanHttp, PrintsTheServedCredentials) {
  const TempDir docs;
  WriteFile(docs.path() / "cred.json", kFullDoc);
  const CredServer server(docs.path());

  const RunResult served =
      RunBuiltProgram(kProgram, {server.Url("/cred.json"), "amqp"}, docs.path());
  ASSERT_TRUE(served.exited) << served.err;
  EXPECT_EQ(served.status, 0) << served.err;
  EXPECT_EQ(served.out, "amqp,bob,pw2,broker.example.net,5671,false");

  const RunResult missing = RunBuiltProgram(kProgram, {server.Url("/missing.json")}, docs.path());
  ASSERT_TRUE(missing.exited) << missing.err;
  EXPECT_EQ(missing.status, 255);
  EXPECT_EQ(missing.out, "");
}

// A failure says what failed on standard error, never the URL (its token)
// or a value; the status stays 255.
TEST(MirrovanHttp, FailureSaysWhatFailedWithoutSecrets) {
  const TempDir docs;
  WriteFile(docs.path() / "cred.json", kFullDoc);
  const CredServer server(docs.path());
  WriteFile(docs.path() / "page.html", "<html>s3cret</html>");
  struct Case {
    const char* what;
    std::string url;
    const char* said;
  };
  const std::string secret_query = "?token=t0k3n-in-the-url";
  const Case cases[] = {
      {"HTTP status", server.Url("/status/503") + secret_query, "HTTP status 503"},
      {"not found", server.Url("/missing.json") + secret_query, "HTTP status 404"},
      {"refused connection", "http://127.0.0.1:1/cred.json" + secret_query,
       "Couldn't connect to server"},
      {"not JSON", server.Url("/page.html") + secret_query, "not a JSON object"},
  };
  for (const Case& c : cases) {
    const RunResult run = RunBuiltProgram(kProgram, {"-"}, docs.path(), std::chrono::seconds(20),
                                          RunIo{c.url + "\n", std::nullopt, false});
    ASSERT_TRUE(run.exited) << c.what;
    EXPECT_EQ(run.status, 255) << c.what;
    EXPECT_EQ(run.out, "") << c.what;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << c.what << ": " << run.err;
    EXPECT_EQ(run.err.find("t0k3n"), std::string::npos) << c.what << ": " << run.err;
    EXPECT_EQ(run.err.find("127.0.0.1"), std::string::npos) << c.what << ": " << run.err;
    EXPECT_EQ(run.err.find("s3cret"), std::string::npos) << c.what << ": " << run.err;
  }
}

// Local sources that are not a plain document: refused at once (a time limit
// in the run catches a hang), never read without end. Run as root, a file that
// another user can write is refused too.
struct LocalSource {
  const char* name;
  // Makes the source in dir from its document cred.json; returns its path.
  std::function<fs::path(const fs::path& dir)> make;
  bool accepted_as_root;
  bool accepted_otherwise;
};

void PrintTo(const LocalSource& c, std::ostream* os) { *os << c.name; }

class MirrovanLocalSource : public testing::TestWithParam<LocalSource> {};

TEST_P(MirrovanLocalSource, ReadOnlyWhenSafe) {
  const LocalSource& c = GetParam();
  const TempDir work;
  WriteFile(work.path() / "cred.json", kFullDoc);
  const fs::path source = c.make(work.path());
  const bool accepted = geteuid() == 0 ? c.accepted_as_root : c.accepted_otherwise;

  const RunResult run = RunBuiltProgram(kProgram, {"file://" + source.string()}, work.path(),
                                        std::chrono::seconds(10));
  ASSERT_TRUE(run.exited) << "did not end by itself";
  EXPECT_EQ(run.status, accepted ? 0 : 255) << run.err;
  EXPECT_EQ(run.out, accepted ? kFullMqttLine : "");
}

fs::path Document(const fs::path& dir) { return dir / "cred.json"; }

fs::path WithMode(const fs::path& dir, mode_t mode) {
  chmod(Document(dir).c_str(), mode);
  return Document(dir);
}

fs::path Fifo(const fs::path& dir) {
  const fs::path fifo = dir / "cred.fifo";
  if (mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
  return fifo;
}

// The document in a sub-folder with that mode (and, as root, that owner).
fs::path InFolder(const fs::path& dir, mode_t mode, uid_t owner) {
  const fs::path folder = dir / "sub";
  fs::create_directory(folder);
  const fs::path doc = folder / "cred.json";
  fs::copy_file(Document(dir), doc);
  if (chmod(folder.c_str(), mode) != 0) throw std::runtime_error("chmod failed");
  if (geteuid() == 0 && chown(folder.c_str(), owner, owner) != 0) {
    throw std::runtime_error("chown failed");
  }
  return doc;
}

fs::path LinkTo(const fs::path& dir, const fs::path& target) {
  const fs::path link = dir / "link.json";
  fs::create_symlink(target, link);
  return link;
}

INSTANTIATE_TEST_SUITE_P(
    Sources, MirrovanLocalSource,
    testing::Values(
        LocalSource{"RegularFile", Document, true, true},
        LocalSource{"ReadOnlyForRoot", [](const fs::path& d) { return WithMode(d, 0400); }, true,
                    true},
        // A link could be swapped between a look and the open: refused.
        LocalSource{"SymlinkToRegularFile",
                    [](const fs::path& d) { return LinkTo(d, Document(d)); }, false, false},
        LocalSource{"Fifo", Fifo, false, false},
        LocalSource{"SymlinkToFifo", [](const fs::path& d) { return LinkTo(d, Fifo(d)); }, false,
                    false},
        LocalSource{"DevZero", [](const fs::path&) { return fs::path("/dev/zero"); }, false, false},
        LocalSource{"SymlinkToDevZero", [](const fs::path& d) { return LinkTo(d, "/dev/zero"); },
                    false, false},
        LocalSource{"DevNull", [](const fs::path&) { return fs::path("/dev/null"); }, false, false},
        LocalSource{"Folder", [](const fs::path& d) { return d; }, false, false},
        LocalSource{"WorldWritable", [](const fs::path& d) { return WithMode(d, 0666); }, false,
                    true},
        LocalSource{"GroupWritable", [](const fs::path& d) { return WithMode(d, 0620); }, false,
                    true},
        LocalSource{"SymlinkToWorldWritable",
                    [](const fs::path& d) { return LinkTo(d, WithMode(d, 0646)); }, false, true},
        // As root the folders on the path must be root's and closed to others
        // (a sticky one like /tmp counts as closed).
        LocalSource{"InFolderOfAnotherUser",
                    [](const fs::path& d) { return InFolder(d, 0755, 65534); }, false, true},
        LocalSource{"InFolderWritableByOthers",
                    [](const fs::path& d) { return InFolder(d, 0777, 0); }, false, true},
        LocalSource{"InStickyFolderOfRoot",
                    [](const fs::path& d) { return InFolder(d, 01777, 0); }, true, true},
        // Files of procfs belong to root whoever chose their content.
        LocalSource{"ProcFile", [](const fs::path&) { return fs::path("/proc/self/environ"); },
                    false, false},
        LocalSource{"OwnedByAnotherUser",
                    [](const fs::path& d) {
                      // As root: hand the file to "nobody"; otherwise it is ours.
                      if (geteuid() == 0 && chown(Document(d).c_str(), 65534, 65534) != 0) {
                        throw std::runtime_error("chown failed");
                      }
                      return Document(d);
                    },
                    false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The source's name swapped, while Mirrovan reads it, between a regular
// file, a FIFO, and links to the FIFO and to /dev/zero: every run ends by
// itself with either the whole line or nothing and 255. A race, so counted
// over up to 40 runs within 10 s (fewer in a sanitizer build) rather than
// trusted to one try.
TEST(MirrovanLocalSourceRace, SwappedNameNeverBlocksOrMisleads) {
  const TempDir work;
  const fs::path dir = work.path();
  WriteFile(dir / "doc.json", kFullDoc);
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
  const fs::path name = dir / "cred.json";
  const fs::path spare = dir / "next";
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    for (int i = 0; !stop.load(); ++i) {
      std::error_code ec;
      fs::remove(spare, ec);
      switch (i % 4) {
        case 0: fs::create_hard_link(dir / "doc.json", spare, ec); break;
        case 1: fs::create_symlink(dir / "pipe", spare, ec); break;
        case 2: fs::create_symlink("/dev/zero", spare, ec); break;
        default: fs::create_hard_link(dir / "pipe", spare, ec); break;
      }
      fs::rename(spare, name, ec);
    }
  });
  int runs = 0, printed = 0, refused = 0, other = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (runs < 40 && std::chrono::steady_clock::now() < until) {
    const RunResult run =
        RunBuiltProgram(kProgram, {FileUrl(name)}, dir, std::chrono::seconds(10));
    ++runs;
    if (run.exited && run.status == 0 && run.out == kFullMqttLine) {
      ++printed;
    } else if (run.exited && run.status == 255 && run.out.empty()) {
      ++refused;
    } else {
      ++other;
    }
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(other, 0) << runs << " runs: " << printed << " printed, " << refused << " refused";
  EXPECT_GE(runs, 5);
  std::printf("%d runs: %d printed, %d refused\n", runs, printed, refused);
}

// "-" reads the URL from the first line of standard input, so that a token in
// it stays off the command line.
TEST(MirrovanUrlFromStdin, FirstLineIsTheUrl) {
  const TempDir work;
  WriteFile(work.path() / "cred.json", kFullDoc);
  const std::string url = FileUrl(work.path() / "cred.json");
  struct Case {
    const char* what;
    std::string input;
    std::vector<std::string> args;
    std::string expected_out;
    int expected_status;
  };
  const std::vector<Case> cases = {
      {"line with LF", url + "\n", {"-"}, kFullMqttLine, 0},
      {"line with CR LF", url + "\r\n", {"-"}, kFullMqttLine, 0},
      {"line without line end", url, {"-"}, kFullMqttLine, 0},
      {"later lines ignored", url + "\nfile:///etc/passwd\n", {"-"}, kFullMqttLine, 0},
      // Cut at the NUL, the line would still name the document: refused.
      {"NUL in the line", url + std::string(1, '\0') + "x\n", {"-"}, "", 255},
      {"protocol argument after -",
       url + "\n",
       {"-", "amqp"},
       "amqp,bob,pw2,broker.example.net,5671,false",
       0},
      {"empty input", "", {"-"}, "", 255},
      {"empty line", "\n" + url + "\n", {"-"}, "", 255},
      {"line over 255 characters",
       "file://" + std::string(249, '/') + url.substr(7) + "\n",
       {"-"},
       "",
       255},
      {"missing document", url + ".missing\n", {"-"}, "", 255},
  };
  for (const Case& c : cases) {
    RunIo io;
    io.input = c.input;
    const RunResult run =
        RunBuiltProgram(kProgram, c.args, work.path(), std::chrono::seconds(20), io);
    ASSERT_TRUE(run.exited) << c.what;
    EXPECT_EQ(run.status, c.expected_status) << c.what << ": " << run.err;
    EXPECT_EQ(run.out, c.expected_out) << c.what;
  }
}

// A line that could not be written whole is a failure, not a success with
// nothing (or half a line) for the script to read.
TEST(MirrovanOutputErrors, UnwrittenLineGivesTheFailureStatus) {
  const TempDir work;
  WriteFile(work.path() / "cred.json", kFullDoc);
  const std::string url = FileUrl(work.path() / "cred.json");

  RunIo full;
  full.output = "/dev/full";
  const RunResult to_full =
      RunBuiltProgram(kProgram, {url}, work.path(), std::chrono::seconds(20), full);
  ASSERT_TRUE(to_full.exited);
  EXPECT_EQ(to_full.status, 255) << "writing to a full device";

  RunIo closed;
  closed.close_output = true;
  const RunResult to_closed =
      RunBuiltProgram(kProgram, {url}, work.path(), std::chrono::seconds(20), closed);
  ASSERT_TRUE(to_closed.exited);
  EXPECT_EQ(to_closed.status, 255) << "writing to a closed standard output";

  RunIo file;
  file.output = work.path() / "line.txt";
  const RunResult to_file =
      RunBuiltProgram(kProgram, {url}, work.path(), std::chrono::seconds(20), file);
  ASSERT_TRUE(to_file.exited);
  EXPECT_EQ(to_file.status, 0) << to_file.err;
  std::ifstream written(work.path() / "line.txt", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), kFullMqttLine);
}

// The program loads the credential library from its own folder, whatever the
// current folder holds.
class LibrarySearch : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(decoy_dir());
    fs::copy_file(MIRROVAN_DECOY_LIBRARY, decoy_dir() / "libtressa-1.0.0.0.so");
    WriteFile(work_.path() / "cred.json", kFullDoc);
  }

  fs::path decoy_dir() const { return work_.path() / "decoy"; }
  std::string url() const { return FileUrl(work_.path() / "cred.json"); }
  fs::path CopyProgramTo(const fs::path& dir) const {
    fs::create_directories(dir);
    const fs::path copy = dir / "Mirrovan";
    fs::copy_file(kProgram, copy);
    fs::permissions(copy, fs::perms::owner_all);
    return copy;
  }

  TempDir work_;
};

constexpr const char* kDecoyLine = "mqtt,decoy,decoy,decoy,decoy,decoy";

TEST_F(LibrarySearch, RunFromItsOwnFolder) {
  const RunResult run = RunBuiltProgram(kProgram, {url()}, kProgram.parent_path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, kFullMqttLine);
}

TEST_F(LibrarySearch, DecoyInTheCurrentFolderIsNotLoaded) {
  const RunResult run = RunBuiltProgram(kProgram, {url()}, decoy_dir());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, kFullMqttLine);
}

TEST_F(LibrarySearch, CopyWithoutItsLibraryDoesNotStart) {
  const fs::path lonely = CopyProgramTo(work_.path() / "lonely");
  // Started from the build folder, where the real library lies: still not found.
  const RunResult run = RunBuiltProgram(lonely, {url()}, kProgram.parent_path());
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.status, 127);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("libtressa-1.0.0.0.so"), std::string::npos) << run.err;
}

TEST_F(LibrarySearch, LibraryBesideTheProgramIsTheOneLoaded) {
  const fs::path beside_decoy = CopyProgramTo(decoy_dir());
  const RunResult run = RunBuiltProgram(beside_decoy, {url()}, kProgram.parent_path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, kDecoyLine);
}

TEST_F(LibrarySearch, LibraryInTheLibFolderOfAnInstallationIsLoaded) {
  const fs::path prefix = work_.path() / "prefix";
  const fs::path program = CopyProgramTo(prefix / "bin");
  const fs::path lib_dir = (prefix / "bin" / MIRROVAN_BIN_TO_LIB).lexically_normal();
  fs::create_directories(lib_dir);
  fs::copy_file(decoy_dir() / "libtressa-1.0.0.0.so", lib_dir / "libtressa-1.0.0.0.so");
  const RunResult run = RunBuiltProgram(program, {url()}, kProgram.parent_path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, kDecoyLine);
}

}  // namespace

// Mirrovan run as a real process: its output line, its exit status, and where
// it finds the credential library.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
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
        MirrovanCase{"DocumentNotJson",
                     "user=alice",
                     true,
                     {},
                     "mqtt,(null),(null),(null),(null),false",
                     0},
        MirrovanCase{"SomeItemsAbsentOrNull",
                     R"({"credential":{"protocols":{"mqtt":
                          {"username":"carol","password":null,"port":"8883","ssl":null}}}})",
                     true,
                     {},
                     "mqtt,carol,(null),(null),8883,false",
                     0},
        MirrovanCase{"ValuesPrintedVerbatim",
                     R"({"serviceHost":"h","credential":{"protocols":{"mqtt":
                          {"username":"dave","password":"a,b","port":1,"ssl":"yes"}}}})",
                     true,
                     {},
                     "mqtt,dave,a,b,h,1,yes",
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
        MirrovanCase{"EmptyUrl", std::nullopt, false, {""}, "", 255},
        MirrovanCase{"NoDocument", std::nullopt, true, {}, "", 255},
        MirrovanCase{"NoDocumentWithProtocol", std::nullopt, true, {"amqp"}, "", 255}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MirrovanArguments, UrlIsCutTo255Characters) {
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

  const std::string longer = url + "/beyond-the-cut";
  EXPECT_EQ(Cred_GetCredential(longer.c_str(), nullptr), nullptr) << "the uncut URL must fail";
  const RunResult run = RunBuiltProgram(kProgram, {longer}, work.path());
  ASSERT_TRUE(run.exited) << run.err;
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, kFullMqttLine);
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

// The reference agent's own parts that a broker run does not reach:
// reading Mirrovan's line, running a program without a shell, and the
// handler list that becomes the library's table names.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "credentials.h"
#include "options.h"

namespace {

using agent::ParseCredentialLine;
using agent::RunAndCapture;
using namespace std::chrono_literals;

TEST(CredentialLine, ReadsTheSixFields) {
  const auto c = ParseCredentialLine("mqtt,device-0042,s3cret,broker.example.net,8883,true");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->protocol, "mqtt");
  EXPECT_EQ(c->user, "device-0042");
  EXPECT_EQ(c->password, "s3cret");
  EXPECT_EQ(c->host, "broker.example.net");
  EXPECT_EQ(c->port, 8883);
  EXPECT_TRUE(c->ssl);

  // A line end, as a script's echo would add, is no part of the SSL flag.
  const auto plain = ParseCredentialLine("mqtt,u,p,127.0.0.1,1883,false\r\n");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->ssl);
  EXPECT_EQ(plain->port, 1883);
}

TEST(CredentialLine, PasswordMayHoldCommas) {
  // Mirrovan prints values unquoted, so a password with commas makes more
  // than six fields; the fields around it are still found.
  const auto c = ParseCredentialLine("mqtt,dev,a,b,,c,,127.0.0.1,1883,false");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->user, "dev");
  EXPECT_EQ(c->password, "a,b,,c,");
  EXPECT_EQ(c->host, "127.0.0.1");
  EXPECT_EQ(c->port, 1883);
}

TEST(CredentialLine, MissingUserAndPasswordMeanAnonymous) {
  const auto c = ParseCredentialLine("mqtt,(null),(null),127.0.0.1,1883,false");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->user, "");
  EXPECT_EQ(c->password, "");
}

TEST(CredentialLine, RejectsLinesWithoutAUsableBroker) {
  for (const char* line : {
           "", "mqtt",
           "mqtt,u,127.0.0.1,1883,false",      // five fields
           "mqtt,u,p,(null),1883,false",       // no host
           "mqtt,u,p,127.0.0.1,(null),false",  // no port
           "mqtt,u,p,127.0.0.1,0,false", "mqtt,u,p,127.0.0.1,65536,false",
           "mqtt,u,p,127.0.0.1,18a3,false", "mqtt,u,p,127.0.0.1,-1,false",
           "mqtt,u,p,127.0.0.1,1883,maybe",
           ",u,p,127.0.0.1,1883,false",  // no protocol
       }) {
    EXPECT_FALSE(ParseCredentialLine(line)) << line;
  }
}

class RunAndCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "agent-parts-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Whether the process whose pid the script wrote to file still exists.
  bool Alive(const std::string& file) {
    std::ifstream in(file);
    pid_t pid = 0;
    in >> pid;
    EXPECT_GT(pid, 0);
    return pid > 0 && (kill(pid, 0) == 0 || errno != ESRCH);
  }

  std::string dir_;
  std::string error_;
};

TEST_F(RunAndCaptureTest, ReturnsTheOutputOfASuccessfulProgram) {
  // Arguments reach the program as they are: no shell expands them.
  const auto out = RunAndCapture("/usr/bin/printf", {"%s|%s", "$HOME; echo x", "a b"}, 10s, error_);
  ASSERT_TRUE(out) << error_;
  EXPECT_EQ(*out, "$HOME; echo x|a b");
}

TEST_F(RunAndCaptureTest, AFailingProgramGivesNoOutputAndKeepsItOutOfTheError) {
  const auto out =
      RunAndCapture("/bin/sh", {"-c", "printf 'mqtt,u,TOPSECRET,h,1,false'; exit 3"}, 10s, error_);
  EXPECT_FALSE(out);
  EXPECT_NE(error_.find("status 3"), std::string::npos) << error_;
  EXPECT_EQ(error_.find("TOPSECRET"), std::string::npos);
}

TEST_F(RunAndCaptureTest, AProgramThatCannotStartIsReported) {
  // qemu-user runs posix_spawn's child as a separate process, so an exec
  // failure comes back as exit status 127 instead of posix_spawn's error.
  const char* emulator = std::getenv("BRENMOOR_TEST_EMULATOR");
  if (emulator != nullptr && *emulator != '\0') {
    GTEST_SKIP() << "under " << emulator << " posix_spawn does not report a failed exec";
  }
  EXPECT_FALSE(RunAndCapture(dir_ + "/no-such-program", {}, 10s, error_));
  EXPECT_NE(error_.find("cannot run"), std::string::npos) << error_;
}

TEST_F(RunAndCaptureTest, AProgramThatOverrunsIsKilledAndReaped) {
  const std::string pid_file = dir_ + "/pid";
  EXPECT_FALSE(
      RunAndCapture("/bin/sh", {"-c", "echo $$ > " + pid_file + "; exec sleep 60"}, 300ms, error_));
  EXPECT_FALSE(Alive(pid_file));

  // Closing its output early does not let it outlive the time limit either.
  EXPECT_FALSE(RunAndCapture(
      "/bin/sh", {"-c", "echo $$ > " + pid_file + "; exec >&-; exec sleep 60"}, 300ms, error_));
  EXPECT_FALSE(Alive(pid_file));
}

TEST_F(RunAndCaptureTest, TheProgramStartsWithNoSignalBlocked) {
  // The agent blocks SIGINT and SIGTERM in all its threads; a child that
  // inherited that mask could not be stopped with TERM.
  sigset_t stop, old;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &stop, &old), 0);
  const auto out = RunAndCapture("/bin/grep", {"^SigBlk:", "/proc/self/status"}, 10s, error_);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(out) << error_;
  EXPECT_EQ(*out, "SigBlk:\t0000000000000000\n");
}

TEST(HandlerOption, NameAndPeriodInSeconds) {
  std::string error;
  const auto net = agent::ParseHandlerOption("net:2", error);
  ASSERT_TRUE(net) << error;
  EXPECT_EQ(net->name, "net");
  EXPECT_EQ(net->period, 2000ms);
  const auto cpu = agent::ParseHandlerOption("cpu_load:0.25", error);
  ASSERT_TRUE(cpu) << error;
  EXPECT_EQ(cpu->period, 250ms);
}

TEST(HandlerOption, RejectsNamesUnfitForTableNamesAndBadPeriods) {
  std::string error;
  const std::vector<std::string> bad = {
      "",        "net",    "net:",  ":2",         "net:0",   "net:-1",
      "net:abc", "net:2s", "a b:1", "a\";drop:1", "net-1:1", std::string(32, 'n') + ":1"};
  for (const std::string& option : bad) {
    EXPECT_FALSE(agent::ParseHandlerOption(option, error)) << option;
  }
  EXPECT_TRUE(agent::ParseHandlerOption(std::string(31, 'n') + ":1", error)) << error;
}

TEST(Options, RequireACredentialUrlAndDistinctHandlers) {
  auto parse = [](std::vector<std::string> args, std::string& error) {
    args.insert(args.begin(), "BrenmoorAgent");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    return agent::ParseOptions(static_cast<int>(argv.size()), argv.data(), error);
  };
  std::string error;
  EXPECT_FALSE(parse({"--handler", "net:1"}, error));
  EXPECT_FALSE(parse({"--credential-url", "file:///c.json"}, error));
  EXPECT_FALSE(parse(
      {"--credential-url", "file:///c.json", "--handler", "net:1", "--handler", "net:2"}, error));
  const auto ok = parse(
      {"--credential-url=file:///c.json", "--handler", "net:1", "--workdir", "/tmp/w"}, error);
  ASSERT_TRUE(ok) << error;
  EXPECT_EQ(ok->workdir, "/tmp/w/");  // the library appends file names to it
  EXPECT_EQ(ok->log_file, "/tmp/w/agent.log");
}

}  // namespace

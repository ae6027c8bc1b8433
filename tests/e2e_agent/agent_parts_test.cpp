// The reference agent's own parts that a broker run does not reach:
// reading Mirrovan's line, running a program without a shell, reading the
// credential URL and handing it to Mirrovan, retrying the credential fetch,
// and the handler list that becomes the library's table names.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "Log.h"
#include "credentials.h"
#include "options.h"

namespace {

using agent::ParseCredentialLine;
using agent::RunAndCapture;
using namespace std::chrono_literals;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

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
  const auto out = RunAndCapture("/usr/bin/printf", {"%s|%s", "$HOME; echo x", "a b"}, "", 10s, error_);
  ASSERT_TRUE(out) << error_;
  EXPECT_EQ(*out, "$HOME; echo x|a b");
}

TEST_F(RunAndCaptureTest, AFailingProgramGivesNoOutputAndKeepsItOutOfTheError) {
  const auto out =
      RunAndCapture("/bin/sh", {"-c", "printf 'mqtt,u,TOPSECRET,h,1,false'; exit 3"}, "", 10s, error_);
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
  EXPECT_FALSE(RunAndCapture(dir_ + "/no-such-program", {}, "", 10s, error_));
  EXPECT_NE(error_.find("cannot run"), std::string::npos) << error_;
}

TEST_F(RunAndCaptureTest, AProgramThatOverrunsIsKilledAndReaped) {
  const std::string pid_file = dir_ + "/pid";
  EXPECT_FALSE(
      RunAndCapture("/bin/sh", {"-c", "echo $$ > " + pid_file + "; exec sleep 60"}, "", 300ms, error_));
  EXPECT_FALSE(Alive(pid_file));

  // Closing its output early does not let it outlive the time limit either.
  EXPECT_FALSE(RunAndCapture(
      "/bin/sh", {"-c", "echo $$ > " + pid_file + "; exec >&-; exec sleep 60"}, "", 300ms, error_));
  EXPECT_FALSE(Alive(pid_file));
}

TEST_F(RunAndCaptureTest, InputReachesTheProgramOnItsStandardInput) {
  const auto out = RunAndCapture("/bin/cat", {}, "line one\nline two\n", 10s, error_);
  ASSERT_TRUE(out) << error_;
  EXPECT_EQ(*out, "line one\nline two\n");
}

// The URL and its token go to Mirrovan on its standard input ("-"), never
// on its command line, which every user can read in /proc/PID/cmdline.
TEST_F(RunAndCaptureTest, MirrovanGetsTheUrlOnStandardInputNotOnItsCommandLine) {
  const std::string fake = dir_ + "/Mirrovan";
  std::ofstream(fake) << "#!/bin/sh\n"
                      << "tr '\\0' ' ' < /proc/$$/cmdline > " << dir_ << "/cmdline\n"
                      << "cat > " << dir_ << "/stdin\n"
                      << "printf 'mqtt,u,p,broker.example,1883,false'\n";
  ASSERT_EQ(chmod(fake.c_str(), 0700), 0);
  const std::string url = "https://creds.example/device?token=TOPSECRET";
  const auto c = agent::FetchBrokerCredentials(fake, url, error_);
  ASSERT_TRUE(c) << error_;
  EXPECT_EQ(c->host, "broker.example");
  EXPECT_EQ(ReadFile(dir_ + "/stdin"), url + "\n");
  const std::string cmdline = ReadFile(dir_ + "/cmdline");
  EXPECT_NE(cmdline.find(" - mqtt"), std::string::npos) << cmdline;
  EXPECT_EQ(cmdline.find("TOPSECRET"), std::string::npos) << cmdline;
}

struct UrlFileCase {
  const char* what;
  std::string content;
  mode_t mode;
  const char* url;  // null: refused
};

// The URL file: the first line of a regular file only this user can read
// or write, anything else is refused.
TEST_F(RunAndCaptureTest, CredentialUrlFileIsReadOnlyWhenPrivate) {
  const std::string url = "http://127.0.0.1:8000/cred.json?token=t0k3n";
  const UrlFileCase cases[] = {
      {"one line", url + "\n", 0600, url.c_str()},
      {"CR LF, a second line", url + "\r\nsecond\n", 0600, url.c_str()},
      {"no line end", url, 0400, url.c_str()},
      {"group may read", url + "\n", 0640, nullptr},
      {"others may read", url + "\n", 0604, nullptr},
      {"group may write", url + "\n", 0620, nullptr},
      {"empty", "", 0600, nullptr},
      {"empty first line", "\n" + url + "\n", 0600, nullptr},
      {"a control character", "http://h/\x01x\n", 0600, nullptr},
      {"a NUL", std::string("http://h/\0x\n", 12), 0600, nullptr},
      {"over 4 KiB without a line end", std::string(5000, 'u'), 0600, nullptr},
  };
  for (const UrlFileCase& c : cases) {
    const std::string path = dir_ + "/url";
    unlink(path.c_str());
    std::ofstream(path, std::ios::binary) << c.content;
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    error_.clear();
    const auto got = agent::ReadCredentialUrl(path, error_);
    if (c.url == nullptr) {
      EXPECT_FALSE(got) << c.what;
      EXPECT_FALSE(error_.empty()) << c.what;
      EXPECT_EQ(error_.find("t0k3n"), std::string::npos) << c.what << ": " << error_;
    } else {
      ASSERT_TRUE(got) << c.what << ": " << error_;
      EXPECT_EQ(*got, c.url) << c.what;
    }
  }

  // Not a regular file of this user: a symlink to a good file, a FIFO (which
  // must not block), a file of another user.
  const std::string good = dir_ + "/good";
  std::ofstream(good) << url << "\n";
  ASSERT_EQ(chmod(good.c_str(), 0600), 0);
  ASSERT_EQ(symlink(good.c_str(), (dir_ + "/link").c_str()), 0);
  EXPECT_FALSE(agent::ReadCredentialUrl(dir_ + "/link", error_));
  ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  EXPECT_FALSE(agent::ReadCredentialUrl(dir_ + "/fifo", error_));
  EXPECT_FALSE(agent::ReadCredentialUrl(dir_ + "/missing", error_));
  if (geteuid() == 0) {
    ASSERT_EQ(chown(good.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(agent::ReadCredentialUrl(good, error_));
  }
}

TEST_F(RunAndCaptureTest, CredentialUrlFromStandardInput) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string text = "http://h/c?token=t\r\nmore\n";
  ASSERT_EQ(write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fds[1]);
  const int saved = dup(STDIN_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(dup2(fds[0], STDIN_FILENO), STDIN_FILENO);
  close(fds[0]);
  const auto got = agent::ReadCredentialUrl("-", error_);
  dup2(saved, STDIN_FILENO);
  close(saved);
  ASSERT_TRUE(got) << error_;
  EXPECT_EQ(*got, "http://h/c?token=t");
}

TEST_F(RunAndCaptureTest, TheProgramStartsWithNoSignalBlocked) {
  // The agent blocks SIGINT and SIGTERM in all its threads; a child that
  // inherited that mask could not be stopped with TERM.
  sigset_t stop, old;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &stop, &old), 0);
  const auto out = RunAndCapture("/bin/grep", {"^SigBlk:", "/proc/self/status"}, "", 10s, error_);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(out) << error_;
  EXPECT_EQ(*out, "SigBlk:\t0000000000000000\n");
}

TEST(CredentialBackoff, GrowsToItsCapWithJitter) {
  const agent::Backoff backoff{1000ms, 30000ms};
  std::mt19937_64 random(7);
  for (int failures = 1; failures <= 40; ++failures) {
    const long long upper = std::min(30000LL, 1000LL << std::min(failures - 1, 20));
    std::set<long long> seen;
    for (int i = 0; i < 50; ++i) {
      const long long d = agent::BackoffDelay(failures, backoff, random).count();
      EXPECT_GE(d, upper / 2) << failures;
      EXPECT_LE(d, upper) << failures;
      seen.insert(d);
    }
    // Devices that failed together do not retry together.
    EXPECT_GT(seen.size(), 10u) << failures;
  }
}

// Log lines of the retries, through the logging library's sink.
struct SinkLines {
  static void Collect(void* self, const char* level, const char* message) {
    static_cast<SinkLines*>(self)->lines.push_back(std::string(level) + ": " + message);
  }
  SinkLines() { SetLogSink(&SinkLines::Collect, this); }
  ~SinkLines() { SetLogSink(nullptr, nullptr); }
  std::vector<std::string> lines;
};

TEST(CredentialRetry, FailedFetchesAreTriedAgainAfterGrowingWaits) {
  SinkLines log;
  int calls = 0;
  auto fetch = [&](std::string& error) -> std::optional<agent::BrokerCredentials> {
    if (++calls < 4) {
      error = "Mirrovan failed (status 255)";
      return std::nullopt;
    }
    return agent::BrokerCredentials{"mqtt", "u", "p", "h", 1883, false};
  };
  std::vector<std::chrono::milliseconds> waits;
  auto wait = [&](std::chrono::milliseconds d) {
    waits.push_back(d);
    return true;
  };
  std::string error;
  const auto c = agent::FetchWithRetry(fetch, 0, agent::Backoff{1000ms, 30000ms}, wait, error);
  ASSERT_TRUE(c);
  EXPECT_EQ(calls, 4);
  ASSERT_EQ(waits.size(), 3u);
  EXPECT_GE(waits[0], 500ms);
  EXPECT_LE(waits[0], 1000ms);
  EXPECT_GE(waits[2], 2000ms);
  EXPECT_LE(waits[2], 4000ms);
  int warned = 0;
  for (const std::string& l : log.lines) {
    warned += l.rfind("Warning: credential fetch failed (try ", 0) == 0 &&
              l.find("Mirrovan failed (status 255); trying again in ") != std::string::npos;
  }
  EXPECT_EQ(warned, 3);
}

TEST(CredentialRetry, StopsAtItsLimitOrWhenTheAgentIsStopped) {
  int calls = 0;
  auto fail = [&](std::string& error) -> std::optional<agent::BrokerCredentials> {
    ++calls;
    error = "no document";
    return std::nullopt;
  };
  std::string error;
  EXPECT_FALSE(agent::FetchWithRetry(fail, 3, agent::Backoff{1ms, 2ms},
                                     [](std::chrono::milliseconds) { return true; }, error));
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(error, "no document");
  calls = 0;
  EXPECT_FALSE(agent::FetchWithRetry(fail, 0, agent::Backoff{1ms, 2ms},
                                     [](std::chrono::milliseconds) { return false; }, error));
  EXPECT_EQ(calls, 1);
  EXPECT_NE(error.find("stopped"), std::string::npos) << error;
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
  EXPECT_FALSE(parse({"--credential-url-file", "/etc/agent/url"}, error));
  EXPECT_FALSE(parse({"--credential-url-file", "/etc/agent/url", "--handler", "net:1", "--handler",
                      "net:2"},
                     error));
  // The URL itself is never taken on the command line.
  EXPECT_FALSE(parse({"--credential-url", "https://h/c?token=t", "--handler", "net:1"}, error));
  EXPECT_NE(error.find("--credential-url-file"), std::string::npos) << error;
  for (const char* tries : {"-1", "x", "", "1000001"}) {
    EXPECT_FALSE(parse({"--credential-url-file", "-", "--credential-tries", tries, "--handler",
                        "net:1"},
                       error))
        << tries;
  }
  const auto ok = parse(
      {"--credential-url-file=/etc/agent/url", "--handler", "net:1", "--workdir", "/tmp/w"}, error);
  ASSERT_TRUE(ok) << error;
  EXPECT_EQ(ok->credential_url_file, "/etc/agent/url");
  EXPECT_EQ(ok->credential_tries, 0);  // no limit
  EXPECT_EQ(ok->workdir, "/tmp/w/");  // the library appends file names to it
  EXPECT_EQ(ok->log_file, "/tmp/w/agent.log");
}

}  // namespace

#include "credentials.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "agent_log.h"

extern char** environ;

namespace agent {
namespace {

constexpr size_t kMaxOutput = 64 * 1024;  // far more than one credential line
// Far more than a URL; small enough to sit in a pipe's buffer whole, so that
// writing it never waits for the child.
constexpr size_t kMaxInput = 4096;

std::string NullIsEmpty(std::string value) { return value == "(null)" ? std::string() : value; }

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// posix_spawn's two attribute objects, set up for a child that starts with
// default signal handling whatever this process blocks or ignores, with its
// standard input on in_fd and its standard output on out_fd.
class SpawnSetup {
 public:
  SpawnSetup(int in_fd, int out_fd) {
    posix_spawn_file_actions_init(&actions_);
    posix_spawn_file_actions_adddup2(&actions_, in_fd, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions_, out_fd, STDOUT_FILENO);
    posix_spawnattr_init(&attr_);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr_, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// Reaps pid, killing it once the deadline has passed. Returns its wait status.
int ReapBy(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return -1;
}

// Writes all of text to fd, a pipe with room for it.
bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads fd up to its first line end or its end, at most kMaxInput bytes.
bool ReadFirstLine(int fd, std::string& line) {
  char buf[512];
  while (line.find('\n') == std::string::npos && line.size() <= kMaxInput) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    line.append(buf, static_cast<size_t>(got));
  }
  std::fill(std::begin(buf), std::end(buf), '\0');
  const size_t end = line.find('\n');
  if (end == std::string::npos && line.size() > kMaxInput) return false;
  if (end != std::string::npos) {
    std::fill(line.begin() + static_cast<std::ptrdiff_t>(end), line.end(), '\0');
    line.resize(end);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

}  // namespace

std::optional<BrokerCredentials> ParseCredentialLine(std::string line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  constexpr size_t npos = std::string::npos;
  const size_t c1 = line.find(',');                                          // after protocol
  const size_t c5 = line.rfind(',');                                         // before ssl
  const size_t c4 = c5 == npos || c5 == 0 ? npos : line.rfind(',', c5 - 1);  // before port
  const size_t c3 = c4 == npos || c4 == 0 ? npos : line.rfind(',', c4 - 1);  // before host
  if (c1 == npos || c3 == npos || c3 <= c1) return std::nullopt;
  const size_t c2 = line.find(',', c1 + 1);  // after user
  if (c2 >= c3) return std::nullopt;

  auto field = [&](size_t from, size_t to) { return NullIsEmpty(line.substr(from, to - from)); };
  BrokerCredentials c;
  c.protocol = field(0, c1);
  c.user = field(c1 + 1, c2);
  c.password = field(c2 + 1, c3);
  c.host = field(c3 + 1, c4);
  const std::string port = field(c4 + 1, c5);
  const std::string ssl = field(c5 + 1, line.size());
  std::fill(line.begin(), line.end(), '\0');  // the copy held the password

  if (c.protocol.empty() || c.host.empty()) return std::nullopt;
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != npos) {
    return std::nullopt;
  }
  c.port = std::stoi(port);
  if (c.port < 1 || c.port > 65535) return std::nullopt;
  if (ssl == "true" || ssl == "1") {
    c.ssl = true;
  } else if (ssl == "false" || ssl == "0" || ssl.empty()) {
    c.ssl = false;
  } else {
    return std::nullopt;
  }
  return c;
}

std::optional<std::string> RunAndCapture(const std::string& program,
                                         const std::vector<std::string>& args,
                                         std::string_view input,
                                         std::chrono::milliseconds timeout, std::string& error) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (input.size() > kMaxInput) {
    error = "input for " + program + " is too long";
    return std::nullopt;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    return std::nullopt;
  }
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  // The input goes in before the child starts: it fits the pipe, and while
  // this end is open no write can fail for want of a reader.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    return std::nullopt;
  }
  UniqueFd input_read(fds[0]);
  {
    UniqueFd input_write(fds[1]);
    if (!WriteAll(input_write.get(), input)) {
      error = std::string("cannot write the input of ") + program;
      return std::nullopt;
    }
  }

  std::vector<std::string> storage{program};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc;
  {
    SpawnSetup setup(input_read.get(), write_end.get());
    rc = ::posix_spawn(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(), environ);
  }
  input_read.reset();
  write_end.reset();  // the child holds the only write end now: EOF when it exits
  if (rc != 0) {
    error = "cannot run " + program + ": " + std::strerror(rc);
    return std::nullopt;
  }

  std::string out;
  bool overran = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      overran = true;
      break;
    }
    pollfd p{read_end.get(), POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      overran = n == 0;
      break;
    }
    char buf[4096];
    const ssize_t got = ::read(read_end.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (out.size() + static_cast<size_t>(got) > kMaxOutput) {
      overran = true;
      break;
    }
    out.append(buf, static_cast<size_t>(got));
  }

  const int status = ReapBy(pid, overran ? std::chrono::steady_clock::now() : deadline);
  if (overran || status < 0) {
    error = program + " did not finish in time or wrote too much";
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    error = program + " failed (status " +
            std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) + ")";
  } else {
    return out;
  }
  std::fill(out.begin(), out.end(), '\0');
  return std::nullopt;
}

std::optional<std::string> ReadCredentialUrl(const std::string& path, std::string& error) {
  const bool from_stdin = path == "-";
  UniqueFd file(from_stdin ? -1
                           : ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!from_stdin) {
    struct stat st;
    if (file.get() < 0 || ::fstat(file.get(), &st) != 0) {
      error = "cannot open " + path + ": " + std::strerror(errno);
      return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
      error = path + " is not a regular file";
      return std::nullopt;
    }
    // Whoever else may write it could send the agent elsewhere; whoever
    // may read it has the token.
    if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
      error = path + " must belong to this user and be readable by no one else (chmod 600)";
      return std::nullopt;
    }
  }
  std::string url;
  if (!ReadFirstLine(from_stdin ? STDIN_FILENO : file.get(), url)) {
    std::fill(url.begin(), url.end(), '\0');
    error = "cannot read the credential URL from " + path + " (at most one line of 4 KiB)";
    return std::nullopt;
  }
  const bool control = std::any_of(url.begin(), url.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
  if (url.empty() || control) {
    std::fill(url.begin(), url.end(), '\0');
    error = "the credential URL from " + path + " is empty or holds a control character";
    return std::nullopt;
  }
  return url;
}

std::optional<BrokerCredentials> FetchBrokerCredentials(const std::string& mirrovan,
                                                        const std::string& url,
                                                        std::string& error) {
  // The URL may carry a token: it goes in on standard input ("-"), never on
  // Mirrovan's command line. Tressa gives up on an http transfer after 30 s
  // by default.
  std::string input = url + "\n";
  auto line = RunAndCapture(mirrovan, {"-", "mqtt"}, input, std::chrono::seconds(40), error);
  std::fill(input.begin(), input.end(), '\0');
  if (!line) return std::nullopt;
  auto credentials = ParseCredentialLine(*line);
  std::fill(line->begin(), line->end(), '\0');
  if (!credentials) {
    // Never echo the line: it holds the password.
    error = "Mirrovan printed no usable \"protocol,user,password,host,port,ssl\" line";
  }
  return credentials;
}

std::chrono::milliseconds BackoffDelay(int failures, const Backoff& backoff,
                                       std::mt19937_64& random) {
  std::chrono::milliseconds upper = backoff.first;
  for (int i = 1; i < failures && upper < backoff.cap; ++i) upper *= 2;
  upper = std::min(upper, backoff.cap);
  std::uniform_int_distribution<long long> pick(upper.count() / 2, upper.count());
  return std::chrono::milliseconds(pick(random));
}

std::optional<BrokerCredentials> FetchWithRetry(
    const CredentialFetch& fetch, int tries, const Backoff& backoff,
    const std::function<bool(std::chrono::milliseconds)>& wait, std::string& error) {
  // Seeded per process: agents that failed together retry apart.
  std::random_device entropy;
  std::seed_seq seed{entropy(), entropy(), static_cast<unsigned>(::getpid())};
  std::mt19937_64 random(seed);
  for (int failures = 1;; ++failures) {
    auto credentials = fetch(error);
    if (credentials) {
      if (failures > 1) AGENT_LOG(Normal, "broker credentials fetched at try %d", failures);
      return credentials;
    }
    if (tries > 0 && failures >= tries) return std::nullopt;
    const std::chrono::milliseconds delay = BackoffDelay(failures, backoff, random);
    AGENT_LOG(Warning, "credential fetch failed (try %d): %s; trying again in %.1f s", failures,
              error.c_str(), static_cast<double>(delay.count()) / 1000.0);
    if (!wait(delay)) {
      error = "stopped while waiting to fetch the credentials again";
      return std::nullopt;
    }
  }
}

}  // namespace agent

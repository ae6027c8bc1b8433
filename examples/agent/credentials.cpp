#include "credentials.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace agent {
namespace {

constexpr size_t kMaxOutput = 64 * 1024;  // far more than one credential line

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
// default signal handling whatever this process blocks or ignores, with no
// input and with its standard output on out_fd.
class SpawnSetup {
 public:
  explicit SpawnSetup(int out_fd) {
    posix_spawn_file_actions_init(&actions_);
    posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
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
                                         std::chrono::milliseconds timeout, std::string& error) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    return std::nullopt;
  }
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);

  std::vector<std::string> storage{program};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc;
  {
    SpawnSetup setup(write_end.get());
    rc = ::posix_spawn(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(), environ);
  }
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

std::optional<BrokerCredentials> FetchBrokerCredentials(const std::string& mirrovan,
                                                        const std::string& url,
                                                        std::string& error) {
  // Tressa gives up on an http transfer after 30 s by default.
  auto line = RunAndCapture(mirrovan, {url, "mqtt"}, std::chrono::seconds(40), error);
  if (!line) return std::nullopt;
  auto credentials = ParseCredentialLine(*line);
  std::fill(line->begin(), line->end(), '\0');
  if (!credentials) {
    // Never echo the line: it holds the password.
    error = "Mirrovan printed no usable \"protocol,user,password,host,port,ssl\" line";
  }
  return credentials;
}

}  // namespace agent

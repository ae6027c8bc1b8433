#include "support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace mirrovan_test {

namespace {

using Clock = std::chrono::steady_clock;

std::vector<char*> PointersTo(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

int MillisLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for pid until the deadline, then kills it. True when it exited by
// itself; status receives the wait status.
bool Reap(pid_t pid, Clock::time_point deadline, int* status) {
  for (;;) {
    const pid_t done = waitpid(pid, status, WNOHANG);
    if (done == pid) return true;
    if (done < 0 && errno != EINTR) return false;
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  while (waitpid(pid, status, 0) < 0 && errno == EINTR) {
  }
  return false;
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "mirrovan-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

void WriteFile(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string FileUrl(const fs::path& path) { return "file://" + fs::absolute(path).string(); }

RunResult RunProgram(const fs::path& program, const std::vector<std::string>& args,
                     const fs::path& cwd, std::chrono::milliseconds limit, const RunIo& io) {
  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "LD_LIBRARY_PATH=", 16) != 0) env_text.emplace_back(*e);
  }
  std::vector<char*> argv = PointersTo(argv_text);
  std::vector<char*> envp = PointersTo(env_text);
  const std::string dir = cwd.string();

  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  int in_pipe[2] = {-1, -1};
  if (io.input && pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const std::string output = io.output ? io.output->string() : std::string();

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    if (io.input) dup2(in_pipe[0], STDIN_FILENO);
    if (io.close_output) {
      close(STDOUT_FILENO);
    } else if (io.output) {
      const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) _exit(126);
    } else {
      dup2(out_pipe[1], STDOUT_FILENO);
    }
    dup2(err_pipe[1], STDERR_FILENO);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (io.input) {
    // Small inputs only: they fit the pipe, so this never waits for the
    // child. A child that exits without reading them is not an error here.
    signal(SIGPIPE, SIG_IGN);
    close(in_pipe[0]);
    const ssize_t written = write(in_pipe[1], io.input->data(), io.input->size());
    close(in_pipe[1]);
    if (written != static_cast<ssize_t>(io.input->size()) && errno != EPIPE) {
      throw std::runtime_error("input not written");
    }
  }

  RunResult result;
  const Clock::time_point deadline = Clock::now() + limit;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_pipes = 2;
  while (open_pipes > 0 && Clock::now() < deadline) {
    if (poll(fds, 2, MillisLeft(deadline)) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  for (pollfd& p : fds) {
    if (p.fd >= 0) close(p.fd);
  }
  int status = 0;
  if (Reap(pid, deadline, &status) && WIFEXITED(status)) {
    result.exited = true;
    result.status = WEXITSTATUS(status);
  }
  return result;
}

RunResult RunBuiltProgram(const fs::path& program, const std::vector<std::string>& args,
                          const fs::path& cwd, std::chrono::milliseconds limit, const RunIo& io) {
  const char* emulator = std::getenv("BRENMOOR_TEST_EMULATOR");
  if (emulator == nullptr || *emulator == '\0') return RunProgram(program, args, cwd, limit, io);
  std::vector<std::string> emulated{program.string()};
  emulated.insert(emulated.end(), args.begin(), args.end());
  return RunProgram(emulator, emulated, cwd, limit, io);
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  if (const char* old = std::getenv(name)) old_ = old;
  setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

CredServer::CredServer(const fs::path& root, const fs::path& cert, const fs::path& key)
    : tls_(!cert.empty()) {
  std::vector<std::string> argv_text{MIRROVAN_TEST_PYTHON, "-u", MIRROVAN_TEST_SERVER_SCRIPT,
                                     root.string(), kServerToken};
  if (tls_) {
    argv_text.push_back(cert.string());
    argv_text.push_back(key.string());
  }
  std::vector<char*> argv = PointersTo(argv_text);
  const pid_t parent = getpid();

  int out_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Never outlive the test, even when it crashes.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);
    dup2(out_pipe[1], STDOUT_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out_pipe[1]);

  // The server prints "PORT <n>" once it listens.
  std::string line;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(15);
  pollfd fd{out_pipe[0], POLLIN, 0};
  while (line.find('\n') == std::string::npos && Clock::now() < deadline) {
    if (poll(&fd, 1, MillisLeft(deadline)) <= 0) continue;
    char buffer[64];
    const ssize_t got = read(out_pipe[0], buffer, sizeof buffer);
    if (got <= 0) break;
    line.append(buffer, static_cast<size_t>(got));
  }
  close(out_pipe[0]);
  if (line.rfind("PORT ", 0) == 0) port_ = std::atoi(line.c_str() + 5);
  if (port_ <= 0) {
    int status;
    Reap(pid_, Clock::now(), &status);
    throw std::runtime_error("test HTTP server did not start: '" + line + "'");
  }
}

CredServer::~CredServer() {
  kill(pid_, SIGTERM);
  int status;
  Reap(pid_, Clock::now() + std::chrono::seconds(5), &status);
}

std::string CredServer::Url(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace mirrovan_test

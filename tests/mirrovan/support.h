// Helpers for the Mirrovan and Tressa tests: scratch folders, child processes
// with captured output, and a local HTTP server run by python3.
#ifndef TESTS_MIRROVAN_SUPPORT_H
#define TESTS_MIRROVAN_SUPPORT_H

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace mirrovan_test {

namespace fs = std::filesystem;

// A fresh folder under the temp directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void WriteFile(const fs::path& path, const std::string& content);
std::string FileUrl(const fs::path& path);

struct RunResult {
  bool exited = false;  // false: killed by a signal or by the time limit
  int status = -1;      // exit status when exited
  std::string out;
  std::string err;
};

// Where a started program's standard input comes from and its standard
// output goes: by default the input is inherited and the output captured.
struct RunIo {
  std::optional<std::string> input;  // fed through a pipe, then closed
  std::optional<fs::path> output;    // opened for writing instead of capturing
  bool close_output = false;         // started with standard output closed
};

// Runs program with args (argv[0] is the program path) in cwd, with the
// test's environment minus LD_LIBRARY_PATH so only the program's own search
// path decides where libraries come from. Killed after the time limit.
RunResult RunProgram(const fs::path& program, const std::vector<std::string>& args,
                     const fs::path& cwd,
                     std::chrono::milliseconds limit = std::chrono::seconds(20),
                     const RunIo& io = {});

// RunProgram for a program of this build: in a cross build tested under
// qemu-user, BRENMOOR_TEST_EMULATOR names the emulator that starts it.
RunResult RunBuiltProgram(const fs::path& program, const std::vector<std::string>& args,
                          const fs::path& cwd,
                          std::chrono::milliseconds limit = std::chrono::seconds(20),
                          const RunIo& io = {});

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// cred_server.py serving root on 127.0.0.1 at a free port; stopped (and
// reaped) on destruction. With cert and key it speaks TLS.
class CredServer {
 public:
  explicit CredServer(const fs::path& root, const fs::path& cert = {}, const fs::path& key = {});
  ~CredServer();
  CredServer(const CredServer&) = delete;
  CredServer& operator=(const CredServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" + path (or https when serving TLS).
  std::string Url(const std::string& path) const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  bool tls_ = false;
};

// The bearer token that the server's /auth/ paths require.
inline constexpr const char* kServerToken = "Bearer t0k3n-for-tests";

}  // namespace mirrovan_test

#endif  // TESTS_MIRROVAN_SUPPORT_H

// A small stand-in for the agent's logging library: one process-wide log file,
// guarded by one mutex so lines never interleave, and an optional sink, called
// outside it.
#include "Log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct LogState {
  std::mutex mu;
  std::FILE* file = nullptr;
  int min_code = 0;
  LogSink sink = nullptr;
  void* sink_context = nullptr;
  // Sink calls under way (outside mu): SetLogSink waits for them, so that a
  // sink's context may go once it has been replaced.
  int sink_calls = 0;
  std::condition_variable sink_idle;
};

// This thread is inside a sink call: a line it logs meanwhile goes to the
// file only, so that a sink that logs (or calls what logs) cannot call itself
// without end, and a sink replaced from inside a sink does not wait for
// itself.
thread_local bool t_in_sink = false;

LogState& State() {
  static LogState state;
  return state;
}

std::string Timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// The log is appended to only when it is the running user's own regular file
// that no one else may write (made 0600 when missing): a link or a file put in
// its place by another user would have this process write where that user
// chooses, or let that user forge log lines.
std::FILE* OpenOwnLog(const char* path) {
  const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY |
                                O_CLOEXEC,
                      0600);
  if (fd < 0) {
    std::fprintf(stderr, "Log - %s: %s: log not opened\n", path,
                 errno == ELOOP ? "a symbolic link" : std::strerror(errno));
    return nullptr;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
      st.st_nlink != 1 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    std::fprintf(stderr,
                 "Log - %s is not this user's own regular file, or others may write it: log not "
                 "opened\n",
                 path);
    close(fd);
    return nullptr;
  }
  // A log of an earlier version may be readable by all.
  if ((st.st_mode & 077) != 0) fchmod(fd, 0600);
  fcntl(fd, F_SETFL, O_APPEND);
  std::FILE* f = fdopen(fd, "a");
  if (f == nullptr) close(fd);
  return f;
}

}  // namespace

extern "C" {

int TransId(LogLevel level) {
  // Codes are the level numbers themselves; anything out of range is filed
  // as Fatal rather than dropped.
  return (level >= Debug && level <= Fatal) ? static_cast<int>(level) : static_cast<int>(Fatal);
}

int PrintAndWriteLog(int code, const char* file, const char* func, const char* line,
                     const char* level, const char* format, ...) {
  if (format == nullptr) return -1;
  LogState& st = State();
  {
    std::lock_guard<std::mutex> lock(st.mu);
    if (code < st.min_code || (st.file == nullptr && st.sink == nullptr)) return -1;
  }

  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::vector<char> text(n > 0 ? static_cast<size_t>(n) + 1 : 1, '\0');
  if (n > 0) std::vsnprintf(text.data(), text.size(), format, args);
  va_end(args);

  LogSink sink = nullptr;
  void* sink_context = nullptr;
  {
    std::lock_guard<std::mutex> lock(st.mu);
    if (st.file != nullptr) {
      std::fprintf(st.file, "%s [%s] %s:%s %s(): %s", Timestamp().c_str(), level ? level : "",
                   file ? file : "", line ? line : "", func ? func : "", text.data());
      if (n <= 0 || text[static_cast<size_t>(n) - 1] != '\n') std::fputc('\n', st.file);
      std::fflush(st.file);
    }
    if (st.sink != nullptr && !t_in_sink) {
      sink = st.sink;
      sink_context = st.sink_context;
      ++st.sink_calls;
    }
  }
  // Outside the lock: a sink may log, or call a library that logs from
  // another thread, without stopping every thread that logs.
  if (sink != nullptr) {
    t_in_sink = true;
    sink(sink_context, level ? level : "", text.data());
    t_in_sink = false;
    std::lock_guard<std::mutex> lock(st.mu);
    if (--st.sink_calls == 0) st.sink_idle.notify_all();
  }
  return n;
}

LOGHANDLE OpenLog(const char* path, LogLevel min_level) {
  if (path == nullptr) return nullptr;
  std::FILE* f = OpenOwnLog(path);
  if (f == nullptr) return nullptr;
  LogState& st = State();
  std::lock_guard<std::mutex> lock(st.mu);
  if (st.file != nullptr) std::fclose(st.file);
  st.file = f;
  st.min_code = TransId(min_level);
  return f;
}

void CloseLog(LOGHANDLE handle) {
  LogState& st = State();
  std::lock_guard<std::mutex> lock(st.mu);
  if (handle != nullptr && handle == st.file) {
    std::fclose(st.file);
    st.file = nullptr;
  }
}

void SetLogSink(LogSink sink, void* context) {
  LogState& st = State();
  std::unique_lock<std::mutex> lock(st.mu);
  st.sink = sink;
  st.sink_context = context;
  if (st.file == nullptr) st.min_code = 0;
  // Calls of the sink replaced end before this returns (not waited for from
  // inside a sink call, which would wait for itself).
  if (!t_in_sink) st.sink_idle.wait(lock, [&] { return st.sink_calls == 0; });
}

}  // extern "C"

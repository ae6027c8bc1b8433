// Logging through the host's logging library, only while a log handle is set.
//
// The library's lines reach the host's logging library only where the thread
// holds none of the library's locks, so that a log sink of the host may call
// back into the library (tear it down on "replay ended", report the
// connection, read the totals) without meeting a lock its own thread holds.
// Inside an exported call the lines wait in a list of the thread's own, handed
// over in order as the call returns; the worker hands its lines over where it
// calls the host or sleeps.
#ifndef BRENMOOR_LOG_H_
#define BRENMOOR_LOG_H_

#include <atomic>
#include <string>
#include <vector>

#include "Log.h"

namespace brenmoor {

// The host's log handle, given at start; kept after teardown like the
// publish callback, so that calls between runs still log.
extern std::atomic<LOGHANDLE> g_BrenmoorLog;

// Holds the thread's log lines back for its life; the outermost one owns them
// and hands them over as it goes. Held by every exported call and by the
// worker. (No thread_local object owns them: a library with thread-local
// destructors could never be unloaded.)
class HeldLogLines {
 public:
  HeldLogLines();
  ~HeldLogLines();
  HeldLogLines(const HeldLogLines&) = delete;
  HeldLogLines& operator=(const HeldLogLines&) = delete;

  // Hands over the lines the thread holds so far, at a point where it holds
  // no lock of the library.
  static void Flush();

 private:
  friend void LogLine(int, const char*, const char*, const char*, const char*, const char*, ...);
  struct Line {
    int code;
    const char* file;  // string literals of the call site
    const char* func;
    const char* line;
    const char* level;
    std::string text;
  };
  void HandOver();

  std::vector<Line> lines_;  // empty, and without memory, in a call that logs nothing
  bool handing_over_ = false;
};

// One line: handed to the host's logging library now, or held (see above).
void LogLine(int code, const char* file, const char* func, const char* line, const char* level,
             const char* format, ...) __attribute__((format(printf, 6, 7)));

}  // namespace brenmoor

#define BRENMOOR_STR2(x) #x
#define BRENMOOR_STR(x) BRENMOOR_STR2(x)

#define BRENMOOR_LOG(level, level_name, ...)                                           \
  do {                                                                                 \
    if (::brenmoor::g_BrenmoorLog.load() != nullptr)                                   \
      ::brenmoor::LogLine(TransId(level), __FILE_NAME__, __func__, BRENMOOR_STR(__LINE__), \
                          level_name, __VA_ARGS__);                                    \
  } while (0)

#define LOG_DEBUG(...) BRENMOOR_LOG(Debug, "Debug", __VA_ARGS__)
#define LOG_NORMAL(...) BRENMOOR_LOG(Normal, "Normal", __VA_ARGS__)
#define LOG_ERROR(...) BRENMOOR_LOG(Error, "Error", __VA_ARGS__)

#endif  // BRENMOOR_LOG_H_

// The agent's log lines: into the log opened with OpenLog (the log that
// libBrenmoor writes to as well) and, shortened, on standard error.
#ifndef EXAMPLES_AGENT_AGENT_LOG_H
#define EXAMPLES_AGENT_AGENT_LOG_H

#include "Log.h"

namespace agent {

void LogLine(LogLevel level, const char* file, const char* func, int line, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

// OpenLog / CloseLog for the life of the program.
class LogFile {
 public:
  LogFile(const char* path, LogLevel min_level) : handle_(OpenLog(path, min_level)) {}
  ~LogFile() {
    if (handle_ != nullptr) CloseLog(handle_);
  }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  LOGHANDLE get() const { return handle_; }

 private:
  LOGHANDLE handle_;
};

}  // namespace agent

#define AGENT_LOG(level, ...) ::agent::LogLine(level, __FILE__, __func__, __LINE__, __VA_ARGS__)

#endif  // EXAMPLES_AGENT_AGENT_LOG_H

// Logging through the host's logging library, only while a log handle is set.
#ifndef BRENMOOR_LOG_H_
#define BRENMOOR_LOG_H_

#include <atomic>

#include "Log.h"

namespace brenmoor {

// The host's log handle, given at start; kept after teardown like the
// publish callback, so that calls between runs still log.
extern std::atomic<LOGHANDLE> g_BrenmoorLog;

}  // namespace brenmoor

#define BRENMOOR_STR2(x) #x
#define BRENMOOR_STR(x) BRENMOOR_STR2(x)

#define BRENMOOR_LOG(level, level_name, ...)                                            \
  do {                                                                                  \
    if (::brenmoor::g_BrenmoorLog.load() != nullptr)                                    \
      PrintAndWriteLog(TransId(level), __FILE_NAME__, __func__, BRENMOOR_STR(__LINE__), \
                       level_name, __VA_ARGS__);                                        \
  } while (0)

#define LOG_DEBUG(...) BRENMOOR_LOG(Debug, "Debug", __VA_ARGS__)
#define LOG_NORMAL(...) BRENMOOR_LOG(Normal, "Normal", __VA_ARGS__)
#define LOG_ERROR(...) BRENMOOR_LOG(Error, "Error", __VA_ARGS__)

#endif  // BRENMOOR_LOG_H_

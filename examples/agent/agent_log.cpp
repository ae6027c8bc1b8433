/*
 * Formats a message once into a stack buffer, then passes that text to the log with its level and
 * source position, and to standard error without them.
 */
#include "agent_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace agent {
namespace {

const char* LevelName(LogLevel level) {
  switch (level) {
    case Debug:
      return "Debug";
    case Normal:
      return "Normal";
    case Warning:
      return "Warning";
    case Error:
      return "Error";
    case Alarm:
      return "Alarm";
    case Fatal:
      return "Fatal";
  }
  return "Normal";
}

}  // namespace

void LogLine(LogLevel level, const char* file, const char* func, int line, const char* format,
             ...) {
  // vsnprintf cuts a longer message to 1023 bytes plus the terminator.
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  const std::string line_text = std::to_string(line);
  const char* slash = std::strrchr(file, '/');
  // The text is passed as an argument, so a % in it is not parsed again.
  PrintAndWriteLog(TransId(level), slash != nullptr ? slash + 1 : file, func, line_text.c_str(),
                   LevelName(level), "%s\n", text);
  if (level != Debug) std::fprintf(stderr, "agent: %s\n", text);
}

}  // namespace agent

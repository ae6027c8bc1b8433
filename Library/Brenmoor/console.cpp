/*
 * Tests one atomic flag before any formatting, so silenced traces cost little.
 */
#include "console.h"

#include <cstdarg>
#include <cstdio>

namespace brenmoor {

std::atomic<bool> g_quiet_console{false};

void Trace(const char* format, ...) {
  // Relaxed suffices: no other data is read on the flag's strength.
  if (g_quiet_console.load(std::memory_order_relaxed)) return;
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
}

}  // namespace brenmoor

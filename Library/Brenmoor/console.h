// The one place that decides whether a console trace is printed. The traces
// made per report, per row and per packet (limit lines, row dumps, payloads)
// go through Trace(): QuietConsole=1 silences them, and only them. Lines of
// the library's life (start, stop, a full disk, errors) are printed directly.
#ifndef BRENMOOR_CONSOLE_H_
#define BRENMOOR_CONSOLE_H_

#include <atomic>

namespace brenmoor {

// Setting "QuietConsole": set at initialisation, read by every thread.
extern std::atomic<bool> g_quiet_console;

// printf to standard output unless the console is quiet.
void Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace brenmoor

#endif  // BRENMOOR_CONSOLE_H_

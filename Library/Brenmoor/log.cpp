#include "log.h"

#include <cstdarg>
#include <cstdio>
#include <new>
#include <string>

namespace brenmoor {

std::atomic<LOGHANDLE> g_BrenmoorLog{nullptr};

namespace {

// The thread's outermost holder, or null: lines then go at once.
thread_local HeldLogLines* t_outer = nullptr;

}  // namespace

HeldLogLines::HeldLogLines() {
  if (t_outer == nullptr) t_outer = this;
}

HeldLogLines::~HeldLogLines() {
  if (t_outer != this) return;
  HandOver();
  t_outer = nullptr;
}

void HeldLogLines::Flush() {
  if (t_outer != nullptr) t_outer->HandOver();
}

void HeldLogLines::HandOver() {
  // A sink that calls the library while lines are handed over adds its own
  // lines behind them (this holder is still the outermost); this loop hands
  // those over too.
  if (handing_over_) return;
  handing_over_ = true;
  for (size_t i = 0; i < lines_.size(); ++i) {
    // Taken out first: a line added meanwhile may move the others.
    const Line l = std::move(lines_[i]);
    PrintAndWriteLog(l.code, l.file, l.func, l.line, l.level, "%s", l.text.c_str());
  }
  lines_.clear();
  handing_over_ = false;
}

void LogLine(int code, const char* file, const char* func, const char* line, const char* level,
             const char* format, ...) {
  char small[4096];  // most lines, a report's text included, in one pass
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) small[0] = '\0';
  std::string big;
  if (n >= static_cast<int>(sizeof small)) {
    try {
      big.resize(static_cast<size_t>(n));
      std::vsnprintf(big.data(), static_cast<size_t>(n) + 1, format, args);
    } catch (const std::bad_alloc&) {
      big.clear();  // without memory for it, the line's start goes
    }
  }
  va_end(args);
  if (HeldLogLines* holder = t_outer) {
    try {
      // A long line's text moves into the list: a report's is copied once.
      HeldLogLines::Line held{code, file, func, line, level,
                              big.empty() ? std::string(small) : std::move(big)};
      try {
        holder->lines_.push_back(std::move(held));  // no effect when it throws
      } catch (const std::bad_alloc&) {
        // Without memory to hold it, the line goes now.
        PrintAndWriteLog(code, file, func, line, level, "%s", held.text.c_str());
      }
      return;
    } catch (const std::bad_alloc&) {
      // (Its copy failed: big is untouched.)
    }
  }
  PrintAndWriteLog(code, file, func, line, level, "%s", big.empty() ? small : big.c_str());
}

}  // namespace brenmoor

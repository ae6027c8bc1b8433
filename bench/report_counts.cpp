// What the library asks of SQLite and of the heap per report, beyond the
// insert itself: the statements it runs (counted by text with
// sqlite3_trace_v2 on its connection) and the heap blocks it takes (every
// malloc, calloc and realloc of the process, SQLite's and cJSON's included),
// over a run of reports below the limit or at it, in the default or the kept
// store, with the console on or quiet.
//
// The timed part is bracketed by two marker calls (access() of
// "/report-counts-begin" and "/report-counts-end"), so that a trace of the
// run counts the system calls in between: bench/report_counts.sh does that
// with strace and prints the whole table.
//
//   build/bin/report_counts default|kept|floor|floor-kept below|at quiet|loud [reports] [rows]
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "bench_store.h"
#include "run.h"

// The process's heap, counted while `g_counting` is on. glibc's own entry
// points do the work; a C interface (the allocator's) is what is replaced.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* p, size_t size);
}

namespace {

std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};

void Counted() {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1);
}

}  // namespace

extern "C" void* malloc(size_t size) {
  Counted();
  return __libc_malloc(size);
}

extern "C" void* calloc(size_t n, size_t size) {
  Counted();
  return __libc_calloc(n, size);
}

extern "C" void* realloc(void* p, size_t size) {
  Counted();
  return __libc_realloc(p, size);
}

namespace {

// Statements run on the library's connection, by their text, while counting.
std::map<std::string, long>* g_statements = nullptr;

int OnStatement(unsigned type, void*, void* p, void*) {
  if (type != SQLITE_TRACE_STMT || !g_counting.load()) return 0;
  const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(p));
  g_counting = false;  // the map's own blocks are not the library's
  // Statements that differ only in the numbers written into them count as one.
  std::string text = sql != nullptr ? sql : "?";
  for (char& c : text) {
    if (c >= '0' && c <= '9') c = '#';
  }
  ++(*g_statements)[text];
  g_counting = true;
  return 0;
}

void Marker(const char* path) { (void)::access(path, F_OK); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s default|kept|floor|floor-kept below|at quiet|loud [reports] [rows]\n",
                 argv[0]);
    return 2;
  }
  const bool kept = std::strcmp(argv[1], "kept") == 0;
  const bool at_limit = std::strcmp(argv[2], "at") == 0;
  const bool quiet = std::strcmp(argv[3], "quiet") == 0;
  const long reports = argc > 4 ? std::atol(argv[4]) : 2000;
  const int rows = argc > 5 ? std::atoi(argv[5]) : 1000;

  std::map<std::string, long> statements;
  g_statements = &statements;
  long allocations = 0;
  if (std::strcmp(argv[1], "floor") == 0 || std::strcmp(argv[1], "floor-kept") == 0) {
    // The floor: SQLite alone, the same row, one cached statement.
    bench::Floor floor(argv[1][5] == '\0' ? bench::kToday : bench::kKept, rows);
    Marker("/report-counts-begin");
    g_counting = true;
    for (long i = 0; i < reports; ++i) at_limit ? floor.Overwrite() : floor.Insert();
    g_counting = false;
    Marker("/report-counts-end");
    allocations = g_allocations.load();
  } else {
    bench::RedirectStdout console;  // the traces themselves are not counted
    bench::Store store(rows, kept, quiet);
    if (at_limit) brenmoor::TheStore().limit_size = 1;  // every report overwrites the oldest
    sqlite3_trace_v2(brenmoor::Connection(), SQLITE_TRACE_STMT, OnStatement, nullptr);
    store.Insert();  // statements prepared, the first trace printed
    Marker("/report-counts-begin");
    g_counting = true;
    for (long i = 0; i < reports; ++i) store.Insert();
    g_counting = false;
    std::fflush(stdout);  // the console's writes are the run's
    Marker("/report-counts-end");
    allocations = g_allocations.load();
  }

  std::printf("case: %s, %s the limit, console %s, %ld reports after %d rows\n", argv[1],
              at_limit ? "at" : "below", quiet ? "quiet" : "on", reports, rows);
  std::printf("allocations per report: %.2f\n", static_cast<double>(allocations) / reports);
  if (statements.empty()) return 0;  // the floor: its one statement
  long total = 0;
  for (const auto& [sql, n] : statements) total += n;
  std::printf("statements per report: %.2f\n", static_cast<double>(total) / reports);
  for (const auto& [sql, n] : statements) {
    std::printf("  %8.3f  %s\n", static_cast<double>(n) / reports, sql.c_str());
  }
  return 0;
}

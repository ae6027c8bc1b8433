// Cost of recording one report against the floor: what SQLite itself needs
// to store the same row (the compact text the library stores) with one
// cached statement and the same settings. Below the limit the floor is an
// insert; at the limit, where every report overwrites the oldest, it is one
// cached statement that overwrites the oldest row. The default store's floor
// runs its settings (synchronous=OFF, journal_mode=MEMORY,
// locking_mode=EXCLUSIVE); the kept store's (KeepStore=1) runs WAL with
// synchronous=NORMAL and 512-byte pages. The library runs with the console on
// (quiet=0, the traces going to /dev/null) and quiet (QuietConsole=1), on a
// store of 1,000 or 45,000 rows; the two at-limit sizes show that rotation
// stays flat.
//
// disk_B is what the process wrote to the disk per report: the growth of
// write_bytes in /proc/self/io over the timed loop (the kernel counts a page
// of the page cache when it is dirtied, so bytes rewritten before writeback
// count once, as on the disk). The loops that measure the kept store run a
// fixed number of reports, enough to include the log's checkpoints.
//
// store_B (below the limit) is how much the store grew per report: the size
// the limit is measured on (page count times page size), to size a store
// for an outage.
//
//   build/bin/insert_bench
//   bench/insert_table.sh build    # the README's table: three runs, medians
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <string>

#include "bench_store.h"
#include "json.h"
#include "store_size.h"

namespace {

using bench::kBaseMs;
using bench::MakeDir;
using bench::Report;
using bench::Floor;
using bench::kKept;
using bench::kToday;
using bench::Store;
using QuietStdout = bench::RedirectStdout;

// Bytes this process has caused to be written to the disk so far.
uint64_t DiskWriteBytes() {
  std::FILE* f = std::fopen("/proc/self/io", "r");
  if (f == nullptr) return 0;
  char line[128];
  uint64_t bytes = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "write_bytes: %" SCNu64, &bytes) == 1) break;
  }
  std::fclose(f);
  return bytes;
}

// Reports disk_B per iteration for the timed loop it wraps.
class DiskBytes {
 public:
  explicit DiskBytes(benchmark::State& state) : state_(state), start_(DiskWriteBytes()) {}
  ~DiskBytes() {
    state_.counters["disk_B"] = benchmark::Counter(static_cast<double>(DiskWriteBytes() - start_),
                                                   benchmark::Counter::kAvgIterations);
  }

 private:
  benchmark::State& state_;
  uint64_t start_;
};

// Args: rows in the store before the loop, 1 for a quiet console.
void InsertRep(benchmark::State& state, bool kept, bool full) {
  QuietStdout console;
  Store store(static_cast<int>(state.range(0)), kept, state.range(1) != 0);
  if (full) brenmoor::TheStore().limit_size = 1;  // every report overwrites the oldest
  const double size_before = brenmoor::MeasureStoreSize().value_or(0);
  {
    DiskBytes disk(state);
    for (auto _ : state) store.Insert();
  }
  if (!full) {
    state.counters["store_B"] = benchmark::Counter(
        brenmoor::MeasureStoreSize().value_or(0) - size_before, benchmark::Counter::kAvgIterations);
  }
}

void BM_InsertRep_BelowLimit(benchmark::State& state) { InsertRep(state, false, false); }
void BM_InsertRep_AtLimit(benchmark::State& state) { InsertRep(state, false, true); }
void BM_InsertRep_Kept_BelowLimit(benchmark::State& state) { InsertRep(state, true, false); }
void BM_InsertRep_Kept_AtLimit(benchmark::State& state) { InsertRep(state, true, true); }

void FloorRun(benchmark::State& state, const char* settings, bool overwrite) {
  Floor floor(settings, static_cast<int>(state.range(0)));
  DiskBytes disk(state);
  for (auto _ : state) overwrite ? floor.Overwrite() : floor.Insert();
}

void BM_Floor_Insert(benchmark::State& state) { FloorRun(state, kToday, false); }
void BM_Floor_Overwrite(benchmark::State& state) { FloorRun(state, kToday, true); }
void BM_Floor_Kept_Insert(benchmark::State& state) { FloorRun(state, kKept, false); }
void BM_Floor_Kept_Overwrite(benchmark::State& state) { FloorRun(state, kKept, true); }

void BM_BareSqliteInsert_SharedLocking(benchmark::State& state) {
  FloorRun(state, "PRAGMA locking_mode=NORMAL; PRAGMA synchronous=OFF; PRAGMA journal_mode=MEMORY;",
           false);
}

// Settings that keep a store sound through a kill and a power cut, to choose
// the kept store's from: the write-ahead log synced at checkpoints, or a
// rollback journal synced at every commit; at several page sizes.
void BM_BareSqliteInsert_Durable(benchmark::State& state, const char* settings) {
  FloorRun(state, settings, false);
}

// The parse and compact reprint through cJSON, which recording takes only
// for texts that its one-pass reading leaves (BM_PlainRead: the usual report).
void BM_JsonRoundTrip(benchmark::State& state) {
  const std::string text = Report(kBaseMs);
  for (auto _ : state) {
    cJSON* tree = cJSON_Parse(text.c_str());
    char* compact = cJSON_PrintUnformatted(tree);
    benchmark::DoNotOptimize(compact);
    cJSON_free(compact);
    cJSON_Delete(tree);
  }
}

void BM_PlainRead(benchmark::State& state) {
  const std::string text = Report(kBaseMs);
  brenmoor::PlainMessage msg;
  for (auto _ : state) {
    benchmark::DoNotOptimize(brenmoor::ReadPlainMessage(text.c_str(), msg));
  }
}

BENCHMARK(BM_JsonRoundTrip)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMicrosecond);

// Without the exclusive lock (D8's measure).
BENCHMARK(BM_BareSqliteInsert_SharedLocking)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The README's table (bench/insert_table.sh).
BENCHMARK(BM_Floor_Insert)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Floor_Overwrite)->Arg(1000)->Arg(45000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InsertRep_BelowLimit)
    ->ArgsProduct({{1000}, {1, 0}})
    ->ArgNames({"rows", "quiet"})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InsertRep_AtLimit)
    ->ArgsProduct({{1000, 45000}, {1, 0}})
    ->ArgNames({"rows", "quiet"})
    ->Unit(benchmark::kMicrosecond);
// A fixed count of reports, so that disk_B includes the log's checkpoints.
constexpr int kDurableReports = 3000;
BENCHMARK_CAPTURE(BM_BareSqliteInsert_Durable, today_OFF_MEMORY_4K, kToday)
    ->Arg(1000)
    ->Iterations(kDurableReports)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BareSqliteInsert_Durable, WAL_NORMAL_4K,
                  "PRAGMA locking_mode=EXCLUSIVE; PRAGMA page_size=4096; "
                  "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;")
    ->Arg(1000)
    ->Iterations(kDurableReports)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BareSqliteInsert_Durable, WAL_NORMAL_1K,
                  "PRAGMA locking_mode=EXCLUSIVE; PRAGMA page_size=1024; "
                  "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;")
    ->Arg(1000)
    ->Iterations(kDurableReports)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BareSqliteInsert_Durable, WAL_NORMAL_512,
                  "PRAGMA locking_mode=EXCLUSIVE; PRAGMA page_size=512; "
                  "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;")
    ->Arg(1000)
    ->Iterations(kDurableReports)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BareSqliteInsert_Durable, PERSIST_FULL_4K,
                  "PRAGMA locking_mode=EXCLUSIVE; PRAGMA page_size=4096; "
                  "PRAGMA journal_mode=PERSIST; PRAGMA synchronous=FULL;")
    ->Arg(1000)
    ->Iterations(kDurableReports)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BareSqliteInsert_Durable, PERSIST_FULL_1K,
                  "PRAGMA locking_mode=EXCLUSIVE; PRAGMA page_size=1024; "
                  "PRAGMA journal_mode=PERSIST; PRAGMA synchronous=FULL;")
    ->Arg(1000)
    ->Iterations(kDurableReports)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BareSqliteInsert_Durable, TRUNCATE_FULL_1K,
                  "PRAGMA locking_mode=EXCLUSIVE; PRAGMA page_size=1024; "
                  "PRAGMA journal_mode=TRUNCATE; PRAGMA synchronous=FULL;")
    ->Arg(1000)
    ->Iterations(kDurableReports)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Floor_Kept_Insert)
    ->Arg(1000)
    ->Iterations(kDurableReports)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Floor_Kept_Overwrite)
    ->Arg(1000)
    ->Arg(45000)
    ->Iterations(kDurableReports)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InsertRep_Kept_BelowLimit)
    ->ArgsProduct({{1000}, {1, 0}})
    ->ArgNames({"rows", "quiet"})
    ->Iterations(kDurableReports)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InsertRep_Kept_AtLimit)
    ->ArgsProduct({{1000, 45000}, {1, 0}})
    ->ArgNames({"rows", "quiet"})
    ->Iterations(kDurableReports)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

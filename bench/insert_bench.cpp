// Cost of recording one report, below the storage limit and at it (every
// report overwrites the oldest), against a bare SQLite insert of the same row;
// with today's store and with the store kept across starts (KeepStore=1), and
// bare inserts under the journal and sync settings a kept store could use.
//
// disk_B is what the process wrote to the disk per report: the growth of
// write_bytes in /proc/self/io over the timed loop (the kernel counts a page
// of the page cache when it is dirtied, so bytes rewritten before writeback
// count once, as on the disk). The loops that measure it run a fixed number
// of reports, enough to include the log's checkpoints.
//
// store_B (below the limit) is how much the store grew per report: the size
// the limit is measured on (page count times page size), to size a store
// for an outage.
//
//   build/bin/insert_bench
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

void InsertRep(benchmark::State& state, bool kept, bool full) {
  QuietStdout quiet;
  Store store(static_cast<int>(state.range(0)), kept);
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

// The same row inserted with SQLite alone, on a database of the same kind
// (same schema and index) holding as many rows, under the given settings.
void BareSqliteInsert(benchmark::State& state, const char* settings) {
  const std::string dir = MakeDir();
  sqlite3* db = nullptr;
  sqlite3_open((dir + "bare.db").c_str(), &db);
  sqlite3_exec(db, settings, nullptr, nullptr, nullptr);
  sqlite3_exec(db,
               "create table \"TB_net_Rep\"(RepID int ,RCapID int, TS varchar(65535), "
               "Name varchar(65535), Str varchar(65535), Result int);"
               "create index \"TB_net_Rep_TS\" on \"TB_net_Rep\"(TS);",
               nullptr, nullptr, nullptr);
  uint64_t n = 0;
  auto insert = [&] {
    const std::string text = Report(kBaseMs + n);
    const std::string ts = std::to_string(kBaseMs + n);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db,
                       "insert into \"TB_net_Rep\"(RepID, RCapID, TS, Name, Str, Result) "
                       "values(?1,?2,?3,?4,?5,?6);",
                       -1, &stmt, nullptr);
    sqlite3_bind_int(stmt, 1, static_cast<int>(n));
    sqlite3_bind_int(stmt, 2, 0);
    sqlite3_bind_text(stmt, 3, ts.data(), static_cast<int>(ts.size()), SQLITE_STATIC);
    sqlite3_bind_text(stmt, 4, "net", 3, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 5, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    sqlite3_bind_int(stmt, 6, 0);
    sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    ++n;
  };
  for (int64_t i = 0; i < state.range(0); ++i) insert();
  {
    DiskBytes disk(state);
    for (auto _ : state) insert();
  }
  sqlite3_close(db);
  std::filesystem::remove_all(dir);
}

// Today's store: no sync, journal in memory (D7).
constexpr const char* kToday =
    "PRAGMA locking_mode=EXCLUSIVE; PRAGMA synchronous=OFF; PRAGMA journal_mode=MEMORY;";

void BM_BareSqliteInsert(benchmark::State& state) { BareSqliteInsert(state, kToday); }

void BM_BareSqliteInsert_SharedLocking(benchmark::State& state) {
  BareSqliteInsert(
      state, "PRAGMA locking_mode=NORMAL; PRAGMA synchronous=OFF; PRAGMA journal_mode=MEMORY;");
}

// Settings that keep a store sound through a kill and a power cut, to choose
// the kept store's from: the write-ahead log synced at checkpoints, or a
// rollback journal synced at every commit; at several page sizes.
void BM_BareSqliteInsert_Durable(benchmark::State& state, const char* settings) {
  BareSqliteInsert(state, settings);
}

// The parse and compact reprint that every recorded message needs.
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

BENCHMARK(BM_JsonRoundTrip)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareSqliteInsert)->Arg(1000)->Arg(10000)->Arg(45000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareSqliteInsert_SharedLocking)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(45000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InsertRep_BelowLimit)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(45000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InsertRep_AtLimit)->Arg(1000)->Arg(10000)->Arg(45000)->Unit(benchmark::kMicrosecond);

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
BENCHMARK(BM_InsertRep_Kept_BelowLimit)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(kDurableReports)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InsertRep_Kept_AtLimit)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(kDurableReports)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InsertRep_BelowLimit)
    ->Name("BM_InsertRep_BelowLimit_fixed")
    ->Arg(1000)
    ->Iterations(kDurableReports)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

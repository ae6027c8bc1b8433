// Cost of recording one report, below the storage limit and at it (every
// report overwrites the oldest), against a bare SQLite insert of the same row.
//
//   build/bin/insert_bench
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "bench_store.h"
#include "json.h"

namespace {

using bench::kBaseMs;
using bench::MakeDir;
using bench::Report;
using bench::Store;
using QuietStdout = bench::RedirectStdout;

void BM_InsertRep_BelowLimit(benchmark::State& state) {
  QuietStdout quiet;
  Store store(static_cast<int>(state.range(0)));
  for (auto _ : state) store.Insert();
}

void BM_InsertRep_AtLimit(benchmark::State& state) {
  QuietStdout quiet;
  Store store(static_cast<int>(state.range(0)));
  brenmoor::limit_size = 1;  // full: every report overwrites the oldest
  for (auto _ : state) store.Insert();
}

// The same row inserted with SQLite alone, on a database of the same kind
// (same schema and index) holding as many rows: with the library's
// connection settings (exclusive), and with the default file locking.
void BareSqliteInsert(benchmark::State& state, const char* locking) {
  const std::string dir = MakeDir();
  sqlite3* db = nullptr;
  sqlite3_open((dir + "bare.db").c_str(), &db);
  sqlite3_exec(db, locking, nullptr, nullptr, nullptr);
  sqlite3_exec(db,
               "PRAGMA synchronous=OFF; PRAGMA journal_mode=MEMORY;"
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
  for (auto _ : state) insert();
  sqlite3_close(db);
  std::filesystem::remove_all(dir);
}

void BM_BareSqliteInsert(benchmark::State& state) {
  BareSqliteInsert(state, "PRAGMA locking_mode=EXCLUSIVE;");
}

void BM_BareSqliteInsert_SharedLocking(benchmark::State& state) {
  BareSqliteInsert(state, "PRAGMA locking_mode=NORMAL;");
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

}  // namespace

BENCHMARK_MAIN();

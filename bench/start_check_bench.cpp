// Cost of the kept store's soundness check at start on a full 20 MB store
// (512-byte pages, reports of about 450 bytes with the index on TS):
// integrity_check, which the library runs, against quick_check, which does
// not compare indexes with their tables. Each iteration opens the store anew,
// as a start does; the file is in the page cache.
//
//   build/bin/start_check_bench
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "bench_store.h"

namespace {

// A kept store of about 20 MB, made once.
const std::string& StorePath() {
  static const std::string path = [] {
    const std::string p = bench::MakeDir() + "brenmoor.db";
    sqlite3* db = nullptr;
    sqlite3_open(p.c_str(), &db);
    sqlite3_exec(db,
                 "PRAGMA page_size=512; PRAGMA journal_mode=WAL;"
                 "create table TB_net_Cap(CapID int, TS varchar(65535), Name varchar(65535), "
                 "Str varchar(65535), Result int);"
                 "create table TB_net_Rep(RepID int ,RCapID int, TS varchar(65535), "
                 "Name varchar(65535), Str varchar(65535), Result int);"
                 "create index TB_net_Rep_TS on TB_net_Rep(TS);"
                 "create table Brenmoor_State(Created int, LostTime int, Owed int);"
                 "begin;",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "insert into TB_net_Rep values(?1, 0, ?2, 'net', ?3, 0)", -1, &insert,
                       nullptr);
    for (int i = 0;; ++i) {
      if (i % 1000 == 0 &&
          std::filesystem::file_size(p) + std::filesystem::file_size(p + "-wal") >= 20000000) {
        break;
      }
      const std::string ts = std::to_string(bench::kBaseMs + static_cast<uint64_t>(i));
      const std::string text = bench::Report(bench::kBaseMs + static_cast<uint64_t>(i));
      sqlite3_bind_int(insert, 1, i);
      sqlite3_bind_text(insert, 2, ts.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 3, text.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "commit; PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return p;
  }();
  return path;
}

void Check(benchmark::State& state, const char* pragma) {
  const std::string& path = StorePath();
  for (auto _ : state) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, "PRAGMA locking_mode=EXCLUSIVE;", nullptr, nullptr, nullptr);
    std::string result;
    sqlite3_exec(
        db, pragma,
        [](void* out, int, char** argv, char**) {
          *static_cast<std::string*>(out) = argv[0] != nullptr ? argv[0] : "";
          return 0;
        },
        &result, nullptr);
    sqlite3_close(db);
    if (result != "ok") state.SkipWithError(("check failed: " + result).c_str());
  }
  state.counters["store_MB"] = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
}

BENCHMARK_CAPTURE(Check, IntegrityCheck, "PRAGMA integrity_check(1);")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Check, QuickCheck, "PRAGMA quick_check;")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// A replay pass over a large window: how much memory it needs, how soon its
// first group goes out, its CPU time, and how long a host thread that records
// a report every ~2 ms waits meanwhile (the console trace goes to /dev/null).
//
//   build/bin/replay_bench
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "bench_store.h"
#include "connection_state.h"
#include "run.h"
#include "sql.h"

// The C++ heap in use and its peak, counted by the program's operator new:
// what a pass keeps in memory is in C++ strings and vectors.
namespace {
std::atomic<long> heap_in_use{0};
std::atomic<long> heap_peak{0};

void* CountedAlloc(std::size_t n) {
  void* p = std::malloc(n != 0 ? n : 1);
  if (p == nullptr) throw std::bad_alloc();
  const long now = heap_in_use += static_cast<long>(malloc_usable_size(p));
  long peak = heap_peak;
  while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void CountedFree(void* p) noexcept {
  if (p == nullptr) return;
  heap_in_use -= static_cast<long>(malloc_usable_size(p));
  std::free(p);
}
}  // namespace

void* operator new(std::size_t n) { return CountedAlloc(n); }
void* operator new[](std::size_t n) { return CountedAlloc(n); }
void operator delete(void* p) noexcept { CountedFree(p); }
void operator delete[](void* p) noexcept { CountedFree(p); }
void operator delete(void* p, std::size_t) noexcept { CountedFree(p); }
void operator delete[](void* p, std::size_t) noexcept { CountedFree(p); }

namespace {

using bench::kBaseMs;
using bench::RedirectStdout;
using bench::Store;
using Clock = std::chrono::steady_clock;

// Makes every report of the store part of the window, connected: the
// benchmark runs the pass itself (in fake time, so its pauses take no time),
// while the worker waits on the fake clock.
void SetWindow(int rows) {
  brenmoor::g_connection.Reset();
  const auto marks = [] { return brenmoor::TheRegistry().Marks(); };
  brenmoor::g_connection.Lost(kBaseMs + 60000, marks);
  brenmoor::g_connection.Reconnected(kBaseMs + static_cast<uint64_t>(rows) - 1, marks);
}

// A line of /proc/self/status in kB (VmRSS, VmHWM).
long StatusKb(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return 0;
}

// Sets the peak resident size back to the current one.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The stored (compact) texts of the window.
double WindowTextMb() {
  double bytes = 0;
  sqlite3_exec(
      brenmoor::Connection(),
      "select (select sum(length(Str)) from \"TB_net_Rep\") + "
      "(select sum(length(Str)) from \"TB_net_Cap\");",
      [](void* out, int, char** argv, char**) {
        *static_cast<double*>(out) = argv[0] != nullptr ? std::atof(argv[0]) : 0;
        return 0;
      },
      &bytes, nullptr);
  return bytes / 1e6;
}

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The pass's start and the first report packet it hands to the host.
Clock::time_point g_pass_start;
std::atomic<double> g_first_group_ms{-1};
std::atomic<long> g_groups{0};
int CountPackets(const char*, int, int, const orvendel_packet_body_t* packet) {
  if (packet->cmd == 2055 && g_groups++ == 0) {
    g_first_group_ms =
        std::chrono::duration<double, std::milli>(Clock::now() - g_pass_start).count();
  }
  return 0;
}

// One whole pass over a window of `rows` reports: collection, then every
// group published (the pauses pass in fake time). Measured: the peak growth
// of memory during the pass (the C++ heap, counted by this program's
// operator new, plus SQLite's own, and the resident size for comparison),
// the time from the pass's start to its first report packet, and the pass's
// CPU time. With host=1 a host thread records a report (outside the window)
// every ~2 ms throughout: the max and p99 of one Brenmoor_Insert_Rep call.
// With quiet=1 the console trace is off (QuietConsole=1).
void BM_Pass(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const bool with_host = state.range(1) != 0;
  const bool quiet_console = state.range(2) != 0;
  RedirectStdout quiet;
  Store store(rows, false, quiet_console);
  brenmoor::publish_CB = &CountPackets;

  std::vector<double> waits_ms;
  for (auto _ : state) {
    SetWindow(rows);
    g_groups = 0;
    g_first_group_ms = -1;
    malloc_trim(0);
    const long rss_before_kb = StatusKb("VmRSS");
    ResetPeak();
    const long heap_before = heap_in_use;
    heap_peak = heap_before;
    sqlite3_int64 sqlite_before = 0;
    sqlite3_int64 sqlite_peak = 0;
    sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &sqlite_before, &sqlite_peak, 1);

    std::atomic<bool> done{false};
    std::thread host;
    if (with_host) {
      host = std::thread([&] {
        uint64_t ts = kBaseMs + 10000000;
        while (!done) {
          const auto t0 = Clock::now();
          Store::Insert(ts++);
          waits_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      });
    }
    const double cpu0 = ThreadCpuSeconds();
    g_pass_start = Clock::now();
    brenmoor::Brenmoor_Send_Batch();
    const double cpu = ThreadCpuSeconds() - cpu0;
    done = true;
    if (host.joinable()) host.join();

    sqlite3_int64 sqlite_now = 0;
    sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &sqlite_now, &sqlite_peak, 0);
    const double growth_mb =
        static_cast<double>(heap_peak - heap_before + (sqlite_peak - sqlite_before)) / 1e6;
    state.counters["peak_growth_MB"] = growth_mb;
    state.counters["rss_growth_MB"] =
        static_cast<double>(StatusKb("VmHWM") - rss_before_kb) * 1024 / 1e6;
    state.counters["first_group_ms"] = g_first_group_ms.load();
    state.counters["pass_cpu_s"] = cpu;
  }
  state.counters["window_text_MB"] = WindowTextMb();
  state.counters["groups"] = static_cast<double>(g_groups.load());
  std::sort(waits_ms.begin(), waits_ms.end());
  if (!waits_ms.empty()) {
    state.counters["inserts"] = static_cast<double>(waits_ms.size());
    state.counters["insert_max_ms"] = waits_ms.back();
    state.counters["insert_p99_ms"] = waits_ms[waits_ms.size() * 99 / 100];
  }
}

// How long the connection would be held by one step of the collection
// statements run as written, on the full store: statement A (count of the
// capabilities, one step), the first step of statement B (which, like A,
// first gathers the RCapIDs of the whole window) and statement C (count of
// one capability's reports, one step). Collection reads them a row per step
// instead.
void BM_CountStatement(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  RedirectStdout quiet;
  Store store(rows);
  SetWindow(rows);
  const brenmoor::ConnectionState::View v = brenmoor::g_connection.Read();
  const std::string bounds = "(" + std::to_string(v.lost_t - 60000) +
                             "<=TS) and (TS<=" + std::to_string(v.recon_t) + ")";
  const std::string capabilities =
      " from \"TB_net_Cap\" where CapID in (select RCapID from "
      "\"TB_net_Rep\" where " +
      bounds + ");";
  const std::string sql[] = {
      "select count(CapID)" + capabilities, "select CapID,Str" + capabilities,
      "select count(RepID) from \"TB_net_Rep\" where (RCapID=0) and " + bounds + ";"};
  // Ends the statement after its first row.
  auto first_row_only = [](void*, int, char**, char**) { return 1; };
  for (auto _ : state) {
    sqlite3_exec(brenmoor::Connection(), sql[state.range(1)].c_str(), first_row_only, nullptr,
                 nullptr);
  }
}

BENCHMARK(BM_Pass)
    ->ArgsProduct({{45000, 90000, 180000}, {0, 1}, {0, 1}})
    ->ArgNames({"reports", "host", "quiet"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_CountStatement)
    ->ArgsProduct({{90000}, {0, 1, 2}})
    ->ArgNames({"reports", "A_B_C"})
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

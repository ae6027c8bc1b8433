// brenmoor_sim: simulated device lives of libBrenmoor, one per seed.
//
//   brenmoor_sim [--seed N]... [--seeds-file F] [--fresh K] [--hours H]
//                [--events LIST] [--tolerate F] [--no-shrink] [--shrink-seconds S]
//                [--stop-on-failure] [--cpu K]
//
// Each seed gives one reproducible life (settings, handlers, reports, outages,
// clock steps, disk faults, restarts, crashes and power cuts) acted out in
// fake time; every run of the library is a child process. A failing seed
// prints the command that replays it and, when it can find one, a shorter
// life (some events cut) that still fails. The last line reads
// "sim: S seeds, H simulated device-hours, F failures".
//
// The process keeps to one processor (--cpu K, or the one it starts on): the
// library's worker and the simulated host hand over to each other at every
// step of fake time, and a hand-over between two threads of one processor
// costs much less than one across two (no wake-up of another processor).
// Soaks run one process per processor.
#include <fcntl.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "Brenmoor.h"
#include "fake_clock.h"
#include "life.h"
#include "model.h"
#include "run.h"
#include "test_host.h"

namespace sim {
namespace {

struct Options {
  std::vector<uint64_t> seeds;
  int fresh = 0;
  double hours = 24;
  std::string events;
  // Known faults by tag, each with the seeds it is tolerated on: a tag on
  // any other seed fails as any fault does.
  // ("fresh" among them: the fresh seeds of --fresh.)
  std::map<std::string, std::set<uint64_t>> tolerate;
  std::set<uint64_t> fresh_seeds;
  std::string tolerate_file;
  bool shrink = true;
  bool stop_on_failure = false;
  bool trace = false;
  double shrink_seconds = 60;
  std::string self;
};

struct Result {
  Model m;
  double hours = 0;
};

std::string Tail(const std::string& path, size_t lines) {
  std::ifstream in(path);
  std::vector<std::string> all;
  for (std::string line; std::getline(in, line);) all.push_back(line);
  std::string out;
  for (size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i) {
    out += "    | " + all[i] + "\n";
  }
  return out;
}

void Note(Model& m, const std::set<std::string>& tolerate, const std::string& check,
          const std::string& what, const std::string& fault) {
  const std::string line = check + ": " + what;
  if (!fault.empty() && tolerate.count(fault) != 0) {
    m.notes += "[" + fault + "] " + line + "\n";
    ++m.s.tolerated;
    return;
  }
  if (m.failure.empty()) {
    m.failure = line;
    m.fault = fault;
  }
}

int Rows(void* out, int argc, char** argv, char**) {
  if (argc > 0 && argv[0] != nullptr) {
    static_cast<std::vector<std::string>*>(out)->push_back(argv[0]);
  }
  return 0;
}

// Which reports left the store, per handler. With a wall clock that kept
// still, rotation takes the oldest row first (opTS as text, all of one
// length): no report may be gone while an older one recorded before it
// stayed (one recorded after it may have taken its place: the host stamps
// its reports, not always in order). Whatever the clock did, a report of the
// owed outage goes only when none recorded before the outage (the minute
// before the loss aside) is left to give way.
void CheckWhichLeft(const Life& life, Model& m, const std::vector<bool>& present,
                    const std::set<std::string>& tolerate) {
  auto counts = [&](uint64_t seq) {
    const Report& r = m.reports[seq];
    return r.valid && r.usable && !r.dropped && !r.cut;
  };
  const size_t handlers = life.handlers.size();
  if (!m.s.store_stepped && life.wall_start == 1700000000) {
    // Per handler, the oldest report still present among those seen so far.
    std::vector<std::pair<std::string, uint64_t>> oldest_left(handlers);
    for (uint64_t seq = m.s.min_seq; seq < m.reports.size(); ++seq) {
      if (!counts(seq)) continue;
      const size_t h = static_cast<size_t>(m.reports[seq].handler);
      const std::string ts = std::to_string(m.reports[seq].wall_ms);
      if (present[seq]) {
        if (oldest_left[h].first.empty() || ts < oldest_left[h].first) oldest_left[h] = {ts, seq};
        continue;
      }
      if (oldest_left[h].first.empty() || ts <= oldest_left[h].first) continue;
      Note(m, tolerate, "rotation",
           "report #" + std::to_string(seq) + " (opTS " + ts +
               ") left the store while the older #" + std::to_string(oldest_left[h].second) +
               " (opTS " + oldest_left[h].first + "), recorded before it, stayed",
           life.odd_names ? "names" : "");
      return;
    }
  }
  // The reports of each outage still owed: those recorded while connected
  // between two of them went out live, whatever window a pass cut short by
  // the later loss now reads.
  const Window* owed = nullptr;
  std::vector<uint64_t> gone(handlers, UINT64_MAX), left(handlers, UINT64_MAX);
  for (const Window& w : m.windows) {
    if (w.satisfied) continue;
    if (owed == nullptr) owed = &w;
    const uint64_t end = std::min<uint64_t>(w.end_seq, m.reports.size());
    for (uint64_t seq = w.first_seq; seq < end; ++seq) {
      const size_t h = static_cast<size_t>(m.reports[seq].handler);
      if (counts(seq) && !present[seq] && gone[h] == UINT64_MAX) gone[h] = seq;
    }
  }
  if (owed == nullptr || owed->first_seq <= m.s.min_seq) return;
  for (uint64_t seq = m.s.min_seq; seq < owed->first_seq; ++seq) {
    const size_t h = static_cast<size_t>(m.reports[seq].handler);
    if (counts(seq) && present[seq] && m.reports[seq].steady + 60 < owed->loss_steady) left[h] = seq;
  }
  for (size_t h = 0; h < handlers; ++h) {
    if (gone[h] == UINT64_MAX || left[h] == UINT64_MAX) continue;
    Note(m, tolerate, "rotation",
         "report #" + std::to_string(gone[h]) + " of the owed outage from " +
             std::to_string(owed->loss_wall_s) + " left the store while #" +
             std::to_string(left[h]) + ", recorded before the outage, stayed",
         m.s.store_stepped ? "clock-step-rotation" : life.odd_names ? "names" : "");
    return;
  }
}

// After every run, crash and power cut: the store as the next start will find
// it is sound, and holds the rows the counters say.
void CheckStore(const Life& life, Model& m, const std::string& workdir,
                const std::set<std::string>& tolerate) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::exists(workdir + "brenmoor.db.corrupt")) {
    // Corruption the run injected is moved aside by design.
    if (!m.s.store_remade) {
      Note(m, tolerate, "store", "the store was moved aside as unsound",
           life.odd_names ? "names" : "");
    }
    for (const char* suffix : {"", "-wal", "-journal"}) {
      fs::remove(workdir + "brenmoor.db.corrupt" + suffix, ec);
    }
  }
  const std::string check = workdir + "check/";
  fs::remove_all(check, ec);
  fs::create_directories(check, ec);
  if (!fs::exists(workdir + "brenmoor.db")) return;
  for (const char* suffix : {"", "-wal"}) {
    if (fs::exists(workdir + "brenmoor.db" + suffix)) {
      fs::copy_file(workdir + "brenmoor.db" + suffix, check + "brenmoor.db" + suffix, ec);
    }
  }
  sqlite3* db = nullptr;
  if (sqlite3_open((check + "brenmoor.db").c_str(), &db) != SQLITE_OK) {
    Note(m, tolerate, "store", "cannot be opened", "");
    sqlite3_close(db);
    return;
  }
  std::vector<std::string> out;
  sqlite3_exec(db, "PRAGMA quick_check;", Rows, &out, nullptr);
  if (out.size() != 1 || out[0] != "ok") {
    Note(m, tolerate, "store",
         std::string("quick_check: ") + (out.empty() ? "failed" : out[0]) +
             (m.s.crashed ? " after a crash" : ""),
         "");
  }
  std::vector<std::string> tables;
  sqlite3_exec(db,
               "select name from sqlite_master where type='table' and name like 'TB\\_%\\_Rep' "
               "escape '\\';",
               Rows, &tables, nullptr);
  uint64_t rows = 0;
  for (const std::string& t : tables) {
    std::string quoted = "\"";
    for (char c : t) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    std::vector<std::string> n;
    sqlite3_exec(db, ("select count(*) from " + quoted + "\";").c_str(), Rows, &n, nullptr);
    if (!n.empty()) rows += std::strtoull(n[0].c_str(), nullptr, 10);
  }
  // Which of the reports are still there: every one that left the store
  // since the last look was overwritten (counted), or taken by a power cut
  // or the store's recovery from corruption.
  {
    std::vector<bool> present(m.reports.size(), false);
    for (const std::string& t : tables) {
      std::string quoted = "\"";
      for (char c : t) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
      std::vector<std::string> texts;
      sqlite3_exec(db, ("select Str from " + quoted + "\";").c_str(), Rows, &texts, nullptr);
      for (const std::string& text : texts) {
        const size_t at = text.find("{\"n\":");
        if (at == std::string::npos) continue;
        const uint64_t seq = std::strtoull(text.c_str() + at + 5, nullptr, 10);
        if (seq < present.size()) present[seq] = true;
      }
    }
    uint64_t vanished = 0;
    const bool cut = (m.s.crashed && m.s.power_cut_last) || m.s.store_remade;
    for (size_t seq = m.s.min_seq; seq < m.reports.size(); ++seq) {
      Report& r = m.reports[seq];
      if (!r.valid || r.dropped || r.absent || present[seq]) continue;
      r.absent = true;
      ++vanished;
      if (cut) {
        r.cut = true;
        ++m.s.cut_reports;
      }
    }
    if (cut) {
      // What a handler holds is what the cut left of it: a handler whose
      // rows all went stores its next report as a new row, whatever the
      // limit.
      std::fill(m.stored.begin(), m.stored.end(), 0);
      for (size_t seq = m.s.min_seq; seq < m.reports.size(); ++seq) {
        if (present[seq]) ++m.stored[static_cast<size_t>(m.reports[seq].handler)];
      }
    }
    CheckWhichLeft(life, m, present, tolerate);
    // (Reports the start's wait handed over may have overwritten others as
    // the start ended, before the checker could read the totals: after a
    // kill the start's own squaring of them hides those.)
    const uint64_t counted = m.s.gone_total - m.s.gone_at_check + m.s.start_wait_reports;
    m.s.start_wait_reports = 0;
    if (vanished > counted && !cut) {
      Note(m, tolerate, "no-loss",
           std::to_string(vanished) + " reports left the store during run " +
               std::to_string(m.s.run - 1) + (m.s.crashed ? " (ended by a crash)" : "") +
               ", only " + std::to_string(counted) + " counted as overwritten",
           life.odd_names ? "names" : "");
    }
    m.s.gone_at_check = m.s.gone_total;
  }
  sqlite3_close(db);
  if (m.s.crashed) {
    m.s.rows_expected = rows;
  } else if (rows != m.s.last_rows) {
    Note(m, tolerate, "accounting",
         "the store holds " + std::to_string(rows) + " report rows, the counters say " +
             std::to_string(m.s.last_rows),
         life.odd_names ? "names" : "");
  }
}

constexpr uint64_t kFresh = UINT64_MAX;

std::set<std::string> TolerateFor(const Options& o, uint64_t seed) {
  std::set<std::string> tags;
  for (const auto& [tag, seeds] : o.tolerate) {
    if (seeds.count(seed) != 0 || (seeds.count(kFresh) != 0 && o.fresh_seeds.count(seed) != 0)) {
      tags.insert(tag);
    }
  }
  return tags;
}

Result RunLife(const Life& life, const Options& o, const std::vector<bool>& keep) {
  Result res;
  const std::set<std::string> tolerate = TolerateFor(o, life.seed);
  Model& m = res.m;
  m.s.wall_offset = life.wall_start;
  m.capno.assign(life.handlers.size(), -1);
  m.cap_ok.assign(life.handlers.size(), 0);
  m.stored.assign(life.handlers.size(), 0);
  std::string dir = (std::filesystem::temp_directory_path() / "brenmoor-sim-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) {
    m.failure = "setup: mkdtemp failed";
    return res;
  }
  const std::string workdir = dir + "/";
  const std::string err_path = workdir + "run.stderr";
  RunOptions ro{workdir, tolerate, keep};
  while (!m.s.ended && m.failure.empty()) {
    int fd[2];
    if (pipe(fd) != 0) {
      m.failure = "setup: pipe failed";
      break;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
      close(fd[0]);
      const int nul = open("/dev/null", O_WRONLY);
      dup2(nul, 1);
      const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(err, 2);
      RunChild(life, m, ro, fd[1]);
    }
    close(fd[1]);
    std::string bytes;
    char buf[65536];
    for (ssize_t n; (n = read(fd[0], buf, sizeof buf)) > 0;)
      bytes.append(buf, static_cast<size_t>(n));
    close(fd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    Model next;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !Deserialize(bytes, &next)) {
      const std::string how = WIFSIGNALED(status)
                                  ? "was killed by signal " + std::to_string(WTERMSIG(status))
                                  : "exited with " + std::to_string(WEXITSTATUS(status));
      m.failure = "crash: run " + std::to_string(m.s.run) + " " + how +
                  (WEXITSTATUS(status) == 86 ? " (watchdog: a call did not return)" : "") + "\n" +
                  Tail(err_path, 30);
      break;
    }
    m = std::move(next);
    if (o.trace) std::printf("%s", Tail(err_path, 1000000).c_str());
    if (!m.failure.empty()) break;
    ++m.s.run;
    CheckStore(life, m, workdir, tolerate);
  }
  res.hours = static_cast<double>(m.s.now) / 3600.0;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return res;
}

std::string Check(const std::string& failure) { return failure.substr(0, failure.find(':')); }

std::string EventList(const std::vector<size_t>& idx) {
  std::string out;
  for (size_t i = 0; i < idx.size();) {
    size_t j = i;
    while (j + 1 < idx.size() && idx[j + 1] == idx[j] + 1) ++j;
    if (!out.empty()) out += ",";
    out += std::to_string(idx[i]);
    if (j > i) out += "-" + std::to_string(idx[j]);
    i = j + 1;
  }
  return out;
}

std::vector<bool> Mask(const std::vector<size_t>& idx, size_t n) {
  std::vector<bool> keep(n, false);
  for (size_t i : idx) keep[i] = true;
  return keep;
}

std::vector<bool> ParseEventList(const std::string& list, size_t n) {
  std::vector<bool> keep(n, false);
  std::stringstream in(list);
  for (std::string part; std::getline(in, part, ',');) {
    const size_t dash = part.find('-');
    const size_t a = std::stoul(part.substr(0, dash));
    const size_t b = dash == std::string::npos ? a : std::stoul(part.substr(dash + 1));
    for (size_t i = a; i <= b && i < n; ++i) keep[i] = true;
  }
  keep[n - 1] = true;  // the end
  return keep;
}

std::string Command(const Options& o, uint64_t seed, const std::string& events) {
  std::string cmd = o.self + " --seed " + std::to_string(seed);
  char hours[32];
  std::snprintf(hours, sizeof hours, "%g", o.hours);
  cmd += std::string(" --hours ") + hours;
  if (!o.tolerate_file.empty()) cmd += " --tolerate " + o.tolerate_file;
  if (!events.empty()) cmd += " --events " + events + " --no-shrink";
  return cmd;
}

// Cuts events while the life still fails the same check.
void Shrink(const Life& life, const Options& o, const std::string& check) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(o.shrink_seconds);
  std::vector<size_t> idx;
  for (size_t i = 0; i < life.events.size(); ++i) idx.push_back(i);
  const size_t total = idx.size();
  int tries = 0;
  for (size_t chunk = idx.size() / 2; chunk >= 1; chunk /= 2) {
    for (size_t i = 0; i + 1 < idx.size();) {
      if (std::chrono::steady_clock::now() > deadline) break;
      std::vector<size_t> cand(idx.begin(), idx.begin() + static_cast<long>(i));
      const size_t stop = std::min(idx.size() - 1, i + chunk);  // the end stays
      cand.insert(cand.end(), idx.begin() + static_cast<long>(stop), idx.end());
      ++tries;
      const Result r = RunLife(life, o, Mask(cand, total));
      if (!r.m.failure.empty() && Check(r.m.failure) == check) {
        idx = cand;
      } else {
        i += chunk;
      }
    }
    if (std::chrono::steady_clock::now() > deadline) break;
  }
  if (idx.size() == total) {
    std::printf("  no shorter life found (%d tries)\n", tries);
    return;
  }
  const Result r = RunLife(life, o, Mask(idx, total));
  std::printf("  shortest failing life found: %zu of %zu events (%d tries): %s\n", idx.size(),
              total, tries, r.m.failure.substr(0, r.m.failure.find('\n')).c_str());
  std::printf("  replay it: %s\n", Command(o, life.seed, EventList(idx)).c_str());
}

// A second agent's start on the folder of a running life (run.cpp runs it as a
// process of its own): 0 when it is refused, 1 when it started.
int SecondStart(const char* workdir) {
  brenmoor::testing::FakeClock clock(1700000000);  // its start's wait passes at once
  brenmoor::SetClockForTesting(&clock);
  brenmoor::testing::HostRecords host;
  host.Add("net");
  std::string dir = workdir;
  if (!Brenmoor_Initialize(dir.data(), host.list(), nullptr)) return 0;
  Brenmoor_Uninitialize();
  return 1;
}

// Keeps the process (and the runs it forks) on one processor of those it may
// use: `cpu`, or the one it runs on now when that is negative.
void KeepToOneCpu(int cpu) {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  if (cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &allowed)) cpu = sched_getcpu();
  if (cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &allowed)) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  sched_setaffinity(0, sizeof one, &one);
}

int Main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Options o;
  int cpu = -1;
  o.self = argv[0];
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--seed") {
      o.seeds.push_back(std::stoull(next()));
    } else if (a == "--seeds-file") {
      std::ifstream in(next());
      for (std::string line; std::getline(in, line);) {
        line = line.substr(0, line.find('#'));
        std::stringstream words(line);
        for (std::string w; words >> w;) o.seeds.push_back(std::stoull(w));
      }
    } else if (a == "--fresh") {
      o.fresh = std::stoi(next());
    } else if (a == "--hours") {
      o.hours = std::stod(next());
    } else if (a == "--events") {
      o.events = next();
    } else if (a == "--tolerate") {
      o.tolerate_file = next();
      std::ifstream in(o.tolerate_file);
      for (std::string line; std::getline(in, line);) {
        line = line.substr(0, line.find('#'));
        std::stringstream words(line);
        std::string tag;
        if (!(words >> tag)) continue;
        std::set<uint64_t>& seeds = o.tolerate[tag];
        for (std::string w; words >> w;) seeds.insert(w == "fresh" ? kFresh : std::stoull(w));
      }
    } else if (a == "--trace") {
      o.trace = true;
      setenv("BRENMOOR_SIM_TRACE", "1", 0);  // "all" stays
    } else if (a == "--stop-on-failure") {
      o.stop_on_failure = true;
    } else if (a == "--no-shrink") {
      o.shrink = false;
    } else if (a == "--shrink-seconds") {
      o.shrink_seconds = std::stod(next());
    } else if (a == "--cpu") {
      cpu = std::stoi(next());
    } else {
      std::fprintf(stderr,
                   "usage: %s [--seed N]... [--seeds-file F] [--fresh K] [--hours H] "
                   "[--events LIST] [--tolerate F] [--no-shrink] [--shrink-seconds S] "
                   "[--stop-on-failure] [--cpu K]\n",
                   argv[0]);
      return 2;
    }
  }
  KeepToOneCpu(cpu);
  if (o.fresh > 0) {
    std::random_device rd;
    std::printf("sim: fresh seeds:");
    for (int i = 0; i < o.fresh; ++i) {
      const uint64_t seed = (static_cast<uint64_t>(rd()) << 32 | rd()) % 1000000000000ULL;
      o.seeds.push_back(seed);
      o.fresh_seeds.insert(seed);
      std::printf(" %" PRIu64, seed);
    }
    std::printf("\n");
  }
  if (o.seeds.empty()) o.seeds.push_back(1);

  const auto start = std::chrono::steady_clock::now();
  double hours = 0;
  int failures = 0;
  uint64_t tolerated = 0;
  for (const uint64_t seed : o.seeds) {
    const Life life = MakeLife(seed, o.hours);
    const std::vector<bool> keep =
        o.events.empty() ? std::vector<bool>() : ParseEventList(o.events, life.events.size());
    const auto t0 = std::chrono::steady_clock::now();
    const Result r = RunLife(life, o, keep);
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    hours += r.hours;
    tolerated += r.m.s.tolerated;
    const Scalars& s = r.m.s;
    std::printf("seed %" PRIu64 ": %s, %.0f h in %.1f s, %s store%s, %zu reports, %" PRIu64
                " passes, %" PRIu64 " restarts, %" PRIu64 " crashes, %" PRIu64 " power cuts",
                seed, r.m.failure.empty() ? "ok" : "FAILED", r.hours, secs,
                life.kept ? "kept" : "default", life.odd_names ? ", odd names" : "",
                r.m.reports.size(), s.passes, s.restarts, s.crashes, s.power_cuts);
    if (s.power_cuts > 0) std::printf(" (%" PRIu64 " reports lost to them)", s.cut_reports);
    if (s.tolerated > 0) std::printf(", %" PRIu64 " known faults", s.tolerated);
    std::printf("\n");
    if (!r.m.notes.empty()) {
      std::stringstream notes(r.m.notes);
      int shown = 0;
      for (std::string line; std::getline(notes, line) && shown < 3; ++shown) {
        std::printf("  known: %s\n", line.c_str());
      }
    }
    if (r.m.failure.empty()) continue;
    ++failures;
    std::printf("  check failed: %s%s\n", r.m.failure.c_str(),
                r.m.fault.empty() ? "" : (" [looks like: " + r.m.fault + "]").c_str());
    std::printf("  replay: %s\n", Command(o, seed, o.events).c_str());
    if (o.shrink && o.events.empty()) Shrink(life, o, Check(r.m.failure));
    std::fflush(stdout);
    if (o.stop_on_failure) break;
  }
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("sim: %.1f simulated device-hours per second, %" PRIu64 " known faults tolerated\n",
              secs > 0 ? hours / secs : 0.0, tolerated);
  std::printf("sim: %zu seeds, %.0f simulated device-hours, %d failures\n", o.seeds.size(), hours,
              failures);
  return failures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace sim

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--second-start") == 0) return sim::SecondStart(argv[2]);
  return sim::Main(argc, argv);
}

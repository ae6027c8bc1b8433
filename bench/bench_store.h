// What the benchmarks share: a report of about 450 bytes, the console sent
// elsewhere, and the library over a fresh store in fake time.
#ifndef BENCH_BENCH_STORE_H_
#define BENCH_BENCH_STORE_H_

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <sqlite3.h>

#include "Brenmoor.h"
#include "json.h"
#include "fake_clock.h"
#include "run.h"

namespace bench {

constexpr uint64_t kBaseMs = 1700000000000ULL;

// A report of about 450 bytes, like a device's periodic data.
inline std::string Report(uint64_t ts) {
  std::string body = "{\"net\":{\"iface\":\"eth0\",\"samples\":[";
  for (int i = 0; i < 40; ++i) body += std::to_string(1000 + i) + ",";
  body += "1]},\"opTS\":{\"$date\":" + std::to_string(ts) + "}}";
  while (body.size() < 450) body.insert(body.size() - 2, " ");
  return body;
}

// Report(ts) for a run of times of 13 digits, made once and stamped in
// place, so that making the text costs the loop next to nothing.
class ReportText {
 public:
  ReportText() : text_(Report(kBaseMs)), at_(text_.find("\"$date\":") + 8) {}
  // The text with its time set to ts (13 digits).
  char* Stamp(uint64_t ts) {
    for (size_t i = 13; i-- > 0; ts /= 10) text_[at_ + i] = static_cast<char>('0' + ts % 10);
    return text_.data();
  }

 private:
  std::string text_;
  size_t at_;
};

// Standard output goes to `path` (the library prints traces per row) until
// this ends.
class RedirectStdout {
 public:
  explicit RedirectStdout(const std::string& path = "/dev/null") : saved_(dup(1)) {
    std::fflush(stdout);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    close(fd);
  }
  ~RedirectStdout() {
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
  }
  RedirectStdout(const RedirectStdout&) = delete;
  RedirectStdout& operator=(const RedirectStdout&) = delete;

 private:
  int saved_;
};

inline std::string MakeDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "brenmoor-bench-XXXXXX").string();
  return std::string(mkdtemp(pattern.data())) + "/";
}

// The library over a fresh store holding one capability and `rows` reports
// of handler "net" that refer to it, with timestamps kBaseMs, kBaseMs + 1, ...
class Store {
 public:
  // kept: with the store kept across starts (KeepStore=1); quiet: with the
  // per-report console traces off (QuietConsole=1).
  explicit Store(int rows, bool kept = false, bool quiet = false)
      : clock_(kBaseMs / 1000), dir_(MakeDir()) {
    brenmoor::SetClockForTesting(&clock_);
    std::snprintf(agent_.devId, sizeof agent_.devId, "bench");
    std::snprintf(info_.Name, sizeof info_.Name, "net");
    info_.agentInfo = &agent_;
    item_.pHandlerInfo = &info_;
    list_.items = &item_;
    // A limit no prefill reaches; tests of the limit lower it afterwards.
    std::FILE* ini = std::fopen((dir_ + "Brenmoor.ini").c_str(), "w");
    std::fputs("[Brenmoor]\r\nStorage=10000\r\n", ini);
    if (kept) std::fputs("KeepStore=1\r\n", ini);
    if (quiet) std::fputs("QuietConsole=1\r\n", ini);
    std::fclose(ini);
    Brenmoor_Initialize(dir_.data(), &list_, nullptr);
    std::string cap = "{\"net\":{\"caps\":1},\"opTS\":{\"$date\":" + std::to_string(kBaseMs) + "}}";
    char cap_topic[] = "/cap";
    Brenmoor_Insert_Cap(nullptr, cap.data(), cap_topic, 0);
    for (int i = 0; i < rows; ++i) Insert();
  }
  ~Store() {
    Brenmoor_Uninitialize();
    brenmoor::SetClockForTesting(nullptr);
    std::filesystem::remove_all(dir_);
  }
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Records the next report.
  void Insert() {
    char topic[] = "/rep";
    Brenmoor_Insert_Rep(nullptr, report_.Stamp(kBaseMs + next_++), topic, 0);
  }

  static void Insert(uint64_t ts) {
    std::string text = Report(ts);
    char topic[] = "/rep";
    Brenmoor_Insert_Rep(nullptr, text.data(), topic, 0);
  }

  const std::string& dir() const { return dir_; }

 private:
  brenmoor::testing::FakeClock clock_;
  std::string dir_;
  quenby_agent_info_body_t agent_{};
  HANDLER_INFO info_{};
  Handler_Loader_Interface item_{};
  Handler_List_t list_{};
  uint64_t next_ = 0;
  ReportText report_;
};

// The floor: the library's report row (its compact text, time, name, ids and
// result) written by SQLite alone, on a store of the same schema and index
// holding as many rows, with one statement prepared once.
class Floor {
 public:
  Floor(const char* settings, int rows) : dir_(MakeDir()) {
    sqlite3_open((dir_ + "floor.db").c_str(), &db_);
    sqlite3_exec(db_, settings, nullptr, nullptr, nullptr);
    sqlite3_exec(db_,
                 "create table \"TB_net_Rep\"(RepID int ,RCapID int, TS varchar(65535), "
                 "Name varchar(65535), Str varchar(65535), Result int);"
                 "create index \"TB_net_Rep_TS\" on \"TB_net_Rep\"(TS);",
                 nullptr, nullptr, nullptr);
    brenmoor::ReadPlainMessage(Report(kBaseMs).c_str(), row_);
    at_ = row_.compact.find("\"$date\":") + 8;
    sqlite3_prepare_v3(db_,
                       "insert into \"TB_net_Rep\"(RepID, RCapID, TS, Name, Str, Result) "
                       "values(?1,?2,?3,?4,?5,?6);",
                       -1, SQLITE_PREPARE_PERSISTENT, &insert_, nullptr);
    sqlite3_prepare_v3(db_,
                       "update \"TB_net_Rep\" set RepID=?1, RCapID=?2, TS=?3, Name=?4, Str=?5, "
                       "Result=?6 where rowid = (select rowid from \"TB_net_Rep\" order by TS asc, "
                       "rowid asc limit 1);",
                       -1, SQLITE_PREPARE_PERSISTENT, &overwrite_, nullptr);
    for (int i = 0; i < rows; ++i) Insert();
  }
  ~Floor() {
    sqlite3_finalize(insert_);
    sqlite3_finalize(overwrite_);
    sqlite3_close(db_);
    std::filesystem::remove_all(dir_);
  }
  Floor(const Floor&) = delete;
  Floor& operator=(const Floor&) = delete;

  void Insert() { Write(insert_); }
  void Overwrite() { Write(overwrite_); }

 private:
  void Write(sqlite3_stmt* stmt) {
    uint64_t ts = kBaseMs + n_;
    for (size_t i = 13; i-- > 0; ts /= 10) {
      ts_[i] = static_cast<char>('0' + ts % 10);
      row_.compact[at_ + i] = ts_[i];
    }
    sqlite3_bind_int(stmt, 1, static_cast<int>(n_));
    sqlite3_bind_int(stmt, 2, 0);
    sqlite3_bind_text(stmt, 3, ts_, 13, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 4, "net", 3, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 5, row_.compact.data(), static_cast<int>(row_.compact.size()),
                      SQLITE_STATIC);
    sqlite3_bind_int(stmt, 6, 0);
    sqlite3_step(stmt);
    sqlite3_reset(stmt);
    ++n_;
  }

  std::string dir_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* overwrite_ = nullptr;
  brenmoor::PlainMessage row_;
  size_t at_ = 0;
  char ts_[13] = {};
  uint64_t n_ = 0;
};

// Today's store: no sync, journal in memory (D7), exclusive lock.
inline constexpr const char* kToday =
    "PRAGMA locking_mode=EXCLUSIVE; PRAGMA synchronous=OFF; PRAGMA journal_mode=MEMORY;";
// The kept store's settings.
inline constexpr const char* kKept =
    "PRAGMA locking_mode=EXCLUSIVE; PRAGMA page_size=512; PRAGMA journal_mode=WAL; "
    "PRAGMA synchronous=NORMAL;";

}  // namespace bench

#endif  // BENCH_BENCH_STORE_H_

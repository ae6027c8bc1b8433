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

#include "Brenmoor.h"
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
  // kept: with the store kept across starts (KeepStore=1).
  explicit Store(int rows, bool kept = false) : clock_(kBaseMs / 1000), dir_(MakeDir()) {
    brenmoor::SetClockForTesting(&clock_);
    std::snprintf(agent_.devId, sizeof agent_.devId, "bench");
    std::snprintf(info_.Name, sizeof info_.Name, "net");
    info_.agentInfo = &agent_;
    item_.pHandlerInfo = &info_;
    list_.items = &item_;
    // A limit no prefill reaches; tests of the limit lower it afterwards.
    std::FILE* ini = std::fopen((dir_ + "Brenmoor.ini").c_str(), "w");
    std::fputs(kept ? "[Brenmoor]\r\nStorage=10000\r\nKeepStore=1\r\n"
                    : "[Brenmoor]\r\nStorage=10000\r\n",
               ini);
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
  void Insert() { Insert(kBaseMs + next_++); }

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
};

}  // namespace bench

#endif  // BENCH_BENCH_STORE_H_

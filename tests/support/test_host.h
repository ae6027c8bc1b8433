// Shared fixtures of the unit tests: the host's records, a work directory,
// captured log lines and published packets, and a library run in fake time.
#ifndef TESTS_SUPPORT_TEST_HOST_H_
#define TESTS_SUPPORT_TEST_HOST_H_

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Brenmoor.h"
#include "connection_state.h"
#include "fake_clock.h"
#include "kept_store.h"
#include "log.h"
#include "recording.h"
#include "run.h"

namespace brenmoor::testing {

// A fresh directory, removed with everything in it; path() ends with "/".
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  void Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// The host's loader list with one info record per handler.
class HostRecords {
 public:
  explicit HostRecords(const std::string& dev_id = "dev-0001");
  HostRecords(const HostRecords&) = delete;
  HostRecords& operator=(const HostRecords&) = delete;

  // Appends a loader item; without info its pHandlerInfo stays null.
  void Add(const std::string& name, bool with_info = true);
  Handler_List_t* list() { return &list_; }
  HANDLER_INFO& info(size_t i) { return infos_[i]; }

 private:
  quenby_agent_info_body_t agent_{};
  std::deque<HANDLER_INFO> infos_;
  std::deque<Handler_Loader_Interface> items_;
  Handler_List_t list_{};
};

struct LogLine {
  std::string level;
  std::string text;
};

// Every log line the library writes while it exists.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<LogLine> Lines();
  bool Has(const std::string& level, const std::string& text);
  int Count(const std::string& level, const std::string& text);

 private:
  static void Sink(void* self, const char* level, const char* message);
  std::mutex mu_;
  std::vector<LogLine> lines_;
};

struct Packet {
  std::string topic;
  int cmd;
  std::string devId;
  std::string handlerName;
  std::optional<std::string> content;
  packet_type type;
  uint64_t at;  // fake time of the call, seconds
};

// Collects what the replay publishes.
class PacketRecorder {
 public:
  static PacketRecorder& Get();
  void Reset(FakeClock* clock, int result = 0);
  std::vector<Packet> Packets();
  void SetResult(int result);
  static int Publish(const char* topic, int, int, const orvendel_packet_body_t* packet);

 private:
  std::mutex mu_;
  std::vector<Packet> packets_;
  FakeClock* clock_ = nullptr;
  int result_ = 0;
};

// Puts the module state that outlives a teardown back to its load values.
void ResetModuleState();

// A message of handler `name` with its time in "opTS".
std::string Message(const std::string& name, uint64_t ts_ms, const std::string& body = "{\"v\":1}");

using Rows = std::vector<std::vector<std::string>>;

// A stable test name from a case's description: its words in camel case,
// letters and digits only ("keep-60 on" -> "Keep60On").
std::string CaseName(const char* what);

// Names the cases of a parameterized test by their `what`, the same in every
// build (the default would be an index, printed with the case's raw bytes).
struct ByWhat {
  template <typename Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    return CaseName(info.param.what);
  }
};

// A library run in fake time over a temporary work directory.
class LibraryTest : public ::testing::Test {
 public:
  static constexpr uint64_t kStart = 1700000000;  // seconds
  static constexpr uint64_t kStartMs = kStart * 1000;

 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes the settings file (when given) and initialises with the handlers.
  bool Init(const std::vector<std::string>& handlers, const std::string& ini = "");

  // Starts the library over the work directory on a thread of its own, holds
  // it in the start's wait while `during` runs here, then lets it go:
  // whether it started.
  bool StartHeldInItsWait(const std::function<void()>& during);
  // Moves fake time on a second at a time until the worker has left its loop
  // (a teardown from its own thread); false when it has not within 20 s.
  bool AdvanceUntilTheWorkerStops();
  // Rows of a query on the library's connection, NULL as "NULL".
  Rows Query(const std::string& sql);

  void Cap(const std::string& name, uint64_t ts_ms, const std::string& body = "{\"c\":1}",
           int result = 0);
  void Rep(const std::string& name, uint64_t ts_ms, const std::string& body = "{\"v\":1}",
           int result = 0);

  FakeClock clock_{kStart};
  TempDir dir_;
  HostRecords host_;
  LogCapture log_;
  int log_handle_ = 0;
};

}  // namespace brenmoor::testing

#endif  // TESTS_SUPPORT_TEST_HOST_H_

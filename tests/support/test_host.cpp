/*
 * Gives each unit test a library instance that runs in fake time against a temporary directory and
 * a hand-built handler list, and records what it logs and publishes. LibraryTest::SetUp resets the
 * module state, installs the fake clock and empties the shared packet recorder before a test
 * starts the library through Init or StartHeldInItsWait. Cap and Rep then feed in messages, and
 * tests read the effects back through Query, PacketRecorder and LogCapture. TearDown stops the
 * library before it takes the clock away. Log lines and packets may arrive from another thread, so
 * both recorders guard their data with a mutex and hand out copies.
 */
#include "test_host.h"

#include <sqlite3.h>
#include <stdlib.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "Log.h"
#include "console.h"
#include "log.h"
#include "settings.h"

namespace brenmoor::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "brenmoor-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern holds the real directory name afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern + "/";
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports a failed removal through ec instead of throwing out of the
  // destructor.
  std::filesystem::remove_all(path_, ec);
}

void TempDir::Write(const std::string& name, const std::string& content) const {
  std::ofstream out(path_ + name, std::ios::binary);
  out << content;
}

HostRecords::HostRecords(const std::string& dev_id) {
  std::snprintf(agent_.devId, sizeof agent_.devId, "%s", dev_id.c_str());
  std::snprintf(agent_.hostname, sizeof agent_.hostname, "%s", "test-host");
}

void HostRecords::Add(const std::string& name, bool with_info) {
  // A deque keeps references to its elements valid when it grows at the end, so the pointers
  // between items and infos survive later calls.
  Handler_Loader_Interface& item = items_.emplace_back();
  std::memset(&item, 0, sizeof item);
  std::snprintf(item.Name, sizeof item.Name, "%s", name.c_str());
  item.type = user_handler;
  if (with_info) {
    HANDLER_INFO& info = infos_.emplace_back();
    std::memset(&info, 0, sizeof info);
    std::snprintf(info.Name, sizeof info.Name, "%s", name.c_str());
    info.agentInfo = &agent_;
    item.pHandlerInfo = &info;
  }
  if (items_.size() == 1) {
    list_.items = &item;
  } else {
    // The new item is already in the deque, so its predecessor is second from the end: on the
    // third Add the size is 3 and prev is items_[1].
    Handler_Loader_Interface& prev = items_[items_.size() - 2];
    prev.next = &item;
    item.prev = &prev;
  }
  list_.total = static_cast<int>(items_.size());
}

LogCapture::LogCapture() { SetLogSink(&LogCapture::Sink, this); }
LogCapture::~LogCapture() { SetLogSink(nullptr, nullptr); }

void LogCapture::Sink(void* self, const char* level, const char* message) {
  auto* capture = static_cast<LogCapture*>(self);
  std::lock_guard<std::mutex> lock(capture->mu_);
  capture->lines_.push_back({level, message});
}

std::vector<LogLine> LogCapture::Lines() {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

int LogCapture::Count(const std::string& level, const std::string& text) {
  int n = 0;
  // Lines() returns a copy, so the lock is not held while comparing; level and text must both
  // match exactly.
  for (const LogLine& line : Lines()) n += (line.level == level && line.text == text);
  return n;
}

bool LogCapture::Has(const std::string& level, const std::string& text) {
  return Count(level, text) > 0;
}

PacketRecorder& PacketRecorder::Get() {
  static PacketRecorder recorder;
  return recorder;
}

void PacketRecorder::Reset(FakeClock* clock, int result) {
  std::lock_guard<std::mutex> lock(mu_);
  packets_.clear();
  clock_ = clock;
  result_ = result;
}

void PacketRecorder::SetResult(int result) {
  std::lock_guard<std::mutex> lock(mu_);
  result_ = result;
}

std::vector<Packet> PacketRecorder::Packets() {
  std::lock_guard<std::mutex> lock(mu_);
  return packets_;
}

// Runs on the publisher's thread and returns the result last set by Reset or SetResult. The
// recorder's lock is held while NowSeconds takes the clock's, so code holding the clock's lock
// must not call into the recorder.
int PacketRecorder::Publish(const char* topic, int, int, const orvendel_packet_body_t* packet) {
  PacketRecorder& r = Get();
  std::lock_guard<std::mutex> lock(r.mu_);
  Packet p{
      topic != nullptr ? topic : "",
      packet->cmd,
      std::string(packet->devId, strnlen(packet->devId, sizeof packet->devId)),
      std::string(packet->handlerName, strnlen(packet->handlerName, sizeof packet->handlerName)),
      packet->content != nullptr ? std::optional<std::string>(packet->content) : std::nullopt,
      packet->type,
      r.clock_ != nullptr ? r.clock_->NowSeconds() : 0};
  r.packets_.push_back(std::move(p));
  return r.result_;
}

std::string CaseName(const char* what) {
  std::string name;
  bool word_start = true;
  for (const char* p = what; *p != '\0'; ++p) {
    // isalnum and toupper are undefined for negative values, which a plain char can hold.
    const unsigned char c = static_cast<unsigned char>(*p);
    if (!std::isalnum(c)) {
      word_start = true;
      continue;
    }
    name += word_start ? static_cast<char>(std::toupper(c)) : static_cast<char>(c);
    word_start = false;
  }
  return name;
}

void ResetModuleState() {
  publish_CB = nullptr;
  g_BrenmoorLog = nullptr;
  g_connection.Reset();
  g_quiet_console = false;
}

// Only the name is escaped; body goes in as it stands and must be valid JSON. Name net, time 5 and
// body {} give {"net":{},"opTS":{"$date":5}}.
std::string Message(const std::string& name, uint64_t ts_ms, const std::string& body) {
  std::string key;
  for (char c : name) {
    if (c == '"' || c == '\\') key += '\\';
    key += c;
  }
  return "{\"" + key + "\":" + body + ",\"opTS\":{\"$date\":" + std::to_string(ts_ms) + "}}";
}

void LibraryTest::SetUp() {
  ResetModuleState();
  SetClockForTesting(&clock_);
  PacketRecorder::Get().Reset(&clock_);
}

void LibraryTest::TearDown() {
  Brenmoor_Uninitialize();
  SetClockForTesting(nullptr);
  ResetModuleState();
}

// Handlers are appended to host_, so a second Init in one test should name only additional ones.
// An empty ini leaves any existing settings file untouched.
bool LibraryTest::Init(const std::vector<std::string>& handlers, const std::string& ini) {
  if (!ini.empty()) dir_.Write("Brenmoor.ini", ini);
  for (const std::string& name : handlers) host_.Add(name);
  std::string workdir = dir_.path();
  return Brenmoor_Initialize(workdir.data(), host_.list(), &log_handle_);
}

bool LibraryTest::StartHeldInItsWait(const std::function<void()>& during) {
  std::string workdir = dir_.path();
  bool started = false;
  // The fixture's thread owns the clock, so the start needs another thread for its wait to block.
  std::thread start(
      [&] { started = Brenmoor_Initialize(workdir.data(), host_.list(), &log_handle_); });
  clock_.AwaitSleep();  // a thread other than the clock's waits for its time to move
  during();
  clock_.Advance(TheSettings().start_wait_s);
  // The join also makes the write to started visible here.
  start.join();
  return started;
}

bool LibraryTest::AdvanceUntilTheWorkerStops() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (TheWorker().isThreadRunning && std::chrono::steady_clock::now() < deadline) {
    clock_.Advance(1);
    // A real pause lets the worker run between fake seconds; the deadline is real time too, so a
    // stuck worker cannot hang the test.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return !TheWorker().isThreadRunning;
}

Rows LibraryTest::Query(const std::string& sql) {
  Rows rows;
  char* error = nullptr;
  int rc = sqlite3_exec(
      Connection(), sql.c_str(),
      [](void* out, int argc, char** argv, char**) {
        auto* r = static_cast<Rows*>(out);
        r->emplace_back();
        // SQLite passes NULL columns as null pointers, which std::string cannot take.
        for (int i = 0; i < argc; ++i) r->back().push_back(argv[i] != nullptr ? argv[i] : "NULL");
        return 0;
      },
      &rows, &error);
  EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (error != nullptr ? error : "");
  sqlite3_free(error);
  return rows;
}

void LibraryTest::Cap(const std::string& name, uint64_t ts_ms, const std::string& body,
                      int result) {
  std::string text = Message(name, ts_ms, body);
  char topic[] = "/cap/topic";
  Brenmoor_Insert_Cap(nullptr, text.data(), topic, result);
}

void LibraryTest::Rep(const std::string& name, uint64_t ts_ms, const std::string& body,
                      int result) {
  std::string text = Message(name, ts_ms, body);
  char topic[] = "/rep/topic";
  Brenmoor_Insert_Rep(nullptr, text.data(), topic, result);
}

}  // namespace brenmoor::testing

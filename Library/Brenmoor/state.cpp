// One definition of each module variable, with its value at load.
#include "state.h"

#include "clock.h"

namespace brenmoor {

std::atomic<PUBLISHCB> publish_CB{nullptr};
Database db;
std::string db_path;
std::atomic<LOGHANDLE> g_BrenmoorLog{nullptr};
std::vector<std::string> dp_list;

double brenmoor_filesize = 0;
int brenmoor_duration = 0;
bool brenmoor_keep60 = false;
bool brenmoor_keepstore = false;
double limit_size = 0;
uint64_t limit_duration = 0;
uint64_t limit_time = 0;
uint64_t start_ms = 0;
uint64_t start_steady = 0;
std::atomic<double> file_size{0};
std::atomic<uint64_t> file_duration{0};

std::string DevID;
OnceText CapTopic;
OnceText RepTopic;

std::atomic<bool> bUninit{false};

std::atomic<Brenmoor_Handler_Info*> g_handler_list{nullptr};
std::vector<std::unique_ptr<Brenmoor_Handler_Info>> g_handler_records;
std::mutex g_registry_mutex;
Handler_List_t* g_pLoaderList = nullptr;
std::set<std::string> g_refused_names;

// Defined last, so destroyed first: the worker is gone before anything it
// uses is.
thread_context_t g_SendBatchContex;

thread_context_t::~thread_context_t() {
  if (!threadHandler.joinable()) return;
  // exit() called on the worker itself (from the host's callback) cannot
  // wait for the worker.
  if (threadHandler.get_id() == std::this_thread::get_id()) {
    threadHandler.detach();
    return;
  }
  // Cleared before the wake, so that a worker woken by it already finds the flag false.
  isThreadRunning = false;
  GetClock().Wake();
  threadHandler.join();
}

std::atomic<bool> g_clock_stepped{false};

void NoteClockStep() {
  if (g_clock_stepped.load(std::memory_order_relaxed)) return;
  // Signed, so that a clock set back gives a negative difference instead of wrapping. With steady
  // at 600000, a wall time of 540000 is still within bounds, while 539000 sets the flag, which
  // then stays set.
  const int64_t wall = static_cast<int64_t>(GetClock().NowSeconds()) * 1000;
  const int64_t steady = static_cast<int64_t>(StoreClockMs());
  if (wall - steady > 60000 || steady - wall > 60000) g_clock_stepped = true;
}

// With start_ms 5000, start_steady 100 and the steady clock now at 160, this gives 5000 + 60 *
// 1000 = 65000.
uint64_t StoreClockMs() { return start_ms + (GetClock().SteadySeconds() - start_steady) * 1000; }

bool OnceText::SetIn(std::atomic<std::string*>& slot, const char* text) {
  if (text == nullptr || slot.load() != nullptr) return false;
  auto copy = std::make_unique<std::string>(text);
  std::string* expected = nullptr;
  // Two threads can both pass the null check above; one exchange succeeds, and the loser's copy is
  // freed by its unique_ptr.
  if (!slot.compare_exchange_strong(expected, copy.get())) return false;
  // The slot owns the string from here until Reset deletes it.
  copy.release();
  return true;
}

bool OnceText::SetOnce(const char* text) { return SetIn(text_, text); }

void OnceText::SetFallback(const char* text) { SetIn(fallback_, text); }

const char* OnceText::own() const {
  const std::string* text = text_.load();
  return text != nullptr ? text->c_str() : nullptr;
}

// A filled slot is not replaced before Reset, so the returned pointer stays valid until then, even
// if a text set later takes over from the fallback.
const char* OnceText::get() const {
  if (const char* text = own()) return text;
  const std::string* fallback = fallback_.load();
  return fallback != nullptr ? fallback->c_str() : nullptr;
}

// Each temporary unique_ptr deletes the string taken out of its slot. Pointers from get and own
// dangle afterwards, and both slots can be set again.
void OnceText::Reset() {
  std::unique_ptr<std::string>(text_.exchange(nullptr));
  std::unique_ptr<std::string>(fallback_.exchange(nullptr));
}

}  // namespace brenmoor

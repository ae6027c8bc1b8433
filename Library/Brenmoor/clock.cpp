#include "clock.h"

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>

#include "no_destructor.h"

namespace brenmoor {
namespace {

class RealClock final : public Clock {
 public:
  uint64_t NowSeconds() override { return static_cast<uint64_t>(std::time(nullptr)); }

  uint64_t SteadySeconds() override {
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
  }

  bool Sleep(unsigned seconds, const std::atomic<bool>* keep_going) override {
    // A steady clock, so that a wall-clock step (NTP on a device) neither
    // stretches nor cuts a pause.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::unique_lock<std::mutex> lock(mu_);
    return !cv_.wait_until(lock, deadline,
                           [&] { return keep_going != nullptr && !keep_going->load(); });
  }

  void Wake() override {
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

// Never destroyed: a worker that the host left running at exit may still be
// waiting on it.
Clock* RealClockInstance() {
  static NoDestructor<RealClock> clock;
  return clock.get();
}

std::atomic<Clock*> current_clock{nullptr};

}  // namespace

Clock& GetClock() {
  Clock* clock = current_clock.load();
  return clock != nullptr ? *clock : *RealClockInstance();
}

void SetClockForTesting(Clock* clock) { current_clock.store(clock); }

}  // namespace brenmoor

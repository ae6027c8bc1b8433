// A clock for unit tests. Waits on the thread that made the clock (the test
// itself, e.g. the start-up wait) pass at once and advance fake time; waits of
// any other thread (the library's worker) block until the test steps time
// forward, so a test acts while the worker is parked at a known point. The
// wall clock can be stepped apart from the steady one, as NTP steps a device's.
#ifndef TESTS_SUPPORT_FAKE_CLOCK_H_
#define TESTS_SUPPORT_FAKE_CLOCK_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "clock.h"

namespace brenmoor::testing {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(uint64_t now_seconds)
      : now_(now_seconds), owner_(std::this_thread::get_id()) {}

  uint64_t NowSeconds() override {
    std::lock_guard<std::mutex> lock(mu_);
    return now_ + wall_offset_;
  }

  uint64_t SteadySeconds() override {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }

  // Steps the wall clock alone, by delta seconds (either way).
  void StepWall(int64_t delta) {
    std::lock_guard<std::mutex> lock(mu_);
    wall_offset_ += static_cast<uint64_t>(delta);
  }

  bool Sleep(unsigned seconds, const std::atomic<bool>* keep_going) override {
    std::unique_lock<std::mutex> lock(mu_);
    if (std::this_thread::get_id() == owner_) {
      now_ += seconds;
      return true;
    }
    const uint64_t until = now_ + seconds;
    worker_sleeps_.push_back(seconds);
    sleeping_ = true;
    wake_at_ = until;
    ++sleep_count_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return now_ >= until || (keep_going != nullptr && !keep_going->load()); });
    sleeping_ = false;
    cv_.notify_all();
    return now_ >= until;
  }

  void Wake() override {
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  }

  // Moves fake time on without waking anybody early.
  void Advance(uint64_t seconds) {
    std::lock_guard<std::mutex> lock(mu_);
    now_ += seconds;
    cv_.notify_all();
  }

  // Blocks until the worker waits, and returns how long its wait is.
  unsigned AwaitSleep() {
    std::unique_lock<std::mutex> lock(mu_);
    WaitFor(lock, [&] { return sleeping_; });
    return worker_sleeps_.back();
  }

  // Ends the worker's current wait and returns once it waits again: the
  // length of that next wait.
  unsigned Step() {
    std::unique_lock<std::mutex> lock(mu_);
    WaitFor(lock, [&] { return sleeping_; });
    const uint64_t count = sleep_count_;
    now_ = wake_at_;
    cv_.notify_all();
    WaitFor(lock, [&] { return sleeping_ && sleep_count_ > count; });
    return worker_sleeps_.back();
  }

  // Steps until pred holds (checked while the worker waits), at most
  // max_steps times; returns whether it held.
  template <typename Pred>
  bool StepUntil(Pred pred, int max_steps = 200) {
    AwaitSleep();
    for (int i = 0; i < max_steps; ++i) {
      if (pred()) return true;
      Step();
    }
    return pred();
  }

  std::vector<unsigned> WorkerSleeps() {
    std::lock_guard<std::mutex> lock(mu_);
    return worker_sleeps_;
  }

 private:
  // Real-time bound, so that a broken library fails the test, not hangs it.
  template <typename Pred>
  void WaitFor(std::unique_lock<std::mutex>& lock, Pred pred) {
    if (!cv_.wait_for(lock, std::chrono::seconds(20), pred)) {
      throw std::runtime_error("the worker did not reach its next wait");
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t now_;              // steady time; the wall clock is now_ + wall_offset_
  uint64_t wall_offset_ = 0;  // unsigned wrap-around arithmetic
  const std::thread::id owner_;
  bool sleeping_ = false;
  uint64_t wake_at_ = 0;
  uint64_t sleep_count_ = 0;
  std::vector<unsigned> worker_sleeps_;
};

}  // namespace brenmoor::testing

#endif  // TESTS_SUPPORT_FAKE_CLOCK_H_

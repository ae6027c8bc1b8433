/*
 * Holds messages in memory under one mutex until Drain closes the queue for good and hands them on
 * in arrival order. Closing and emptying share one locked step, so a message is either in the
 * drained batch or refused with false.
 */
#include "start_queue.h"

#include <cstring>
#include <utility>

namespace brenmoor {

bool StartQueue::Keep(bool capability, const char* text, const char* topic, int result) {
  if (!open_.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> lock(mu_);
  // Drain may have closed the queue while this thread waited for the lock.
  if (!open_.load(std::memory_order_relaxed)) return false;
  const size_t size =
      (text != nullptr ? std::strlen(text) : 0) + (topic != nullptr ? std::strlen(topic) : 0);
  if (kept_.size() >= kMaxMessages || bytes_ + size > kMaxBytes) {
    if (!capability) ++reports_over_;
    return true;
  }
  kept_.push_back({capability, text != nullptr ? text : "", topic != nullptr ? topic : "", result,
                   text == nullptr, topic == nullptr});
  bytes_ += size;
  return true;
}

uint64_t StartQueue::Drain(const std::function<void(const Message&)>& record) {
  std::vector<Message> kept;
  uint64_t over = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    open_.store(false, std::memory_order_release);
    kept.swap(kept_);
    bytes_ = 0;
    over = std::exchange(reports_over_, 0);
  }
  // Runs unlocked, so record does not hold up threads calling Keep.
  for (const Message& m : kept) record(m);
  return over;
}

}  // namespace brenmoor

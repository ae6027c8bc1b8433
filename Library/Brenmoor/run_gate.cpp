/*
 * Entrants and closers wait on one condition variable, over a count of calls inside and a closed
 * flag.
 */
#include "run_gate.h"

namespace brenmoor {

void RunGate::Enter() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return !closed_; });
  ++inside_;
}

void RunGate::Leave() {
  std::lock_guard<std::mutex> lock(mu_);
  if (--inside_ == 0) cv_.notify_all();
}

void RunGate::Closed::lock() {
  std::unique_lock<std::mutex> lock(gate_.mu_);
  gate_.cv_.wait(lock, [&] { return !gate_.closed_; });
  gate_.closed_ = true;
  // closed_ is already set, so inside_ can only fall during this wait.
  gate_.cv_.wait(lock, [&] { return gate_.inside_ == 0; });
  held_ = true;
}

void RunGate::Closed::unlock() {
  // After an early unlock(), the destructor's call must not reopen a gate another closer holds.
  if (!held_) return;
  std::lock_guard<std::mutex> lock(gate_.mu_);
  gate_.closed_ = false;
  held_ = false;
  gate_.cv_.notify_all();
}

}  // namespace brenmoor

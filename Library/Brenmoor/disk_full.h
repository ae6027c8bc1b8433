// Recording through a full disk. While a write fails for lack of space the
// store counts as at its limit, so the oldest reports give way to new ones.
// The state is traced once when it begins and once when it ends, with the
// number of messages dropped meanwhile, instead of one error per message.
#ifndef BRENMOOR_DISK_FULL_H_
#define BRENMOOR_DISK_FULL_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

namespace brenmoor {

class DiskFullState {
 public:
  // A write failed for lack of space.
  void Enter();
  // A message could not be stored: nothing could give way for it.
  void Dropped();
  // A message was stored without meeting a full disk. The state ends once
  // the store has grown past its size when the disk filled: only then has
  // the file system given space again (rows written into room that
  // rotation freed inside the file prove nothing).
  void Stored();
  // Forgets the state without a trace (teardown).
  void Reset();

 private:
  std::mutex mu_;
  std::atomic<bool> active_{false};
  std::optional<double> size_when_full_;  // under mu_
  unsigned long long dropped_ = 0;        // under mu_
};

extern DiskFullState g_disk_full;

}  // namespace brenmoor

#endif  // BRENMOOR_DISK_FULL_H_

#include "disk_full.h"

#include <cstdio>

#include "log.h"
#include "store_size.h"

namespace brenmoor {

DiskFullState g_disk_full;

void DiskFullState::Enter() {
  std::lock_guard<std::mutex> lock(mu_);
  if (active_) return;
  active_ = true;
  size_when_full_ = MeasureStoreSize();
  dropped_ = 0;
  std::printf("Brenmoor - no space left for the store: new messages overwrite the oldest reports\n");
  LOG_ERROR("Brenmoor - no space left for the store: new messages overwrite the oldest reports\n");
}

void DiskFullState::Dropped() {
  std::lock_guard<std::mutex> lock(mu_);
  ++dropped_;
}

void DiskFullState::Stored() {
  if (!active_) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (!active_) return;
  const std::optional<double> size = MeasureStoreSize();
  if (!size || (size_when_full_ && !(*size > *size_when_full_))) return;
  active_ = false;
  std::printf("Brenmoor - space for the store again: %llu messages dropped while there was none\n",
              dropped_);
  LOG_NORMAL("Brenmoor - space for the store again: %llu messages dropped while there was none\n",
             dropped_);
  dropped_ = 0;
}

void DiskFullState::Reset() {
  std::lock_guard<std::mutex> lock(mu_);
  active_ = false;
  size_when_full_.reset();
  dropped_ = 0;
}

}  // namespace brenmoor

// Connection state reported by the host. The writes of each setter become
// visible in the order of its steps (sequentially consistent atomics), so a
// worker that sees the connection up after a reconnection also sees
// bComplete cleared. The outage lock keeps both setters apart from the start
// of a run that carries an outage over from an earlier one.
#include "log.h"
#include "state.h"

using namespace brenmoor;

extern "C" void Brenmoor_Set_LostTime(unsigned long long losttime) {
  const uint64_t ms = static_cast<uint64_t>(losttime) * 1000;
  std::lock_guard<std::mutex> lock(OutageLock());
  if (lost_t == 0) {
    lost_t = ms;
    LOG_NORMAL("Brenmoor - losttime : %llu\n", static_cast<unsigned long long>(lost_t.load()));
  } else if (!bCarried) {
    next_lost_t = ms;
    LOG_NORMAL("Brenmoor - losttime : %llu\n", static_cast<unsigned long long>(next_lost_t.load()));
  } else {
    // The carried outage began earlier: its window start stays.
    LOG_NORMAL("Brenmoor - losttime : %llu\n", static_cast<unsigned long long>(ms));
  }
  cond = false;
  blost_on = true;
  NoteLoss(ms);
}

extern "C" void Brenmoor_Set_ReConTime(unsigned long long recontime) {
  std::lock_guard<std::mutex> lock(OutageLock());
  recon_t = static_cast<uint64_t>(recontime) * 1000;
  const uint64_t later_loss = next_lost_t;
  if (later_loss != 0 && later_loss < recon_t) lost_t = later_loss;
  LOG_NORMAL("Brenmoor - losttime : %llu recontime : %llu\n",
             static_cast<unsigned long long>(lost_t.load()),
             static_cast<unsigned long long>(recon_t.load()));
  bComplete = false;
  cond = true;
}

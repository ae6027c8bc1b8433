// The library's one seam for time: the current time and every wait go through
// the Clock, so tests can drive the worker in fake time.
#ifndef BRENMOOR_CLOCK_H_
#define BRENMOOR_CLOCK_H_

#include <atomic>
#include <cstdint>

namespace brenmoor {

class Clock {
 public:
  virtual ~Clock() = default;

  // Seconds since the epoch: the wall clock, which NTP or a person may step.
  virtual uint64_t NowSeconds() = 0;

  // Seconds on a clock that never steps, from an arbitrary origin: for
  // durations that a step of the wall clock must not stretch or cut.
  virtual uint64_t SteadySeconds() = 0;

  // Waits for `seconds`. When keep_going is given and turns false, a Wake()
  // ends the wait early. Returns true when the whole wait elapsed.
  virtual bool Sleep(unsigned seconds, const std::atomic<bool>* keep_going) = 0;

  // Ends the waits whose keep_going flag has turned false.
  virtual void Wake() = 0;
};

Clock& GetClock();

// Replaces the clock; nullptr restores the real one. Not for concurrent use
// with a running library.
void SetClockForTesting(Clock* clock);

}  // namespace brenmoor

#endif  // BRENMOOR_CLOCK_H_

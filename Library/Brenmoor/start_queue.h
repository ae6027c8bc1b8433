// Messages handed over during the start's wait. The start opens the run's gate
// for its wait, before the store is open: a host thread that records then is
// not held for the wait, and its messages are kept here and recorded, in the
// order they came, once the store and the handlers are ready. So a report of
// the first seconds of a start is never lost without a trace.
#ifndef BRENMOOR_START_QUEUE_H_
#define BRENMOOR_START_QUEUE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace brenmoor {

class StartQueue {
 public:
  struct Message {
    bool capability;
    std::string text;
    std::string topic;
    int result;
    bool null_text;  // handed over as null pointers (refused when recorded)
    bool null_topic;
  };

  // Keeps a copy of a message while the start has not ended; false once it
  // has (the caller records it itself). A message beyond the queue's bound
  // is not kept but counted (true: the start will report it).
  bool Keep(bool capability, const char* text, const char* topic, int result);

  // Ends the queue: hands each kept message to `record`, in order, and
  // returns how many reports found no room in it. Later messages are not
  // kept. Under the run's closed gate.
  uint64_t Drain(const std::function<void(const Message&)>& record);

  // What the queue keeps at most: a host recording ten reports a second
  // through the longest wait fits many times over.
  static constexpr size_t kMaxMessages = 4096;
  static constexpr size_t kMaxBytes = 4 << 20;

 private:
  std::mutex mu_;
  // Read without the lock by every recording call: once the start has ended
  // a report pays no lock here.
  std::atomic<bool> open_{true};
  std::vector<Message> kept_;
  size_t bytes_ = 0;
  uint64_t reports_over_ = 0;
};

}  // namespace brenmoor

#endif  // BRENMOOR_START_QUEUE_H_

// Teardown frees what the exported calls use (the handler records, the
// store's connection, the kept store's record). A call that races a teardown
// or a start must find the run whole or not at all: every exported call that
// touches the run passes the gate (shared, for its length), and a start or
// the release of a run closes it (alone). A closing waits for the calls in
// the gate and lets no new one in, so that host threads that record without
// a pause cannot keep a teardown waiting.
#ifndef BRENMOOR_RUN_GATE_H_
#define BRENMOOR_RUN_GATE_H_

#include <condition_variable>
#include <mutex>

namespace brenmoor {

class RunGate {
 public:
  // Held for one exported call.
  class Pass {
   public:
    explicit Pass(RunGate& gate) : gate_(gate) { gate_.Enter(); }
    ~Pass() { gate_.Leave(); }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

   private:
    RunGate& gate_;
  };

  // Held while the run is built or released; unlock() lets calls in again
  // (a wait of the start), lock() closes again.
  class Closed {
   public:
    explicit Closed(RunGate& gate) : gate_(gate) { lock(); }
    ~Closed() { unlock(); }
    void lock();
    void unlock();
    Closed(const Closed&) = delete;
    Closed& operator=(const Closed&) = delete;

   private:
    RunGate& gate_;
    bool held_ = false;
  };

 private:
  void Enter();
  void Leave();

  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0;       // calls in the gate
  bool closed_ = false;  // closing or closed: no new call comes in
};

}  // namespace brenmoor

#endif  // BRENMOOR_RUN_GATE_H_

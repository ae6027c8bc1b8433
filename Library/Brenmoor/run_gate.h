// Teardown frees what the exported calls use (the handler records, the
// store's connection, the kept store's record). A call that races a teardown
// or a failed start must find the run whole or not at all: every exported
// call that touches the run holds the gate shared for its length, and the
// release of a run holds it exclusively.
#ifndef BRENMOOR_RUN_GATE_H_
#define BRENMOOR_RUN_GATE_H_

#include <shared_mutex>

namespace brenmoor {

class RunGate {
 public:
  std::shared_lock<std::shared_mutex> Enter() { return std::shared_lock<std::shared_mutex>(mu_); }
  std::unique_lock<std::shared_mutex> Close() { return std::unique_lock<std::shared_mutex>(mu_); }

 private:
  std::shared_mutex mu_;
};

extern RunGate g_run_gate;

}  // namespace brenmoor

#endif  // BRENMOOR_RUN_GATE_H_

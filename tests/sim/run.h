// One run of the library within a life, meant for a child process of its own.
#ifndef TESTS_SIM_RUN_H_
#define TESTS_SIM_RUN_H_

#include <set>
#include <string>
#include <vector>

#include "life.h"
#include "model.h"

namespace sim {

struct RunOptions {
  std::string workdir;             // ends with "/"
  std::set<std::string> tolerate;  // known faults noted instead of failing
  std::vector<bool> keep;          // events kept (all when empty)
};

// Starts the library over opt.workdir, acts out the life's events from
// m.s.next_event until a restart, a crash or the end, and leaves in m what
// the checker learnt (m.failure when a check failed).
// Then writes m to out_fd and ends the process without tearing anything
// down (a crash leaves the library running).
[[noreturn]] void RunChild(const Life& life, Model& m, const RunOptions& opt, int out_fd);

}  // namespace sim

#endif  // TESTS_SIM_RUN_H_

// One run of the library: everything alive between a successful
// Brenmoor_Initialize and Brenmoor_Uninitialize. See README.md for the
// objects, who owns whom, which thread calls what and the lock order.
#ifndef BRENMOOR_RUN_H_
#define BRENMOOR_RUN_H_

#include "folder_lock.h"
#include "outage.h"
#include "registry.h"
#include "start_queue.h"
#include "replay.h"
#include "run_gate.h"
#include "settings.h"
#include "store.h"

namespace brenmoor {

class LibraryRun {
 public:
  explicit LibraryRun(const Settings& s) : settings(s) {}
  LibraryRun(const LibraryRun&) = delete;
  LibraryRun& operator=(const LibraryRun&) = delete;

  FolderLock folder;        // declared first: the folder is held until all else is gone
  const Settings settings;  // as read at the start
  Store store;
  OutageRecord record;  // the kept store's record of the owed outage and the store's age
  Registry registry;
  StartQueue waiting;  // messages handed over during the start's wait
  Worker worker;  // declared last: stopped before anything it uses goes
};

// The gate every exported call passes (shared) and a start or a teardown
// closes (alone): a call finds the whole run, or none.
extern RunGate g_run_gate;

// The run, or null: stable for a caller inside the gate, for the worker (the
// run joins it before it goes) and for the start and teardown.
LibraryRun* CurrentRun();

// A start or a teardown, under the closed gate: installs the run built (or
// none) and returns the one it replaces.
std::unique_ptr<LibraryRun> ReplaceRun(std::unique_ptr<LibraryRun> run);

}  // namespace brenmoor

#endif  // BRENMOOR_RUN_H_

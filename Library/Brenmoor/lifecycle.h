// Starting and ending a run (Brenmoor_Initialize, Brenmoor_Uninitialize).
#ifndef BRENMOOR_LIFECYCLE_H_
#define BRENMOOR_LIFECYCLE_H_

#include "orvendel_handler_mgmt.h"

namespace brenmoor {

// Builds the run whole, or leaves none: false when a run exists already,
// when called from the worker, or when the start failed. Blocks for the
// start's wait (StartWait seconds), with the run's gate open meanwhile.
bool StartRun(char* pWorkdir, Handler_List_t* pLoaderList, void* pLogHandle);
// Ends the run: stops the worker, closes the store, drops the registry.
// From the publish callback it only stops the replay.
void EndRun();

}  // namespace brenmoor

#endif  // BRENMOOR_LIFECYCLE_H_

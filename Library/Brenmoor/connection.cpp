// Connection state reported by the host: one transition of g_connection each,
// then the kept store's record of what is owed.
#include "connection_state.h"
#include "run_gate.h"
#include "state.h"

using namespace brenmoor;

extern "C" void Brenmoor_Set_LostTime(unsigned long long losttime) {
  CallNoThrow([&] {
    const RunGate::Pass run(g_run_gate);
    g_connection.Lost(static_cast<uint64_t>(losttime) * 1000);
    SyncOutageRecord();
  });
}

extern "C" void Brenmoor_Set_ReConTime(unsigned long long recontime) {
  CallNoThrow([&] {
    const RunGate::Pass run(g_run_gate);
    g_connection.Reconnected(static_cast<uint64_t>(recontime) * 1000);
    SyncOutageRecord();
  });
}

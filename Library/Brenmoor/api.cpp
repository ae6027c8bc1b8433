// The C boundary: every exported function, each thin. A call finds the run
// (or none) through the run's gate, which a teardown closes and waits on, so
// that it never meets a half-freed run; nothing throws through it. Its log
// lines go to the host as it returns, holding nothing (log.h).
#include <algorithm>
#include <cstring>

#include "Brenmoor.h"
#include "connection_state.h"
#include "lifecycle.h"
#include "log.h"
#include "no_throw.h"
#include "outage.h"
#include "recording.h"
#include "run.h"
#include "stats.h"

using namespace brenmoor;

namespace {

// The registry of the run, or null.
Registry* RunRegistry() {
  LibraryRun* run = CurrentRun();
  return run != nullptr ? &run->registry : nullptr;
}

// Where the run stands, for the totals (inside the gate).
unsigned long long RunState() {
  LibraryRun* run = CurrentRun();
  if (run == nullptr) return BRENMOOR_RUN_STOPPED;
  if (run->worker.bUninit) return BRENMOOR_RUN_STOPPING;
  // The gate is open during the start's wait alone.
  if (!run->store.db) return BRENMOOR_RUN_STARTING;
  return BRENMOOR_RUN_RUNNING;
}

RecordingMarks RunMarks() {
  Registry* reg = RunRegistry();
  return reg != nullptr ? reg->Marks() : RecordingMarks();
}

}  // namespace

extern "C" bool Brenmoor_Initialize(char* pWorkdir, Handler_List_t* pLoaderList, void* pLogHandle) {
  const HeldLogLines held;
  bool ready = false;
  CallNoThrow([&] { ready = StartRun(pWorkdir, pLoaderList, pLogHandle); });
  return ready;
}

extern "C" void Brenmoor_Uninitialize(void) {
  const HeldLogLines held;
  CallNoThrow(EndRun);
}

extern "C" void Brenmoor_SetFuncCB(PUBLISHCB g_publishCB) { publish_CB = g_publishCB; }

namespace {

// During the start's wait a message waits in the run for its store.
bool KeptForTheStart(bool capability, const char* text, const char* topic, int result) {
  LibraryRun* run = CurrentRun();
  return run != nullptr && run->waiting.Keep(capability, text, topic, result);
}

}  // namespace

extern "C" void Brenmoor_Insert_Cap(const void* /*handle*/, char* cap, char* captopic, int result) {
  const HeldLogLines held;
  CallNoThrow([&] {
    const RunGate::Pass pass(g_run_gate);
    if (KeptForTheStart(true, cap, captopic, result)) return;
    InsertCap(RunRegistry(), cap, captopic, result);
  });
}

extern "C" void Brenmoor_Insert_Rep(const void* /*handle*/, char* rep, char* reptopic, int result) {
  const HeldLogLines held;
  CallNoThrow([&] {
    const RunGate::Pass pass(g_run_gate);
    if (KeptForTheStart(false, rep, reptopic, result)) return;
    InsertRep(RunRegistry(), rep, reptopic, result);
  });
}

// The connection outlives a run (a restart of the library does not change the
// real connection), so a call without a run changes it too; the kept store's
// record follows it while a run has one.
extern "C" void Brenmoor_Set_LostTime(unsigned long long losttime) {
  const HeldLogLines held;
  CallNoThrow([&] {
    const RunGate::Pass pass(g_run_gate);
    g_connection.Lost(static_cast<uint64_t>(losttime) * 1000, RunMarks);
    if (CurrentRun() != nullptr) SyncOutageRecord();
  });
}

extern "C" void Brenmoor_Set_ReConTime(unsigned long long recontime) {
  const HeldLogLines held;
  CallNoThrow([&] {
    const RunGate::Pass pass(g_run_gate);
    g_connection.Reconnected(static_cast<uint64_t>(recontime) * 1000, RunMarks);
    if (CurrentRun() == nullptr) return;
    // Back before it was lost: the host's clock stepped back meanwhile.
    if (g_connection.ReconnectedBeforeLoss()) CurrentRun()->store.SetClockStepped();
    SyncOutageRecord();
  });
}

extern "C" int Brenmoor_GetStats(Brenmoor_Stats* out, size_t size) {
  if (out == nullptr || size < sizeof(size_t)) return -1;
  const HeldLogLines held;
  int rc = -1;
  CallNoThrow([&] {
    Brenmoor_Stats all;
    {
      const RunGate::Pass pass(g_run_gate);
      g_stats.Fill(all);
      all.run_state = RunState();
    }
    const size_t n = std::min(size, sizeof all);
    all.size = n;
    std::memcpy(out, &all, n);
    rc = 0;
  });
  return rc;
}

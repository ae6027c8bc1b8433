// The replay worker of a run and one pass: collection of the owed window,
// then paced publishing through the host's callback.
#ifndef BRENMOOR_REPLAY_H_
#define BRENMOOR_REPLAY_H_

#include <atomic>
#include <mutex>
#include <thread>

#include "Brenmoor.h"

namespace brenmoor {

// The host's publish callback. Set at any time, also before the start, and
// kept across runs.
extern std::atomic<PUBLISHCB> publish_CB;

// The worker thread of a run.
class Worker {
 public:
  Worker() = default;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  // A host that exits, or unloads the library, without tearing down: stop
  // the worker before the state it uses goes away.
  ~Worker();

  // Starts the thread; false (with its console and Error lines) when it
  // could not be started.
  bool Start();
  // Marks teardown as begun. Waits for a packet being handed to the host, so
  // that none leaves afterwards.
  void BeginTeardown();
  // Joins whenever there is a thread, also one that has already left its loop
  // (after a teardown asked from its own callback).
  void Stop();
  // Teardown asked from the publish callback: the replay stops, the thread
  // ends once the callback returns.
  void StopFromCallback();

  std::thread threadHandler;
  std::atomic<bool> isThreadRunning{false};
  // Set once teardown has begun: no packet leaves after it.
  std::atomic<bool> bUninit{false};
  // Held while a packet is handed to the host; teardown takes it to begin,
  // so that no packet leaves once teardown has begun.
  std::mutex publishing;
  // A pass found reports to send but no topic to send them on (none passed in
  // this run, nor kept from an earlier one), or no callback to send them with.
  // It was counted and logged once; the worker starts no further pass until
  // the host passes a topic and sets its callback. Worker only.
  bool waiting_for_topics = false;
  // The pass that waits has a capability to send, so it needs that topic too.
  bool needs_cap_topic = false;
};

// The worker of the run the caller is in.
Worker& TheWorker();

bool OnWorkerThread();
void Brenmoor_Send_Batch();
// Publishes the entries collected, every report of each capability up to the
// last one counted (whatever the window), and the pause after the last group;
// true when it published to its end.
bool Wrap_Send_Batch();
// Runs hook on the worker between a handler's capability and report reads.
void SetCollectionHookForTesting(void (*hook)());
int Count_Cap_callback(void* context, int argc, char** argv, char** azColName);
int Get_Cap_callback(void* context, int argc, char** argv, char** azColName);
int Count_Rep_callback(void* context, int argc, char** argv, char** azColName);
int Get_Rep_callback(void* context, int argc, char** argv, char** azColName);

}  // namespace brenmoor

#endif  // BRENMOOR_REPLAY_H_

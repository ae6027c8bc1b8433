// Bringing the library up and down: a run is built whole under the closed
// gate (settings, store, registry, worker) or not at all, and torn down
// whole.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "clock.h"
#include "connection_state.h"
#include "console.h"
#include "kept_store.h"
#include "log.h"
#include "no_throw.h"
#include "outage.h"
#include "recording.h"
#include "run.h"
#include "sql.h"
#include "stats.h"
#include "store_files.h"
#include "util_path.h"

namespace brenmoor {
namespace {

// Row callback of the drop-command query: keeps each "drop table ...;" text.
int Drop_callback(void* dp_list, int argc, char** argv, char** azColName) {
  for (int i = 0; i < argc; ++i) {
    PrintColumn(azColName[i], argv[i]);
    // Without memory for its copy, nothing is kept for this value.
    if (argv[i] != nullptr) {
      CallNoThrow([&] { static_cast<std::vector<std::string>*>(dp_list)->emplace_back(argv[i]); });
    }
  }
  Trace("\n");
  return 0;
}

// Removes every table a previous run may have left in the file.
bool DropLeftoverTables() {
  std::vector<std::string> dp_list;
  // The names read back are quoted like every other table name.
  SqlStatus st = Exec(
      "select 'drop table \"' || replace(name, '\"', '\"\"') || '\";' "
      "as \"'drop table ' || name || ';'\" from sqlite_master where type = 'table';",
      Drop_callback, &dp_list);
  if (!st.ok()) {
    REPORT_SQL_ERROR(st, "Brenmoor - get drop command - SQL error: %s\n");
    return false;
  }
  LOG_NORMAL("Brenmoor - get drop command - Successful\n");

  for (const std::string& command : dp_list) {
    st = Exec(command);
    if (!st.ok()) {
      REPORT_SQL_ERROR(st, "Brenmoor - drop table - SQL error: %s\n");
      return false;
    }
    LOG_NORMAL("Brenmoor - %s - Successful\n", command.c_str());
  }
  return true;
}

using GateLock = RunGate::Closed;

// Serializes starts and teardowns of host threads: a teardown waits for a
// start in its wait, so that it never releases a run still being built.
std::mutex g_lifecycle_mu;
// This thread is in a start or a teardown: a host's log sink, called during
// the start's wait, cannot start or end a run from it (it would wait for
// itself).
thread_local bool t_in_lifecycle = false;

struct InLifecycle {
  InLifecycle() { t_in_lifecycle = true; }
  ~InLifecycle() { t_in_lifecycle = false; }
};

// The start's wait, with the run's gate open: a host thread that records or
// reports the connection meanwhile is not held for it. It finds the run
// without its store: its messages wait in the run (RecordWaitingMessages).
void StartWait(GateLock& gate, unsigned seconds) {
  gate.unlock();
  HeldLogLines::Flush();  // the gate is open, the run holds nothing else
  GetClock().Sleep(seconds, nullptr);
  gate.lock();
}

// Removes the old store and makes an empty one. The new file is made at
// once, exclusively, so that nothing can be planted at its name during the
// wait.
bool OpenFreshStore(Store& store, GateLock& gate, unsigned wait_s) {
  if (OwnsRegularFile(store.db_path)) util_remove_file(store.db_path.c_str());
  if (!ClaimStoreFiles()) return false;
  CreateStoreFiles(/*with_log=*/false);
  StartWait(gate, wait_s);

  if (!store.Open()) return false;
  LOG_NORMAL("Brenmoor - Open database successfully\n");
  // The store is recreated at every start, so nothing in it must survive a
  // crash: a synced transaction per message would only wear the flash. It is
  // private to this connection, so the file lock is taken once and kept
  // instead of being taken and dropped with system calls for every message.
  Exec("PRAGMA synchronous=OFF; PRAGMA journal_mode=MEMORY; PRAGMA locking_mode=EXCLUSIVE;");

  return DropLeftoverTables();
}

// Releases everything a run holds once its worker is gone: after a teardown,
// and after a start that failed half-way, so that a retry begins afresh.
// Under the closed gate, with the run still installed (its parts use it).
void ReleaseRun(LibraryRun& run) {
  DetachOutageRecord();
  g_stats.Save();
  g_stats.Detach();
  // Statements kept by the handlers must go before their connection.
  for (Brenmoor_Handler_Info* h = run.registry.First(); h != nullptr; h = h->next.load()) {
    h->rep.statements.reset();
  }
  run.store.Close();
  run.store.disk_full.Reset();
  run.registry.Release();
}

// Records what host threads handed over during the start's wait, now that
// the store and the handlers are ready (under the closed gate, before the
// worker runs: as if they had come just after the start).
void RecordWaitingMessages(LibraryRun& run) {
  size_t kept = 0;
  const uint64_t over = run.waiting.Drain([&](const StartQueue::Message& m) {
    ++kept;
    const char* text = m.null_text ? nullptr : m.text.c_str();
    const char* topic = m.null_topic ? nullptr : m.topic.c_str();
    if (m.capability) {
      InsertCap(&run.registry, text, topic, m.result);
    } else {
      InsertRep(&run.registry, text, topic, m.result);
    }
  });
  if (kept > 0) {
    LOG_NORMAL("Brenmoor - %zu messages handed over during the start's wait recorded\n", kept);
  }
  if (over > 0) {
    for (uint64_t i = 0; i < over; ++i) {
      g_stats.Dropped(DropReason::kNoRoom);
      g_connection.NoteDropped();
    }
    LOG_ERROR(
        "Brenmoor - %llu reports handed over during the start's wait dropped: more than the "
        "start keeps (%zu messages, %zu bytes)\n",
        static_cast<unsigned long long>(over), StartQueue::kMaxMessages, StartQueue::kMaxBytes);
  }
}

// A start that failed records nothing: the reports host threads handed over
// during its wait are dropped, counted and said.
void DropWaitingMessages(LibraryRun& run) {
  uint64_t reports = 0;
  reports += run.waiting.Drain([&](const StartQueue::Message& m) {
    if (!m.capability) ++reports;
  });
  if (reports == 0) return;
  for (uint64_t i = 0; i < reports; ++i) {
    g_stats.Dropped(DropReason::kError);
    g_connection.NoteDropped();
  }
  LOG_ERROR(
      "Brenmoor - %llu reports handed over during the start's wait dropped: the start failed\n",
      static_cast<unsigned long long>(reports));
}

// Builds the run under the closed gate; false when the start failed (the run
// is then still installed, for ReleaseRun).
bool Build(GateLock& gate, const char* pWorkdir, Handler_List_t* pLoaderList, void* pLogHandle) {
  const uint64_t start = GetClock().NowSeconds();
  std::string workdir = pWorkdir != nullptr ? pWorkdir : "";
  // The file names are appended to the folder: one given without its final
  // "/" still means that folder.
  if (!workdir.empty() && workdir.back() != '/') workdir += '/';

  // The log first, so that a bad or refused settings file can be logged.
  g_BrenmoorLog = pLogHandle;
  CheckWorkFolder(workdir);
  g_quiet_console = false;
  const Settings settings = ReadSettings(workdir);
  g_quiet_console = settings.quiet_console;
  ReplaceRun(std::make_unique<LibraryRun>(settings));
  LibraryRun& run = *CurrentRun();
  Store& store = run.store;
  store.db_path = workdir + "brenmoor.db";
  store.DeriveLimits(settings.brenmoor_filesize, settings.brenmoor_duration, start);

  std::printf("Brenmoor_Initialize\n");
  LOG_NORMAL("Brenmoor - limit_duration:%llu limit_size:%lf brenmoor_keep60:%d\n",
             static_cast<unsigned long long>(store.limit_duration), store.limit_size,
             settings.brenmoor_keep60 ? 1 : 0);

  if (pLoaderList == nullptr || pLoaderList->items == nullptr ||
      pLoaderList->items->pHandlerInfo == nullptr ||
      pLoaderList->items->pHandlerInfo->agentInfo == nullptr) {
    return false;
  }
  const char* dev_id = pLoaderList->items->pHandlerInfo->agentInfo->devId;
  run.registry.DevID.assign(
      dev_id, strnlen(dev_id, sizeof pLoaderList->items->pHandlerInfo->agentInfo->devId));

  // Before anything in the folder is written: another run may be using it.
  if (!run.folder.Take(workdir)) return false;
  if (settings.brenmoor_keepstore) {
    StartWait(gate, settings.start_wait_s);
    if (!OpenKeptStore(start)) return false;
  } else if (!OpenFreshStore(store, gate, settings.start_wait_s)) {
    return false;
  } else {
    g_connection.NewStore();
  }

  g_stats.Attach(settings.brenmoor_keepstore);
  run.registry.g_pLoaderList = pLoaderList;
  if (settings.brenmoor_keepstore) run.registry.save_outage_mark = SaveOutageMark;
  run.registry.AddHandler(pLoaderList);
  if (settings.brenmoor_keepstore) {
    AttachOutageRecord();
    // With the handlers' ids: a kill before the next save then counts what
    // this run records from them.
    g_stats.Save();
  }
  RecordWaitingMessages(run);

  return run.worker.Start();
}

}  // namespace

bool StartRun(char* pWorkdir, Handler_List_t* pLoaderList, void* pLogHandle) {
  // A second start without a teardown would orphan the running run; the
  // worker itself (the publish callback) cannot start another.
  if (OnWorkerThread() || t_in_lifecycle) return false;
  const std::lock_guard<std::mutex> lifecycle(g_lifecycle_mu);
  const InLifecycle in_lifecycle;
  // Calls that race the start find either no run or the whole one.
  GateLock gate(g_run_gate);
  if (CurrentRun() != nullptr) return false;
  bool built = false;
  CallNoThrow([&] { built = Build(gate, pWorkdir, pLoaderList, pLogHandle); });
  // A start that failed leaves no open store, lock or handler behind.
  if (!built && CurrentRun() != nullptr) {
    CallNoThrow([] {
      CurrentRun()->worker.Stop();
      ReleaseRun(*CurrentRun());
      DropWaitingMessages(*CurrentRun());
    });
    ReplaceRun(nullptr);
  }
  return built;
}

void EndRun() {
  std::printf("Brenmoor_Uninitialize()\n");
  if (OnWorkerThread()) {
    // From the publish callback: the worker cannot wait for itself, and the
    // pass still uses the store. Stop replaying; the worker ends once the
    // callback returns, and a call from a host thread tears down.
    LOG_ERROR(
        "Brenmoor - Brenmoor_Uninitialize called from the replay thread (the publish callback or a "
        "log sink): "
        "replay stopped, call it again from a host thread to tear down\n");
    TheWorker().StopFromCallback();
    return;
  }
  if (t_in_lifecycle) {
    LOG_ERROR(
        "Brenmoor - Brenmoor_Uninitialize called during Brenmoor_Initialize (from a log sink): "
        "ignored, call it from a host thread once the start returned\n");
    return;
  }
  const std::lock_guard<std::mutex> lifecycle(g_lifecycle_mu);
  const InLifecycle in_lifecycle;
  std::unique_ptr<LibraryRun> ended;
  {
    // The worker stops with the gate open: its callback may still record.
    const RunGate::Pass pass(g_run_gate);
    LibraryRun* run = CurrentRun();
    if (run == nullptr) return;
    run->worker.BeginTeardown();
    run->worker.Stop();
  }
  const GateLock closed(g_run_gate);
  CallNoThrow([] { ReleaseRun(*CurrentRun()); });
  ended = ReplaceRun(nullptr);
}

}  // namespace brenmoor

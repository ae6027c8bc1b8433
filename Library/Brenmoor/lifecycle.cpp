// Bringing the library up and down: settings and limits, the store's
// recreation, the replay worker, and the publish callback.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "ReadINI.h"
#include "clock.h"
#include "console.h"
#include "disk_full.h"
#include "log.h"
#include "run_gate.h"
#include "settings.h"
#include "settings_file.h"
#include "sql.h"
#include "state.h"
#include "stats.h"
#include "store_files.h"
#include "store_size.h"
#include "util_path.h"

namespace brenmoor {
namespace {

constexpr double kDefaultLimitSize = 20000000;  // bytes, when no limit is set

void ReadSettings(const std::string& workdir) {
  const std::string ini = workdir + "Brenmoor.ini";
  // A FIFO or device in place of the file would block or never end: only a
  // regular file of sane size is read, anything else counts as no file.
  readini::SettingsFile kind;
  const int fd = readini::OpenSettingsFile(ini.c_str(), &kind);
  if (fd < 0) {
    if (kind == readini::SettingsFile::kRefused) {
      LOG_ERROR("Brenmoor - %s is not a regular file of at most %u bytes: settings ignored\n",
                ini.c_str(), static_cast<unsigned>(readini::kMaxSettingsBytes));
    } else if (kind == readini::SettingsFile::kNotOwned) {
      // Another user would choose the limits and whether a store is kept.
      LOG_ERROR(
          "Brenmoor - %s is not this user's own file or others may write it: settings ignored\n",
          ini.c_str());
    }
    std::printf("Brenmoor - INI Opened Unsuccessfully...\n");
    ReadReplaySettings(nullptr);
    return;
  }
  close(fd);
  std::printf("Brenmoor - INI Opened Successfully...\n");
  // A value out of its range keeps the default, with an Error line: a wrapped
  // or rounded number would quietly give another limit.
  brenmoor_filesize = ReadStorage(ini.c_str());
  brenmoor_duration =
      static_cast<int>(ReadWholeNumber(ini.c_str(), "Duration", 0, kMaxDurationHours, 0));
  brenmoor_keep60 = ReadWholeNumber(ini.c_str(), "RetainDWTP", INT_MIN, INT_MAX, 0) != 0;
  brenmoor_keepstore = ReadWholeNumber(ini.c_str(), "KeepStore", INT_MIN, INT_MAX, 0) != 0;
  ReadReplaySettings(ini.c_str());
}

void DeriveLimits(uint64_t start) {
  limit_size = brenmoor_filesize * 1000 * 1000;
  limit_duration = static_cast<uint64_t>(static_cast<int64_t>(brenmoor_duration) * 3600000);
  start_ms = start * 1000;
  start_steady = GetClock().SteadySeconds();
  limit_time = start_ms + limit_duration;
  if (limit_duration == 0 && limit_size == 0.0) limit_size = kDefaultLimitSize;
}

// Removes every table a previous run may have left in the file.
bool DropLeftoverTables() {
  dp_list.clear();
  // The names read back are quoted like every other table name.
  SqlStatus st = Exec(
      "select 'drop table \"' || replace(name, '\"', '\"\"') || '\";' "
      "as \"'drop table ' || name || ';'\" from sqlite_master where type = 'table';",
      Drop_callback);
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

// The start's wait, with the run's gate open: a host thread that records or
// reports the connection meanwhile is not held for it.
void StartWait(GateLock& gate) {
  gate.unlock();
  GetClock().Sleep(g_start_wait_s, nullptr);
  gate.lock();
}

// Removes the old store and makes an empty one. The new file is made at
// once, exclusively, so that nothing can be planted at its name during the
// wait.
bool OpenFreshStore(GateLock& gate) {
  if (OwnsRegularFile(db_path)) util_remove_file(db_path.c_str());
  if (!ClaimStoreFiles()) return false;
  CreateStoreFiles(/*with_log=*/false);
  StartWait(gate);

  if (!OpenDatabase()) return false;
  LOG_NORMAL("Brenmoor - Open database successfully\n");
  // The store is recreated at every start, so nothing in it must survive a
  // crash: a synced transaction per message would only wear the flash. It is
  // private to this connection, so the file lock is taken once and kept
  // instead of being taken and dropped with system calls for every message.
  Exec("PRAGMA synchronous=OFF; PRAGMA journal_mode=MEMORY; PRAGMA locking_mode=EXCLUSIVE;");

  return DropLeftoverTables();
}

bool StartWorker() {
  g_SendBatchContex.isThreadRunning = true;
  try {
    g_SendBatchContex.threadHandler = std::thread(SendBatchThreadStart, &g_SendBatchContex);
  } catch (const std::system_error&) {
    g_SendBatchContex.isThreadRunning = false;
    std::printf("> start SendBatch thread failed!\r\n");
    LOG_ERROR("start SendBatch thread failed!\n");
    return false;
  }
  return true;
}

// Marks teardown as begun. Waits for a packet being handed to the host, so
// that none leaves afterwards.
void BeginTeardown() {
  std::lock_guard<std::mutex> gate(g_SendBatchContex.publishing);
  bUninit = true;
}

// Joins whenever there is a thread, also one that has already left its loop
// (after a teardown asked from its own callback).
void StopWorker() {
  g_SendBatchContex.isThreadRunning = false;
  GetClock().Wake();
  if (g_SendBatchContex.threadHandler.joinable()) g_SendBatchContex.threadHandler.join();
}

void CloseDatabase() {
  if (!db) return;
  // Statements kept by the handlers must go before their connection.
  for (Brenmoor_Handler_Info* h = g_handler_list.load(); h != nullptr; h = h->next.load()) {
    h->rep.statements.reset();
  }
  ForgetStoreSize();
  DetachKeptStoreRoom();
  if (sqlite3_close(db.get()) == SQLITE_OK) {
    db.release();
    std::printf("SQLite : db closed successfully");
  } else {
    db.reset();  // still busy: closed once its last statement is finalized
  }
}

// Releases everything a run holds once its worker is gone: after a teardown,
// and after a start that failed half-way, so that a retry begins afresh.
void ReleaseRun() {
  const RunGate::Closed closed(g_run_gate);
  DetachOutageRecord();
  g_stats.Save();
  g_stats.Detach();
  db_path.clear();
  dp_list.clear();
  CloseDatabase();
  g_disk_full.Reset();
  ReleaseHandlers();
  DevID.clear();
  CapTopic.Reset();
  RepTopic.Reset();
  g_pLoaderList = nullptr;
}

}  // namespace

bool OpenDatabase() {
  // Only the file made or checked before: SQLite neither creates it nor
  // follows a link, and the name must still be that file once it is open.
  struct stat before {};
  const bool found = ::lstat(db_path.c_str(), &before) == 0;
  if (found && !TrustedFile(before)) {
    const std::string why = WhyNotTrusted(before);
    std::fprintf(stderr, "Can't open database: %s is %s\n", db_path.c_str(), why.c_str());
    LOG_ERROR("Brenmoor - Can't open database: %s is %s, not this user's own file\n",
              db_path.c_str(), why.c_str());
    return false;
  }
  sqlite3* handle = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW,
                      nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "Can't open database: %s\n", sqlite3_errmsg(handle));
    LOG_ERROR("Brenmoor - Can't open database: %s\n", sqlite3_errmsg(handle));
    sqlite3_close(handle);
    return false;
  }
  struct stat after;
  if (!found || ::lstat(db_path.c_str(), &after) != 0 || after.st_dev != before.st_dev ||
      after.st_ino != before.st_ino || !TrustedFile(after)) {
    std::fprintf(stderr, "Can't open database: %s was replaced while it was opened\n",
                 db_path.c_str());
    LOG_ERROR("Brenmoor - Can't open database: %s was replaced while it was opened\n",
              db_path.c_str());
    sqlite3_close(handle);
    return false;
  }
  // A file that someone else wrote must not run code or change the schema
  // behind the library's back.
  sqlite3_db_config(handle, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(handle, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  db.reset(handle);
  return true;
}

// Row callback of the drop-command query: keeps each "drop table ...;" text.
int Drop_callback(void* /*NotUsed*/, int argc, char** argv, char** azColName) {
  for (int i = 0; i < argc; ++i) {
    PrintColumn(azColName[i], argv[i]);
    // Without memory for its copy, nothing is kept for this value.
    if (argv[i] != nullptr) CallNoThrow([&] { dp_list.emplace_back(argv[i]); });
  }
  Trace("\n");
  return 0;
}

}  // namespace brenmoor

using namespace brenmoor;

namespace {

bool Initialize(const char* pWorkdir, Handler_List_t* pLoaderList, void* pLogHandle) {
  // A second start without a teardown would orphan the running worker; the
  // worker itself (the publish callback) cannot start another.
  if (OnWorkerThread() || g_SendBatchContex.threadHandler.joinable()) return false;
  // Calls that race the start find either no run or the whole one.
  GateLock gate(g_run_gate);
  const uint64_t start = GetClock().NowSeconds();
  std::string workdir = pWorkdir != nullptr ? pWorkdir : "";
  // The file names are appended to the folder: one given without its final
  // "/" still means that folder.
  if (!workdir.empty() && workdir.back() != '/') workdir += '/';
  // A new run after a teardown in the same process may replay again.
  bUninit = false;
  g_clock_stepped = false;

  // The log first, so that a bad or refused settings file can be logged.
  g_BrenmoorLog = pLogHandle;
  CheckWorkFolder(workdir);
  ReadSettings(workdir);
  dp_list.clear();
  db_path = workdir + "brenmoor.db";
  DeriveLimits(start);

  std::printf("Brenmoor_Initialize\n");
  LOG_NORMAL("Brenmoor - limit_duration:%llu limit_size:%lf brenmoor_keep60:%d\n",
             static_cast<unsigned long long>(limit_duration), limit_size, brenmoor_keep60 ? 1 : 0);

  if (pLoaderList == nullptr || pLoaderList->items == nullptr ||
      pLoaderList->items->pHandlerInfo == nullptr ||
      pLoaderList->items->pHandlerInfo->agentInfo == nullptr) {
    return false;
  }
  const char* dev_id = pLoaderList->items->pHandlerInfo->agentInfo->devId;
  DevID.assign(dev_id, strnlen(dev_id, sizeof pLoaderList->items->pHandlerInfo->agentInfo->devId));

  if (brenmoor_keepstore) {
    StartWait(gate);
    if (!OpenKeptStore(start)) return false;
  } else if (!OpenFreshStore(gate)) {
    return false;
  }

  g_stats.Attach(brenmoor_keepstore);
  g_pLoaderList = pLoaderList;
  AddHandler(pLoaderList);
  if (brenmoor_keepstore) AttachOutageRecord();

  return StartWorker();
}

}  // namespace

extern "C" bool Brenmoor_Initialize(char* pWorkdir, Handler_List_t* pLoaderList, void* pLogHandle) {
  bool ready = false;
  bool started_before = true;
  CallNoThrow([&] {
    started_before = OnWorkerThread() || g_SendBatchContex.threadHandler.joinable();
    ready = Initialize(pWorkdir, pLoaderList, pLogHandle);
  });
  // A start that failed leaves no open store, lock or handler behind (but a
  // refused second start leaves the running one alone).
  if (!ready && !started_before) CallNoThrow(ReleaseRun);
  return ready;
}

extern "C" void Brenmoor_Uninitialize(void) {
  CallNoThrow([] {
    std::printf("Brenmoor_Uninitialize()\n");
    if (OnWorkerThread()) {
      // From the publish callback: the worker cannot wait for itself, and the
      // pass still uses the store. Stop replaying; the worker ends once the
      // callback returns, and a call from a host thread tears down.
      LOG_ERROR(
          "Brenmoor - Brenmoor_Uninitialize called from the publish callback: "
          "replay stopped, call it again from a host thread to tear down\n");
      bUninit = true;
      g_SendBatchContex.isThreadRunning = false;
      return;
    }
    BeginTeardown();
    StopWorker();
    ReleaseRun();
  });
}

extern "C" void Brenmoor_SetFuncCB(PUBLISHCB g_publishCB) { publish_CB = g_publishCB; }

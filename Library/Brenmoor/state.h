// The library's module state, shared by its parts, and its internal records.
// Everything here is internal: only the functions of Brenmoor.h are exported.
#ifndef BRENMOOR_STATE_H_
#define BRENMOOR_STATE_H_

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Brenmoor.h"
#include "Log.h"
#include "sql.h"

struct cJSON;

namespace brenmoor {

// One capability of the replay window: where collection found its row, and
// how many of the window's reports refer to it. Publishing reads the texts
// from the store, a group at a time, so that a pass holds one group whatever
// the window's size.
struct Batch_Info {
  std::string Name;
  int CapID = -1;            // -1 until its row has been read
  sqlite3_int64 CapRow = 0;  // the rowid of its row; 0 while unfilled
  int RepCount = 0;          // report slots: the reports collection counted
  // The rowid of the last of them: a later row was recorded after collection.
  sqlite3_int64 LastRow = INT64_MIN;
  sqlite3_int64 SentRow = INT64_MIN;  // the rowid of the last report read to publish
  int NextIndex = 0;                  // next report slot to publish

  int RepNum() const { return RepCount; }
};

struct Batch {
  std::vector<Batch_Info> bi;
  size_t first_unfilled = 0;  // every entry before it is filled
  int CapNum() const { return static_cast<int>(bi.size()); }
};

struct Handler_Cap_Info {
  int CapID = -1;
  // Guards CapID and RepID, and a report's whole recording.
  std::mutex mux;
};

// A handler's report statements, prepared at its first report and kept:
// at the storage limit every report runs them. Used only under cap.mux.
struct ReportStatements {
  explicit ReportStatements(const std::string& handler);
  Statement insert;
  // The rows oldest first (TS, then rowid), read until one may give way:
  // all, those below a TS, those above a TS.
  Statement oldest;
  Statement oldest_below;
  Statement oldest_above;
  Statement overwrite_row;  // the row that was shown
  // When showing failed, the overwrite finds the row itself.
  Statement overwrite_oldest;
  Statement overwrite_oldest_before;
  // Room in a full store: the oldest rows but one, at most a given number.
  Statement delete_oldest;
  Statement delete_oldest_before;
  Statement delete_row;  // a report that gave way after all
};

struct Handler_Rep_Info {
  // Written under cap.mux; read without it for the recording marks of a
  // loss or a reconnection.
  std::atomic<int> RepID{-1};
  // The latest report whose outcome the totals count (saved with them, so
  // that a start after a kill knows which reports the saved totals miss).
  std::atomic<int> counted{-1};
  std::optional<ReportStatements> statements;
};

constexpr size_t kHandlerNameSize = 260;

// One registered handler. Complete before it is linked; never moved.
struct Brenmoor_Handler_Info {
  std::string Name;
  Handler_Cap_Info cap;
  Handler_Rep_Info rep;
  Batch batch;  // touched only by the worker, and by teardown after it
  std::atomic<Brenmoor_Handler_Info*> next{nullptr};
};

struct thread_context_t {
  std::thread threadHandler;
  std::atomic<bool> isThreadRunning{false};
  // Held while a packet is handed to the host; teardown takes it to begin,
  // so that no packet leaves once teardown has begun.
  std::mutex publishing;
  // A host that exits, or unloads the library, without tearing down: stop
  // the worker before the state it uses goes away.
  ~thread_context_t();
};

// A text set at most once while the library runs (the two topics), with a
// fallback until then (the kept store's topic of an earlier run).
class OnceText {
 public:
  // Keeps a copy of text unless a text is set already; null is ignored.
  // True when this call set it.
  bool SetOnce(const char* text);
  // Used while no text is set; set at most once, like the text.
  void SetFallback(const char* text);
  // The text, or else the fallback, or null.
  const char* get() const;
  // The text set in this run, or null.
  const char* own() const;
  void Reset();
  ~OnceText() { Reset(); }

 private:
  static bool SetIn(std::atomic<std::string*>& slot, const char* text);
  std::atomic<std::string*> text_{nullptr};
  std::atomic<std::string*> fallback_{nullptr};
};

// The one connection, closed by its owner at teardown.
struct SqliteCloser {
  void operator()(sqlite3* handle) const { sqlite3_close_v2(handle); }
};
using Database = std::unique_ptr<sqlite3, SqliteCloser>;

// ---- Module state ---------------------------------------------------------

extern std::atomic<PUBLISHCB> publish_CB;
extern Database db;
extern std::string db_path;  // empty when not built
extern std::atomic<LOGHANDLE> g_BrenmoorLog;
extern thread_context_t g_SendBatchContex;
extern std::vector<std::string> dp_list;

extern double brenmoor_filesize;  // MB
extern int brenmoor_duration;     // hours
extern bool brenmoor_keep60;
extern bool brenmoor_keepstore;  // setting "KeepStore": the store is kept across starts
extern double limit_size;        // bytes; 0 selects the age limit
extern uint64_t limit_duration;  // ms
// The age limit counts the time the store has existed on the steady clock,
// shown as wall times: the store reaches it when the wall time at start,
// moved on by the steady clock (StoreClockMs), reaches limit_time.
extern uint64_t limit_time;    // ms: start + limit_duration - the age carried in
extern uint64_t start_ms;      // the wall clock at start
extern uint64_t start_steady;  // the steady clock at start, seconds
extern std::atomic<double> file_size;
extern std::atomic<uint64_t> file_duration;

extern std::string DevID;
extern OnceText CapTopic;
extern OnceText RepTopic;

extern std::atomic<bool> bUninit;
// The connection and the owed outage: g_connection (connection_state.h).

extern std::atomic<Brenmoor_Handler_Info*> g_handler_list;
// Owns the registry's records (the list links are views into them).
// Appended under g_registry_mutex, which serializes registrations.
extern std::vector<std::unique_ptr<Brenmoor_Handler_Info>> g_handler_records;
extern std::mutex g_registry_mutex;
extern Handler_List_t* g_pLoaderList;
// Loader names that cannot be used (empty, too long, a twin in letter case),
// reported once. Under g_registry_mutex.
extern std::set<std::string> g_refused_names;

// Nothing may throw through the C boundary or through SQLite's callbacks.
// Memory exhaustion is the only exception the library can meet; the call
// then ends as if it had failed.
template <typename F>
void CallNoThrow(F&& f) noexcept {
  try {
    f();
  } catch (...) {
  }
}

// ---- Operations shared between the parts ----------------------------------

// Registry.
bool SameNameIgnoringCase(const char* a, const char* b);  // ASCII, as SQLite's names
bool AddHandler(Handler_List_t* pLoaderList);
Brenmoor_Handler_Info* GetHandlers(const char* name);
// Whether the host's loader list names this handler with a name it can use
// (registered or not).
bool InLoaderList(const char* name);
Brenmoor_Handler_Info* GetLastHandler();
void ReleaseHandlers();

// Store lifecycle.
// Opens db_path into db; reports a failure the house way.
bool OpenDatabase();
int Drop_callback(void* NotUsed, int argc, char** argv, char** azColName);

// The kept store (kept_store.cpp): opened when sound, otherwise moved aside
// and made afresh; the age limit counts from its creation. False when no
// store could be opened.
bool OpenKeptStore(uint64_t start);
// Continues a handler's counters after the ids stored in its tables.
void RestoreCounters(Brenmoor_Handler_Info& h);

// The kept store's record of the owed outage and of the store's age
// (outage.cpp): carries an owed outage of an earlier run into the connection
// state, and records from then on what is owed whenever it changes.
void AttachOutageRecord();
void SyncOutageRecord();
// Adds the mark of a handler registered during the recorded outage, so that
// a run after a restart still replays what it recorded then.
void SaveOutageMark(const std::string& handler, int rep_id);
// Keeps a topic set in this run ("cap_topic" or "rep_topic"), so that a run
// after a restart replays a carried outage before its host sends anything.
void SaveTopic(const char* key, const char* topic);
// The store was emptied in place (found corrupt): the record, the outage's
// marks and the topics are written into it again.
void RewriteOutageRecord();
void SyncStoreAge();  // every ten minutes of running at most
void DetachOutageRecord();
// The wall time at start moved on by the steady clock: immune to steps.
uint64_t StoreClockMs();
// Whether the wall clock was seen stepped since the start (against the
// steady clock), or the kept store holds reports stamped in its future:
// from then on rotation may no longer trust opTS alone.
extern std::atomic<bool> g_clock_stepped;
// Notes a step of more than a minute; cheap (two clock reads).
void NoteClockStep();

// Message header and recording.
bool ParseCapability(const char* cap, char* handlerName, uint64_t* ts);
cJSON* FindeJSONNode(cJSON* node, const char* name);
int Get_Rotate_callback(void* context, int argc, char** argv, char** azColName);

// Replay worker and one pass.
void* SendBatchThreadStart(void* args);
bool OnWorkerThread();
void Brenmoor_Send_Batch();
// Publishes the entries collected, every report of each capability up to the
// last one counted (whatever the window), and the pause after the last group;
// true when it published to its end.
bool Wrap_Send_Batch();
// Runs hook on the worker between a handler's capability and report reads.
void SetCollectionHookForTesting(void (*hook)());
// Runs hook at named points of recording: "cap numbered" (under the
// handler's lock, before the capability is stored), "rep shown" (the row to
// overwrite was chosen) and "handler linked" (a new handler is visible in
// the registry, its lock held).
void SetRecordingHookForTesting(void (*hook)(const char* point));
void RecordingHook(const char* point);
int Count_Cap_callback(void* context, int argc, char** argv, char** azColName);
int Get_Cap_callback(void* context, int argc, char** argv, char** azColName);
int Count_Rep_callback(void* context, int argc, char** argv, char** azColName);
int Get_Rep_callback(void* context, int argc, char** argv, char** azColName);

}  // namespace brenmoor

#endif  // BRENMOOR_STATE_H_

// The handler registry of a run: one record and two tables per handler of the
// host's loader list, the names refused, the device id and the two topics.
// Appends are serialized by the registry's lock; lookups and walks take no lock
// and see either the old tail or a complete new record.
#ifndef BRENMOOR_REGISTRY_H_
#define BRENMOOR_REGISTRY_H_

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Brenmoor.h"
#include "connection_state.h"
#include "handler.h"

namespace brenmoor {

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

class Registry {
 public:
  // The run's loader list and device id, set by the start before any
  // handler is added; constant afterwards.
  Handler_List_t* g_pLoaderList = nullptr;
  std::string DevID;
  OnceText CapTopic;
  OnceText RepTopic;
  // The kept store's record of the owed outage (set by the start when the
  // store is kept): takes the mark of a handler registered during it.
  void (*save_outage_mark)(const std::string& handler, int rep_id) = nullptr;

  // Appends a record for every handler of the list that has none yet (and
  // its tables). False only when memory ran out.
  bool AddHandler(Handler_List_t* pLoaderList);
  Brenmoor_Handler_Info* Find(const char* name) const;
  Brenmoor_Handler_Info* First() const { return list_.load(std::memory_order_acquire); }
  Brenmoor_Handler_Info* Last() const;
  // Whether the host's loader list names this handler with a name it can use
  // (registered or not).
  bool InLoaderList(const char* name);
  // Every handler's latest report id.
  RecordingMarks Marks() const;
  // Drops every record (teardown, after the worker and the store are gone).
  void Release();

 private:
  void AddNewHandlers(Handler_List_t* pLoaderList);
  const char* Unusable(const std::string& name, size_t field_size) const;

  std::atomic<Brenmoor_Handler_Info*> list_{nullptr};
  // Serializes registrations; guards records_ and refused_.
  std::mutex mu_;
  // Owns the records (the list links are views into them).
  std::vector<std::unique_ptr<Brenmoor_Handler_Info>> records_;
  // Loader names that cannot be used (empty, too long, a twin in letter case),
  // reported once.
  std::set<std::string> refused_;
};

// The registry of the run the caller is in (an exported call inside the run's
// gate, the worker, a start or a teardown).
Registry& TheRegistry();

// A handler's two tables and index, both or neither; *full tells whether a
// full disk kept them from being made.
bool CreateTables(const std::string& name, bool* full = nullptr);

// Runs hook at named points of recording: "cap numbered" (under the
// handler's lock, before the capability is stored), "rep shown" (the row to
// overwrite was chosen) and "handler linked" (a new handler is visible in
// the registry, its lock held).
void SetRecordingHookForTesting(void (*hook)(const char* point));
void RecordingHook(const char* point);

bool SameNameIgnoringCase(const char* a, const char* b);  // ASCII, as SQLite's names
// The running registry's record of a handler, or null.
Brenmoor_Handler_Info* GetHandlers(const char* name);

}  // namespace brenmoor

#endif  // BRENMOOR_REGISTRY_H_

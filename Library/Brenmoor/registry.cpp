#include "registry.h"

#include <cstring>

#include "clock.h"
#include "connection_state.h"
#include "log.h"
#include "no_throw.h"
#include "settings.h"
#include "sql.h"
#include "store.h"

namespace brenmoor {

namespace {

std::atomic<void (*)(const char*)> g_recording_hook{nullptr};

void RestoreCounters(Brenmoor_Handler_Info& h);

// Both tables with their schema, plus the report table's index on TS: at the
// storage limit every report looks up the oldest row, which must not scan. A
// kept store may hold them already.
bool CreateBothTables(const std::string& name, bool* full) {
  const bool kept = TheSettings().brenmoor_keepstore;
  const std::string create = kept ? "create table if not exists " : "create table ";
  const std::string index = kept ? "create index if not exists " : "create index ";
  const std::string cap_table = TableName(name, "_Cap");
  SqlStatus st = Exec(create + cap_table +
                      "(CapID int, TS varchar(65535), Name varchar(65535), "
                      "Str varchar(65535), Result int);");
  if (!st.ok()) {
    *full = st.full();
    REPORT_SQL_ERROR(st, "Brenmoor - create Cap table - SQL error: %s\n");
    return false;
  }
  LOG_NORMAL("Brenmoor - create %s Cap table - Successful\n", name.c_str());

  const std::string rep_table = TableName(name, "_Rep");
  st = Exec(create + rep_table +
            "(RepID int ,RCapID int, TS varchar(65535), Name varchar(65535), "
            "Str varchar(65535), Result int);" +
            index + TableName(name, "_Rep_TS") + " on " + rep_table + "(TS);");
  if (!st.ok()) {
    *full = st.full();
    REPORT_SQL_ERROR(st, "Brenmoor - create Rep table - SQL error: %s\n");
    return false;
  }
  LOG_NORMAL("Brenmoor - create %s Rep table - Successful\n", name.c_str());
  return true;
}

}  // namespace

// Both tables or neither: a handler left half made (a full disk between the
// two) would fail at its first table at every later attempt. The connection
// is held throughout, so that no other thread's statement joins the
// savepoint and is rolled back with it.
bool CreateTables(const std::string& name, bool* full) {
  sqlite3* const db = Connection();
  if (db == nullptr) return false;
  bool no_space = false;
  bool made = false;
  {
    ConnectionLock hold(db);
    Exec("savepoint create_tables;");
    if (!CreateBothTables(name, &no_space)) {
      // (The statement's own status says whether the disk was full: the
      // full-disk hook has run statements since.)
      Exec("rollback to create_tables; release create_tables;");
    } else {
      // The commit itself can find the disk full.
      const SqlStatus st = Exec("release create_tables;");
      made = st.ok();
      if (!made) {
        REPORT_SQL_ERROR(st, "Brenmoor - create %s tables - SQL error: %s\n", name.c_str());
        no_space = st.full();
        Exec("rollback;");
      }
    }
  }
  if (full != nullptr) *full = no_space;
  return made;
}

// Why a loader name cannot name a handler, or null when it can. SQLite's
// table names ignore ASCII letter case, so a twin in case would find the
// first one's tables.
const char* Registry::Unusable(const std::string& name, size_t field_size) const {
  if (name.empty()) return "empty name";
  if (name.size() >= field_size) return "name not terminated within its field";
  for (Brenmoor_Handler_Info* h = First(); h != nullptr;
       h = h->next.load(std::memory_order_acquire)) {
    if (SameNameIgnoringCase(h->Name.c_str(), name.c_str()))
      return "differs only in case from a registered handler";
  }
  return nullptr;
}

// Appends a record for every handler of the list that has none yet. A name
// that cannot be used is skipped, reported once; a handler whose tables
// cannot be made is skipped until the next scan. Either way the handlers
// after it are registered.
void Registry::AddNewHandlers(Handler_List_t* pLoaderList) {
  Brenmoor_Handler_Info* tail = Last();
  int index = 0;
  // The usable names met so far in the list: one whose tables could not be
  // made this time keeps its place from a twin later in the list, which
  // would otherwise take it for good.
  std::vector<std::string> earlier;
  for (Handler_Loader_Interface* item = pLoaderList->items; item != nullptr;
       item = item->next, ++index) {
    if (item->pHandlerInfo == nullptr) continue;
    // The host's field holds at most 31 characters; never read past it.
    const char* field = item->pHandlerInfo->Name;
    const std::string name(field, strnlen(field, sizeof item->pHandlerInfo->Name));
    if (Find(name.c_str()) != nullptr) {
      earlier.push_back(name);
      continue;
    }
    if (refused_.count(name) != 0) continue;
    const char* why = Unusable(name, sizeof item->pHandlerInfo->Name);
    for (size_t i = 0; why == nullptr && i < earlier.size(); ++i) {
      if (SameNameIgnoringCase(earlier[i].c_str(), name.c_str()))
        why = "differs only in case from a handler earlier in the list";
    }
    if (why != nullptr) {
      refused_.insert(name);
      LOG_ERROR("Brenmoor - loader item %d, handler \"%s\": %s, not registered\n", index,
                name.c_str(), why);
      continue;
    }
    earlier.push_back(name);

    // Memory first: a handler whose record cannot be had gets no tables.
    auto record = std::make_unique<Brenmoor_Handler_Info>();
    record->Name = name;
    records_.reserve(records_.size() + 1);
    bool full = false;
    if (!CreateTables(name, &full)) {
      if (full) TheStore().disk_full.Enter();  // its messages are dropped for want of space
      continue;
    }
    if (TheSettings().brenmoor_keepstore) RestoreCounters(*record);

    Brenmoor_Handler_Info* added = record.get();
    records_.push_back(std::move(record));  // room was reserved
    {
      // A host thread that finds the handler once it is linked numbers its
      // first report only after the owed outage took the handler's mark, so
      // that report belongs to the outage by recording order.
      std::lock_guard<std::mutex> numbering(added->cap.mux);
      if (tail == nullptr) {
        list_.store(added, std::memory_order_release);
      } else {
        tail->next.store(added, std::memory_order_release);
      }
      RecordingHook("handler linked");
      if (g_connection.Registered(added->Name, added->rep.RepID) && save_outage_mark != nullptr) {
        save_outage_mark(added->Name, added->rep.RepID);
      }
    }
    tail = added;
  }
}

namespace {

// Continues a handler's counters after the ids stored in its tables (a kept
// store).
void RestoreCounters(Brenmoor_Handler_Info& h) {
  const std::string cap = TableName(h.Name, "_Cap");
  const std::string rep = TableName(h.Name, "_Rep");
  const char* valid = " between 0 and 2147483646";
  h.rep.RepID = LatestStoredId("select RepID from " + rep + " where RepID" + valid);
  // Reports name the capability in force even when its row is gone.
  h.cap.CapID = LatestStoredId("select CapID from " + cap + " where CapID" + valid +
                               " union all select RCapID from " + rep + " where RCapID" + valid);
  LOG_NORMAL("Brenmoor - kept %s tables - CapID %d RepID %d\n", h.Name.c_str(), h.cap.CapID,
             h.rep.RepID.load());
  h.rep.counted = h.rep.RepID.load();
  h.cap.counted = h.cap.CapID;
  // Reports stamped more than a minute ahead of the clock now (it stepped
  // back since), or by a clock far from it (of another length: a boot at
  // 1970): their order by opTS is not the order they were recorded in.
  // Reports without opTS (0) tell nothing of the clock.
  const uint64_t now_ms = GetClock().NowSeconds() * 1000;
  for (const char* order : {"desc", "asc"}) {
    SqlStatus st;
    const std::vector<std::string> ts =
        Column("select TS from " + rep + " where TS is not null and TS <> '0' order by TS " +
                   order + " limit 1;",
               &st);
    if (!st.ok() || ts.empty()) continue;
    const uint64_t at = std::strtoull(ts[0].c_str(), nullptr, 10);
    if (at > now_ms + 60000 || ts[0].size() != std::to_string(now_ms).size()) {
      TheStore().SetClockStepped();
    }
  }
}

}  // namespace

bool Registry::AddHandler(Handler_List_t* pLoaderList) {
  if (pLoaderList == nullptr) return true;
  // Two host threads that miss the same name at once must not both append it.
  std::lock_guard<std::mutex> lock(mu_);
  bool done = false;
  CallNoThrow([&] {
    AddNewHandlers(pLoaderList);
    done = true;
  });
  return done;
}

bool Registry::InLoaderList(const char* name) {
  if (name == nullptr || g_pLoaderList == nullptr) return false;
  std::lock_guard<std::mutex> lock(mu_);
  if (refused_.count(name) != 0) return false;  // a name it cannot use
  for (Handler_Loader_Interface* item = g_pLoaderList->items; item != nullptr; item = item->next) {
    if (item->pHandlerInfo == nullptr) continue;
    const char* field = item->pHandlerInfo->Name;
    if (std::string(field, strnlen(field, sizeof item->pHandlerInfo->Name)) == name) return true;
  }
  return false;
}

bool SameNameIgnoringCase(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    unsigned char ca = static_cast<unsigned char>(*a), cb = static_cast<unsigned char>(*b);
    if (ca >= 'A' && ca <= 'Z') ca = static_cast<unsigned char>(ca - 'A' + 'a');
    if (cb >= 'A' && cb <= 'Z') cb = static_cast<unsigned char>(cb - 'A' + 'a');
    if (ca != cb) return false;
  }
  return *a == *b;
}

Brenmoor_Handler_Info* Registry::Find(const char* name) const {
  if (name == nullptr) return nullptr;
  for (Brenmoor_Handler_Info* h = First(); h != nullptr;
       h = h->next.load(std::memory_order_acquire)) {
    if (h->Name == name) return h;
  }
  return nullptr;
}

Brenmoor_Handler_Info* GetHandlers(const char* name) { return TheRegistry().Find(name); }

RecordingMarks Registry::Marks() const {
  RecordingMarks marks;
  for (Brenmoor_Handler_Info* h = First(); h != nullptr;
       h = h->next.load(std::memory_order_acquire)) {
    marks[h->Name] = h->rep.RepID.load();
  }
  return marks;
}

Brenmoor_Handler_Info* Registry::Last() const {
  Brenmoor_Handler_Info* h = First();
  if (h == nullptr) return nullptr;
  for (Brenmoor_Handler_Info* next; (next = h->next.load(std::memory_order_acquire)) != nullptr;) {
    h = next;
  }
  return h;
}

void Registry::Release() {
  std::lock_guard<std::mutex> lock(mu_);
  list_.store(nullptr);
  records_.clear();
  refused_.clear();  // each record releases its lock and replay data
}

bool OnceText::SetIn(std::atomic<std::string*>& slot, const char* text) {
  if (text == nullptr || slot.load() != nullptr) return false;
  auto copy = std::make_unique<std::string>(text);
  std::string* expected = nullptr;
  if (!slot.compare_exchange_strong(expected, copy.get())) return false;
  copy.release();
  return true;
}

bool OnceText::SetOnce(const char* text) { return SetIn(text_, text); }

void OnceText::SetFallback(const char* text) { SetIn(fallback_, text); }

const char* OnceText::own() const {
  const std::string* text = text_.load();
  return text != nullptr ? text->c_str() : nullptr;
}

const char* OnceText::get() const {
  if (const char* text = own()) return text;
  const std::string* fallback = fallback_.load();
  return fallback != nullptr ? fallback->c_str() : nullptr;
}

void OnceText::Reset() {
  std::unique_ptr<std::string>(text_.exchange(nullptr));
  std::unique_ptr<std::string>(fallback_.exchange(nullptr));
}

void SetRecordingHookForTesting(void (*hook)(const char* point)) { g_recording_hook = hook; }

void RecordingHook(const char* point) {
  if (void (*hook)(const char*) = g_recording_hook.load()) hook(point);
}

}  // namespace brenmoor

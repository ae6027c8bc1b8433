// The handler registry: one record and two tables per handler of the host's
// loader list. Appends are serialized; lookups and walks take no lock and see
// either the old tail or a complete new record.
#include <cstring>

#include "connection_state.h"
#include "disk_full.h"
#include "kept_store.h"
#include "log.h"
#include "sql.h"
#include "state.h"

namespace brenmoor {

namespace {

// Both tables with their schema, plus the report table's index on TS: at the
// storage limit every report looks up the oldest row, which must not scan. A
// kept store may hold them already.
bool CreateBothTables(const std::string& name) {
  const std::string create = brenmoor_keepstore ? "create table if not exists " : "create table ";
  const std::string index = brenmoor_keepstore ? "create index if not exists " : "create index ";
  const std::string cap_table = TableName(name, "_Cap");
  SqlStatus st = Exec(create + cap_table +
                      "(CapID int, TS varchar(65535), Name varchar(65535), "
                      "Str varchar(65535), Result int);");
  if (!st.ok()) {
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
  if (!db) return false;
  bool no_space = false;
  bool made = false;
  {
    ConnectionLock hold(db.get());
    Exec("savepoint create_tables;");
    if (!CreateBothTables(name)) {
      // Still under the connection's lock: the error is this attempt's.
      no_space = (sqlite3_errcode(db.get()) & 0xff) == SQLITE_FULL;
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

namespace {

// Why a loader name cannot name a handler, or null when it can. SQLite's
// table names ignore ASCII letter case, so a twin in case would find the
// first one's tables.
const char* Unusable(const std::string& name, size_t field_size) {
  if (name.empty()) return "empty name";
  if (name.size() >= field_size) return "name not terminated within its field";
  for (Brenmoor_Handler_Info* h = g_handler_list.load(std::memory_order_acquire); h != nullptr;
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
void AddNewHandlers(Handler_List_t* pLoaderList) {
  Brenmoor_Handler_Info* tail = GetLastHandler();
  int index = 0;
  for (Handler_Loader_Interface* item = pLoaderList->items; item != nullptr;
       item = item->next, ++index) {
    if (item->pHandlerInfo == nullptr) continue;
    // The host's field holds at most 31 characters; never read past it.
    const char* field = item->pHandlerInfo->Name;
    const std::string name(field, strnlen(field, sizeof item->pHandlerInfo->Name));
    if (GetHandlers(name.c_str()) != nullptr || g_refused_names.count(name) != 0) continue;
    if (const char* why = Unusable(name, sizeof item->pHandlerInfo->Name)) {
      g_refused_names.insert(name);
      LOG_ERROR("Brenmoor - loader item %d, handler \"%s\": %s, not registered\n", index,
                name.c_str(), why);
      continue;
    }

    // Memory first: a handler whose record cannot be had gets no tables.
    auto record = std::make_unique<Brenmoor_Handler_Info>();
    record->Name = name;
    g_handler_records.reserve(g_handler_records.size() + 1);
    bool full = false;
    if (!CreateTables(name, &full)) {
      if (full) g_disk_full.Enter();  // its messages are dropped for want of space
      continue;
    }
    if (brenmoor_keepstore) RestoreCounters(*record);

    Brenmoor_Handler_Info* added = record.get();
    g_handler_records.push_back(std::move(record));  // room was reserved
    {
      // A host thread that finds the handler once it is linked numbers its
      // first report only after the owed outage took the handler's mark, so
      // that report belongs to the outage by recording order.
      std::lock_guard<std::mutex> numbering(added->cap.mux);
      if (tail == nullptr) {
        g_handler_list.store(added, std::memory_order_release);
      } else {
        tail->next.store(added, std::memory_order_release);
      }
      RecordingHook("handler linked");
      if (g_connection.Registered(added->Name, added->rep.RepID) && brenmoor_keepstore) {
        SaveOutageMark(added->Name, added->rep.RepID);
      }
    }
    tail = added;
  }
}

}  // namespace

bool AddHandler(Handler_List_t* pLoaderList) {
  if (pLoaderList == nullptr) return true;
  // Two host threads that miss the same name at once must not both append it.
  std::lock_guard<std::mutex> lock(g_registry_mutex);
  bool done = false;
  CallNoThrow([&] {
    AddNewHandlers(pLoaderList);
    done = true;
  });
  return done;
}

bool InLoaderList(const char* name) {
  if (name == nullptr || g_pLoaderList == nullptr) return false;
  std::lock_guard<std::mutex> lock(g_registry_mutex);
  if (g_refused_names.count(name) != 0) return false;  // a name it cannot use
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

Brenmoor_Handler_Info* GetHandlers(const char* name) {
  if (name == nullptr) return nullptr;
  for (Brenmoor_Handler_Info* h = g_handler_list.load(std::memory_order_acquire); h != nullptr;
       h = h->next.load(std::memory_order_acquire)) {
    if (h->Name == name) return h;
  }
  return nullptr;
}

Brenmoor_Handler_Info* GetLastHandler() {
  Brenmoor_Handler_Info* h = g_handler_list.load(std::memory_order_acquire);
  if (h == nullptr) return nullptr;
  for (Brenmoor_Handler_Info* next; (next = h->next.load(std::memory_order_acquire)) != nullptr;) {
    h = next;
  }
  return h;
}

void ReleaseHandlers() {
  std::lock_guard<std::mutex> lock(g_registry_mutex);
  g_handler_list.store(nullptr);
  g_handler_records.clear();
  g_refused_names.clear();  // each record releases its lock and replay data
}

}  // namespace brenmoor

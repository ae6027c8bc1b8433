#include "run.h"

#include <memory>

#include "sql.h"
#include "store_files.h"

namespace brenmoor {

namespace {

// Written only under the closed gate; a host that exits without a teardown
// destroys it with the library (its worker stops first).
std::unique_ptr<LibraryRun> g_run;

}  // namespace

RunGate g_run_gate;

LibraryRun* CurrentRun() { return g_run.get(); }

std::unique_ptr<LibraryRun> ReplaceRun(std::unique_ptr<LibraryRun> run) {
  g_run.swap(run);
  return run;
}

sqlite3* Connection() {
  LibraryRun* run = g_run.get();
  return run != nullptr ? run->store.db.get() : nullptr;
}

Store* OpenStore() {
  LibraryRun* run = g_run.get();
  return run != nullptr && run->store.db ? &run->store : nullptr;
}

SqlState* TheSqlState() {
  Store* store = OpenStore();
  return store != nullptr ? &store->sql : nullptr;
}

const std::string& StorePath() { return g_run->store.db_path; }

Store& TheStore() { return g_run->store; }
OutageRecord& TheOutageRecord() { return g_run->record; }
Registry& TheRegistry() { return g_run->registry; }
Worker& TheWorker() { return g_run->worker; }
const Settings& TheSettings() { return g_run->settings; }

}  // namespace brenmoor

#include "store_size.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>

#include "sql.h"
#include "store_files.h"

namespace brenmoor {
namespace {

// Prepared once per connection: every report in size mode runs them. Plain
// statics, so that an unloaded library leaves nothing behind; a host that
// exits without a teardown finalizes them against a connection that
// sqlite3_close_v2 keeps until then. Plain pragmas, not the table-valued
// ones: those prepare a statement of their own at every run.
Statement& PageCountStatement() {
  static Statement statement("PRAGMA page_count;");
  return statement;
}

Statement& FreePagesStatement() {
  static Statement statement("PRAGMA freelist_count;");
  return statement;
}

// Fixed once the store exists, so read once per connection (and again after
// the store was made afresh in place).
std::atomic<long long> page_size{0};

int ReadNumber(void* context, int argc, char** argv, char** /*azColName*/) {
  if (argc > 0 && argv[0] != nullptr) {
    *static_cast<long long*>(context) = std::strtoll(argv[0], nullptr, 10);
  }
  return 0;
}

}  // namespace

namespace {

// The page size, read once.
std::optional<long long> PageSize() {
  long long size = page_size.load();
  if (size <= 0) {
    if (!Run("PRAGMA page_size;", {}, ReadNumber, &size).ok() || size <= 0) return std::nullopt;
    page_size = size;
  }
  return size;
}

}  // namespace

std::optional<double> MeasureStoreSize() {
  const std::optional<long long> size = PageSize();
  const std::optional<sqlite3_int64> pages = PageCountStatement().Integer();
  if (!size || !pages || *pages < 0) return std::nullopt;
  return static_cast<double>(*pages) * static_cast<double>(*size);
}

std::optional<double> MeasureStoreUsed() {
  sqlite3* const db = Connection();
  if (db == nullptr) return std::nullopt;
  ConnectionLock lock(db);  // both counts of one state
  const std::optional<long long> size = PageSize();
  const std::optional<sqlite3_int64> pages = PageCountStatement().Integer();
  const std::optional<sqlite3_int64> free = FreePagesStatement().Integer();
  if (!size || !pages || !free || *pages < *free) return std::nullopt;
  return static_cast<double>(*pages - *free) * static_cast<double>(*size);
}

double StoreLogBytes() {
  struct stat log;
  return ::stat((StorePath() + "-wal").c_str(), &log) == 0 ? static_cast<double>(log.st_size) : 0;
}

void ForgetStoreSize() {
  PageCountStatement().Finalize();
  FreePagesStatement().Finalize();
  page_size = 0;
}

void ForgetPageSize() { page_size = 0; }

}  // namespace brenmoor

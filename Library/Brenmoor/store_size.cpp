#include "store_size.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "sql.h"
#include "state.h"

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

namespace {

uint32_t BigEndian32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The pages that hold rows as the store's header tells them, without a
// statement. With a rollback journal (the default store) SQLite writes the
// first page at every commit that changes the page count or the free
// pages, so the file's header is current between statements: the page
// count at offset 28 (valid while the change counters at 24 and 92 agree),
// the free pages at 36, the page size at 16. Nothing with a write-ahead log
// (the kept store), whose file holds the last checkpoint's header.
std::optional<double> UsedFromHeader(sqlite3* handle) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(handle, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
      file == nullptr || file->pMethods == nullptr) {
    return std::nullopt;
  }
  unsigned char header[100];
  if (file->pMethods->xRead(file, header, sizeof header, 0) != SQLITE_OK) return std::nullopt;
  if (std::memcmp(header, "SQLite format 3", 16) != 0 || header[18] != 1 || header[19] != 1 ||
      BigEndian32(header + 24) != BigEndian32(header + 92)) {
    return std::nullopt;
  }
  const uint32_t pages = BigEndian32(header + 28);
  const uint32_t free = BigEndian32(header + 36);
  const uint32_t size = header[16] == 0 && header[17] == 1 ? 65536u : (header[16] << 8) | header[17];
  if (pages == 0 || free > pages || size < 512) return std::nullopt;
  return static_cast<double>(pages - free) * size;
}

}  // namespace

std::optional<double> MeasureStoreUsed() {
  if (!db) return std::nullopt;
  ConnectionLock lock(db.get());  // one state: no commit between the reads
  if (std::optional<double> used = UsedFromHeader(db.get())) return used;
  const std::optional<long long> size = PageSize();
  const std::optional<sqlite3_int64> pages = PageCountStatement().Integer();
  const std::optional<sqlite3_int64> free = FreePagesStatement().Integer();
  if (!size || !pages || !free || *pages < *free) return std::nullopt;
  return static_cast<double>(*pages - *free) * static_cast<double>(*size);
}

double StoreLogBytes() {
  struct stat log;
  return ::stat((db_path + "-wal").c_str(), &log) == 0 ? static_cast<double>(log.st_size) : 0;
}

void ForgetStoreSize() {
  PageCountStatement().Finalize();
  FreePagesStatement().Finalize();
  page_size = 0;
}

void ForgetPageSize() { page_size = 0; }

}  // namespace brenmoor

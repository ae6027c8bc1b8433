#include "store_size.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>

#include "sql.h"
#include "store.h"
#include "store_files.h"

namespace brenmoor {
namespace {

int ReadNumber(void* context, int argc, char** argv, char** /*azColName*/) {
  if (argc > 0 && argv[0] != nullptr) {
    *static_cast<long long*>(context) = std::strtoll(argv[0], nullptr, 10);
  }
  return 0;
}

// The open store's measure, or null.
SizeMeasure* TheMeasure() {
  Store* store = OpenStore();
  return store != nullptr ? &store->size_measure : nullptr;
}

// The page size, read once.
std::optional<long long> PageSize(SizeMeasure& measure) {
  long long size = measure.page_size.load();
  if (size <= 0) {
    if (!Run("PRAGMA page_size;", {}, ReadNumber, &size).ok() || size <= 0) return std::nullopt;
    measure.page_size = size;
  }
  return size;
}

// The store's page count and, when `with_free`, its free pages, both of one
// state. Read again only when a transaction changed the store since the last
// reading: the data version moves at every commit on the connection, VACUUM
// and table changes included; inside a transaction it does not, so there the
// counts are always read.
std::optional<SizeMeasure::Counts> ReadCounts(SizeMeasure& measure, bool with_free) {
  sqlite3* handle = Connection();
  ConnectionLock lock(handle);
  unsigned version = 0;
  const bool versioned =
      sqlite3_get_autocommit(handle) != 0 &&
      sqlite3_file_control(handle, "main", SQLITE_FCNTL_DATA_VERSION, &version) == SQLITE_OK;
  if (versioned && measure.last && measure.last->version == version &&
      (!with_free || measure.last->free)) {
    return measure.last;
  }
  SizeMeasure::Counts counts;
  counts.version = version;
  const std::optional<sqlite3_int64> pages = measure.page_count.Integer();
  if (!pages || *pages < 0) return std::nullopt;
  counts.pages = *pages;
  if (with_free) {
    counts.free = measure.free_pages.Integer();
    if (!counts.free || *counts.free < 0 || counts.pages < *counts.free) return std::nullopt;
  }
  if (versioned) {
    measure.last = counts;
  } else {
    measure.last.reset();
  }
  return counts;
}

}  // namespace

std::optional<double> MeasureStoreSize() {
  SizeMeasure* measure = TheMeasure();
  if (measure == nullptr) return std::nullopt;
  const std::optional<long long> size = PageSize(*measure);
  const std::optional<SizeMeasure::Counts> counts = ReadCounts(*measure, false);
  if (!size || !counts) return std::nullopt;
  return static_cast<double>(counts->pages) * static_cast<double>(*size);
}

std::optional<double> MeasureStoreUsed() {
  SizeMeasure* measure = TheMeasure();
  if (measure == nullptr) return std::nullopt;
  const std::optional<long long> size = PageSize(*measure);
  const std::optional<SizeMeasure::Counts> counts = ReadCounts(*measure, true);
  if (!size || !counts) return std::nullopt;
  return static_cast<double>(counts->pages - *counts->free) * static_cast<double>(*size);
}

double StoreLogBytes() {
  struct stat log;
  return ::stat((StorePath() + "-wal").c_str(), &log) == 0 ? static_cast<double>(log.st_size) : 0;
}

void ForgetStoreSize() {
  if (SizeMeasure* measure = TheMeasure()) {
    ConnectionLock lock(Connection());
    measure->page_count.Finalize();
    measure->free_pages.Finalize();
    measure->page_size = 0;
    measure->last.reset();
  }
}

void ForgetPageSize() {
  if (SizeMeasure* measure = TheMeasure()) {
    ConnectionLock lock(Connection());
    measure->page_size = 0;
    measure->last.reset();
  }
}

}  // namespace brenmoor

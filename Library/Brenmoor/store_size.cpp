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

}  // namespace

std::optional<double> MeasureStoreSize() {
  SizeMeasure* measure = TheMeasure();
  if (measure == nullptr) return std::nullopt;
  const std::optional<long long> size = PageSize(*measure);
  const std::optional<sqlite3_int64> pages = measure->page_count.Integer();
  if (!size || !pages || *pages < 0) return std::nullopt;
  return static_cast<double>(*pages) * static_cast<double>(*size);
}

std::optional<double> MeasureStoreUsed() {
  SizeMeasure* measure = TheMeasure();
  if (measure == nullptr) return std::nullopt;
  ConnectionLock lock(Connection());  // both counts of one state
  const std::optional<long long> size = PageSize(*measure);
  const std::optional<sqlite3_int64> pages = measure->page_count.Integer();
  const std::optional<sqlite3_int64> free = measure->free_pages.Integer();
  if (!size || !pages || !free || *pages < *free) return std::nullopt;
  return static_cast<double>(*pages - *free) * static_cast<double>(*size);
}

double StoreLogBytes() {
  struct stat log;
  return ::stat((StorePath() + "-wal").c_str(), &log) == 0 ? static_cast<double>(log.st_size) : 0;
}

void ForgetStoreSize() {
  if (SizeMeasure* measure = TheMeasure()) {
    measure->page_count.Finalize();
    measure->free_pages.Finalize();
    measure->page_size = 0;
  }
}

void ForgetPageSize() {
  if (SizeMeasure* measure = TheMeasure()) measure->page_size = 0;
}

}  // namespace brenmoor

#include "store_size.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>

#include "sql.h"
#include "store_files.h"

namespace brenmoor {
namespace {

// Prepared once per connection: every report in size mode runs it. A plain
// static, so that an unloaded library leaves nothing behind; a host that
// exits without a teardown finalizes it against a connection that
// sqlite3_close_v2 keeps until then.
Statement& PageCountStatement() {
  static Statement statement("PRAGMA page_count;");
  return statement;
}

// The pages that hold rows, without the free ones a deletion left: the store
// reuses those before it grows, so they do not count against the limit.
Statement& UsedBytesStatement() {
  static Statement statement(
      "select (page_count - freelist_count) * page_size"
      " from pragma_page_count(), pragma_freelist_count(), pragma_page_size();");
  return statement;
}

// Fixed once the store exists, so read once per connection.
std::atomic<long long> page_size{0};

int ReadNumber(void* context, int argc, char** argv, char** /*azColName*/) {
  if (argc > 0 && argv[0] != nullptr) {
    *static_cast<long long*>(context) = std::strtoll(argv[0], nullptr, 10);
  }
  return 0;
}

}  // namespace

std::optional<double> MeasureStoreSize() {
  long long size = page_size.load();
  if (size <= 0) {
    if (!Run("PRAGMA page_size;", {}, ReadNumber, &size).ok() || size <= 0) return std::nullopt;
    page_size = size;
  }
  long long pages = -1;
  if (!PageCountStatement().Run({}, ReadNumber, &pages).ok() || pages < 0) return std::nullopt;
  return static_cast<double>(pages) * static_cast<double>(size);
}

std::optional<double> MeasureStoreUsed() {
  long long used = -1;
  if (!UsedBytesStatement().Run({}, ReadNumber, &used).ok() || used < 0) return std::nullopt;
  return static_cast<double>(used);
}

double StoreLogBytes() {
  struct stat log;
  return ::stat((StorePath() + "-wal").c_str(), &log) == 0 ? static_cast<double>(log.st_size) : 0;
}

void ForgetStoreSize() {
  PageCountStatement().Finalize();
  UsedBytesStatement().Finalize();
  page_size = 0;
}

}  // namespace brenmoor

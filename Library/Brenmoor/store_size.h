// The size of the open store, measured on the connection itself (page count
// times page size), so that it stays right for a file that was removed or
// renamed while open, and in any journal mode.
#ifndef BRENMOOR_STORE_SIZE_H_
#define BRENMOOR_STORE_SIZE_H_

#include <atomic>
#include <optional>

#include "sql.h"

namespace brenmoor {

// What the measure keeps for one connection (the store owns it). Every report
// in size mode runs the two statements, so they are prepared once. Plain
// pragmas, not the table-valued ones: those prepare a statement of their own
// at every run. Either kind is compiled again at every run, so the counts
// last read are kept with the store's data version and used again while no
// transaction has changed the store since (a host that reads the statistics
// often, from its log sink say, measures once per change).
struct SizeMeasure {
  Statement page_count{"PRAGMA page_count;"};
  Statement free_pages{"PRAGMA freelist_count;"};
  // Fixed once the store exists, so read once per connection (and again
  // after the store was made afresh in place).
  std::atomic<long long> page_size{0};
  // Under the connection's lock.
  struct Counts {
    unsigned version = 0;
    sqlite3_int64 pages = 0;
    std::optional<sqlite3_int64> free;  // read only when asked for
  };
  std::optional<Counts> last;
};

// Bytes in the store, or nothing when no store is open or SQLite cannot tell.
std::optional<double> MeasureStoreSize();

// Bytes in the pages that hold rows: the store's size less its free pages,
// which it fills again before it grows. What the size limit holds.
std::optional<double> MeasureStoreUsed();

// The size of the store's write-ahead log file (the kept store), which takes
// room on the disk like the store; 0 when there is none.
double StoreLogBytes();

// Drops the prepared statement and the page size read; called before the
// connection closes.
void ForgetStoreSize();
// Forgets the page size read (the store was made afresh in place).
void ForgetPageSize();

}  // namespace brenmoor

#endif  // BRENMOOR_STORE_SIZE_H_

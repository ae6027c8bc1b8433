// SQL helpers: quoted table names, statements run with a row callback, bound
// values, and the one way failures are reported.
#ifndef BRENMOOR_SQL_H_
#define BRENMOOR_SQL_H_

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console.h"

namespace brenmoor {

using RowCallback = int (*)(void* context, int argc, char** argv, char** azColName);

// The connection every statement here runs on: the running store's, or null
// while no store is open (run.cpp).
sqlite3* Connection();

// What the kept store does when a statement fails for want of room or on
// corrupt pages. Both run holding the connection's lock. on_full may make room
// and returns true when the failed statement should be tried once more;
// on_corrupt notes the store for recovery (with SQLite's error text).
struct StoreFaultHooks {
  bool (*on_full)();
  void (*on_corrupt)(const char* message);
};

// What the helpers here keep for one connection. The store owns it, so that
// nothing one run's connection met reaches the next run in the process.
struct SqlState {
  std::atomic<const StoreFaultHooks*> hooks{nullptr};
  // Log checkpoints: the size that makes one due, and the log's frames after
  // the last commit (0 once a checkpoint copied them all).
  std::atomic<int> checkpoint_frames{0};
  std::atomic<int> log_frames{0};
};
// The open store's, or null while no store is open (run.cpp).
SqlState* TheSqlState();

// The outcome of one statement; owns SQLite's error text.
class SqlStatus {
 public:
  SqlStatus() = default;
  SqlStatus(int rc, char* message) : rc_(rc), message_(message) {}

  bool ok() const { return rc_ == SQLITE_OK; }
  int code() const { return rc_ & 0xff; }  // SQLite's primary result code
  // The store could not grow: the disk, or the store's own page limit, is full.
  bool full() const { return code() == SQLITE_FULL; }
  const char* message() const { return message_ ? message_.get() : sqlite3_errstr(rc_); }
  // Rows a successful Statement::Run changed, read under its lock (another
  // thread's statement may change the connection's own count right after).
  int changes() const { return changes_; }
  void set_changes(int n) { changes_ = n; }

 private:
  struct Free {
    void operator()(char* p) const { sqlite3_free(p); }
  };
  int rc_ = SQLITE_OK;
  int changes_ = 0;
  std::unique_ptr<char, Free> message_;
};

// A value bound to a statement parameter: an integer or a text.
struct SqlValue {
  SqlValue(int v) : is_text(false), number(v) {}
  SqlValue(sqlite3_int64 v) : is_text(false), number(v) {}
  SqlValue(std::string_view v) : is_text(true), text(v) {}
  SqlValue(const char* v) : is_text(true), text(v) {}
  SqlValue(const std::string& v) : is_text(true), text(v) {}
  bool is_text;
  sqlite3_int64 number = 0;
  std::string_view text;
};

// Holds a connection's own mutex (serialized mode) for a scope.
class ConnectionLock {
 public:
  explicit ConnectionLock(sqlite3* handle) : mutex_(sqlite3_db_mutex(handle)) {
    sqlite3_mutex_enter(mutex_);
  }
  ~ConnectionLock() { sqlite3_mutex_leave(mutex_); }
  ConnectionLock(const ConnectionLock&) = delete;
  ConnectionLock& operator=(const ConnectionLock&) = delete;

 private:
  sqlite3_mutex* mutex_;
};

// "TB_" + handler + suffix as a quoted identifier, so that no handler name
// can change what a statement does.
std::string TableName(std::string_view handler, const char* suffix);

// Runs one or more statements of plain text, calling cb for every result row.
// On a full disk the store's hook runs, and a text run outside a transaction
// is tried once more (see Statement::Run).
SqlStatus Exec(const std::string& sql, RowCallback cb = nullptr, void* context = nullptr);

// A read in key order that ends its statement whenever it stops, and resumes
// after the last key it handed out: a row is handed out at most once, and a
// row that is still there is never skipped, whatever went meanwhile.
// The statement's first column is an integer key (a rowid), which it selects
// above ?1 and up to ?2, in ascending order, e.g.
//   "select rowid,RepID from T where rowid>?1 and rowid<=?2 ... order by rowid;"
// The callback gets the columns after the key.
//
// A step that finds no row holds the connection while it scans. Given a
// statement that selects the first key above ?1 ("select rowid from T where
// rowid>?1 order by rowid limit 1;"), a step looks at most kSpan keys on
// (?2 is the span's end) and the read goes on from the next key there is,
// so that a condition few rows meet holds a host's call up for a span, not
// for the whole table.
class KeyedRead {
 public:
  static constexpr sqlite3_int64 kSpan = 256;

  explicit KeyedRead(std::string sql, sqlite3_int64 after = INT64_MIN,
                     sqlite3_int64 upto = INT64_MAX, std::string next_key = {})
      : sql_(std::move(sql)), next_key_(std::move(next_key)), last_(after), upto_(upto) {}

  // Hands out rows until the statement ends, keep_going turns false (tested
  // before every step) or cb returns non-zero (stop after this row). The
  // connection is held only for one step and the copy of that row's texts;
  // cb runs without it, so a host thread that records meanwhile waits for at
  // most one row. An open statement would keep the write-ahead log from
  // being restarted by a checkpoint, so the statement is reset after each
  // row and the next row is read after the last key; a checkpoint due (see
  // SetLogCheckpoint) runs before it. No statement is open while cb runs.
  SqlStatus Read(RowCallback cb, void* context, const std::atomic<bool>& keep_going);

  bool done() const { return done_; }  // the statement reached its end
  // The key last handed out, or the end of a span looked at since: the read
  // goes on after it.
  sqlite3_int64 last() const { return last_; }

 private:
  std::string sql_;
  std::string next_key_;
  sqlite3_int64 last_;
  sqlite3_int64 upto_;
  bool done_ = false;
};

// Checkpoints the write-ahead log of the open store once it holds `frames`
// frames (in place of SQLite's automatic checkpoint); 0 turns it off.
void SetLogCheckpoint(int frames);

// One statement, prepared at its first run and kept for the next ones: a
// report at the storage limit runs the same few statements every time.
class Statement {
 public:
  explicit Statement(std::string sql) : sql_(std::move(sql)) {}

  // Binds values to ?1.. in order and steps to the end, calling cb for every
  // row with the columns as texts. Runs holding the connection's lock, so the
  // error text is this statement's own.
  SqlStatus Run(std::initializer_list<SqlValue> values, RowCallback cb = nullptr,
                void* context = nullptr);

  // The first column of the first row as an integer; nothing when the
  // statement fails or returns no row. For the size measure, run per report:
  // no texts made, nothing allocated.
  std::optional<sqlite3_int64> Integer();

  // Drops the prepared form; required before the connection closes.
  void Finalize() { stmt_.reset(); }

 private:
  struct Finalizer {
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
  };
  // Prepares at the first run; false (with *failed set) when it cannot.
  bool Prepare(sqlite3* handle, SqlStatus* failed);

  std::string sql_;
  std::unique_ptr<sqlite3_stmt, Finalizer> stmt_;
};

// Prepares, runs and finalizes one statement (see Statement::Run).
inline SqlStatus Run(std::string sql, std::initializer_list<SqlValue> values,
                     RowCallback cb = nullptr, void* context = nullptr) {
  return Statement(std::move(sql)).Run(values, cb, context);
}

// nullptr: no hooks (the default store).
void SetStoreFaultHooks(const StoreFaultHooks* hooks);
// A failure that the kept store reports itself when it handles it (corrupt
// pages): the statement's own error line is left out.
bool HandledByStore(const SqlStatus& status);

// Rows of the first column of a query, as texts ("NULL" for a null).
std::vector<std::string> Column(const std::string& sql, SqlStatus* status);

// The latest of the report ids that a query of one column selects, with the
// wrap of the ids; -1 when there is none.
int LatestStoredId(const std::string& ids_sql);

// Prints the row-callback trace of one column: "name = value" or "NULL".
inline void PrintColumn(const char* name, const char* value) {
  Trace("%s = %s\n", name, value != nullptr ? value : "NULL");
}

}  // namespace brenmoor

// The house way to report a failed statement: the error on standard error,
// then the Error log line (whose last argument is the error text). Needs
// log.h where it is used.
#define REPORT_SQL_ERROR(status, ...)                              \
  do {                                                             \
    if (!::brenmoor::HandledByStore(status)) {                     \
      std::fprintf(stderr, "SQL error: %s\n", (status).message()); \
      LOG_ERROR(__VA_ARGS__, (status).message());                  \
    }                                                              \
  } while (0)

#endif  // BRENMOOR_SQL_H_

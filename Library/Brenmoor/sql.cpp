#include "sql.h"

#include <vector>

#include "state.h"

namespace brenmoor {
namespace {

struct Finalizer {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalizer>;

SqlStatus NoDatabase() { return SqlStatus(SQLITE_MISUSE, sqlite3_mprintf("no database is open")); }

SqlStatus Failure(sqlite3* handle, int rc) {
  return SqlStatus(rc, sqlite3_mprintf("%s", sqlite3_errmsg(handle)));
}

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

}  // namespace

std::string TableName(std::string_view handler, const char* suffix) {
  std::string quoted = "\"TB_";
  for (char c : handler) {
    quoted += c;
    if (c == '"') quoted += '"';
  }
  quoted += suffix;
  quoted += '"';
  return quoted;
}

SqlStatus Exec(const std::string& sql, RowCallback cb, void* context) {
  if (!db) return NoDatabase();
  char* message = nullptr;
  int rc = sqlite3_exec(db.get(), sql.c_str(), cb, context, &message);
  return SqlStatus(rc, message);
}

SqlStatus Run(const std::string& sql, std::initializer_list<SqlValue> values, RowCallback cb,
              void* context) {
  sqlite3* handle = db.get();
  if (handle == nullptr) return NoDatabase();
  ConnectionLock lock(handle);

  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(handle, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr);
  Statement stmt(raw);
  if (rc != SQLITE_OK) return Failure(handle, rc);

  int index = 1;
  for (const SqlValue& v : values) {
    rc = v.is_text ? sqlite3_bind_text(raw, index, v.text.data(), static_cast<int>(v.text.size()),
                                       SQLITE_STATIC)
                   : sqlite3_bind_int(raw, index, v.number);
    if (rc != SQLITE_OK) return Failure(handle, rc);
    ++index;
  }

  const int columns = sqlite3_column_count(raw);
  std::vector<char*> argv(static_cast<size_t>(columns));
  std::vector<char*> names(static_cast<size_t>(columns));
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    if (cb == nullptr) continue;
    for (int i = 0; i < columns; ++i) {
      argv[i] = const_cast<char*>(reinterpret_cast<const char*>(sqlite3_column_text(raw, i)));
      names[i] = const_cast<char*>(sqlite3_column_name(raw, i));
    }
    if (cb(context, columns, argv.data(), names.data()) != 0) {
      return SqlStatus(SQLITE_ABORT, sqlite3_mprintf("query aborted"));
    }
  }
  if (rc != SQLITE_DONE) return Failure(handle, rc);
  return SqlStatus();
}

}  // namespace brenmoor

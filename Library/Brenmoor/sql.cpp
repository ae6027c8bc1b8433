#include "sql.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "log.h"

namespace brenmoor {
namespace {

// A hook's own statements never call it again.
thread_local bool t_in_hook = false;

// Lets the kept store look at a failure; true when the statement may be
// tried once more. Called holding the connection's lock.
bool AfterFailure(int rc, const char* message) {
  const SqlState* state = TheSqlState();
  const StoreFaultHooks* hooks = state != nullptr ? state->hooks.load() : nullptr;
  if (hooks == nullptr || t_in_hook) return false;
  const int primary = rc & 0xff;
  bool retry = false;
  t_in_hook = true;
  if (primary == SQLITE_FULL && hooks->on_full != nullptr) {
    retry = hooks->on_full();
  } else if ((primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) &&
             hooks->on_corrupt != nullptr) {
    hooks->on_corrupt(message);
  }
  t_in_hook = false;
  return retry;
}

// Checkpoints without waiting; true when the whole log was copied.
bool CheckpointNow(sqlite3* handle, SqlState& state) {
  int log = -1, copied = -1;
  if (sqlite3_wal_checkpoint_v2(handle, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied) !=
          SQLITE_OK ||
      log != copied) {
    return false;
  }
  state.log_frames = 0;
  return true;
}

// Called after every commit, holding the connection's lock; `context` is the
// connection's SqlState.
int LogHook(void* context, sqlite3* handle, const char*, int frames) {
  SqlState& state = *static_cast<SqlState*>(context);
  state.log_frames = frames;
  const int due = state.checkpoint_frames.load();
  // Fails while a statement reads; that one checkpoints between its rows.
  if (due > 0 && frames >= due) CheckpointNow(handle, state);
  return SQLITE_OK;
}

bool CheckpointDue(const SqlState& state) {
  const int due = state.checkpoint_frames.load();
  return due > 0 && state.log_frames.load() >= due;
}

SqlStatus NoDatabase() { return SqlStatus(SQLITE_MISUSE, sqlite3_mprintf("no database is open")); }

SqlStatus Failure(sqlite3* handle, int rc) {
  return SqlStatus(rc, sqlite3_mprintf("%s", sqlite3_errmsg(handle)));
}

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

void SetStoreFaultHooks(const StoreFaultHooks* hooks) {
  if (SqlState* state = TheSqlState()) state->hooks = hooks;
}

bool HandledByStore(const SqlStatus& status) {
  const SqlState* state = TheSqlState();
  const StoreFaultHooks* hooks = state != nullptr ? state->hooks.load() : nullptr;
  return hooks != nullptr && hooks->on_corrupt != nullptr &&
         (status.code() == SQLITE_CORRUPT || status.code() == SQLITE_NOTADB);
}

SqlStatus Exec(const std::string& sql, RowCallback cb, void* context) {
  sqlite3* handle = Connection();
  if (handle == nullptr) return NoDatabase();
  ConnectionLock lock(handle);
  const bool standalone = sqlite3_get_autocommit(handle) != 0;
  char* message = nullptr;
  int rc = sqlite3_exec(handle, sql.c_str(), cb, context, &message);
  if (rc != SQLITE_OK && AfterFailure(rc, message) && standalone) {
    sqlite3_free(message);
    message = nullptr;
    rc = sqlite3_exec(handle, sql.c_str(), cb, context, &message);
  }
  return SqlStatus(rc, message);
}

void SetLogCheckpoint(int frames) {
  sqlite3* handle = Connection();
  SqlState* state = TheSqlState();
  if (handle == nullptr || state == nullptr) return;
  state->log_frames = 0;
  state->checkpoint_frames = frames;
  if (frames > 0) {
    sqlite3_wal_hook(handle, LogHook, state);
  } else {
    sqlite3_wal_hook(handle, nullptr, nullptr);
  }
}

SqlStatus KeyedRead::Read(RowCallback cb, void* context, const std::atomic<bool>& keep_going) {
  if (done_) return SqlStatus();
  sqlite3* handle = Connection();
  if (handle == nullptr) return NoDatabase();
  struct Finalizer {
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
  };
  std::unique_ptr<sqlite3_stmt, Finalizer> stmt;
  std::unique_ptr<sqlite3_stmt, Finalizer> next_key;
  std::vector<std::string> names;
  {
    ConnectionLock lock(handle);
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(handle, sql_.c_str(), static_cast<int>(sql_.size()), &raw, nullptr);
    stmt.reset(raw);
    if (rc != SQLITE_OK) return Failure(handle, rc);
    if (raw == nullptr) {  // no statement in the text
      done_ = true;
      return SqlStatus();
    }
    if (!next_key_.empty()) {
      raw = nullptr;
      rc = sqlite3_prepare_v2(handle, next_key_.c_str(), static_cast<int>(next_key_.size()), &raw,
                              nullptr);
      next_key.reset(raw);
      if (rc != SQLITE_OK) return Failure(handle, rc);
    }
    for (int i = 1; i < sqlite3_column_count(stmt.get()); ++i)
      names.emplace_back(sqlite3_column_name(stmt.get(), i));
  }

  // The row's texts after the key, reused from row to row, and the views the
  // callback gets.
  const size_t columns = names.size();
  std::vector<std::string> values(columns);
  std::vector<char*> argv(columns);
  std::vector<char*> column_names(columns);
  for (size_t i = 0; i < columns; ++i) column_names[i] = names[i].data();

  // After a span without a row the read lets a waiting host thread in: it
  // would take the lock again at once, and a host's call could wait for a
  // whole table's spans.
  bool span_empty = false;
  while (keep_going) {
    if (span_empty) std::this_thread::sleep_for(std::chrono::microseconds(20));
    span_empty = false;
    {
      ConnectionLock lock(handle);
      // Each row is read by a statement of its own, reset before the lock
      // goes: an open statement would keep its snapshot of the log while the
      // callback runs, however long the thread is kept from running, and
      // the host's checkpoints could not restart the log meanwhile.
      if (SqlState* state = TheSqlState(); state != nullptr && CheckpointDue(*state))
        CheckpointNow(handle, *state);
      // (The difference, taken unsigned, is exact for last_ < upto_.)
      const bool spans =
          next_key && last_<upto_&& static_cast<uint64_t>(upto_) -
                            static_cast<uint64_t>(last_)> static_cast<uint64_t>(kSpan);
      const sqlite3_int64 span_end = spans ? last_ + kSpan : upto_;
      sqlite3_bind_int64(stmt.get(), 1, last_);
      sqlite3_bind_int64(stmt.get(), 2, span_end);
      struct Resetter {
        sqlite3_stmt* s;
        ~Resetter() { sqlite3_reset(s); }
      } reset{stmt.get()};
      const int rc = sqlite3_step(stmt.get());
      if (rc == SQLITE_DONE && span_end < upto_) {
        // Nothing more in the span: on from the next key there is.
        sqlite3_bind_int64(next_key.get(), 1, span_end);
        const int found = sqlite3_step(next_key.get());
        const sqlite3_int64 key = sqlite3_column_int64(next_key.get(), 0);
        sqlite3_reset(next_key.get());
        if (found == SQLITE_ROW && key <= upto_) {
          last_ = key - 1;
          span_empty = true;
          continue;
        }
        if (found != SQLITE_ROW && found != SQLITE_DONE) {
          AfterFailure(found, sqlite3_errmsg(handle));
          return Failure(handle, found);
        }
        last_ = span_end;
      }
      if (rc == SQLITE_DONE) {
        done_ = true;
        break;
      }
      if (rc != SQLITE_ROW) {
        AfterFailure(rc, sqlite3_errmsg(handle));
        return Failure(handle, rc);
      }
      last_ = sqlite3_column_int64(stmt.get(), 0);
      for (size_t i = 0; i < columns; ++i) {
        const int col = static_cast<int>(i) + 1;
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), col));
        if (text != nullptr)
          values[i].assign(text, static_cast<size_t>(sqlite3_column_bytes(stmt.get(), col)));
        argv[i] = text != nullptr ? values[i].data() : nullptr;
      }
    }
    if (cb != nullptr &&
        cb(context, static_cast<int>(columns), argv.data(), column_names.data()) != 0) {
      break;
    }
  }
  return SqlStatus();
}

bool Statement::Prepare(sqlite3* handle, SqlStatus* failed) {
  if (stmt_) return true;
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v3(handle, sql_.c_str(), static_cast<int>(sql_.size()),
                                    SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
  stmt_.reset(raw);
  if (rc == SQLITE_OK) return true;
  *failed = Failure(handle, rc);
  return false;
}

std::optional<sqlite3_int64> Statement::Integer() {
  sqlite3* handle = Connection();
  if (handle == nullptr) return std::nullopt;
  ConnectionLock lock(handle);
  SqlStatus failed;
  if (!Prepare(handle, &failed) || !stmt_) return std::nullopt;
  sqlite3_stmt* stmt = stmt_.get();
  std::optional<sqlite3_int64> value;
  int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) {
    value = sqlite3_column_int64(stmt, 0);
    rc = sqlite3_step(stmt);
  }
  if (rc != SQLITE_DONE) {
    value.reset();
    AfterFailure(rc, sqlite3_errmsg(handle));
  }
  sqlite3_reset(stmt);
  return value;
}

SqlStatus Statement::Run(std::initializer_list<SqlValue> values, RowCallback cb, void* context) {
  sqlite3* handle = Connection();
  if (handle == nullptr) return NoDatabase();
  ConnectionLock lock(handle);

  SqlStatus not_prepared;
  if (!Prepare(handle, &not_prepared)) return not_prepared;
  sqlite3_stmt* stmt = stmt_.get();
  // Leave the statement reset on every way out, so it holds no read lock.
  struct Resetter {
    sqlite3_stmt* s;
    ~Resetter() {
      sqlite3_reset(s);
      sqlite3_clear_bindings(s);
    }
  } resetter{stmt};

  int index = 1;
  for (const SqlValue& v : values) {
    int rc = v.is_text ? sqlite3_bind_text(stmt, index, v.text.data(),
                                           static_cast<int>(v.text.size()), SQLITE_STATIC)
                       : sqlite3_bind_int64(stmt, index, v.number);
    if (rc != SQLITE_OK) return Failure(handle, rc);
    ++index;
  }

  // The row's column texts and names for the callback: on the stack for
  // the few columns of the statements run per report.
  const int columns = sqlite3_column_count(stmt);
  constexpr int kFewColumns = 8;
  char* argv_few[kFewColumns];
  char* names_few[kFewColumns];
  std::vector<char*> argv_many, names_many;
  if (columns > kFewColumns) {
    argv_many.resize(static_cast<size_t>(columns));
    names_many.resize(static_cast<size_t>(columns));
  }
  char** argv = columns > kFewColumns ? argv_many.data() : argv_few;
  char** names = columns > kFewColumns ? names_many.data() : names_few;
  const bool standalone = sqlite3_get_autocommit(handle) != 0;
  for (bool retried = false;; retried = true) {
    int rc;
    bool delivered = false;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      if (cb == nullptr) continue;
      delivered = true;
      for (int i = 0; i < columns; ++i) {
        argv[i] = const_cast<char*>(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)));
        names[i] = const_cast<char*>(sqlite3_column_name(stmt, i));
      }
      if (cb(context, columns, argv, names) != 0) {
        return SqlStatus(SQLITE_ABORT, nullptr);  // SQLite's own text: "query aborted"
      }
    }
    if (rc == SQLITE_DONE) {
      SqlStatus done;
      done.set_changes(sqlite3_changes(handle));
      return done;
    }
    SqlStatus failed = Failure(handle, rc);
    // Tried again only when no row has been handed out yet, and only a
    // statement that is a transaction of its own: a failure inside one
    // (a commit that found the disk full, say) may have rolled it back, and
    // a retry would then succeed on what is no longer there. The caller of
    // a transaction sees the failure.
    sqlite3_reset(stmt);
    if (!AfterFailure(rc, failed.message()) || retried || delivered || !standalone) return failed;
  }
}

// Rows of the first column of a query, as texts ("NULL" for a null).
std::vector<std::string> Column(const std::string& sql, SqlStatus* status) {
  std::vector<std::string> values;
  *status = Exec(
      sql,
      [](void* out, int argc, char** argv, char**) {
        if (argc > 0) {
          static_cast<std::vector<std::string>*>(out)->emplace_back(argv[0] != nullptr ? argv[0]
                                                                                       : "NULL");
        }
        return 0;
      },
      &values);
  return values;
}

// The latest of a cyclic sequence of ids in 0..2147483646: their span is far
// below 2^30, so when the smallest and largest are further apart than that,
// the sequence has wrapped and the latest is the largest id below the gap.
int LatestStoredId(const std::string& ids_sql) {
  SqlStatus st;
  const std::vector<std::string> latest =
      Column("with ids(id) as (" + ids_sql +
                 ") select case when max(id) - min(id) > 1073741823 then "
                 "(select max(id) from ids where id < 1073741824) else max(id) end from ids;",
             &st);
  if (!st.ok() || latest.empty() || latest[0] == "NULL") return -1;
  return static_cast<int>(std::strtol(latest[0].c_str(), nullptr, 10));
}

}  // namespace brenmoor

#include "store.h"

#include <sys/stat.h>

#include <cstdio>

#include "clock.h"
#include "connection_state.h"
#include "disk_full.h"
#include "log.h"
#include "sql.h"
#include "store_files.h"
#include "store_size.h"

namespace brenmoor {

namespace {
constexpr double kDefaultLimitSize = 20000000;  // bytes, when no limit is set
}  // namespace

void Store::DeriveLimits(double filesize_mb, int duration_h, uint64_t start) {
  limit_size = filesize_mb * 1000 * 1000;
  limit_duration = static_cast<uint64_t>(static_cast<int64_t>(duration_h) * 3600000);
  start_ms = start * 1000;
  start_steady = GetClock().SteadySeconds();
  limit_time = start_ms + limit_duration;
  if (limit_duration == 0 && limit_size == 0.0) limit_size = kDefaultLimitSize;
}

bool Store::Open() {
  // Only the file made or checked before: SQLite neither creates it nor
  // follows a link, and the name must still be that file once it is open.
  struct stat before {};
  const bool found = ::lstat(db_path.c_str(), &before) == 0;
  if (found && !TrustedFile(before)) {
    const std::string why = WhyNotTrusted(before);
    std::fprintf(stderr, "Can't open database: %s is %s\n", db_path.c_str(), why.c_str());
    LOG_ERROR("Brenmoor - Can't open database: %s is %s, not this user's own file\n",
              db_path.c_str(), why.c_str());
    return false;
  }
  sqlite3* handle = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW,
                      nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "Can't open database: %s\n", sqlite3_errmsg(handle));
    LOG_ERROR("Brenmoor - Can't open database: %s\n", sqlite3_errmsg(handle));
    sqlite3_close(handle);
    return false;
  }
  struct stat after;
  if (!found || ::lstat(db_path.c_str(), &after) != 0 || after.st_dev != before.st_dev ||
      after.st_ino != before.st_ino || !TrustedFile(after)) {
    std::fprintf(stderr, "Can't open database: %s was replaced while it was opened\n",
                 db_path.c_str());
    LOG_ERROR("Brenmoor - Can't open database: %s was replaced while it was opened\n",
              db_path.c_str());
    sqlite3_close(handle);
    return false;
  }
  // A file that someone else wrote must not run code or change the schema
  // behind the library's back.
  sqlite3_db_config(handle, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(handle, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  if (!RegisterWindowFunction(handle)) {
    LOG_ERROR("Brenmoor - Can't open database: %s\n", sqlite3_errmsg(handle));
    sqlite3_close(handle);
    return false;
  }
  db.reset(handle);
  return true;
}

void Store::Close() {
  if (!db) return;
  ForgetStoreSize();
  DetachKeptStoreRoom();
  if (sqlite3_close(db.get()) == SQLITE_OK) {
    db.release();
    std::printf("SQLite : db closed successfully");
  } else {
    db.reset();  // still busy: closed once its last statement is finalized
  }
}

uint64_t Store::ClockMs() const {
  return start_ms + (GetClock().SteadySeconds() - start_steady) * 1000;
}

void Store::NoteClockStep() {
  if (ClockStepped()) return;
  const int64_t wall = static_cast<int64_t>(GetClock().NowSeconds()) * 1000;
  const int64_t steady = static_cast<int64_t>(ClockMs());
  if (wall - steady > 60000 || steady - wall > 60000) clock_stepped_ = true;
}

}  // namespace brenmoor

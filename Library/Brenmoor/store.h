// The store of a run: its connection and path, the limits derived from the
// settings, the last measures of its size and age, and its full-disk state.
// The start fills it before the run is reachable; afterwards the connection
// and the limits change only under the run's closed gate, except for the
// tests' and benchmarks' direct writes, made with no other thread recording.
#ifndef BRENMOOR_STORE_H_
#define BRENMOOR_STORE_H_

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "disk_full.h"
#include "kept_store.h"
#include "sql.h"
#include "store_size.h"

namespace brenmoor {

// The one connection, closed by its owner at teardown.
struct SqliteCloser {
  void operator()(sqlite3* handle) const { sqlite3_close_v2(handle); }
};
using Database = std::unique_ptr<sqlite3, SqliteCloser>;

class Store {
 public:
  Database db;
  std::string db_path;  // empty when not built

  double limit_size = 0;        // bytes; 0 selects the age limit
  uint64_t limit_duration = 0;  // ms
  // The age limit counts the time the store has existed on the steady clock,
  // shown as wall times: the store reaches it when the wall time at start,
  // moved on by the steady clock (ClockMs), reaches limit_time.
  uint64_t limit_time = 0;                 // ms: start + limit_duration - the age carried in
  uint64_t start_ms = 0;                   // the wall clock at start
  uint64_t start_steady = 0;               // the steady clock at start, seconds
  std::atomic<double> file_size{0};        // the last size measured
  std::atomic<uint64_t> file_duration{0};  // the last age measured

  DiskFullState disk_full;

  // What the helpers keep for the connection, declared after it so that the
  // prepared statements go first. Nothing of it outlives the run.
  SqlState sql;              // sql.cpp: failure hooks, log checkpoints
  SizeMeasure size_measure;  // store_size.cpp
  KeptRoom kept_room;        // disk_full.cpp: held at its page count
  StoreDamage damage;        // kept_store.cpp: corruption noted, store made afresh

  // Sets the limits of a start at wall time `start` (seconds).
  void DeriveLimits(double filesize_mb, int duration_h, uint64_t start);
  // Opens db_path into db; reports a failure the house way.
  bool Open();
  // Closes the connection (its handlers' statements must be gone).
  void Close();

  // The wall time at start moved on by the steady clock: immune to steps.
  uint64_t ClockMs() const;
  // Whether the wall clock was seen stepped since the start (against the
  // steady clock), or the kept store holds reports stamped in its future:
  // from then on rotation may no longer trust opTS alone.
  bool ClockStepped() const { return clock_stepped_.load(std::memory_order_relaxed); }
  void SetClockStepped() { clock_stepped_ = true; }
  // Notes a step of more than a minute; cheap (two clock reads).
  void NoteClockStep();

 private:
  std::atomic<bool> clock_stepped_{false};
};

// The store of the run the caller is in (an exported call inside the run's
// gate, the worker, a start or a teardown).
Store& TheStore();
// That store while its connection is open, otherwise null.
Store* OpenStore();

}  // namespace brenmoor

#endif  // BRENMOOR_STORE_H_

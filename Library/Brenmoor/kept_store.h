// The kept store's parts that the rest of the library calls: its opening,
// and corruption met while running (its log's bounds and its room on a full
// disk: disk_full.h).
#ifndef BRENMOOR_KEPT_STORE_H_
#define BRENMOOR_KEPT_STORE_H_

#include <atomic>
#include <cstdint>
#include <string>

#include "disk_full.h"

namespace brenmoor {

// What the kept store met while running, for one connection (the store owns
// it, so that a run that ends before handling it leaves nothing to the next).
struct StoreDamage {
  // A store found corrupt, waiting to be moved aside; under the connection's
  // lock.
  std::string corrupt_reason;
  // Emptying it failed (an I/O error): copied aside already, and said once.
  // Under the connection's lock.
  bool emptying_failed = false;
  // Whether a store made afresh holds all it should. A failed write can leave
  // it without its record, its totals' table or a handler's tables: they are
  // made before the next message, so that one I/O error during a recovery
  // does not leave a handler without tables for the rest of the run. Set
  // under the connection's lock.
  enum class Remade : uint8_t { kWhole, kIncomplete, kNoRoomForTables };
  std::atomic<Remade> remade{Remade::kWhole};
};

// Notes that a statement met corrupt pages (called under the connection's
// lock by the statement helpers).
void NoteStoreCorrupt(const char* reason);
// Whether a corruption was noted and waits to be handled.
bool CorruptionPending();
// Keeps a copy of the corrupt store as found (with its log) as
// brenmoor.db.corrupt and empties the store in place, with its tables and
// record made again: one Error line. False when nothing was done (nothing
// noted, or a replay's read still holds the store: tried again later).
bool RecoverCorruptStore();
// Makes what a failed write kept a store made afresh from holding (its
// record, the totals' table, a handler's tables); cheap when nothing is
// missing.
void CompleteRemadeStore();
// A store made afresh lacks a handler's tables because the disk had no room
// for them: that handler's reports are dropped for the full disk.
bool RemadeWithoutRoom();

// Opened when sound, otherwise moved aside and made afresh; the age limit
// counts from its creation. False when no store could be opened.
bool OpenKeptStore(uint64_t start);

}  // namespace brenmoor

#endif  // BRENMOOR_KEPT_STORE_H_

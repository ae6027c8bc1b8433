// The kept store's parts that the rest of the library calls: its opening,
// and corruption met while running (its log's bounds and its room on a full
// disk: disk_full.h).
#ifndef BRENMOOR_KEPT_STORE_H_
#define BRENMOOR_KEPT_STORE_H_

#include <cstdint>
#include <string>

#include "disk_full.h"

namespace brenmoor {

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

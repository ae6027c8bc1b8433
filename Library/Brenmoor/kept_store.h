// The kept store's parts that the rest of the library calls: its log's
// bounds, corruption met while running, and room on a full disk.
#ifndef BRENMOOR_KEPT_STORE_H_
#define BRENMOOR_KEPT_STORE_H_

#include <string>

namespace brenmoor {

// The log is checkpointed, and synced, every kCheckpointFrames frames (512-byte
// pages plus a 24-byte frame header each): a power cut loses at most what was
// committed since. The log file stays below kLogBoundBytes, twice that.
constexpr int kCheckpointFrames = 256;
constexpr long long kKeptPageSize = 512;  // of a store made by this version
constexpr long long kLogBoundBytes = 32 + 2LL * kCheckpointFrames * (kKeptPageSize + 24);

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

// The latest of the report ids that a query of one column selects, with the
// wrap of the ids; -1 when there is none.
int LatestStoredId(const std::string& ids_sql);

// Registry: a handler's two tables and index, both or neither (registry.cpp);
// *full tells whether a full disk kept them from being made.
bool CreateTables(const std::string& name, bool* full = nullptr);

}  // namespace brenmoor

#endif  // BRENMOOR_KEPT_STORE_H_

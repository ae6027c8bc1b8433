// A SQLite VFS of the simulator's own over the default one, registered as the
// default so that the library's store goes through it: a disk that fills at
// a chosen size, I/O errors at random, and a power cut that drops what was
// not synced.
#ifndef TESTS_SIM_VFS_H_
#define TESTS_SIM_VFS_H_

#include <cstdint>
#include <random>
#include <string>

namespace sim {

struct VfsFaults {
  uint64_t quota = UINT64_MAX;  // bytes all files may hold together
  unsigned io_error_permille = 0;
  bool record_unsynced = false;  // keep what a power cut needs
  unsigned corrupt_log_writes = 0;  // the next writes of a "-wal" file find corrupt pages
};

// Registers the VFS as the default (once per process).
void InstallVfs(uint64_t seed);
VfsFaults& Faults();
// Makes the kept store's reserve file take room on the simulated disk, and
// free space what the quota leaves, as a real file system would. The files an
// earlier run left in workdir (the store, its log, the reserve) count from
// the start.
void InstallRoom(const std::string& workdir);
// Whether the kept store's reserve file is on the disk now.
bool ReserveHeld();
// Bytes the store's files and the reserve hold now.
uint64_t TotalBytes();
// Injected I/O errors so far.
uint64_t IoErrors();
// From now on every write, sync, truncate and delete fails or does nothing:
// the files stay as they are, as in a process that was killed.
void FreezeVfs();
// Power cut: each file keeps its writes up to its last sync; every later
// write is kept whole, dropped, or torn at a 512-byte boundary (chosen with
// rng). Call after FreezeVfs. Returns the number of writes undone in part or
// whole.
int PowerCut(std::mt19937_64& rng);

}  // namespace sim

#endif  // TESTS_SIM_VFS_H_

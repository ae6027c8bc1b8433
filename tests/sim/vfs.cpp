/*
 * Wraps SQLite's default VFS so that tests can fill the disk, inject I/O errors and cut the power.
 * SQLite's calls land in the wrappers, which consult the shared faults and the freeze flag and
 * then pass the work to the real file behind. Writes to named files also update a table by path of
 * sizes, which feeds the quota, and of replaced bytes, which PowerCut later puts back. InstallVfs
 * must run before SQLite opens the store, InstallRoom adds the reserve file to the same byte
 * count, and FreezeVfs comes before PowerCut.
 */
#include "vfs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "disk_full.h"

namespace sim {
namespace {

struct Write {
  int64_t offset;
  std::vector<char> before;  // the bytes the write replaced (zeros past the end)
};

// The size is what the quota counts. The unsynced writes stand oldest first, and PowerCut relies
// on that order.
struct FileState {
  int64_t size = 0;
  std::vector<Write> unsynced;
};

// base must stay the first member: SQLite holds only a sqlite3_file pointer, and Sim casts it back
// to the whole struct. A null path marks a temporary file, which takes no part in the faults, the
// quota or the power cut.
struct SimFile {
  sqlite3_file base;
  sqlite3_file* real;
  const char* path;  // SQLite keeps the name valid while the file is open
};

sqlite3_vfs* g_real = nullptr;
sqlite3_vfs g_vfs;
sqlite3_io_methods g_methods;
std::mutex g_mu;
std::map<std::string, FileState> g_files;  // by path, under g_mu
VfsFaults g_faults;
std::mt19937_64 g_rng;
std::atomic<bool> g_frozen{false};
std::atomic<uint64_t> g_io_errors{0};

uint64_t g_reserve = 0;  // bytes of the kept store's reserve file, under g_mu

// The caller must hold g_mu; taking it here would deadlock, as the callers already have it.
uint64_t TotalSize() {
  uint64_t total = g_reserve;
  for (const auto& [path, f] : g_files) total += static_cast<uint64_t>(f.size);
  return total;
}

bool InjectError() {
  // With no error rate set, no random number is drawn, so the sequence does not advance.
  if (g_faults.io_error_permille == 0) return false;
  // The remainder is 0 to 999: a rate of 5 fails on 0 to 4, one call in 200 on average, and 1000
  // fails every time. Callers hold g_mu, which also guards the generator.
  if (g_rng() % 1000 < g_faults.io_error_permille) {
    ++g_io_errors;
    return true;
  }
  return false;
}

SimFile* Sim(sqlite3_file* f) { return reinterpret_cast<SimFile*>(f); }

int Close(sqlite3_file* f) {
  // The table entry outlives the close: the file still takes room on the disk, and its unsynced
  // writes can still be lost.
  int rc = Sim(f)->real->pMethods != nullptr ? Sim(f)->real->pMethods->xClose(Sim(f)->real) : 0;
  return rc;
}

int Read(sqlite3_file* f, void* buf, int amt, sqlite3_int64 off) {
  {
    // The lock covers the draw only, so the real read runs outside it.
    std::lock_guard<std::mutex> lock(g_mu);
    if (Sim(f)->path != nullptr && InjectError()) return SQLITE_IOERR_READ;
  }
  return Sim(f)->real->pMethods->xRead(Sim(f)->real, buf, amt, off);
}

int WriteAt(sqlite3_file* f, const void* buf, int amt, sqlite3_int64 off) {
  SimFile* s = Sim(f);
  if (g_frozen) return SQLITE_IOERR_WRITE;
  if (s->path == nullptr) return s->real->pMethods->xWrite(s->real, buf, amt, off);
  std::lock_guard<std::mutex> lock(g_mu);
  if (InjectError()) return SQLITE_IOERR_WRITE;
  if (g_faults.corrupt_log_writes > 0) {
    const std::string path = s->path;
    if (path.size() > 4 && path.compare(path.size() - 4, 4, "-wal") == 0) {
      // Counts down per refused write: set to 2, the next two log writes fail and the third goes
      // through. A refused write changes neither the file nor the table.
      --g_faults.corrupt_log_writes;
      return SQLITE_CORRUPT;
    }
  }
  FileState& fs = g_files[s->path];
  const int64_t end = off + amt;
  if (end > fs.size) {
    // Only growth needs room. A file of 4096 bytes written with 4096 more at offset 4096 grows by
    // 4096, while overwriting existing bytes passes even on a full disk. The check precedes the
    // recording, so a refused write leaves nothing to undo.
    const uint64_t growth = static_cast<uint64_t>(end - fs.size);
    if (TotalSize() + growth > g_faults.quota) return SQLITE_FULL;
  }
  if (g_faults.record_unsynced) {
    Write w{off, std::vector<char>(static_cast<size_t>(amt), '\0')};
    if (off < fs.size) {
      // With a size of 5000, a write of 4096 bytes at 4096 replaces 904 old bytes, and the rest of
      // the buffer stays zero. The read goes straight to the real file because Read would lock
      // g_mu again and could inject an error. It must come before xWrite, which destroys these
      // bytes.
      const int have = static_cast<int>(std::min<int64_t>(amt, fs.size - off));
      s->real->pMethods->xRead(s->real, w.before.data(), have, off);
    }
    fs.unsynced.push_back(std::move(w));
  }
  const int rc = s->real->pMethods->xWrite(s->real, buf, amt, off);
  if (rc == SQLITE_OK && end > fs.size) fs.size = end;
  return rc;
}

int Truncate(sqlite3_file* f, sqlite3_int64 size) {
  SimFile* s = Sim(f);
  if (g_frozen) return SQLITE_IOERR_TRUNCATE;
  const int rc = s->real->pMethods->xTruncate(s->real, size);
  if (rc == SQLITE_OK && s->path != nullptr) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_files[s->path].size = size;
  }
  return rc;
}

int Sync(sqlite3_file* f, int flags) {
  SimFile* s = Sim(f);
  if (g_frozen) return SQLITE_IOERR_FSYNC;
  if (s->path != nullptr) {
    std::lock_guard<std::mutex> lock(g_mu);
    // A failed sync returns before the list is cleared, so the writes it should have covered can
    // still be undone.
    if (InjectError()) return SQLITE_IOERR_FSYNC;
  }
  // The disk's durability is the simulator's own (a power cut undoes what no
  // sync covered), so the real file is not synced: a sync costs the host's
  // disk a flush and checks nothing.
  (void)flags;
  if (s->path != nullptr) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_files[s->path].unsynced.clear();
  }
  return SQLITE_OK;
}

int FileSize(sqlite3_file* f, sqlite3_int64* size) {
  return Sim(f)->real->pMethods->xFileSize(Sim(f)->real, size);
}
// Locks and shared memory go straight to the real file and still work after a freeze.
int Lock(sqlite3_file* f, int l) { return Sim(f)->real->pMethods->xLock(Sim(f)->real, l); }
int Unlock(sqlite3_file* f, int l) { return Sim(f)->real->pMethods->xUnlock(Sim(f)->real, l); }
int CheckReserved(sqlite3_file* f, int* out) {
  return Sim(f)->real->pMethods->xCheckReservedLock(Sim(f)->real, out);
}
int FileControl(sqlite3_file* f, int op, void* arg) {
  return Sim(f)->real->pMethods->xFileControl(Sim(f)->real, op, arg);
}
int SectorSize(sqlite3_file* f) { return Sim(f)->real->pMethods->xSectorSize(Sim(f)->real); }
int Device(sqlite3_file* f) { return Sim(f)->real->pMethods->xDeviceCharacteristics(Sim(f)->real); }
int ShmMap(sqlite3_file* f, int pg, int sz, int ext, void volatile** pp) {
  return Sim(f)->real->pMethods->xShmMap(Sim(f)->real, pg, sz, ext, pp);
}
int ShmLock(sqlite3_file* f, int off, int n, int flags) {
  return Sim(f)->real->pMethods->xShmLock(Sim(f)->real, off, n, flags);
}
void ShmBarrier(sqlite3_file* f) { Sim(f)->real->pMethods->xShmBarrier(Sim(f)->real); }
int ShmUnmap(sqlite3_file* f, int del) {
  return Sim(f)->real->pMethods->xShmUnmap(Sim(f)->real, del);
}
// No memory mapping: every write must pass through WriteAt.
int Fetch(sqlite3_file*, sqlite3_int64, int, void** pp) {
  *pp = nullptr;
  // A null pointer with SQLITE_OK tells SQLite that no mapping is available, and it falls back to
  // xRead.
  return SQLITE_OK;
}
int Unfetch(sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; }

int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  SimFile* s = Sim(f);
  // The real VFS's file object lies right behind SimFile in the one block SQLite allocates;
  // InstallVfs sizes szOsFile for both.
  s->real = reinterpret_cast<sqlite3_file*>(s + 1);
  s->path = name;
  s->base.pMethods = nullptr;
  const int rc = g_real->xOpen(g_real, name, s->real, flags, out_flags);
  // base.pMethods is still null here, which tells SQLite not to call xClose after the failed open.
  if (rc != SQLITE_OK) return rc;
  s->base.pMethods = &g_methods;
  if (name != nullptr) {
    sqlite3_int64 size = 0;
    s->real->pMethods->xFileSize(s->real, &size);
    std::lock_guard<std::mutex> lock(g_mu);
    // An existing entry keeps its unsynced writes, so reopening a file does not make them durable.
    FileState& fs = g_files[name];
    fs.size = size;
  }
  return rc;
}

int Delete(sqlite3_vfs*, const char* name, int sync_dir) {
  // Reports success but leaves the file and its entry in place, as PowerCut still needs them.
  if (g_frozen) return SQLITE_OK;
  const int rc = g_real->xDelete(g_real, name, sync_dir);
  std::lock_guard<std::mutex> lock(g_mu);
  g_files.erase(name);
  return rc;
}

int Access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return g_real->xAccess(g_real, name, flags, out);
}
int FullPath(sqlite3_vfs*, const char* name, int n, char* out) {
  return g_real->xFullPathname(g_real, name, n, out);
}
int Randomness(sqlite3_vfs*, int n, char* out) { return g_real->xRandomness(g_real, n, out); }
int SleepFor(sqlite3_vfs*, int us) { return g_real->xSleep(g_real, us); }
int CurrentTime(sqlite3_vfs*, double* t) { return g_real->xCurrentTime(g_real, t); }
int LastError(sqlite3_vfs*, int n, char* out) { return g_real->xGetLastError(g_real, n, out); }
int CurrentTime64(sqlite3_vfs*, sqlite3_int64* t) { return g_real->xCurrentTimeInt64(g_real, t); }

}  // namespace

void InstallVfs(uint64_t seed) {
  g_rng.seed(seed);
  // A later call only reseeds. Looking up the default again would find g_vfs itself, and each
  // wrapper would then call itself without end.
  if (g_real != nullptr) return;
  g_real = sqlite3_vfs_find(nullptr);
  std::memset(&g_methods, 0, sizeof g_methods);
  // Version 3 tells SQLite that the shared memory methods, which the write-ahead log uses, and
  // xFetch are present.
  g_methods.iVersion = 3;
  g_methods.xClose = Close;
  g_methods.xRead = Read;
  g_methods.xWrite = WriteAt;
  g_methods.xTruncate = Truncate;
  g_methods.xSync = Sync;
  g_methods.xFileSize = FileSize;
  g_methods.xLock = Lock;
  g_methods.xUnlock = Unlock;
  g_methods.xCheckReservedLock = CheckReserved;
  g_methods.xFileControl = FileControl;
  g_methods.xSectorSize = SectorSize;
  g_methods.xDeviceCharacteristics = Device;
  g_methods.xShmMap = ShmMap;
  g_methods.xShmLock = ShmLock;
  g_methods.xShmBarrier = ShmBarrier;
  g_methods.xShmUnmap = ShmUnmap;
  g_methods.xFetch = Fetch;
  g_methods.xUnfetch = Unfetch;
  std::memset(&g_vfs, 0, sizeof g_vfs);
  g_vfs.iVersion = 2;
  g_vfs.szOsFile = static_cast<int>(sizeof(SimFile)) + g_real->szOsFile;
  g_vfs.mxPathname = g_real->mxPathname;
  g_vfs.zName = "brenmoor-sim";
  g_vfs.xOpen = Open;
  g_vfs.xDelete = Delete;
  g_vfs.xAccess = Access;
  g_vfs.xFullPathname = FullPath;
  g_vfs.xRandomness = Randomness;
  g_vfs.xSleep = SleepFor;
  g_vfs.xCurrentTime = CurrentTime;
  g_vfs.xGetLastError = LastError;
  g_vfs.xCurrentTimeInt64 = CurrentTime64;
  // The 1 makes this VFS the default, so connections that name no VFS go through it.
  sqlite3_vfs_register(&g_vfs, 1);
}

namespace {

// The reserve is a real file, so that the next run (a new process) finds it;
// its bytes count against the quota instead of the real disk's room.
class SimRoom : public brenmoor::Room {
 public:
  bool MakeReserve(const std::string& path, long long bytes) override {
    std::lock_guard<std::mutex> lock(g_mu);
    if (g_frozen) return false;
    // The new reserve replaces the old one, so the old one's bytes do not count against it. With a
    // quota of 1000, 600 in files and 300 in reserve, a new reserve of 400 just fits.
    const uint64_t others = TotalSize() - g_reserve;
    if (others + static_cast<uint64_t>(bytes) > g_faults.quota) return false;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // Sets the length without writing data; the length is what InstallRoom reads back in the next
    // run.
    const bool made = ::ftruncate(fd, bytes) == 0;
    ::close(fd);
    if (made) g_reserve = static_cast<uint64_t>(bytes);
    return made;
  }
  void RemoveReserve(const std::string& path) override {
    std::lock_guard<std::mutex> lock(g_mu);
    if (g_frozen) return;
    if (::unlink(path.c_str()) == 0) g_reserve = 0;
  }
  long long FreeBytes(const std::string& /*dir*/) override {
    std::lock_guard<std::mutex> lock(g_mu);
    if (g_faults.quota == UINT64_MAX) return 1LL << 50;
    const uint64_t used = TotalSize();
    // The quota can be set below what is already used; without the test the unsigned subtraction
    // would wrap to a huge number. Quota 1000 with 1200 used gives 0.
    return used >= g_faults.quota ? 0 : static_cast<long long>(g_faults.quota - used);
  }
};

SimRoom g_room;

}  // namespace

void InstallRoom(const std::string& workdir) {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    struct stat st;
    const std::string reserve = workdir + "brenmoor.db-reserve";
    g_reserve = ::stat(reserve.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    // A new run is a new process: the store's files count before SQLite
    // opens them again, so that a quota set at start leaves the room it says.
    for (const char* name : {"brenmoor.db", "brenmoor.db-wal", "brenmoor.db-journal"}) {
      const std::string path = workdir + name;
      if (::stat(path.c_str(), &st) == 0) g_files[path].size = st.st_size;
    }
  }
  brenmoor::SetRoomForTesting(&g_room);
}

bool ReserveHeld() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_reserve > 0;
}

VfsFaults& Faults() { return g_faults; }
uint64_t TotalBytes() {
  std::lock_guard<std::mutex> lock(g_mu);
  return TotalSize();
}
uint64_t IoErrors() { return g_io_errors; }

void FreezeVfs() { g_frozen = true; }

int PowerCut(std::mt19937_64& rng) {
  std::lock_guard<std::mutex> lock(g_mu);
  int undone = 0;
  for (auto& [path, fs] : g_files) {
    if (fs.unsynced.empty()) continue;
    const int fd = ::open(path.c_str(), O_RDWR);
    if (fd < 0) continue;
    // Newest first, so that where dropped writes overlap, the oldest saved bytes are put back last
    // and win.
    for (auto w = fs.unsynced.rbegin(); w != fs.unsynced.rend(); ++w) {
      const size_t len = w->before.size();
      size_t keep = 0;
      switch (rng() % 3) {
        case 0:
          keep = len;  // written whole
          break;
        case 1:
          keep = 0;  // never reached the disk
          break;
        default:
          // For 4096 bytes the draw is 0 to 8 blocks, so 3 keeps the first 1536 bytes and restores
          // the rest. A write under 512 bytes always gets 0 and is dropped whole.
          keep = std::min(len, 512 * static_cast<size_t>(rng() % (len / 512 + 1)));  // torn
      }
      // Also catches a torn draw that kept every block, which must not count as undone.
      if (keep == len) continue;
      ++undone;
      if (::pwrite(fd, w->before.data() + keep, len - keep,
                   w->offset + static_cast<int64_t>(keep)) < 0) {
        break;
      }
    }
    ::close(fd);
    fs.unsynced.clear();
  }
  return undone;
}

}  // namespace sim

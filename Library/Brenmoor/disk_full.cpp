#include "disk_full.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "log.h"
#include "sql.h"
#include "store.h"
#include "store_files.h"
#include "store_size.h"

namespace brenmoor {

namespace {
long long FreeBytes();
}  // namespace

void DiskFullState::Enter() {
  std::lock_guard<std::mutex> lock(mu_);
  if (active_) return;
  active_ = true;
  size_when_full_ = MeasureStoreSize();
  dropped_ = 0;
  std::printf(
      "Brenmoor - no space left for the store: new messages overwrite the oldest reports\n");
  LOG_ERROR("Brenmoor - no space left for the store: new messages overwrite the oldest reports\n");
}

void DiskFullState::Dropped() {
  std::lock_guard<std::mutex> lock(mu_);
  ++dropped_;
}

void DiskFullState::Stored() {
  if (!active_) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (!active_) return;
  const std::optional<double> size = MeasureStoreSize();
  if (!size || (size_when_full_ && !(*size > *size_when_full_))) return;
  if (FreeBytes() < kSpaceAgainBytes) return;
  active_ = false;
  std::printf("Brenmoor - space for the store again: %llu messages dropped while there was none\n",
              dropped_);
  LOG_NORMAL("Brenmoor - space for the store again: %llu messages dropped while there was none\n",
             dropped_);
  dropped_ = 0;
}

namespace {

// Room for a checkpoint's growth of the main file, with margin.
constexpr long long kReserveBytes = kLogBoundBytes;

// The open store's; valid where the connection is.
KeptRoom& TheRoom() { return TheStore().kept_room; }

std::string ReservePath() { return StorePath() + "-reserve"; }

class RealRoom : public Room {
 public:
  // A reserve left by an earlier run is reused only when it is the
  // library's own: growing a file planted there (or one a link names) would
  // fill another's file, and giving it up would free nothing.
  bool MakeReserve(const std::string& path, long long bytes) override {
    int fd = CreateOwnFile(path);
    if (fd < 0 && errno == EEXIST) fd = OpenOwnFile(path, O_WRONLY);
    if (fd < 0) {
      if (errno == EPERM && !TheRoom().reserve_refused.exchange(true)) {
        struct stat st;
        const std::string why = ::lstat(path.c_str(), &st) == 0 ? WhyNotTrusted(st) : "gone";
        LOG_ERROR("Brenmoor - %s is %s, not this user's own file: no reserve kept\n", path.c_str(),
                  why.c_str());
      }
      return false;
    }
    const int rc = posix_fallocate(fd, 0, bytes);
    ::close(fd);
    if (rc != 0) RemoveOwnFile(path);
    return rc == 0;
  }
  void RemoveReserve(const std::string& path) override { RemoveOwnFile(path); }
  long long FreeBytes(const std::string& dir) override {
    struct statvfs fs;
    if (::statvfs(dir.c_str(), &fs) != 0) return 0;
    return static_cast<long long>(fs.f_bavail) * static_cast<long long>(fs.f_frsize);
  }
};

RealRoom g_real_room;  // no state: safe at any point of unloading
std::atomic<Room*> g_room{&g_real_room};

bool MakeReserve() { return g_room.load()->MakeReserve(ReservePath(), kReserveBytes); }

long long FreeBytes() {
  const std::string::size_type slash = StorePath().rfind('/');
  return g_room.load()->FreeBytes(slash == std::string::npos ? "."
                                                             : StorePath().substr(0, slash + 1));
}

int Numbers(void* context, int argc, char** argv, char** /*azColName*/) {
  auto* out = static_cast<long long*>(context);
  for (int i = 0; i < argc && i < 3; ++i) {
    out[i] = argv[i] != nullptr ? std::strtoll(argv[i], nullptr, 10) : -1;
  }
  return 0;
}

// Copies the log into the main file; the next write starts the log from its
// beginning again. True when the log had frames and all of them were copied.
bool Checkpoint() {
  long long result[3] = {1, -1, -1};  // busy, frames in the log, frames copied
  if (!Exec("PRAGMA wal_checkpoint(RESTART);", Numbers, result).ok()) return false;
  return result[0] == 0 && result[1] > 0 && result[1] == result[2];
}

// Pages a store held at its size may still add, a few at a time. An
// overwrite or a delete can need pages before it frees any (a b-tree
// rebalanced, a row's overflow pages): a store held at its page count with
// fewer free pages than that would fail the very writes that make room. The
// reserve's room covers them many times over.
constexpr long long kHeldMarginPages = 8;

bool GrowHeldStore() {
  // Pages the file cannot take would stay in the log: its checkpoint would
  // fail, and with it every write after.
  if (FreeBytes() < 2 * kHeldMarginPages * kKeptPageSize) return false;
  long long counts[3] = {-1, -1, -1};  // pages, free pages
  if (!Exec("select * from pragma_page_count(), pragma_freelist_count();", Numbers, counts).ok() ||
      counts[0] <= 0 || counts[1] < 0 || counts[1] >= kHeldMarginPages) {
    return false;
  }
  return Exec("PRAGMA max_page_count=" + std::to_string(counts[0] + kHeldMarginPages) + ";").ok();
}

// A write of the kept store found no room (under the connection's lock).
// Holds the store at the pages it has once its log is copied into the file,
// so that no write needs the disk to grow. Under the connection's lock.
bool HoldAtPageCount() {
  Checkpoint();
  long long pages[3] = {-1, -1, -1};
  if (!Exec("PRAGMA page_count;", Numbers, pages).ok() || pages[0] <= 0) return false;
  Exec("PRAGMA max_page_count=" + std::to_string(pages[0]) + ";");
  TheRoom().held = true;
  return true;
}

bool OnFull() {
  if (!TheRoom().held) {
    g_room.load()->RemoveReserve(ReservePath());
    return HoldAtPageCount();
  }
  const bool copied = Checkpoint();
  const bool grown = GrowHeldStore();
  return copied || grown;
}

void OnCorrupt(const char* message) {
  if (void (*note)(const char*) = TheRoom().on_corrupt.load()) note(message);
}

const StoreFaultHooks kKeptHooks{OnFull, OnCorrupt};

}  // namespace

void SetRoomForTesting(Room* room) { g_room.store(room != nullptr ? room : &g_real_room); }

void AttachKeptStoreRoom(void (*on_corrupt)(const char* reason)) {
  KeptRoom& room = TheRoom();
  room.on_corrupt = on_corrupt;
  room.held = false;
  room.reserve_refused = false;
  // The log file is kept at its size when the store closes, so that a start
  // on a full disk still has room to write its log in.
  int persist = 1;
  sqlite3_file_control(Connection(), "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  if (!MakeReserve()) {
    // No room for the reserve: held from the start.
    ConnectionLock lock(Connection());
    HoldAtPageCount();
  }
  SetStoreFaultHooks(&kKeptHooks);
  SetLogCheckpoint(kCheckpointFrames);
}

void DetachKeptStoreRoom() {
  SetStoreFaultHooks(nullptr);
  SetLogCheckpoint(0);
  // Closing truncates a kept log to this limit: none keeps it whole.
  if (Connection() == nullptr) return;
  Exec("PRAGMA journal_size_limit=-1;");
  TheRoom().held = false;
}

bool KeptStoreHeld() {
  if (Connection() == nullptr) return false;
  ConnectionLock lock(Connection());
  KeptRoom& room = TheRoom();
  if (room.held && FreeBytes() >= 2 * kReserveBytes && MakeReserve()) {
    Exec("PRAGMA max_page_count=2147483646;");
    room.held = false;
  }
  return room.held;
}

void DiskFullState::Reset() {
  std::lock_guard<std::mutex> lock(mu_);
  active_ = false;
  size_when_full_.reset();
  dropped_ = 0;
}

}  // namespace brenmoor

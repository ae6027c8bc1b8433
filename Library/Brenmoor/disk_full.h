// Recording through a full disk. While a write fails for lack of space the
// store counts as at its limit, so the oldest reports give way to new ones.
// The state is traced once when it begins and once when it ends, with the
// number of messages dropped meanwhile, instead of one error per message.
#ifndef BRENMOOR_DISK_FULL_H_
#define BRENMOOR_DISK_FULL_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace brenmoor {

// The log is checkpointed, and synced, every kCheckpointFrames frames (512-byte
// pages plus a 24-byte frame header each): a power cut loses at most what was
// committed since. The log file stays below kLogBoundBytes, twice that.
constexpr int kCheckpointFrames = 256;
constexpr long long kKeptPageSize = 512;  // of a store made by this version
constexpr long long kLogBoundBytes = 32 + 2LL * kCheckpointFrames * (kKeptPageSize + 24);
// The full state ends only with this much room on the file system besides
// the store's growth, so that a disk with a few bytes coming and going does
// not make the state begin and end at every message.
constexpr long long kSpaceAgainBytes = 2 * kLogBoundBytes;

class DiskFullState {
 public:
  // A write failed for lack of space.
  void Enter();
  // A message could not be stored: nothing could give way for it.
  void Dropped();
  // A message was stored without meeting a full disk. The state ends once
  // the store has grown past its size when the disk filled (rows written
  // into room that rotation freed inside the file prove nothing) and the
  // file system has room besides: a disk whose last blocks come and go does
  // not end and begin the state at every message.
  void Stored();
  // Forgets the state without a trace (teardown).
  void Reset();
  // Whether writes are failing for lack of space.
  bool Active() const { return active_; }

 private:
  std::mutex mu_;
  std::atomic<bool> active_{false};
  std::optional<double> size_when_full_;  // under mu_
  unsigned long long dropped_ = 0;        // under mu_
};

// The kept store on a full disk. Its log needs room too: a write, a delete or
// an overwrite adds frames, and the checkpoint that recycles the log first
// grows the main file by the pages added since. So the store keeps a reserve
// file (brenmoor.db-reserve, kReserveBytes) while there is room. When a write
// finds none, the reserve goes, a checkpoint moves the log into the main file,
// and the store is held at its page count: from then on rotation and deletes
// reuse pages inside the file, and the log cycles in the room it has, so no
// write needs the disk to grow. Once the file system has room for the reserve
// and as much again, the reserve is made anew and the store may grow.

// The file system as the kept store sees it when it makes room: its reserve
// file and the free space. A test that fills a disk of its own (a quota
// inside a SQLite VFS) puts its own in place, so that the reserve takes room
// and free space is what its disk has left.
class Room {
 public:
  virtual ~Room() = default;
  // Makes the reserve file of `bytes` at `path`; true when it holds them.
  virtual bool MakeReserve(const std::string& path, long long bytes) = 0;
  virtual void RemoveReserve(const std::string& path) = 0;
  // Bytes free for the store in directory `dir`.
  virtual long long FreeBytes(const std::string& dir) = 0;
};

// What the kept store keeps of its room for one connection (the store owns it).
struct KeptRoom {
  // Held at its page count; under the connection's lock.
  bool held = false;
  // A reserve name refused during this run: one Error line for it.
  std::atomic<bool> reserve_refused{false};
  // The kept store's note of corrupt pages, given when it attaches.
  std::atomic<void (*)(const char*)> on_corrupt{nullptr};
};

// Replaces the file system's room; nullptr restores the real one. Not for
// concurrent use with a running library.
void SetRoomForTesting(Room* room);

// Installs the kept store's hooks for failed statements (on_corrupt notes
// corrupt pages, under the connection's lock) and makes the reserve when
// there is room (after the kept store opened).
void AttachKeptStoreRoom(void (*on_corrupt)(const char* reason));
// Drops the hooks and the held state (before the connection closes). The
// reserve file stays for the next start.
void DetachKeptStoreRoom();
// Whether the kept store is held at its page count; lets it grow again when
// the disk has room. Called at the limit test.
bool KeptStoreHeld();

}  // namespace brenmoor

#endif  // BRENMOOR_DISK_FULL_H_

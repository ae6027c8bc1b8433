// The work folder held by one run. Two runs on one folder (a second agent, or
// a restarted one while the old process still runs) would each remove or
// rewrite the other's store, so a run holds a lock on the folder from before
// it writes anything there until its teardown; the kernel releases it when
// the process dies.
#ifndef BRENMOOR_FOLDER_LOCK_H_
#define BRENMOOR_FOLDER_LOCK_H_

#include <string>

namespace brenmoor {

class FolderLock {
 public:
  FolderLock() = default;
  ~FolderLock();
  FolderLock(FolderLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FolderLock& operator=(FolderLock&& other) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  // Takes the lock of `workdir` (empty, or ending in "/"): brenmoor.lock there,
  // made like the store's files and kept, never removed (a lock file removed
  // while another run waits for it would let a third run lock a new one).
  // False, with one Error line naming the folder, when another run holds it or
  // the name holds a file that is not this user's own.
  bool Take(const std::string& workdir);
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;  // an open file description of its own: runs in one process exclude each other too
};

}  // namespace brenmoor

#endif  // BRENMOOR_FOLDER_LOCK_H_

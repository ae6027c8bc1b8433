#include "folder_lock.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "log.h"
#include "store_files.h"

namespace brenmoor {
namespace {

// A folder that cannot hold the lock (missing, read-only) cannot hold the
// store either: said as the store's own failure to open.
void CannotLock(const std::string& folder, int error) {
  std::fprintf(stderr, "Can't open database: cannot lock work folder %s: %s\n", folder.c_str(),
               std::strerror(error));
  LOG_ERROR("Brenmoor - Can't open database: cannot lock work folder %s: %s\n", folder.c_str(),
            std::strerror(error));
}

}  // namespace

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

bool FolderLock::Take(const std::string& workdir) {
  const std::string folder = workdir.empty() ? "./" : workdir;
  const std::string path = workdir + "brenmoor.lock";
  int fd = CreateOwnFile(path, O_RDWR);
  if (fd < 0 && errno == EEXIST) fd = OpenOwnFile(path, O_RDWR);
  if (fd < 0) {
    if (errno == EPERM) {
      struct stat st;
      const std::string why = ::lstat(path.c_str(), &st) == 0 ? WhyNotTrusted(st) : "gone";
      std::fprintf(stderr, "Brenmoor - %s is %s: work folder %s not used\n", path.c_str(),
                   why.c_str(), folder.c_str());
      LOG_ERROR("Brenmoor - %s is %s, not this user's own file: work folder %s not used\n",
                path.c_str(), why.c_str(), folder.c_str());
    } else {
      CannotLock(folder, errno);
    }
    return false;
  }
  // flock, not fcntl: a lock of its own per open file description, so that a
  // second run in this process is refused as one in another process is.
  int rc;
  while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) {
      std::fprintf(stderr, "Brenmoor - work folder %s is in use by another run: not started\n",
                   folder.c_str());
      LOG_ERROR("Brenmoor - work folder %s is in use by another run of the library: not started\n",
                folder.c_str());
    } else {
      CannotLock(folder, error);
    }
    return false;
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  return true;
}

}  // namespace brenmoor

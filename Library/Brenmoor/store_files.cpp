/*
 * Decides from lstat and fstat data whether a file name is used, made anew, moved aside or left
 * alone. ClaimStoreFiles walks the store's names and, at the first one that fails TrustedFile, has
 * MoveStoreAside rename the whole set. CreateStoreFiles then fills names that are free, its
 * exclusive open leaving a claimed file alone. No state is kept here: outcomes travel as return
 * values and errno.
 */
#include "store_files.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "log.h"

namespace brenmoor {

const char* const kStoreSuffixes[3] = {"", "-wal", "-journal"};

bool TrustedFile(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1 &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Expects an st that TrustedFile refused: the tests rule out its other conditions in turn, so only
// the write bits remain as the cause at the end. A mode of 0100666 prints as 0666, the mask
// dropping the file type.
std::string WhyNotTrusted(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (S_ISDIR(st.st_mode)) return "a folder";
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (st.st_uid != geteuid()) return "owned by user " + std::to_string(st.st_uid);
  if (st.st_nlink != 1) return "a file with other names (hard links)";
  char mode[48];
  std::snprintf(mode, sizeof mode, "writable by others (mode %04o)",
                static_cast<unsigned>(st.st_mode & 07777));
  return mode;
}

int CreateOwnFile(const std::string& path, int flags) {
  return ::open(path.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

int OpenOwnFile(const std::string& path, int flags) {
  // O_NONBLOCK: a FIFO put in its place must not hold the open up.
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) errno = EPERM;  // a link
    return -1;
  }
  struct stat st;
  // Checks the descriptor, not the path, so the verdict holds for the file actually opened even if
  // the name has changed since.
  if (::fstat(fd, &st) != 0 || !TrustedFile(st)) {
    ::close(fd);
    // Set after the close, which could overwrite errno.
    errno = EPERM;
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

bool RemoveOwnFile(const std::string& path) {
  // ENOENT counts as success: the file went away between the check and the unlink.
  if (OwnsRegularFile(path)) return ::unlink(path.c_str()) == 0 || errno == ENOENT;
  struct stat st;
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

bool CopyOwnFile(const std::string& from, const std::string& to) {
  const int in = OpenOwnFile(from, O_RDONLY);
  if (in < 0) return false;
  const int out = CreateOwnFile(to);
  bool ok = out >= 0;
  char buffer[65536];
  ssize_t n = 0;
  while (ok && (n = ::read(in, buffer, sizeof buffer)) > 0) {
    ok = ::write(out, buffer, static_cast<size_t>(n)) == n;
  }
  // Only a final read of 0 is the end of the file; -1 is a read error, and a short write has
  // already cleared ok.
  ok = ok && n == 0;
  if (out >= 0) ::close(out);
  ::close(in);
  return ok;
}

namespace {

// Renames without replacing whatever stands at `to`.
bool MoveName(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // EINVAL and ENOSYS mean the flag is not supported and lead to the fallback. A missing source
  // counts as moved, so a store without logs moves without failure.
  if (errno != EINVAL && errno != ENOSYS) return errno == ENOENT;
  // A file system without the flag: look, then rename.
  struct stat st;
  if (::lstat(to.c_str(), &st) == 0 || errno != ENOENT) return false;
  return ::rename(from.c_str(), to.c_str()) == 0 || errno == ENOENT;
}

}  // namespace

void RemoveCorruptCopies() {
  for (const char* suffix : kStoreSuffixes) RemoveOwnFile(StorePath() + ".corrupt" + suffix);
}

bool MoveStoreAside() {
  // Must come first, since MoveName refuses a target name that is still taken.
  RemoveCorruptCopies();
  bool moved = true;
  for (const char* suffix : kStoreSuffixes) {
    const std::string path = StorePath() + suffix;
    // An empty log (as CreateStoreFiles makes it) tells nothing: not kept.
    struct stat st;
    if (*suffix != '\0' && ::lstat(path.c_str(), &st) == 0 && TrustedFile(st) && st.st_size == 0 &&
        RemoveOwnFile(path)) {
      continue;
    }
    // A name that fails does not stop the others from being moved.
    moved &= MoveName(path, StorePath() + ".corrupt" + suffix);
  }
  return moved;
}

bool ClaimStoreFiles() {
  for (const char* suffix : kStoreSuffixes) {
    const std::string path = StorePath() + suffix;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (TrustedFile(st)) {
      // A store made by an earlier version may be readable by all.
      if ((st.st_mode & 077) != 0) {
        // Opened again so that fchmod acts on a rechecked descriptor; 0644, for example, gets here
        // because its 044 bits are set.
        const int fd = OpenOwnFile(path, O_RDONLY);
        if (fd >= 0) {
          ::fchmod(fd, 0600);
          ::close(fd);
        }
      }
      continue;
    }
    const std::string why = WhyNotTrusted(st);
    if (!MoveStoreAside()) {
      std::fprintf(stderr, "Can't open database: %s is %s\n", path.c_str(), why.c_str());
      LOG_ERROR("Brenmoor - %s is %s, not this user's own file, and could not be moved aside\n",
                path.c_str(), why.c_str());
      return false;
    }
    LOG_ERROR("Brenmoor - %s is %s, not this user's own file: moved to %s.corrupt as found\n",
              path.c_str(), why.c_str(), StorePath().c_str());
    // No need to look at the remaining names: the move covered them all, trusted ones included.
    return true;
  }
  return true;
}

bool OwnsRegularFile(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid();
}

void CreateStoreFiles(bool with_log) {
  // The log too: SQLite makes it when it first needs it, following a link
  // planted there in the meantime.
  for (const char* suffix : {"", "-wal"}) {
    if (*suffix != '\0' && !with_log) break;
    const int fd = CreateOwnFile(StorePath() + suffix);
    if (fd >= 0) ::close(fd);
  }
}

void CheckWorkFolder(const std::string& workdir) {
  const std::string folder = workdir.empty() ? "." : workdir;
  struct stat st;
  // Follows a link, unlike the file checks, so a linked folder is judged by its target.
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  // Mode 0777 is reported, 01777 is not.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
    LOG_ERROR(
        "Brenmoor - work folder %s is writable by others (mode %04o) without the sticky bit: "
        "make it writable by this user only\n",
        folder.c_str(), static_cast<unsigned>(st.st_mode & 07777));
  }
}

}  // namespace brenmoor

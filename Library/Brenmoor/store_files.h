// The files of the work folder that the library writes: the store, its log,
// the reserve and the copies of a store found corrupt. The library runs as
// root on many devices, and another local user may plant a link or a file of
// their own at any of these names; so a file is reused only when the running
// user owns it and no one else can write it, a new one is made exclusively
// (never through a link), and a name is never followed.
#ifndef BRENMOOR_STORE_FILES_H_
#define BRENMOOR_STORE_FILES_H_

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

namespace brenmoor {

// A regular file of the running user, with no other name (a hard link), that
// neither its group nor others may write.
bool TrustedFile(const struct stat& st);
// Why st is not such a file, for an Error line ("a symbolic link", "owned by
// user 65534", "writable by others (mode 0666)", ...).
std::string WhyNotTrusted(const struct stat& st);

// Makes path exclusively (O_EXCL, never through a link), mode 0600: the open
// descriptor, or -1 with errno (EEXIST when anything stands there).
int CreateOwnFile(const std::string& path, int flags = O_WRONLY);
// Opens an existing trusted file without following a link or blocking: the
// descriptor, or -1 (errno EPERM when the file, or a link, is not trusted).
int OpenOwnFile(const std::string& path, int flags);
// Whether path (not followed) is a regular file of the running user.
bool OwnsRegularFile(const std::string& path);
// Removes path when it is a regular file of the running user. True when
// nothing stands there afterwards.
bool RemoveOwnFile(const std::string& path);
// Copies a trusted file byte for byte into a new file; false when it could
// not be copied whole.
bool CopyOwnFile(const std::string& from, const std::string& to);

// The running store's file (store.cpp): "brenmoor.db" in the work folder.
const std::string& StorePath();

// The store's file names after db_path: the store and its logs.
extern const char* const kStoreSuffixes[3];

// Removes the copies of a store found earlier (brenmoor.db.corrupt and its
// logs), the library's own only.
void RemoveCorruptCopies();
// Renames the store's files, as they are, to brenmoor.db.corrupt and its
// logs; a name that another user holds there is not replaced. False when a
// file stayed in place.
bool MoveStoreAside();

// Before the store is opened: every store file name holds nothing or a
// trusted file (tightened to mode 0600). When one holds anything else, the
// store as found is moved aside with one Error line. False when it could not
// be moved (with an Error line): the store must not be opened.
bool ClaimStoreFiles();
// Makes an empty store file exclusively when there is none (and its
// write-ahead log, with_log); a file that stands there is left as it is.
void CreateStoreFiles(bool with_log);

// One Error line when the work folder is writable by others and has no
// sticky bit (others could swap the library's files between a check and a
// use).
void CheckWorkFolder(const std::string& workdir);

}  // namespace brenmoor

#endif  // BRENMOOR_STORE_FILES_H_

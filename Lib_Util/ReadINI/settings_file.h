// How the settings reader opens a settings file, for the library's start-up
// to tell a missing file from a refused one. Internal: not installed.
#ifndef LIB_UTIL_READINI_SETTINGS_FILE_H
#define LIB_UTIL_READINI_SETTINGS_FILE_H

#include <cstddef>

namespace readini {

// A settings file larger than this is refused as a whole.
constexpr std::size_t kMaxSettingsBytes = 64 * 1024;

enum class SettingsFile {
  kUsable,    // a regular file of at most kMaxSettingsBytes, the running user's own
  kMissing,   // cannot be opened
  kRefused,   // a symbolic link, a FIFO, a device, a folder, or too large
  kNotOwned,  // another user's file, or one that its group or others may write
};

// Opens path for reading without ever blocking on it. Returns the open
// descriptor (to be closed by the caller) when the file is usable, -1
// otherwise; what sets *kind.
int OpenSettingsFile(const char* path, SettingsFile* kind);

}  // namespace readini

#endif  // LIB_UTIL_READINI_SETTINGS_FILE_H

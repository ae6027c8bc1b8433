/*
 * Unlinks one path, counting absence as success.
 */
#include "util_path.h"

#include <unistd.h>

#include <cerrno>

extern "C" bool util_remove_file(const char* path) {
  if (path == nullptr) return false;
  // errno is read only after unlink fails.
  return unlink(path) == 0 || errno == ENOENT;
}

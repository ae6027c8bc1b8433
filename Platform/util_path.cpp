#include "util_path.h"

#include <cerrno>
#include <unistd.h>

extern "C" bool util_remove_file(const char* path) {
  if (path == nullptr) return false;
  return unlink(path) == 0 || errno == ENOENT;
}

// The settings reader over any file content: every lookup the library makes
// at start-up, plus a section and a key that the content itself names.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "ReadINI.h"

namespace {

// The settings file lives in memory: a file on disk costs more than the
// lookups themselves.
int IniFd() {
  static const int fd = memfd_create("Brenmoor.ini", 0);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = IniFd();
  if (fd < 0 || ftruncate(fd, 0) != 0) return 0;
  if (pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  const std::string path = "/proc/self/fd/" + std::to_string(fd);

  std::strtod(GetIniKeyString("Brenmoor", "Storage", path.c_str()), nullptr);
  GetIniKeyInt("Brenmoor", "Duration", path.c_str());
  GetIniKeyInt("Brenmoor", "RetainDWTP", path.c_str());
  // A title and a key taken from the input's first line, split at ':'.
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string line = text.substr(0, text.find('\n'));
  const size_t colon = line.find(':');
  const std::string title = line.substr(0, colon).c_str();
  const std::string key = colon == std::string::npos ? "" : line.substr(colon + 1).c_str();
  GetIniKeyString(title.c_str(), key.c_str(), path.c_str());
  return 0;
}

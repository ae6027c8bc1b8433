#include "ReadINI.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "settings_file.h"

namespace {

constexpr size_t kLineSize = 1024;
constexpr size_t kCurrentPathSize = 261;

char tmpstr[kLineSize];
char empty_text[1];  // the "not found" result; distinct from tmpstr

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

enum class LineRead { kLine, kTooLong, kEnd };

// The settings file as it is read: at most kMaxSettingsBytes in all, so a
// file that grows while it is read (or a device swapped in for it) ends there.
class SettingsReader {
 public:
  explicit SettingsReader(std::FILE* f) : f_(f) {}
  int Get() {
    if (left_ == 0) return EOF;
    --left_;
    return std::fgetc(f_);
  }
  bool Failed() const { return std::ferror(f_) != 0; }

 private:
  std::FILE* f_;
  size_t left_ = readini::kMaxSettingsBytes;
};

// Reads one line into line (at most kLineSize bytes, its LF included) and
// ends it where the line end begins: only a real CR before the LF is part of
// the line end. A last line without LF still counts. A line that does not fit
// is consumed whole and reported as too long, so that nothing of it is taken
// for a key line and nothing is written past the buffer.
LineRead ReadLine(SettingsReader& f, char (&line)[kLineSize]) {
  size_t n = 0;
  bool too_long = false;
  int c;
  while ((c = f.Get()) != EOF) {
    if (c == '\n') break;
    if (n + 1 < kLineSize) {  // room for this byte and the LF
      line[n++] = static_cast<char>(c);
    } else {
      too_long = true;
    }
  }
  if (c == EOF && (n == 0 && !too_long)) return LineRead::kEnd;
  if (c == EOF && f.Failed()) return LineRead::kEnd;
  if (too_long) return LineRead::kTooLong;
  if (n > 0 && line[n - 1] == '\r') --n;
  line[n] = '\0';
  return LineRead::kLine;
}

bool IsComment(const char* line) { return line[0] == '#' || (line[0] == '/' && line[1] == '/'); }

}  // namespace

namespace readini {

// Opened first, without following a link and without blocking (a FIFO in
// its place), then judged by what was opened: a name looked at before the
// open could be swapped in between. The file must be the running user's and
// no one else may write it, or another user would choose the settings.
int OpenSettingsFile(const char* path, SettingsFile* kind) {
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
  if (fd < 0) {
    *kind = errno == ELOOP ? SettingsFile::kRefused : SettingsFile::kMissing;
    return -1;
  }
  struct stat opened;
  if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) ||
      static_cast<unsigned long long>(opened.st_size) > kMaxSettingsBytes) {
    close(fd);
    *kind = SettingsFile::kRefused;
    return -1;
  }
  if (opened.st_uid != geteuid() || (opened.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    close(fd);
    *kind = SettingsFile::kNotOwned;
    return -1;
  }
  *kind = SettingsFile::kUsable;
  return fd;
}

}  // namespace readini

extern "C" {

char* GetIniKeyString(const char* title, const char* key, const char* filename) {
  if (title == nullptr || key == nullptr || filename == nullptr) return empty_text;
  // Anything that is not a plain settings file reads as a missing one.
  readini::SettingsFile kind;
  const int fd = readini::OpenSettingsFile(filename, &kind);
  File f(fd >= 0 ? fdopen(fd, "rb") : nullptr);
  if (!f) {
    if (fd >= 0) close(fd);
    std::printf("have   no   such   file \n");
    return empty_text;
  }
  SettingsReader reader(f.get());

  // A title too long for the header buffer can never match.
  const size_t title_len = std::strlen(title);
  const bool title_fits = title_len + 3 <= sizeof tmpstr;

  int flag = 0;
  char szLine[kLineSize];
  for (;;) {
    LineRead r = ReadLine(reader, szLine);
    if (r == LineRead::kEnd) return empty_text;
    if (r == LineRead::kTooLong) continue;

    const char* eq = std::strchr(szLine, '=');
    if (eq != nullptr && flag == 1) {
      if (std::strstr(szLine, key) != nullptr && !IsComment(szLine)) {
        std::snprintf(tmpstr, sizeof tmpstr, "%s", eq + 1);
        return tmpstr;
      }
      continue;
    }
    if (!title_fits) continue;
    std::snprintf(tmpstr, sizeof tmpstr, "[%s]", title);
    if (std::strncmp(szLine, tmpstr, title_len + 2) == 0) flag = 1;
  }
}

int GetIniKeyInt(const char* title, const char* key, const char* filename) {
  return static_cast<int>(std::strtol(GetIniKeyString(title, key, filename), nullptr, 10));
}

int GetCurrentPath(char* buf, const char* pFileName) {
  if (buf == nullptr) return 0;
  char cmdline_path[64];
  std::snprintf(cmdline_path, sizeof cmdline_path, "/proc/%d/cmdline", static_cast<int>(getpid()));

  ssize_t got = 0;
  int fd = open(cmdline_path, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    got = read(fd, buf, 256);
    close(fd);
  }
  if (got < 0) got = 0;
  buf[got] = '\0';

  // Keep the directory part of the program path, its final "/" included.
  size_t dir_len = std::strlen(buf);
  while (dir_len > 0 && buf[dir_len - 1] != '/') --dir_len;
  buf[dir_len] = '\0';

  if (pFileName != nullptr) {
    std::snprintf(buf + dir_len, kCurrentPathSize - dir_len, "%s", pFileName);
  }
  return 0;
}

}  // extern "C"

#include "settings.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>

#include "ReadINI.h"
#include "log.h"
#include "settings_file.h"

namespace brenmoor {

namespace {

std::mutex jitter_mutex;

// Whether a number's text ended at end, before blanks only.
bool WholeText(const std::string& text, const char* end) {
  if (end == nullptr || end == text.c_str()) return false;
  while (*end == ' ' || *end == '\t') ++end;
  return *end == '\0';
}

}  // namespace

long ReadWholeNumber(const char* ini, const char* key, long low, long high, long fallback) {
  const std::string text = GetIniKeyString("Brenmoor", key, ini);
  if (text.empty()) return fallback;
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (WholeText(text, end) && errno == 0 && value >= low && value <= high) return value;
  std::printf("Brenmoor - %s=%s is not a whole number from %ld to %ld, using %ld\n", key,
              text.c_str(), low, high, fallback);
  LOG_ERROR("Brenmoor - %s=%s is not a whole number from %ld to %ld, using %ld\n", key,
            text.c_str(), low, high, fallback);
  return fallback;
}

double ReadStorage(const char* ini) {
  const std::string text = GetIniKeyString("Brenmoor", "Storage", ini);
  if (text.empty()) return 0;
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // strtod also takes "inf", "nan" and values it had to round to 0 (ERANGE).
  if (WholeText(text, end) && errno == 0 && std::isfinite(value) &&
      (value == 0 || (value >= kMinStorageMegabytes && value <= kMaxStorageMegabytes))) {
    return value;
  }
  // The range as kMinStorageMegabytes and kMaxStorageMegabytes say.
  std::printf("Brenmoor - Storage=%s is not 0 or a number from 0.01 to 1000000, using 0\n",
              text.c_str());
  LOG_ERROR("Brenmoor - Storage=%s is not 0 or a number from 0.01 to 1000000, using 0\n",
            text.c_str());
  return 0;
}

namespace {

// The pacing, "QuietConsole" and "StartWait" from the settings file at ini
// (null: defaults only).
void ReadReplaySettings(const char* ini, Settings& s) {
  const ReplayPacing defaults;
  ReplayPacing& pacing = s.pacing;
  if (ini != nullptr) {
    pacing.group_size = static_cast<int>(
        ReadWholeNumber(ini, "ReplayGroupSize", 1, kMaxGroupSize, defaults.group_size));
    pacing.pause_s = static_cast<unsigned>(
        ReadWholeNumber(ini, "ReplayPause", 0, kMaxPacingSeconds, defaults.pause_s));
    pacing.wait_s = static_cast<unsigned>(
        ReadWholeNumber(ini, "ReplayWait", 0, kMaxPacingSeconds, defaults.wait_s));
    pacing.jitter_s = static_cast<unsigned>(
        ReadWholeNumber(ini, "ReplayJitter", 0, kMaxPacingSeconds, defaults.jitter_s));
    s.quiet_console = ReadWholeNumber(ini, "QuietConsole", 0, 1, 0) == 1;
    s.start_wait_s = static_cast<unsigned>(
        ReadWholeNumber(ini, "StartWait", 0, kMaxStartWaitSeconds, kDefaultStartWaitSeconds));
  }
  LOG_NORMAL(
      "Brenmoor - replay pacing: %d reports per group, %u s after each group, "
      "%u s before a pass, 0..%u s extra\n",
      pacing.group_size, pacing.pause_s, pacing.wait_s, pacing.jitter_s);
}

}  // namespace

Settings ReadSettings(const std::string& workdir) {
  Settings s;
  const std::string ini = workdir + "Brenmoor.ini";
  // A FIFO or device in place of the file would block or never end: only a
  // regular file of sane size is read, anything else counts as no file.
  readini::SettingsFile kind;
  const int fd = readini::OpenSettingsFile(ini.c_str(), &kind);
  if (fd < 0) {
    if (kind == readini::SettingsFile::kRefused) {
      LOG_ERROR("Brenmoor - %s is not a regular file of at most %u bytes: settings ignored\n",
                ini.c_str(), static_cast<unsigned>(readini::kMaxSettingsBytes));
    } else if (kind == readini::SettingsFile::kNotOwned) {
      // Another user would choose the limits and whether a store is kept.
      LOG_ERROR(
          "Brenmoor - %s is not this user's own file or others may write it: settings ignored\n",
          ini.c_str());
    }
    std::printf("Brenmoor - INI Opened Unsuccessfully...\n");
    ReadReplaySettings(nullptr, s);
    return s;
  }
  close(fd);
  std::printf("Brenmoor - INI Opened Successfully...\n");
  // A value out of its range keeps the default, with an Error line: a wrapped
  // or rounded number would quietly give another limit.
  s.brenmoor_filesize = ReadStorage(ini.c_str());
  s.brenmoor_duration =
      static_cast<int>(ReadWholeNumber(ini.c_str(), "Duration", 0, kMaxDurationHours, 0));
  s.brenmoor_keep60 = ReadWholeNumber(ini.c_str(), "RetainDWTP", INT_MIN, INT_MAX, 0) != 0;
  s.brenmoor_keepstore = ReadWholeNumber(ini.c_str(), "KeepStore", INT_MIN, INT_MAX, 0) != 0;
  ReadReplaySettings(ini.c_str(), s);
  return s;
}

std::mt19937_64 NewJitterSource() {
  unsigned drawn[2] = {0, 0};
  try {
    std::random_device entropy;
    drawn[0] = entropy();
    drawn[1] = entropy();
  } catch (const std::exception&) {
    // No entropy source: the process id and the time still set devices apart.
  }
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  std::seed_seq seed{drawn[0], drawn[1], static_cast<unsigned>(getpid()),
                     static_cast<unsigned>(now), static_cast<unsigned>(now >> 32)};
  return std::mt19937_64(seed);
}

unsigned PassWaitSeconds(const ReplayPacing& pacing) {
  if (pacing.jitter_s == 0) return pacing.wait_s;
  std::lock_guard<std::mutex> lock(jitter_mutex);
  static std::mt19937_64 source = NewJitterSource();
  std::uniform_int_distribution<unsigned> extra(0, pacing.jitter_s);
  return pacing.wait_s + extra(source);
}

}  // namespace brenmoor

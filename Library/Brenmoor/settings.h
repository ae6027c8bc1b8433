// The replay's pacing, the console setting and the start-up wait, read from
// Brenmoor.ini at each start. Absent keys keep the defaults, which are the
// library's fixed timing: groups of 5 reports, 5 s after each group, 10 s
// before a pass, 5 s of waiting in Brenmoor_Initialize.
#ifndef BRENMOOR_SETTINGS_H_
#define BRENMOOR_SETTINGS_H_

#include <random>
#include <string>

namespace brenmoor {

struct ReplayPacing {
  int group_size = 5;     // "ReplayGroupSize": reports per report packet
  unsigned pause_s = 5;   // "ReplayPause": after each report packet
  unsigned wait_s = 10;   // "ReplayWait": from a reconnection to its pass
  unsigned jitter_s = 0;  // "ReplayJitter": up to this many extra seconds before a pass
};

// Sane ranges; a value outside keeps the default.
constexpr int kMaxGroupSize = 1000;
constexpr unsigned kMaxPacingSeconds = 3600;

// The value of key (section "Brenmoor" of the settings file ini) as a whole
// number within [low, high]: fallback when the key is absent (or empty), and
// also, with an Error log line and a console line, when the value is not such
// a number.
long ReadWholeNumber(const char* ini, const char* key, long low, long high, long fallback);

// "Storage", megabytes: 0 (no size limit) or a decimal number within
// [kMinStorageMegabytes, kMaxStorageMegabytes]; 0 when absent, and also, with
// an Error log line and a console line, when out of range or not a number.
constexpr double kMinStorageMegabytes = 0.01;
constexpr double kMaxStorageMegabytes = 1000000;
double ReadStorage(const char* ini);
// "Duration", hours.
constexpr long kMaxDurationHours = 87600;

// "StartWait": seconds Brenmoor_Initialize waits before it opens the store.
constexpr unsigned kDefaultStartWaitSeconds = 5;
constexpr unsigned kMaxStartWaitSeconds = 60;

// The settings of one run, read once at its start and never changed after.
struct Settings {
  double brenmoor_filesize = 0;     // "Storage", MB
  int brenmoor_duration = 0;        // "Duration", hours
  bool brenmoor_keep60 = false;     // "RetainDWTP"
  bool brenmoor_keepstore = false;  // "KeepStore": the store is kept across starts
  ReplayPacing pacing;
  bool quiet_console = false;                        // "QuietConsole"
  unsigned start_wait_s = kDefaultStartWaitSeconds;  // "StartWait"
};

// Reads workdir + "Brenmoor.ini" (workdir ends with "/"), with the console
// and log lines of a start. A file that is missing, or not a regular file of
// this user, gives the defaults. A value that is not a whole number within its
// range keeps the default, with an Error log line and a console line. Logs the
// pacing in force.
Settings ReadSettings(const std::string& workdir);

// The settings of the run the caller is in.
const Settings& TheSettings();

// Seconds from a reconnection to its pass: ReplayWait plus a random 0 to
// ReplayJitter.
unsigned PassWaitSeconds(const ReplayPacing& pacing);

// A random source seeded afresh from the system's entropy, the process and
// the time, so that devices which reconnect in the same second draw
// different delays.
std::mt19937_64 NewJitterSource();

}  // namespace brenmoor

#endif  // BRENMOOR_SETTINGS_H_

// The kept store's own record (table Brenmoor_State, one row): the outage
// whose replay is owed, and how long the store has existed. The outage is
// written whenever it changes, the age every ten minutes and at teardown, so
// that a run after a kill, a crash or a power cut still replays the outage
// and goes on counting the age where the earlier run left it.
#include "outage.h"

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "connection_state.h"
#include "log.h"
#include "no_throw.h"
#include "registry.h"
#include "sql.h"
#include "stats.h"
#include "store.h"

namespace brenmoor {
namespace {

constexpr uint64_t kAgeWriteMs = 600000;

OutageRecord::Data& Rec() { return TheOutageRecord().data; }

uint64_t Age() { return Rec().age_at_start + (TheStore().ClockMs() - TheStore().start_ms); }

// A topic kept as its bytes: the value column's numeric affinity would turn
// a topic that looks like a number into another text.
void WriteTopicLocked(const char* key, const char* topic) {
  if (!Rec().attached || topic == nullptr) return;
  const SqlStatus st =
      Run("insert or replace into Brenmoor_Stats(Key, Value) values(?1, cast(?2 as blob));",
          {key, topic});
  if (!st.ok()) REPORT_SQL_ERROR(st, "Brenmoor - save topic - SQL error: %s\n");
}

void WriteTopicsLocked() {
  WriteTopicLocked("cap_topic", TheRegistry().CapTopic.own());
  WriteTopicLocked("rep_topic", TheRegistry().RepTopic.own());
}

// A wall clock seen stepped while an outage is owed goes with the outage: a
// run after a restart finds the stamps of a clock that has since stepped
// back in line, and must still not trust opTS alone to keep its reports.
void WriteClockStepLocked(bool owed) {
  if (!owed || Rec().stored_step || !TheStore().ClockStepped()) return;
  const SqlStatus st =
      Run("insert or replace into Brenmoor_Stats(Key, Value) values('clock_stepped', 1);", {});
  if (!st.ok()) {
    REPORT_SQL_ERROR(st, "Brenmoor - save clock step - SQL error: %s\n");
    return;
  }
  Rec().stored_step = true;
}

// Brings the record in line with the connection state (and the age when
// asked); a failure is reported and tried again at the next change.
void WriteLocked(bool with_age) {
  if (!Rec().attached) return;
  const ConnectionState::View v = g_connection.Read();
  const uint64_t loss = v.owed ? v.lost_t : Rec().stored_loss;
  if (!v.owed) Rec().marks_pending = false;
  if (!with_age && v.owed == Rec().stored_owed && loss == Rec().stored_loss &&
      !Rec().marks_pending) {
    return WriteClockStepLocked(v.owed);
  }
  // A new outage: its report ids at the loss go with it (written first: the record's synced commit
  // makes them durable too), so that a run after a restart still knows what was recorded during it,
  // whatever the clock did (kept in the library's key/value table).
  // A mark that failed to be written (an I/O error) is written again at the
  // next sync: without it a run after a power cut would count the outage's
  // reports from a later id, and lose those a stepped clock stamped outside
  // its window.
  if (v.owed && (!Rec().stored_owed || loss != Rec().stored_loss || Rec().marks_pending)) {
    Exec("delete from Brenmoor_Stats where Key like 'loss_mark %' or Key = 'clock_stepped';");
    Rec().stored_step = false;
    bool written = true;
    for (const auto& [handler, id] : g_connection.OutageMarks()) {
      const SqlStatus st = Run("insert or replace into Brenmoor_Stats(Key, Value) values(?1, ?2);",
                               {"loss_mark " + handler, id});
      if (!st.ok()) {
        REPORT_SQL_ERROR(st, "Brenmoor - save loss mark - SQL error: %s\n");
        written = false;
      }
    }
    Rec().marks_pending = !written;
  }
  const uint64_t age = Age();
  // The kept store syncs its log only at checkpoints; the record of an
  // outage must outlive a power cut right after the loss, so its commit is
  // synced (a rare write: once per change of the outage).
  Exec("PRAGMA synchronous=FULL;");
  SqlStatus st =
      Run("update Brenmoor_State set LostTime=?1, Owed=?2, Running=?3;",
          {static_cast<sqlite3_int64>(loss), v.owed ? 1 : 0, static_cast<sqlite3_int64>(age)});
  Exec("PRAGMA synchronous=NORMAL;");
  if (!st.ok()) {
    REPORT_SQL_ERROR(st, "Brenmoor - update state table - SQL error: %s\n");
    return;
  }
  Rec().stored_loss = loss;
  Rec().stored_owed = v.owed;
  Rec().age_written_at = TheStore().ClockMs();
  WriteClockStepLocked(v.owed);
  g_stats.Save();
}

}  // namespace

void SyncOutageRecord() {
  std::lock_guard<std::mutex> lock(TheOutageRecord().mu);
  // A step of the clock goes with the outage it happened around.
  TheStore().NoteClockStep();
  CallNoThrow([] { WriteLocked(false); });
}

void SaveOutageMark(const std::string& handler, int rep_id) {
  std::lock_guard<std::mutex> lock(TheOutageRecord().mu);
  // Before the outage is recorded, its next write takes every mark. Not
  // synced: the handler's reports commit after it, so a power cut that keeps
  // them keeps the mark too.
  if (!Rec().attached || !Rec().stored_owed) return;
  CallNoThrow([&] {
    Run("insert or ignore into Brenmoor_Stats(Key, Value) values(?1, ?2);",
        {"loss_mark " + handler, rep_id});
  });
}

void SaveTopic(const char* key, const char* topic) {
  std::lock_guard<std::mutex> lock(TheOutageRecord().mu);
  CallNoThrow([&] { WriteTopicLocked(key, topic); });
}

void RewriteOutageRecord() {
  std::lock_guard<std::mutex> lock(TheOutageRecord().mu);
  // Nothing of the record is in the new store: every part is written again.
  Rec().stored_owed = false;
  Rec().stored_loss = 0;
  Rec().stored_step = false;
  CallNoThrow([] {
    WriteLocked(true);
    WriteTopicsLocked();
  });
}

void SyncStoreAge() {
  std::lock_guard<std::mutex> lock(TheOutageRecord().mu);
  if (!Rec().attached) return;
  if (TheStore().ClockMs() - Rec().age_written_at >= kAgeWriteMs) {
    CallNoThrow([] { WriteLocked(true); });
  } else if (Rec().marks_pending) {
    CallNoThrow([] { WriteLocked(false); });
  } else {
    CallNoThrow([] { WriteClockStepLocked(Rec().stored_owed); });
  }
}

void AttachOutageRecord() {
  std::lock_guard<std::mutex> lock(TheOutageRecord().mu);
  CallNoThrow([] {
    Exec(
        "select LostTime, Owed, Running from Brenmoor_State limit 1;",
        [](void*, int argc, char** argv, char**) {
          if (argc == 3 && argv[0] != nullptr && argv[1] != nullptr) {
            Rec().stored_loss = std::strtoull(argv[0], nullptr, 10);
            Rec().stored_owed = std::strtol(argv[1], nullptr, 10) != 0;
            // The age as of its last write; this run counts from its start,
            // the wait before the store opened included, as a new store's
            // first run does.
            Rec().age_at_start =
                argv[2] != nullptr ? std::strtoull(argv[2], nullptr, 10) : 0;
          }
          return 0;
        },
        nullptr);
  });
  // The age limit counts the time the store has existed, not the wall time
  // since it was made: a clock stepped, or a device switched off, neither
  // ends it early nor prolongs it.
  const uint64_t left = TheStore().limit_duration > Rec().age_at_start
                            ? TheStore().limit_duration - Rec().age_at_start
                            : 0;
  TheStore().limit_time = TheStore().start_ms + left;
  // The earlier run ended disconnected, or before its replay ended.
  if (Rec().stored_owed) {
    RecordingMarks marks;
    CallNoThrow([&] {
      Exec(
          "select substr(Key, 11), Value from Brenmoor_Stats where Key like 'loss_mark %';",
          [](void* out, int argc, char** argv, char**) {
            if (argc == 2 && argv[0] != nullptr && argv[1] != nullptr) {
              (*static_cast<RecordingMarks*>(out))[argv[0]] =
                  static_cast<int>(std::strtol(argv[1], nullptr, 10));
            }
            return 0;
          },
          &marks);
      SqlStatus st;
      const std::vector<std::string> step =
          Column("select Value from Brenmoor_Stats where Key = 'clock_stepped';", &st);
      if (!step.empty()) {
        TheStore().SetClockStepped();
        Rec().stored_step = true;
      }
    });
    // A report id taken before the loss by a report that was never stored
    // is in a mark but in no row: numbering goes on after the mark, or the
    // outage's next report would take that id again and fall outside the
    // window, which counts the outage by the ids after its marks.
    for (const auto& [handler, id] : marks) {
      Brenmoor_Handler_Info* h = GetHandlers(handler.c_str());
      if (h == nullptr || IdDistance(h->rep.RepID.load(), id) <= 0 ||
          IdDistance(h->rep.RepID.load(), id) > IdDistance(id, h->rep.RepID.load())) {
        continue;
      }
      h->rep.RepID = id;
      h->rep.counted = id;
    }
    g_connection.Carry(Rec().stored_loss, marks, [] { return TheRegistry().Marks(); });
  }
  // The topics of the latest run that saw them: a carried outage is replayed
  // on them until this run's host passes its own.
  CallNoThrow([] {
    Exec(
        "select Key, Value from Brenmoor_Stats where Key in ('cap_topic', 'rep_topic');",
        [](void*, int argc, char** argv, char**) {
          if (argc == 2 && argv[0] != nullptr && argv[1] != nullptr) {
            (std::string(argv[0]) == "cap_topic" ? TheRegistry().CapTopic : TheRegistry().RepTopic)
                .SetFallback(argv[1]);
          }
          return 0;
        },
        nullptr);
  });
  Rec().attached = true;
  Rec().age_written_at = TheStore().ClockMs();
  CallNoThrow([] {
    WriteLocked(false);   // an outage reported before the store was open
    WriteTopicsLocked();  // topics passed before the store was open
  });
}

void DetachOutageRecord() {
  std::lock_guard<std::mutex> lock(TheOutageRecord().mu);
  CallNoThrow([] { WriteLocked(true); });
  Rec() = OutageRecord::Data();
}

}  // namespace brenmoor

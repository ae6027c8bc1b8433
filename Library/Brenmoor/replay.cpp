// The replay worker and one pass: collection of the window's capabilities and
// reports per handler, then paced publishing through the host's callback.
#include "replay.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "clock.h"
#include "connection_state.h"
#include "console.h"
#include "handler.h"
#include "json.h"
#include "log.h"
#include "no_throw.h"
#include "outage.h"
#include "registry.h"
#include "settings.h"
#include "sql.h"
#include "stats.h"
#include "store.h"

namespace brenmoor {

std::atomic<PUBLISHCB> publish_CB{nullptr};

namespace {

constexpr unsigned kPollSeconds = 1;
constexpr int kCapabilityCmd = 2052;
constexpr int kReportCmd = 2055;
constexpr size_t kContentSlack = 65535;

thread_local bool t_on_worker = false;

// The topics a pass needs: the report topic, and the capability topic when
// it has a capability to send (a host that never records one still gets its
// reports replayed).
bool TopicsKnown(bool with_caps) {
  return TheRegistry().RepTopic.get() != nullptr &&
         (!with_caps || TheRegistry().CapTopic.get() != nullptr);
}
bool ReadyToPublish() {
  return TopicsKnown(TheWorker().needs_cap_topic) && publish_CB.load() != nullptr;
}

bool PassDue() { return g_connection.PassDue() && !TheWorker().bUninit; }

// Tests hold the worker here, between two collection statements.
void (*g_between_statements)() = nullptr;
void BetweenStatements() {
  if (g_between_statements != nullptr) g_between_statements();
}

// The pass goes on until teardown begins.
bool Running() { return TheWorker().isThreadRunning && !TheWorker().bUninit; }

// Publishing goes on while the connection is up and teardown has not begun.
bool MayPublish() { return g_connection.Connected() && Running(); }

// Hands one packet to the host unless teardown has begun: the callback's
// result, or nothing when the packet was not handed over.
std::optional<int> Publish(PUBLISHCB cb, const char* topic, const orvendel_packet_body_t& packet) {
  HeldLogLines::Flush();  // the lines before the packet, before it
  std::lock_guard<std::mutex> gate(TheWorker().publishing);
  if (!Running()) return std::nullopt;
  return cb(topic, 0, 0, &packet);
}

// Column value as the callbacks read numbers: decimal, truncated to int.
int ToInt(const char* text) { return static_cast<int>(std::strtol(text, nullptr, 10)); }

// Runs f(argv) for every row of a keyed read (see KeyedRead) until it ends
// or f returns true (stop after this row); the read can go on later.
template <typename F>
SqlStatus ForEachRow(KeyedRead& read, F f) {
  return read.Read(
      [](void* fn, int, char** argv, char**) { return (*static_cast<F*>(fn))(argv) ? 1 : 0; }, &f,
      TheWorker().isThreadRunning);
}

// A keyed read of the rows of table (after, upto] by rowid: "select rowid," +
// columns, where the condition holds, in rowid order. The statements as
// written read in that order too: no index serves their conditions, so the
// store scans the table.
KeyedRead RowsOf(const std::string& columns, const std::string& table, const std::string& where,
                 sqlite3_int64 after = INT64_MIN, sqlite3_int64 upto = INT64_MAX) {
  return KeyedRead("select rowid," + columns + " from " + table + " where rowid>?1 and rowid<=?2" +
                       (where.empty() ? "" : " and " + where) + " order by rowid;",
                   after, upto,
                   "select rowid from " + table + " where rowid>?1 order by rowid limit 1;");
}

using Text = std::optional<std::string>;
Text Copy(const char* value) { return value != nullptr ? Text(value) : std::nullopt; }

// Hands one row of columns (name, value) to a row callback, as the store
// would have.
void Present(RowCallback cb, void* context, std::initializer_list<const char*> names,
             const std::vector<Text>& values) {
  std::vector<char*> argv;
  std::vector<char*> column_names;
  for (const char* n : names) column_names.push_back(const_cast<char*>(n));
  for (const Text& v : values) argv.push_back(v ? const_cast<char*>(v->c_str()) : nullptr);
  cb(context, static_cast<int>(argv.size()), argv.data(), column_names.data());
}

// A capability row of the window: its rowid and CapID.
struct CapabilityRow {
  sqlite3_int64 row;
  std::string id;
};

// Statements A and B select the capability rows that a report of the window
// refers to ("CapID in (select RCapID ...)"). Run as written, their first
// step gathers the RCapIDs of the whole window while holding the connection.
// Read here instead as the capability table's rows and the window's RCapIDs,
// one row per step, and matched in memory. Both columns are integer columns,
// whose values compare equal exactly when they print alike.
SqlStatus WindowCapabilities(const std::string& cap_table, const std::string& rep_table,
                             const std::string& window, std::vector<CapabilityRow>* rows) {
  std::vector<CapabilityRow> all;
  // The capability table first: a store without the handler's tables names
  // it in the error, as the statement does.
  KeyedRead caps = RowsOf("CapID", cap_table, "");
  SqlStatus st = ForEachRow(caps, [&](char** argv) {
    if (argv[0] != nullptr) all.push_back({caps.last(), argv[0]});  // a null CapID is in no set
    return false;
  });
  if (!st.ok()) return st;
  std::unordered_set<std::string> referred;
  KeyedRead reports = RowsOf("RCapID", rep_table, window);
  st = ForEachRow(reports, [&](char** argv) {
    if (argv[0] != nullptr) referred.insert(argv[0]);
    return false;
  });
  if (!st.ok()) return st;
  for (CapabilityRow& row : all) {
    if (referred.count(row.id) != 0) rows->push_back(std::move(row));
  }
  return st;
}

void ReportFailure(const SqlStatus& st) {
  if (!st.ok()) std::fprintf(stderr, "SQL error: %s\n", st.message());
}

// The condition of an entry's reports in the window, as run.
std::string EntryReports(const Batch_Info& entry, const std::string& window) {
  return "(RCapID=" + std::to_string(entry.CapID) + ") and " + window;
}

// The Debug lines of the collection statements, as written with the
// window's bounds: A and B of a handler, and C and D of one capability.
void LogCapabilityStatement(const char* what, const std::string& cap_table,
                            const std::string& rep_table, const ReplayWindow& w) {
  LOG_DEBUG("%s\n",
            (std::string("select ") + what + " from " + cap_table +
             " where CapID in (select RCapID from " + rep_table + " where " + w.Logged() + ");")
                .c_str());
}
void LogReportStatement(const char* what, const std::string& rep_table, int cap_id,
                        const ReplayWindow& w) {
  LOG_DEBUG("%s\n", (std::string("select ") + what + " from " + rep_table +
                     " where (RCapID=" + std::to_string(cap_id) + ") and " + w.Logged() + ";")
                        .c_str());
}

// The condition that leaves out the reports the handler recorded since the
// pass began: they are not this pass's (see Batch::newest).
std::string RecordedByPassStart(const Brenmoor_Handler_Info& h) {
  const int64_t since = IdDistance(h.batch.newest, h.rep.RepID.load());
  if (since <= 0) return "";
  return " and " + RecordedAfter(h.batch.newest, static_cast<int>(since), false);
}

// Collects one handler's part of the window: its capabilities, and how many
// reports of the window refer to each (the texts are read again when they
// are published, a group at a time). Each statement is logged as written,
// with the window's bounds, although it is read otherwise, and the row
// callbacks print every row the statements as written would return, in the
// same order. False when a read failed: the part collected lacks what it
// could not read.
//
// The row callbacks' trace is the only reason to read the window before
// publishing. Without it (QuietConsole=1) collection logs statements A and B
// and reads nothing: the entries are found as they are published (see
// Publisher::Discover), so the first group leaves whatever the window's size.
bool CollectHandler(Brenmoor_Handler_Info& h, const ReplayWindow& w, bool traced) {
  const std::string cap_table = TableName(h.Name, "_Cap");
  const std::string rep_table = TableName(h.Name, "_Rep");
  const std::string window = w.Condition(h.Name);
  char* name = const_cast<char*>(h.Name.c_str());
  auto log_capabilities = [&](const char* what) {
    LogCapabilityStatement(what, cap_table, rep_table, w);
  };
  auto log_reports = [&](const char* what, int cap_id) {
    LogReportStatement(what, rep_table, cap_id, w);
  };
  if (!traced) {
    if (!Running()) return true;
    log_capabilities("count(CapID)");
    log_capabilities("CapID,Str");
    h.batch.lazy = true;
    return true;
  }

  // A and B: the capabilities, counted, then each (its text read again for
  // the trace only).
  if (!Running()) return true;
  log_capabilities("count(CapID)");
  std::vector<CapabilityRow> caps;
  SqlStatus st = WindowCapabilities(cap_table, rep_table, window, &caps);
  ReportFailure(st);
  if (!Running()) return true;
  if (!st.ok()) return false;
  Present(Count_Cap_callback, name, {"count(CapID)"}, {std::to_string(caps.size())});
  log_capabilities("CapID,Str");
  for (const CapabilityRow& cap : caps) {
    if (!Running()) return true;
    Text text;
    if (traced) {
      KeyedRead row = RowsOf("Str", cap_table, "", cap.row - 1, cap.row);
      ForEachRow(row, [&](char** argv) {
        text = Copy(argv[0]);
        return true;
      });
    }
    Batch& b = h.batch;
    Present(Get_Cap_callback, name, {"CapID", "Str"}, {cap.id, text});
    // The entry this row filled, if any: the last one filled so far.
    while (b.first_unfilled < b.bi.size() && b.bi[b.first_unfilled].CapID != -1) {
      if (b.bi[b.first_unfilled].CapRow == 0) b.bi[b.first_unfilled].CapRow = cap.row;
      ++b.first_unfilled;
    }
  }
  BetweenStatements();

  // C: the reports of each capability, counted (count(RepID) counts the rows
  // whose RepID is not null), and the last of them noted: publishing reads
  // no further. One read of the window counts them all; like the statements,
  // RCapID=n holds exactly for the integer n.
  struct Counted {
    long count = 0;
    sqlite3_int64 last = INT64_MIN;
  };
  std::unordered_map<std::string, Counted> per_cap;
  KeyedRead window_rows = RowsOf("RCapID,RepID", rep_table, window);
  const SqlStatus counting = ForEachRow(window_rows, [&](char** argv) {
    if (argv[0] == nullptr) return false;
    Counted& c = per_cap[argv[0]];
    c.count += argv[1] != nullptr;
    c.last = window_rows.last();
    return false;
  });
  if (!Running()) return true;
  std::vector<bool> counted(h.batch.bi.size(), false);
  for (size_t i = 0; i < h.batch.bi.size(); ++i) {
    if (!Running()) return true;
    Batch_Info& entry = h.batch.bi[i];
    log_reports("count(RepID)", entry.CapID);
    ReportFailure(counting);
    if (!counting.ok()) continue;
    counted[i] = true;
    const auto c = per_cap.find(std::to_string(entry.CapID));
    const Counted found = c != per_cap.end() ? c->second : Counted();
    Present(Count_Rep_callback, &entry, {"count(RepID)"}, {std::to_string(found.count)});
    entry.LastRow = found.last;
  }
  // D: each capability's reports, as its trace shows them.
  for (size_t i = 0; i < h.batch.bi.size(); ++i) {
    if (!Running()) return true;
    Batch_Info& entry = h.batch.bi[i];
    log_reports("RepID,Str", entry.CapID);
    if (!traced || !counted[i]) continue;
    KeyedRead rows =
        RowsOf("RepID,Str", rep_table, EntryReports(entry, window), INT64_MIN, entry.LastRow);
    ReportFailure(ForEachRow(rows, [&](char** argv) {
      Present(Get_Rep_callback, &entry, {"RepID", "Str"}, {Copy(argv[0]), Copy(argv[1])});
      return false;
    }));
  }
  if (!counting.ok()) {
    if (h.batch.bi.empty()) ReportFailure(counting);
    return false;
  }
  // The reports of the window whose capability the store does not hold: no
  // statement selects them, yet they are the outage's all the same.
  std::unordered_set<std::string> held;
  for (const Batch_Info& entry : h.batch.bi) held.insert(std::to_string(entry.CapID));
  Batch_Info orphans;
  orphans.Name = h.Name;
  orphans.orphans = true;
  for (const auto& [cap_id, c] : per_cap) {
    if (held.count(cap_id) != 0) continue;
    orphans.RepCount += static_cast<int>(c.count);
    orphans.LastRow = std::max(orphans.LastRow, c.last);
  }
  if (orphans.RepCount > 0) h.batch.bi.push_back(std::move(orphans));
  return true;
}

// Calls f for every handler in registry order while keep_going() holds.
template <typename F, typename G>
void ForEachHandler(F f, G keep_going) {
  for (Brenmoor_Handler_Info* h = TheRegistry().First(); h != nullptr && keep_going();
       h = h->next.load(std::memory_order_acquire)) {
    f(*h);
  }
}

// The report group under construction: {"data_list": [...]}.
class Group {
 public:
  Group() { Reset(); }

  void Add(const std::string& text) {
    if (cJSON* item = cJSON_Parse(text.c_str())) cJSON_AddItemToArray(ary_, item);
    pkt_size_ += static_cast<long>(text.size());
  }

  // Prints the group into a fresh zero-filled buffer and starts a new group.
  std::vector<char> Take() {
    JsonText printed(cJSON_PrintUnformatted(root_.get()));
    const size_t printed_len = printed ? std::strlen(printed.get()) : 0;
    std::vector<char> content(
        std::max(static_cast<size_t>(pkt_size_) + kContentSlack, printed_len + 1), '\0');
    if (printed) std::memcpy(content.data(), printed.get(), printed_len);
    Reset();
    return content;
  }

  // Drops the group under construction, unsent.
  void Discard() { Reset(); }

 private:
  void Reset() {
    root_.reset(cJSON_CreateObject());
    ary_ = cJSON_CreateArray();
    cJSON_AddItemToObject(root_.get(), "data_list", ary_);
    pkt_size_ = 0;
  }

  JsonTree root_;
  cJSON* ary_ = nullptr;  // owned by root_
  long pkt_size_ = 0;
};

void InitPacket(orvendel_packet_body_t& packet, int cmd) {
  std::memset(&packet, 0, sizeof packet);
  packet.cmd = cmd;
  std::snprintf(packet.handlerName, sizeof packet.handlerName, "%s", "general");
  packet.type = pkt_type_zephrin;
}

// Publishes the window's entries, reading each capability's text and its
// reports from the store when their packet is due: one group at a time, from
// the rowid of the last report read, up to the last one collection counted.
// The pause after a group is taken before whatever is published next, and
// the test of the connection after it with it, so that a pass whose last
// group is out can complete before that pause.
class Publisher {
 public:
  Publisher() {
    InitPacket(cap_packet_, kCapabilityCmd);
    InitPacket(packet_, kReportCmd);
    std::snprintf(packet_.devId, sizeof packet_.devId, "%s", TheRegistry().DevID.c_str());
  }

  // Publishes every handler's entries in registry order; true when it
  // published to the end. read_all turns false when a report read failed.
  bool Run(bool* read_all) {
    for (Brenmoor_Handler_Info* h = TheRegistry().First(); h != nullptr;
         h = h->next.load(std::memory_order_acquire)) {
      Batch& b = h->batch;
      if (b.bi.empty() && !b.lazy) {
        if (!MayPublish()) return false;
        continue;
      }
      const std::string rep_table = TableName(h->Name, "_Rep");
      const std::string cap_table = TableName(h->Name, "_Cap");
      for (size_t i = 0;; ++i) {
        while (i == b.bi.size() && b.lazy && !b.looked_all) {
          Discover(cap_table, rep_table, *h, read_all);
        }
        if (i == b.bi.size()) break;
        if (!PublishEntry(cap_table, rep_table, *h, b.bi[i], read_all)) return false;
      }
    }
    // The test that followed the last group's pause is made now.
    return MayPublish();
  }

  // Runs f once, right after the first report packet is handed to the host
  // (in the pause that follows it), or at AfterPublishing when none was.
  void AfterFirstGroup(std::function<void()> f) { after_first_group_ = std::move(f); }
  void AfterPublishing() {
    if (after_first_group_) std::exchange(after_first_group_, nullptr)();
  }

  // The pause after the last group, still owed when Run returned. A long
  // pass keeps the store's age written as the worker's polls do.
  void FinishPause() {
    if (pause_owed_) {
      HeldLogLines::Flush();
      GetClock().Sleep(TheSettings().pacing.pause_s, &TheWorker().isThreadRunning);
      SyncStoreAge();
    }
    pause_owed_ = false;
  }

  // The window whose reports are read; without one, every report of an
  // entry's capability up to the last one counted.
  explicit Publisher(const ReplayWindow* window) : Publisher() { window_ = window; }

 private:
  // Before a packet: the pause owed after the group before it, and the test
  // of the connection that follows that pause.
  bool Ready() {
    if (!pause_owed_) return true;
    FinishPause();
    return MayPublish();
  }

  // The next entries of a handler whose window was not read before
  // publishing: the capability of the first report of the window, in rowid
  // order after the last one looked at, that the store holds and that has
  // no entry yet; its rows become entries (two rows of one CapID, two
  // entries). Once none is left, the entry of the reports whose capability
  // the store does not hold. Looking on from the last report found misses
  // nothing: a report of the window keeps its row, and a report recorded
  // since the pass began is not its. Entries thus come in the order of their
  // first reports, and a capability without a report in the window costs
  // nothing.
  void Discover(const std::string& cap_table, const std::string& rep_table,
                Brenmoor_Handler_Info& h, bool* read_all) {
    Batch& b = h.batch;
    std::string where =
        window_->Condition(h.Name) + " and RCapID in (select CapID from " + cap_table + ")";
    if (!b.looked_for.empty()) {
      where += " and RCapID not in (";
      for (size_t i = 0; i < b.looked_for.size(); ++i) {
        where += (i == 0 ? "" : ",") + std::to_string(b.looked_for[i]);
      }
      where += ")";
    }
    std::optional<int> cap_id;
    KeyedRead first = RowsOf("RCapID", rep_table, where + RecordedByPassStart(h), b.looked_upto);
    SqlStatus st = ForEachRow(first, [&](char** argv) {
      cap_id = ToInt(argv[0]);  // never null: "in" holds for none
      return true;
    });
    if (st.ok() && !cap_id) {
      b.looked_all = true;
      Batch_Info orphans;
      orphans.Name = h.Name;
      orphans.orphans = true;
      orphans.LastRow = INT64_MAX;
      b.bi.push_back(std::move(orphans));
      return;
    }
    if (st.ok()) {
      b.looked_upto = first.last();
      b.looked_for.push_back(*cap_id);
      // A capability row gone meanwhile leaves its reports to the entry of
      // those without one.
      KeyedRead rows = RowsOf("CapID", cap_table, "CapID=" + std::to_string(*cap_id));
      st = ForEachRow(rows, [&](char**) {
        Batch_Info entry;
        entry.Name = h.Name;
        entry.CapID = *cap_id;
        entry.CapRow = rows.last();
        entry.LastRow = INT64_MAX;
        b.bi.push_back(std::move(entry));
        LogReportStatement("count(RepID)", rep_table, *cap_id, *window_);
        LogReportStatement("RepID,Str", rep_table, *cap_id, *window_);
        return false;
      });
    }
    if (!st.ok()) {
      ReportFailure(st);
      *read_all = false;
      b.looked_all = true;
    }
  }

  // A packet is handed over only when the host can take it. Without its
  // callback or the packet's topic a pass stops, and the worker waits for
  // them before the next one: a window is not published to no one. The
  // phase run alone (no window) walks on without handing anything over.
  bool HostMissing(bool capability) {
    if (window_ == nullptr) return false;
    const bool topics = TopicsKnown(capability);
    if (topics && publish_CB.load() != nullptr) return false;
    LOG_NORMAL(topics ? "Brenmoor - replay waits for the publish callback\n"
                      : "Brenmoor - replay waits for the first capability and report topics\n");
    TheWorker().needs_cap_topic = capability;
    TheWorker().waiting_for_topics = true;
    return true;
  }

  // An entry: its capability, then its reports in groups of at most
  // ReplayGroupSize. False when publishing must stop.
  bool PublishEntry(const std::string& cap_table, const std::string& rep_table,
                    const Brenmoor_Handler_Info& h, Batch_Info& entry, bool* read_all) {
    // A found entry's capability goes out once its first group is read: a
    // capability whose reports all went meanwhile sends nothing, as a
    // counted one without reports sends nothing but its packet.
    bool cap_due = !entry.orphans;
    if (cap_due && !h.batch.lazy) {
      bool go_on = true;
      if (!PublishCapability(cap_table, entry, read_all, &go_on)) return go_on;
      cap_due = false;
    }
    std::string reports;
    if (window_ == nullptr) {
      reports = "(RCapID=" + std::to_string(entry.CapID) + ")";
    } else if (entry.orphans) {
      reports = window_->Condition(entry.Name) + " and RCapID not in (select CapID from " +
                cap_table + " where CapID is not null)";
    } else {
      reports = EntryReports(entry, window_->Condition(entry.Name));
    }
    // The entry's rows after the last one read, as far as collection saw
    // them: the window's reports recorded by the pass's start. A report the
    // host records later (from the callback, say) is not this pass's, even
    // when rotation writes it into a row not read yet. A group ends where
    // those rows end, whatever was counted.
    auto rest = [&] {
      const std::string where = reports + (window_ != nullptr ? RecordedByPassStart(h) : "");
      return RowsOf("Str", rep_table, where, entry.SentRow, entry.LastRow);
    };
    const int want = TheSettings().pacing.group_size;
    do {
      // The pause owed after the group before (an orphans' entry has no
      // capability packet to take it before).
      if (!Ready() || !MayPublish()) return false;
      // The next group: up to ReplayGroupSize reports with a text (a row
      // without one fills no place), and whether one is left after them:
      // then the pause comes before it, otherwise after whatever is
      // published next. The row looked at is read again with the next group.
      int taken = 0;
      bool more = false;
      sqlite3_int64 consumed = entry.SentRow;
      KeyedRead rows = rest();
      const SqlStatus st = ForEachRow(rows, [&](char** argv) {
        if (argv[0] == nullptr) return false;
        if (taken == want) return more = true;
        group_.Add(argv[0]);
        ++taken;
        consumed = rows.last();
        return false;
      });
      entry.SentRow = more ? consumed : rows.last();
      if (!st.ok()) {
        ReportFailure(st);
        *read_all = false;
      }
      if (!Running()) return false;
      if (taken == 0) break;  // the rest went before it could be read
      if (cap_due) {
        cap_due = false;
        bool go_on = true;
        if (!PublishCapability(cap_table, entry, read_all, &go_on)) {
          group_.Discard();
          return go_on;
        }
      }
      if (HostMissing(false)) {
        group_.Discard();
        return false;
      }
      entry.NextIndex += taken;
      std::vector<char> content = group_.Take();
      packet_.content = content.data();
      if (PUBLISHCB cb = publish_CB; cb != nullptr) {
        const std::optional<int> sent = Publish(cb, TheRegistry().RepTopic.get(), packet_);
        packet_.content = nullptr;
        if (!sent) return false;
        if (*sent == 0) Trace("Data_List - Rep - %s\n", content.data());
        if (*sent == 0) g_stats.Replayed(0, static_cast<uint64_t>(taken));
        pause_owed_ = true;
        AfterPublishing();
      }
      packet_.content = nullptr;
      if (!st.ok() || !more) break;
    } while (true);
    // After a group, the test comes with its pause.
    return pause_owed_ || MayPublish();
  }

  // An entry's capability packet, its text read now: false when its reports
  // are not to follow, *go_on saying whether publishing goes on.
  bool PublishCapability(const std::string& cap_table, const Batch_Info& entry, bool* read_all,
                         bool* go_on) {
    Text cap_content;
    if (entry.CapRow != 0) {
      // Read now: a capability whose row went meanwhile had no report left
      // (the recording side deletes only those), and there is nothing to send.
      bool found = false;
      KeyedRead row = RowsOf("CapID,Str", cap_table, "", entry.CapRow - 1, entry.CapRow);
      const SqlStatus st = ForEachRow(row, [&](char** argv) {
        found = argv[0] != nullptr && ToInt(argv[0]) == entry.CapID;
        cap_content = Copy(argv[1]);
        return true;
      });
      if (!st.ok()) {
        ReportFailure(st);
        *read_all = false;
        return false;
      }
      if (!found) {
        *go_on = Running();
        return false;
      }
    }
    if (!Ready() || HostMissing(true)) {
      *go_on = false;
      return false;
    }
    cap_packet_.content = cap_content ? cap_content->data() : nullptr;
    if (PUBLISHCB cb = publish_CB; cb != nullptr) {
      const std::optional<int> sent = Publish(cb, TheRegistry().CapTopic.get(), cap_packet_);
      cap_packet_.content = nullptr;
      if (!sent) {
        *go_on = false;
        return false;
      }
      if (*sent == 0) Trace("Data_List - Cap - %s\n", cap_content ? cap_content->c_str() : "");
      if (*sent == 0) g_stats.Replayed(1, 0);
    }
    cap_packet_.content = nullptr;
    return true;
  }

  orvendel_packet_body_t cap_packet_;
  orvendel_packet_body_t packet_;
  Group group_;
  bool pause_owed_ = false;
  const ReplayWindow* window_ = nullptr;
  std::function<void()> after_first_group_;
};

// The window a pass is about to publish, what it holds, and what of it was
// lost before it could be sent: overwritten reports of the minute before the
// loss (sent live already) told apart from the outage's own, and the
// outage's reports that were never stored.
void AnnounceWindow(const ReplayWindow& w, long reports) {
  const ConnectionState::View v = g_connection.Read();
  const auto lo = static_cast<unsigned long long>(w.lo);
  const auto hi = static_cast<unsigned long long>(w.hi);
  const auto overwritten = static_cast<unsigned long long>(v.overwritten());
  const auto minute = static_cast<unsigned long long>(v.overwritten_minute);
  const auto outage = static_cast<unsigned long long>(v.overwritten_outage);
  const auto dropped = static_cast<unsigned long long>(v.dropped);
#define BRENMOOR_WINDOW_LINE                                                                    \
  "Brenmoor - replay window %llu - %llu: %ld reports, %llu overwritten before replay (%llu of " \
  "the minute before the loss, %llu of the outage), %llu of the outage dropped\n"
  std::printf(BRENMOOR_WINDOW_LINE, lo, hi, reports, overwritten, minute, outage, dropped);
  LOG_NORMAL(BRENMOOR_WINDOW_LINE, lo, hi, reports, overwritten, minute, outage, dropped);
#undef BRENMOOR_WINDOW_LINE
}

// The reports collection counted.
long CountedReports() {
  long reports = 0;
  ForEachHandler(
      [&](Brenmoor_Handler_Info& h) {
        for (const Batch_Info& entry : h.batch.bi) reports += entry.RepNum();
      },
      [] { return true; });
  return reports;
}

// The reports of a window not read before publishing, counted as
// collection counts them: those with a capability id and a report id,
// recorded by the pass's start, once for every capability row they refer to
// (or once, with none). Read after the first group, a row at a time.
long WindowReports(const ReplayWindow& w) {
  long reports = 0;
  ForEachHandler(
      [&](Brenmoor_Handler_Info& h) {
        std::unordered_map<std::string, long> rows_of_cap;
        KeyedRead caps = RowsOf("CapID", TableName(h.Name, "_Cap"), "CapID is not null");
        ForEachRow(caps, [&](char** argv) {
          ++rows_of_cap[argv[0]];
          return false;
        });
        KeyedRead rows =
            RowsOf("RCapID", TableName(h.Name, "_Rep"),
                   w.Condition(h.Name) + " and RCapID is not null and RepID is not null" +
                       RecordedByPassStart(h));
        ForEachRow(rows, [&](char** argv) {
          const auto c = rows_of_cap.find(argv[0]);
          reports += c != rows_of_cap.end() ? c->second : 1;
          return false;
        });
      },
      Running);
  return reports;
}

}  // namespace

int Count_Cap_callback(void* context, int argc, char** argv, char** azColName) {
  // A row whose copy finds no memory is dropped, as if it had not come.
  CallNoThrow([&] {
    Brenmoor_Handler_Info* h = GetHandlers(static_cast<const char*>(context));
    if (h != nullptr) {
      for (int i = 0; i < argc; ++i) {
        PrintColumn(azColName[i], argv[i]);
        const int n = argv[i] != nullptr ? ToInt(argv[i]) : 0;
        if (n > 0) {
          Batch_Info unfilled;
          unfilled.Name = h->Name;
          h->batch.bi.assign(static_cast<size_t>(n), unfilled);
          h->batch.first_unfilled = 0;
        }
      }
    }
  });
  Trace("\n");
  return 0;
}

int Get_Cap_callback(void* context, int argc, char** argv, char** azColName) {
  // A row whose copy finds no memory is dropped, as if it had not come.
  CallNoThrow([&] {
    Brenmoor_Handler_Info* h = GetHandlers(static_cast<const char*>(context));
    if (h != nullptr) {
      // The first entry whose CapID is -1. A row that leaves its entry at -1
      // (a null or -1 CapID) leaves it free for the next row.
      Batch& b = h->batch;
      while (b.first_unfilled < b.bi.size() && b.bi[b.first_unfilled].CapID != -1) {
        ++b.first_unfilled;
      }
      if (b.first_unfilled < b.bi.size()) {
        Batch_Info* entry = &b.bi[b.first_unfilled];
        for (int i = 0; i < argc; ++i) {
          PrintColumn(azColName[i], argv[i]);
          if (argv[i] == nullptr) continue;
          if (i == 0) entry->CapID = ToInt(argv[i]);
        }
      }
    }
  });
  Trace("\n");
  return 0;
}

int Count_Rep_callback(void* context, int argc, char** argv, char** azColName) {
  auto* entry = static_cast<Batch_Info*>(context);
  if (GetHandlers(entry->Name.c_str()) != nullptr) {
    for (int i = 0; i < argc; ++i) {
      PrintColumn(azColName[i], argv[i]);
      const int n = argv[i] != nullptr ? ToInt(argv[i]) : 0;
      if (n > 0) {
        entry->RepCount = n;
        entry->NextIndex = 0;
        entry->SentRow = INT64_MIN;
      }
    }
  }
  Trace("\n");
  return 0;
}

// The trace of a report row; its text is read again when it is published.
int Get_Rep_callback(void* context, int argc, char** argv, char** azColName) {
  auto* entry = static_cast<Batch_Info*>(context);
  if (GetHandlers(entry->Name.c_str()) != nullptr) {
    for (int i = 0; i < argc; ++i) PrintColumn(azColName[i], argv[i]);
  }
  Trace("\n");
  return 0;
}

bool OnWorkerThread() { return t_on_worker; }

void SetCollectionHookForTesting(void (*hook)()) { g_between_statements = hook; }

void Brenmoor_Send_Batch() {
  const ReplayWindow window = g_connection.BeginPass();
  bool to_end = false;
  g_stats.PassStarted();
  Publisher publisher(&window);
  CallNoThrow([&] {
    const bool traced = !g_quiet_console.load(std::memory_order_relaxed);
    std::printf("Brenmoor_Send_Batch\n");
    ForEachHandler(
        [](Brenmoor_Handler_Info& h) {
          h.batch = Batch();
          h.batch.newest = h.rep.RepID.load();
        },
        [] { return true; });
    bool read_all = true;
    ForEachHandler([&](Brenmoor_Handler_Info& h) { read_all &= CollectHandler(h, window, traced); },
                   Running);
    // A teardown that began during collection publishes nothing.
    if (!Running()) return;
    // A window read before publishing is announced before it; one that was
    // not, once its first group is out, in the pause that follows.
    if (traced) {
      AnnounceWindow(window, CountedReports());
    } else {
      publisher.AfterFirstGroup([&] { AnnounceWindow(window, WindowReports(window)); });
    }
    // The topics come with the host's messages (the kept store keeps the
    // latest run's), the callback when the host sets it: without them the
    // pass stops at its first packet and counts as cut short, once, and the
    // next one waits for them (see Publisher::HostMissing).
    TheWorker().waiting_for_topics = false;
    to_end = publisher.Run(&read_all);
    if (Running()) publisher.AfterPublishing();
    // What could not be read is still owed: the pass publishes the rest and
    // counts as cut short, so that another pass follows.
    if (to_end && !read_all) {
      LOG_ERROR("Brenmoor - replay window not read whole: the outage stays owed\n");
      to_end = false;
    }
  });
  // A pass cut short, also by a lack of memory, keeps its outage owed. A
  // pass whose last group is out has done its work: it completes before the
  // pause that follows that group.
  g_stats.PassEnded(to_end);
  g_connection.EndPass(window, to_end);
  SyncOutageRecord();
  // The line a host may match to learn that a replay is over; the counters
  // already show it.
  if (to_end) {
    LOG_NORMAL("Brenmoor - replay ended: window %llu - %llu published to its end\n",
               static_cast<unsigned long long>(window.lo),
               static_cast<unsigned long long>(window.hi));
  }
  CallNoThrow([&] { publisher.FinishPause(); });
}

bool Wrap_Send_Batch() {
  Publisher publisher(nullptr);
  bool read_all = true;
  const bool to_end = publisher.Run(&read_all);
  publisher.FinishPause();
  return to_end && read_all;
}

namespace {

void WorkerLoop(Worker& w) {
  t_on_worker = true;
  // The worker's lines go to the host where it holds no lock: before a packet
  // and before it sleeps.
  const HeldLogLines held;
  Clock& clock = GetClock();
  Store& store = TheStore();
  w.waiting_for_topics = false;
  while (w.isThreadRunning) {
    if (w.waiting_for_topics && ReadyToPublish()) w.waiting_for_topics = false;
    if (PassDue() && !w.waiting_for_topics) {
      HeldLogLines::Flush();
      clock.Sleep(PassWaitSeconds(TheSettings().pacing), &w.isThreadRunning);
      if (PassDue() && w.isThreadRunning) Brenmoor_Send_Batch();
    }
    SyncStoreAge();
    store.NoteClockStep();
    HeldLogLines::Flush();
    clock.Sleep(kPollSeconds, &w.isThreadRunning);
  }
}

}  // namespace

bool Worker::Start() {
  isThreadRunning = true;
  try {
    threadHandler = std::thread(WorkerLoop, std::ref(*this));
  } catch (const std::system_error&) {
    isThreadRunning = false;
    std::printf("> start SendBatch thread failed!\r\n");
    LOG_ERROR("start SendBatch thread failed!\n");
    return false;
  }
  return true;
}

void Worker::BeginTeardown() {
  std::lock_guard<std::mutex> gate(publishing);
  bUninit = true;
}

void Worker::Stop() {
  isThreadRunning = false;
  GetClock().Wake();
  if (threadHandler.joinable()) threadHandler.join();
}

void Worker::StopFromCallback() {
  bUninit = true;
  isThreadRunning = false;
}

Worker::~Worker() {
  if (!threadHandler.joinable()) return;
  // exit() called on the worker itself (from the host's callback) cannot
  // wait for the worker.
  if (threadHandler.get_id() == std::this_thread::get_id()) {
    threadHandler.detach();
    return;
  }
  isThreadRunning = false;
  GetClock().Wake();
  threadHandler.join();
}

}  // namespace brenmoor

// The replay worker and one pass: collection of the window's capabilities and
// reports per handler, then paced publishing through the host's callback.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "clock.h"
#include "connection_state.h"
#include "console.h"
#include "json.h"
#include "log.h"
#include "settings.h"
#include "sql.h"
#include "state.h"
#include "stats.h"

namespace brenmoor {
namespace {

constexpr unsigned kPollSeconds = 1;
constexpr int kCapabilityCmd = 2052;
constexpr int kReportCmd = 2055;
constexpr size_t kContentSlack = 65535;

thread_local bool t_on_worker = false;

bool PassDue() { return g_connection.PassDue() && !bUninit; }

// Tests hold the worker here, between two collection statements.
void (*g_between_statements)() = nullptr;
void BetweenStatements() {
  if (g_between_statements != nullptr) g_between_statements();
}

// The pass goes on until teardown begins.
bool Running() { return g_SendBatchContex.isThreadRunning && !bUninit; }

// Publishing goes on while the connection is up and teardown has not begun.
bool MayPublish() { return g_connection.Connected() && Running(); }

// Hands one packet to the host unless teardown has begun: the callback's
// result, or nothing when the packet was not handed over.
std::optional<int> Publish(PUBLISHCB cb, const char* topic, const orvendel_packet_body_t& packet) {
  std::lock_guard<std::mutex> gate(g_SendBatchContex.publishing);
  if (!Running()) return std::nullopt;
  return cb(topic, 0, 0, &packet);
}

// Column value as the callbacks read numbers: decimal, truncated to int.
int ToInt(const char* text) { return static_cast<int>(std::strtol(text, nullptr, 10)); }

// Runs f(argv) for every row of sql, one step at a time (see StepRows).
template <typename F>
SqlStatus ForEachRow(const std::string& sql, F f) {
  return StepRows(
      sql,
      [](void* fn, int, char** argv, char**) {
        (*static_cast<F*>(fn))(argv);
        return 0;
      },
      &f, g_SendBatchContex.isThreadRunning);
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

// Statements A and B select the capability rows that a report of the window
// refers to ("CapID in (select RCapID ...)"). Run as written, their first
// step gathers the RCapIDs of the whole window while holding the connection.
// Read here instead as the capability table's rows and the window's RCapIDs,
// one row per step, and matched in memory. Both columns are integer columns,
// whose values compare equal exactly when they print alike.
SqlStatus WindowCapabilities(const std::string& cap_table, const std::string& rep_table,
                             const std::string& window, std::vector<std::vector<Text>>* rows) {
  std::vector<std::vector<Text>> all;
  // The capability table first: a store without the handler's tables names
  // it in the error, as the statement does.
  SqlStatus st = ForEachRow("select CapID,Str from " + cap_table + ";", [&](char** argv) {
    if (argv[0] == nullptr) return;  // a null CapID is in no set
    all.push_back({argv[0], Copy(argv[1])});
  });
  if (!st.ok()) return st;
  std::unordered_set<std::string> referred;
  st = ForEachRow("select RCapID from " + rep_table + " where " + window + ";", [&](char** argv) {
    if (argv[0] != nullptr) referred.insert(argv[0]);
  });
  if (!st.ok()) return st;
  for (std::vector<Text>& row : all) {
    if (referred.count(*row[0]) != 0) rows->push_back(std::move(row));
  }
  return st;
}

void ReportFailure(const SqlStatus& st) {
  if (!st.ok()) std::fprintf(stderr, "SQL error: %s\n", st.message());
}

// Collects one handler's part of the window. Each count comes from the same
// read as the rows it counts, so counts and rows always agree, and the
// window is the one the pass began with. Each statement is logged as
// written, with the window's bounds, also where it is read otherwise.
// False when a read failed: the part collected lacks what it could not read.
bool CollectHandler(Brenmoor_Handler_Info& h, const ReplayWindow& w) {
  const std::string cap_table = TableName(h.Name, "_Cap");
  const std::string rep_table = TableName(h.Name, "_Rep");
  const std::string logged = w.Logged();
  const std::string window = w.Condition(h.Name);
  char* name = const_cast<char*>(h.Name.c_str());
  auto log_capabilities = [&](const char* what) {
    LOG_DEBUG("%s\n",
              (std::string("select ") + what + " from " + cap_table +
               " where CapID in (select RCapID from " + rep_table + " where " + logged + ");")
                  .c_str());
  };
  auto log_reports = [&](const char* what, int cap_id) {
    LOG_DEBUG("%s\n", (std::string("select ") + what + " from " + rep_table +
                       " where (RCapID=" + std::to_string(cap_id) + ") and " + logged + ";")
                          .c_str());
  };

  // A and B: the capabilities, counted, then each.
  if (!Running()) return true;
  log_capabilities("count(CapID)");
  std::vector<std::vector<Text>> caps;
  SqlStatus st = WindowCapabilities(cap_table, rep_table, window, &caps);
  ReportFailure(st);
  if (!Running()) return true;
  if (!st.ok()) return false;
  Present(Count_Cap_callback, name, {"count(CapID)"}, {std::to_string(caps.size())});
  log_capabilities("CapID,Str");
  for (const std::vector<Text>& row : caps) {
    if (!Running()) return true;
    Present(Get_Cap_callback, name, {"CapID", "Str"}, row);
  }
  BetweenStatements();

  // C and D: the reports of each capability, counted (count(RepID) counts
  // the rows whose RepID is not null), then each.
  std::vector<std::vector<std::vector<Text>>> reports(h.batch.bi.size());
  bool read_all = true;
  for (size_t i = 0; i < h.batch.bi.size(); ++i) {
    if (!Running()) return true;
    Batch_Info& entry = h.batch.bi[i];
    log_reports("count(RepID)", entry.CapID);
    st = ForEachRow("select RepID,Str from " + rep_table +
                        " where (RCapID=" + std::to_string(entry.CapID) + ") and " + window + ";",
                    [&](char** argv) {
                      reports[i].push_back({Copy(argv[0]), Copy(argv[1])});
                    });
    ReportFailure(st);
    if (!Running()) return true;
    if (!st.ok()) {
      read_all = false;
      continue;
    }
    long count = 0;
    for (const std::vector<Text>& row : reports[i]) count += row[0].has_value();
    Present(Count_Rep_callback, &entry, {"count(RepID)"}, {std::to_string(count)});
  }
  for (size_t i = 0; i < h.batch.bi.size(); ++i) {
    Batch_Info& entry = h.batch.bi[i];
    log_reports("RepID,Str", entry.CapID);
    for (const std::vector<Text>& row : reports[i]) {
      if (!Running()) return true;
      Present(Get_Rep_callback, &entry, {"RepID", "Str"}, row);
    }
  }
  return read_all;
}

// Calls f for every handler in registry order while keep_going() holds.
template <typename F, typename G>
void ForEachHandler(F f, G keep_going) {
  for (Brenmoor_Handler_Info* h = g_handler_list.load(std::memory_order_acquire);
       h != nullptr && keep_going(); h = h->next.load(std::memory_order_acquire)) {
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

// Publishes one entry: its capability, then its reports in groups of at most
// ReplayGroupSize with a pause after each. False when publishing must stop.
bool PublishEntry(Batch_Info& entry, orvendel_packet_body_t& cap_packet,
                  orvendel_packet_body_t& packet, Group& group) {
  std::optional<std::string> cap_content = entry.CapStr;
  cap_packet.content = cap_content ? cap_content->data() : nullptr;
  if (PUBLISHCB cb = publish_CB; cb != nullptr) {
    const std::optional<int> sent = Publish(cb, CapTopic.get(), cap_packet);
    cap_packet.content = nullptr;
    if (!sent) return false;
    if (*sent == 0) Trace("Data_List - Cap - %s\n", cap_content ? cap_content->c_str() : "");
    if (*sent == 0) g_stats.Replayed(1, 0);
  }
  cap_packet.content = nullptr;

  int j = entry.NextIndex;
  int taken = 0;
  do {
    if (!MayPublish()) return false;
    if (j < entry.RepNum()) {
      if (entry.RepStr[j]) group.Add(*entry.RepStr[j]);
      entry.NextIndex = ++j;
      ++taken;
      if (taken == g_pacing.group_size || j == entry.RepNum()) {
        std::vector<char> content = group.Take();
        packet.content = content.data();
        if (PUBLISHCB cb = publish_CB; cb != nullptr) {
          const std::optional<int> sent = Publish(cb, RepTopic.get(), packet);
          packet.content = nullptr;
          if (!sent) return false;
          if (*sent == 0) Trace("Data_List - Rep - %s\n", content.data());
          if (*sent == 0) g_stats.Replayed(0, static_cast<uint64_t>(taken));
          GetClock().Sleep(g_pacing.pause_s, &g_SendBatchContex.isThreadRunning);
        }
        packet.content = nullptr;
        taken = 0;
      }
    }
  } while (j < entry.RepNum());
  return MayPublish();
}

// The window a pass is about to publish, what it holds, and what of it was
// overwritten before it could be sent.
void AnnounceWindow(const ReplayWindow& w) {
  long reports = 0;
  ForEachHandler(
      [&](Brenmoor_Handler_Info& h) {
        for (const Batch_Info& entry : h.batch.bi) reports += entry.RepNum();
      },
      [] { return true; });
  const unsigned long long overwritten = g_connection.Read().overwritten;
  std::printf("Brenmoor - replay window %llu - %llu: %ld reports, %llu overwritten before replay\n",
              static_cast<unsigned long long>(w.lo), static_cast<unsigned long long>(w.hi), reports,
              overwritten);
  LOG_NORMAL("Brenmoor - replay window %llu - %llu: %ld reports, %llu overwritten before replay\n",
             static_cast<unsigned long long>(w.lo), static_cast<unsigned long long>(w.hi), reports,
             overwritten);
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
          if (i == 1) entry->CapStr = argv[i];
        }
      }
    }
  });
  Trace("\n");
  return 0;
}

int Count_Rep_callback(void* context, int argc, char** argv, char** azColName) {
  // A row whose copy finds no memory is dropped, as if it had not come.
  CallNoThrow([&] {
    auto* entry = static_cast<Batch_Info*>(context);
    if (GetHandlers(entry->Name.c_str()) != nullptr) {
      for (int i = 0; i < argc; ++i) {
        PrintColumn(azColName[i], argv[i]);
        const int n = argv[i] != nullptr ? ToInt(argv[i]) : 0;
        if (n > 0) {
          entry->RepID.assign(static_cast<size_t>(n), -1);
          entry->RepStr.assign(static_cast<size_t>(n), std::nullopt);
          entry->NextIndex = 0;
          entry->first_free_id = 0;
          entry->first_free_str = 0;
        }
      }
    }
  });
  Trace("\n");
  return 0;
}

int Get_Rep_callback(void* context, int argc, char** argv, char** azColName) {
  // A row whose copy finds no memory is dropped, as if it had not come.
  CallNoThrow([&] {
    auto* entry = static_cast<Batch_Info*>(context);
    if (GetHandlers(entry->Name.c_str()) != nullptr) {
      for (int i = 0; i < argc; ++i) {
        PrintColumn(azColName[i], argv[i]);
        if (argv[i] == nullptr) continue;
        // Each value goes into the first free slot of its own array; a
        // stored RepID of -1 leaves its slot looking free.
        if (i == 0) {
          size_t& j = entry->first_free_id;
          while (j < entry->RepID.size() && entry->RepID[j] != -1) ++j;
          if (j < entry->RepID.size()) entry->RepID[j] = ToInt(argv[i]);
        } else if (i == 1) {
          size_t& j = entry->first_free_str;
          while (j < entry->RepStr.size() && entry->RepStr[j]) ++j;
          if (j < entry->RepStr.size()) entry->RepStr[j] = argv[i];
        }
      }
    }
  });
  Trace("\n");
  return 0;
}

bool OnWorkerThread() { return t_on_worker; }

void SetCollectionHookForTesting(void (*hook)()) { g_between_statements = hook; }

void Brenmoor_Send_Batch() {
  const ReplayWindow window = g_connection.BeginPass();
  bool to_end = false;
  g_stats.PassStarted();
  CallNoThrow([&] {
    std::printf("Brenmoor_Send_Batch\n");
    ForEachHandler([](Brenmoor_Handler_Info& h) { h.batch = Batch(); }, [] { return true; });
    bool read_all = true;
    ForEachHandler([&](Brenmoor_Handler_Info& h) { read_all &= CollectHandler(h, window); },
                   Running);
    // A teardown that began during collection publishes nothing.
    if (!Running()) return;
    AnnounceWindow(window);
    // The topics come with the host's messages; a kept store's replay can be
    // due before this run has seen any. The pass then counts as cut short
    // and runs again, rather than hand the host a packet without a topic.
    bool any = false;
    ForEachHandler([&](Brenmoor_Handler_Info& h) { any |= !h.batch.bi.empty(); },
                   [] { return true; });
    if (any && (CapTopic.get() == nullptr || RepTopic.get() == nullptr)) {
      LOG_NORMAL("Brenmoor - replay waits for the first capability and report topics\n");
      return;
    }
    to_end = Wrap_Send_Batch();
    // What could not be read is still owed: the pass publishes the rest and
    // counts as cut short, so that another pass follows.
    if (to_end && !read_all) {
      LOG_ERROR("Brenmoor - replay window not read whole: the outage stays owed\n");
      to_end = false;
    }
  });
  // A pass cut short, also by a lack of memory, keeps its outage owed.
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
}

bool Wrap_Send_Batch() {
  orvendel_packet_body_t cap_packet;
  InitPacket(cap_packet, kCapabilityCmd);
  orvendel_packet_body_t packet;
  InitPacket(packet, kReportCmd);
  std::snprintf(packet.devId, sizeof packet.devId, "%s", DevID.c_str());
  Group group;

  bool stopped = false;
  for (Brenmoor_Handler_Info* h = g_handler_list.load(std::memory_order_acquire);
       h != nullptr && !stopped; h = h->next.load(std::memory_order_acquire)) {
    if (h->batch.bi.empty()) {
      stopped = !MayPublish();
      continue;
    }
    for (Batch_Info& entry : h->batch.bi) {
      if (!PublishEntry(entry, cap_packet, packet, group)) {
        stopped = true;
        break;
      }
    }
  }
  return !stopped;
}

void* SendBatchThreadStart(void* args) {
  auto* ctx = static_cast<thread_context_t*>(args);
  t_on_worker = true;
  Clock& clock = GetClock();
  while (ctx->isThreadRunning) {
    if (PassDue()) {
      clock.Sleep(PassWaitSeconds(), &ctx->isThreadRunning);
      if (PassDue() && ctx->isThreadRunning) Brenmoor_Send_Batch();
    }
    SyncStoreAge();
    clock.Sleep(kPollSeconds, &ctx->isThreadRunning);
  }
  return nullptr;
}

}  // namespace brenmoor

// The replay worker and one pass: collection of the window's capabilities and
// reports per handler, then paced publishing through the host's callback.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clock.h"
#include "json.h"
#include "log.h"
#include "sql.h"
#include "state.h"

namespace brenmoor {
namespace {

constexpr unsigned kRecheckSeconds = 10;
constexpr unsigned kPollSeconds = 1;
constexpr unsigned kGroupPauseSeconds = 5;
constexpr int kGroupSize = 5;
constexpr uint64_t kWindowMarginMs = 60000;
constexpr int kCapabilityCmd = 2052;
constexpr int kReportCmd = 2055;
constexpr size_t kContentSlack = 65535;

bool PassDue() { return cond && blost_on && !bComplete && !bUninit; }

// Publishing goes on while the connection is up and teardown has not begun.
bool MayPublish() { return cond && g_SendBatchContex.isThreadRunning; }

// Column value as the callbacks read numbers: decimal, truncated to int.
int ToInt(const char* text) { return static_cast<int>(std::strtol(text, nullptr, 10)); }

unsigned long long LowerBound() { return lost_t.load() - kWindowMarginMs; }
unsigned long long UpperBound() { return recon_t.load(); }

// Logs and runs one collection statement; a failure is only printed.
void RunCollect(const std::string& sql, RowCallback cb, void* context) {
  LOG_DEBUG("%s\n", sql.c_str());
  SqlStatus st = Exec(sql, cb, context);
  if (!st.ok()) std::fprintf(stderr, "SQL error: %s\n", st.message());
}

void CollectHandler(Brenmoor_Handler_Info& h) {
  const std::string cap_table = TableName(h.Name, "_Cap");
  const std::string rep_table = TableName(h.Name, "_Rep");
  char* name = const_cast<char*>(h.Name.c_str());

  // The bounds are read afresh for every statement: a reconnection reported
  // meanwhile widens the window of what follows.
  auto capabilities = [&](const char* what) {
    return std::string("select ") + what + " from " + cap_table +
           " where CapID in (select RCapID from " + rep_table + " where (" +
           std::to_string(LowerBound()) + "<=TS) and (TS<=" + std::to_string(UpperBound()) + "));";
  };
  auto reports = [&](const char* what, int cap_id) {
    return std::string("select ") + what + " from " + rep_table +
           " where (RCapID=" + std::to_string(cap_id) + ") and (" + std::to_string(LowerBound()) +
           "<=TS) and (TS<=" + std::to_string(UpperBound()) + ");";
  };

  RunCollect(capabilities("count(CapID)"), Count_Cap_callback, name);
  RunCollect(capabilities("CapID,Str"), Get_Cap_callback, name);
  for (Batch_Info& entry : h.batch.bi) {
    RunCollect(reports("count(RepID)", entry.CapID), Count_Rep_callback, &entry);
  }
  for (Batch_Info& entry : h.batch.bi) {
    RunCollect(reports("RepID,Str", entry.CapID), Get_Rep_callback, &entry);
  }
}

template <typename F>
void ForEachHandler(F f) {
  for (Brenmoor_Handler_Info* h = g_handler_list.load(std::memory_order_acquire); h != nullptr;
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
// five with a pause after each. False when publishing must stop.
bool PublishEntry(Batch_Info& entry, orvendel_packet_body_t& cap_packet,
                  orvendel_packet_body_t& packet, Group& group) {
  std::optional<std::string> cap_content = entry.CapStr;
  cap_packet.content = cap_content ? cap_content->data() : nullptr;
  if (PUBLISHCB cb = publish_CB; cb != nullptr && cb(CapTopic.get(), 0, 0, &cap_packet) == 0) {
    std::printf("Data_List - Cap - %s\n", cap_content ? cap_content->c_str() : "");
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
      if (taken == kGroupSize || j == entry.RepNum()) {
        std::vector<char> content = group.Take();
        packet.content = content.data();
        if (PUBLISHCB cb = publish_CB; cb != nullptr) {
          if (cb(RepTopic.get(), 0, 0, &packet) == 0) {
            std::printf("Data_List - Rep - %s\n", content.data());
          }
          GetClock().Sleep(kGroupPauseSeconds, &g_SendBatchContex.isThreadRunning);
        }
        packet.content = nullptr;
        taken = 0;
      }
    }
  } while (j < entry.RepNum());
  return MayPublish();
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
        }
      }
    }
  });
  std::printf("\n");
  return 0;
}

int Get_Cap_callback(void* context, int argc, char** argv, char** azColName) {
  // A row whose copy finds no memory is dropped, as if it had not come.
  CallNoThrow([&] {
    Brenmoor_Handler_Info* h = GetHandlers(static_cast<const char*>(context));
    if (h != nullptr) {
      auto entry = std::find_if(h->batch.bi.begin(), h->batch.bi.end(),
                                [](const Batch_Info& e) { return e.CapID == -1; });
      if (entry != h->batch.bi.end()) {
        for (int i = 0; i < argc; ++i) {
          PrintColumn(azColName[i], argv[i]);
          if (argv[i] == nullptr) continue;
          if (i == 0) entry->CapID = ToInt(argv[i]);
          if (i == 1) entry->CapStr = argv[i];
        }
      }
    }
  });
  std::printf("\n");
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
        }
      }
    }
  });
  std::printf("\n");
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
        if (i == 0) {
          auto slot = std::find(entry->RepID.begin(), entry->RepID.end(), -1);
          if (slot != entry->RepID.end()) *slot = ToInt(argv[i]);
        } else if (i == 1) {
          auto slot = std::find(entry->RepStr.begin(), entry->RepStr.end(), std::nullopt);
          if (slot != entry->RepStr.end()) *slot = argv[i];
        }
      }
    }
  });
  std::printf("\n");
  return 0;
}

void Brenmoor_Send_Batch() {
  const uint64_t losses = NoteReplayStart();
  std::printf("Brenmoor_Send_Batch\n");
  ForEachHandler([](Brenmoor_Handler_Info& h) { h.batch.bi.clear(); });
  ForEachHandler(CollectHandler);
  if (Wrap_Send_Batch()) NoteReplayComplete(losses);
}

bool Wrap_Send_Batch() {
  orvendel_packet_body_t cap_packet;
  InitPacket(cap_packet, kCapabilityCmd);
  orvendel_packet_body_t packet;
  InitPacket(packet, kReportCmd);
  std::snprintf(packet.devId, sizeof packet.devId, "%s", DevID.c_str());
  Group group;

  bComplete = true;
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
  if (stopped) bComplete = false;
  return !stopped;
}

void* SendBatchThreadStart(void* args) {
  auto* ctx = static_cast<thread_context_t*>(args);
  Clock& clock = GetClock();
  while (ctx->isThreadRunning) {
    if (PassDue()) {
      clock.Sleep(kRecheckSeconds, &ctx->isThreadRunning);
      if (PassDue() && ctx->isThreadRunning) {
        bool finished = false;
        CallNoThrow([&] {
          Brenmoor_Send_Batch();
          finished = true;
        });
        // A pass cut short without memory counts as stopped: the next
        // reconnection runs a full new one.
        if (!finished) bComplete = false;
      }
    }
    clock.Sleep(kPollSeconds, &ctx->isThreadRunning);
  }
  return nullptr;
}

}  // namespace brenmoor

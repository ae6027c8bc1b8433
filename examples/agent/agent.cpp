#include "agent.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "agent_log.h"

namespace agent {
namespace {

using Clock = std::chrono::system_clock;

int64_t Millis(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The library takes connection events in whole seconds and replays the
// reports with loss - 60 s <= opTS <= reconnection (in ms). A loss rounded
// down only widens the window; the reconnection is rounded up, or the reports
// of the last partial second before it (sent while the link was still down)
// would fall outside the window and never be replayed.
unsigned long long SecondsDown(Clock::time_point t) {
  return static_cast<unsigned long long>(Millis(t) / 1000);
}
unsigned long long SecondsUp(Clock::time_point t) {
  return static_cast<unsigned long long>((Millis(t) + 999) / 1000);
}

// Messages are JSON objects whose first member is named after the handler,
// with the time in ms under "opTS": that is how the library files them.
std::string CapabilityText(const HandlerConfig& h, int64_t ts) {
  return "{\"" + h.name + "\":{\"period_ms\":" + std::to_string(h.period.count()) +
         ",\"fields\":[\"id\",\"seq\",\"value\"]},\"opTS\":{\"$date\":" + std::to_string(ts) + "}}";
}

std::string ReportText(const HandlerConfig& h, const std::string& id, int64_t seq, int64_t ts) {
  const int64_t value = (seq * 37) % 101;  // any changing reading will do
  return "{\"" + h.name + "\":{\"id\":\"" + id + "\",\"seq\":" + std::to_string(seq) +
         ",\"value\":" + std::to_string(value) + "},\"opTS\":{\"$date\":" + std::to_string(ts) +
         "}}";
}

// The library's result code for a message: whether the live send went out.
int SendResult(bool live) { return live ? quenby_success : quenby_send_data_error; }

// PUBLISHCB carries no context pointer, so the callback finds the agent here.
std::atomic<Agent*> g_publisher{nullptr};

}  // namespace

// Runs on the library's replay worker: a capability packet, or a group of up
// to five reports as {"data_list":[...]}. 0 only when the broker took it.
int PublishFromLibrary(const char* topic, int, int, const orvendel_packet_body_t* packet) {
  Agent* agent = g_publisher.load();
  if (agent == nullptr || topic == nullptr || packet == nullptr || packet->content == nullptr) {
    return 1;
  }
  return agent->PublishReplay(topic, *packet);
}

LoaderList::LoaderList(const std::string& device_id, const std::vector<HandlerConfig>& handlers)
    : infos_(handlers.size()), items_(handlers.size()) {
  std::snprintf(agent_info_.devId, sizeof agent_info_.devId, "%s", device_id.c_str());
  gethostname(agent_info_.hostname, sizeof agent_info_.hostname - 1);
  for (size_t i = 0; i < handlers.size(); ++i) {
    HANDLER_INFO& info = infos_[i];
    std::snprintf(info.Name, sizeof info.Name, "%s", handlers[i].name.c_str());
    info.agentInfo = &agent_info_;  // the library takes the device id from here
    Handler_Loader_Interface& item = items_[i];
    std::snprintf(item.Name, sizeof item.Name, "%s", handlers[i].name.c_str());
    item.pHandlerInfo = &info;
    item.Workable = 1;
    item.type = user_handler;
    item.prev = i > 0 ? &items_[i - 1] : nullptr;
    item.next = i + 1 < items_.size() ? &items_[i + 1] : nullptr;
  }
  list_.total = static_cast<int>(items_.size());
  list_.items = items_.empty() ? nullptr : items_.data();
}

Agent::Agent(const Options& options, BrenmoorLibrary& library, RunRecord& record)
    : options_(options),
      lib_(library),
      record_(record),
      loaders_(options.device_id, options.handlers),
      // One topic of each kind for all handlers: the library remembers the
      // first of each and replays everything on it.
      cap_topic_("/agent/" + options.device_id + "/capability"),
      rep_topic_("/agent/" + options.device_id + "/report"),
      link_(options.device_id + "-" + std::to_string(getpid()),
            [this](bool up) { OnLinkState(up); }) {}

Agent::~Agent() {
  StopHandlers();
  UnregisterPublishCallback();
}

void Agent::RegisterPublishCallback() {
  g_publisher = this;
  lib_.SetFuncCB(&PublishFromLibrary);
}

void Agent::UnregisterPublishCallback() {
  if (g_publisher.load() != this) return;
  lib_.SetFuncCB(nullptr);
  g_publisher = nullptr;
}

// Called on libmosquitto's network thread. The link reports a loss only after
// it was up. The first connection is reported to the library as a return
// too: a library that keeps its store may still owe the replay of an outage
// from before a restart, and takes the link as down until told otherwise.
void Agent::OnLinkState(bool up) {
  std::lock_guard<std::mutex> lock(link_mu_);
  const Clock::time_point now = Clock::now();
  const bool first = up && !was_up_;
  was_up_ = was_up_ || up;
  if (!up) {
    ReportLoss(now, false);
    return;
  }
  if (!loss_reported_ && !first) return;
  const unsigned long long s = SecondsUp(now);
  lib_.SetReConTime(s);
  const char* event = loss_reported_ ? "reconnected" : "connected";
  loss_reported_ = false;
  AGENT_LOG(Normal, "%s; reported the connection at %llu s", event, s);
  record_.Write(JsonLine()
                    .Add("event", event)
                    .Add("t_ms", Millis(now))
                    .Add("reported_s", static_cast<int64_t>(s)));
}

void Agent::ReportNoLinkAtStart() {
  std::lock_guard<std::mutex> lock(link_mu_);
  if (!was_up_ && !loss_reported_) ReportLoss(Clock::now(), true);
}

void Agent::ReportLoss(Clock::time_point now, bool at_start) {
  const unsigned long long s = SecondsDown(now);
  lib_.SetLostTime(s);
  loss_reported_ = true;
  AGENT_LOG(Normal, "connection %s; reported loss at %llu s", at_start ? "not up at start" : "lost",
            s);
  JsonLine line;
  line.Add("event", "lost").Add("t_ms", Millis(now)).Add("reported_s", static_cast<int64_t>(s));
  if (at_start) line.Add("at_start", true);
  record_.Write(line);
}

int Agent::PublishReplay(const char* topic, const orvendel_packet_body_t& packet) {
  const size_t size = std::strlen(packet.content);
  const bool accepted = link_.Publish(topic, packet.content, size);
  record_.Write(JsonLine()
                    .Add("event", "replay_packet")
                    .Add("t_ms", NowMillis())
                    .Add("topic", topic)
                    .Add("cmd", static_cast<int64_t>(packet.cmd))
                    .Add("bytes", static_cast<int64_t>(size))
                    .Add("accepted", accepted));
  return accepted ? 0 : 1;
}

void Agent::StartHandlers() {
  JsonLine start;
  std::string handlers = "[";
  for (const HandlerConfig& h : options_.handlers) {
    if (handlers.size() > 1) handlers += ',';
    handlers += JsonLine().Add("name", h.name).Add("period_ms", h.period.count()).Text();
  }
  record_.Write(start.Add("event", "handlers_started")
                    .Add("t_ms", NowMillis())
                    .Add("device_id", options_.device_id)
                    .Add("capability_topic", cap_topic_)
                    .Add("report_topic", rep_topic_)
                    .AddRaw("handlers", handlers + "]"));
  for (size_t i = 0; i < options_.handlers.size(); ++i) {
    handler_threads_.emplace_back(&Agent::RunHandler, this, i);
  }
}

void Agent::StopHandlers() {
  {
    std::lock_guard<std::mutex> lock(stop_mu_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  for (std::thread& t : handler_threads_) t.join();
  handler_threads_.clear();
}

// One simulated handler. Every message goes out live when it can and is
// handed to the library either way: the library must see everything, since
// it replays the minute before a loss as well as the outage itself.
void Agent::RunHandler(size_t index) {
  const HandlerConfig& h = options_.handlers[index];
  HANDLER_INFO* info = loaders_.info(index);
  // The library takes char*; it copies what it keeps.
  std::string cap_topic = cap_topic_;
  std::string rep_topic = rep_topic_;

  {
    const int64_t ts = Millis(Clock::now());
    std::string text = CapabilityText(h, ts);
    const bool live = link_.Publish(cap_topic, text.data(), text.size());
    lib_.InsertCap(info, text.data(), cap_topic.data(), SendResult(live));
    record_.Write(JsonLine()
                      .Add("event", "capability")
                      .Add("handler", h.name)
                      .Add("ts", ts)
                      .Add("live", live));
  }

  auto next = std::chrono::steady_clock::now();
  for (int64_t seq = 1;; ++seq) {
    next += h.period;
    {
      std::unique_lock<std::mutex> lock(stop_mu_);
      if (stop_cv_.wait_until(lock, next, [this] { return stop_; })) return;
    }
    const int64_t ts = Millis(Clock::now());
    const std::string id = options_.id_prefix + h.name + "-" + std::to_string(seq);
    std::string text = ReportText(h, id, seq, ts);
    const bool live = link_.Publish(rep_topic, text.data(), text.size());
    lib_.InsertRep(info, text.data(), rep_topic.data(), SendResult(live));
    record_.Write(JsonLine()
                      .Add("event", "report")
                      .Add("id", id)
                      .Add("handler", h.name)
                      .Add("seq", seq)
                      .Add("ts", ts)
                      .Add("live", live));
    // After a slow publish, carry on from now rather than catching up in a burst.
    next = std::max(next, std::chrono::steady_clock::now() - h.period);
  }
}

}  // namespace agent

/*
 * Holds one MQTT connection and lets callers publish synchronously over it. Start launches
 * libmosquitto's network thread, whose static callbacks find the object through the pointer given
 * to mosquitto_new and update the shared state under mu_. WaitUntilUp and Publish sleep on cv_
 * until a callback or Stop changes that state. Stop is final, since nothing clears stopping_
 * again.
 */
#include "mqtt_link.h"

#include "agent_log.h"

namespace agent {
namespace {

constexpr int kKeepAliveSeconds = 10;  // a silent broker counts as lost within ~15 s
constexpr unsigned kReconnectDelayMin = 1;
constexpr unsigned kReconnectDelayMax = 2;
constexpr const char* kSystemCaPath = "/etc/ssl/certs";

}  // namespace

MqttLink::MqttLink(const std::string& client_id, StateHandler on_state)
    : mosq_(mosquitto_new(client_id.c_str(), /*clean_session=*/true, this)),
      on_state_(std::move(on_state)) {
  if (!mosq_) return;
  mosquitto_connect_callback_set(mosq_.get(), &MqttLink::OnConnect);
  mosquitto_disconnect_callback_set(mosq_.get(), &MqttLink::OnDisconnect);
  mosquitto_publish_callback_set(mosq_.get(), &MqttLink::OnPublish);
}

MqttLink::~MqttLink() { Stop(); }

bool MqttLink::Start(const BrokerCredentials& broker, const std::string& ca_file,
                     std::string& error) {
  if (!mosq_) {
    error = "mosquitto_new failed";
    return false;
  }
  int rc = MOSQ_ERR_SUCCESS;
  if (!broker.user.empty()) {
    // libmosquitto keeps its own copies.
    rc = mosquitto_username_pw_set(mosq_.get(), broker.user.c_str(),
                                   broker.password.empty() ? nullptr : broker.password.c_str());
  }
  if (rc == MOSQ_ERR_SUCCESS && broker.ssl) {
    rc = mosquitto_tls_set(mosq_.get(), ca_file.empty() ? nullptr : ca_file.c_str(),
                           ca_file.empty() ? kSystemCaPath : nullptr, nullptr, nullptr, nullptr);
  }
  if (rc == MOSQ_ERR_SUCCESS) {
    // Without exponential backoff the delay grows by the minimum, so the tries wait 1, 2, 2, ...
    // seconds.
    rc = mosquitto_reconnect_delay_set(mosq_.get(), kReconnectDelayMin, kReconnectDelayMax, false);
  }
  if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_start(mosq_.get());
  if (rc != MOSQ_ERR_SUCCESS) {
    error = mosquitto_strerror(rc);
    return false;
  }
  // From here Stop has a thread to end, even if the first connection attempt fails.
  loop_started_ = true;
  // A broker that is not there yet is no error: the network thread retries.
  rc = mosquitto_connect_async(mosq_.get(), broker.host.c_str(), broker.port, kKeepAliveSeconds);
  if (rc != MOSQ_ERR_SUCCESS) {
    AGENT_LOG(Warning, "first connection attempt failed (%s); retrying", mosquitto_strerror(rc));
  }
  return true;
}

bool MqttLink::WaitUntilUp(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return up_ || stopping_; }) && up_;
}

// The result is read from awaiting_ack_: once OnPublish has erased the id, the final erase finds 0
// entries and the call returns true; after a drop, a timeout or Stop it removes 1 and the call
// returns false.
bool MqttLink::Publish(const std::string& topic, const char* payload, size_t size,
                       std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!up_ || stopping_) return false;
  int mid = 0;
  // Published under mu_, so that OnPublish cannot take this id before it is
  // awaited. (libmosquitto runs callbacks without its own message locks.)
  if (mosquitto_publish(mosq_.get(), &mid, topic.c_str(), static_cast<int>(size), payload,
                        /*qos=*/1, /*retain=*/false) != MOSQ_ERR_SUCCESS) {
    return false;
  }
  awaiting_ack_.insert(mid);
  // A count and not up_: the link may drop and return before this thread wakes, and up_ would then
  // read true again.
  const unsigned long long drops = drops_;
  cv_.wait_for(lock, timeout,
               [&] { return awaiting_ack_.count(mid) == 0 || drops_ != drops || stopping_; });
  // Not acknowledged: libmosquitto may still deliver it after a reconnection,
  // but it counts as not sent, and the library's replay covers it.
  return awaiting_ack_.erase(mid) == 0;
}

void MqttLink::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set before the disconnect, so that OnDisconnect sees it and does not report a planned end as
    // a loss.
    stopping_ = true;
  }
  cv_.notify_all();
  if (loop_started_) {
    mosquitto_disconnect(mosq_.get());
    // Waits for the network thread to end, which relies on the disconnect having been asked for
    // first.
    mosquitto_loop_stop(mosq_.get(), /*force=*/false);
    loop_started_ = false;
  }
}

void MqttLink::OnConnect(mosquitto*, void* self, int rc) {
  auto* link = static_cast<MqttLink*>(self);
  if (rc != 0) {
    AGENT_LOG(Error, "broker refused the connection: %s", mosquitto_connack_string(rc));
    return;
  }
  {
    std::lock_guard<std::mutex> lock(link->mu_);
    if (link->stopping_) return;
    link->up_ = true;
  }
  link->cv_.notify_all();
  // Called without mu_, which a handler that calls back into the link would otherwise lock a
  // second time.
  link->on_state_(true);
}

void MqttLink::OnDisconnect(mosquitto*, void* self, int /*rc*/) {
  auto* link = static_cast<MqttLink*>(self);
  bool was_up;
  bool stopping;
  {
    std::lock_guard<std::mutex> lock(link->mu_);
    was_up = link->up_;
    stopping = link->stopping_;
    link->up_ = false;
    ++link->drops_;
  }
  link->cv_.notify_all();
  // An attempt that fails while the link is already down has was_up false and stays silent.
  if (was_up && !stopping) link->on_state_(false);
}

void MqttLink::OnPublish(mosquitto*, void* self, int mid) {
  auto* link = static_cast<MqttLink*>(self);
  {
    std::lock_guard<std::mutex> lock(link->mu_);
    // A PUBACK that comes after Publish gave up finds no entry and changes nothing.
    link->awaiting_ack_.erase(mid);
  }
  link->cv_.notify_all();
}

}  // namespace agent

// The agent's connection to its MQTT broker (libmosquitto, threaded loop).
#ifndef EXAMPLES_AGENT_MQTT_LINK_H
#define EXAMPLES_AGENT_MQTT_LINK_H

#include <mosquitto.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "credentials.h"

namespace agent {

// mosquitto_lib_init / mosquitto_lib_cleanup for the life of the program.
class MosquittoLibrary {
 public:
  MosquittoLibrary() { mosquitto_lib_init(); }
  ~MosquittoLibrary() { mosquitto_lib_cleanup(); }
  MosquittoLibrary(const MosquittoLibrary&) = delete;
  MosquittoLibrary& operator=(const MosquittoLibrary&) = delete;
};

class MqttLink {
 public:
  // Told on the network thread when the link comes up (true) or, after it
  // was up, goes down (false). Not told about the disconnection of Stop().
  using StateHandler = std::function<void(bool up)>;

  MqttLink(const std::string& client_id, StateHandler on_state);
  ~MqttLink();
  MqttLink(const MqttLink&) = delete;
  MqttLink& operator=(const MqttLink&) = delete;

  // Starts connecting in the background; reconnects by itself after a loss.
  bool Start(const BrokerCredentials& broker, const std::string& ca_file, std::string& error);

  bool WaitUntilUp(std::chrono::milliseconds timeout);

  // Publishes with QoS 1 and waits for the broker's PUBACK. False at once
  // while the link is down (nothing is queued for later), and when the link
  // drops or the timeout passes before the PUBACK.
  bool Publish(const std::string& topic, const char* payload, size_t size,
               std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // Fails every waiting Publish, disconnects and stops the network thread.
  void Stop();

 private:
  struct Destroy {
    void operator()(mosquitto* m) const { mosquitto_destroy(m); }
  };

  static void OnConnect(mosquitto*, void* self, int rc);
  static void OnDisconnect(mosquitto*, void* self, int rc);
  static void OnPublish(mosquitto*, void* self, int mid);

  std::unique_ptr<mosquitto, Destroy> mosq_;
  StateHandler on_state_;
  bool loop_started_ = false;

  std::mutex mu_;
  std::condition_variable cv_;
  bool up_ = false;
  bool stopping_ = false;
  unsigned long long drops_ = 0;  // disconnections so far: a change fails a waiting Publish
  std::set<int> awaiting_ack_;    // message ids published and not yet acknowledged
};

}  // namespace agent

#endif  // EXAMPLES_AGENT_MQTT_LINK_H

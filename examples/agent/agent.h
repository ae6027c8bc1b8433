// The reference agent's moving parts: its loader list, its simulated
// handlers, and the glue between the broker connection and libBrenmoor.
#ifndef EXAMPLES_AGENT_AGENT_H
#define EXAMPLES_AGENT_AGENT_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brenmoor_library.h"
#include "mqtt_link.h"
#include "options.h"
#include "orvendel_handler_mgmt.h"
#include "run_record.h"

namespace agent {

// The host's records of its loaded handlers, in the layout the library reads.
// The library keeps a pointer to the list until Brenmoor_Uninitialize
// returns, so the records must not move: the class is neither copied nor moved.
class LoaderList {
 public:
  LoaderList(const std::string& device_id, const std::vector<HandlerConfig>& handlers);
  LoaderList(const LoaderList&) = delete;
  LoaderList& operator=(const LoaderList&) = delete;

  Handler_List_t* get() { return &list_; }
  HANDLER_INFO* info(size_t i) { return &infos_[i]; }

 private:
  quenby_agent_info_body_t agent_info_{};
  std::vector<HANDLER_INFO> infos_;
  std::vector<Handler_Loader_Interface> items_;
  Handler_List_t list_{};
};

class Agent {
 public:
  Agent(const Options& options, BrenmoorLibrary& library, RunRecord& record);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  Handler_List_t* loader_list() { return loaders_.get(); }
  MqttLink& link() { return link_; }

  // libBrenmoor's publish callback (see PublishFromLibrary in agent.cpp).
  void RegisterPublishCallback();
  void UnregisterPublishCallback();

  // Tells the library of a link that did not come up at start: a library
  // that keeps its store may owe the replay of an earlier run's outage, and
  // it learns of the return through the reconnection that follows.
  void ReportNoLinkAtStart();

  // Each handler publishes its capability once, then a report every period.
  void StartHandlers();
  void StopHandlers();

 private:
  friend int PublishFromLibrary(const char*, int, int, const orvendel_packet_body_t*);

  using Clock = std::chrono::system_clock;
  void OnLinkState(bool up);
  void ReportLoss(Clock::time_point now, bool at_start);  // under link_mu_
  int PublishReplay(const char* topic, const orvendel_packet_body_t& packet);
  void RunHandler(size_t index);

  const Options& options_;
  BrenmoorLibrary& lib_;
  RunRecord& record_;
  LoaderList loaders_;
  const std::string cap_topic_;
  const std::string rep_topic_;
  MqttLink link_;

  std::mutex link_mu_;  // the network thread and ReportNoLinkAtStart
  bool loss_reported_ = false;
  bool was_up_ = false;

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stop_ = false;
  std::vector<std::thread> handler_threads_;
};

}  // namespace agent

#endif  // EXAMPLES_AGENT_AGENT_H

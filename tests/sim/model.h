// What the checker knows of a life: every report the host handed over, the
// outage windows whose replay is owed, and the host's own state. Plain data,
// so that a run in a child process can hand it back through a pipe.
#ifndef TESTS_SIM_MODEL_H_
#define TESTS_SIM_MODEL_H_

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace sim {

struct Report {
  uint64_t steady;       // when it was handed over
  uint64_t wall_ms;      // its opTS
  uint64_t gone_before;  // overwritten + lost (life totals) when it was handed over
  int32_t handler;
  uint32_t run;
  bool valid;    // a well-formed report of ours (malformed ones are only accounted)
  bool usable;   // its handler can have tables of its own
  bool dropped;  // counted as dropped when handed over
  bool cap_ok;   // the capability it refers to was stored
  bool absent;   // not in the store when it was last read (after a kept-store run)
  bool cut;      // taken by a power cut
  bool left;     // the checker saw rotation take it (its model of the store was exact)
};

enum WindowTag : uint32_t {
  kTagClockStep = 1,
  kTagCutShort = 2,
  kTagDiskFull = 4,
  kTagRestart = 8,
  kTagIoError = 16,
  kTagLossInPass = 32,
  kTagBigStep = 64,   // the clock of the stamps stepped by more than a minute
  kTagInexact = 128,  // the checker's model of which report rotation takes failed
                      // at some point of the window's life
};

struct Window {
  uint64_t first_seq;  // first report after the loss
  uint64_t end_seq;    // first report after the reconnection; UINT64_MAX while down
  uint64_t min_seq;    // reports before it went with a store made afresh
  uint64_t loss_wall_s;
  uint64_t recon_wall_s;
  uint64_t loss_steady;
  uint64_t recon_action;
  uint64_t recon_steady;
  uint64_t gone_at_open;  // overwritten + lost unsaved, life totals, at the loss
  uint32_t tags;
  bool satisfied;
};

struct Scalars {
  uint64_t now = 0;          // steady seconds
  uint64_t wall_offset = 0;  // wall = now + wall_offset (wrapping)
  uint64_t actions = 0;      // connection reports so far
  uint64_t connected_since = 0;
  uint64_t gone_total = 0;  // overwritten + lost unsaved, summed over runs
  uint64_t gone_seen = 0;   // the same as the library's counters showed it last
  uint64_t min_seq = 0;     // reports before it went with a store made afresh
  uint64_t forgot_seq = 0;  // the default store's last start in a new process: the
                            // outages owed before it are forgotten
  uint64_t replayed_total = 0;
  uint64_t next_event = 0;
  uint64_t quota_headroom = 0;  // 0: none
  uint64_t io_permille = 0;
  uint64_t fail_permille = 0;
  uint64_t slow_seconds = 0;
  uint64_t rows_expected = UINT64_MAX;  // report rows the next start must find
  uint64_t last_rows = 0;
  uint64_t power_cuts = 0;
  uint64_t cut_reports = 0;    // reports power cuts took
  uint64_t gone_at_check = 0;  // gone_total when the store was last read
  uint64_t start_wait_reports = 0;  // handed over during a start's wait since
  uint64_t after_start_seq = 0;  // the first report after the latest start of a default store
                                 // (its start's wait ones were recorded before its loss)
  uint64_t crashes = 0;
  uint64_t caps_at_crash = 0;  // capabilities the totals counted when the last run was killed
  uint64_t restarts = 0;
  uint64_t passes = 0;
  uint64_t tolerated = 0;
  uint64_t age_s = 0;          // the store's running time when this run began
  uint64_t age_slack = 0;      // how far the library's count of it may lag (kills)
  uint32_t run = 0;
  bool age_unknown = false;    // the store's age record may be lost (I/O errors, corruption)
  bool store_stepped = false;  // the wall clock stepped while the store held reports
  bool store_remade = false;   // the last run emptied the store in place (corruption)
  bool connected = true;
  bool late_added = false;
  bool ended = false;           // the life's last event was reached
  bool crashed = false;         // the last run ended without teardown
  bool power_cut_last = false;  // ... and with a power cut
  bool cb_uninit = false;       // next callback calls Brenmoor_Uninitialize
  bool cb_loss = false;         // next callback reports a loss
  int64_t host_offset = 0;      // the host's stamps: the system clock plus this, seconds
  int64_t largest_payload = 0;  // of the reports handed over so far (the rows a store may hold)
  uint64_t cb_record = 0;       // the next report packet's callback records this many
  int32_t cb_record_handler = 0;
  bool cb_record_every = false;  // ... at every report packet until the link changes
};

struct Model {
  Scalars s;
  std::vector<Report> reports;  // by sequence number
  std::vector<Window> windows;
  std::vector<int32_t> capno;  // per handler: the last capability sent
  std::vector<uint8_t> cap_ok;
  std::vector<uint64_t> stored;  // per handler: reports recorded in the current store
  std::string failure;           // empty while every check holds
  std::string fault;             // the known fault the failure looks like, if any
  std::string notes;             // tolerated failures, one per line
};

static_assert(std::is_trivially_copyable_v<Report> && std::is_trivially_copyable_v<Window> &&
              std::is_trivially_copyable_v<Scalars>);

std::string Serialize(const Model& m);
bool Deserialize(const std::string& bytes, Model* m);

}  // namespace sim

#endif  // TESTS_SIM_MODEL_H_

#include "connection_state.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "log.h"

namespace brenmoor {
namespace {

constexpr uint64_t kWindowMarginMs = 60000;  // the replay starts a minute before the loss
constexpr uint64_t kSecondMs = 999;          // the host reports whole seconds
constexpr int64_t kIds = INT_MAX;            // report ids run 0..INT_MAX-1, then 0 again

std::optional<std::pair<int, int>> Range(const RecordingMarks& after, const RecordingMarks& upto,
                                         const std::string& handler) {
  auto a = after.find(handler);
  auto u = upto.find(handler);
  if (a == after.end() || u == upto.end() || IdDistance(a->second, u->second) == 0) {
    return std::nullopt;
  }
  return std::make_pair(a->second, u->second);
}

uint64_t Clamp(uint64_t ms) { return ms > INT64_MAX ? INT64_MAX : ms; }

}  // namespace

int64_t IdDistance(int from, int id) {
  return ((static_cast<int64_t>(id) - from) % kIds + kIds) % kIds;
}

ConnectionState g_connection;

std::string RecordedAfter(int from, int count, bool in) {
  return std::string(in ? "(" : "(RepID is null or ") + "(RepID - (" + std::to_string(from) +
         ") + " + std::to_string(kIds) + ") % " + std::to_string(kIds) + (in ? "" : " not") +
         " between 1 and " + std::to_string(count) + ")";
}

std::string ReplayWindow::Logged() const {
  return "(" + std::to_string(lo) + "<=TS) and (TS<=" + std::to_string(hi) + ")";
}

namespace {

// A TS of digits as SQLite's cast reads it: saturated at INT64_MAX.
std::optional<uint64_t> Digits(std::string_view ts) {
  if (ts.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : ts) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    value = value > (INT64_MAX - digit) / 10 ? INT64_MAX : value * 10 + digit;
  }
  return value;
}

void InWindowSql(sqlite3_context* context, int argc, sqlite3_value** argv) {
  if (argc != 6) return sqlite3_result_error(context, "brenmoor_in_window takes 6 values", -1);
  auto number = [&](int i) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[i]));
    return text != nullptr ? std::strtoull(text, nullptr, 10) : 0;
  };
  std::optional<std::pair<int, int>> ids;
  if (sqlite3_value_type(argv[2]) != SQLITE_NULL && sqlite3_value_type(argv[3]) != SQLITE_NULL) {
    ids.emplace(sqlite3_value_int(argv[2]), sqlite3_value_int(argv[3]));
  }
  std::optional<int64_t> rep_id;
  if (sqlite3_value_type(argv[4]) == SQLITE_INTEGER) rep_id = sqlite3_value_int64(argv[4]);
  const auto* ts = reinterpret_cast<const char*>(sqlite3_value_text(argv[5]));
  const std::string_view ts_text =
      ts != nullptr ? std::string_view(ts, static_cast<size_t>(sqlite3_value_bytes(argv[5])))
                    : std::string_view();
  sqlite3_result_int(context, InWindow(number(0), number(1), ids, rep_id, ts_text) ? 1 : 0);
}

}  // namespace

bool InWindow(uint64_t lo, uint64_t hi, const std::optional<std::pair<int, int>>& ids,
              std::optional<int64_t> rep_id, std::string_view ts) {
  if (const std::optional<uint64_t> n = Digits(ts)) {
    if (Clamp(lo) <= *n && *n <= Clamp(hi)) return true;
  } else if (std::to_string(lo) <= ts && ts <= std::to_string(hi)) {
    return true;
  }
  if (!ids || !rep_id || *rep_id < INT_MIN || *rep_id > INT_MAX) return false;
  const int64_t d = IdDistance(ids->first, static_cast<int>(*rep_id));
  return d >= 1 && d <= IdDistance(ids->first, ids->second);
}

bool RegisterWindowFunction(sqlite3* db) {
  // Deterministic, and for the library's own statements only (not for a
  // schema or a trigger of a file someone else wrote).
  return sqlite3_create_function_v2(db, "brenmoor_in_window", 6,
                                    SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY,
                                    nullptr, InWindowSql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

std::string ReplayWindow::Condition(const std::string& handler) const {
  const auto range = Range(after, upto, handler);
  return "brenmoor_in_window('" + std::to_string(lo) + "','" + std::to_string(hi) + "'," +
         (range ? std::to_string(range->first) + "," + std::to_string(range->second)
                : std::string("null,null")) +
         ",RepID,TS)";
}

bool ReplayWindow::Holds(const std::string& handler, int rep_id, std::string_view ts) const {
  return InWindow(lo, hi, Range(after, upto, handler), rep_id, ts);
}

bool ReplayWindow::RecordedBefore(const std::string& handler, int rep_id, int newest) const {
  const auto a = after.find(handler);
  if (a == after.end()) return false;
  const int64_t d = IdDistance(a->second, rep_id);
  return d == 0 || d > IdDistance(a->second, newest);
}

void ConnectionState::StartOutageLocked(uint64_t ms, const MarksFn& marks, OutageStart* into) {
  into->loss = ms;
  into->marks = marks ? marks() : RecordingMarks();
}

void ConnectionState::Lost(uint64_t ms, const MarksFn& marks) {
  std::lock_guard<std::mutex> lock(mu_);
  ++epoch_;
  if (!owed_) {
    // A new outage: its window starts a minute before this loss.
    StartOutageLocked(ms, marks, &outage_);
    lost_t_ = ms;
    owed_ = true;
    ClearLossCountsLocked();
  } else {
    // The owed outage goes on: its window keeps its start, so that what was
    // recorded since its first loss is replayed.
    next_lost_t_ = ms;
    if (pass_running_ && !next_) StartOutageLocked(ms, marks, &next_.emplace());
  }
  cond_ = false;
  blost_on_ = true;
  SetStampFloorLocked();
  LOG_NORMAL("Brenmoor - losttime : %llu\n", static_cast<unsigned long long>(ms));
}

void ConnectionState::Reconnected(uint64_t ms, const MarksFn& marks) {
  std::lock_guard<std::mutex> lock(mu_);
  ++epoch_;
  recon_t_ = ms;
  recon_marks_ = marks ? marks() : RecordingMarks();
  LOG_NORMAL("Brenmoor - losttime : %llu recontime : %llu\n",
             static_cast<unsigned long long>(lost_t_), static_cast<unsigned long long>(recon_t_));
  bComplete_ = false;
  cond_ = true;
  SetStampFloorLocked();
}

void ConnectionState::SetStampFloorLocked() {
  const uint64_t floor = lost_t_ > kWindowMarginMs ? lost_t_ - kWindowMarginMs : 1;
  stamp_floor_.store(owed_ && !cond_ ? floor : 0, std::memory_order_relaxed);
}

bool ConnectionState::ReconnectedBeforeLoss() const {
  std::lock_guard<std::mutex> lock(mu_);
  return owed_ && recon_t_ < lost_t_;
}

void ConnectionState::Carry(uint64_t loss_ms, const RecordingMarks& marks, const MarksFn& now) {
  std::lock_guard<std::mutex> lock(mu_);
  ++epoch_;
  // Disconnected since that loss, whatever the host reported before the
  // store was open, unless it has already reported the connection back.
  if (!owed_ || loss_ms < outage_.loss) {
    StartOutageLocked(loss_ms, now, &outage_);
    for (const auto& [handler, id] : marks) outage_.marks[handler] = id;
    lost_t_ = loss_ms;
  }
  owed_ = true;
  blost_on_ = true;
  bComplete_ = false;
  if (recon_t_ == 0) cond_ = false;
  SetStampFloorLocked();
  LOG_NORMAL("Brenmoor - carried losttime : %llu\n", static_cast<unsigned long long>(lost_t_));
}

void ConnectionState::NewStore() {
  std::lock_guard<std::mutex> lock(mu_);
  outage_.marks.clear();
  recon_marks_.clear();
  if (next_) next_->marks.clear();
}

bool ConnectionState::Registered(const std::string& handler, int rep_id) {
  std::lock_guard<std::mutex> lock(mu_);
  if (next_) next_->marks.emplace(handler, rep_id);
  return owed_ && outage_.marks.emplace(handler, rep_id).second;
}

bool ConnectionState::Connected() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cond_;
}

bool ConnectionState::PassDue() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cond_ && blost_on_ && !bComplete_;
}

ReplayWindow ConnectionState::WindowLocked() const {
  ReplayWindow w;
  w.epoch = epoch_;
  w.lost_t = lost_t_;
  w.recon_t = recon_t_;
  w.lo = lost_t_ >= kWindowMarginMs ? lost_t_ - kWindowMarginMs : 0;
  // A reconnection reported earlier than the loss means the clock was
  // stepped back: the minute before the loss still counts by its opTS, and
  // what came after the loss by recording order.
  const uint64_t end = std::max(recon_t_, lost_t_);
  w.hi = end <= UINT64_MAX - kSecondMs ? end + kSecondMs : UINT64_MAX;
  w.after = outage_.marks;
  w.upto = recon_marks_;
  return w;
}

ReplayWindow ConnectionState::BeginPass() {
  std::lock_guard<std::mutex> lock(mu_);
  bComplete_ = true;
  pass_running_ = true;
  next_.reset();
  return WindowLocked();
}

void ConnectionState::EndPass(const ReplayWindow& window, bool to_end) {
  std::lock_guard<std::mutex> lock(mu_);
  pass_running_ = false;
  if (!to_end) {
    // The outage stays owed, from its first loss: the next pass replays its
    // window again from the start.
    bComplete_ = false;
  } else if (window.epoch == epoch_) {
    // What the window lost stays readable until the next outage begins.
    owed_ = false;
  } else if (next_) {
    // A loss came during the pass, which still published its whole window:
    // what is owed now starts at that loss.
    outage_ = std::move(*next_);
    lost_t_ = outage_.loss;
    ClearLossCountsLocked();
  }
  SetStampFloorLocked();
  // Otherwise only a reconnection came: it cleared bComplete, so a pass over
  // the widened window follows.
  next_.reset();
}

std::optional<uint64_t> ConnectionState::KeepCutoff(bool keep60) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!keep60 || cond_) return std::nullopt;
  return lost_t_ >= kWindowMarginMs ? lost_t_ - kWindowMarginMs : 0;
}

ReplayWindow ConnectionState::OwedWindowLocked(const std::string& handler, int newest) const {
  ReplayWindow w = WindowLocked();
  if (!cond_) {
    // Not reconnected yet: by recording order the window reaches up to the
    // newest report; by time it ends with the loss's second (a report
    // recorded before the loss but stamped after it, by a clock that has
    // since stepped back, is not the outage's).
    w.hi = w.lost_t <= UINT64_MAX - 999 ? w.lost_t + 999 : UINT64_MAX;
    w.upto[handler] = newest;
  }
  return w;
}

std::optional<ReplayWindow> ConnectionState::OwedWindow(const std::string& handler,
                                                        int newest) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!owed_) return std::nullopt;
  return OwedWindowLocked(handler, newest);
}

void ConnectionState::NoteOverwritten(const std::string& handler, int rep_id,
                                      std::string_view ts, int newest) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!owed_) return;
  const ReplayWindow w = OwedWindowLocked(handler, newest);
  if (!w.Holds(handler, rep_id, ts)) return;
  ++(w.RecordedBefore(handler, rep_id, newest) ? overwritten_minute_ : overwritten_outage_);
}

void ConnectionState::NoteDropped() {
  std::lock_guard<std::mutex> lock(mu_);
  if (owed_ && !cond_) ++dropped_;
}

ConnectionState::View ConnectionState::Read() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {lost_t_,   next_lost_t_, recon_t_,           cond_,
          blost_on_, bComplete_,   owed_,              overwritten_minute_,
          overwritten_outage_, dropped_};
}

RecordingMarks ConnectionState::OutageMarks() const {
  std::lock_guard<std::mutex> lock(mu_);
  return outage_.marks;
}

void ConnectionState::Reset() {
  std::lock_guard<std::mutex> lock(mu_);
  lost_t_ = next_lost_t_ = recon_t_ = 0;
  cond_ = true;
  blost_on_ = bComplete_ = owed_ = pass_running_ = false;
  outage_ = OutageStart();
  recon_marks_.clear();
  next_.reset();
  epoch_ = 0;
  ClearLossCountsLocked();
  stamp_floor_ = 0;
}

}  // namespace brenmoor

// Loss and reconnection reports: the times and flags they leave behind.
#include "test_host.h"

namespace brenmoor::testing {
namespace {

struct Event {
  enum Kind { kLost, kRecon, kPublishStarts } kind;
  unsigned long long seconds;
};

struct StateCase {
  const char* what;
  std::vector<Event> events;
  uint64_t lost, next_lost, recon;
  bool cond, lost_on, complete;
};

// Shows the case by its description, not its bytes.
void PrintTo(const StateCase& c, std::ostream* os) { *os << c.what; }

class Transitions : public ::testing::TestWithParam<StateCase> {
 protected:
  void SetUp() override { ResetModuleState(); }
  void TearDown() override { ResetModuleState(); }
};

TEST_P(Transitions, TimesAndFlags) {
  const StateCase& c = GetParam();
  for (const Event& e : c.events) {
    if (e.kind == Event::kLost) Brenmoor_Set_LostTime(e.seconds);
    if (e.kind == Event::kRecon) Brenmoor_Set_ReConTime(e.seconds);
    if (e.kind == Event::kPublishStarts) bComplete = true;
  }
  EXPECT_EQ(lost_t.load(), c.lost) << c.what;
  EXPECT_EQ(next_lost_t.load(), c.next_lost) << c.what;
  EXPECT_EQ(recon_t.load(), c.recon) << c.what;
  EXPECT_EQ(cond.load(), c.cond) << c.what;
  EXPECT_EQ(blost_on.load(), c.lost_on) << c.what;
  EXPECT_EQ(bComplete.load(), c.complete) << c.what;
}

constexpr Event L(unsigned long long s) { return {Event::kLost, s}; }
constexpr Event R(unsigned long long s) { return {Event::kRecon, s}; }
constexpr Event P{Event::kPublishStarts, 0};

INSTANTIATE_TEST_SUITE_P(
    Sequences, Transitions,
    ::testing::Values(
        StateCase{"fresh", {}, 0, 0, 0, true, false, false},
        StateCase{"first loss", {L(100)}, 100000, 0, 0, false, true, false},
        StateCase{"second loss before reconnection",
                  {L(100), L(150)},
                  100000,
                  150000,
                  0,
                  false,
                  true,
                  false},
        StateCase{"reconnection takes the later loss",
                  {L(100), L(150), R(200)},
                  150000,
                  150000,
                  200000,
                  true,
                  true,
                  false},
        StateCase{"reconnection equal to the later loss keeps the first",
                  {L(100), L(150), R(150)},
                  100000,
                  150000,
                  150000,
                  true,
                  true,
                  false},
        StateCase{"reconnection before any loss", {R(200)}, 0, 0, 200000, true, false, false},
        StateCase{"reconnection clears a finished pass",
                  {L(100), R(200), P, R(300)},
                  100000,
                  0,
                  300000,
                  true,
                  true,
                  false},
        StateCase{"loss keeps a pass marked until it stops",
                  {L(100), R(200), P, L(250)},
                  100000,
                  250000,
                  200000,
                  false,
                  true,
                  true},
        StateCase{
            "loss at time 0 is no loss time", {L(0), L(100)}, 100000, 0, 0, false, true, false},
        StateCase{"later outage moves the window",
                  {L(100), R(200), L(300), R(400)},
                  300000,
                  300000,
                  400000,
                  true,
                  true,
                  false}),
    ByWhat());

TEST(ConnectionLog, LinesCarryMilliseconds) {
  ResetModuleState();
  LogCapture log;
  int handle = 0;
  Brenmoor_Set_LostTime(1700000000);  // no log handle yet: nothing written
  EXPECT_TRUE(log.Lines().empty());
  g_BrenmoorLog = &handle;
  Brenmoor_Set_LostTime(1700000100);
  Brenmoor_Set_ReConTime(1700000200);
  EXPECT_TRUE(log.Has("Normal", "Brenmoor - losttime : 1700000100000\n"));
  EXPECT_TRUE(log.Has("Normal", "Brenmoor - losttime : 1700000100000 recontime : 1700000200000\n"));
  ResetModuleState();
}

}  // namespace
}  // namespace brenmoor::testing

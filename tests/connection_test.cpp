// Loss and reconnection reports and the passes of the worker: the times and
// flags they leave behind, and the outage whose replay is owed.
#include <cstring>
#include <iterator>

#include "log.h"
#include "test_host.h"

namespace brenmoor::testing {
namespace {

// Checks the loss and reconnection state as a small state machine, then the replay window that
// decides which rows a pass reads. Each state case is a list of these events, played in order
// against the shared g_connection, whose end state is compared with the expected one. The window
// tests need no connection events: they fill a ReplayWindow by hand and ask it about single rows,
// first directly and then through SQLite, where both answers must agree. Event times are in
// seconds, while the state and the window hold milliseconds.
struct Event {
  enum Kind { kLost, kRecon, kPassBegins, kPassEnds, kPassCutShort } kind;
  unsigned long long seconds;
};

// One sequence and the state it must leave. The times are in milliseconds, so L(100) is expected
// as 100000.
struct StateCase {
  const char* what;
  std::vector<Event> events;
  uint64_t lost, next_lost, recon;
  // cond is false from a loss until the next reconnection; lost_on stays true once a loss was
  // reported, even after a completed pass. complete is set when a pass begins, not when it ends,
  // and a reconnection clears it. owed lasts until a pass is published to its end with no newer
  // report in between.
  bool cond, lost_on, complete, owed;
};

// Shows the case by its description, not its bytes.
void PrintTo(const StateCase& c, std::ostream* os) { *os << c.what; }

// g_connection is global, so it is reset on both sides of a case: no sequence starts from what an
// earlier test left, and none leaves its outage behind.
class Transitions : public ::testing::TestWithParam<StateCase> {
 protected:
  void SetUp() override { ResetModuleState(); }
  void TearDown() override { ResetModuleState(); }
};

TEST_P(Transitions, TimesAndFlags) {
  const StateCase& c = GetParam();
  // Keeps the window from BeginPass for the matching EndPass. A sequence therefore needs P before
  // E or C, or EndPass would get an empty default window.
  ReplayWindow pass;
  for (const Event& e : c.events) {
    if (e.kind == Event::kLost) Brenmoor_Set_LostTime(e.seconds);
    if (e.kind == Event::kRecon) Brenmoor_Set_ReConTime(e.seconds);
    if (e.kind == Event::kPassBegins) pass = g_connection.BeginPass();
    // Ending a pass settles only the outage it began with. In {L(100), R(200), P, L(250), R(260),
    // E} the window start moves on to 250000 and owed stays true, because the second outage came
    // after the pass had begun.
    if (e.kind == Event::kPassEnds) g_connection.EndPass(pass, true);
    if (e.kind == Event::kPassCutShort) g_connection.EndPass(pass, false);
  }
  const ConnectionState::View v = g_connection.Read();
  EXPECT_EQ(v.lost_t, c.lost);
  EXPECT_EQ(v.next_lost_t, c.next_lost);
  EXPECT_EQ(v.recon_t, c.recon);
  EXPECT_EQ(v.cond, c.cond);
  EXPECT_EQ(v.blost_on, c.lost_on);
  EXPECT_EQ(v.bComplete, c.complete);
  EXPECT_EQ(v.owed, c.owed);
  // Derived from the three expected flags, so every case also checks when the worker has to act.
  // After L(100) alone the connection is down and no pass is due; after R(200) one is, and once P
  // has run it no longer is.
  EXPECT_EQ(g_connection.PassDue(), c.cond && c.lost_on && !c.complete);
}

constexpr Event L(unsigned long long s) { return {Event::kLost, s}; }
constexpr Event R(unsigned long long s) { return {Event::kRecon, s}; }
constexpr Event P{Event::kPassBegins, 0};
constexpr Event E{Event::kPassEnds, 0};
constexpr Event C{Event::kPassCutShort, 0};

// The values after the events are lost, next_lost, recon, cond, lost_on, complete and owed. The
// pair to keep in mind is {L(100), R(200), L(300), R(400)} with and without P, E after R(200):
// without them the window still starts at 100000 and 300000 goes to next_lost; with them it starts
// at 300000.
INSTANTIATE_TEST_SUITE_P(
    Sequences, Transitions,
    ::testing::Values(
        StateCase{"fresh", {}, 0, 0, 0, true, false, false, false},
        StateCase{"first loss", {L(100)}, 100000, 0, 0, false, true, false, true},
        StateCase{"second loss before reconnection",
                  {L(100), L(150)},
                  100000,
                  150000,
                  0,
                  false,
                  true,
                  false,
                  true},
        // What was recorded since the first loss was never sent either.
        StateCase{"reconnection keeps the outage's first loss",
                  {L(100), L(150), R(200)},
                  100000,
                  150000,
                  200000,
                  true,
                  true,
                  false,
                  true},
        StateCase{
            "reconnection before any loss", {R(200)}, 0, 0, 200000, true, false, false, false},
        StateCase{"reconnection clears a begun pass",
                  {L(100), R(200), P, R(300)},
                  100000,
                  0,
                  300000,
                  true,
                  true,
                  false,
                  true},
        StateCase{"loss keeps a pass marked until it stops",
                  {L(100), R(200), P, L(250)},
                  100000,
                  250000,
                  200000,
                  false,
                  true,
                  true,
                  true},
        StateCase{
            "loss at time 0 is a loss", {L(0), L(100)}, 0, 100000, 0, false, true, false, true},
        StateCase{"a pass published to its end ends the outage",
                  {L(100), R(200), P, E},
                  100000,
                  0,
                  200000,
                  true,
                  true,
                  true,
                  false},
        StateCase{"the next outage after a completed pass moves the window",
                  {L(100), R(200), P, E, L(300), R(400)},
                  300000,
                  0,
                  400000,
                  true,
                  true,
                  false,
                  true},
        StateCase{"a pass cut short keeps its outage",
                  {L(100), R(200), P, L(250), C, R(300)},
                  100000,
                  250000,
                  300000,
                  true,
                  true,
                  false,
                  true},
        StateCase{"an outage without a pass keeps its window start",
                  {L(100), R(200), L(300), R(400)},
                  100000,
                  300000,
                  400000,
                  true,
                  true,
                  false,
                  true},
        StateCase{"a loss and a return during a pass that ends: the new outage is owed",
                  {L(100), R(200), P, L(250), R(260), E},
                  250000,
                  250000,
                  260000,
                  true,
                  true,
                  false,
                  true},
        StateCase{"a return alone during a pass that ends: another pass follows",
                  {L(100), R(200), P, R(260), E},
                  100000,
                  0,
                  260000,
                  true,
                  true,
                  false,
                  true}),
    ByWhat());

TEST(ConnectionLog, LinesCarryMilliseconds) {
  ResetModuleState();
  LogCapture log;
  int handle = 0;
  Brenmoor_Set_LostTime(1700000000);  // no log handle yet: nothing written
  EXPECT_TRUE(log.Lines().empty());
  // The global now points at a local of this test, so it must not be used after the test returns.
  g_BrenmoorLog = &handle;
  Brenmoor_Set_LostTime(1700000100);
  Brenmoor_Set_ReConTime(1700000200);
  EXPECT_TRUE(log.Has("Normal", "Brenmoor - losttime : 1700000100000\n"));
  // The loss time here is that of the first report, which was not logged: a missing log handle
  // suppresses the line, not the change of state, and the second loss does not replace the first.
  EXPECT_TRUE(log.Has("Normal", "Brenmoor - losttime : 1700000000000 recontime : 1700000200000\n"));
  ResetModuleState();
}

// The window a pass reads: by opTS from a minute before the loss to the end
// of the reconnection's second, and by recording order between the two.
TEST(Window, BoundsAndRecordingOrder) {
  ReplayWindow w;
  w.lo = 1000;
  w.hi = 5999;
  // The lower mark is exclusive and the upper one inclusive: ids 11 to 20 belong to the window, 10
  // and 21 do not.
  w.after = {{"net", 10}};
  w.upto = {{"net", 20}};
  // Either test is enough to hold a row. Id 5 lies outside the marks, so its four rows show the
  // time bounds alone; the rows with time 0 lie before lo, so they show the marks alone.
  struct {
    int id;
    uint64_t ts;
    bool held;
  } rows[] = {{5, 999, false}, {5, 1000, true}, {5, 5999, true}, {5, 6000, false},
              {10, 0, false},  {11, 0, true},   {20, 0, true},   {21, 0, false}};
  for (const auto& r : rows) {
    EXPECT_EQ(w.Holds("net", r.id, r.ts), r.held) << r.id << " " << r.ts;
    EXPECT_FALSE(w.Holds("cpu", r.id, 0));  // no marks: opTS alone
  }
  EXPECT_EQ(w.Logged(), "(1000<=TS) and (TS<=5999)");

  // Report ids wrap from 2147483646 to 0.
  w.after = {{"net", 2147483645}};
  // The upper mark is now smaller than the lower one, so a plain comparison after < id <= upto
  // would hold nothing. The range runs 2147483646, 0, 1, and time 0 keeps the time bounds from
  // deciding.
  w.upto = {{"net", 1}};
  EXPECT_TRUE(w.Holds("net", 2147483646, 0));
  EXPECT_TRUE(w.Holds("net", 0, 0));
  EXPECT_TRUE(w.Holds("net", 1, 0));
  EXPECT_FALSE(w.Holds("net", 2, 0));
  EXPECT_FALSE(w.Holds("net", 2147483645, 0));
}

// The statements' window is the same test: the rows its condition selects
// are those Holds takes, for times of any length, texts that are no number,
// ids that wrap, and null columns.
TEST(Window, StatementsSelectWhatHoldsTakes) {
  ReplayWindow w;
  w.lo = 1700000000000;
  w.hi = 1700000060999;
  w.after = {{"net", 2147483645}};
  w.upto = {{"net", 3}};
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  // SQLite functions belong to one connection, so this has to run on db before the selects below.
  ASSERT_TRUE(RegisterWindowFunction(db));
  ASSERT_EQ(
      sqlite3_exec(db, "create table T(RepID int, TS varchar(65535));", nullptr, nullptr, nullptr),
      SQLITE_OK);
  const struct {
    const char* id;
    const char* ts;
  } rows[] = {{"7", "1700000000000"},
              {"7", "1699999999999"},
              {"7", "1700000060999"},
              {"7", "1700000061000"},
              {"7", "999"},
              {"7", "17000000300"},
              {"7", "1700000030000x"},
              {"7", "abc"},
              {"7", "99999999999999999999999"},
              {"7", "0"},
              {"7", "null"},
              {"2147483646", "5"},
              {"0", "5"},
              {"3", "5"},
              {"4", "5"},
              {"2147483645", "5"},
              {"null", "5"},
              {"null", "1700000000001"}};
  for (const auto& r : rows) {
    // Ids and the word null go into the statement unquoted, which makes null a real SQL NULL;
    // other times are quoted and stay text, even when they are no number.
    const std::string ts = std::strcmp(r.ts, "null") == 0 ? "null" : std::string("'") + r.ts + "'";
    const std::string insert = std::string("insert into T values(") + r.id + "," + ts + ");";
    ASSERT_EQ(sqlite3_exec(db, insert.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  }
  // net has marks that wrap, taking in 2147483646, 0 and 3 but not 4; cpu has none, so there the
  // time alone decides.
  for (const char* handler : {"net", "cpu"}) {
    std::vector<std::string> selected;
    const std::string sql = "select rowid from T where " + w.Condition(handler) + ";";
    ASSERT_EQ(sqlite3_exec(
                  db, sql.c_str(),
                  [](void* out, int, char** argv, char**) {
                    // rowid is never null, so argv[0] can be turned into a string directly.
                    // Returning anything but 0 would end the select early.
                    static_cast<std::vector<std::string>*>(out)->push_back(argv[0]);
                    return 0;
                  },
                  &selected, nullptr),
              SQLITE_OK)
        << sql;
    std::vector<std::string> held;
    for (size_t i = 0; i < std::size(rows); ++i) {
      const bool null_id = std::strcmp(rows[i].id, "null") == 0;
      const bool null_ts = std::strcmp(rows[i].ts, "null") == 0;
      const char* ts = null_ts ? "" : rows[i].ts;
      // Holds takes an int and cannot express a null id, so such a row is tested by InWindow
      // without marks, which leaves the time bounds to decide.
      const bool in = null_id ? InWindow(w.lo, w.hi, std::nullopt, std::nullopt, ts)
                              : w.Holds(handler, std::atoi(rows[i].id), std::string_view(ts));
      // The table is new and filled in array order, so row i has rowid i + 1.
      if (in) held.push_back(std::to_string(i + 1));
    }
    EXPECT_EQ(selected, held) << handler;
  }
  sqlite3_close(db);
}

}  // namespace
}  // namespace brenmoor::testing

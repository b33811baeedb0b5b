/*
 * Drives Machine through scripted runs with a hand-set clock and checks the Status that comes
 * back. The transition test feeds a table of steps, in order, to one Machine per case, so each
 * expected status depends on the steps before it. The other two tests check that a returned Status
 * shares no port list with the Machine, and how a lobby record is rated from its age and
 * endpoints. Each Machine reads time through a lambda over a local variable, so a test moves time
 * by assigning to that variable before a call.
 */
#include "internal/client/lifecycle/machine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pellmora::lifecycle {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Ports = std::vector<uint16_t>;

// Lies far from Time{}, so that a time computed as kT0 minus some seconds cannot be mistaken for
// one that was never set.
const Time kT0 = Time{} + std::chrono::hours(24 * 365 * 50);

// One step of a run: the clock, what happens, and the status expected afterwards.
struct Step {
  enum Kind { kObserve, kStop, kBegin } kind = kObserve;
  // Offset from kT0, not from the previous step. It is used only by observation steps.
  milliseconds at{0};
  // The defaults describe a healthy run, game up and tunnel up with two allocated ports, so a step
  // names only what departs from that.
  bool running = true;
  bool connected = true;
  Ports allocated = {10999, 10998};
  Ports listening;
  bool monitor_err = false;
  bool start_err = false;
  // Expected.
  std::string state;
  std::string reason;
  bool hosting = false;
  Ports ports;
  bool degraded = false;
};

struct RunCase {
  std::string name;
  // When false, the Machine is still idle as the steps arrive.
  bool begin;  // call Begin before the steps
  std::vector<Step> steps;
};

// Builds an observation step. The inputs it does not take keep the defaults of Step, and the
// helpers below take a Step by value and hand it back changed, so they can be wrapped around this
// call.
Step Obs(int at_ms, Ports listening, std::string state, std::string reason, bool hosting,
         Ports ports) {
  Step s;
  s.at = milliseconds(at_ms);
  s.listening = std::move(listening);
  s.state = std::move(state);
  s.reason = std::move(reason);
  s.hosting = hosting;
  s.ports = std::move(ports);
  return s;
}

Step With(Step s, bool running, bool connected) {
  s.running = running;
  s.connected = connected;
  return s;
}

Step Alloc(Step s, Ports allocated) {
  s.allocated = std::move(allocated);
  return s;
}

// Sets the input error and the expected flag together. The flag is compared after each
// observation, so the next plain Obs also checks that the degraded mark goes away again.
Step MonitorErr(Step s) {
  s.monitor_err = true;
  s.degraded = true;
  return s;
}

// Leaves degraded false: a start error must not show up as a monitor failure.
Step StartErr(Step s) {
  s.start_err = true;
  return s;
}

// Needs no time, hosting or ports, because the runner leaves the clock alone on a stop and expects
// no hosting and no ports.
Step Stop(std::string state, std::string reason) {
  Step s;
  s.kind = Step::kStop;
  s.state = std::move(state);
  s.reason = std::move(reason);
  return s;
}

TEST(MachineTest, Transitions) {
  // The closing debounce lasts 1500 ms from the first observation without a listening port: closed
  // at 1000, still hosting at 2400 (1400 ms), room_closed at 2500. When the clock steps back from
  // 6000 to 3000, counting restarts at 3000 and ends at 4500. A monitor failure clears the
  // debounce: it began at 100, yet the observation at 1700, 1600 ms later, only starts a new one,
  // which ends at 3200. The room_closed reason lasts for one observation, then waiting_for_ports
  // takes over.
  const std::vector<RunCase> cases = {
      {"hosting on a listening room port",
       true,
       {Obs(0, {10998}, "hosting", "ports_ready", true, {10998})}},
      {"debounce then room closed",
       true,
       {Obs(0, {10998}, "hosting", "ports_ready", true, {10998}),
        Obs(1000, {}, "hosting", "closing_debounce", true, {}),
        Obs(2400, {}, "hosting", "closing_debounce", true, {}),
        Obs(2500, {}, "ready", "room_closed", false, {}),
        Obs(2800, {}, "ready", "waiting_for_ports", false, {})}},
      {"listening back within debounce resets it",
       true,
       {Obs(0, {10999}, "hosting", "ports_ready", true, {10999}),
        Obs(1000, {}, "hosting", "closing_debounce", true, {}),
        Obs(2000, {10999}, "hosting", "ports_ready", true, {10999}),
        Obs(3000, {}, "hosting", "closing_debounce", true, {}),
        Obs(4400, {}, "hosting", "closing_debounce", true, {}),
        Obs(4500, {}, "ready", "room_closed", false, {})}},
      {"clock stepping back restarts the debounce",
       true,
       {Obs(5000, {10999}, "hosting", "ports_ready", true, {10999}),
        Obs(6000, {}, "hosting", "closing_debounce", true, {}),
        Obs(3000, {}, "hosting", "closing_debounce", true, {}),
        Obs(4400, {}, "hosting", "closing_debounce", true, {}),
        Obs(4500, {}, "ready", "room_closed", false, {})}},
      {"monitor failure keeps hosting",
       true,
       {Obs(0, {10999}, "hosting", "ports_ready", true, {10999}),
        MonitorErr(Obs(300, {10999}, "hosting", "monitor_unavailable", true, {})),
        Obs(600, {10999}, "hosting", "ports_ready", true, {10999})}},
      {"monitor failure while starting gives ready",
       true,
       {MonitorErr(Obs(0, {10999}, "ready", "monitor_unavailable", false, {}))}},
      {"monitor failure during debounce stops it",
       true,
       {Obs(0, {10999}, "hosting", "ports_ready", true, {10999}),
        Obs(100, {}, "hosting", "closing_debounce", true, {}),
        MonitorErr(Obs(200, {}, "hosting", "monitor_unavailable", true, {})),
        Obs(1700, {}, "hosting", "closing_debounce", true, {}),
        Obs(3200, {}, "ready", "room_closed", false, {})}},
      {"zero and repeated allocated ports",
       true,
       {Alloc(Obs(0, {10999}, "hosting", "ports_ready", true, {10999}), {10999, 0, 10999})}},
      {"new allocation already listening",
       true,
       {Obs(0, {10999}, "hosting", "ports_ready", true, {10999}),
        Alloc(Obs(300, {11001}, "hosting", "ports_ready", true, {11001}), {11001, 11000})}},
      {"new allocation not yet listening",
       true,
       {Obs(0, {10999}, "hosting", "ports_ready", true, {10999}),
        Alloc(Obs(300, {10999}, "ready", "waiting_for_ports", false, {}), {11001, 11000})}},
      {"start error is final for observations",
       true,
       {Obs(0, {10999}, "hosting", "ports_ready", true, {10999}),
        StartErr(Obs(300, {10999}, "failed", "startup_failed", false, {10999})),
        Obs(600, {10998}, "failed", "startup_failed", false, {10998}),
        Stop("stopping", "stop_requested"),
        With(Obs(900, {}, "stopping", "stop_requested", false, {}), false, true),
        With(Obs(1200, {}, "idle", "stopped", false, {}), false, false)}},
      {"game exit with tunnel up goes to stopping",
       true,
       {Obs(0, {10999}, "hosting", "ports_ready", true, {10999}),
        With(Obs(300, {}, "stopping", "game_exited", false, {}), false, true),
        With(Obs(600, {}, "idle", "stopped", false, {}), false, false)}},
      {"game exit with tunnel down goes to idle",
       true,
       {Obs(0, {}, "ready", "waiting_for_ports", false, {}),
        With(Obs(300, {}, "idle", "stopped", false, {}), false, false),
        Obs(600, {10999}, "idle", "stopped", false, {})}},
      {"waiting for tunnel then game",
       true,
       {With(Obs(0, {}, "starting", "waiting_for_tunnel", false, {}), false, false),
        With(Obs(300, {}, "starting", "waiting_for_game", false, {}), false, true),
        With(Obs(600, {}, "failed", "tunnel_disconnected", false, {}), false, false)}},
      {"tunnel lost while the game runs",
       true,
       {With(Obs(0, {10999}, "failed", "tunnel_disconnected", false, {10999}), true, false)}},
      {"idle ignores observations", false, {Obs(0, {10999}, "idle", "idle", false, {})}},
      {"stop while idle changes nothing", false, {Stop("idle", "idle")}},
      {"stop while hosting",
       true,
       {Obs(0, {10999}, "hosting", "ports_ready", true, {10999}),
        Stop("stopping", "stop_requested"),
        Obs(300, {10999}, "stopping", "stop_requested", false, {10999})}},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.name);
    Time now = kT0;
    // The lambda holds a reference to now, so now is declared first and outlives the Machine.
    Machine m([&now] { return now; });
    if (c.begin) {
      Status s = m.Begin();
      EXPECT_EQ(s.state, "starting");
      EXPECT_EQ(s.reason, "starting");
    }
    for (size_t i = 0; i < c.steps.size(); ++i) {
      // EXPECT checks do not end the test, so later steps still run after a failure and the index
      // tells which one went wrong.
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& st = c.steps[i];
      Status got;
      if (st.kind == Step::kStop) {
        got = m.RequestStop();
      } else {
        // Computed from kT0 each time, which lets a case move the clock backwards.
        now = kT0 + st.at;
        Observation obs;
        obs.running = st.running;
        obs.connected = st.connected;
        obs.allocated = st.allocated;
        obs.listening = st.listening;
        // Only the presence of an error matters to the expectations; its text is not compared.
        if (st.monitor_err) obs.monitor_err = base::NewError("lsof failed");
        if (st.start_err) obs.start_err = base::NewError("exec failed");
        got = m.Observe(obs);
        EXPECT_EQ(got.monitor_degraded, st.degraded);
      }
      EXPECT_EQ(got.state, st.state);
      EXPECT_EQ(got.reason, st.reason);
      if (st.kind != Step::kStop) {
        EXPECT_EQ(got.hosting, st.hosting);
        // Compares order as well as content.
        EXPECT_EQ(got.ports, st.ports);
      } else {
        EXPECT_FALSE(got.hosting);
        // A stop must clear ports reported earlier: in "stop while hosting" the list goes from
        // 10999 to empty, and the next observation lists 10999 again with hosting false.
        EXPECT_TRUE(got.ports.empty());
      }
    }
  }
}

TEST(MachineTest, StatusCopiesAreIndependent) {
  Time now = kT0;
  Machine m([&now] { return now; });
  m.Begin();
  Observation obs;
  obs.running = obs.connected = true;
  obs.allocated = {10999};
  obs.listening = {10999};
  Status first = m.Observe(obs);
  // If the list were shared with the Machine, the extra port 1 would turn up in the second status.
  first.ports.push_back(1);
  Status second = m.Observe(obs);
  // The braces matter: Ports{10999} is a list holding one port, while Ports(10999) would be 10999
  // zeros.
  EXPECT_EQ(second.ports, Ports{10999});
}

TEST(MachineTest, Lobby) {
  // The defaults form a fresh match, both endpoints on the public address and on allocated ports,
  // so each case changes just the fields it is about.
  struct Case {
    std::string name;
    bool observed = true;
    seconds age{10};
    // Seconds between the lobby check and now. The expected age is age plus this value; with -1
    // the age counts as given.
    int checked_ago_s = 0;  // -1: no check time
    std::string public_ip = "192.0.2.7";
    std::vector<Endpoint> endpoints = {{"192.0.2.7", 10999}, {"192.0.2.7", 10998}};
    std::string want;
    // Checked even when the status is unknown, so the age must be passed on in those cases too.
    seconds want_age;
  };
  // The limit is 120 s inclusive, applied to the grown age: 10 + 100 = 110 is fresh, 30 + 100 =
  // 130 is stale. One endpoint that does not fit makes the whole record a mismatch, as does an
  // empty list. An unreadable endpoint is a mismatch, but an unreadable public address gives
  // unknown, since there is nothing to compare with.
  const std::vector<Case> cases = {
      {.name = "fresh match", .want = "fresh_match", .want_age = seconds(10)},
      {.name = "not observed", .observed = false, .want = "unknown", .want_age = seconds(10)},
      {.name = "negative age", .age = seconds(-1), .want = "unknown", .want_age = seconds(-1)},
      {.name = "age grows since the check",
       .age = seconds(30),
       .checked_ago_s = 100,
       .want = "stale",
       .want_age = seconds(130)},
      {.name = "fresh at 110 s",
       .age = seconds(10),
       .checked_ago_s = 100,
       .want = "fresh_match",
       .want_age = seconds(110)},
      {.name = "exactly 120 s is fresh",
       .age = seconds(120),
       .checked_ago_s = -1,
       .want = "fresh_match",
       .want_age = seconds(120)},
      {.name = "121 s is stale",
       .age = seconds(121),
       .checked_ago_s = -1,
       .want = "stale",
       .want_age = seconds(121)},
      {.name = "port outside the lease",
       .endpoints = {{"192.0.2.7", 10999}, {"192.0.2.7", 12000}},
       .want = "fresh_mismatch",
       .want_age = seconds(10)},
      {.name = "other address",
       .endpoints = {{"192.0.2.8", 10999}},
       .want = "fresh_mismatch",
       .want_age = seconds(10)},
      {.name = "unparsable endpoint",
       .endpoints = {{"nonsense", 10999}},
       .want = "fresh_mismatch",
       .want_age = seconds(10)},
      {.name = "no endpoints", .endpoints = {}, .want = "fresh_mismatch", .want_age = seconds(10)},
      {.name = "unparsable public address",
       .public_ip = "192.0.2",
       .want = "unknown",
       .want_age = seconds(10)},
      {.name = "mapped IPv6 compares as IPv4",
       .endpoints = {{"::ffff:192.0.2.7", 10999}},
       .want = "fresh_match",
       .want_age = seconds(10)},
      {.name = "IPv6 forms compare by value",
       .public_ip = "2001:db8::1",
       .endpoints = {{"2001:DB8:0:0::1", 10999}},
       .want = "fresh_match",
       .want_age = seconds(10)},
      {.name = "IPv6 zone must match",
       .public_ip = "fe80::1%en0",
       .endpoints = {{"fe80::1%en1", 10999}},
       .want = "fresh_mismatch",
       .want_age = seconds(10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Time now = kT0;
    Machine m([&now] { return now; });
    m.Begin();
    Observation obs;
    obs.running = obs.connected = true;
    obs.allocated = {10999, 10998};
    obs.public_ip = c.public_ip;
    obs.lobby.observed = c.observed;
    obs.lobby.age = c.age;
    obs.lobby.endpoints = c.endpoints;
    // 500 s is well past the 120 s limit, yet most cases expect a fresh result, so this date must
    // not count towards the age.
    obs.lobby.last_modified = kT0 - seconds(500);
    if (c.checked_ago_s >= 0) obs.lobby.checked_at = kT0 - seconds(c.checked_ago_s);
    Status s = m.Observe(obs);
    EXPECT_EQ(s.lobby_status, c.want);
    EXPECT_EQ(s.lobby_age, c.want_age);
    // Also covers the case with no check time, where the status must carry the same unset value.
    EXPECT_EQ(s.lobby_checked_at, obs.lobby.checked_at);
    EXPECT_EQ(s.lobby_last_modified, obs.lobby.last_modified);
  }
}

}  // namespace
}  // namespace pellmora::lifecycle

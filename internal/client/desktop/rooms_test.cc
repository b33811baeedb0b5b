/*
 * Checks the room matching functions against fixed inputs, mostly as tables of cases. Hosting
 * builds a state that meets the conditions for active ports, and Listed and Answer build a lobby
 * result that matches it. A case then applies a small change to fresh copies, so a different
 * outcome traces back to that change. Times are offsets from one constant and no clock is read,
 * which lets expected values be exact.
 */
#include "internal/client/desktop/rooms.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/base/context.h"

namespace pellmora::desktop {
namespace {

using std::chrono::seconds;

// 1,800,000,000 seconds after the epoch. In nanoseconds that is 1800000000000000000, the number
// LeaseIdentity is expected to print, and it still fits a signed 64-bit count.
const Time kT0 = Time{} + seconds(1'800'000'000);
const char kIP[] = "203.0.113.7";

// The order of ports matters: 10999 comes first and so is the Master port, 10998 is the cave port.
// Only the listening ports vary by argument; a case breaks other conditions itself.
app::State Hosting(std::vector<uint16_t> active = {10999, 10998}) {
  app::State s;
  s.running = true;
  s.hosting = true;
  s.phase = app::Phase::kForwarding;
  s.started_at = kT0;
  s.public_ip = kIP;
  s.ports = {10999, 10998};
  s.active_ports = std::move(active);
  return s;
}

TEST(RoomsTest, LeaseIdentity) {
  app::State s = Hosting();
  // The ports appear in lease order, separated by a space inside the brackets.
  EXPECT_EQ(LeaseIdentity(s), "1800000000000000000|203.0.113.7|[10999 10998]");
  app::State none;
  app::State other_none;
  // An address without a start time must not produce an identity, so two states with different
  // addresses still compare equal.
  other_none.public_ip = "198.51.100.1";
  EXPECT_EQ(LeaseIdentity(none), "");
  EXPECT_EQ(LeaseIdentity(none), LeaseIdentity(other_none));
}

TEST(RoomsTest, ActivePorts) {
  const struct {
    std::string name;
    std::function<void(app::State&)> change;
    std::vector<uint16_t> want;
  } cases[] = {
      {"lease order, not listening order",
       [](app::State& s) {
         // Listening order is reversed here, yet the lease order 10999, 10998 must come back.
         s.active_ports = {10998, 10999};
       },
       {10999, 10998}},
      {"zero and foreign ports ignored",
       [](app::State& s) {
         // Neither 0 nor 12000 is in the lease, so only 10998 survives.
         s.active_ports = {0, 12000, 10998};
       },
       {10998}},
      {"repeated lease port listed once",
       [](app::State& s) {
         // The active ports stay 10999 and 10998. The second is no longer leased and drops out,
         // and the doubled 10999 must come back once.
         s.ports = {10999, 10999};
       },
       {10999}},
      {"not running", [](app::State& s) { s.running = false; }, {}},
      {"not hosting", [](app::State& s) { s.hosting = false; }, {}},
      {"degraded", [](app::State& s) { s.monitor_degraded = true; }, {}},
      {"no start time", [](app::State& s) { s.started_at.reset(); }, {}},
      {"zero start time", [](app::State& s) { s.started_at = Time{}; }, {}},
      {"no address", [](app::State& s) { s.public_ip.clear(); }, {}},
      {"ready phase", [](app::State& s) { s.phase = app::Phase::kReady; }, {}},
  };
  for (const auto& c : cases) {
    app::State s = Hosting();
    c.change(s);
    EXPECT_EQ(ActivePorts(s), c.want) << c.name;
  }
  // 10998 is active but second in the lease, so it does not make the Master count as listening.
  EXPECT_FALSE(MasterListening(Hosting({10998})));
  EXPECT_TRUE(MasterListening(Hosting({10999})));
}

// The address, port 10999 and the current mark agree with Hosting, so a room fails to match only
// through its region, its caves or a later change. The region must be one that Answer lists.
lobby::Room Listed(std::string name, std::string region, std::vector<lobby::Endpoint> caves = {}) {
  lobby::Room r;
  r.name = std::move(name);
  r.ip = kIP;
  r.port = 10999;
  r.region = std::move(region);
  r.caves = std::move(caves);
  r.players = 2;
  r.max_players = 6;
  r.is_current = true;
  return r;
}

// Both regions are checked shortly before the answer, us-east-1 three seconds later than
// ap-east-1. That gap decides the case where the newer region wins.
lobby::Result Answer(Time checked, std::vector<lobby::Room> rooms) {
  lobby::Result r;
  r.checked_at = checked;
  r.expires_at = checked + seconds(45);
  r.rooms = std::move(rooms);
  r.regions = {{"ap-east-1", "", std::nullopt, checked - seconds(5)},
               {"us-east-1", "", std::nullopt, checked - seconds(2)}};
  return r;
}

// Relative to since, the regions are checked at 15 s and 18 s, the answer at 20 s, now is 25 s and
// expiry is 65 s. The unchanged case therefore matches until checked + 45 s.
TEST(RoomsTest, MatchingRooms) {
  const Time since = kT0 + seconds(100);
  const Time checked = since + seconds(20);
  const Time now = checked + seconds(5);
  const lobby::Endpoint cave{kIP, 10998};
  const struct {
    std::string name;
    std::function<void(app::State&, lobby::Result&, Time& now)> change;
    std::string want_name;  // empty: no match
    size_t want_caves;
    Time want_until;
  } cases[] = {
      {"match with cave", [](app::State&, lobby::Result&, Time&) {}, "A", 1, checked + seconds(45)},
      {"checked before the session",
       [&](app::State&, lobby::Result& r, Time&) { r.checked_at = since - seconds(1); },
       "",
       0,
       {}},
      {"checked far in the future",
       [&](app::State&, lobby::Result& r, Time& n) { n = checked - seconds(61); },
       "",
       0,
       {}},
      {"checked 120 s ago",
       [&](app::State&, lobby::Result&, Time& n) { n = checked + seconds(120); },
       "",
       0,
       {}},
      {"expired", [&](app::State&, lobby::Result& r, Time&) { r.expires_at = now; }, "", 0, {}},
      {"master not listening",
       [](app::State& s, lobby::Result&, Time&) { s.active_ports = {10998}; },
       "",
       0,
       {}},
      {"region with an error",
       [](app::State&, lobby::Result& r, Time&) { r.regions[0].error = "gzip: invalid header"; },
       "",
       0,
       {}},
      {"region checked before the session",
       [&](app::State&, lobby::Result& r, Time&) { r.regions[0].checked_at = since - seconds(1); },
       "",
       0,
       {}},
      {"region checked after the answer",
       [&](app::State&, lobby::Result& r, Time&) {
         // One second past the answer's own check time is enough to reject the region.
         r.regions[0].checked_at = checked + seconds(1);
       },
       "",
       0,
       {}},
      {"unknown region",
       [](app::State&, lobby::Result& r, Time&) { r.regions.erase(r.regions.begin()); },
       "",
       0,
       {}},
      {"cave outside the lease",
       [](app::State&, lobby::Result& r, Time&) {
         // A cave port outside the lease rejects the whole room, not just that cave.
         r.rooms[0].caves = {{kIP, 12000}};
       },
       "",
       0,
       {}},
      {"cave on another address",
       [](app::State&, lobby::Result& r, Time&) {
         // The port is leased, but the foreign address alone rejects the room.
         r.rooms[0].caves = {{"198.51.100.9", 10998}};
       },
       "",
       0,
       {}},
      {"cave on a lease port the game does not listen on",
       [](app::State& s, lobby::Result&, Time&) { s.active_ports = {10999}; }, "A", 0,
       checked + seconds(45)},
      {"not marked current",
       [](app::State&, lobby::Result& r, Time&) { r.rooms[0].is_current = false; },
       "",
       0,
       {}},
      {"other port",
       [](app::State&, lobby::Result& r, Time&) { r.rooms[0].port = 10998; },
       "",
       0,
       {}},
      {"until limited by the region check",
       [&](app::State&, lobby::Result& r, Time&) {
         // With expiry moved out to since + 520 s, the region check at since + 1 s sets the limit:
         // 120 s later is since + 121 s. In the unchanged case expiry comes first.
         r.expires_at = checked + seconds(500);
         r.regions[0].checked_at = since + seconds(1);
       },
       "A", 1, since + seconds(121)},
      {"newer region wins",
       [](app::State&, lobby::Result& r, Time&) {
         // B is last in the list but its region was checked more recently, so list order must not
         // decide.
         r.rooms.push_back(Listed("B", "us-east-1", {{kIP, 10998}}));
       },
       "B", 1, checked + seconds(45)},
      {"equal check times: smaller region wins",
       [](app::State&, lobby::Result& r, Time&) {
         // With check times level, the region name decides: ap-east-1 sorts before us-east-1. B
         // goes in front so that taking the first room would fail.
         r.regions[1].checked_at = r.regions[0].checked_at;
         r.rooms.insert(r.rooms.begin(), Listed("B", "us-east-1"));
       },
       "A", 1, checked + seconds(45)},
      {"equal region: fewer players win",
       [](app::State&, lobby::Result& r, Time&) {
         // Both rooms are named A, so the cave count tells them apart: this one has no caves and
         // one player against two.
         lobby::Room b = Listed("A", "ap-east-1");
         b.players = 1;
         r.rooms.push_back(b);
       },
       "A", 0, checked + seconds(45)},
  };
  for (const auto& c : cases) {
    app::State s = Hosting();
    lobby::Result r = Answer(checked, {Listed("A", "ap-east-1", {cave})});
    // A copy, so a case can move the clock without affecting later cases.
    Time n = now;
    c.change(s, r, n);
    const RoomMatch m = MatchingRooms(since, n, s, r);
    // A rejected room must also leave until at zero, so no stale deadline is reported.
    if (c.want_name.empty()) {
      EXPECT_TRUE(m.rooms.empty()) << c.name;
      EXPECT_EQ(m.until, Time{}) << c.name;
      continue;
    }
    // Stops the test here on a wrong count, because the lines below index the first room.
    ASSERT_EQ(m.rooms.size(), 1u) << c.name;
    EXPECT_EQ(m.rooms[0].name, c.want_name) << c.name;
    EXPECT_EQ(m.rooms[0].caves.size(), c.want_caves) << c.name;
    EXPECT_EQ(m.until, c.want_until) << c.name;
  }
  // A zero hosting time means no session, so nothing matches although the checks all lie after it.
  EXPECT_TRUE(MatchingRooms(Time{}, now, Hosting(), Answer(checked, {Listed("A", "ap-east-1")}))
                  .rooms.empty());
}

TEST(RoomsTest, VisibleCavesAndAddresses) {
  // The second cave has a leased, listening port but another address, so it must stay out of the
  // result.
  lobby::Room r = Listed("A", "x", {{kIP, 10998}, {"198.51.100.9", 10999}});
  EXPECT_EQ(VisibleCavePorts(Hosting(), r), std::vector<uint16_t>{10998});
  EXPECT_TRUE(VisibleCavePorts(Hosting({10999}), r).empty());
  app::State no_ports = Hosting();
  // The active ports are still set, but without a lease none of them counts.
  no_ports.ports.clear();
  EXPECT_TRUE(VisibleCavePorts(no_ports, r).empty());
  EXPECT_EQ(AddressText("2001:db8::1", 10999), "[2001:db8::1]:10999");
  EXPECT_EQ(AddressText(kIP, 10999), "203.0.113.7:10999");
}

// Wrapped sentinel errors must be recognised through their wrapping, the plain ones by their text.
// The last two messages differ only in their ending: a timeout while dialling is a deadline, a
// refused connection is network.
TEST(RoomsTest, ErrorClasses) {
  const struct {
    base::Error err;
    std::string want;
  } cases[] = {
      {base::Errorf("search: %w", base::ErrCanceled), "canceled"},
      {base::Errorf("search: %w", base::ErrDeadlineExceeded), "deadline"},
      {base::Errorf("x: %w", lobby::ErrLobbyClosed), "closed"},
      {app::ErrClientClosed, "closed"},
      {lobby::ErrLobbyUnavailable, "unavailable"},
      {base::NewError("invalid lobby filter or pagination limit"), "filter"},
      {base::NewError("something odd"), "unexpected"},
      {base::NewError("Get \"https://x/y\": dial tcp 10.0.0.1:443: i/o timeout"), "deadline"},
      {base::NewError("Get \"https://x/y\": dial tcp 10.0.0.1:443: connection refused"), "network"},
  };
  for (const auto& c : cases) EXPECT_EQ(RoomErrorClass(c.err), c.want) << c.err.Message();
}

}  // namespace
}  // namespace pellmora::desktop

/*
 * Checks how a Pool picks, marks and frees ports, mostly without opening sockets: a FakeBinder
 * takes the system's place and fails for chosen ports. The tests pass the time in as a value
 * stepped from kT0, so the ends of the grace and of the quarantine are hit to the second without
 * sleeping. Held allocates where just the ports matter, and the pool's counters and port states
 * are read afterwards. The last test uses the default binder on loopback, which ties the foreign
 * mark to an actual bind failure.
 */
#include "internal/server/relay/pool.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <set>

namespace pellmora::relay {
namespace {

using std::chrono::seconds;
using Ports = std::vector<uint16_t>;

// An hour past the zero Time, because zero is the default of PortState's released and foreign; a
// mark set at kT0 can thus be told from no mark.
const Time kT0 = Time{} + std::chrono::hours(1);

// A binder that hands out invalid descriptors and fails for ports "another program" holds.
struct FakeBinder {
  std::set<uint16_t> taken;
  std::vector<uint16_t> bound;
  // The returned function keeps a pointer to this FakeBinder, so the FakeBinder must outlive the
  // pool, and a test may change taken between two allocations.
  Binder Fn() {
    return [this](const std::string&, uint16_t port, UdpFd* out) -> base::Error {
      if (taken.count(port)) return base::NewError("address in use");
      bound.push_back(port);
      *out = UdpFd();
      return {};
    };
  }
};

// Allocates and returns the held ports, or an empty list when Allocate fails, which lets a test
// compare a failure with Ports{}. The ports stay busy in the pool after the Allocation is gone,
// and no session is counted.
Ports Held(Pool& pool, int n, std::string user, Ports hint = {}, Ports avoid = {}, Time now = kT0) {
  Allocation a;
  base::Error err = pool.Allocate(n, user, hint, avoid, now, &a);
  if (err) return {};
  EXPECT_EQ(a.sockets.size(), static_cast<size_t>(n));
  return a.held;
}

TEST(PoolTest, RunsAreEvenAlignedAndSized) {
  struct Case {
    const char* name;
    uint16_t min, max;
    int shards;
    Ports want_held;
    Ports want_sockets;
  };
  const Case cases[] = {
      {"odd min rounds up", 20001, 50000, 1, {20002, 20003}, {20002}},
      {"even min", 20000, 50000, 1, {20000, 20001}, {20000}},
      {"two shards", 20000, 50000, 2, {20000, 20001}, {20000, 20001}},
      {"three shards take four",
       20000,
       50000,
       3,
       {20000, 20001, 20002, 20003},
       {20000, 20001, 20002}},
      {"run ending past max unused", 20000, 20000, 1, {}, {}},
      {"exact fit at top", 20000, 20001, 2, {20000, 20001}, {20000, 20001}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBinder fb;
    Pool pool("0.0.0.0", "203.0.113.1", c.min, c.max, fb.Fn());
    Allocation a;
    base::Error err = pool.Allocate(c.shards, "u1", {}, {}, kT0, &a);
    if (c.want_held.empty()) {
      EXPECT_EQ(err.Message(), "no free UDP ports");
      EXPECT_EQ(pool.used(), 0);
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(a.held, c.want_held);
    // What was bound differs from what is held: three shards hold 20000-20003 but bind
    // 20000-20002, since the fourth port just pads the run to an even length.
    EXPECT_EQ(fb.bound, c.want_sockets);
    EXPECT_EQ(pool.used(), static_cast<int>(c.want_held.size()));
  }
}

TEST(PoolTest, NextRoomFollowsAndReleaseFrees) {
  FakeBinder fb;
  Pool pool("0.0.0.0", "203.0.113.1", 20000, 50000, fb.Fn());
  EXPECT_EQ(Held(pool, 1, "u1"), (Ports{20000, 20001}));
  EXPECT_EQ(Held(pool, 1, "u2"), (Ports{20002, 20003}));
  // Allocate does not count sessions, so both rooms are counted by hand; the one Release below
  // then brings the count from 2 to 1.
  pool.AddSession();
  pool.AddSession();
  pool.Release(Ports{20000, 20001}, kT0);
  EXPECT_EQ(pool.sessions(), 1);
  EXPECT_EQ(pool.used(), 2);
  EXPECT_FALSE(pool.State(20000)->busy);
  // The name survives the release because the grace period compares it with the next user.
  EXPECT_EQ(pool.State(20000)->user, "u1");
  // A second release of the same ports changes nothing.
  pool.Release(Ports{20000, 20001}, kT0);
  EXPECT_EQ(pool.used(), 2);
}

TEST(PoolTest, HintRules) {
  struct Case {
    const char* name;
    int shards;
    Ports hint;
    Ports want;
  };
  const Case cases[] = {
      {"valid hint", 1, {20010}, {20010, 20011}},
      {"odd hint ignored", 1, {20011}, {20000, 20001}},
      {"not consecutive", 2, {20010, 20012}, {20000, 20001}},
      {"wrong length", 2, {20010}, {20000, 20001}},
      {"below base", 1, {19998}, {20000, 20001}},
      {"past max", 1, {20100}, {20000, 20001}},
      {"avoided", 1, {20020}, {20000, 20001}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBinder fb;
    Pool pool("0.0.0.0", "203.0.113.1", 20000, 20099, fb.Fn());
    // Port 20021 is avoided in each case but matters for the hint 20020 alone: one shard takes the
    // run 20020-20021, so an avoided padding port spoils the hint too.
    EXPECT_EQ(Held(pool, c.shards, "u1", c.hint, Ports{20021}), c.want);
  }
}

TEST(PoolTest, HintOnBusyPortsFallsBackToScan) {
  FakeBinder fb;
  Pool pool("0.0.0.0", "203.0.113.1", 20000, 50000, fb.Fn());
  EXPECT_EQ(Held(pool, 2, "u1", Ports{20010, 20011}), (Ports{20010, 20011}));
  EXPECT_EQ(Held(pool, 2, "u2", Ports{20010, 20011}), (Ports{20000, 20001}));
}

TEST(PoolTest, SameUserGraceAfterRelease) {
  FakeBinder fb;
  Pool pool("0.0.0.0", "203.0.113.1", 20000, 20003, fb.Fn());
  ASSERT_EQ(Held(pool, 2, "u1"), (Ports{20000, 20001}));
  pool.AddSession();
  pool.Release(Ports{20000, 20001}, kT0);
  const Time t30 = kT0 + seconds(30);
  EXPECT_FALSE(pool.Usable(20000, "u2", t30));
  EXPECT_FALSE(pool.Usable(20000, "", t30));
  EXPECT_TRUE(pool.Usable(20000, "u1", t30));
  // u2 scanning skips the graced run; u1's hint gets it back.
  EXPECT_EQ(Held(pool, 2, "u2", {}, {}, t30), (Ports{20002, 20003}));
  EXPECT_EQ(Held(pool, 2, "u1", Ports{20000, 20001}, {}, t30), (Ports{20000, 20001}));

  Pool later("0.0.0.0", "203.0.113.1", 20000, 20001, fb.Fn());
  ASSERT_EQ(Held(later, 2, "u1"), (Ports{20000, 20001}));
  later.Release(Ports{20000, 20001}, kT0);
  // The pool has a single run, so 59 s after the release u2 finds nothing, while at exactly 60 s
  // the grace is over.
  EXPECT_EQ(Held(later, 2, "u2", {}, {}, kT0 + seconds(59)), Ports{});
  EXPECT_EQ(Held(later, 2, "u2", {}, {}, kT0 + seconds(60)), (Ports{20000, 20001}));
}

TEST(PoolTest, ForeignPortsSkippedForTenMinutes) {
  FakeBinder fb;
  fb.taken = {20001};
  Pool pool("0.0.0.0", "203.0.113.1", 20000, 50000, fb.Fn());
  // The run 20000-20001 fails on its second socket; 20000 stays unmarked, 20001 is foreign.
  EXPECT_EQ(Held(pool, 2, "u1"), (Ports{20002, 20003}));
  EXPECT_EQ(pool.State(20000), nullptr);
  ASSERT_NE(pool.State(20001), nullptr);
  EXPECT_EQ(pool.State(20001)->foreign, kT0);
  // With the port bindable again, what keeps it out below is the foreign mark and not another
  // failed bind.
  fb.taken.clear();
  const Time t9 = kT0 + std::chrono::minutes(9);
  EXPECT_FALSE(pool.Usable(20001, "u1", t9));
  // 20000-50000 is 30001 ports; two are busy (20002 and 20003) and one is foreign (20001), which
  // leaves 29998.
  EXPECT_EQ(pool.FreePorts(t9), 30001 - 2 - 1);
  EXPECT_EQ(Held(pool, 2, "u1", Ports{20000, 20001}, {}, t9), (Ports{20004, 20005}));
  EXPECT_EQ(Held(pool, 2, "u1", Ports{20000, 20001}, {}, kT0 + std::chrono::minutes(10)),
            (Ports{20000, 20001}));
}

TEST(PoolTest, AvoidListUsesFirst64) {
  FakeBinder fb;
  Pool pool("0.0.0.0", "203.0.113.1", 20000, 50000, fb.Fn());
  Ports avoid;
  // The 64 entries are 20000, 20002 and so on up to 20126, one in each of the first 64 runs, so
  // the scan has to reach 20128.
  for (int i = 0; i < 64; i++) avoid.push_back(static_cast<uint16_t>(20000 + 2 * i));
  avoid.push_back(20128);  // the 65th entry is not looked at
  EXPECT_EQ(Held(pool, 1, "u1", {}, avoid), (Ports{20128, 20129}));
}

TEST(PoolTest, AllocateExact) {
  struct Case {
    const char* name;
    Ports ports;
    std::string want_err;
  };
  const Case cases[] = {
      {"ok odd and unordered", {30001, 30000}, ""},
      {"repeated", {30000, 30000}, "requested ports are not allowed"},
      {"below min", {19999}, "requested ports are not allowed"},
      {"above max", {50001}, "requested ports are not allowed"},
      {"busy", {20000}, "requested room ports already in use"},
      {"bind fails", {40000}, "requested room ports already in use"},
      {"released by another user a second ago", {20002}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBinder fb;
    fb.taken = {40000};
    Pool pool("0.0.0.0", "203.0.113.1", 20000, 50000, fb.Fn());
    ASSERT_EQ(Held(pool, 1, "u1"), (Ports{20000, 20001}));
    ASSERT_EQ(Held(pool, 1, "u1"), (Ports{20002, 20003}));
    pool.Release(Ports{20002, 20003}, kT0);
    Allocation a;
    // One second after the release 20002 is still in u1's grace, yet the operator gets it: exact
    // requests do not wait for the grace to end.
    base::Error err = pool.AllocateExact(c.ports, kT0 + seconds(1), &a);
    EXPECT_EQ(err.Message(), c.want_err);
    if (c.want_err.empty()) {
      // The held ports keep the order of the request, 30001 before 30000; they are not sorted.
      EXPECT_EQ(a.held, c.ports);
      EXPECT_EQ(a.sockets.size(), c.ports.size());
      EXPECT_EQ(pool.State(c.ports[0])->user, "admin");
      EXPECT_EQ(pool.used(), 2 + static_cast<int>(c.ports.size()));
    } else {
      EXPECT_EQ(pool.used(), 2);
      EXPECT_EQ(pool.State(40000), nullptr);  // no foreign mark for exact ports
    }
  }
}

TEST(PoolTest, FreePorts) {
  FakeBinder fb;
  Pool pool("0.0.0.0", "203.0.113.1", 20000, 50000, fb.Fn());
  EXPECT_EQ(pool.FreePorts(kT0), 30001);
  Held(pool, 3, "u1");
  EXPECT_EQ(pool.FreePorts(kT0), 30001 - 4);
  // The odd minimum 20001 rounds up to 20002, so of the three configured ports just 20002 and
  // 20003 count.
  Pool odd("0.0.0.0", "203.0.113.1", 20001, 20003, fb.Fn());
  EXPECT_EQ(odd.FreePorts(kT0), 2);
}

TEST(PoolTest, InvalidBindAddress) {
  FakeBinder fb;
  Pool pool("not-an-ip", "203.0.113.1", 20000, 50000, fb.Fn());
  Allocation a;
  // The fake binder ignores the address it is given, so this error has to come from the pool
  // itself.
  EXPECT_EQ(pool.Allocate(1, "u1", {}, {}, kT0, &a).Message(), "invalid bind address");
}

// Real sockets on loopback: a port held by another socket is marked foreign and skipped, and the
// room sockets do not share ports with anyone.
TEST(PoolTest, RealBindSkipsTakenPort) {
  // Find an even-aligned block of four free ports.
  uint16_t base = 0;
  for (int attempt = 0; attempt < 50 && !base; attempt++) {
    UdpFd probe;
    ASSERT_FALSE(BindRoomSocket("127.0.0.1", 0, &probe));
    // Clearing the two low bits rounds down to a multiple of four, for example 40007 to 40004, so
    // the probed port lies inside the block.
    uint16_t p = probe.LocalPort() & ~uint16_t{3};
    // Left open, the probe would make one of the four binds below fail, as its port is one of p to
    // p+3.
    probe.Close();
    UdpFd a, b, c, d;
    if (p >= 1024 && p < 65530 && !BindRoomSocket("127.0.0.1", p, &a) &&
        !BindRoomSocket("127.0.0.1", p + 1, &b) && !BindRoomSocket("127.0.0.1", p + 2, &c) &&
        !BindRoomSocket("127.0.0.1", p + 3, &d)) {
      base = p;
    }
  }
  ASSERT_NE(base, 0);
  UdpFd other;  // "another program"
  ASSERT_FALSE(BindRoomSocket("127.0.0.1", base, &other));
  Pool pool("127.0.0.1", "203.0.113.1", base, static_cast<uint16_t>(base + 3));
  Allocation a;
  ASSERT_FALSE(pool.Allocate(2, "u1", {}, {}, Clock::now(), &a));
  EXPECT_EQ(a.held, (Ports{static_cast<uint16_t>(base + 2), static_cast<uint16_t>(base + 3)}));
  ASSERT_EQ(a.sockets.size(), 2u);
  EXPECT_EQ(a.sockets[0].LocalPort(), base + 2);
  EXPECT_EQ(a.sockets[1].LocalPort(), base + 3);
  ASSERT_NE(pool.State(base), nullptr);
  EXPECT_FALSE(IsZero(pool.State(base)->foreign));
  // Starts at 1 so that the 0 expected below must have been written by getsockopt.
  int reuse = 1;
  socklen_t len = sizeof(reuse);
  ASSERT_EQ(getsockopt(a.sockets[0].fd(), SOL_SOCKET, SO_REUSEADDR, &reuse, &len), 0);
  EXPECT_EQ(reuse, 0);
}

}  // namespace
}  // namespace pellmora::relay

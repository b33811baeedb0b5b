#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "internal/base/files.h"
#include "internal/client/app/application.h"
#include "internal/client/app/retry.h"
#include "internal/client/app/test_util.h"
#include "testing/scriptrelay/scriptrelay.h"

namespace pellmora::app {
namespace {

using namespace std::chrono_literals;
using scriptrelay::Script;
using scriptrelay::StandIn;
using Ports = std::vector<uint16_t>;
using BoundFunc = std::function<base::Result<Ports>(const Ports&)>;

constexpr char kRelayToken[] = "relay-operator-token-0123456789abcdef";
// The three Chinese texts are compared as whole messages, so a change of wording in the lease must
// be repeated here.
constexpr char kAllBusy[] = "连续分配的端口均被本机占用，请稍后再试";
constexpr char kPreferredBusy[] = "指定的本地端口已占用，请恢复智能分配";
constexpr char kBadRange[] = "中转服务分配的端口不在 10000–65535 范围内，请联系服务管理员";

// A self-hosted relay configuration for the stand-in.
Config SelfHosted(StandIn& relay) {
  // No account token is set, so the lease uses this network section and asks no coordinator.
  Config cfg;
  cfg.network.address = relay.Addr();
  cfg.network.token = kRelayToken;
  cfg.network.fingerprint = relay.Fingerprint();
  cfg.network.shards = {"Master", "Caves"};
  return cfg;
}

// A granting Welcome. Its node and public IP equal those of the saved hint in the port check test,
// so there only the ports can differ from the saved address.
wire::Welcome Room(Ports ports) {
  wire::Welcome w;
  w.public_ip = "11.22.33.44";
  w.node = "relay-a";
  w.ports = std::move(ports);
  return w;
}

// A relay that grants the exact ports or the hint when asked and otherwise a fresh pair from 20000
// on, skipping the avoided ports.
std::function<wire::Welcome(const wire::Hello&)> Granting() {
  // The counter is shared by all copies of the function and only moves forward, so no fresh port
  // is granted twice. With nothing to avoid, the first two fresh rooms are 20000, 20001 and 20002,
  // 20003; the avoid list test computes its expected ports from this.
  auto next = std::make_shared<uint16_t>(20000);
  return [next](const wire::Hello& h) {
    // Exact ports win over a hint, and both are granted as asked, without looking at the avoided
    // ports. A Hello that still carried a hint with a busy port would thus get that port again.
    if (!h.ports.empty()) return Room(h.ports);
    if (!h.port_hint.empty()) return Room(h.port_hint);
    Ports p;
    while (p.size() < 2) {
      uint16_t port = (*next)++;
      if (std::find(h.avoid_ports.begin(), h.avoid_ports.end(), port) == h.avoid_ports.end()) {
        p.push_back(port);
      }
    }
    return Room(p);
  };
}

// A UDP port on 0.0.0.0 that the kernel just handed out (always at least 10000).
uint16_t FreeUDPPort() {
  // Binding to port 0 lets the kernel choose, and getsockname reads the choice back. The socket is
  // closed before returning, so the port is free but not held, and a later call may return the
  // same one.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  socklen_t len = sizeof(a);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A socket bound to 0.0.0.0:port, or -1 when the port is taken.
int BindUDP(uint16_t port) {
  // The caller owns the returned descriptor and must close it to free the port. Address reuse is
  // not set, so a second bind of the port fails.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool Bindable(uint16_t port) {
  int fd = BindUDP(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Filled by the retry hook, one entry in each list per wait, so delays and messages line up by
// index.
struct Waits {
  std::mutex mu;
  std::vector<std::chrono::nanoseconds> delays;
  std::vector<std::string> messages;  // the published message during each wait
};

class LeaseTest : public ::testing::Test {
 protected:
  // An application with the given port check; its waits are recorded and return at once
  // (during_wait decides the wait's result when given).
  std::unique_ptr<Application> AppWithWaits(
      Config cfg, BoundFunc bound,
      std::function<base::Error(const base::Context&)> during_wait = {}) {
    // A new record for each application, so every case of a table starts with empty lists.
    waits_ = std::make_shared<Waits>();
    // The hook needs the application, but the options must exist before it is built. The slot
    // breaks this circle: it is filled right after construction, before a lease can reach the
    // hook.
    auto app_slot = std::make_shared<Application*>(nullptr);
    Options o;
    o.hooks.bound_udp_ports = std::move(bound);
    o.hooks.retry_wait = [w = waits_, app_slot, during_wait](const base::Context& ctx,
                                                             std::chrono::nanoseconds d) {
      // The snapshot is taken before the lock, so mu is not held during a call into the
      // application. It shows the message published for this wait, because the lease publishes
      // before it waits.
      std::string message = (*app_slot)->Snapshot().message;
      {
        std::lock_guard lock(w->mu);
        w->delays.push_back(d);
        w->messages.push_back(message);
      }
      if (during_wait) return during_wait(ctx);
      return ctx.Err();
    };
    auto app = std::make_unique<Application>(base::Context::Background(), std::move(cfg), o);
    *app_slot = app.get();
    return app;
  }

  // Runs one lease with run and tunnel context both background.
  base::Result<LeaseGrant> Allocate(Application& app, const Config& cfg) {
    return app.lease().Allocate(base::Context::Background(), base::Context::Background(), cfg);
  }

  // Closes what a lease holds.
  static void Release(LeaseGrant& lease) {
    // A null session is accepted, so a grant whose session was already given away can be released
    // too.
    EXPECT_FALSE(CloseReservations(&lease.reservations));
    if (lease.session) {
      EXPECT_FALSE(lease.session->Close());
    }
  }

  testutil::TestHome home_;
  std::shared_ptr<Waits> waits_;
};

// Drives the loop that asks for another room while ports are busy here. Each case scripts the port
// check's answers by lease number and then inspects the Hellos to see which hint, exact ports and
// avoided ports were sent.
TEST_F(LeaseTest, LocalPortCheckFromTable) {
  const SessionHint saved{"relay-a", "11.22.33.44", {12000, 12001}};
  struct Case {
    const char* name;
    bool with_hint;
    Ports preferred;
    // The port check's answer for the nth lease (0 first) asking for ports.
    std::function<Ports(int, const Ports&)> busy;
    const char* want_error;  // nullptr: success
    // Checks of the Hellos the relay saw.
    std::function<void(const std::vector<wire::Hello>&)> check;
  };
  const Case cases[] = {
      {"free ports",
       true,
       {},
       [](int, const Ports&) { return Ports{}; },
       nullptr,
       [&](const std::vector<wire::Hello>& h) {
         ASSERT_EQ(h.size(), 1u);
         EXPECT_TRUE(h[0].start_paused);
         EXPECT_EQ(h[0].port_hint, saved.ports);
         EXPECT_TRUE(h[0].avoid_ports.empty());
       }},
      {"a busy hint port drops the hint",
       true,
       {},
       [](int n, const Ports&) { return n == 0 ? Ports{12001} : Ports{}; },
       nullptr,
       [&](const std::vector<wire::Hello>& h) {
         // The second Hello shows both effects of the conflict: the busy port is avoided, and the
         // hint is dropped as a whole although 12000 was free.
         ASSERT_EQ(h.size(), 2u);
         EXPECT_EQ(h[0].port_hint, saved.ports);
         EXPECT_TRUE(h[1].port_hint.empty());
         EXPECT_EQ(h[1].avoid_ports, Ports{12001});
       }},
      {"preferred ports busy without an account",
       true,
       {13000, 13001},
       [](int, const Ports& asked) { return Ports{asked[0]}; },
       kPreferredBusy,
       [](const std::vector<wire::Hello>& h) {
         // Preferred ports are sent as exact ports and replace the saved hint. Without an account
         // another room would not be what the user asked for, so one conflict ends the lease.
         ASSERT_EQ(h.size(), 1u);
         EXPECT_EQ(h[0].ports, (Ports{13000, 13001}));
         EXPECT_TRUE(h[0].port_hint.empty());
       }},
      {"70 busy ports send the last 64",
       false,
       {},
       [](int n, const Ports& asked) {
         // The eighth lease is free, so seven conflicts of ten different ports each make the 70
         // avoided ports.
         if (n == 7) return Ports{};
         // The asked pair, one of them twice, and eight more in use beside it.
         Ports busy = {asked[0], asked[1], asked[1]};
         // Gives every lease its own block of eight: 30000 to 30007 for the first, 30008 to 30015
         // for the second.
         for (uint16_t i = 0; i < 8; i++) busy.push_back(static_cast<uint16_t>(30000 + n * 8 + i));
         return busy;
       },
       nullptr,
       [](const std::vector<wire::Hello>& h) {
         ASSERT_EQ(h.size(), 8u);
         // Each busy lease adds its pair and eight more ports, in order, once each.
         Ports all;
         for (int n = 0; n < 8; n++) {
           // Rebuilds the expected list before each Hello. For the eighth it holds 70 ports, so
           // the oldest six (20000, 20001 and 30000 to 30003) are left out. The repeated port
           // counts once, or the lists would differ.
           Ports want = all.size() > 64 ? Ports(all.end() - 64, all.end()) : all;
           EXPECT_EQ(h[n].avoid_ports, want) << "lease " << n;
           all.push_back(static_cast<uint16_t>(20000 + 2 * n));
           all.push_back(static_cast<uint16_t>(20001 + 2 * n));
           for (uint16_t i = 0; i < 8; i++) all.push_back(static_cast<uint16_t>(30000 + n * 8 + i));
         }
         // The loop also adds the ten ports of the eighth lease, which no Hello carries, hence 80
         // and not 70.
         EXPECT_EQ(all.size(), 80u);
       }},
      {"eight busy leases",
       false,
       {},
       [](int, const Ports& asked) { return asked; },
       kAllBusy,
       [](const std::vector<wire::Hello>& h) {
         ASSERT_EQ(h.size(), 8u);
         // Seven earlier conflicts with two ports each. The eighth conflict ends the lease, so its
         // own pair is never sent.
         EXPECT_EQ(h[7].avoid_ports.size(), 14u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    script.on_hello = Granting();
    StandIn relay(script);
    Config cfg = SelfHosted(relay);
    cfg.network.preferred_ports = c.preferred;
    if (c.with_hint) {
      cfg.account.last_node = saved.node;
      cfg.account.last_public_ip = saved.public_ip;
      cfg.account.last_ports = saved.ports;
    }
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto app = AppWithWaits(cfg, [calls, busy = c.busy](const Ports& asked) -> base::Result<Ports> {
      return busy((*calls)++, asked);
    });
    base::Result<LeaseGrant> lease = Allocate(*app, cfg);
    if (c.want_error) {
      ASSERT_FALSE(lease.ok());
      EXPECT_EQ(lease.error().Message(), c.want_error);
    } else {
      ASSERT_TRUE(lease.ok()) << lease.error().Message();
      // A port check that gives an answer is enough; sockets are held only when the lease has to
      // find out by binding.
      EXPECT_TRUE(lease->reservations.empty());
      // Every lease was paused at once.
      EXPECT_EQ(relay.controls(), std::vector<bool>(relay.hellos().size(), false));
      Release(*lease);
    }
    c.check(relay.hellos());
    EXPECT_TRUE(waits_->delays.empty());
    // Covers the abandoned rooms as well as the final one. It polls because the relay notices a
    // closed connection only after a moment.
    EXPECT_TRUE(testutil::WaitUntil([&] { return relay.open_connections() == 0; }));
  }
}

// A relay answer with unusable ports ends the lease at once: the session is closed, no second room
// is asked for, and the local port check never runs.
TEST_F(LeaseTest, InvalidRelayPortsCloseTheSession) {
  struct Case {
    const char* name;
    Ports ports;
    const char* want;
  };
  const Case cases[] = {
      {"below the room range", {8000, 8001}, kBadRange},
      {"one below the range", {12000, 9999}, kBadRange},
      // The tunnel refuses a repeated port before the lease sees it.
      {"one port twice", {12000, 12000}, "relay returned a privileged or duplicate game port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    script.welcome = Room(c.ports);
    StandIn relay(script);
    Config cfg = SelfHosted(relay);
    // Counts port checks. It must stay 0, which shows that the range is checked before anything is
    // asked about this computer.
    auto checked = std::make_shared<std::atomic<int>>(0);
    auto app = AppWithWaits(cfg, [checked](const Ports&) -> base::Result<Ports> {
      (*checked)++;
      return Ports{};
    });
    base::Result<LeaseGrant> lease = Allocate(*app, cfg);
    ASSERT_FALSE(lease.ok());
    EXPECT_EQ(lease.error().Message(), c.want);
    EXPECT_EQ(*checked, 0);
    EXPECT_EQ(relay.hellos().size(), 1u);
    EXPECT_TRUE(testutil::WaitUntil([&] { return relay.open_connections() == 0; }));
  }
}

// A room that cannot be paused must not be kept. The lease fails and closes the session, although
// ports and port check are fine.
TEST_F(LeaseTest, RefusedPauseClosesTheSession) {
  Script script;
  script.welcome = Room({12000, 12001});
  script.on_control = [](const wire::Control& c) {
    // Answers with the opposite of the requested state, so the relay reports forwarding as on when
    // the client asked for off.
    return std::optional<wire::ControlResult>({!c.active, "not now"});
  };
  StandIn relay(script);
  Config cfg = SelfHosted(relay);
  auto app = AppWithWaits(cfg, [](const Ports&) -> base::Result<Ports> { return Ports{}; });
  base::Result<LeaseGrant> lease = Allocate(*app, cfg);
  ASSERT_FALSE(lease.ok());
  EXPECT_NE(lease.error().Message().find("relay rejected forwarding state change"),
            std::string::npos)
      << lease.error().Message();
  EXPECT_TRUE(testutil::WaitUntil([&] { return relay.open_connections() == 0; }));
}

// Sorts the relay's refusal codes by what the lease does with them. capacity and account_limit may
// pass, so they are waited out, starting with 2 s and doubling to 4 s; ports_exhausted and auth
// fail at the first answer with no wait.
TEST_F(LeaseTest, RelayRefusalsAreWaitedOut) {
  constexpr char kReleasing[] = "上一次会话正在释放（最多约 1 分钟）…";
  constexpr char kFull[] = "中转节点暂时已满，正在等待空位…";
  struct Case {
    const char* name;
    std::vector<std::string> refusals;  // codes of the first Welcomes
    bool cancel_in_wait;
    std::vector<std::chrono::nanoseconds> want_delays;
    std::vector<std::string> want_messages;
    const char* want_error_prefix;  // nullptr: success
  };
  const Case cases[] = {
      {"capacity twice", {"capacity", "capacity"}, false, {2s, 4s}, {kFull, kFull}, nullptr},
      {"account limit", {"account_limit"}, false, {2s}, {kReleasing}, nullptr},
      {"ports exhausted", {"ports_exhausted"}, false, {}, {}, "申请中转节点失败："},
      {"auth", {"auth"}, false, {}, {}, "申请中转节点失败："},
      {"cancelled while waiting", {"capacity"}, true, {2s}, {kFull}, "context canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto seen = std::make_shared<std::atomic<size_t>>(0);
    Script script;
    script.on_hello = [seen, refusals = c.refusals](const wire::Hello&) {
      // Refuses as many Hellos as the case lists codes and grants a room to every later one, so
      // two refusals mean success at the third attempt.
      size_t n = (*seen)++;
      if (n < refusals.size()) {
        wire::Welcome w;
        w.code = refusals[n];
        w.error = "refused";
        return w;
      }
      return Room({12000, 12001});
    };
    StandIn relay(script);
    Config cfg = SelfHosted(relay);
    auto [run_ctx, cancel] = base::WithCancel(base::Context::Background());
    std::function<base::Error(const base::Context&)> during;
    if (c.cancel_in_wait) {
      // Cancels the run from inside the wait, so the end always falls between two attempts and
      // needs no timing. The hook then returns the context's error, which Allocate passes on
      // without its usual prefix.
      during = [cancel = cancel](const base::Context& ctx) {
        cancel();
        return ctx.Err();
      };
    }
    auto app = AppWithWaits(
        cfg, [](const Ports&) -> base::Result<Ports> { return Ports{}; }, during);
    base::Result<LeaseGrant> lease =
        app->lease().Allocate(run_ctx, base::Context::Background(), cfg);
    // Called only after Allocate has returned, so it cannot change the result.
    cancel();
    EXPECT_EQ(waits_->delays, c.want_delays);
    EXPECT_EQ(waits_->messages, c.want_messages);
    if (c.want_error_prefix) {
      ASSERT_FALSE(lease.ok());
      EXPECT_EQ(lease.error().Message().rfind(c.want_error_prefix, 0), 0u)
          << lease.error().Message();
    } else {
      ASSERT_TRUE(lease.ok()) << lease.error().Message();
      // After a successful retry the waiting text must be gone again: the state is back to
      // connecting, with its normal message.
      State s = app->Snapshot();
      EXPECT_EQ(s.phase, Phase::kConnecting);
      EXPECT_EQ(s.message, "正在连接中转节点…");
      Release(*lease);
    }
    EXPECT_TRUE(testutil::WaitUntil([&] { return relay.open_connections() == 0; }));
  }
}

// With no port check available the lease holds its ports with sockets of its own.
TEST_F(LeaseTest, BindPathHoldsAndReleasesPorts) {
  // Four ports with different parts: p1 and p2 form the first room, p3 and p4 the second, and only
  // p2 is taken. Each probe closes its socket before the next, so the kernel may repeat a port;
  // the check below compares all six pairs.
  const uint16_t p1 = FreeUDPPort(), p2 = FreeUDPPort(), p3 = FreeUDPPort(), p4 = FreeUDPPort();
  ASSERT_TRUE(p1 != p2 && p3 != p4 && p1 != p3 && p2 != p4 && p1 != p4 && p2 != p3);
  int taken = BindUDP(p2);
  ASSERT_GE(taken, 0);
  // Set by the relay when the second Hello arrives: 1 if p1 was free then, 0 if it was still held,
  // and -1 if no second Hello came.
  auto first_free_at_second_hello = std::make_shared<std::atomic<int>>(-1);
  auto seen = std::make_shared<std::atomic<int>>(0);
  Script script;
  script.on_hello = [=](const wire::Hello&) {
    if ((*seen)++ == 0) return Room({p1, p2});
    *first_free_at_second_hello = Bindable(p1) ? 1 : 0;
    return Room({p3, p4});
  };
  StandIn relay(script);
  Config cfg = SelfHosted(relay);
  auto app = AppWithWaits(cfg, launcher::BoundUDPPorts);
  base::Result<LeaseGrant> lease = Allocate(*app, cfg);
  ::close(taken);
  ASSERT_TRUE(lease.ok()) << lease.error().Message();
  // The lease had bound p1 before p2 failed. It must let go of p1 before asking for another room,
  // or conflicts would pile up sockets.
  EXPECT_EQ(*first_free_at_second_hello, 1);
  ASSERT_EQ(relay.hellos().size(), 2u);
  // Only the port that was really taken is avoided; p1 shared the room but was free.
  EXPECT_EQ(relay.hellos()[1].avoid_ports, Ports{p2});
  EXPECT_EQ(lease->session->Ports(), (Ports{p3, p4}));
  ASSERT_EQ(lease->reservations.size(), 2u);
  // The reservations keep other programs off the room ports until they are closed, so binding them
  // from here has to fail.
  EXPECT_FALSE(Bindable(p3));
  EXPECT_FALSE(Bindable(p4));
  bool logged = false;
  for (const std::string& line : app->Snapshot().logs) {
    if (line.find("local port conflict; requesting another lease") != std::string::npos &&
        line.find("attempt=1") != std::string::npos) {
      logged = true;
    }
  }
  EXPECT_TRUE(logged);

  EXPECT_FALSE(CloseReservations(&lease->reservations));
  EXPECT_TRUE(lease->reservations.empty());
  EXPECT_TRUE(Bindable(p3));
  EXPECT_TRUE(Bindable(p4));
  // Closing again is allowed: the first call emptied the list, so nothing is left to do.
  EXPECT_FALSE(CloseReservations(&lease->reservations));
  EXPECT_FALSE(lease->session->Close());

  // A socket already closed behind the list's back is no error. A high descriptor number keeps
  // other threads from reusing it meanwhile.
  int fd = ::fcntl(BindUDP(FreeUDPPort()), F_DUPFD_CLOEXEC, 900);
  ASSERT_GE(fd, 900);
  ::close(fd);
  // Closing this descriptor fails in the kernel because it is no longer open; CloseReservations
  // must not report that.
  Reservations stale{fd};
  EXPECT_FALSE(CloseReservations(&stale));
}

// Moves the calling thread into a fresh network namespace with its loopback up. The namespace has
// no name; it ends with its last thread and socket.
base::Error OwnNetworkNamespace() {
  // Affects the calling thread alone and needs privileges that many environments do not give, so
  // the caller has to be ready for an error.
  if (::unshare(CLONE_NEWNET) != 0) {
    return base::Errorf("unshare network namespace: %v", base::ErrnoText(errno));
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq req{};
  // req starts zeroed and the copy leaves the last byte alone, so the name stays terminated.
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  // A new namespace starts with its loopback down. The flags are read first so that adding IFF_UP
  // keeps the others, and the second call is skipped when the read failed.
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0;
  req.ifr_flags |= IFF_UP;
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
  // Saved before close, which may change errno.
  const int e = errno;
  ::close(fd);
  if (!up) return base::Errorf("loopback up: %v", base::ErrnoText(e));
  return {};
}

// The room ports are held in this namespace (as a relay on this computer holds them); a client in
// a namespace of its own binds them anyway and holds them until it lets go.
TEST_F(LeaseTest, ClientInItsOwnNetworkNamespace) {
  const uint16_t p1 = FreeUDPPort(), p2 = FreeUDPPort();
  ASSERT_NE(p1, p2);
  // These sockets stay open in the test's own namespace during the whole lease, so a client
  // sharing that namespace would find both ports busy.
  const int held1 = BindUDP(p1), held2 = BindUDP(p2);
  ASSERT_GE(held1, 0);
  ASSERT_GE(held2, 0);
  // Written by the client thread and read only after join, so it needs no lock.
  base::Error ns_err;
  // The work runs on a thread of its own because unshare moves that thread for good; the main
  // thread and the later tests stay in the original namespace.
  std::thread client([&] {
    // Sockets belong to the namespace of the thread that makes them; threads started from here
    // (the relay's, the tunnel's) inherit it.
    if ((ns_err = OwnNetworkNamespace())) return;
    Script script;
    script.welcome = Room({p1, p2});
    StandIn relay(script);
    Config cfg = SelfHosted(relay);
    auto app = AppWithWaits(cfg, launcher::BoundUDPPorts);
    base::Result<LeaseGrant> lease = Allocate(*app, cfg);
    ASSERT_TRUE(lease.ok()) << lease.error().Message();
    EXPECT_EQ(lease->reservations.size(), 2u);
    // The probe runs on the client's thread and so looks at the new namespace. The ports are taken
    // there by the lease's reservations, not by held1 and held2, which is why they become free
    // below while those two are still open.
    EXPECT_FALSE(Bindable(p1));
    EXPECT_FALSE(Bindable(p2));
    EXPECT_FALSE(CloseReservations(&lease->reservations));
    EXPECT_TRUE(Bindable(p1));
    EXPECT_TRUE(Bindable(p2));
    EXPECT_FALSE(lease->session->Close());
  });
  client.join();
  ::close(held1);
  ::close(held2);
  // Without the right to make a namespace nothing was tested, so the test is skipped instead of
  // passing. The skip comes last, after the join and the closing of both sockets.
  if (ns_err) GTEST_SKIP() << "NOT TESTED: no network namespace here: " << ns_err.Message();
}

// The address is written only with an account and only when it differs from the one already in the
// configuration. A failed write is not returned to the caller; it shows up as a log line.
TEST_F(LeaseTest, RememberSession) {
  struct Case {
    const char* name;
    std::string token;
    bool same_as_saved;
    bool unwritable;
    bool want_file;
    bool want_warning;
  };
  const Case cases[] = {
      {"saved", "app-token", false, false, true, false},
      {"unchanged address writes nothing", "app-token", true, false, false, false},
      {"no account", "", false, false, false, false},
      {"write failure is logged", "app-token", false, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = home_ / (std::string("remember-") + c.name);
    std::filesystem::create_directories(dir);
    Config cfg;
    cfg.network.shards = {"Master", "Caves"};
    cfg.account.token = c.token;
    cfg.path = dir + "/client.json";
    if (c.unwritable) {
      // A regular file in the place of a directory makes the write fail for every user, even one
      // that ignores permission bits.
      testutil::WriteText(dir + "/file", "x");
      cfg.path = dir + "/file/client.json";
    }
    // The address is set in memory only and no file is made, so a file found afterwards would
    // prove a needless write.
    if (c.same_as_saved) {
      cfg.account.last_node = "relay-a";
      cfg.account.last_public_ip = "11.22.33.44";
      cfg.account.last_ports = {12000, 12001};
    }
    auto app = AppWithWaits(cfg, {});
    app->lease().RememberSession("relay-a", "11.22.33.44", {12000, 12001});
    EXPECT_EQ(std::filesystem::exists(cfg.path), c.want_file);
    if (c.want_file) {
      base::Result<Config> back = LoadConfig(cfg.path);
      ASSERT_TRUE(back.ok()) << back.error().Message();
      EXPECT_EQ(back->account.last_node, "relay-a");
      EXPECT_EQ(back->account.last_public_ip, "11.22.33.44");
      EXPECT_EQ(back->account.last_ports, (Ports{12000, 12001}));
      // The saved address must also pass SavedHint's checks, or the next lease would not ask for
      // it.
      EXPECT_EQ(SavedHint(*back).ports, (Ports{12000, 12001}));
    }
    bool warned = false;
    for (const std::string& line : app->Snapshot().logs) {
      warned |= line.find("last session address could not be saved") != std::string::npos;
    }
    EXPECT_EQ(warned, c.want_warning);
  }
}

// A saved address counts as a hint only with a public IP and two different ports within the room
// range. Anything else gives an empty hint, so a damaged or outdated file leads to a fresh room
// and not to an error.
TEST(SavedHintTest, OnlyUsableHints) {
  struct Case {
    const char* name;
    std::string ip;
    Ports ports;
    bool usable;
  };
  const Case cases[] = {
      {"usable", "11.22.33.44", {12000, 12001}, true},
      {"no address", "", {12000, 12001}, false},
      {"one port", "11.22.33.44", {12000}, false},
      {"same port twice", "11.22.33.44", {12000, 12000}, false},
      {"below the room range", "11.22.33.44", {9999, 12000}, false},
  };
  for (const Case& c : cases) {
    Config cfg;
    // The node is set in every case, so it cannot be what makes a hint unusable.
    cfg.account.last_node = "relay-a";
    cfg.account.last_public_ip = c.ip;
    cfg.account.last_ports = c.ports;
    SessionHint h = SavedHint(cfg);
    // Empty ports are the sign of an unusable hint; 9999, one below the lowest room port, is
    // enough to cause it.
    EXPECT_EQ(!h.ports.empty(), c.usable) << c.name;
    if (c.usable) {
      EXPECT_EQ(h.node, "relay-a") << c.name;
    }
  }
}

}  // namespace
}  // namespace pellmora::app

// Leases against the built coordinator and relay programs on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>

#include "internal/client/app/application.h"
#include "internal/client/app/retry.h"
#include "internal/client/app/test_util.h"
#include "testing/fakeaccount/fakeaccount.h"
#include "testing/fleetdemo/fleet.h"

namespace pellmora::app {
namespace {

using namespace std::chrono_literals;
using fleetdemo::Fleet;
using Ports = std::vector<uint16_t>;

// The environment variable names the build directory. Without it the path is taken relative to the
// working directory, so the tests must then run from the build root.
std::string PellmoraPath() {
  const char* bin = std::getenv("PELLMORA_BINARY_DIR");
  return std::string(bin ? bin : ".") + "/cmd/pellmora/pellmora";
}

// A configuration that leases through the fleet's coordinator with token.
Config AccountConfig(const Fleet& f, const std::string& token, const std::string& path,
                     const std::string& account_url = "http://127.0.0.1:9") {
  Config cfg;
  cfg.network.shards = {"Master", "Caves"};
  cfg.account.token = token;
  cfg.account.coordinator = f.coordinator_url().substr(std::string("https://").size());
  cfg.account.coordinator_fingerprint = f.coordinator_fingerprint();
  cfg.account.base_url = account_url;
  cfg.path = path;
  return cfg;
}

// Matches any part of a line, so callers need not know the log's prefix or the fields after the
// text.
bool Logged(Application& app, const std::string& text) {
  for (const std::string& line : app.Snapshot().logs) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

bool Bindable(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(fd);
  return ok;
}

// Shared between a test and the retry hook of its applications. The hook appends under mu; the
// tests read delays only after Allocate has returned.
struct Recorder {
  std::mutex mu;
  std::vector<std::chrono::nanoseconds> delays;
};

// An application whose port check answers busy(n, asked) for its nth call, and whose retry waits
// are recorded and end at once.
std::unique_ptr<Application> NewApp(
    const Config& cfg, std::shared_ptr<Recorder> rec,
    std::function<base::Result<Ports>(int, const Ports&)> busy = {}) {
  // Without busy the hook stays unset and the lease falls back to the platform's own port check.
  Options o;
  if (busy) {
    // The counter lives behind a shared pointer because std::function may be copied; all copies
    // then count the same calls.
    auto calls = std::make_shared<std::atomic<int>>(0);
    o.hooks.bound_udp_ports = [calls, busy](const Ports& asked) { return busy((*calls)++, asked); };
  }
  // Returning the context's error instead of sleeping lets a schedule of more than a minute run at
  // once, while a cancelled run is still reported.
  o.hooks.retry_wait = [rec](const base::Context& ctx, std::chrono::nanoseconds d) {
    std::lock_guard lock(rec->mu);
    rec->delays.push_back(d);
    return ctx.Err();
  };
  return std::make_unique<Application>(base::Context::Background(), cfg, o);
}

// Neither context ever ends, so a lease stops only through its own result or its retry policy.
base::Result<LeaseGrant> Allocate(Application& app, const Config& cfg) {
  return app.lease().Allocate(base::Context::Background(), base::Context::Background(), cfg);
}

// Both closings return an error object that is true on failure, hence the negated checks. The
// lease cannot be used afterwards.
void Release(LeaseGrant& lease) {
  EXPECT_FALSE(CloseReservations(&lease.reservations));
  EXPECT_FALSE(lease.session->Close());
}

// Polls the coordinator's room list (every relay's rooms) until done holds for it.
base::Error WaitRooms(Fleet& f, const std::string& what,
                      const std::function<bool(const std::vector<fleet::Room>&)>& done) {
  // Rooms of all nodes are joined into one list, so the condition need not know which relay holds
  // a room. The state comes from the relays' reports and lags behind a lease or a close, which is
  // why tests wait here instead of asking once.
  return Fleet::WaitFor(15s, what, [&]() -> base::Result<bool> {
    auto a = f.AdminRooms();
    if (!a.ok()) return a.error();
    std::vector<fleet::Room> rooms;
    for (const auto& n : a->nodes) rooms.insert(rooms.end(), n.rooms.begin(), n.rooms.end());
    return done(rooms);
  });
}

base::Error NoRooms(Fleet& f) {
  return WaitRooms(f, "rooms released", [](const auto& rooms) { return rooms.empty(); });
}

// Reports no port as taken. The relay runs on this computer and its room sockets occupy the very
// ports it grants, so with the real check a lease here would find them busy.
const auto kFree = [](int, const Ports&) -> base::Result<Ports> { return Ports{}; };

// Each test gets a coordinator and one relay, relay-a, of its own. SetUp starts the coordinator
// before the relay, and each ASSERT stops the test before it can use a fleet that is only half up.
class FleetLeaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = Fleet::Provision(PellmoraPath(), {.users = 2, .max_sessions = {16}});
    ASSERT_TRUE(f.ok()) << f.error().Message();
    fleet_ = std::move(*f);
    ASSERT_FALSE(fleet_->StartCoordinator());
    auto r = fleet_->StartRelay("relay-a");
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }
  void TearDown() override {
    // fleet_ is null when provisioning itself failed, so it is tested before the logs are kept.
    if (HasFailure() && fleet_) {
      fleet_->Keep();
      ADD_FAILURE() << "fleet logs kept in " << fleet_->dir();
    }
  }
  // The first dev user may hold 16 sessions, the second the provisioned one.
  const std::string& token(int i) { return fleet_->users()[i].token; }

  // Declared before fleet_ and therefore destroyed after it.
  testutil::TestHome home_;
  std::unique_ptr<Fleet> fleet_;
};

// Follows one address through four leases: granted and saved, refused while its first room still
// holds it, granted again once free, and given up when one of its ports is busy here.
TEST_F(FleetLeaseTest, SavedAddressIsAskedForAgain) {
  const std::string path = home_ / "client.json";
  Config cfg = AccountConfig(*fleet_, token(0), path);
  auto rec = std::make_shared<Recorder>();

  auto first_app = NewApp(cfg, rec, kFree);
  base::Result<LeaseGrant> first = Allocate(*first_app, cfg);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  const Ports ports = first->session->Ports();
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_NE(ports[0], ports[1]);
  EXPECT_GE(ports[0], kMinRoomPort);
  EXPECT_GE(ports[1], kMinRoomPort);
  // The relay reports the room with forwarding off.
  std::optional<bool> active;
  // The optional tells a room not yet reported from one reported as inactive: it stays empty until
  // a room with exactly these ports, in this order, appears.
  ASSERT_FALSE(WaitRooms(*fleet_, "room reported", [&](const std::vector<fleet::Room>& rooms) {
    for (const fleet::Room& r : rooms) {
      if (r.ports == ports) active = r.active;
    }
    return active.has_value();
  }));
  EXPECT_FALSE(*active);
  State s = first_app->Snapshot();
  EXPECT_EQ(s.node, "relay-a");
  EXPECT_TRUE(Logged(*first_app, "relay assigned"));
  // Goes through the file on purpose: what is written here and loaded again is the hint for the
  // leases below.
  first_app->lease().RememberSession(s.node, first->session->PublicIP(), ports);
  base::Result<Config> saved = LoadConfig(path);
  ASSERT_TRUE(saved.ok()) << saved.error().Message();
  EXPECT_EQ(saved->account.last_node, "relay-a");
  EXPECT_EQ(saved->account.last_public_ip, first->session->PublicIP());
  EXPECT_EQ(saved->account.last_ports, ports);

  {
    SCOPED_TRACE("hinted ports still held by the first room");
    // The first lease is still open, so its ports cannot be granted twice. The hint is only a
    // wish: the lease succeeds with another pair and logs the difference.
    auto app = NewApp(*saved, rec, kFree);
    base::Result<LeaseGrant> other = Allocate(*app, *saved);
    ASSERT_TRUE(other.ok()) << other.error().Message();
    EXPECT_NE(other->session->Ports(), ports);
    EXPECT_TRUE(Logged(*app, "relay granted other ports than last time"));
    Release(*other);
  }
  Release(*first);
  // Closing the session is not enough for the next step; the hinted ports count as free only when
  // the coordinator no longer lists the room.
  ASSERT_FALSE(NoRooms(*fleet_));
  {
    SCOPED_TRACE("hinted ports free again");
    auto app = NewApp(*saved, rec, kFree);
    base::Result<LeaseGrant> again = Allocate(*app, *saved);
    ASSERT_TRUE(again.ok()) << again.error().Message();
    EXPECT_EQ(again->session->Ports(), ports);
    EXPECT_FALSE(Logged(*app, "relay granted other ports than last time"));
    Release(*again);
  }
  {
    SCOPED_TRACE("stale preferred ports beside an account");
    Config stale = *saved;
    // With an account the preferred ports do not bind the lease. The first check calls the second
    // granted port busy, and the lease moves to another room instead of failing, as it would for
    // preferred ports on a self-hosted relay.
    stale.network.preferred_ports = ports;
    auto app = NewApp(stale, rec, [](int n, const Ports& asked) -> base::Result<Ports> {
      return n == 0 ? Ports{asked[1]} : Ports{};
    });
    base::Result<LeaseGrant> moved = Allocate(*app, stale);
    ASSERT_TRUE(moved.ok()) << moved.error().Message();
    EXPECT_NE(moved->session->Ports()[1], ports[1]);
    EXPECT_TRUE(Logged(*app, "local port conflict; requesting another lease"));
    Release(*moved);
  }
  // One recorder served all four applications, so this covers every lease above: neither a changed
  // address nor a local port conflict goes through the retry wait.
  EXPECT_TRUE(rec->delays.empty());
}

// Both cases are refusals that may pass with time, so the lease keeps asking until its wait budget
// is spent and then returns the last refusal. The cases depend on their order: the second setup
// releases the room that the first one took.
TEST_F(FleetLeaseTest, RefusalsSpendTheWaitBudget) {
  struct Case {
    const char* name;
    const char* code;
    std::function<void()> setup;
  };
  // Carries the room from the first setup to the second, across the loop's iterations.
  std::optional<LeaseGrant> held;
  auto held_app = NewApp(AccountConfig(*fleet_, token(1), ""), std::make_shared<Recorder>(), kFree);
  const Case cases[] = {
      {"account's one session in use", "too_many_sessions",
       [&] {
         base::Result<LeaseGrant> l = Allocate(*held_app, AccountConfig(*fleet_, token(1), ""));
         ASSERT_TRUE(l.ok()) << l.error().Message();
         held = std::move(*l);
         // Until the relay reports the room, the coordinator cannot count it.
         ASSERT_FALSE(
             WaitRooms(*fleet_, "room reported", [](const auto& rooms) { return !rooms.empty(); }));
       }},
      {"no relay online", "no_capacity",
       [&] {
         Release(*held);
         held.reset();
         // The account's room must be gone from the coordinator's view first, or it still counts
         // against the account's one session.
         ASSERT_FALSE(NoRooms(*fleet_));
         ASSERT_FALSE(fleet_->StopRelay("relay-a"));
         // The lease must meet a coordinator that already knows the relay is gone, so the setup
         // ends only when no node is listed as online.
         ASSERT_FALSE(Fleet::WaitFor(15s, "relay offline", [&]() -> base::Result<bool> {
           auto s = fleet_->Status();
           if (!s.ok()) return s.error();
           for (const auto& n : s->nodes) {
             if (n.online) return false;
           }
           return true;
         }));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    Config cfg = AccountConfig(*fleet_, token(1), "");
    // A fresh recorder for each case, since the whole list of delays is compared. The six waits
    // add up to 5+5+8+16+20+20 = 74 s; another 20 s would make 94 s, beyond the budget.
    auto rec = std::make_shared<Recorder>();
    auto app = NewApp(cfg, rec, kFree);
    base::Result<LeaseGrant> lease = Allocate(*app, cfg);
    ASSERT_FALSE(lease.ok());
    // Retry-After 5 s lifts the first two delays; the seventh refusal would pass 75 s.
    EXPECT_EQ(rec->delays, (std::vector<std::chrono::nanoseconds>{5s, 5s, 8s, 16s, 20s, 20s}));
    EXPECT_EQ(account::ProblemCode(lease.error()), c.code);
    // rfind from position 0 is a prefix test: the lease puts its own text before the refusal's.
    EXPECT_EQ(lease.error().Message().rfind("申请中转节点失败：", 0), 0u)
        << lease.error().Message();
    EXPECT_TRUE(Logged(*app, "relay allocation refused; retrying"));
  }
}

// Client and relay share this computer's ports: the relay's room sockets make every lease busy.
TEST_F(FleetLeaseTest, EveryLeaseBusyInOneNamespace) {
  Config cfg = AccountConfig(*fleet_, token(0), "");
  auto rec = std::make_shared<Recorder>();
  auto app = NewApp(cfg, rec);  // the platform's port check: the bind path here
  base::Result<LeaseGrant> lease = Allocate(*app, cfg);
  ASSERT_FALSE(lease.ok());
  EXPECT_EQ(lease.error().Message(), "连续分配的端口均被本机占用，请稍后再试");
  EXPECT_TRUE(rec->delays.empty());

  // Eight conflicts, each on a port the relay was not asked to avoid.
  std::set<std::string> busy;
  int conflicts = 0;
  for (const std::string& line : app->Snapshot().logs) {
    if (line.find("local port conflict; requesting another lease") == std::string::npos) continue;
    conflicts++;
    // Conflicts with the same text from busy= on fall together in the set, so eight entries mean
    // that no conflict was repeated.
    busy.insert(line.substr(line.find("busy=")));
  }
  EXPECT_EQ(conflicts, 8);
  EXPECT_EQ(busy.size(), 8u);

  // The relay's own sockets must be gone before the ports are probed, or Bindable would fail
  // because of them. The application is still alive, so a port still taken after this would point
  // to a reservation the failed lease kept.
  ASSERT_FALSE(NoRooms(*fleet_));
  for (const std::string& b : busy) {
    // stoi stops at the first character that is no digit, so busy=[12000] yields 12000.
    const uint16_t port = static_cast<uint16_t>(std::stoi(b.substr(b.find('[') + 1)));
    EXPECT_TRUE(Bindable(port)) << port;
  }
}

// Two account services play different parts: the coordinator asks identity, which rejects every
// token, and the client asks client_side, which answers as each case says. Only when the client's
// own check also rejects the token is the login dropped; otherwise the refusal is reported and the
// login stays.
TEST(FleetExpiredLoginTest, ConfirmedOrNot) {
  testutil::TestHome home;
  auto identity = testing::FakeAccount::Start();  // knows no token: the
                                                  // coordinator refuses all
  ASSERT_TRUE(identity.ok()) << identity.error().Message();
  auto client_side = testing::FakeAccount::Start();
  ASSERT_TRUE(client_side.ok()) << client_side.error().Message();
  auto f = Fleet::Provision(PellmoraPath(), {.users = 0, .identity = (*identity)->BaseURL()});
  ASSERT_TRUE(f.ok()) << f.error().Message();
  ASSERT_FALSE((*f)->StartCoordinator());
  auto relay = (*f)->StartRelay("relay-a");
  ASSERT_TRUE(relay.ok()) << relay.error().Message();

  struct Case {
    const char* name;
    testing::FakeAccount::Mode me;  // the client's own check of the token
    bool confirmed;
  };
  const Case cases[] = {
      {"confirmed", testing::FakeAccount::Mode::kUnauthorized, true},
      {"account service answers otherwise", testing::FakeAccount::Mode::kUser, false},
      {"account service fails", testing::FakeAccount::Mode::kServerError, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A token of its own for each case keeps the call count below separate from the other cases.
    const std::string token = std::string("stale-token-") + c.name;
    (*client_side)->Set(token, c.me, R"({"public_id":"p-1","display_name":"P"})");
    const std::string path = home / (std::string(c.name) + ".json");
    Config cfg = AccountConfig(**f, token, path, (*client_side)->BaseURL());
    // The token must be on disk before the lease, so that the file can show whether it was erased
    // or kept.
    ASSERT_FALSE(SaveConfig(cfg));
    auto rec = std::make_shared<Recorder>();
    auto app = NewApp(cfg, rec, kFree);
    base::Result<LeaseGrant> lease = Allocate(*app, cfg);
    ASSERT_FALSE(lease.ok());
    EXPECT_TRUE(rec->delays.empty());
    // The refusal is checked once against the account service and is not retried: no wait was
    // recorded either.
    EXPECT_EQ((*client_side)->Calls(token), 1);
    AccountInfo info = app->Snapshot().account;
    base::Result<Config> back = LoadConfig(path);
    ASSERT_TRUE(back.ok());
    // A confirmed expiry shows in three places: the returned error, the published account state
    // and the saved file, which loses its token.
    if (c.confirmed) {
      EXPECT_TRUE(base::Is(lease.error(), account::ErrLoginExpired)) << lease.error().Message();
      EXPECT_TRUE(info.expired);
      EXPECT_FALSE(info.logged_in);
      EXPECT_TRUE(back->account.token.empty());
    } else {
      EXPECT_EQ(lease.error().Message(),
                "申请中转节点失败：调度服务暂时无法确认登录状态，请稍后再试");
      EXPECT_FALSE(info.expired);
      EXPECT_TRUE(info.logged_in);
      EXPECT_EQ(back->account.token, token);
    }
  }
}

}  // namespace
}  // namespace pellmora::app

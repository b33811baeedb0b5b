// A coordinator and two relays on loopback, driven as a player and an operator would.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include "internal/base/crypto.h"
#include "internal/base/log.h"
#include "internal/https/server.h"
#include "internal/server/coord/coord.h"
#include "internal/server/relay/server.h"
#include "internal/shared/fleet/http.h"
#include "internal/shared/ticket/ticket.h"
#include "testing/relayclient/relay_client.h"
#include "testing/relayclient/test_cert.h"

namespace pellmora::relay {
namespace {

using namespace std::chrono_literals;

// Each credential repeats a letter of its own, so using one in place of another cannot match by
// accident.
const std::string kAlice(40, 'a');
const std::string kBob(40, 'b');
const std::string kAdmin(40, 'm');
// Goes into both the coordinator's config and each relay's heartbeat config; the two must agree
// for heartbeats to be accepted.
const std::string kRelaySecret(40, 's');

// Holds the fields of the public status answer that the tests read. JsonFields ties each JSON key
// to its member, so a renamed key must be changed there.
struct StatusNode {
  std::string node;
  bool online = false;
  int sessions = 0;
  static auto JsonFields() {
    using base::JsonField;
    return std::make_tuple(JsonField("node", &StatusNode::node),
                           JsonField("online", &StatusNode::online),
                           JsonField("sessions", &StatusNode::sessions));
  }
};
struct Status {
  std::vector<StatusNode> nodes;
  static auto JsonFields() { return std::make_tuple(base::JsonField("nodes", &Status::nodes)); }
};
// A node as the administrator sees it. pending_tickets counts tickets handed out and not yet
// reported as redeemed: it is 1 after a session request and returns to 0 once the relay's
// heartbeat reports the redemption.
struct AdminNode {
  std::string node;
  std::vector<fleet::Room> rooms;
  int pending_tickets = 0;
  static auto JsonFields() {
    using base::JsonField;
    return std::make_tuple(JsonField("node", &AdminNode::node),
                           JsonField("rooms", &AdminNode::rooms),
                           JsonField("pending_tickets", &AdminNode::pending_tickets));
  }
};
struct AdminRooms {
  std::vector<AdminNode> nodes;
  static auto JsonFields() { return std::make_tuple(base::JsonField("nodes", &AdminRooms::nodes)); }
};
// Body of the administrator's close call; a room is addressed by its node and its id on that node.
struct CloseRequest {
  std::string node;
  std::string room;
  static auto JsonFields() {
    return std::make_tuple(base::JsonField("node", &CloseRequest::node),
                           base::JsonField("room", &CloseRequest::room));
  }
};

// Holds one coordinator behind a real HTTPS server and two relays that report to it. Starting is
// split in two steps so that a derived fixture can put something between relay-a and the
// coordinator.
class FleetSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartCoordinator();
    // A failed ASSERT inside a helper leaves only that helper, so the failure must be checked here
    // before relays are started against a coordinator that is not there.
    if (HasFatalFailure()) return;
    StartRelays(base_);
  }

  // The coordinator's routes as the test serves them.
  virtual https::Router Routes() { return coord_->Handler(); }

  void StartCoordinator() {
    // A folder of its own: the test program has the same pid in every suite on the machine.
    std::string tmpl = (std::filesystem::temp_directory_path() / "fleet-system-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr) << tmpl;
    dir_ = tmpl;
    ASSERT_FALSE(relayclient::WriteTestCert(dir_.string(), 24h * 90, &cert_));
    auto keys = base::Ed25519GenerateKey();
    ASSERT_TRUE(keys.ok());
    ticket_public_key_ = keys->public_key;

    coord::Config cc;
    cc.cert_file = cert_.cert_file;
    cc.key_file = cert_.key_file;
    // The coordinator receives the first 32 bytes of the private key and the relays the public key
    // of the same pair, so the relays can check tickets without being able to issue them.
    cc.ticket_private_key = ticket::EncodeKey(keys->private_key.substr(0, 32));
    cc.relay_secret = kRelaySecret;
    cc.admin_token = kAdmin;
    // Maps a player's token to an identity. The "alice" and "Alice" expected later in the room
    // list come from here.
    cc.dev_users = {{kAlice, coord::User{"alice", "Alice"}}, {kBob, coord::User{"bob", "Bob"}}};
    auto c = coord::Server::New(cc, nullptr, base::Logger());
    ASSERT_TRUE(c.ok()) << c.error().Message();
    coord_ = std::move(*c);
    https::ServerOptions o;
    o.listen = "127.0.0.1:0";
    auto kp = https::LoadKeyPair(cert_.cert_file, cert_.key_file);
    ASSERT_TRUE(kp.ok());
    o.tls = *kp;
    // Routes() is virtual and uses coord_, so it can be called only once the coordinator exists; a
    // derived fixture's version takes effect here.
    auto h = https::Server::Listen(std::move(o), Routes());
    ASSERT_TRUE(h.ok()) << h.error().Message();
    https_ = std::move(*h);
    base_ = "https://" + https_->Address();
    // The client recognises the server by the fingerprint of the generated certificate, and each
    // call is limited to five seconds.
    auto client = fleet::PinnedClient(cert_.fingerprint, 5000ms);
    ASSERT_TRUE(client.ok());
    client_ = *client;
  }

  // Starts relay-a, reporting to relay_a_url, and relay-b, reporting to the coordinator.
  void StartRelays(const std::string& relay_a_url) {
    // A random window below the ephemeral range, so parallel runs rarely meet.
    std::random_device rd;
    // Starts lie 400 apart, from 21000 to 31800 (21000 + 27 * 400). The relays take ports 0 to 99
    // and 200 to 299 of the window, so the highest port is 32099 and two different windows never
    // overlap.
    const int window = 21000 + static_cast<int>(rd() % 28) * 400;
    for (int i = 0; i < 2; i++) {
      Config r;
      r.listen = "127.0.0.1:0";
      r.public_ips = {{"127.0.0.1", "127.0.0.1"}};
      r.cert_file = cert_.cert_file;
      r.key_file = cert_.key_file;
      r.node_id = i == 0 ? "relay-a" : "relay-b";
      r.ticket_public_key = ticket::EncodeKey(ticket_public_key_);
      r.coordinator =
          HeartbeatConfig{i == 0 ? relay_a_url : base_, cert_.fingerprint, kRelaySecret, 1};
      r.port_min = static_cast<uint16_t>(window + 200 * i);
      r.port_max = static_cast<uint16_t>(r.port_min + 99);
      auto s = Server::Start(base::Context::Background(), base::Logger(), std::move(r));
      ASSERT_TRUE(s.ok()) << s.error().Message();
      relays_[i] = std::move(*s);
    }
  }
  void TearDown() override {
    // Relays go first, while the coordinator can still take their goodbye. Pointers may be null
    // here if starting failed half-way.
    for (auto& r : relays_) r.reset();
    if (https_) https_->Shutdown();
    std::filesystem::remove_all(dir_);
  }

  // Sends one JSON request to the coordinator; an empty Error means success. Pass fleet::kNoBody
  // or fleet::kNoAnswer where a side has no content.
  template <typename Body, typename Answer>
  base::Error Call(const char* method, const std::string& path, const std::string& token,
                   const Body* body, Answer* answer) {
    return fleet::Do(base::Context::Background(), *client_, method, base_ + path, token, body,
                     answer);
  }
  Status GetStatus() {
    Status s;
    EXPECT_FALSE(Call("GET", "/v1/status", "", fleet::kNoBody, &s));
    return s;
  }
  // A node missing from the status counts as offline, as does a failed status call, which also
  // fails the test.
  bool Online(const std::string& node) {
    for (const auto& n : GetStatus().nodes) {
      if (n.node == node) return n.online;
    }
    return false;
  }
  // A node that is not listed gives an empty AdminNode, which looks the same as a node with no
  // rooms and no pending tickets. Confirm that the node is online where the difference matters.
  AdminNode Admin(const std::string& node) {
    AdminRooms a;
    EXPECT_FALSE(Call("GET", "/v1/admin/rooms", kAdmin, fleet::kNoBody, &a));
    for (const auto& n : a.nodes) {
      if (n.node == node) return n;
    }
    return {};
  }
  // Asks for a place to play with default request fields. A failure is recorded but does not stop
  // the test, so callers check the returned node before using the rest.
  fleet::Assignment Session(const std::string& token) {
    fleet::Assignment a;
    fleet::SessionRequest req;
    base::Error err = Call("POST", "/v1/session", token, &req, &a);
    EXPECT_FALSE(err) << err.Message();
    return a;
  }
  // Polls every 50 ms and tries once more after the limit, so a condition that came true during
  // the last sleep still counts.
  static bool Eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = 5s) {
    for (auto end = base::Clock::now() + limit; base::Clock::now() < end;) {
      if (f()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return f();
  }
  // An administrator asks the coordinator to close room on relay-a; client hears that close.
  void CloseAsAdministrator(relayclient::Client& client, const std::string& room) {
    CloseRequest close{"relay-a", room};
    // Success means only that the coordinator has taken the request; the relay learns of it from
    // the answer to a heartbeat, hence the wait that follows.
    ASSERT_FALSE(Call("POST", "/v1/admin/rooms/close", kAdmin, &close, fleet::kNoAnswer));
    client.WaitClosed(5s);
    // Starts at a value other than the expected 0, so a code that was never filled in would fail
    // the check.
    uint64_t code = 99;
    std::string reason;
    ASSERT_TRUE(client.ClosedByPeer(&code, &reason));
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(reason, "closed by administrator");
  }
  static wire::Hello TicketHello(const std::string& ticket) {
    wire::Hello h;
    h.ticket = ticket;
    h.shards = std::vector<std::string>{"Master", "Caves"};
    return h;
  }

  std::filesystem::path dir_;
  relayclient::TestCert cert_;
  std::string ticket_public_key_;
  std::unique_ptr<coord::Server> coord_;
  std::unique_ptr<https::Server> https_;
  std::string base_;
  std::shared_ptr<https::Client> client_;
  // Index 0 is relay-a and index 1 relay-b.
  std::unique_ptr<Server> relays_[2];
};

TEST_F(FleetSystemTest, TicketsHeartbeatsAdministrationAndLoad) {
  // Sessions can be placed only on nodes the coordinator has heard from, so both first heartbeats
  // must arrive before a ticket is requested.
  ASSERT_TRUE(Eventually([&] { return Online("relay-a") && Online("relay-b"); }));

  // Equal load: the first node id wins.
  fleet::Assignment a = Session(kAlice);
  ASSERT_EQ(a.node, "relay-a");
  EXPECT_EQ(a.fingerprint, cert_.fingerprint);
  // The ticket has been issued but not used yet.
  EXPECT_EQ(Admin("relay-a").pending_tickets, 1);
  auto alice = relayclient::Client::Dial(a.address, a.fingerprint);
  ASSERT_TRUE(alice.ok()) << alice.error().Message();
  auto w = (*alice)->Hello(TicketHello(a.ticket));
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(w->error.empty()) << w->error;
  EXPECT_EQ(w->node, "relay-a");
  EXPECT_EQ(w->public_ip, "127.0.0.1");

  // The same ticket once more is refused.
  auto again = relayclient::Client::Dial(a.address, a.fingerprint);
  ASSERT_TRUE(again.ok());
  auto w2 = (*again)->Hello(TicketHello(a.ticket));
  ASSERT_TRUE(w2.ok());
  EXPECT_EQ(w2->error, "authentication failed: ticket already used");
  EXPECT_EQ(w2->code, "auth");

  // The redemption reaches the coordinator with the next heartbeat; the room is listed.
  AdminNode an;
  // The lambda stores each answer in an, so the checks below look at the same snapshot that met
  // the condition.
  ASSERT_TRUE(Eventually([&] {
    an = Admin("relay-a");
    return an.pending_tickets == 0 && an.rooms.size() == 1;
  }));
  EXPECT_EQ(an.rooms[0].user, "alice");
  EXPECT_EQ(an.rooms[0].name, "Alice");
  EXPECT_EQ(an.rooms[0].ports, *w->ports);

  // relay-a now carries a session: bob goes to the emptier relay-b.
  EXPECT_EQ(Session(kBob).node, "relay-b");

  // An administrator's close reaches the relay with its next heartbeat.
  ASSERT_NO_FATAL_FAILURE(CloseAsAdministrator(**alice, an.rooms[0].id));
  EXPECT_TRUE(Eventually([&] { return Admin("relay-a").rooms.empty(); }));

  // A stopped relay says goodbye and is offline at once.
  relays_[1]->Close();
  // Checked once and without polling: the goodbye must have been handled by the time Close
  // returns. A relay that merely fell silent would not show as offline this soon.
  EXPECT_FALSE(Online("relay-b"));
  EXPECT_TRUE(Online("relay-a"));
}

// A loopback TCP forwarder to a port of 127.0.0.1 that can cut one of its connections: once
// asked, the next bytes the far side sends on it are dropped and both ends are shut.
class CuttingForwarder {
 public:
  // Listens on a port chosen by the kernel; port() gives the address that relay-a is pointed at.
  explicit CuttingForwarder(uint16_t target_port) : target_port_(target_port) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = Loopback(0);
    EXPECT_EQ(bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    EXPECT_EQ(listen(listen_fd_, 16), 0);
    port_ = LocalPort(listen_fd_);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  // The order matters. With the acceptor joined, no connection or pump can be added. Shutting the
  // sockets then wakes pumps blocked in read or send. The lock is released before the joins
  // because an answer pump takes it too and would otherwise never finish. Descriptors are closed
  // last, so no pump can use a number that has been given to another socket.
  ~CuttingForwarder() {
    shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (auto& c : conns_) c->Shut();
    }
    for (auto& t : pumps_) t.join();
    for (auto& c : conns_) {
      close(c->near);
      close(c->far);
    }
    close(listen_fd_);
  }

  uint16_t port() const { return port_; }

  // Cuts the connection that reaches the target from peer ("127.0.0.1:port"), unless it is not
  // one of this forwarder's or one was cut before: what the target writes on it from now on
  // never arrives. Thread-safe.
  bool CutNextAnswer(const std::string& peer) {
    std::lock_guard lock(mu_);
    // Only one cut per forwarder, so the relay's next heartbeat gets its answer.
    if (cut_asked_) return false;
    for (auto& c : conns_) {
      if ("127.0.0.1:" + std::to_string(c->far_port) == peer) {
        c->cut = true;
        cut_asked_ = true;
        return true;
      }
    }
    return false;
  }
  // How many answers were dropped by a cut (0 or 1).
  int dropped() const { return dropped_.load(); }

 private:
  // near is the socket accepted from the relay and far the one opened to the target.
  struct Conn {
    int near = -1, far = -1;
    uint16_t far_port = 0;
    bool cut = false;  // guarded by the forwarder's mu_
    // Wakes both pumps without giving up the descriptors, so it may be called more than once.
    void Shut() const {
      shutdown(near, SHUT_RDWR);
      shutdown(far, SHUT_RDWR);
    }
  };

  static sockaddr_in Loopback(uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    return sa;
  }
  // Reads back a port the kernel chose, after binding to port 0 or after connect().
  static uint16_t LocalPort(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof(sa);
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
  }

  void AcceptLoop() {
    for (;;) {
      int near = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (near < 0) return;
      int far = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa = Loopback(target_port_);
      // When the target cannot be reached, the caller's connection is closed and the loop goes on
      // with the next one.
      if (connect(far, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        close(near);
        close(far);
        continue;
      }
      auto c = std::make_shared<Conn>();
      c->near = near;
      c->far = far;
      c->far_port = LocalPort(far);
      {
        std::lock_guard lock(mu_);
        // Added before the pumps start, so no request can reach the target on a connection that
        // CutNextAnswer cannot find.
        conns_.push_back(c);
      }
      // One thread per direction; only the one reading from the target is marked as carrying
      // answers. Each lambda holds its own reference to the connection.
      pumps_.emplace_back([this, c] { Pump(*c, c->near, c->far, false); });
      pumps_.emplace_back([this, c] { Pump(*c, c->far, c->near, true); });
    }
  }

  void Pump(const Conn& c, int from, int to, bool answers) {
    char buf[16384];
    for (;;) {
      ssize_t n = read(from, buf, sizeof(buf));
      if (n <= 0) break;
      if (answers) {
        // The flag is tested after the read and before the send. A cut asked for before the target
        // writes therefore catches the first bytes of that answer, and none of them is passed on.
        std::lock_guard lock(mu_);
        if (c.cut) {
          dropped_++;
          break;
        }
      }
      ssize_t off = 0;
      while (off < n) {
        // send may take only part of the buffer, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed peer into an error; a SIGPIPE would end the whole test program.
        ssize_t w = send(to, buf + off, n - off, MSG_NOSIGNAL);
        if (w <= 0) break;
        off += w;
      }
      if (off < n) break;
    }
    // Whatever ended this direction ends the other one too, so both sides see the connection
    // close.
    c.Shut();
  }

  const uint16_t target_port_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> pumps_;  // written by the acceptor only
  std::mutex mu_;
  std::vector<std::shared_ptr<Conn>> conns_;  // guarded by mu_
  bool cut_asked_ = false;                    // guarded by mu_
  std::atomic<int> dropped_{0};
};

// relay-a reports through a forwarder that cuts the first heartbeat answer handing it rooms to
// close, after the coordinator wrote it and before the relay reads it.
class LostCloseAnswerTest : public FleetSystemTest {
 protected:
  // The coordinator must be listening before its port is known, and the forwarder must exist
  // before relay-a is given its address.
  void SetUp() override {
    StartCoordinator();
    if (HasFatalFailure()) return;
    const std::string addr = https_->Address();
    forwarder_ = std::make_unique<CuttingForwarder>(
        static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
    // Only relay-a uses this address. TLS passes through the forwarder unchanged, so the pinned
    // fingerprint still matches.
    StartRelays("https://127.0.0.1:" + std::to_string(forwarder_->port()));
  }
  void TearDown() override {
    // The base class stops the relays and the HTTPS server first, since the heartbeat route uses
    // forwarder_ until then.
    FleetSystemTest::TearDown();
    forwarder_.reset();
  }

  // Wraps the heartbeat route so that the cut is asked for from inside the coordinator. The
  // forwarder sees only encrypted bytes and could not pick out the right answer by itself.
  https::Router Routes() override {
    https::Router routes = coord_->Handler();
    const https::Router::Route* route = routes.Find("POST", "/v1/relay/heartbeat", nullptr);
    // The limit and the handler are copied out before Handle changes the router that route points
    // into.
    const int64_t limit = route->body_limit;
    https::Handler beat = route->handler;
    routes.Handle("POST", "/v1/relay/heartbeat", limit,
                  [this, beat](https::ServerRequest& r, https::ResponseWriter& w) {
                    beat(r, w);
                    // A 200 answer with a body is taken as one that hands over rooms to close. By
                    // now the handler has done its work, so the coordinator has already dealt with
                    // the close when the answer is lost. For relay-b no connection of the
                    // forwarder matches, and the call does nothing.
                    if (w.status() == 200 && !w.body().empty()) {
                      forwarder_->CutNextAnswer(r.remote_addr());
                    }
                  });
    return routes;
  }

  std::unique_ptr<CuttingForwarder> forwarder_;
};

TEST_F(LostCloseAnswerTest, TheNextHeartbeatClosesTheRoom) {
  ASSERT_TRUE(Eventually([&] { return Online("relay-a") && Online("relay-b"); }));
  // Equal load: the first node id wins.
  fleet::Assignment a = Session(kAlice);
  ASSERT_EQ(a.node, "relay-a");
  auto alice = relayclient::Client::Dial(a.address, a.fingerprint);
  ASSERT_TRUE(alice.ok()) << alice.error().Message();
  auto w = (*alice)->Hello(TicketHello(a.ticket));
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(w->error.empty()) << w->error;
  AdminNode an;
  ASSERT_TRUE(Eventually([&] {
    an = Admin("relay-a");
    return an.rooms.size() == 1;
  }));

  // The first answer with the close never reaches the relay, so the client can hear the close only
  // if the coordinator hands the room over again.
  ASSERT_NO_FATAL_FAILURE(CloseAsAdministrator(**alice, an.rooms[0].id));
  // Guards the test itself: had nothing been dropped, the close would have arrived the ordinary
  // way and proved nothing about a lost answer.
  EXPECT_EQ(forwarder_->dropped(), 1) << "the answer carrying the close was not the one lost";
  EXPECT_TRUE(Eventually([&] { return Admin("relay-a").rooms.empty(); }));
}

}  // namespace
}  // namespace pellmora::relay

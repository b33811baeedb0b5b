/*
 * Runs a whole relay node in the test process and talks to it from both sides: a relay client over
 * QUIC in the part of the hosting client, and plain UDP sockets in the part of the players.
 * RelayTest makes a certificate, a configuration with a random port window and a log sink for each
 * test, and TicketTest replaces the operator token with signed tickets. Where a test must show
 * that nothing arrives, it first waits until the relay has read the input and then sends a marker,
 * so it does not depend on a sleep being long enough. Loops that poll the node's state are
 * bounded.
 */
#include "internal/server/relay/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "internal/base/asio_context.h"
#include "internal/base/context.h"
#include "internal/base/crypto.h"
#include "internal/base/log.h"
#include "internal/server/relay/node.h"
#include "internal/server/relay/node_peer.h"
#include "internal/shared/ticket/ticket.h"
#include "testing/relayclient/relay_client.h"
#include "testing/relayclient/test_cert.h"

namespace pellmora::relay {
namespace {

using namespace std::chrono_literals;
using relayclient::Client;

// Exactly 32 characters, the shortest token the configuration check accepts.
const std::string kToken(32, 'k');

// Collects log records for assertions.
class MemorySink : public base::LogSink {
 public:
  // Stores each record twice, as "LEVEL message" for the exact match in Has and as JSON for Find,
  // which also shows the fields. The lock is needed because the node logs from its own threads
  // while a test reads.
  void Write(const base::Record& r) override {
    std::lock_guard lock(mu_);
    lines_.push_back(std::string(base::LevelName(r.level)) + " " + std::string(r.msg));
    full_.push_back(base::FormatJsonRecord(r));
  }
  bool Has(const std::string& line) {
    std::lock_guard lock(mu_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }
  // Returns the first record with this message as JSON, or an empty string if there is none. The
  // quotes are part of the search, so a longer message that contains msg does not match.
  std::string Find(const std::string& msg) {
    std::lock_guard lock(mu_);
    for (const auto& l : full_) {
      if (l.find("\"msg\":\"" + msg + "\"") != std::string::npos) return l;
    }
    return "";
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<std::string> full_;
};

// A player's UDP socket on loopback.
class Player {
 public:
  explicit Player(const char* ip = "127.0.0.1") {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &sa.sin_addr);
    // The port in sa is zero, so the system picks a free one.
    bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    // Asks for 4 MiB so that a burst can wait in the socket until the test reads it; the system
    // may grant less.
    int big = 4 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
  }
  ~Player() { close(fd_); }
  uint16_t port() const {
    sockaddr_in sa{};
    socklen_t len = sizeof(sa);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
  }
  void SendTo(uint16_t port, const std::vector<uint8_t>& data) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    // A fatal assertion in a helper leaves just the helper; the calling test runs on and fails at
    // its next check.
    ASSERT_EQ(
        sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)),
        static_cast<ssize_t>(data.size()));
  }
  // The next datagram and the port it came from; nullopt after timeout.
  std::optional<std::pair<uint16_t, std::vector<uint8_t>>> Recv(std::chrono::milliseconds t) {
    pollfd p{fd_, POLLIN, 0};
    // With t = 0 this only looks at what has already arrived, which is how the tests check that
    // nothing has been delivered so far.
    if (poll(&p, 1, static_cast<int>(t.count())) != 1) return std::nullopt;
    // Larger than the biggest IPv4 UDP payload of 65507 bytes, so recvfrom cannot cut a datagram
    // short.
    std::vector<uint8_t> buf(65536);
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    buf.resize(n);
    return std::make_pair(ntohs(from.sin_port), buf);
  }

 private:
  int fd_;
};

// Byte i is seed + 7 * i modulo 256: Payload(3, 1) is 1, 8, 15. Two payloads of the same length
// with different seeds differ in each byte, so a mix-up of datagrams shows.
std::vector<uint8_t> Payload(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

// Base of the node tests. SetUp prepares the folder, certificate and sink but starts no node,
// because a test usually changes the configuration before it calls StartServer.
class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A folder of its own: the test program has the same pid in every suite on the machine.
    std::string tmpl = (std::filesystem::temp_directory_path() / "relay-test-XXXXXX").string();
    // mkdtemp replaces the X characters inside tmpl, so the name may be read from it just after
    // the call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr) << tmpl;
    dir_ = tmpl;
    // Valid for 90 days, so that it is far from the 10 days with which the expiry warning is
    // tested.
    ASSERT_FALSE(relayclient::WriteTestCert(dir_.string(), 24h * 90, &cert_));
    sink_ = std::make_shared<MemorySink>();
  }
  void TearDown() override {
    // The node goes first: its destructor closes it and waits, so nothing of it is running when
    // the folder with its certificate and key is removed.
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  Config BaseConfig() {
    Config c;
    // Port 0 lets the system choose the listener's port; Dial asks the server for the real
    // address.
    c.listen = "127.0.0.1:0";
    c.token = kToken;
    c.public_ips = {{"127.0.0.1", "127.0.0.1"}};
    c.cert_file = cert_.cert_file;
    c.key_file = cert_.key_file;
    c.node_id = "node-a";
    // A random even-aligned window so parallel runs rarely meet; foreign ports are skipped.
    std::random_device rd;
    // rd() % 5500 is at most 5499, so the minimum is an even number from 20000 to 30998 and the
    // window of 1000 ports ends at 31997 at the latest. Linux starts its ephemeral ports at 32768
    // by default.
    c.port_min = static_cast<uint16_t>(20000 + (rd() % 5500) * 2);  // below the ephemeral range
    c.port_max = static_cast<uint16_t>(c.port_min + 999);
    return c;
  }

  void StartServer(Config c) {
    auto s = Server::Start(base::Context::Background(), base::Logger(sink_, base::Level::kInfo),
                           std::move(c));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    server_ = std::move(*s);
  }

  // Polls (bounded) what the relay's one session shows until done(session) holds.
  bool WaitSession(const std::function<bool(const SessionInfo&)>& done) {
    // Up to 300 rounds of 10 ms, about 3 s. A session that has no room yet counts as not done, so
    // the callback may use info.sess freely. With several sessions the last one visited would
    // decide, hence the limit to one.
    for (int i = 0; i < 300; i++) {
      bool ok = false;
      server_->node().sessions().ForEach(
          [&](const SessionInfo& info) { ok = info.sess != nullptr && done(info); });
      if (ok) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Waits until the relay has read every datagram waiting at the room port of route, so what
  // becomes of them (forwarded or dropped) is decided.
  bool WaitRoomPortRead(uint16_t route) {
    // On Linux FIONREAD gives the size of the next waiting datagram, and 0 both when none waits
    // and when that datagram is empty. The tests that wait here therefore send payloads of at
    // least one byte.
    return WaitSession([&](const SessionInfo& info) {
      int next = -1;
      return route < info.sess->maps.size() &&
             ioctl(info.sess->maps[route]->socket.native_handle(), FIONREAD, &next) == 0 &&
             next == 0;
    });
  }
  // Datagrams the relay's QUIC connection has received from its client.
  uint64_t RelayReceived() {
    // Stays 0 when there is no session. The count grows over the life of the connection, so a test
    // reads it before sending and then waits for that value plus what it sent.
    uint64_t n = 0;
    server_->node().sessions().ForEach(
        [&](const SessionInfo& info) { n = info.conn.Stats().datagrams_received; });
    return n;
  }
  // Waits until they are at least n: the relay has them, in order before anything sent later.
  bool WaitRelayReceived(uint64_t n) {
    return WaitSession(
        [&](const SessionInfo& info) { return info.conn.Stats().datagrams_received >= n; });
  }

  std::unique_ptr<Client> Dial() {
    // The client is given the fingerprint of the test certificate to check the node against. A
    // failed dial is recorded and yields null, so a caller that goes on has to check the pointer.
    auto c = Client::Dial(server_->Addr(), cert_.fingerprint);
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return c.ok() ? std::move(*c) : nullptr;
  }

  wire::Hello TokenHello(std::vector<std::string> shards) {
    wire::Hello h;
    h.token = kToken;
    h.shards = std::move(shards);
    return h;
  }

  std::filesystem::path dir_;
  relayclient::TestCert cert_;
  std::shared_ptr<MemorySink> sink_;
  std::unique_ptr<Server> server_;
};

TEST_F(RelayTest, ForwardsBothWaysWithPauseAndClose) {
  StartServer(BaseConfig());
  auto client = Dial();
  ASSERT_TRUE(client);
  auto w = client->Hello(TokenHello({"Master", "Caves"}));
  ASSERT_TRUE(w.ok()) << w.error().Message();
  ASSERT_TRUE(w->error.empty()) << w->error;
  EXPECT_EQ(w->public_ip, "127.0.0.1");
  EXPECT_EQ(w->node, "node-a");
  ASSERT_TRUE(w->ports.has_value());
  ASSERT_EQ(w->ports->size(), 2u);
  const uint16_t master = (*w->ports)[0], caves = (*w->ports)[1];
  // The run starts on an even port, so two shards get neighbours such as 20000 and 20001.
  EXPECT_EQ(master % 2, 0);
  EXPECT_EQ(caves, master + 1);

  Player alice, bob;
  // 0 and 65507 are the ends of what an IPv4 UDP datagram can carry: 65535 less 20 bytes of IP
  // header and 8 of UDP header. The largest is far above what one network packet holds, so it must
  // come out whole again.
  const size_t sizes[] = {0, 1, 1000, 1001, 65507};
  // The peer numbers the relay gives alice, one per room port; 0 means not learned yet. The first
  // datagram on a route sets the number and the later sizes must keep it.
  uint64_t alice_peer[2] = {0, 0};
  for (uint16_t route = 0; route < 2; route++) {
    const uint16_t port = (*w->ports)[route];
    for (size_t n : sizes) {
      SCOPED_TRACE(testing::Message() << "route " << route << " size " << n);
      auto data = Payload(n, static_cast<uint8_t>(n + route));
      alice.SendTo(port, data);
      auto m = client->Receive(3s);
      ASSERT_TRUE(m.has_value());
      EXPECT_EQ(m->route, route);
      EXPECT_EQ(m->data, data);
      if (alice_peer[route] == 0) alice_peer[route] = m->peer;
      EXPECT_EQ(m->peer, alice_peer[route]);
      // The answer leaves from the room port to alice.
      ASSERT_FALSE(client->Send(route, m->peer, data));
      auto back = alice.Recv(3s);
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(back->first, port);
      EXPECT_EQ(back->second, data);
    }
  }

  // The relay forwards in order: the next datagram alice receives after a marker sent to her is
  // that marker, or something went to her that should not have.
  auto expect_only_marker = [&](uint8_t seed) {
    // Returning from an assertion in here leaves the lambda alone, not the test.
    ASSERT_FALSE(client->Send(0, alice_peer[0], Payload(8, seed)));
    auto next = alice.Recv(3s);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->second, Payload(8, seed));
  };

  // Answers for a route the room does not have, or a peer never seen, go nowhere.
  ASSERT_FALSE(client->Send(2, alice_peer[0], Payload(9, 9)));
  // Both calls succeed on the client's side, so the marker has to show what the relay did with
  // them. The room has the routes 0 and 1, which makes 2 the first one outside.
  ASSERT_FALSE(client->Send(0, 999, Payload(9, 9)));
  expect_only_marker(10);

  // A second player is a second peer and gets only its own answers.
  bob.SendTo(master, Payload(10, 1));
  auto mb = client->Receive(3s);
  ASSERT_TRUE(mb.has_value());
  // The same room port gives different peer numbers to different senders, which is what lets the
  // client address an answer to one player.
  EXPECT_NE(mb->peer, alice_peer[0]);
  ASSERT_FALSE(client->Send(0, mb->peer, Payload(20, 2)));
  auto got = bob.Recv(3s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->second, Payload(20, 2));
  // Had bob's answer also gone to alice, she would receive it ahead of the marker.
  expect_only_marker(11);

  // Pause stops delivery both ways; resume restores it.
  auto r = client->Control(false);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_FALSE(r->active);
  // Once the relay has taken them in, the first datagrams after the resume show whether these
  // were dropped.
  alice.SendTo(master, Payload(5, 3));
  // Without this wait the datagram might still be unread when the room resumes, and would then be
  // forwarded rightly, which would break the check below.
  ASSERT_TRUE(WaitRoomPortRead(0));
  EXPECT_FALSE(client->Receive(0ms).has_value());
  // Read before the send, so that taken + 1 can be reached just when the relay has received the
  // new datagram.
  const uint64_t taken = RelayReceived();
  ASSERT_FALSE(client->Send(0, alice_peer[0], Payload(5, 4)));
  ASSERT_TRUE(WaitRelayReceived(taken + 1));
  EXPECT_FALSE(alice.Recv(0ms).has_value());
  r = client->Control(true);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->active);
  alice.SendTo(master, Payload(6, 5));
  auto after = client->Receive(3s);
  ASSERT_TRUE(after.has_value());
  // Seed 5 and not 3: the datagram sent during the pause was dropped and not kept back for the
  // resume.
  EXPECT_EQ(after->data, Payload(6, 5));
  ASSERT_FALSE(client->Send(0, alice_peer[0], Payload(7, 6)));
  auto answer = alice.Recv(3s);
  ASSERT_TRUE(answer.has_value());
  // The same check for the other direction: the answer with seed 4, sent during the pause, does
  // not turn up ahead of this one.
  EXPECT_EQ(answer->second, Payload(7, 6));

  // Close waits for the node's tasks, so the release has been logged when the sink is read below.
  server_->Close();
  client->WaitClosed(3s);
  // Starts with a value the relay does not use here, so the 0 below must come from the close
  // itself.
  uint64_t code = 99;
  std::string reason;
  ASSERT_TRUE(client->ClosedByPeer(&code, &reason));
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(reason, "server stopping");
  EXPECT_TRUE(sink_->Has("INFO session allocated"));
  EXPECT_TRUE(sink_->Has("INFO session released"));
  server_->Close();  // a second close does nothing
}

// Replies leave in batches, one per room port; a batch ends where the port changes. Runs of
// replies of different lengths across both ports and two players, sent at once, arrive whole and
// in order.
TEST_F(RelayTest, ReplyBurstsAcrossPortsArriveWholeAndInOrder) {
  StartServer(BaseConfig());
  auto client = Dial();
  ASSERT_TRUE(client);
  auto w = client->Hello(TokenHello({"Master", "Caves"}));
  ASSERT_TRUE(w.ok() && w->error.empty() && w->ports.has_value());
  Player players[2];
  uint64_t peers[2][2] = {};  // [player][route]
  for (int pl = 0; pl < 2; pl++) {
    for (uint16_t route = 0; route < 2; route++) {
      // A client can answer only a peer it has heard of, so each player first sends one datagram
      // to each port. That gives four peer numbers, one per pair of player and port.
      players[pl].SendTo((*w->ports)[route], Payload(4, 0));
      auto m = client->Receive(3s);
      ASSERT_TRUE(m.has_value());
      peers[pl][route] = m->peer;
    }
  }
  struct Run {
    int player;
    uint16_t route;
    int count;
  };
  // The neighbours in this list change the player, the port or both, with runs from 1 to 40
  // replies. {0, 1, 10} followed by {1, 1, 3}, for example, keeps the port and changes the player.
  const Run runs[] = {{0, 0, 5}, {0, 1, 10}, {1, 1, 3}, {1, 0, 12}, {0, 0, 1},
                      {0, 1, 1}, {1, 1, 40}, {0, 1, 2}, {1, 0, 7},  {0, 0, 33}};
  // Kept per player, since a socket shows the order of its own datagrams but not how they
  // interleave with those of the other player.
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> expect[2];
  int seq = 0;
  for (const Run& r : runs) {
    for (int i = 0; i < r.count; i++, seq++) {
      // seq runs from 0 to 113, so the lengths go from 100 to 213 without repeating and the
      // contents differ too. A lost, swapped or merged reply therefore fails at the index where it
      // happens.
      auto data = Payload(100 + static_cast<size_t>(seq % 400), static_cast<uint8_t>(seq));
      // The 114 replies are sent before the first one is read: 52 wait in the socket of player 0
      // and 62 in that of player 1.
      ASSERT_FALSE(client->Send(r.route, peers[r.player][r.route], data));
      expect[r.player].emplace_back((*w->ports)[r.route], std::move(data));
    }
  }
  for (int pl = 0; pl < 2; pl++) {
    for (size_t i = 0; i < expect[pl].size(); i++) {
      SCOPED_TRACE(testing::Message() << "player " << pl << " reply " << i);
      auto got = players[pl].Recv(3s);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->first, expect[pl][i].first);
      ASSERT_EQ(got->second, expect[pl][i].second);
    }
  }
}

TEST_F(RelayTest, StartPausedForwardsNothingUntilResumed) {
  StartServer(BaseConfig());
  auto client = Dial();
  ASSERT_TRUE(client);
  wire::Hello h = TokenHello({"Master"});
  h.start_paused = true;
  auto w = client->Hello(h);
  ASSERT_TRUE(w.ok() && w->error.empty());
  Player p;
  p.SendTo((*w->ports)[0], Payload(3, 1));
  // As in the pause test, the relay must have read the datagram while the room is still paused, or
  // it could pass after the resume.
  ASSERT_TRUE(WaitRoomPortRead(0));
  EXPECT_FALSE(client->Receive(0ms).has_value());
  ASSERT_TRUE(client->Control(true).ok());
  p.SendTo((*w->ports)[0], Payload(3, 2));
  auto m = client->Receive(3s);
  ASSERT_TRUE(m.has_value());
  // Seed 2 shows that the datagram from before the resume, with seed 1, was dropped.
  EXPECT_EQ(m->data, Payload(3, 2));
}

TEST_F(RelayTest, TokenRefusals) {
  struct Case {
    const char* name;
    wire::Hello hello;
    std::string code, error;
  };
  auto hello = [](std::string token, std::vector<std::string> shards,
                  std::vector<uint16_t> ports = {}) {
    wire::Hello h;
    h.token = std::move(token);
    h.shards = std::move(shards);
    h.ports = std::move(ports);
    return h;
  };
  // The cases follow the order of the checks: the token first, then the shape of the request, then
  // the ports. The last one has a sound shape, so it gets as far as the allocation and is refused
  // with its code. The long name has 65 characters, one above the limit.
  std::vector<Case> cases = {
      {"wrong token", hello(std::string(32, 'x'), {"Master"}), "auth", "authentication failed"},
      {"no shards", hello(kToken, {}), "bad_request", "1..8 shards required"},
      {"nine shards", hello(kToken, {"a", "b", "c", "d", "e", "f", "g", "h", "i"}), "bad_request",
       "1..8 shards required"},
      {"repeated names", hello(kToken, {"Master", "Master"}), "bad_request", "invalid shard names"},
      {"empty name", hello(kToken, {""}), "bad_request", "invalid shard names"},
      {"long name", hello(kToken, {std::string(65, 'm')}), "bad_request", "invalid shard names"},
      {"port count", hello(kToken, {"Master", "Caves"}, {30000}), "bad_request",
       "port count mismatch"},
      {"exact port outside", hello(kToken, {"Master"}, {1024}), "ports_exhausted",
       "requested ports are not allowed"},
  };
  // One node serves the whole table, so a refusal that left something behind could disturb the
  // cases after it.
  StartServer(BaseConfig());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Dial();
    ASSERT_TRUE(client);
    auto w = client->Hello(c.hello);
    ASSERT_TRUE(w.ok()) << w.error().Message();
    EXPECT_EQ(w->code, c.code);
    EXPECT_EQ(w->error, c.error);
    // A refusal carries no room: the address stays empty and the port list is absent, not an empty
    // list.
    EXPECT_EQ(w->public_ip, "");
    EXPECT_FALSE(w->ports.has_value());
    client->WaitClosed(3s);
    uint64_t code = 99;
    std::string reason;
    ASSERT_TRUE(client->ClosedByPeer(&code, &reason));
    // The cause of a refusal travels in the Welcome; the connection itself is closed with the
    // ordinary reason.
    EXPECT_EQ(reason, "session closed");
  }
}

TEST_F(RelayTest, PortRefusalsAndForeignPorts) {
  Config c = BaseConfig();
  c.port_max = c.port_min + 3;  // two runs of two ports
  // Another program holds the first run's first port: it is marked foreign and skipped.
  UdpFd other;
  // Bound before the node starts and kept open to the end of the test, so the node's own bind of
  // this port must fail.
  ASSERT_FALSE(BindRoomSocket("127.0.0.1", c.port_min, &other));
  StartServer(c);
  auto first = Dial();
  auto w1 = first->Hello(TokenHello({"Master"}));
  ASSERT_TRUE(w1.ok() && w1->error.empty()) << w1->error;
  // The run port_min, port_min + 1 fails on its first port, so the room gets the next one and also
  // holds port_min + 3 as padding.
  EXPECT_EQ((*w1->ports)[0], c.port_min + 2);
  {
    auto st = server_->node().sessions().Port(0, c.port_min);
    ASSERT_TRUE(st.has_value());
    EXPECT_FALSE(IsZero(st->foreign));
  }
  // Nothing is left: a scan finds nothing, an exact request finds the port busy.
  auto second = Dial();
  auto w2 = second->Hello(TokenHello({"Master"}));
  ASSERT_TRUE(w2.ok());
  EXPECT_EQ(w2->code, "ports_exhausted");
  // port_min + 1 is free by itself, but its run contains the foreign port, and the other run is
  // busy.
  EXPECT_EQ(w2->error, "no free UDP ports");
  auto third = Dial();
  wire::Hello exact = TokenHello({"Master"});
  // An exact request skips the scan and names a port the first client holds, which gives a
  // different text under the same code.
  exact.ports = {(*w1->ports)[0]};
  auto w3 = third->Hello(exact);
  ASSERT_TRUE(w3.ok());
  EXPECT_EQ(w3->code, "ports_exhausted");
  EXPECT_EQ(w3->error, "requested room ports already in use");
}

TEST_F(RelayTest, CapacityRefusal) {
  Config c = BaseConfig();
  c.max_sessions = 1;
  StartServer(c);
  auto first = Dial();
  // The first client must stay in scope: its open session is what fills the single place.
  ASSERT_TRUE(first->Hello(TokenHello({"Master"}))->error.empty());
  auto second = Dial();
  auto w = second->Hello(TokenHello({"Master"}));
  ASSERT_TRUE(w.ok());
  // Told apart from "account_limit", which is for an account at its own limit while the node may
  // still have room.
  EXPECT_EQ(w->code, "capacity");
  EXPECT_EQ(w->error, "session capacity reached");
}

TEST_F(RelayTest, ControlStreamEndClosesSession) {
  StartServer(BaseConfig());
  auto client = Dial();
  auto w = client->Hello(TokenHello({"Master"}));
  ASSERT_TRUE(w.ok() && w->error.empty());
  // Ends just the control stream. The relay answers by closing the whole connection, which is why
  // the reason below is "control closed".
  client->CloseControl();
  client->WaitClosed(3s);
  uint64_t code = 99;
  std::string reason;
  ASSERT_TRUE(client->ClosedByPeer(&code, &reason));
  EXPECT_EQ(reason, "control closed");
  // The ports come back: the same user gets them again at once.
  auto again = Dial();
  // The client sees the close before the relay has given the ports back, so this waits up to 50
  // times 20 ms for the port to be free.
  for (int i = 0; i < 50; i++) {
    auto st = server_->node().sessions().Port(0, (*w->ports)[0]);
    if (st && !st->busy) break;
    std::this_thread::sleep_for(20ms);
  }
  auto w2 = again->Hello(TokenHello({"Master"}));
  ASSERT_TRUE(w2.ok() && w2->error.empty());
  // The 60 s grace shuts out other users but not the one who held the ports, so the scan finds the
  // same run again.
  EXPECT_EQ(*w2->ports, *w->ports);
}

TEST_F(RelayTest, StartFailures) {
  struct Case {
    const char* name;
    // Gets the configuration to spoil and a folder for files of the case's own.
    std::function<void(Config&, const std::string&)> edit;
    std::string want_prefix;
  };
  const Case cases[] = {
      {"missing cert", [](Config& c, const std::string&) { c.cert_file = "/nonexistent.pem"; },
       "TLS certificate: "},
      {"expired",
       [](Config& c, const std::string& dir) {
         relayclient::TestCert old;
         // A negative lifetime makes a certificate that ended an hour ago.
         ASSERT_FALSE(relayclient::WriteTestCert(dir, -1h, &old));
         c.cert_file = old.cert_file;
         c.key_file = old.key_file;
       },
       "TLS certificate has expired; issue a new one and distribute its fingerprint"},
      {"http coordinator",
       [](Config& c, const std::string&) {
         c.coordinator = HeartbeatConfig{"http://127.0.0.1:1", std::string(64, 'a'), "s", 0};
       },
       "coordinator.url must be an https URL"},
      {"bad coordinator pin",
       [](Config& c, const std::string&) {
         c.coordinator = HeartbeatConfig{"https://127.0.0.1:1", "zz", "s", 0};
       },
       "coordinator.fingerprint: "},
      {"config check first", [](Config& c, const std::string&) { c.token = "short"; },
       "server token must contain at least 32 characters"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config c = BaseConfig();
    // A folder per case keeps new certificate files away from those of the fixture, which the
    // other cases still use.
    auto sub = dir_ / tc.name;
    std::filesystem::create_directories(sub);
    tc.edit(c, sub.string());
    auto s = Server::Start(base::Context::Background(), base::Logger(sink_, base::Level::kInfo), c);
    ASSERT_FALSE(s.ok());
    // Compares the beginning only, because a text such as "TLS certificate: " goes on with details
    // from deeper layers.
    EXPECT_EQ(s.error().Message().substr(0, tc.want_prefix.size()), tc.want_prefix)
        << s.error().Message();
  }
  // The listener's port taken by another socket.
  StartServer(BaseConfig());
  Config busy = BaseConfig();
  // The address of the running node, with its real port, so the second listener cannot bind.
  busy.listen = server_->Addr();
  auto s = Server::Start(base::Context::Background(), base::Logger(), busy);
  EXPECT_FALSE(s.ok());
}

TEST_F(RelayTest, CertificateExpiringSoonWarns) {
  relayclient::TestCert soon;
  // The 5 extra hours keep the remaining time above 10 full days while the test runs, so the
  // number of days logged below is 10 and not 9.
  ASSERT_FALSE(relayclient::WriteTestCert(dir_.string(), 24h * 10 + 5h, &soon));
  Config c = BaseConfig();
  c.cert_file = soon.cert_file;
  c.key_file = soon.key_file;
  StartServer(c);
  EXPECT_TRUE(sink_->Has("WARN relay certificate expires soon"));
  EXPECT_NE(sink_->Find("relay listening").find("\"certificate_days\":10"), std::string::npos)
      << sink_->Find("relay listening");
}

TEST_F(RelayTest, ContextEndClosesAndListenerFailureSignals) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Started with a context of its own, as ending that context is what this test is about.
  auto s = Server::Start(ctx, base::Logger(sink_, base::Level::kInfo), BaseConfig());
  ASSERT_TRUE(s.ok());
  auto srv = std::move(*s);
  auto client = Client::Dial(srv->Addr(), cert_.fingerprint);
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE((*client)->Hello(TokenHello({"Master"}))->error.empty());
  cancel();
  (*client)->WaitClosed(3s);
  uint64_t code = 99;
  std::string reason;
  ASSERT_TRUE((*client)->ClosedByPeer(&code, &reason));
  EXPECT_EQ(reason, "server stopping");
  // Done stands for a listener that failed, so a stop through the context must not trigger it.
  EXPECT_FALSE(srv->Done().Done());

  // A listener that fails while the node runs is reported once through Done and Err.
  StartServer(BaseConfig());
  // Closes the transport under the running node, which makes its listener fail without Close
  // having been called.
  NodePeer::Transport(server_->node()).Close();
  ASSERT_TRUE(server_->Done().WaitFor(3s));
  // 14 is the length of "QUIC listener:"; the cause that follows is left open.
  EXPECT_EQ(server_->Err().Message().substr(0, 14), "QUIC listener:");
  EXPECT_TRUE(sink_->Has("ERROR relay stopped serving"));
}

// Relays that admit by ticket: a key pair, and claims good for this node and address.
class TicketTest : public RelayTest {
 public:
  void SetUp() override {
    RelayTest::SetUp();
    auto kp = base::Ed25519GenerateKey();
    ASSERT_TRUE(kp.ok());
    keys_ = *kp;
  }
  Config TicketConfig() {
    Config c = BaseConfig();
    // With no token configured, a ticket is the only way in; the Refusals test also checks that
    // kToken is turned away.
    c.token.clear();
    c.ticket_public_key = ticket::EncodeKey(keys_.public_key);
    return c;
  }
  ticket::Claims Claims(std::string sub) {
    ticket::Claims c;
    c.sub = std::move(sub);
    c.node = "node-a";
    c.ip = "127.0.0.1";
    // The expiry is in whole seconds since the Unix epoch, here one minute ahead.
    c.exp = std::chrono::duration_cast<std::chrono::seconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count() +
            60;
    // A fresh number for each call, because the relay accepts a ticket number once; two tickets of
    // one account must differ in it.
    c.jti = *ticket::NewID();
    return c;
  }
  wire::Hello TicketHello(const ticket::Claims& c, std::vector<std::string> shards = {"Master"}) {
    wire::Hello h;
    // Signed with the private half of the pair whose public half TicketConfig gives to the node.
    h.ticket = *ticket::Sign(keys_.private_key, c);
    h.shards = std::move(shards);
    return h;
  }
  base::Result<wire::Welcome> Ask(const wire::Hello& h) {
    auto client = Dial();
    if (!client) return base::NewError("dial failed");
    auto w = client->Hello(h);
    // Keeps the client, and with it the session, alive after Ask returns. Tests that count
    // sessions or look at them afterwards depend on this.
    clients_.push_back(std::move(client));
    return w;
  }

  base::Ed25519KeyPair keys_;
  std::vector<std::unique_ptr<Client>> clients_;
};

TEST_F(TicketTest, Refusals) {
  StartServer(TicketConfig());
  struct Case {
    const char* name;
    std::function<wire::Hello(TicketTest&)> hello;
    std::string code, error;
  };
  const Case cases[] = {
      {"garbage ticket",
       [](TicketTest& t) {
         wire::Hello h = t.TicketHello(t.Claims("u1"));
         h.ticket = "v1.e30.AAAA";
         return h;
       },
       "auth", "authentication failed: invalid ticket"},
      {"expired",
       [](TicketTest& t) {
         ticket::Claims c = t.Claims("u1");
         // The claims end 60 s from now, so taking off 120 makes a ticket that ran out a minute
         // ago.
         c.exp -= 120;
         return t.TicketHello(c);
       },
       "auth", "authentication failed: ticket expired"},
      {"other relay",
       [](TicketTest& t) {
         ticket::Claims c = t.Claims("u1");
         c.node = "node-b";
         return t.TicketHello(c);
       },
       "auth", "authentication failed: ticket is for another relay"},
      {"other address",
       [](TicketTest& t) {
         ticket::Claims c = t.Claims("u1");
         c.ip = "203.0.113.7";
         return t.TicketHello(c);
       },
       "auth", "authentication failed: ticket IP is not served here"},
      {"token without ticket key use",
       [](TicketTest& t) {
         wire::Hello h;
         h.token = kToken;
         h.shards = std::vector<std::string>{"Master"};
         return h;
       },
       "auth", "authentication failed"},
      {"three shards",
       [](TicketTest& t) {
         // Three shards would be fine for the operator, whose limit is 8; ticket holders may ask
         // for 2.
         return t.TicketHello(t.Claims("u1"), {"a", "b", "c"});
       },
       "bad_request", "1..2 shards required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The Hello is built here and not in the table, so its expiry counts from the moment it is
    // used.
    auto w = Ask(c.hello(*this));
    ASSERT_TRUE(w.ok()) << w.error().Message();
    EXPECT_EQ(w->code, c.code);
    EXPECT_EQ(w->error, c.error);
  }
}

TEST_F(TicketTest, ReplayAccountLimitAndReturningUser) {
  StartServer(TicketConfig());
  ticket::Claims c = Claims("u1");
  c.lim = 1;
  wire::Hello h = TicketHello(c);
  h.ports = {1, 2, 3};  // ignored for ticket holders: no "port count mismatch"
  auto first = Dial();
  auto w1 = first->Hello(h);
  ASSERT_TRUE(w1.ok() && w1->error.empty()) << w1->error;
  // The accepted ticket's number is remembered, which is what the second use below runs into.
  EXPECT_EQ(server_->node().admission().Redeemed(), std::vector<std::string>{c.jti});
  // The same ticket again.
  auto again = Ask(h);
  ASSERT_TRUE(again.ok());
  // The account is also at its limit of one session now, so this text shows that reuse is checked
  // before the limit.
  EXPECT_EQ(again->error, "authentication failed: ticket already used");
  // A fresh ticket of the same account while its one session runs.
  ticket::Claims c2 = Claims("u1");
  c2.lim = 1;
  auto limit = Ask(TicketHello(c2));
  ASSERT_TRUE(limit.ok());
  EXPECT_EQ(limit->code, "account_limit");
  EXPECT_EQ(limit->error, "too many sessions for this account");

  // The account comes back within 60 s and gets its ports through the hint; another does not.
  first->Close();
  const uint16_t port = (*w1->ports)[0];
  // Waits up to 2 s for the port to be released, since closing the client does not free it at
  // once.
  for (int i = 0; i < 100; i++) {
    auto st = server_->node().sessions().Port(0, port);
    if (st && !st->busy) break;
    std::this_thread::sleep_for(20ms);
  }
  wire::Hello other = TicketHello(Claims("u2"));
  other.port_hint = {port};
  auto w2 = Ask(other);
  ASSERT_TRUE(w2.ok() && w2->error.empty()) << w2->error;
  // The hint is no claim: within the grace of u1 the port is not usable for u2, who gets another
  // run without an error.
  EXPECT_NE((*w2->ports)[0], port);
  ticket::Claims c3 = Claims("u1");
  c3.lim = 1;
  wire::Hello back = TicketHello(c3);
  back.port_hint = {port};
  auto w3 = Ask(back);
  ASSERT_TRUE(w3.ok() && w3->error.empty()) << w3->error;
  // Back in time, u1 is let through the grace, and the limit of one session allows it because the
  // first session has ended.
  EXPECT_EQ((*w3->ports)[0], port);
}

TEST_F(TicketTest, RateLimitsFollowTheTicket) {
  StartServer(TicketConfig());
  struct Case {
    int64_t rate;
    bool limited;
  };
  // Zero and negative rates both mean no limit. A positive one sets a limiter for each direction.
  for (Case tc : {Case{0, false}, Case{-5, false}, Case{10000, true}}) {
    SCOPED_TRACE(tc.rate);
    // An account per rate, because the sessions of earlier cases are still open and the loop below
    // picks its own by user name.
    ticket::Claims c = Claims("rate-" + std::to_string(tc.rate));
    c.rate = tc.rate;
    auto w = Ask(TicketHello(c));
    ASSERT_TRUE(w.ok() && w->error.empty()) << w->error;
    server_->node().sessions().ForEach([&](const SessionInfo& info) {
      if (info.user != c.sub) return;
      ASSERT_TRUE(info.sess);
      EXPECT_EQ(info.sess->up != nullptr, tc.limited);
      EXPECT_EQ(info.sess->down != nullptr, tc.limited);
      if (tc.limited) {
        EXPECT_EQ(info.sess->down->Rate(), 10000);
      }
    });
  }
}

// Connections that never send Hello hold pending slots: 64 per address, 512 in all.
TEST_F(RelayTest, UnauthenticatedConnectionLimits) {
  StartServer(BaseConfig());
  // Slots are held until Hello; 513 handshakes may take longer than 5 s under sanitizers.
  NodePeer::SetHelloTimeout(server_->node(), 120000ms);
  auto remote = quic::Address::Parse(server_->Addr());
  ASSERT_TRUE(remote.ok());
  quic::ClientConfig cc;
  cc.alpn = "pellmora/1";
  cc.handshake_timeout = 10s;
  cc.idle_timeout = 30s;
  // Accepts the certificate unseen; this test is about counting connections, and no Hello is sent
  // over them.
  cc.verify_peer = [](std::span<const uint8_t>) { return base::Error(); };

  // One transport and one thread per source address; each dials its connections at once.
  struct Source {
    int index;
    // Outlives the transport's thread, which may still be inside a post to it when run() ends.
    asio::io_context io{1};
    quic::Transport transport;
    std::vector<quic::Connection> conns;
    int errors = 0;
  };
  std::vector<std::unique_ptr<Source>> sources;
  std::mutex sources_mu;
  auto dial = [&](int index, int count) {
    auto src = std::make_unique<Source>();
    src->index = index;
    auto t = quic::Transport::Open(quic::Address{"127.0.0." + std::to_string(index + 1), 0});
    EXPECT_TRUE(t.ok()) << t.error().Message();
    if (!t.ok()) return;
    src->transport = *t;
    for (int i = 0; i < count; i++) {
      // The coroutine gets what it needs as parameters, which its frame keeps. Captures would be
      // gone with the temporary lambda once the first wait suspends it.
      asio::co_spawn(
          src->io,
          [](Source* s, quic::Address r, quic::ClientConfig cc) -> asio::awaitable<void> {
            auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
            auto c = co_await s->transport.Dial(ctx, r, cc);
            cancel();
            if (c.ok()) {
              // Needs no lock: the dials of one source run on the single thread that is inside
              // io.run().
              s->conns.push_back(*c);
            } else {
              s->errors++;
            }
          }(src.get(), *remote, cc),
          asio::detached);
    }
    // Returns when the last dial of this source has finished; the lock after it protects the list
    // that the threads share.
    src->io.run();
    std::lock_guard lock(sources_mu);
    sources.push_back(std::move(src));
  };
  auto refused = [](const quic::Connection& c) {
    // The relay refuses after the handshake, so such a dial counts as successful and the refusal
    // shows later as a close from the remote side with code 1 and this reason.
    auto* app = base::As<quic::ApplicationError>(c.CloseError());
    return app && app->remote() && app->code() == 1 &&
           app->reason() == "too many unauthenticated connections";
  };
  auto count_refused = [&](int index) {
    int n = 0;
    for (auto& s : sources) {
      // An index below zero counts across the sources; otherwise just the one with that index.
      if (index >= 0 && s->index != index) continue;
      for (auto& c : s->conns) n += refused(c);
    }
    return n;
  };
  auto pending_all = [&] { return server_->node().admission().PendingAll(); };

  // Waits (bounded) until the relay has taken in the handshakes that completed.
  auto settle = [&](int pending, int refused) {
    // Gives up after about 5 s without failing by itself; the checks after each call report
    // numbers that are still wrong.
    for (int i = 0; i < 500 && (pending_all() != pending || count_refused(-1) != refused); i++) {
      std::this_thread::sleep_for(10ms);
    }
  };

  // 65 from one address: exactly one is refused.
  dial(0, 65);
  settle(64, 1);
  EXPECT_EQ(sources[0]->errors, 0);
  EXPECT_EQ(count_refused(0), 1);
  EXPECT_EQ(pending_all(), 64);
  // 7 more addresses with 64 each fill 512; one more from a ninth address is refused.
  {
    // 7 times 64 is 448, and with the 64 already waiting that makes 512. The threads are joined
    // before the list is read again, so the counting does without the lock.
    std::vector<std::thread> threads;
    for (int a = 1; a <= 7; a++) threads.emplace_back(dial, a, 64);
    for (auto& t : threads) t.join();
  }
  settle(512, 1);
  dial(8, 1);
  settle(512, 2);
  // The ninth address had no connection of its own before, so its refusal can come only from the
  // limit over all addresses.
  EXPECT_EQ(count_refused(-1), 2);
  EXPECT_EQ(count_refused(8), 1);
  EXPECT_EQ(pending_all(), 512);

  for (auto& s : sources) {
    for (auto& c : s->conns) c.CloseWithError(0, "done");
  }
  // Their slots come back once the relay sees them go.
  for (int i = 0; i < 300 && pending_all() != 0; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pending_all(), 0);
  // The entries for the addresses are gone as well, not merely counted down to zero.
  EXPECT_EQ(server_->node().admission().PendingAddresses(), 0u);
  for (auto& s : sources) s->transport.Close();
}

}  // namespace
}  // namespace pellmora::relay

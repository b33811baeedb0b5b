/*
 * Drives the hosting client against a real relay started in the same process, with plain UDP
 * sockets on loopback in the players' place. The fixture writes a certificate, starts the relay
 * with it and gives tests a client whose room is already open. A test then sends bytes from a
 * player to the room's port, reads them at the host and sends an answer back. Payloads follow a
 * seeded pattern, so a reordered or mixed-up message fails the comparison, and the relay's session
 * count shows what happened on its side.
 */
#include "testing/rfchost/rfchost.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/server/relay/node.h"
#include "internal/server/relay/server.h"
#include "internal/shared/fleet/pin.h"
#include "internal/shared/wire/datagram.h"
#include "testing/relayclient/test_cert.h"

namespace pellmora::rfchost {
namespace {

using namespace std::chrono_literals;

const std::string kToken(32, 'k');

class DiscardSink : public base::LogSink {
 public:
  void Write(const base::Record&) override {}
};

// A player's UDP socket on loopback.
class Player {
 public:
  Player() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = Loopback(0);
    bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  }
  ~Player() { close(fd_); }
  uint16_t port() const {
    sockaddr_in sa{};
    socklen_t len = sizeof(sa);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
  }
  // Returns void because ASSERT_EQ needs that; a failure leaves this helper but not the test that
  // called it.
  void SendTo(uint16_t port, const std::vector<uint8_t>& data) {
    sockaddr_in sa = Loopback(port);
    ASSERT_EQ(
        sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)),
        static_cast<ssize_t>(data.size()));
  }
  // The next datagram and the port it came from; nullopt after timeout.
  std::optional<std::pair<uint16_t, std::vector<uint8_t>>> Recv(std::chrono::milliseconds t) {
    pollfd p{fd_, POLLIN, 0};
    // poll gives 0 on time-out and -1 on error, and both end as nullopt. A limit of 0 ms only
    // looks at what has already arrived.
    if (poll(&p, 1, static_cast<int>(t.count())) != 1) return std::nullopt;
    std::vector<uint8_t> buf(65536);
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    buf.resize(n);
    return std::make_pair(ntohs(from.sin_port), buf);
  }

 private:
  static sockaddr_in Loopback(uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    return sa;
  }
  int fd_;
};

// Byte i is seed + 7 * i modulo 256: seed 250 gives 250, 1, 8. Each 1000-byte fragment starts 88
// further along than the one before (7000 modulo 256), so fragments joined in the wrong order
// change the result.
std::vector<uint8_t> Payload(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

class RfchostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A folder of its own: the test program has the same pid in every suite on the machine.
    std::string tmpl = (std::filesystem::temp_directory_path() / "rfchost-test-XXXXXX").string();
    // mkdtemp replaces the X's inside tmpl itself, so tmpl holds the real folder name afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr) << tmpl;
    dir_ = tmpl;
    ASSERT_FALSE(relayclient::WriteTestCert(dir_.string(), 24h, &cert_));
    relay::Config c;
    c.listen = "127.0.0.1:0";
    c.token = kToken;
    c.public_ips = {{"127.0.0.1", "127.0.0.1"}};
    c.cert_file = cert_.cert_file;
    c.key_file = cert_.key_file;
    // A random even-aligned window below the ephemeral range, so parallel runs rarely meet.
    std::random_device rd;
    // The draw gives an even start from 20000 to 30998 and the window spans 1000 ports, so the
    // highest port possible is 31997.
    c.port_min = static_cast<uint16_t>(20000 + (rd() % 5500) * 2);
    c.port_max = static_cast<uint16_t>(c.port_min + 999);
    auto s =
        relay::Server::Start(base::Context::Background(),
                             base::Logger(std::make_shared<DiscardSink>(), base::Level::kError), c);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    relay_ = std::move(*s);
  }
  void TearDown() override {
    // Stops the relay before the folder with its certificate and key goes away.
    relay_.reset();
    std::filesystem::remove_all(dir_);
  }

  // A client holding a room of one shard, whose port goes to *port.
  std::unique_ptr<Client> OpenRoom(uint16_t* port, std::shared_ptr<Group> group = nullptr) {
    auto c = Client::Dial(relay_->Addr(), cert_.fingerprint, 5s, std::move(group));
    // ASSERT macros need a void function, so this helper uses EXPECT and returns nullptr on
    // failure, which callers must check.
    EXPECT_TRUE(c.ok()) << c.error().Message();
    if (!c.ok()) return nullptr;
    wire::Hello h;
    h.token = kToken;
    h.shards = std::vector<std::string>{"Master"};
    auto w = (*c)->Hello(h);
    EXPECT_TRUE(w.ok()) << w.error().Message();
    if (!w.ok()) return nullptr;
    // A refusal arrives as a successful Hello whose Welcome carries an error text, so it needs a
    // check apart from w.ok().
    EXPECT_TRUE(w->error.empty()) << w->error;
    if (!w->ports || w->ports->size() != 1) return nullptr;
    *port = (*w->ports)[0];
    return std::move(*c);
  }

  // Polls (bounded) until the relay holds n sessions.
  bool WaitSessions(size_t n) {
    // 500 tries 10 ms apart, so about 5 s of waiting. The relay learns of a close only when the
    // packet reaches it, so a single look could come too early.
    for (int i = 0; i < 500; i++) {
      if (relay_->node().sessions().Count() == n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::filesystem::path dir_;
  relayclient::TestCert cert_;
  std::unique_ptr<relay::Server> relay_;
};

TEST_F(RfchostTest, ForwardsEverySizeBothWaysAndCloses) {
  uint16_t port = 0;
  auto host = OpenRoom(&port);
  ASSERT_TRUE(host);

  struct Case {
    const char* name;
    size_t size;
  };
  // The largest payload is 66 fragments: more than the first congestion window lets out at once.
  const Case cases[] = {{"one byte", 1},
                        {"one whole fragment", 1000},
                        {"two fragments", 1001},
                        {"three fragments", 3000},
                        {"largest UDP payload", wire::kMaxUDPPayload}};
  Player alice;
  uint64_t alice_peer = 0;
  uint64_t fragments = 0;
  uint8_t seed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto up = Payload(c.size, ++seed);
    alice.SendTo(port, up);
    auto m = host->Receive(5s);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->route, 0);
    EXPECT_EQ(m->data, up);
    if (alice_peer == 0) alice_peer = m->peer;
    EXPECT_EQ(m->peer, alice_peer);

    const auto down = Payload(c.size, ++seed);
    ASSERT_FALSE(host->Send(0, m->peer, down));
    auto back = alice.Recv(5s);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->first, port);
    EXPECT_EQ(back->second, down);
    // Counts one direction only. Each size travels once up and once down, so sent and received
    // must both reach 1 + 1 + 2 + 3 + 66 = 73.
    fragments += wire::FragmentCount(c.size);
  }
  const ConnectionStats st = host->Stats();
  EXPECT_EQ(st.datagrams_received, fragments);
  EXPECT_EQ(st.datagrams_sent, fragments);
  EXPECT_EQ(st.datagrams_send_dropped, 0u);
  EXPECT_EQ(st.datagrams_receive_dropped, 0u);
  EXPECT_GT(host->TransportStats().packets_received, 0u);

  // A second player is a second peer and gets only its own answers.
  Player bob;
  bob.SendTo(port, Payload(10, 1));
  auto mb = host->Receive(5s);
  ASSERT_TRUE(mb.has_value());
  EXPECT_NE(mb->peer, alice_peer);
  ASSERT_FALSE(host->Send(0, mb->peer, Payload(20, 2)));
  ASSERT_FALSE(host->Send(0, alice_peer, Payload(8, 3)));
  auto to_bob = bob.Recv(5s);
  ASSERT_TRUE(to_bob.has_value());
  EXPECT_EQ(to_bob->second, Payload(20, 2));
  auto to_alice = alice.Recv(5s);
  ASSERT_TRUE(to_alice.has_value());
  EXPECT_EQ(to_alice->second, Payload(8, 3));

  // Closing reaches the relay, which ends the session at once instead of at its idle time-out.
  ASSERT_EQ(relay_->node().sessions().Count(), 1u);
  host->Close();
  EXPECT_TRUE(WaitSessions(0));
  // An Error converts to true when it holds a failure: after Close, Err() gives a reason and Send
  // refuses.
  EXPECT_TRUE(host->Err());
  EXPECT_TRUE(host->Send(0, alice_peer, Payload(1, 0)));
}

TEST_F(RfchostTest, GroupCarriesSeveralClientsOnOneSocket) {
  auto group = Group::Open();
  ASSERT_TRUE(group.ok()) << group.error().Message();
  struct Room {
    uint16_t port = 0;
    std::unique_ptr<Client> host;
    Player player;
  };
  std::array<Room, 3> rooms;
  for (Room& r : rooms) {
    r.host = OpenRoom(&r.port, *group);
    ASSERT_TRUE(r.host);
  }
  // Each room's traffic reaches its own host and player only.
  auto round = [&](std::span<Room> live, uint8_t seed) {
    // All players send before any host reads, so packets of every live room share the socket at
    // once and one handed to the wrong connection would show.
    for (size_t i = 0; i < live.size(); i++)
      live[i].player.SendTo(live[i].port, Payload(1500, seed + i));
    for (size_t i = 0; i < live.size(); i++) {
      SCOPED_TRACE(testing::Message() << "room " << i);
      auto m = live[i].host->Receive(5s);
      ASSERT_TRUE(m.has_value());
      EXPECT_EQ(m->data, Payload(1500, seed + i));
      ASSERT_FALSE(live[i].host->Send(0, m->peer, Payload(700, seed + i)));
      auto back = live[i].player.Recv(5s);
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(back->first, live[i].port);
      EXPECT_EQ(back->second, Payload(700, seed + i));
      // Nothing may be left over: an extra message here would belong to another room or be a
      // duplicate.
      EXPECT_FALSE(live[i].host->Receive(0ms).has_value());
    }
  };
  round(rooms, 10);
  EXPECT_EQ(rooms[0].host->TransportStats().packets_received, (*group)->Stats().packets_received);

  // One client closing leaves the others' connections on the shared socket working.
  rooms[0].host->Close();
  EXPECT_TRUE(WaitSessions(rooms.size() - 1));
  // Skips the closed room, so index 0 now means rooms[1]; seeds 20 and 21 differ from the first
  // round's 10 to 12.
  round(std::span<Room>(rooms).subspan(1), 20);
}

TEST_F(RfchostTest, DialFailures) {
  relayclient::TestCert other;
  // A subfolder keeps the second certificate from overwriting the files the relay was started
  // with.
  std::filesystem::create_directories(dir_ / "other");
  ASSERT_FALSE(relayclient::WriteTestCert((dir_ / "other").string(), 24h, &other));
  auto c = Client::Dial(relay_->Addr(), other.fingerprint, 5s);
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(base::Is(c.error(), fleet::ErrFingerprintMismatch)) << c.error().Message();
  EXPECT_EQ(relay_->node().sessions().Count(), 0u);

  // A peer that never answers: the dial gives up at its limit.
  Player silent;
  const auto start = std::chrono::steady_clock::now();
  // The bound but silent port takes the dial's packets without an ICMP refusal, so the 300 ms
  // limit has to end the dial; the 3 s bound leaves room for a slow machine.
  c = Client::Dial("127.0.0.1:" + std::to_string(silent.port()), cert_.fingerprint, 300ms);
  ASSERT_FALSE(c.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(silent.Recv(0ms).has_value()) << "the dial sent nothing";
}

}  // namespace
}  // namespace pellmora::rfchost

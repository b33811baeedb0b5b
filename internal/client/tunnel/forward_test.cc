// Game datagrams both ways through a real relay node on loopback: player socket -> relay public
// port (127.0.0.2) -> tunnel -> game socket on 127.0.0.1 at the same port number, and back.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <filesystem>
#include <random>
#include <thread>

#include "internal/client/tunnel/session_impl.h"
#include "internal/client/tunnel/test_util.h"
#include "internal/client/tunnel/tunnel.h"
#include "internal/server/relay/connect_proxy.h"
#include "internal/server/relay/server.h"
#include "testing/loadcheck/load_check.h"
#include "testing/relayclient/test_cert.h"
#include "testing/udphop/udp_hop.h"

namespace pellmora::tunnel {
namespace {

using namespace std::chrono_literals;

// The token of both the relay and TunnelConfig(), so a session is authorized unless a test
// replaces it.
const std::string kToken(32, 't');

// Port 0 lets the kernel pick a free port. A failed bind gives -1, which GameEcho passes on
// through ok().
int UdpSocket(const char* ip, uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, ip, &sa.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    close(fd);
    return -1;
  }
  // Asks for 4 MiB so that a burst waits in the kernel while the reader is busy; the system may
  // grant less.
  int big = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
  return fd;
}

// A datagram that cannot be sent simply counts as lost, and the callers retry or tally what comes
// back.
void SendTo(int fd, const char* ip, uint16_t port, const std::vector<uint8_t>& data) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, ip, &sa.sin_addr);
  sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
}

// Waits up to t for one datagram. An empty datagram gives an empty vector, while a timeout or an
// error gives nullopt, so the size 0 case can be told from silence.
std::optional<std::vector<uint8_t>> Recv(int fd, std::chrono::milliseconds t,
                                         sockaddr_in* from = nullptr) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(t.count())) != 1) return std::nullopt;
  // An IPv4 UDP payload is at most 65507 bytes, so this size does not truncate one.
  std::vector<uint8_t> buf(65536);
  sockaddr_in sa{};
  socklen_t len = sizeof(sa);
  ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&sa), &len);
  if (n < 0) return std::nullopt;
  if (from) *from = sa;
  buf.resize(n);
  return buf;
}

// The game: answers every datagram with the same bytes, on 127.0.0.1 at a room port; with
// only_stamped, like a real game, it ignores datagrams that are not its players' (stamped ones).
class GameEcho {
 public:
  // The thread starts in the constructor's body, after the members are initialized, because it
  // reads stop_ and fd_ at once.
  explicit GameEcho(uint16_t port, bool only_stamped = false)
      : fd_(UdpSocket("127.0.0.1", port)), only_stamped_(only_stamped) {
    thread_ = std::thread([this] {
      std::vector<uint8_t> buf(65536);
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The 50 ms limit bounds how long the destructor waits for the thread to see stop_.
        if (poll(&p, 1, 50) != 1) continue;
        // Everything waiting, then poll again: a game keeps up with its players.
        for (;;) {
          sockaddr_in from{};
          socklen_t len = sizeof(from);
          ssize_t n = recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &len);
          // MSG_DONTWAIT makes recvfrom fail once the socket is drained, which leads back to the
          // outer poll.
          if (n < 0) break;
          // Counted before the stamp check, so received() includes datagrams that get no answer.
          received_++;
          std::span<const uint8_t> got(buf.data(), static_cast<size_t>(n));
          if (only_stamped_ && !loadcheck::Read(got)) continue;
          sendto(fd_, got.data(), got.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof(from));
        }
      }
    });
  }
  // The join must come before the close, or the thread could still poll a descriptor that is
  // closed or already reused.
  ~GameEcho() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  int received() const { return received_; }

 private:
  int fd_;
  bool only_stamped_;
  std::atomic<bool> stop_{false};
  std::atomic<int> received_{0};
  std::thread thread_;
};

// Bytes step by 13 modulo 256; seed 5 gives 5, 18, 31. As 13 is odd, the pattern repeats only
// after 256 bytes, so a piece put at the wrong offset shows unless the shift is a multiple of 256.
std::vector<uint8_t> Payload(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(seed + i * 13);
  return v;
}

// Gives each test its own folder and certificate, and a relay on request. server_ must be filled
// before TunnelConfig() is called, because the relay's address is known only once it listens.
class ForwardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A folder of its own: the test program has the same pid in every suite on the machine.
    std::string tmpl = (std::filesystem::temp_directory_path() / "tunnel-forward-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters in place, so dir_ can be set only
    // afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr) << tmpl;
    dir_ = tmpl;
    ASSERT_FALSE(relayclient::WriteTestCert(dir_.string(), 24h, &cert_));
  }
  void TearDown() override {
    // The relay goes first, while its certificate and key files still exist.
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  void StartRelay(int64_t max_sessions = 0) {
    relay::Config c;
    c.listen = "127.0.0.1:0";
    c.token = kToken;
    c.public_ips = {{"127.0.0.2", "127.0.0.2"}};
    c.cert_file = cert_.cert_file;
    c.key_file = cert_.key_file;
    c.node_id = "node-t";
    c.max_sessions = max_sessions;
    std::random_device rd;
    // An even start from 20000 to 29998 with 500 ports in the range. The random start makes a
    // clash with another run on the same machine less likely.
    c.port_min = static_cast<uint16_t>(20000 + (rd() % 5000) * 2);
    c.port_max = static_cast<uint16_t>(c.port_min + 499);
    auto s = relay::Server::Start(base::Context::Background(), {}, std::move(c));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    server_ = std::move(*s);
  }

  Config TunnelConfig() {
    Config c;
    c.address = server_->Addr();
    c.token = kToken;
    c.fingerprint = cert_.fingerprint;
    // Two shards mean two room ports: index 0 belongs to Master and index 1 to Caves.
    c.shards = {"Master", "Caves"};
    return c;
  }

  std::filesystem::path dir_;
  relayclient::TestCert cert_;
  std::unique_ptr<relay::Server> server_;
};

// Takes one session through echo, counters, pause, resume and close. The same player socket is
// used throughout, since the peer counts depend on its address staying the same.
TEST_F(ForwardTest, FragmentedDatagramsBothWaysPauseAndResume) {
  StartRelay();
  auto s = Start(base::Context::Background(), {}, TunnelConfig());
  ASSERT_TRUE(s.ok()) << s.error().Message();
  Session& session = **s;
  EXPECT_EQ(session.PublicIP(), "127.0.0.2");
  ASSERT_EQ(session.Ports().size(), 2u);
  GameEcho master(session.Ports()[0]), caves(session.Ports()[1]);
  ASSERT_TRUE(master.ok() && caves.ok());

  int player = UdpSocket("127.0.0.1", 0);
  // Runs from an empty datagram to the largest IPv4 UDP payload: 65535 less 20 bytes of IP header
  // and 8 of UDP header.
  const size_t sizes[] = {0, 1, 1000, 1001, 1400, 65507};
  uint64_t packets = 0, bytes = 0;
  for (size_t route = 0; route < 2; route++) {
    for (size_t n : sizes) {
      SCOPED_TRACE(testing::Message() << "route " << route << " size " << n);
      // Adding the route to the seed makes the two routes carry different bytes at the same size
      // above 0, so a mix-up would show.
      auto data = Payload(n, static_cast<uint8_t>(n + route));
      sockaddr_in from{};
      std::optional<std::vector<uint8_t>> back;
      // The first datagrams of a new room may race the relay's readiness: retry a few times.
      for (int attempt = 0; attempt < 3 && !back; attempt++) {
        SendTo(player, "127.0.0.2", session.Ports()[route], data);
        back = Recv(player, 2s, &from);
      }
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(*back, data);
      // The answer must come from the port that the player sent to; a player with a connected
      // socket would not receive it otherwise.
      EXPECT_EQ(ntohs(from.sin_port), session.Ports()[route]);
      packets++;
      bytes += n;
    }
  }
  tunnel::Stats st = session.Stats();
  // A lower bound, since retried datagrams are counted by the session but not by this loop.
  EXPECT_GE(st.packets_in, packets);
  EXPECT_GE(st.bytes_in, bytes);
  EXPECT_GE(st.packets_out, packets);
  EXPECT_EQ(st.peers, 2);  // one remote player on each route
  EXPECT_TRUE(st.last_activity.has_value());

  // Datagram numbers toward the relay count every game answer, from 1.
  EXPECT_EQ(session.impl().message.load(), st.packets_out);

  // Paused: no loopback socket, nothing reaches the game.
  ASSERT_FALSE(session.SetForwarding(false));
  EXPECT_EQ(session.Stats().peers, 0);
  // Read after the pause took effect. The 500 ms wait below also gives a wrongly forwarded
  // datagram time to reach the game before the counts are compared.
  int before = master.received();
  SendTo(player, "127.0.0.2", session.Ports()[0], Payload(10, 1));
  EXPECT_FALSE(Recv(player, 500ms).has_value());
  EXPECT_EQ(master.received(), before);

  // Resumed: traffic flows again.
  ASSERT_FALSE(session.SetForwarding(true));
  auto data = Payload(1200, 9);
  std::optional<std::vector<uint8_t>> back;
  for (int attempt = 0; attempt < 3 && !back; attempt++) {
    SendTo(player, "127.0.0.2", session.Ports()[0], data);
    back = Recv(player, 2s);
  }
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, data);
  close(player);

  EXPECT_FALSE(session.Close());
  // A close asked for on this side is not a failure, so Err() stays empty.
  EXPECT_FALSE(session.Err());
}

// Drives the expiry by hand with invented times instead of waiting for two minutes.
TEST_F(ForwardTest, IdlePeersAreForgotten) {
  StartRelay();
  auto s = Start(base::Context::Background(), {}, TunnelConfig());
  ASSERT_TRUE(s.ok()) << s.error().Message();
  Session& session = **s;
  GameEcho master(session.Ports()[0]);
  int player = UdpSocket("127.0.0.1", 0);
  SendTo(player, "127.0.0.2", session.Ports()[0], Payload(5, 5));
  // The echo proves that the peer exists before its last use is read below.
  ASSERT_TRUE(Recv(player, 2s).has_value());
  close(player);
  ASSERT_EQ(session.Stats().peers, 1);
  auto& impl = session.impl();
  int64_t used;
  {
    // The block releases the lock before the expiry below works on the same map.
    std::lock_guard lock(impl.mu);
    used = impl.peers.begin()->second->last_used.load();
  }
  // Silent for 119 s at the tick: kept; for 121 s: closed.
  const int64_t s119 = std::chrono::nanoseconds(119s).count();
  const int64_t s121 = std::chrono::nanoseconds(121s).count();
  const int64_t idle = std::chrono::nanoseconds(internal::kPeerIdle).count();
  // The argument is a cutoff, the supposed time of the tick less the idle time. With an idle time
  // of 120 s it lies 1 s before the last use here, so the peer stays; in the second call it lies 1
  // s after, and the peer goes.
  impl.RunOnIo([&] { impl.ExpirePeersBefore(used + s119 - idle); });
  EXPECT_EQ(session.Stats().peers, 1);
  impl.RunOnIo([&] { impl.ExpirePeersBefore(used + s121 - idle); });
  EXPECT_EQ(session.Stats().peers, 0);
}

// Covers a wrong token, a full relay and a relay that stops. With room for one session, the second
// good Start is refused only while the first is alive, so s has to stay in scope.
TEST_F(ForwardTest, RelayEndsAndRefuses) {
  StartRelay(/*max_sessions=*/1);
  Config bad = TunnelConfig();
  bad.token = "not the token";
  auto refused = Start(base::Context::Background(), {}, bad);
  ASSERT_FALSE(refused.ok());
  // Asserted because the next line dereferences the pointer, which is null when the error is of
  // another type.
  ASSERT_NE(base::As<RejectError>(refused.error()), nullptr);
  EXPECT_EQ(base::As<RejectError>(refused.error())->Code(), "auth");

  auto s = Start(base::Context::Background(), {}, TunnelConfig());
  ASSERT_TRUE(s.ok()) << s.error().Message();
  auto full = Start(base::Context::Background(), {}, TunnelConfig());
  ASSERT_FALSE(full.ok());
  ASSERT_NE(base::As<RejectError>(full.error()), nullptr);
  EXPECT_TRUE(base::As<RejectError>(full.error())->Retryable());
  EXPECT_EQ(full.error().Message(), "中转节点已满，暂时无法分配房间");

  // "server stopping" is a relay close, but neither of the two special ones.
  server_->Close();
  // The close has to travel to the tunnel, so Err() is read only after Done() has fired.
  ASSERT_TRUE((*s)->Done().WaitFor(5s));
  base::Error err = (*s)->Err();
  EXPECT_TRUE(base::Is(err, ErrRelayClosed)) << err.Message();
  EXPECT_FALSE(base::Is(err, ErrPausedTooLong));
  EXPECT_FALSE(base::Is(err, ErrClosedByAdministrator));
  EXPECT_EQ((*s)->SetForwarding(false).Message(), "relay session is closed");
}

// Uses the steady clock, so a later stamp is not smaller than an earlier one even if the system
// time is changed.
int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Players that send stamped datagrams to room ports at a fixed rate and tally the echoes that
// come back: each must be intact, their own, and arrive once.
class Players {
 public:
  struct Sender {
    uint16_t port;
    size_t bytes;
  };
  // Opens one socket per sender at the same index, and that index is also the player number in the
  // stamps. next_seq_ allows at most 64 senders, and rate must be above 0.
  Players(std::vector<Sender> senders, int rate) : senders_(std::move(senders)), rate_(rate) {
    for (size_t i = 0; i < senders_.size(); i++) fds_.push_back(UdpSocket("127.0.0.1", 0));
  }
  ~Players() {
    for (int fd : fds_) close(fd);
  }

  // Sends for the duration, then collects echoes for `settle` more; returns the summed tally.
  loadcheck::Tally Run(std::chrono::milliseconds duration, std::chrono::milliseconds settle,
                       uint64_t* sent_out) {
    // A thread writes only its own slot of these vectors and of next_seq_, so no lock is needed;
    // the sums below wait for the joins.
    std::vector<loadcheck::Tally> tallies(senders_.size());
    std::vector<uint64_t> sent(senders_.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < senders_.size(); i++) {
      // The index is captured by value because the loop variable moves on. The locals captured by
      // reference outlive the threads, which are joined before the function returns.
      threads.emplace_back([&, i] {
        std::vector<uint8_t> buf(senders_[i].bytes), in(65536);
        const auto start = std::chrono::steady_clock::now();
        // A rate of 250 gives a gap of 4,000,000 ns, or 4 ms.
        const auto gap = std::chrono::nanoseconds(1'000'000'000 / rate_);
        auto next = start;
        for (;;) {
          auto now = std::chrono::steady_clock::now();
          bool sending = now - start < duration;
          if (!sending && now - start > duration + settle) break;
          if (sending && now >= next) {
            loadcheck::Fill(buf, {static_cast<uint32_t>(i), next_seq_[i]++, SteadyNanos()});
            SendTo(fds_[i], "127.0.0.2", senders_[i].port, buf);
            sent[i]++;
            // Steps from the planned time and not from now, so a thread that fell behind sends
            // back to back until it has caught up and the average rate holds.
            next += gap;
            continue;
          }
          pollfd p{fds_[i], POLLIN, 0};
          // Waits for at most 1 ms, so the thread soon looks again whether a datagram is due.
          if (poll(&p, 1, 1) != 1) continue;
          ssize_t n = recv(fds_[i], in.data(), in.size(), 0);
          if (n >= 0) {
            tallies[i].Note(static_cast<uint32_t>(i),
                            std::span<const uint8_t>(in.data(), static_cast<size_t>(n)));
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    loadcheck::Tally all;
    *sent_out = 0;
    for (size_t i = 0; i < senders_.size(); i++) {
      all.Add(tallies[i]);
      *sent_out += sent[i];
    }
    return all;
  }

  // Stamped datagrams from player i until an intact echo of one of them comes back; false when
  // none did before the deadline.
  bool RoundTrip(size_t i, std::chrono::steady_clock::time_point deadline) {
    std::vector<uint8_t> buf(senders_[i].bytes), in(65536);
    loadcheck::Tally t;
    // Marks where this call begins, so late echoes from an earlier run do not count as success.
    const uint64_t first = next_seq_[i];
    while (std::chrono::steady_clock::now() < deadline) {
      uint64_t seq = next_seq_[i]++;
      loadcheck::Fill(buf, {static_cast<uint32_t>(i), seq, SteadyNanos()});
      SendTo(fds_[i], "127.0.0.2", senders_[i].port, buf);
      // Listens for 50 ms after a send and then tries again with a new number.
      auto until = std::chrono::steady_clock::now() + 50ms;
      while (std::chrono::steady_clock::now() < until) {
        pollfd p{fds_[i], POLLIN, 0};
        if (poll(&p, 1, 10) != 1) continue;
        ssize_t n = recv(fds_[i], in.data(), in.size(), 0);
        if (n < 0) continue;
        auto st = t.Note(static_cast<uint32_t>(i),
                         std::span<const uint8_t>(in.data(), static_cast<size_t>(n)));
        // An echo of any attempt made in this call will do, not just the latest, since an earlier
        // one proves the path just as well.
        if (st && st->seq >= first && st->seq <= seq) return true;
      }
    }
    return false;
  }

 private:
  std::vector<Sender> senders_;
  int rate_;
  std::vector<int> fds_;
  // Kept across Run and RoundTrip, so a number is not used twice and an honest echo is not taken
  // for a duplicate.
  std::array<uint64_t, 64> next_seq_{};
};

// Garbage datagrams blasted at one address from a few threads while it lives.
class Flood {
 public:
  Flood(const char* ip, uint16_t port, int threads) {
    for (int t = 0; t < threads; t++) {
      // ip is captured as a pointer, so its text must outlive the threads; the tests pass string
      // literals.
      threads_.emplace_back([this, ip, port, t] {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        inet_pton(AF_INET, ip, &sa.sin_addr);
        // The seed depends only on the thread index and the port, so the garbage starts the same
        // in each run.
        std::mt19937_64 rng(static_cast<uint64_t>(t) * 7919 + port);
        std::vector<uint8_t> buf(1200);
        for (auto& b : buf) b = static_cast<uint8_t>(rng());
        while (!stop_) {
          // With a 1200-byte buffer the remainder is 0 to 1179, which gives lengths from 20 to
          // 1199.
          size_t n = 20 + rng() % (buf.size() - 20);
          buf[0] = static_cast<uint8_t>(rng());
          // A full send buffer drops the datagram instead of blocking, so the thread gets back to
          // stop_ quickly.
          sendto(fd, buf.data(), n, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
        }
        close(fd);
      });
    }
  }
  ~Flood() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// Checks delivery under steady play: losses are tolerated up to a point, but a damaged,
// misdirected or repeated echo is not.
TEST_F(ForwardTest, EightPlayersBothRoutesArriveIntactOnce) {
  StartRelay();
  auto s = Start(base::Context::Background(), {}, TunnelConfig());
  ASSERT_TRUE(s.ok()) << s.error().Message();
  Session& session = **s;
  GameEcho master(session.Ports()[0]), caves(session.Ports()[1]);
  // Four players on each route, small, full-fragment and fragmented datagrams.
  std::vector<Players::Sender> senders;
  const size_t sizes[] = {100, 1000, 1026, 2500};
  // The route follows i % 2 and the size i % 4, so route 0 carries 100 and 1026 bytes and route 1
  // carries 1000 and 2500, with two players for each size.
  for (size_t i = 0; i < 8; i++) senders.push_back({session.Ports()[i % 2], sizes[i % 4]});
  Players players(senders, 250);
  // Proves the path of every player first, so losses while the room starts up do not weigh on the
  // tally.
  for (size_t i = 0; i < senders.size(); i++) {
    ASSERT_TRUE(players.RoundTrip(i, std::chrono::steady_clock::now() + 5s)) << "player " << i;
  }
  uint64_t sent = 0;
  // Eight players at 250 a second for 2 s send about 4000 datagrams; the last second only collects
  // late echoes.
  loadcheck::Tally t = players.Run(2s, 1s, &sent);
  // Read before the checks, so a failure message shows where datagrams were lost.
  quic::ConnectionStats qs = session.impl().conn.Stats();
  SCOPED_TRACE(
      t.Summary(sent) + "; tunnel connection: received " + std::to_string(qs.datagrams_received) +
      ", receive drops " + std::to_string(qs.datagrams_receive_dropped) + ", sent " +
      std::to_string(qs.datagrams_sent) + ", send drops " +
      std::to_string(qs.datagrams_send_dropped) + ", lost " + std::to_string(qs.datagrams_lost) +
      ", queue drops " + std::to_string(session.impl().queue->Dropped()));
  EXPECT_EQ(t.corrupt(), 0u);
  EXPECT_EQ(t.misrouted(), 0u);
  EXPECT_EQ(t.duplicated(), 0u);
  // UDP may lose datagrams, so more than half coming back is enough.
  EXPECT_GT(t.received(), sent / 2);
  EXPECT_FALSE(session.Close());
}

TEST_F(ForwardTest, RecoversWithinASecondAfterAFloodOfBothPorts) {
  StartRelay();
  auto s = Start(base::Context::Background(), {}, TunnelConfig());
  ASSERT_TRUE(s.ok()) << s.error().Message();
  Session& session = **s;
  // Garbage that gets through to the game must not be echoed, or the game would add to the flood
  // by itself.
  GameEcho master(session.Ports()[0], /*only_stamped=*/true);
  Players players({{session.Ports()[0], 1000}}, 2000);
  ASSERT_TRUE(players.RoundTrip(0, std::chrono::steady_clock::now() + 5s));
  auto relay_addr = quic::Address::Parse(server_->Addr());
  ASSERT_TRUE(relay_addr.ok());
  loadcheck::Tally during;
  uint64_t sent = 0;
  {
    // One flood hits the relay's own port and the other the room's public port. Both are stopped
    // and joined at the end of this block, so the recovery checks start after the last garbage was
    // sent.
    Flood at_relay("127.0.0.1", relay_addr->port, 2);
    Flood at_room("127.0.0.2", session.Ports()[0], 2);
    // The player keeps playing through the flood: whatever comes back must be intact.
    during = players.Run(3s, 0ms, &sent);
  }
  EXPECT_EQ(during.corrupt(), 0u) << during.Summary(sent);
  EXPECT_EQ(during.misrouted(), 0u) << during.Summary(sent);
  // Control answers and datagrams flow again within a second.
  session.impl().control_timeout = 1s;
  // Forwarding is already on, so this changes nothing for the room; it serves as a control request
  // that must be answered within the 1 s set above.
  EXPECT_FALSE(session.SetForwarding(true));
  EXPECT_TRUE(players.RoundTrip(0, std::chrono::steady_clock::now() + 1s));
  EXPECT_FALSE(session.Err());
  EXPECT_FALSE(session.Close());
}

// A relay killed and started again at the same address with the same key no longer knows the
// session; its stateless reset ends the session at once as a lost relay.
TEST_F(ForwardTest, RestartedRelayEndsTheSessionAsLost) {
  StartRelay();
  auto relay_addr = quic::Address::Parse(server_->Addr());
  ASSERT_TRUE(relay_addr.ok());
  // The tunnel talks to the hop, so the relay behind it can be swapped while the address the
  // tunnel knows stays the same.
  udphop::Hop hop(relay_addr->port);
  Config c = TunnelConfig();
  c.address = "127.0.0.1:" + std::to_string(hop.Port());
  auto s = Start(base::Context::Background(), {}, c);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  Session& session = **s;
  GameEcho master(session.Ports()[0]);
  Players players({{session.Ports()[0], 100}}, 100);
  ASSERT_TRUE(players.RoundTrip(0, std::chrono::steady_clock::now() + 5s));

  // Moved aside and kept alive, because a relay that shuts down would announce the close, and this
  // test needs it to fall silent. StartRelay then starts a second relay with the same certificate
  // and key files.
  std::unique_ptr<relay::Server> old = std::move(server_);
  StartRelay();
  auto again = quic::Address::Parse(server_->Addr());
  ASSERT_TRUE(again.ok());
  hop.SetServer(again->port);
  // The next packet the tunnel sends (a control request here) meets the new relay.
  session.impl().control_timeout = 5s;
  // Expects an error, since the new relay cannot answer for a session it does not know.
  EXPECT_TRUE(session.SetForwarding(false));
  ASSERT_TRUE(session.Done().WaitFor(2s));
  EXPECT_TRUE(base::Is(session.Err(), ErrRelayLost)) << session.Err().Message();
  session.Close();
  old.reset();
}

}  // namespace
}  // namespace pellmora::tunnel

namespace pellmora::tunnel {
namespace {

// Sends real HTTPS requests through the session's local proxy and the relay, once to an allowed
// host and once to one that is not.
TEST_F(ForwardTest, CurlThroughTheRelaysConnectProxy) {
  // A loopback TLS server stands for the game maker's service, reached by the relay under a
  // public-looking address through its test seam (the relay's target checks stay in force).
  testutil::TlsServer tls(cert_.cert_file, cert_.key_file);
  const uint16_t tls_port = tls.port();
  namespace asio = boost::asio;
  relay::SetConnectSeamForTesting(
      [](base::Context,
         std::string) -> asio::awaitable<base::Result<std::vector<asio::ip::address>>> {
        // Whatever name is asked for resolves to this public address. The second hook then ignores
        // the endpoint it is given and connects to the loopback server.
        co_return std::vector<asio::ip::address>{asio::ip::make_address("93.184.216.34")};
      },
      [tls_port](base::Context,
                 asio::ip::tcp::endpoint) -> asio::awaitable<base::Result<asio::ip::tcp::socket>> {
        asio::ip::tcp::socket s(co_await asio::this_coro::executor);
        // as_tuple returns the error as a value instead of throwing, so a failed connect can
        // become a base error below.
        auto [ec] = co_await s.async_connect({asio::ip::address_v4::loopback(), tls_port},
                                             asio::as_tuple(asio::use_awaitable));
        if (ec) co_return base::NewError(ec.message());
        co_return std::move(s);
      });
  // Built by hand because StartRelay sets no proxy_suffixes. server_ is still filled, as
  // TunnelConfig() and TearDown need it.
  relay::Config c;
  c.listen = "127.0.0.1:0";
  c.token = kToken;
  c.public_ips = {{"127.0.0.2", "127.0.0.2"}};
  c.cert_file = cert_.cert_file;
  c.key_file = cert_.key_file;
  c.proxy_suffixes = {"example.com"};
  std::random_device rd;
  c.port_min = static_cast<uint16_t>(20000 + (rd() % 5000) * 2);
  c.port_max = static_cast<uint16_t>(c.port_min + 499);
  auto srv = relay::Server::Start(base::Context::Background(), {}, std::move(c));
  ASSERT_TRUE(srv.ok()) << srv.error().Message();
  server_ = std::move(*srv);
  auto s = Start(base::Context::Background(), {}, TunnelConfig());
  ASSERT_TRUE(s.ok()) << s.error().Message();

  EXPECT_TRUE(tls.Start(10s)) << "openssl s_server did not start";
  auto curl = [&](const std::string& url) {
    // The first number is the proxy's answer to CONNECT and the second the server's own status.
    // 200 200 means both steps worked, while 502 000 means that the proxy refused and no response
    // from a server followed.
    return testutil::Curl((*s)->ProxyURL(), url, "%{http_connect} %{http_code}");
  };
  EXPECT_EQ(curl("https://lobby.example.com/"), "200 200");
  // The relay refuses a host outside its allow list; the game sees only 502.
  EXPECT_EQ(curl("https://lobby.example.org/"), "502 000");
  // The hooks are set through a free function and not on the server, so they are taken out here
  // before another test in this process starts a relay.
  relay::SetConnectSeamForTesting(nullptr, nullptr);
  EXPECT_FALSE((*s)->Close());
}

}  // namespace
}  // namespace pellmora::tunnel

// Game datagrams both ways through a real relay node on loopback: player socket -> relay public
// port (127.0.0.2) -> tunnel -> game socket on 127.0.0.1 at the same port number, and back.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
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
#include "internal/client/tunnel/tunnel.h"
#include "internal/server/relay/connect_proxy.h"
#include "internal/server/relay/server.h"
#include "testing/relayclient/test_cert.h"

namespace pellmora::tunnel {
namespace {

using namespace std::chrono_literals;

const std::string kToken(32, 't');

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
  int big = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
  return fd;
}

void SendTo(int fd, const char* ip, uint16_t port, const std::vector<uint8_t>& data) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, ip, &sa.sin_addr);
  sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
}

std::optional<std::vector<uint8_t>> Recv(int fd, std::chrono::milliseconds t,
                                         sockaddr_in* from = nullptr) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(t.count())) != 1) return std::nullopt;
  std::vector<uint8_t> buf(65536);
  sockaddr_in sa{};
  socklen_t len = sizeof(sa);
  ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&sa), &len);
  if (n < 0) return std::nullopt;
  if (from) *from = sa;
  buf.resize(n);
  return buf;
}

// The game: answers every datagram with the same bytes, on 127.0.0.1 at a room port.
class GameEcho {
 public:
  explicit GameEcho(uint16_t port) : fd_(UdpSocket("127.0.0.1", port)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        sockaddr_in from{};
        auto d = Recv(fd_, 50ms, &from);
        if (!d) continue;
        received_++;
        sendto(fd_, d->data(), d->size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof(from));
      }
    });
  }
  ~GameEcho() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  int received() const { return received_; }

 private:
  int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<int> received_{0};
  std::thread thread_;
};

std::vector<uint8_t> Payload(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(seed + i * 13);
  return v;
}

class ForwardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("tunnel-forward-" + std::to_string(getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(dir_);
    ASSERT_FALSE(relayclient::WriteTestCert(dir_.string(), 24h, &cert_));
  }
  void TearDown() override {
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
    c.shards = {"Master", "Caves"};
    return c;
  }

  static inline int counter_ = 0;
  std::filesystem::path dir_;
  relayclient::TestCert cert_;
  std::unique_ptr<relay::Server> server_;
};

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
  const size_t sizes[] = {0, 1, 1000, 1001, 1400, 65507};
  uint64_t packets = 0, bytes = 0;
  for (size_t route = 0; route < 2; route++) {
    for (size_t n : sizes) {
      SCOPED_TRACE(testing::Message() << "route " << route << " size " << n);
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
      EXPECT_EQ(ntohs(from.sin_port), session.Ports()[route]);
      packets++;
      bytes += n;
    }
  }
  tunnel::Stats st = session.Stats();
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
  EXPECT_FALSE(session.Err());
}

TEST_F(ForwardTest, IdlePeersAreForgotten) {
  StartRelay();
  auto s = Start(base::Context::Background(), {}, TunnelConfig());
  ASSERT_TRUE(s.ok()) << s.error().Message();
  Session& session = **s;
  GameEcho master(session.Ports()[0]);
  int player = UdpSocket("127.0.0.1", 0);
  SendTo(player, "127.0.0.2", session.Ports()[0], Payload(5, 5));
  ASSERT_TRUE(Recv(player, 2s).has_value());
  close(player);
  ASSERT_EQ(session.Stats().peers, 1);
  auto& impl = session.impl();
  int64_t used;
  {
    std::lock_guard lock(impl.mu);
    used = impl.peers.begin()->second->last_used.load();
  }
  // Silent for 119 s at the tick: kept; for 121 s: closed.
  const int64_t s119 = std::chrono::nanoseconds(119s).count();
  const int64_t s121 = std::chrono::nanoseconds(121s).count();
  const int64_t idle = std::chrono::nanoseconds(internal::kPeerIdle).count();
  impl.RunOnIo([&] { impl.ExpirePeersBefore(used + s119 - idle); });
  EXPECT_EQ(session.Stats().peers, 1);
  impl.RunOnIo([&] { impl.ExpirePeersBefore(used + s121 - idle); });
  EXPECT_EQ(session.Stats().peers, 0);
}

TEST_F(ForwardTest, RelayEndsAndRefuses) {
  StartRelay(/*max_sessions=*/1);
  Config bad = TunnelConfig();
  bad.token = "not the token";
  auto refused = Start(base::Context::Background(), {}, bad);
  ASSERT_FALSE(refused.ok());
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
  ASSERT_TRUE((*s)->Done().WaitFor(5s));
  base::Error err = (*s)->Err();
  EXPECT_TRUE(base::Is(err, ErrRelayClosed)) << err.Message();
  EXPECT_FALSE(base::Is(err, ErrPausedTooLong));
  EXPECT_FALSE(base::Is(err, ErrClosedByAdministrator));
  EXPECT_EQ((*s)->SetForwarding(false).Message(), "relay session is closed");
}

}  // namespace
}  // namespace pellmora::tunnel

namespace pellmora::tunnel {
namespace {

TEST_F(ForwardTest, CurlThroughTheRelaysConnectProxy) {
  // A loopback TLS server stands for the game maker's service, reached by the relay under a
  // public-looking address through its test seam (the relay's target checks stay in force).
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  bind(probe, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  socklen_t len = sizeof(sa);
  getsockname(probe, reinterpret_cast<sockaddr*>(&sa), &len);
  const uint16_t tls_port = ntohs(sa.sin_port);
  close(probe);
  namespace asio = boost::asio;
  relay::SetConnectSeamForTesting(
      [](base::Context,
         std::string) -> asio::awaitable<base::Result<std::vector<asio::ip::address>>> {
        co_return std::vector<asio::ip::address>{asio::ip::make_address("93.184.216.34")};
      },
      [tls_port](base::Context,
                 asio::ip::tcp::endpoint) -> asio::awaitable<base::Result<asio::ip::tcp::socket>> {
        asio::ip::tcp::socket s(co_await asio::this_coro::executor);
        auto [ec] = co_await s.async_connect({asio::ip::address_v4::loopback(), tls_port},
                                             asio::as_tuple(asio::use_awaitable));
        if (ec) co_return base::NewError(ec.message());
        co_return std::move(s);
      });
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

  std::string server_cmd =
      "exec openssl s_server -quiet -www -accept 127.0.0.1:" + std::to_string(tls_port) +
      " -cert " + cert_.cert_file + " -key " + cert_.key_file + " >/dev/null 2>&1";
  pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", server_cmd.c_str(), nullptr);
    _exit(127);
  }
  std::this_thread::sleep_for(500ms);
  auto curl = [&](const std::string& url) {
    std::string cmd = "https_proxy=" + (*s)->ProxyURL() +
                      " curl -sk --max-time 10 -o /dev/null -w '%{http_connect} %{http_code}' " +
                      url + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    char out[64] = {};
    size_t n = p ? fread(out, 1, sizeof(out) - 1, p) : 0;
    if (p) pclose(p);
    return std::string(out, n);
  };
  EXPECT_EQ(curl("https://lobby.example.com/"), "200 200");
  // The relay refuses a host outside its allow list; the game sees only 502.
  EXPECT_EQ(curl("https://lobby.example.org/"), "502 000");
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  relay::SetConnectSeamForTesting(nullptr, nullptr);
  EXPECT_FALSE((*s)->Close());
}

}  // namespace
}  // namespace pellmora::tunnel

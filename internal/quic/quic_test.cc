#include "internal/quic/quic.h"

#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include "internal/base/asio_context.h"
#include "internal/quic/quic_peer.h"
#include "testing/udphop/udp_hop.h"

namespace pellmora::quic {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr char kAlpn[] = "pellmora/1";

std::string TestFile(const std::string& name) {
  const char* root = std::getenv("PELLMORA_SOURCE_DIR");
  return std::string(root ? root : ".") + "/internal/quic/testdata/" + name;
}

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + seed);
  return v;
}

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::array<uint8_t, 32> Sha256(std::span<const uint8_t> der) {
  std::array<uint8_t, 32> out{};
  gnutls_hash_fast(GNUTLS_DIG_SHA256, der.data(), der.size(), out.data());
  return out;
}

// The pin check the callers give: SHA-256 of the leaf against a fixed value.
PeerVerifier Pin(std::array<uint8_t, 32> pin) {
  return [pin](std::span<const uint8_t> der) -> base::Error {
    if (der.empty()) return base::NewError("relay did not present a certificate");
    if (Sha256(der) != pin) return base::NewError("relay certificate fingerprint mismatch");
    return {};
  };
}

Task<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

base::Context Timeout(std::chrono::milliseconds d) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), d);
  // The cancel function only releases the child early; the deadline ends it anyway.
  (void)cancel;
  return ctx;
}

class QuicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runner_ = std::thread([this] { io_.run(); });
    auto kp = LoadKeyPair(TestFile("cert.pem"), TestFile("key.pem"));
    ASSERT_TRUE(kp.ok()) << kp.error().Message();
    pin_ = Sha256(kp->leaf_der);
    server_cfg_.alpn = kAlpn;
    server_cfg_.cert_pem = kp->cert_pem;
    server_cfg_.key_pem = kp->key_pem;
    server_cfg_.max_incoming_streams = 65;
    server_cfg_.idle_timeout = 10s;
    client_cfg_.alpn = kAlpn;
    client_cfg_.verify_peer = Pin(pin_);
    client_cfg_.idle_timeout = 10s;
  }

  void TearDown() override {
    if (client_) client_.Close();
    if (server_) server_.Close();
    work_.reset();
    runner_.join();
  }

  void StartServer() {
    auto t = Transport::Open({"127.0.0.1", 0});
    ASSERT_TRUE(t.ok()) << t.error().Message();
    server_ = *t;
    auto l = server_.Listen(server_cfg_);
    ASSERT_TRUE(l.ok()) << l.error().Message();
    listener_ = *l;
    auto c = Transport::Open({"127.0.0.1", 0});
    ASSERT_TRUE(c.ok()) << c.error().Message();
    client_ = *c;
  }

  // Runs a coroutine on the test's executor and waits for it, failing the test past limit.
  template <typename T>
  T Run(Task<T> task, std::chrono::seconds limit = 30s) {
    auto p = std::make_shared<std::promise<T>>();
    auto fut = p->get_future();
    asio::co_spawn(
        io_,
        [p, t = std::move(task)]() mutable -> Task<void> { p->set_value(co_await std::move(t)); },
        asio::detached);
    if (fut.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "timed out";
      std::abort();
    }
    return fut.get();
  }

  Task<base::Result<Connection>> Dial() {
    co_return co_await client_.Dial(Timeout(5s), listener_.Addr(), client_cfg_);
  }

  // A stream the client opened and the server accepted (after its first four bytes).
  Task<std::pair<Stream, Stream>> OpenAccepted(Connection client, Connection server) {
    auto s = co_await client.OpenStream(Timeout(2s));
    EXPECT_TRUE(s.ok());
    if (!s.ok()) co_return std::pair<Stream, Stream>{};
    EXPECT_FALSE(co_await s->Write(Bytes("open")));
    auto in = co_await server.AcceptStream(Timeout(2s));
    EXPECT_TRUE(in.ok());
    if (!in.ok()) co_return std::pair<Stream, Stream>{};
    std::vector<uint8_t> four(4);
    EXPECT_FALSE(co_await in->ReadFull(four));
    co_return std::pair{*s, *in};
  }

  // Everything the stream delivers until its end or an error.
  static Task<std::vector<uint8_t>> ReadAll(Stream s) {
    std::vector<uint8_t> all, buf(64 * 1024);
    for (;;) {
      auto n = co_await s.Read(buf);
      if (!n.ok() || *n == 0) break;
      all.insert(all.end(), buf.begin(), buf.begin() + *n);
    }
    co_return all;
  }

  // Dials and accepts; both ends of one connection.
  std::pair<Connection, Connection> Connect() {
    auto [c, s] =
        Run([this]() -> Task<std::pair<base::Result<Connection>, base::Result<Connection>>> {
          auto c = co_await Dial();
          if (!c.ok()) co_return std::pair{c, c};
          auto s = co_await listener_.Accept(Timeout(5s));
          co_return std::pair{c, s};
        }());
    EXPECT_TRUE(c.ok()) << c.error().Message();
    EXPECT_TRUE(s.ok()) << s.error().Message();
    if (!c.ok() || !s.ok()) return {};
    return {*c, *s};
  }

  // Starts the server behind hop_ and dials it through the hop; a stream the client opened and
  // the server accepted comes with the connection.
  struct HopLink {
    Connection client, server;
    Stream up, down;  // the client's end and the server's
  };
  std::optional<HopLink> ConnectThroughHop() {
    StartServer();
    hop_ = std::make_unique<udphop::Hop>(listener_.Addr().port);
    auto [c, s] = Run([&]() -> Task<std::pair<base::Result<Connection>, base::Result<Connection>>> {
      // Named, not temporaries in the awaited call: g++ 12 destroys those wrongly.
      Address via{"127.0.0.1", hop_->Port()};
      base::Context limit = Timeout(5s);
      auto c = co_await client_.Dial(limit, via, client_cfg_);
      auto s = co_await listener_.Accept(Timeout(5s));
      co_return std::pair{c, s};
    }());
    if (!c.ok() || !s.ok()) return std::nullopt;
    auto streams = Run([&]() -> Task<std::pair<base::Result<Stream>, base::Result<Stream>>> {
      auto up = co_await c->OpenStream(Timeout(5s));
      if (up.ok()) (void)co_await up->Write(Bytes("hello"));
      auto down = co_await s->AcceptStream(Timeout(5s));
      std::vector<uint8_t> buf(5);
      if (down.ok()) (void)co_await down->ReadFull(buf);
      co_return std::pair{up, down};
    }());
    if (!streams.first.ok() || !streams.second.ok()) return std::nullopt;
    return HopLink{*c, *s, *streams.first, *streams.second};
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread runner_;
  std::array<uint8_t, 32> pin_{};
  ServerConfig server_cfg_;
  ClientConfig client_cfg_;
  Transport server_, client_;
  Listener listener_;
  std::unique_ptr<udphop::Hop> hop_;
};

TEST_F(QuicTest, HandshakeWithPinAndRetry) {
  StartServer();
  auto [client, server] = Connect();
  ASSERT_TRUE(client && server);
  EXPECT_EQ(client.Alpn(), kAlpn);
  EXPECT_EQ(server.Alpn(), kAlpn);
  EXPECT_TRUE(client.DatagramsSupported());
  EXPECT_TRUE(server.DatagramsSupported());
  EXPECT_EQ(server.RemoteAddr().ip, "127.0.0.1");
  EXPECT_EQ(server.RemoteAddr().port, client_.LocalAddr().port);
  EXPECT_EQ(client.RemoteAddr().ToString(), listener_.Addr().ToString());
  // One Retry per attempt; a slow machine may retransmit the first Initial and get a second.
  EXPECT_GE(listener_.Stats().retries_sent, 1u);
  EXPECT_FALSE(client.context().Done());
  EXPECT_FALSE(client.CloseError());
}

TEST_F(QuicTest, HandshakeRefusals) {
  struct Case {
    const char* name;
    std::function<void(ClientConfig&, std::array<uint8_t, 32>)> mutate;
    std::function<void(const base::Error&)> check;
  };
  std::vector<Case> cases = {
      {"wrong pin",
       [](ClientConfig& c, std::array<uint8_t, 32> pin) {
         pin[7] ^= 0x40;
         c.verify_peer = Pin(pin);
       },
       [](const base::Error& err) {
         // The check's own text comes back unchanged.
         EXPECT_EQ(err.Message(), "relay certificate fingerprint mismatch");
       }},
      {"wrong alpn", [](ClientConfig& c, std::array<uint8_t, 32>) { c.alpn = "other/1"; },
       [](const base::Error& err) {
         auto* te = base::As<TransportError>(err);
         ASSERT_NE(te, nullptr) << err.Message();
         EXPECT_EQ(te->code(), 0x100u + 120) << "no_application_protocol alert";
         EXPECT_TRUE(te->remote());
       }},
  };
  StartServer();
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ClientConfig saved = client_cfg_;
    tc.mutate(client_cfg_, pin_);
    auto r = Run(Dial());
    client_cfg_ = saved;
    ASSERT_FALSE(r.ok());
    tc.check(r.error());
  }
  // The listener keeps serving after refusals.
  auto [client, server] = Connect();
  EXPECT_TRUE(client && server);
}

TEST_F(QuicTest, DialEndsWithItsContext) {
  // Nothing answers on this port: the dial waits until the context ends.
  auto sink = Transport::Open({"127.0.0.1", 0});
  ASSERT_TRUE(sink.ok());
  auto c = Transport::Open({"127.0.0.1", 0});
  ASSERT_TRUE(c.ok());
  client_ = *c;
  auto r = Run([&]() -> Task<base::Result<Connection>> {
    co_return co_await client_.Dial(Timeout(300ms), sink->LocalAddr(), client_cfg_);
  }());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded)) << r.error().Message();
  sink->Close();
}

TEST_F(QuicTest, DatagramsBothWaysAndOversizeRefused) {
  StartServer();
  auto [client, server] = Connect();
  ASSERT_TRUE(client && server);
  // A fragment: 26-byte header plus 1000 bytes of payload.
  auto up = Pattern(1026, 1), down = Pattern(1026, 2);
  ASSERT_GE(client.MaxDatagramSize(), 1026u);
  ASSERT_GE(server.MaxDatagramSize(), 1026u);
  auto got = Run([&]() -> Task<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> {
    std::vector<uint8_t> a(2048), b(2048);
    EXPECT_FALSE(client.SendDatagram(up));
    auto n = co_await server.ReceiveDatagram(Timeout(5s), a);
    EXPECT_TRUE(n.ok());
    a.resize(n.ok() ? *n : 0);
    EXPECT_FALSE(server.SendDatagram(down));
    auto m = co_await client.ReceiveDatagram(Timeout(5s), b);
    EXPECT_TRUE(m.ok());
    b.resize(m.ok() ? *m : 0);
    co_return std::pair{a, b};
  }());
  EXPECT_EQ(got.first, up);
  EXPECT_EQ(got.second, down);
  std::vector<uint8_t> big(client.MaxDatagramSize() + 1);
  EXPECT_TRUE(base::Is(client.SendDatagram(big), ErrDatagramTooLarge));
  EXPECT_TRUE(base::Is(server.SendDatagram(big), ErrDatagramTooLarge));
  EXPECT_EQ(client.Stats().datagrams_sent, 1u);
  EXPECT_EQ(server.Stats().datagrams_received, 1u);
}

// Sends made by the receiving loop wake the transport once the loop yields: every echo, the
// last included, must still leave.
TEST_F(QuicTest, EchoFromTheReceivingLoopDeliversEveryDatagram) {
  constexpr int kCount = 300;
  server_cfg_.datagram_receive_queue = 2 * kCount;
  client_cfg_.datagram_receive_queue = 2 * kCount;
  StartServer();
  auto [client, server] = Connect();
  ASSERT_TRUE(client && server);
  // The echo loop runs on its own thread and executor, as an application's would.
  asio::io_context app;
  std::thread app_thread([&] {
    asio::co_spawn(
        app,
        [&]() -> Task<void> {
          std::vector<uint8_t> b(2048);
          for (;;) {
            auto n = co_await server.ReceiveDatagram(Timeout(10s), b);
            if (!n.ok()) co_return;
            EXPECT_FALSE(server.SendDatagram(std::span<const uint8_t>(b.data(), *n)));
          }
        },
        asio::detached);
    app.run();
  });
  auto got = Run([&]() -> Task<std::vector<int>> {
    std::vector<int> seen(kCount, 0);
    std::vector<uint8_t> b(2048);
    for (int i = 0; i < kCount; ++i) {
      auto dg = Pattern(1026, uint8_t(i));
      std::memcpy(dg.data(), &i, sizeof i);
      EXPECT_FALSE(client.SendDatagram(dg));
      if (i % 50 == 49) co_await Sleep(5ms);  // stays within the send queue and the window
    }
    for (int i = 0; i < kCount; ++i) {
      auto n = co_await client.ReceiveDatagram(Timeout(5s), b);
      if (!n.ok()) break;
      int k;
      std::memcpy(&k, b.data(), sizeof k);
      if (k >= 0 && k < kCount && *n == 1026) ++seen[k];
    }
    co_return seen;
  }());
  EXPECT_EQ(got, std::vector<int>(kCount, 1));
  server.CloseWithError(0, "");
  app_thread.join();
}

// At a game's rate (a datagram every few milliseconds each way) an acknowledgement that leaves
// at once is a packet, a system call and a wake-up at both ends of its own. It waits instead for
// the other way's next datagram and rides on it; a flow one way only is still acknowledged
// without extra packets.
TEST_F(QuicTest, AcknowledgementsRideOnTheOtherWaysDatagrams) {
  constexpr int kCount = 200;
  constexpr auto kGap = 5ms;
  struct Case {
    const char* name;
    bool server_sends;
    double max_packets_per_datagram;  // both ends' packets over the datagrams sent
  };
  // One way, the receiver answers each datagram once, and the sender each fourth answer (the
  // library makes every fourth acknowledgement-only packet ask for one); nothing more.
  const Case cases[] = {{"both ways", true, 1.4}, {"one way", false, 2.3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartServer();
    auto [client, server] = Connect();
    ASSERT_TRUE(client && server);
    const ConnectionStats c0 = client.Stats(), s0 = server.Stats();
    auto got = Run([&]() -> Task<std::pair<int, int>> {
      auto send = [&](Connection conn, std::chrono::microseconds phase) -> Task<void> {
        asio::steady_timer t(co_await asio::this_coro::executor);
        auto next = std::chrono::steady_clock::now() + phase;
        auto dg = Pattern(200, 7);
        for (int i = 0; i < kCount; ++i) {
          t.expires_at(next);
          co_await t.async_wait(asio::use_awaitable);
          EXPECT_FALSE(conn.SendDatagram(dg));
          next += kGap;
        }
      };
      auto receive = [](Connection conn, int want) -> Task<int> {
        std::vector<uint8_t> b(2048);
        int n = 0;
        while (n < want) {
          auto r = co_await conn.ReceiveDatagram(Timeout(5s), b);
          if (!r.ok()) break;
          ++n;
        }
        co_return n;
      };
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(ex, send(client, 0us), asio::detached);
      if (c.server_sends) asio::co_spawn(ex, send(server, 2500us), asio::detached);
      auto up = asio::co_spawn(ex, receive(server, kCount), asio::use_awaitable);
      int down_n = c.server_sends ? co_await receive(client, kCount) : 0;
      int up_n = co_await std::move(up);
      co_return std::pair{up_n, down_n};
    }());
    EXPECT_EQ(got.first, kCount);
    EXPECT_EQ(got.second, c.server_sends ? kCount : 0);
    const ConnectionStats c1 = client.Stats(), s1 = server.Stats();
    const double packets =
        double(c1.packets_sent - c0.packets_sent) + double(s1.packets_sent - s0.packets_sent);
    const double datagrams = double(c1.datagrams_sent - c0.datagrams_sent) +
                             double(s1.datagrams_sent - s0.datagrams_sent);
    EXPECT_LE(packets / datagrams, c.max_packets_per_datagram)
        << packets << " packets for " << datagrams << " datagrams (client "
        << c1.packets_sent - c0.packets_sent << ", server " << s1.packets_sent - s0.packets_sent
        << ")";
    client_.Close();
    server_.Close();
  }
}

// A receiver whose executor is gone must not be handed the wake-ups of later sends.
TEST_F(QuicTest, SendAfterTheReceiversContextEnded) {
  StartServer();
  auto [client, server] = Connect();
  ASSERT_TRUE(client && server);
  auto receive_on_own_context = [&](std::vector<uint8_t> reply) {
    asio::io_context own;
    asio::co_spawn(
        own,
        [&]() -> Task<void> {
          std::vector<uint8_t> b(2048);
          auto n = co_await server.ReceiveDatagram(Timeout(5s), b);
          EXPECT_TRUE(n.ok());
          if (!reply.empty()) {
            EXPECT_FALSE(server.SendDatagram(reply));
          }
        },
        asio::detached);
    own.run();
  };
  ASSERT_FALSE(client.SendDatagram(Pattern(100, 1)));
  receive_on_own_context({});  // its context is destroyed on return
  // Same thread, another context: the send must neither touch the old one nor stall.
  ASSERT_FALSE(client.SendDatagram(Pattern(100, 2)));
  receive_on_own_context(Pattern(100, 3));
  ASSERT_FALSE(server.SendDatagram(Pattern(100, 4)));
  auto got = Run([&]() -> Task<std::vector<std::vector<uint8_t>>> {
    std::vector<std::vector<uint8_t>> out;
    for (int i = 0; i < 2; ++i) {
      std::vector<uint8_t> b(2048);
      auto n = co_await client.ReceiveDatagram(Timeout(5s), b);
      if (!n.ok()) break;
      b.resize(*n);
      out.push_back(b);
    }
    co_return out;
  }());
  EXPECT_EQ(got, (std::vector<std::vector<uint8_t>>{Pattern(100, 3), Pattern(100, 4)}));
}

TEST_F(QuicTest, PeerWithoutDatagramsIsReported) {
  server_cfg_.datagrams = false;
  StartServer();
  auto [client, server] = Connect();
  ASSERT_TRUE(client && server);
  EXPECT_FALSE(client.DatagramsSupported());
  EXPECT_TRUE(base::Is(client.SendDatagram(Pattern(10, 0)), ErrDatagramsUnsupported));
}

TEST_F(QuicTest, FullReceiveQueueDropsAndCounts) {
  server_cfg_.datagram_receive_queue = 4;
  StartServer();
  auto [client, server] = Connect();
  ASSERT_TRUE(client && server);
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(client.SendDatagram(Pattern(100, uint8_t(i))));
  // Wait until all ten arrived at the transport, then read what the queue kept.
  for (int i = 0; i < 200 && server.Stats().datagrams_received < 10; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(server.Stats().datagrams_received, 10u);
  EXPECT_EQ(server.Stats().datagrams_receive_dropped, 6u);
  auto first = Run([&]() -> Task<std::vector<uint8_t>> {
    std::vector<uint8_t> b(2048);
    auto n = co_await server.ReceiveDatagram(Timeout(1s), b);
    b.resize(n.ok() ? *n : 0);
    co_return b;
  }());
  EXPECT_EQ(first, Pattern(100, 6)) << "the oldest were dropped";
}

TEST_F(QuicTest, StreamLimitWaitsForCreditGivenBack) {
  StartServer();
  auto [client, server] = Connect();
  ASSERT_TRUE(client && server);
  std::vector<Stream> mine, theirs;
  Run([&]() -> Task<bool> {
    for (int i = 0; i < 65; ++i) {
      auto s = co_await client.OpenStream(Timeout(2s));
      EXPECT_TRUE(s.ok());
      if (!s.ok()) co_return false;
      EXPECT_FALSE(co_await s->Write(Bytes("x")));
      mine.push_back(*s);
    }
    for (int i = 0; i < 65; ++i) {
      auto s = co_await server.AcceptStream(Timeout(2s));
      EXPECT_TRUE(s.ok());
      if (!s.ok()) co_return false;
      theirs.push_back(*s);
    }
    co_return true;
  }());
  ASSERT_EQ(theirs.size(), 65u);
  EXPECT_EQ(theirs.front().id(), mine.front().id()) << "accepted in order of opening";

  // The 66th waits while all 65 are open.
  auto blocked = Run([&]() -> Task<base::Result<Stream>> {
    co_return co_await client.OpenStream(Timeout(300ms));
  }());
  ASSERT_FALSE(blocked.ok());
  EXPECT_TRUE(base::Is(blocked.error(), base::ErrDeadlineExceeded));

  // Closing one stream both ways gives its credit back.
  auto opened = Run([&]() -> Task<base::Result<Stream>> {
    auto pending = client.OpenStream(Timeout(5s));
    mine[0].CloseWrite();
    uint8_t b[4];
    EXPECT_EQ(*(co_await theirs[0].Read(b)), 1u);
    EXPECT_EQ(*(co_await theirs[0].Read(b)), 0u);
    theirs[0].CloseWrite();
    EXPECT_EQ(*(co_await mine[0].Read(b)), 0u);
    co_return co_await std::move(pending);
  }());
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
}

TEST_F(QuicTest, FiftyMegabytesThroughOneStream) {
  StartServer();
  auto [client, server] = Connect();
  ASSERT_TRUE(client && server);
  constexpr size_t kTotal = 50u << 20;
  auto chunk = Pattern(256 * 1024, 9);
  auto start = std::chrono::steady_clock::now();
  auto received = Run(
      [&]() -> Task<size_t> {
        auto s = co_await client.OpenStream(Timeout(2s));
        EXPECT_TRUE(s.ok());
        auto ex = co_await asio::this_coro::executor;
        Stream out = *s;
        asio::co_spawn(
            ex,
            [out, &chunk]() mutable -> Task<void> {
              for (size_t sent = 0; sent < kTotal; sent += chunk.size()) {
                if (auto err = co_await out.Write(chunk)) {
                  ADD_FAILURE() << err.Message();
                  co_return;
                }
              }
              out.CloseWrite();
            },
            asio::detached);
        auto in = co_await server.AcceptStream(Timeout(5s));
        EXPECT_TRUE(in.ok());
        std::vector<uint8_t> buf(64 * 1024);
        size_t total = 0;
        for (;;) {
          auto n = co_await in->Read(buf);
          if (!n.ok()) {
            ADD_FAILURE() << n.error().Message();
            break;
          }
          if (*n == 0) break;
          for (size_t i = 0; i < *n; ++i) {
            if (buf[i] != chunk[(total + i) % chunk.size()]) {
              ADD_FAILURE() << "corrupt byte at " << total + i;
              co_return total;
            }
          }
          total += *n;
        }
        co_return total;
      }(),
      120s);
  EXPECT_EQ(received, kTotal);
  auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  RecordProperty("mbytes_per_second", std::to_string(static_cast<int>(50 / secs)));
}

TEST_F(QuicTest, StreamEndsReachThePeer) {
  StartServer();
  auto [client, server] = Connect();
  ASSERT_TRUE(client && server);
  Run([&]() -> Task<bool> {
    // FIN: the peer reads the data, then the end; our stream context ends at once.
    {
      auto s = co_await client.OpenStream(Timeout(2s));
      EXPECT_FALSE(co_await s->Write(Bytes("hello")));
      EXPECT_FALSE(s->CloseWrite());
      EXPECT_TRUE(s->context().Done());
      EXPECT_TRUE(base::Is(co_await s->Write(Bytes("more")), ErrStreamClosed));
      auto in = co_await server.AcceptStream(Timeout(2s));
      std::vector<uint8_t> buf(5);
      EXPECT_FALSE(co_await in->ReadFull(buf));
      EXPECT_EQ(std::string(buf.begin(), buf.end()), "hello");
      EXPECT_EQ(*(co_await in->Read(buf)), 0u);
    }
    // Reset: the peer's read fails with our code.
    {
      auto s = co_await client.OpenStream(Timeout(2s));
      EXPECT_FALSE(co_await s->Write(Bytes("abc")));
      auto in = co_await server.AcceptStream(Timeout(2s));
      std::vector<uint8_t> buf(3);
      EXPECT_FALSE(co_await in->ReadFull(buf));
      s->CancelWrite(7);
      auto r = co_await in->Read(buf);
      EXPECT_FALSE(r.ok());
      auto* se = r.ok() ? nullptr : base::As<StreamError>(r.error());
      EXPECT_TRUE(se != nullptr && se->code() == 7 && se->remote()) << r.error().Message();
    }
    // Stop-sending: the peer's writes fail with our code and its stream context ends.
    {
      auto s = co_await client.OpenStream(Timeout(2s));
      EXPECT_FALSE(co_await s->Write(Bytes("q")));
      auto in = co_await server.AcceptStream(Timeout(2s));
      std::vector<uint8_t> buf(1);
      EXPECT_FALSE(co_await in->ReadFull(buf));
      in->CancelRead(9);
      in->CloseWrite();
      base::Error err;
      for (int i = 0; i < 200 && !err; ++i) {
        err = co_await s->Write(Bytes("data"));
        if (!err) co_await Sleep(10ms);
      }
      auto* se = base::As<StreamError>(err);
      EXPECT_TRUE(se != nullptr && se->code() == 9 && se->remote()) << err.Message();
      EXPECT_TRUE(s->context().Done());
    }
    co_return true;
  }());
}

TEST_F(QuicTest, ReadDeadlinesCanBeSetMovedAndCleared) {
  StartServer();
  auto [client, server] = Connect();
  ASSERT_TRUE(client && server);
  Run([&]() -> Task<bool> {
    auto s = co_await client.OpenStream(Timeout(2s));
    uint8_t b[8];
    s->SetReadDeadline(base::Clock::now() + 100ms);
    auto t0 = base::Clock::now();
    auto r = co_await s->Read(b);
    EXPECT_TRUE(!r.ok() && base::Is(r.error(), ErrStreamDeadline));
    EXPECT_GE(base::Clock::now() - t0, 90ms);
    // A passed deadline fails at once; clearing it lets data through.
    r = co_await s->Read(b);
    EXPECT_TRUE(!r.ok() && base::Is(r.error(), ErrStreamDeadline));
    s->SetReadDeadline({});
    EXPECT_FALSE(co_await s->Write(Bytes("ping")));
    auto in = co_await server.AcceptStream(Timeout(2s));
    // Moving a deadline while a read waits takes effect for that read.
    in->SetReadDeadline(base::Clock::now() + 10s);
    std::vector<uint8_t> four(4);
    EXPECT_FALSE(co_await in->ReadFull(four));
    auto ex = co_await asio::this_coro::executor;
    Stream peer = *in;
    asio::co_spawn(
        ex,
        [peer]() mutable -> Task<void> {
          co_await Sleep(50ms);
          peer.SetReadDeadline(base::Clock::now() + 50ms);
        },
        asio::detached);
    t0 = base::Clock::now();
    r = co_await in->Read(b);
    EXPECT_TRUE(!r.ok() && base::Is(r.error(), ErrStreamDeadline));
    EXPECT_LT(base::Clock::now() - t0, 5s);
    co_return true;
  }());
}

TEST_F(QuicTest, WriteDeadlineEndsAWriteTheReaderHoldsBack) {
  StartServer();
  auto [client, server] = Connect();
  ASSERT_TRUE(client && server);
  auto err = Run([&]() -> Task<base::Error> {
    auto s = co_await client.OpenStream(Timeout(2s));
    // The peer never reads: flow control and the send buffer fill, and the write waits.
    s->SetWriteDeadline(base::Clock::now() + 300ms);
    co_return co_await s->Write(Pattern(8u << 20, 3));
  }());
  EXPECT_TRUE(base::Is(err, ErrStreamDeadline)) << err.Message();
  EXPECT_FALSE(client.CloseError()) << "the connection stays up";
}

TEST_F(QuicTest, MappedPeerAddressShownAsIPv4) {
  auto t = Transport::Open({"::", 0});
  if (!t.ok()) GTEST_SKIP() << "no IPv6: " << t.error().Message();
  server_ = *t;
  auto l = server_.Listen(server_cfg_);
  ASSERT_TRUE(l.ok());
  listener_ = *l;
  auto c = Transport::Open({"127.0.0.1", 0});
  ASSERT_TRUE(c.ok());
  client_ = *c;
  auto r = Run([&]() -> Task<base::Result<Connection>> {
    Address to{"127.0.0.1", listener_.Addr().port};
    auto dialed = co_await client_.Dial(Timeout(5s), to, client_cfg_);
    if (!dialed.ok()) co_return dialed;
    co_return co_await listener_.Accept(Timeout(5s));
  }());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->RemoteAddr().ip, "127.0.0.1");
  EXPECT_EQ(r->RemoteAddr().port, client_.LocalAddr().port);
}

TEST_F(QuicTest, CloseCodeReasonAndSideOnBothEnds) {
  StartServer();
  auto [client, server] = Connect();
  ASSERT_TRUE(client && server);
  server.CloseWithError(3, "paused too long");
  server.CloseWithError(4, "ignored: the first close wins");
  client.context().WaitFor(5s);
  ASSERT_TRUE(client.context().Done());
  auto* remote = base::As<ApplicationError>(client.CloseError());
  ASSERT_NE(remote, nullptr) << client.CloseError().Message();
  EXPECT_EQ(remote->code(), 3u);
  EXPECT_EQ(remote->reason(), "paused too long");
  EXPECT_TRUE(remote->remote());
  server.context().WaitFor(5s);
  auto* local = base::As<ApplicationError>(server.CloseError());
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(local->code(), 3u);
  EXPECT_FALSE(local->remote());
  // Operations after the end report the close.
  auto r = Run(
      [&]() -> Task<base::Result<Stream>> { co_return co_await client.OpenStream(Timeout(1s)); }());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(base::As<ApplicationError>(r.error()), nullptr);
}

TEST_F(QuicTest, DataWrittenBeforeCloseReachesThePeer) {
  StartServer();
  auto [client, server] = Connect();
  ASSERT_TRUE(client && server);
  auto msg = Pattern(200 * 1024, 5);
  auto got = Run([&]() -> Task<std::vector<uint8_t>> {
    auto [s, in] = co_await OpenAccepted(client, server);
    // A refusal: a last message, then an immediate close.
    EXPECT_FALSE(co_await in.Write(msg));
    in.CloseWrite();
    server.CloseWithError(0, "session closed");
    co_return co_await ReadAll(s);
  }());
  EXPECT_EQ(got, msg);
}

// The owner of a transport may close it right after closing a connection: the connection's own
// close, and the stream data written before it, still reach the peer.
TEST_F(QuicTest, TransportCloseSendsTheRequestedCloseAfterItsData) {
  StartServer();
  auto [client, server] = Connect();
  ASSERT_TRUE(client && server);
  auto msg = Pattern(200 * 1024, 7);
  auto [s, in] = Run([&]() -> Task<std::pair<Stream, Stream>> {
    auto pair = co_await OpenAccepted(client, server);
    EXPECT_FALSE(co_await pair.second.Write(msg));
    co_return pair;
  }());
  in.CloseWrite();
  server.CloseWithError(5, "refused");
  server_.Close();
  auto got = Run(ReadAll(s));
  EXPECT_EQ(got, msg);
  client.context().WaitFor(5s);
  auto* remote = base::As<ApplicationError>(client.CloseError());
  ASSERT_NE(remote, nullptr) << client.CloseError().Message();
  EXPECT_EQ(remote->code(), 5u);
  EXPECT_EQ(remote->reason(), "refused");
}

TEST_F(QuicTest, IdleTimeoutAndKeepAlive) {
  server_cfg_.idle_timeout = 400ms;
  client_cfg_.idle_timeout = 400ms;
  StartServer();
  {
    auto [client, server] = Connect();
    ASSERT_TRUE(client && server);
    ASSERT_TRUE(client.context().WaitFor(5s));
    EXPECT_NE(base::As<IdleTimeoutError>(client.CloseError()), nullptr)
        << client.CloseError().Message();
    ASSERT_TRUE(server.context().WaitFor(5s));
    EXPECT_NE(base::As<IdleTimeoutError>(server.CloseError()), nullptr);
  }
  client_cfg_.keep_alive = 100ms;
  auto [client, server] = Connect();
  ASSERT_TRUE(client && server);
  EXPECT_FALSE(client.context().WaitFor(1500ms)) << client.CloseError().Message();
  EXPECT_FALSE(server.context().Done());
}

TEST_F(QuicTest, ManyConnectionsOpenAndCloseCleanly) {
  StartServer();
  constexpr int kConns = 200;
  auto ok = Run([&]() -> Task<int> {
    std::vector<Connection> clients, servers;
    for (int i = 0; i < kConns; ++i) {
      auto c = co_await Dial();
      if (!c.ok()) {
        ADD_FAILURE() << c.error().Message();
        co_return i;
      }
      auto s = co_await listener_.Accept(Timeout(5s));
      if (!s.ok()) co_return i;
      clients.push_back(*c);
      servers.push_back(*s);
    }
    for (auto& c : clients) c.CloseWithError(0, "bye");
    int ended = 0;
    for (auto& s : servers) {
      auto err = co_await base::WaitDone(s.context());
      (void)err;
      auto* ae = base::As<ApplicationError>(s.CloseError());
      if (ae != nullptr && ae->remote() && ae->reason() == "bye") {
        ++ended;
      } else {
        ADD_FAILURE() << s.CloseError().Message();
      }
    }
    co_return ended;
  }());
  EXPECT_EQ(ok, kConns);
  EXPECT_GE(listener_.Stats().retries_sent, static_cast<uint64_t>(kConns));
}

TEST_F(QuicTest, ConcurrentDialsFromOneTransport) {
  StartServer();
  constexpr int kDials = 80;
  // The server refuses every tenth connection right after the handshake.
  auto outcome = Run([&]() -> Task<std::pair<int, int>> {
    auto ex = co_await asio::this_coro::executor;
    auto done = std::make_shared<std::pair<int, int>>(0, 0);
    for (int i = 0; i < kDials; ++i) {
      asio::co_spawn(
          ex,
          [this, done]() -> Task<void> {
            auto c = co_await Dial();
            if (c.ok()) {
              ++done->first;
            } else {
              ++done->second;
            }
          },
          asio::detached);
    }
    for (int i = 0; i < kDials; ++i) {
      auto s = co_await listener_.Accept(Timeout(10s));
      if (!s.ok()) break;
      if (i % 10 == 9) s->CloseWithError(1, "too many unauthenticated connections");
    }
    while (done->first + done->second < kDials) co_await Sleep(10ms);
    co_return *done;
  }());
  // A dial completes when its own handshake does; a close right after it may or may not win.
  EXPECT_EQ(outcome.first + outcome.second, kDials);
  EXPECT_GE(outcome.first, kDials - kDials / 10);
}

TEST_F(QuicTest, ListenerCloseLeavesAcceptedConnections) {
  StartServer();
  auto [client, server] = Connect();
  ASSERT_TRUE(client && server);
  listener_.Close();
  auto r = Run([&]() -> Task<base::Result<Connection>> {
    co_return co_await listener_.Accept(Timeout(1s));
  }());
  EXPECT_TRUE(!r.ok() && base::Is(r.error(), ErrListenerClosed));
  auto late = Run(Dial());
  EXPECT_FALSE(late.ok());
  // The accepted connection still carries data.
  EXPECT_FALSE(client.SendDatagram(Pattern(50, 1)));
  auto n = Run([&]() -> Task<base::Result<size_t>> {
    std::vector<uint8_t> b(100);
    co_return co_await server.ReceiveDatagram(Timeout(2s), b);
  }());
  EXPECT_TRUE(n.ok() && *n == 50u);
}

TEST_F(QuicTest, AcceptEndsWithItsContext) {
  StartServer();
  auto r = Run([&]() -> Task<base::Result<Connection>> {
    co_return co_await listener_.Accept(Timeout(100ms));
  }());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded));
  // A later connection is still delivered (the cancelled wait took nothing).
  auto [client, server] = Connect();
  EXPECT_TRUE(client && server);
}

TEST_F(QuicTest, TransportCloseEndsItsConnections) {
  StartServer();
  auto [client, server] = Connect();
  ASSERT_TRUE(client && server);
  server_.Close();
  EXPECT_TRUE(base::Is(server.CloseError(), ErrTransportClosed)) << server.CloseError().Message();
  ASSERT_TRUE(client.context().WaitFor(5s));
  auto* ae = base::As<ApplicationError>(client.CloseError());
  ASSERT_NE(ae, nullptr) << client.CloseError().Message();
  EXPECT_TRUE(ae->remote());
}

using udphop::Hop;

// Sends a small datagram from one end until the other receives it intact, for up to a second.
Task<base::Error> NewDatagramArrives(Connection from, Connection to) {
  std::vector<uint8_t> got(2048);
  auto small = Pattern(100, 9);
  const auto deadline = base::Clock::now() + 1s;
  while (base::Clock::now() < deadline) {
    (void)from.SendDatagram(small);
    auto n = co_await to.ReceiveDatagram(Timeout(20ms), got);
    if (n.ok() && *n == small.size() && std::equal(small.begin(), small.end(), got.begin())) {
      co_return base::Error();
    }
  }
  co_return base::NewError("no new datagram within a second");
}

// Polls cond every 5 ms for up to 10 s; its last answer.
bool Eventually(const std::function<bool()>& cond) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// Waits until count() has stayed the same for still.
bool Unchanged(const std::function<uint64_t()>& count, std::chrono::milliseconds still) {
  uint64_t last = count();
  auto since = std::chrono::steady_clock::now();
  return Eventually([&] {
    const uint64_t now = count();
    if (now != last) {
      last = now;
      since = std::chrono::steady_clock::now();
    }
    return std::chrono::steady_clock::now() - since >= still;
  });
}

// Waits until conn has stopped taking datagrams off its send queue (none sent or dropped for
// 100 ms): what it sent is out, and it waits for acknowledgements.
bool SendingStalls(const Connection& conn) {
  return Unchanged(
      [&] {
        const ConnectionStats st = conn.Stats();
        return st.datagrams_sent + st.datagrams_send_dropped;
      },
      100ms);
}

// A flight of datagrams whose acknowledgements are all lost must not block the connection once
// the path heals: stream data and datagrams flow again at once.
TEST_F(QuicTest, DatagramsRecoverAfterEveryAcknowledgementWasLost) {
  auto link = ConnectThroughHop();
  ASSERT_TRUE(link);
  auto& [client, server, up, down] = *link;

  hop_->DropTowardServer(true);
  auto data = Pattern(1026, 3);
  for (int i = 0; i < 2000; i++) {
    (void)server.SendDatagram(data);
    if (i % 100 == 0) std::this_thread::sleep_for(1ms);
  }
  // The client got part of the flight; its acknowledgements went nowhere.
  ASSERT_TRUE(Eventually([&] { return client.Stats().datagrams_received > 0; }));
  ASSERT_TRUE(SendingStalls(server));
  hop_->DropTowardServer(false);

  // The client asks, as a tunnel's control request does; the answer and new datagrams must
  // arrive within a second.
  auto err = Run([&]() -> Task<base::Error> {
    if (auto e = co_await up.Write(Bytes("again"))) co_return e;
    std::vector<uint8_t> buf(5);
    if (auto e = co_await down.ReadFull(buf)) co_return e;
    if (auto e = co_await down.Write(Bytes("answer"))) co_return e;
    up.SetReadDeadline(base::Clock::now() + 1s);
    std::vector<uint8_t> answer(6);
    if (auto e = co_await up.ReadFull(answer)) co_return base::Errorf("answer: %w", e);
    co_return co_await NewDatagramArrives(server, client);
  }());
  EXPECT_FALSE(err) << err.Message();
}

// The acknowledgement of one packet shows the ones before it lost, which cuts the window below
// the datagrams sent after it, and those are lost too, as are the pings that follow while the
// path stays down. Once it heals, the connection must find its way out (the probe timer backs
// off while the path is down, so that may take about as long as the outage did).
TEST_F(QuicTest, DatagramsRecoverAfterALossCutTheWindowBelowTheirFlight) {
  auto link = ConnectThroughHop();
  ASSERT_TRUE(link);
  auto& [client, server, up, down] = *link;

  // The client sends as fast as its window lets it; once the window has grown, the hop forwards
  // only the fourth packet from then on.
  auto data = Pattern(1000, 5);
  std::atomic<bool> sending{true};
  std::thread sender([&] {
    while (sending) {
      (void)client.SendDatagram(data);
      std::this_thread::sleep_for(20us);
    }
  });
  ASSERT_TRUE(Eventually([&] { return server.Stats().datagrams_received >= 500; }));
  hop_->ForwardOnlyThe(4);
  std::this_thread::sleep_for(1500ms);  // the outage the connection must come out of
  sending = false;
  sender.join();
  hop_->ForwardOnlyThe(0);

  auto err = Run([&]() -> Task<base::Error> {
    if (auto e = co_await up.Write(Bytes("again"))) co_return e;
    std::vector<uint8_t> buf(5);
    down.SetReadDeadline(base::Clock::now() + 5s);
    if (auto e = co_await down.ReadFull(buf)) co_return base::Errorf("request: %w", e);
    co_return co_await NewDatagramArrives(client, server);
  }());
  EXPECT_FALSE(err) << err.Message();
}

// Waits until neither end of a connection has sent or received a packet for 200 ms.
bool Quiet(const Connection& a, const Connection& b) {
  return Unchanged(
      [&] {
        const ConnectionStats x = a.Stats(), y = b.Stats();
        return x.packets_sent + x.packets_received + y.packets_sent + y.packets_received;
      },
      200ms);
}

// A close whose one copy is lost on a quiet path: the client's next packet, its keep-alive, must
// meet the same close (code and reason) while the server answers it, and a stateless reset after
// that, as from a server that no longer knows the connection. The closing entry goes at its
// period's end, or at once with the transport.
TEST_F(QuicTest, LostCloseIsAnsweredThroughTheClosingPeriod) {
  struct Case {
    const char* name;
    std::chrono::milliseconds answer_for;
    bool heard;            // the client learns the server's reason, not a reset
    bool close_transport;  // the server's transport closes once the client heard
  };
  const Case cases[] = {
      {"answered for three keep-alives", 3s, true, false},
      {"answered for 3 probe time-outs", 0ms, false, false},
      {"transport closed during a long period", 60s, true, true},
  };
  client_cfg_.keep_alive = 1s;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto link = ConnectThroughHop();
    ASSERT_TRUE(link);
    Connection client = link->client, server = link->server;
    // Nothing the client still owes or waits for comes soon: its keep-alive is 800 ms away.
    ASSERT_TRUE(Quiet(client, server));
    hop_->DropTowardClient(true);
    server.CloseWithError(7, "closed by administrator", tc.answer_for);
    ASSERT_TRUE(Eventually([&] { return QuicPeer::CloseSent(server_, server); }));
    ASSERT_FALSE(client.context().Done()) << "the close was not lost";
    if (!tc.heard) {
      // The client's packets wait until the server has let go, however long a loaded machine
      // makes 3 probe time-outs: the server must then answer with a reset.
      hop_->DropTowardServer(true);
      ASSERT_TRUE(Eventually([&] { return QuicPeer::Dropped(server_, server); }));
      hop_->DropTowardServer(false);
    }
    hop_->DropTowardClient(false);

    ASSERT_TRUE(client.context().WaitFor(5s));
    if (tc.heard) {
      auto* app = base::As<ApplicationError>(client.CloseError());
      ASSERT_NE(app, nullptr) << client.CloseError().Message();
      EXPECT_EQ(app->code(), 7u);
      EXPECT_EQ(app->reason(), "closed by administrator");
      EXPECT_TRUE(app->remote());
    } else {
      auto* te = base::As<TransportError>(client.CloseError());
      ASSERT_NE(te, nullptr) << client.CloseError().Message();
      EXPECT_TRUE(te->stateless_reset());
    }
    if (tc.close_transport) {
      const auto start = std::chrono::steady_clock::now();
      server_.Close();
      EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    } else if (tc.heard) {
      EXPECT_TRUE(Eventually([&] { return QuicPeer::Dropped(server_, server); }));
    }
    client_.Close();
    server_.Close();
  }
}

// Whether a and b lead to the same connection, even one already gone.
bool Same(const std::weak_ptr<internal::ConnImpl>& a, const std::weak_ptr<internal::ConnImpl>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

// At a game's rate nearly every packet moves a connection's next expiry. Each transport's queue of
// expiries must still hold at most one entry per connection, and none for a connection the
// transport has let go of (an entry kept the gone connection's memory).
TEST_F(QuicTest, ExpiryQueueHoldsOneEntryPerLiveConnection) {
  constexpr int kConns = 12;
  constexpr int kClosed = kConns / 2;
  static constexpr auto kGap = 33ms;  // 30 datagrams a second each way
  constexpr uint64_t kEach = 30;
  StartServer();
  std::vector<Connection> clients, servers;
  for (int i = 0; i < kConns; ++i) {
    auto [c, s] = Connect();
    ASSERT_TRUE(c && s);
    clients.push_back(c);
    servers.push_back(s);
  }
  // Both ends of every connection send at phases of their own and read what arrives, until the
  // connection ends.
  auto send = [](Connection conn, std::chrono::milliseconds phase) -> Task<void> {
    asio::steady_timer t(co_await asio::this_coro::executor);
    auto next = std::chrono::steady_clock::now() + phase;
    auto dg = Pattern(200, 3);
    while (!conn.context().Done()) {
      t.expires_at(next);
      co_await t.async_wait(asio::use_awaitable);
      (void)conn.SendDatagram(dg);
      next += kGap;
    }
  };
  auto drain = [](Connection conn) -> Task<void> {
    std::vector<uint8_t> b(2048);
    while ((co_await conn.ReceiveDatagram(conn.context(), b)).ok()) {
    }
  };
  for (int i = 0; i < kConns; ++i) {
    for (auto& conn : {clients[i], servers[i]}) {
      asio::co_spawn(io_, send(conn, std::chrono::milliseconds(i * 5 % 33)), asio::detached);
      asio::co_spawn(io_, drain(conn), asio::detached);
    }
  }
  auto sent_by_all = [&](uint64_t n) {
    for (int i = 0; i < kConns; ++i) {
      if (clients[i].Stats().datagrams_sent < n || servers[i].Stats().datagrams_sent < n) {
        return false;
      }
    }
    return true;
  };
  size_t most = 0;
  ASSERT_TRUE(Eventually([&] {
    for (const Transport* t : {&client_, &server_}) {
      most = std::max(most, QuicPeer::ExpiryEntries(*t).size());
    }
    return sent_by_all(kEach);
  }));
  EXPECT_LE(most, size_t{kConns});

  // Half of them close while the rest go on.
  std::vector<std::weak_ptr<internal::ConnImpl>> gone;
  for (int i = 0; i < kClosed; ++i) {
    clients[i].CloseWithError(0, "");
    gone.push_back(QuicPeer::Impl(clients[i]));
    gone.push_back(QuicPeer::Impl(servers[i]));
  }
  ASSERT_TRUE(Eventually([&] {
    for (int i = 0; i < kClosed; ++i) {
      if (!QuicPeer::Dropped(client_, clients[i]) || !QuicPeer::Dropped(server_, servers[i])) {
        return false;
      }
    }
    return true;
  }));
  for (const Transport* t : {&client_, &server_}) {
    auto entries = QuicPeer::ExpiryEntries(*t);
    EXPECT_LE(entries.size(), size_t{kConns - kClosed});
    int theirs = 0;
    for (auto& e : entries) {
      theirs += std::count_if(gone.begin(), gone.end(), [&](auto& g) { return Same(e, g); });
    }
    EXPECT_EQ(theirs, 0) << "entries of connections the transport let go of";
  }
  for (int i = kClosed; i < kConns; ++i) clients[i].CloseWithError(0, "");
}

// A QUIC client written on the library directly, to see ours from the other end: it times each
// of its datagrams to its acknowledgement and notes when stream data arrives (as each packet
// reached its socket). It sends datagrams on a schedule, or answers ours as a game does, and can
// drop the next packet of some size it receives, as a lossy path would. Riding, it acknowledges
// at once but writes only to send its own datagrams, so every acknowledgement it owes goes with
// one, and that one acknowledges every packet read before it. Everything runs on the thread that
// calls Dial and Run.
class RawPeer {
 public:
  using Clock = std::chrono::steady_clock;
  struct Sent {
    Clock::time_point at;
    std::optional<Clock::time_point> acked;
  };

  ~RawPeer() {
    if (conn_ != nullptr) ngtcp2_conn_del(conn_);
    if (tls_ != nullptr) gnutls_deinit(tls_);
    if (cred_ != nullptr) gnutls_certificate_free_credentials(cred_);
    if (fd_ >= 0) close(fd_);
  }

  // Connects to our server at 127.0.0.1:port (its certificate unchecked).
  base::Error Dial(uint16_t port, bool riding) {
    riding_ = riding;
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    local_.sin_family = AF_INET;
    local_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof local_;
    const int one = 1;
    if (bind(fd_, Sa(&local_), len) != 0 || getsockname(fd_, Sa(&local_), &len) != 0 ||
        setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one) != 0) {
      return base::NewError("peer socket");
    }
    remote_ = local_;
    remote_.sin_port = htons(port);
    path_ = {{Sa(&local_), sizeof local_}, {Sa(&remote_), sizeof remote_}, nullptr};
    if (gnutls_certificate_allocate_credentials(&cred_) != 0 ||
        gnutls_init(&tls_, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA) != 0 ||
        ngtcp2_crypto_gnutls_configure_client_session(tls_) != 0 ||
        gnutls_priority_set_direct(tls_, "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE",
                                   nullptr) != 0 ||
        gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, cred_) != 0) {
      return base::NewError("peer tls");
    }
    ref_.get_conn = [](ngtcp2_crypto_conn_ref* r) { return Of(r->user_data)->conn_; };
    ref_.user_data = this;
    gnutls_session_set_ptr(tls_, &ref_);
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn)),
                        sizeof kAlpn - 1};
    gnutls_alpn_set_protocols(tls_, &alpn, 1, GNUTLS_ALPN_MANDATORY);

    ngtcp2_callbacks cb{};
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = [](uint8_t* dest, size_t n, const ngtcp2_rand_ctx*) {
      (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, n);
    };
    cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t n, void*) {
      cid->datalen = n;
      (void)gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, n);
      (void)gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN);
      return 0;
    };
    cb.recv_stream_data = [](ngtcp2_conn*, uint32_t, int64_t, uint64_t, const uint8_t*, size_t n,
                             void* ud, void*) {
      Of(ud)->stream_bytes += n;
      Of(ud)->stream_arrived = Of(ud)->arrived_;
      return 0;
    };
    cb.recv_datagram = [](ngtcp2_conn*, uint32_t, const uint8_t*, size_t, void* ud) {
      ++Of(ud)->datagrams;
      Of(ud)->carries_datagram_ = true;
      return 0;
    };
    cb.ack_datagram = [](ngtcp2_conn*, uint64_t id, void* ud) {
      RawPeer* p = Of(ud);
      if (id < p->sent.size() && !p->sent[id].acked) p->sent[id].acked = p->arrived_;
      return 0;
    };
    ngtcp2_settings st;
    ngtcp2_settings_default(&st);
    st.initial_ts = Now();
    st.handshake_timeout = 5'000'000'000;
    // Riding, every acknowledgement owed goes with the next datagram.
    if (riding) st.ack_thresh = 1;
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_streams_bidi = 4;
    params.initial_max_stream_data_bidi_remote = 1 << 20;
    params.initial_max_data = 1 << 20;
    params.max_idle_timeout = 30'000'000'000;
    params.max_datagram_frame_size = 1200;
    ngtcp2_cid dcid{}, scid{};
    dcid.datalen = scid.datalen = 16;
    (void)gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, dcid.datalen);
    (void)gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);
    if (ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path_, NGTCP2_PROTO_VER_V1, &cb, &st, &params,
                               nullptr, this) != 0) {
      conn_ = nullptr;
      return base::NewError("peer connection");
    }
    ngtcp2_conn_set_tls_native_handle(conn_, tls_);
    if (!Run(5s, [&] { return ngtcp2_conn_get_handshake_completed(conn_) != 0; })) {
      return base::NewError("peer handshake");
    }
    Write(Now());  // our Finished
    return {};
  }

  // From now on sends a 200-byte datagram every gap (zero: none).
  void SendEvery(std::chrono::microseconds gap) {
    gap_ = static_cast<uint64_t>(std::chrono::nanoseconds(gap).count());
    next_send_ = Now();
  }
  // From now on answers with a datagram once n packets with datagrams of ours have arrived since
  // its last (zero: never), as it reads the nth. Packets, not datagrams: the answer acknowledges
  // n packets of ours, however many datagrams each carried.
  void AnswerEvery(int n) { answer_every_ = n; }
  // Drops the next packet received of at least bytes; Revealed() then tells when the first
  // datagram left that acknowledged `later` packets read after it.
  void DropNext(size_t bytes, int later) {
    drop_from_ = bytes;
    later_ = later;
    read_since_drop_.reset();
    revealed_.reset();
  }
  std::optional<Clock::time_point> Revealed() const { return revealed_; }

  // Reads, runs the library's timers and sends until done() holds (true) or limit passes.
  bool Run(std::chrono::milliseconds limit, const std::function<bool()>& done) {
    const uint64_t end = Now() + static_cast<uint64_t>(std::chrono::nanoseconds(limit).count());
    std::vector<uint8_t> buf(65536);
    for (;;) {
      if (done && done()) return true;
      const uint64_t now = Now();
      if (now >= end) return false;
      if (gap_ > 0 && now >= next_send_) {
        SendDatagram(now);
        next_send_ += gap_;
      }
      if (ngtcp2_conn_get_expiry(conn_) <= now) (void)ngtcp2_conn_handle_expiry(conn_, now);
      if (!Riding()) Write(now);
      uint64_t wake = std::min(end, ngtcp2_conn_get_expiry(conn_));
      if (gap_ > 0) wake = std::min(wake, next_send_);
      const uint64_t wait = wake > now ? wake - now : 0;
      timespec ts{static_cast<time_t>(wait / 1'000'000'000),
                  static_cast<long>(wait % 1'000'000'000)};
      pollfd p{fd_, POLLIN, 0};
      (void)ppoll(&p, 1, &ts, nullptr);
      for (;;) {
        iovec iov{buf.data(), buf.size()};
        alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(timespec))];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = ctrl;
        msg.msg_controllen = sizeof ctrl;
        ssize_t n = recvmsg(fd_, &msg, 0);
        if (n < 0) break;
        // Times are taken as the packet reached the socket, so a late turn of this thread
        // does not count.
        arrived_ = Clock::now();
        for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
          if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_TIMESTAMPNS) continue;
          timespec at;
          std::memcpy(&at, CMSG_DATA(cm), sizeof at);
          const auto since =
              std::chrono::system_clock::now() -
              (std::chrono::system_clock::time_point() + std::chrono::seconds(at.tv_sec) +
               std::chrono::nanoseconds(at.tv_nsec));
          arrived_ -= std::chrono::duration_cast<Clock::duration>(since);
        }
        Receive(buf.data(), static_cast<size_t>(n));
      }
    }
  }
  // Runs for d.
  void Run(std::chrono::milliseconds d) { (void)Run(d, nullptr); }

  std::vector<Sent> sent;  // by datagram id
  size_t datagrams = 0;    // ours received
  size_t stream_bytes = 0;
  Clock::time_point stream_arrived;  // when stream data last arrived

 private:
  static RawPeer* Of(void* p) { return static_cast<RawPeer*>(p); }
  static sockaddr* Sa(sockaddr_in* a) { return reinterpret_cast<sockaddr*>(a); }
  static uint64_t Now() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
            .count());
  }
  bool Riding() const { return riding_ && ngtcp2_conn_get_handshake_completed(conn_) != 0; }

  void Receive(const uint8_t* data, size_t n) {
    if (drop_from_ > 0 && n >= drop_from_) {
      drop_from_ = 0;
      read_since_drop_ = 0;
      answer_count_ = 0;
      return;
    }
    carries_datagram_ = false;
    if (ngtcp2_conn_read_pkt(conn_, &path_, nullptr, data, n, Now()) != 0) return;
    if (read_since_drop_) ++*read_since_drop_;
    if (carries_datagram_ && answer_every_ > 0 && ++answer_count_ >= answer_every_) {
      answer_count_ = 0;
      SendDatagram(Now());
    }
  }
  void Send(const uint8_t* data, size_t n) {
    if (read_since_drop_ && *read_since_drop_ >= later_ && !revealed_) revealed_ = Clock::now();
    (void)sendto(fd_, data, n, 0, Sa(&remote_), sizeof remote_);
  }
  void SendDatagram(uint64_t now) {
    uint8_t payload[200] = {};
    ngtcp2_vec v{payload, sizeof payload};
    uint8_t pkt[1500];
    int accepted = 0;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_ssize n =
        ngtcp2_conn_writev_datagram(conn_, &ps.path, nullptr, pkt, sizeof pkt, &accepted,
                                    NGTCP2_WRITE_DATAGRAM_FLAG_NONE, sent.size(), &v, 1, now);
    if (accepted) sent.push_back({Clock::now(), std::nullopt});
    if (n > 0) Send(pkt, static_cast<size_t>(n));
  }
  void Write(uint64_t now) {
    uint8_t pkt[1500];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    for (;;) {
      ngtcp2_ssize n = ngtcp2_conn_write_pkt(conn_, &ps.path, nullptr, pkt, sizeof pkt, now);
      if (n <= 0) return;
      Send(pkt, static_cast<size_t>(n));
    }
  }

  bool riding_ = false;
  int fd_ = -1;
  sockaddr_in local_{}, remote_{};
  ngtcp2_path path_{};
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  gnutls_certificate_credentials_t cred_ = nullptr;
  ngtcp2_crypto_conn_ref ref_{};
  uint64_t gap_ = 0, next_send_ = 0;
  int answer_every_ = 0, answer_count_ = 0;
  bool carries_datagram_ = false;  // the packet being read does
  size_t drop_from_ = 0;
  int later_ = 0;
  std::optional<int> read_since_drop_;  // packets read since the drop, once one was dropped
  std::optional<Clock::time_point> revealed_;
  Clock::time_point arrived_;  // when the packet being read reached the socket
};

// The server's side of a game, until the connection ends: a datagram every 30 ms, and
// everything that arrives read.
Task<void> ServeGame(Connection conn) {
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(
      ex,
      [conn]() mutable -> Task<void> {
        std::vector<uint8_t> b(2048);
        while ((co_await conn.ReceiveDatagram(conn.context(), b)).ok()) {
        }
      },
      asio::detached);
  asio::steady_timer t(ex);
  const auto dg = Pattern(200, 4);
  while (!conn.context().Done()) {
    t.expires_after(30ms);
    co_await t.async_wait(asio::use_awaitable);
    (void)conn.SendDatagram(dg);
  }
}

// Run on the connection's own thread, so that all of it leaves in one write, in this order: a
// message that fills a packet on s, then burst datagrams too large for two to share a packet.
Task<void> SendMessageThenDatagrams(Connection conn, Stream s, int burst) {
  if (co_await s.Write(Pattern(1100, 5))) co_return;
  conn.Flush();
  for (int i = 0; i < burst; ++i) (void)conn.SendDatagram(Pattern(700, 6));
  conn.Flush();
}

// A packet of ours lost while we hold an acknowledgement must be resent when the library wants
// it, not when the hold ends. The peer answers our datagrams as a game does and acknowledges only
// with its answers, so the answer that shows the loss is a packet with data, read right after a
// datagram of ours: a read that starts a hold of about 10 ms. The peer drops a message we write
// and times its resend from that answer. Answering at once, the answer comes before the loss
// delay has passed, and the library's loss timer runs out during the hold; answering the third
// packet after the message, the answer shows the loss by itself (the library's packet threshold,
// three later packets acknowledged). A resend that came before that answer left was the probe
// timeout's and shows nothing of either.
TEST_F(QuicTest, ALossFoundDuringAHoldIsResentAtTheLibrarysTime) {
  struct Case {
    const char* name;
    int answer_every;  // = the datagram packets we send after the message
  };
  const Case cases[] = {{"loss timer runs out in the hold", 1}, {"the read shows the loss", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartServer();
    RawPeer peer;
    ASSERT_FALSE(peer.Dial(listener_.Addr().port, /*riding=*/true));
    auto server = Run(listener_.Accept(Timeout(5s)));
    ASSERT_TRUE(server.ok()) << server.error().Message();
    auto stream = Run(server->OpenStream(Timeout(5s)));
    ASSERT_TRUE(stream.ok()) << stream.error().Message();
    asio::co_spawn(io_, ServeGame(*server), asio::detached);
    peer.AnswerEvery(c.answer_every);
    peer.Run(300ms);

    std::vector<double> late_ms;
    for (int i = 1; i <= 5; ++i) {
      // Right after a game datagram, so that the next (30 ms on) takes no resend along.
      const size_t seen = peer.datagrams;
      ASSERT_TRUE(peer.Run(1s, [&] { return peer.datagrams > seen; }));
      peer.DropNext(1000, c.answer_every);
      asio::co_spawn(server->IoContext(),
                     SendMessageThenDatagrams(*server, *stream, c.answer_every), asio::detached);
      ASSERT_TRUE(peer.Run(5s, [&] { return peer.stream_bytes >= i * 1100u; }));
      ASSERT_TRUE(peer.Revealed() && *peer.Revealed() < peer.stream_arrived)
          << "round " << i << ": the resend arrived before the answer that showed the loss left";
      late_ms.push_back(
          std::chrono::duration<double, std::milli>(peer.stream_arrived - *peer.Revealed())
              .count());
      peer.Run(100ms);
    }
    std::sort(late_ms.begin(), late_ms.end());
    EXPECT_LT(late_ms[2], 5.0) << "resends arrived " << testing::PrintToString(late_ms)
                               << " ms after the answer that showed the loss";
    server->CloseWithError(0, "");
    client_.Close();
    server_.Close();
  }
}

// However an acknowledgement is held, the peer must have it within the max_ack_delay we announce
// (the library's 25 ms), as a peer on the library measures it: from each datagram it sends to
// its acknowledgement. Both while our datagrams flow (long holds) and while we send none.
TEST_F(QuicTest, AcknowledgementsArriveWithinTheAnnouncedDelay) {
  for (bool we_send : {true, false}) {
    SCOPED_TRACE(we_send ? "both ways" : "one way");
    StartServer();
    RawPeer peer;
    ASSERT_FALSE(peer.Dial(listener_.Addr().port, /*riding=*/false));
    auto server = Run(listener_.Accept(Timeout(5s)));
    ASSERT_TRUE(server.ok()) << server.error().Message();
    if (we_send) asio::co_spawn(io_, ServeGame(*server), asio::detached);
    peer.SendEvery(std::chrono::microseconds(33'300));
    peer.Run(2s);
    peer.SendEvery(0us);
    ASSERT_TRUE(peer.Run(2s, [&] {
      return std::all_of(peer.sent.begin(), peer.sent.end(),
                         [](auto& d) { return d.acked.has_value(); });
    })) << "datagrams never acknowledged";
    double worst = 0;
    for (auto& d : peer.sent) {
      worst = std::max(worst, std::chrono::duration<double, std::milli>(*d.acked - d.at).count());
    }
    EXPECT_GE(peer.sent.size(), 50u);
    EXPECT_LT(worst, 25.0) << "an acknowledgement took " << worst << " ms";
    server->CloseWithError(0, "");
    client_.Close();
    server_.Close();
  }
}

// A server restarted with the same key answers packets of its previous run's connections with
// a stateless reset; the client learns at once that its connection is gone.
TEST_F(QuicTest, RestartedServerResetsConnectionsItNoLongerKnows) {
  StartServer();
  Hop hop(listener_.Addr().port);
  Address via{"127.0.0.1", hop.Port()};
  auto client = Run(client_.Dial(Timeout(5s), via, client_cfg_));
  ASSERT_TRUE(client.ok()) << client.error().Message();
  auto accepted = Run(listener_.Accept(Timeout(5s)));
  ASSERT_TRUE(accepted.ok());
  // A datagram of the server's reaches the client after the server's confirmation of the
  // handshake: an unconfirmed client keeps sending handshake packets ahead of its others, and a
  // server that no longer knows the connection answers those with nothing.
  ASSERT_FALSE(accepted->SendDatagram(Pattern(16, 2)));
  std::array<uint8_t, 64> got{};
  auto n = Run(client->ReceiveDatagram(Timeout(5s), got));
  ASSERT_TRUE(n.ok()) << n.error().Message();
  // The old server goes silent (as if killed) and a new one with the same key takes its place.
  auto t = Transport::Open({"127.0.0.1", 0});
  ASSERT_TRUE(t.ok());
  Transport restarted = *t;
  ASSERT_TRUE(restarted.Listen(server_cfg_).ok());
  hop.SetServer(restarted.LocalAddr().port);
  ASSERT_FALSE(client->SendDatagram(Pattern(200, 1)));
  ASSERT_TRUE(client->context().WaitFor(2s));
  auto* te = base::As<TransportError>(client->CloseError());
  ASSERT_NE(te, nullptr) << client->CloseError().Message();
  EXPECT_TRUE(te->stateless_reset());
  EXPECT_TRUE(te->remote());
  EXPECT_GE(restarted.Stats().resets_sent, 1u);
  restarted.Close();
}

TEST(AddressTest, ParseAndFormat) {
  struct Case {
    const char* in;
    const char* ip;
    uint16_t port;
    const char* out;
  } cases[] = {
      {"127.0.0.1:24443", "127.0.0.1", 24443, "127.0.0.1:24443"},
      {"[::1]:9", "::1", 9, "[::1]:9"},
      {"0.0.0.0:0", "0.0.0.0", 0, "0.0.0.0:0"},
  };
  for (auto& c : cases) {
    auto a = Address::Parse(c.in);
    ASSERT_TRUE(a.ok()) << c.in;
    EXPECT_EQ(a->ip, c.ip);
    EXPECT_EQ(a->port, c.port);
    EXPECT_EQ(a->ToString(), c.out);
  }
  for (const char* bad : {"127.0.0.1", "host:80", "1.2.3.4:65536", "::1:80", "1.2.3.4:x"}) {
    EXPECT_FALSE(Address::Parse(bad).ok()) << bad;
  }
  EXPECT_EQ(UnmapIPv4("::ffff:10.1.2.3"), "10.1.2.3");
  EXPECT_EQ(UnmapIPv4("::1"), "::1");
}

}  // namespace
}  // namespace pellmora::quic

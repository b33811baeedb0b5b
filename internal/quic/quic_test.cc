#include "internal/quic/quic.h"

#include <gnutls/crypto.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace pellmora::quic {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr char kAlpn[] = "pellmora/1";

std::string ReadTestFile(const std::string& name) {
  const char* root = std::getenv("PELLMORA_SOURCE_DIR");
  std::string path = std::string(root ? root : ".") + "/internal/quic/testdata/" + name;
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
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
    auto kp = LoadKeyPair(
        std::string(std::getenv("PELLMORA_SOURCE_DIR") ? std::getenv("PELLMORA_SOURCE_DIR") : ".") +
            "/internal/quic/testdata/cert.pem",
        std::string(std::getenv("PELLMORA_SOURCE_DIR") ? std::getenv("PELLMORA_SOURCE_DIR") : ".") +
            "/internal/quic/testdata/key.pem");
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

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread runner_;
  std::array<uint8_t, 32> pin_{};
  ServerConfig server_cfg_;
  ClientConfig client_cfg_;
  Transport server_, client_;
  Listener listener_;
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
  EXPECT_EQ(listener_.Stats().retries_sent, 1u);
  EXPECT_FALSE(client.context().Done());
  EXPECT_FALSE(client.CloseError());
}

}  // namespace
}  // namespace pellmora::quic

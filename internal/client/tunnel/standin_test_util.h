// A scripted stand-in for the relay in tests: a real QUIC listener on loopback that answers Hello,
// Control and CONNECT streams as the test says, and records what the tunnel sent.
#ifndef PELLMORA_INTERNAL_CLIENT_TUNNEL_STANDIN_TEST_UTIL_H_
#define PELLMORA_INTERNAL_CLIENT_TUNNEL_STANDIN_TEST_UTIL_H_

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/quic/quic.h"
#include "internal/shared/wire/frame.h"
#include "testing/relayclient/test_cert.h"

namespace pellmora::tunnel::testutil {

namespace asio = boost::asio;

// Plays the relay's end of a tunnel for tests, following a Script handed over when the StandIn is
// built. A background thread accepts connections and runs a coroutine for each: the first stream
// carries Hello, Welcome and the control exchange, later streams are CONNECT requests relayed to a
// loopback TCP port, and datagrams are collected. What arrives is stored under one mutex, and the
// accessors hand the test copies. Datagrams and CONNECT streams are taken up only after the
// Welcome is written, so a script that withholds it or closes right after it leaves both unserved.
struct Script {
  bool answer_hello = true;
  wire::Welcome welcome;
  // The answer to a Control; nullopt: no answer.
  std::function<std::optional<wire::ControlResult>(const wire::Control&)> on_control =
      [](const wire::Control& c) {
        // Echoes the requested state with an empty error, the answer SetForwarding accepts: a
        // pause sends active = false and gets {false, ""} back.
        return std::optional<wire::ControlResult>({c.active, ""});
      };
  // Sends a ControlResult nobody asked for right after the Welcome.
  bool unsolicited = false;
  // Closes the connection with this code and reason right after the Welcome.
  std::optional<std::pair<uint64_t, std::string>> close_after_welcome;
  // The refusal text for a CONNECT target; empty: connect it to 127.0.0.1:connect_port.
  std::function<std::string(const std::string&)> on_connect = [](const std::string&) {
    return std::string();
  };
  uint16_t connect_port = 0;
  std::chrono::milliseconds idle_timeout{30000};
};

// The coroutines share one thread, so mu_ guards the recorded fields against the test's thread
// rather than against each other. The script's callbacks run on that thread too, so state they
// share with the test needs its own locking.
class StandIn {
 public:
  explicit StandIn(Script script) : script_(std::move(script)) {
    // The process id keeps parallel test processes apart and the counter keeps instances within
    // one process apart: process 4120 uses tunnel-standin-4120-0, then tunnel-standin-4120-1.
    dir_ = std::filesystem::temp_directory_path() /
           ("tunnel-standin-" + std::to_string(getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(dir_);
    // A true result means failure. This and the later checks return before the thread starts,
    // which is why cancel_ defaults to a no-op and the destructor tests joinable().
    if (relayclient::WriteTestCert(dir_.string(), std::chrono::hours(24), &cert_)) return;
    auto kp = quic::LoadKeyPair(cert_.cert_file, cert_.key_file);
    if (!kp.ok()) return;
    quic::ServerConfig sc;
    sc.alpn = "pellmora/1";
    sc.cert_pem = kp->cert_pem;
    sc.key_pem = kp->key_pem;
    sc.max_incoming_streams = 65;
    sc.idle_timeout = script_.idle_timeout;
    sc.datagrams = true;
    // Port 0 lets the system pick a free port, which Addr() then reports.
    auto t = quic::Transport::Open({"127.0.0.1", 0});
    if (!t.ok()) return;
    transport_ = *t;
    auto l = transport_.Listen(sc);
    if (!l.ok()) return;
    listener_ = *l;
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
    // The guard must exist before the thread starts: with nothing queued yet, run() could return
    // at once and the accept loop spawned below would never execute.
    work_.emplace(io_.get_executor());
    thread_ = std::thread([this] { io_.run(); });
    asio::co_spawn(io_, AcceptLoop(), asio::detached);
  }
  ~StandIn() {
    cancel_();
    listener_.Close();
    transport_.Close();
    work_.reset();
    // Closing the transport does not cancel a pending read on a CONNECT target's TCP socket, so
    // stop() makes run() return regardless. The join has to precede member destruction because the
    // coroutines use those members.
    io_.stop();
    if (thread_.joinable()) thread_.join();
    std::filesystem::remove_all(dir_);
  }

  std::string Addr() const { return transport_.LocalAddr().ToString(); }
  const std::string& Fingerprint() const { return cert_.fingerprint; }

  // What the tunnel sent, once it arrived.
  std::optional<wire::Hello> hello() {
    std::lock_guard lock(mu_);
    return hello_;
  }
  std::vector<std::string> targets() {
    std::lock_guard lock(mu_);
    return targets_;
  }
  std::vector<bool> controls() {
    std::lock_guard lock(mu_);
    return controls_;
  }
  int connections() {
    std::lock_guard lock(mu_);
    return connections_;
  }
  // Waits until the tunnel's connection has ended and returns its close error.
  base::Error WaitClosed(std::chrono::milliseconds limit) {
    quic::Connection c;
    // A limit of 500 ms gives 50 polls of 10 ms. The lock is dropped before each sleep so that
    // AcceptLoop can store the connection.
    for (int i = 0; i < limit.count() / 10; i++) {
      {
        std::lock_guard lock(mu_);
        c = conn_;
      }
      if (c) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // An empty error here means that no connection was seen within the polls.
    if (!c) return {};
    // This wait gets the full limit again, so the whole call can take about twice the limit.
    c.context().WaitFor(limit);
    return c.CloseError();
  }
  // Datagrams the tunnel sent so far.
  std::vector<std::vector<uint8_t>> datagrams() {
    std::lock_guard lock(mu_);
    return datagrams_;
  }
  quic::Connection conn() {
    std::lock_guard lock(mu_);
    return conn_;
  }

 private:
  asio::awaitable<void> AcceptLoop() {
    for (;;) {
      auto c = co_await listener_.Accept(ctx_);
      if (!c.ok()) co_return;
      {
        std::lock_guard lock(mu_);
        // A later connection replaces the earlier one, so conn() and WaitClosed look at the
        // latest, while connections_ keeps the total.
        conn_ = *c;
        connections_++;
      }
      asio::co_spawn(io_, Serve(*c), asio::detached);
    }
  }

  asio::awaitable<void> Serve(quic::Connection c) {
    auto s = co_await c.AcceptStream(ctx_);
    if (!s.ok()) co_return;
    quic::Stream control = *s;
    wire::Hello h;
    if (co_await wire::ReadJSON(control, &h)) co_return;
    {
      std::lock_guard lock(mu_);
      // Stored before the script decides on an answer, so hello() works even when answer_hello is
      // false.
      hello_ = h;
    }
    if (!script_.answer_hello) co_return;
    if (co_await wire::WriteJSON(control, script_.welcome)) co_return;
    if (script_.close_after_welcome) {
      c.CloseWithError(script_.close_after_welcome->first, script_.close_after_welcome->second);
      co_return;
    }
    if (script_.unsolicited) {
      // Named, not a temporary inside the co_await: g++ 12 frees such temporaries twice.
      wire::ControlResult stray{true, ""};
      (void)co_await wire::WriteJSON(control, stray);
    }
    asio::co_spawn(io_, Connects(c), asio::detached);
    asio::co_spawn(io_, Datagrams(c), asio::detached);
    for (;;) {
      wire::Control ctl;
      if (co_await wire::ReadJSON(control, &ctl)) co_return;
      {
        std::lock_guard lock(mu_);
        controls_.push_back(ctl.active);
      }
      // The request is already recorded at this point. Without an answer the loop simply reads on,
      // which leaves SetForwarding waiting until its control timeout.
      if (auto r = script_.on_control(ctl)) {
        if (co_await wire::WriteJSON(control, *r)) co_return;
      }
    }
  }

  asio::awaitable<void> Datagrams(quic::Connection c) {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto n = co_await c.ReceiveDatagram(ctx_, buf);
      if (!n.ok()) co_return;
      // Taken after the co_await, so the lock is not held while the coroutine is suspended. The
      // bytes are copied because buf is reused for the next datagram.
      std::lock_guard lock(mu_);
      datagrams_.emplace_back(buf.begin(), buf.begin() + *n);
    }
  }

  asio::awaitable<void> Connects(quic::Connection c) {
    for (;;) {
      auto s = co_await c.AcceptStream(ctx_);
      if (!s.ok()) co_return;
      // Runs separately so that a long-lived relay does not hold up the next CONNECT.
      asio::co_spawn(io_, Connect(*s), asio::detached);
    }
  }

  asio::awaitable<void> Connect(quic::Stream s) {
    using namespace asio::experimental::awaitable_operators;
    wire::ConnectRequest req;
    if (co_await wire::ReadJSON(s, &req)) co_return;
    {
      std::lock_guard lock(mu_);
      targets_.push_back(req.target);
    }
    std::string refusal = script_.on_connect(req.target);
    if (!refusal.empty()) {
      wire::ConnectResult no{refusal};
      (void)co_await wire::WriteJSON(s, no);
      (void)s.CloseWrite();
      co_return;
    }
    asio::ip::tcp::socket sock(io_);
    auto [ec] =
        co_await sock.async_connect({asio::ip::address_v4::loopback(), script_.connect_port},
                                    asio::as_tuple(asio::use_awaitable));
    if (ec) {
      wire::ConnectResult no{"CONNECT destination unreachable"};
      (void)co_await wire::WriteJSON(s, no);
      co_return;
    }
    wire::ConnectResult yes;
    if (co_await wire::WriteJSON(s, yes)) co_return;
    auto up = [](quic::Stream s, asio::ip::tcp::socket& sock) -> asio::awaitable<void> {
      std::vector<uint8_t> buf(32768);
      for (;;) {
        auto n = co_await s.Read(buf);
        // A read of zero bytes counts as the end of the stream, just like an error.
        if (!n.ok() || *n == 0) break;
        auto [ec, w] = co_await asio::async_write(sock, asio::buffer(buf.data(), *n),
                                                  asio::as_tuple(asio::use_awaitable));
        if (ec) break;
      }
      boost::system::error_code ignored;
      // Passes on the end of one direction only: the target sees end of input but can still send
      // its remaining reply through down.
      sock.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    };
    auto down = [](quic::Stream s, asio::ip::tcp::socket& sock) -> asio::awaitable<void> {
      std::vector<uint8_t> buf(32768);
      for (;;) {
        auto [ec, n] =
            co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        // Bytes that were read are forwarded before ec is examined, so data delivered together
        // with an error is not lost.
        if (n > 0 && co_await s.Write(std::span<const uint8_t>(buf.data(), n))) break;
        if (ec) break;
      }
      (void)s.CloseWrite();
    };
    // Waits for both directions. They hold references to sock, which lives in this coroutine's
    // frame, so the frame must outlast them.
    co_await (up(s, sock) && down(s, sock));
  }

  static inline int counter_ = 0;
  Script script_;
  std::filesystem::path dir_;
  relayclient::TestCert cert_;
  asio::io_context io_{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
  quic::Transport transport_;
  quic::Listener listener_;
  base::Context ctx_;
  base::CancelFunc cancel_ = [] {};
  std::mutex mu_;
  quic::Connection conn_;
  int connections_ = 0;
  std::optional<wire::Hello> hello_;
  std::vector<std::string> targets_;
  std::vector<bool> controls_;
  std::vector<std::vector<uint8_t>> datagrams_;
};

}  // namespace pellmora::tunnel::testutil

#endif  // PELLMORA_INTERNAL_CLIENT_TUNNEL_STANDIN_TEST_UTIL_H_

/*
 * Plays the relay's side of the protocol with coroutines that all run on a single I/O thread.
 * AcceptLoop starts Serve for each connection; Serve takes the first stream as the control stream,
 * reads Hello, answers from the script, and only then starts Connects and Datagrams and enters the
 * Control loop. Hello, Control and CONNECT requests are recorded under mu before they are
 * answered, so a test that has seen an answer finds the request recorded. The constructor returns
 * at the first failure, so the destructor has to cope with a partly built object.
 */
#include "testing/scriptrelay/scriptrelay.h"

#include <stdlib.h>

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
#include <mutex>
#include <thread>

#include "internal/base/context.h"
#include "internal/shared/wire/frame.h"
#include "testing/relayclient/test_cert.h"

namespace pellmora::scriptrelay {

namespace asio = boost::asio;

struct StandIn::Impl {
  explicit Impl(Script s) : script(std::move(s)) {}

  asio::awaitable<void> AcceptLoop();
  asio::awaitable<void> Serve(quic::Connection c);
  asio::awaitable<void> Datagrams(quic::Connection c);
  asio::awaitable<void> Connects(quic::Connection c);
  asio::awaitable<void> Connect(quic::Stream s);

  Script script;
  std::filesystem::path dir;
  relayclient::TestCert cert;
  asio::io_context io{1};
  // Keeps io.run() from returning while no work is queued; the thread starts before AcceptLoop is
  // spawned.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  quic::Transport transport;
  quic::Listener listener;
  base::Context ctx;
  // A no-op until the constructor gets that far, so the destructor can call it after an early
  // return.
  base::CancelFunc cancel = [] {};
  // Guards the five lists below, which the I/O thread fills and test threads read. It must not be
  // held across a co_await: a suspended coroutine would keep it locked while others on the same
  // thread try to take it.
  std::mutex mu;
  std::vector<quic::Connection> conns;  // every connection accepted, in order
  std::vector<wire::Hello> hellos;
  std::vector<std::string> targets;
  std::vector<bool> controls;
  std::vector<std::vector<uint8_t>> datagrams;
};

StandIn::StandIn(Script script) : impl_(std::make_unique<Impl>(std::move(script))) {
  Impl& m = *impl_;
  // A folder of its own: test programs have the same pid in every suite on the machine.
  std::string tmpl = (std::filesystem::temp_directory_path() / "scriptrelay-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return;
  m.dir = tmpl;
  if (relayclient::WriteTestCert(m.dir.string(), std::chrono::hours(24), &m.cert)) return;
  auto kp = quic::LoadKeyPair(m.cert.cert_file, m.cert.key_file);
  if (!kp.ok()) return;
  quic::ServerConfig sc;
  sc.alpn = "pellmora/1";
  sc.cert_pem = kp->cert_pem;
  sc.key_pem = kp->key_pem;
  sc.max_incoming_streams = 65;
  sc.idle_timeout = m.script.idle_timeout;
  sc.datagrams = true;
  auto t = quic::Transport::Open({"127.0.0.1", 0});
  if (!t.ok()) return;
  m.transport = *t;
  auto l = m.transport.Listen(sc);
  if (!l.ok()) return;
  m.listener = *l;
  std::tie(m.ctx, m.cancel) = base::WithCancel(base::Context::Background());
  m.work.emplace(m.io.get_executor());
  m.thread = std::thread([&m] { m.io.run(); });
  asio::co_spawn(m.io, m.AcceptLoop(), asio::detached);
}

StandIn::~StandIn() {
  Impl& m = *impl_;
  // Cancelling and closing come first so pending waits end; the join must come before the Impl
  // members go away, because the coroutines use them from the I/O thread. After an early return in
  // the constructor there is no thread to join.
  m.cancel();
  if (m.listener) m.listener.Close();
  if (m.transport) m.transport.Close();
  m.work.reset();
  m.io.stop();
  if (m.thread.joinable()) m.thread.join();
  std::error_code ignored;
  std::filesystem::remove_all(m.dir, ignored);
}

std::string StandIn::Addr() const {
  if (!impl_->transport) return "";
  return impl_->transport.LocalAddr().ToString();
}

const std::string& StandIn::Fingerprint() const { return impl_->cert.fingerprint; }

std::optional<wire::Hello> StandIn::hello() {
  std::lock_guard lock(impl_->mu);
  if (impl_->hellos.empty()) return std::nullopt;
  return impl_->hellos.back();
}

std::vector<wire::Hello> StandIn::hellos() {
  std::lock_guard lock(impl_->mu);
  return impl_->hellos;
}

std::vector<std::string> StandIn::targets() {
  std::lock_guard lock(impl_->mu);
  return impl_->targets;
}

std::vector<bool> StandIn::controls() {
  std::lock_guard lock(impl_->mu);
  return impl_->controls;
}

int StandIn::connections() {
  std::lock_guard lock(impl_->mu);
  return static_cast<int>(impl_->conns.size());
}

uint64_t StandIn::handshakes_failed() {
  return impl_->listener ? impl_->listener.Stats().handshakes_failed : 0;
}

int StandIn::open_connections() {
  std::lock_guard lock(impl_->mu);
  int n = 0;
  // conns keeps ended connections too, so the open ones are those whose context is not done.
  for (const auto& c : impl_->conns) n += c.context().Done() ? 0 : 1;
  return n;
}

base::Error StandIn::WaitClosed(std::chrono::milliseconds limit) {
  quic::Connection c;
  // Looks every 10 ms through conn(), which frees mu between tries so AcceptLoop can add the
  // connection. The wait for the end then gets the full limit anew: 500 ms means up to 50 looks
  // and then up to 500 ms more.
  for (int i = 0; i < limit.count() / 10; i++) {
    c = conn();
    if (c) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!c) return {};
  c.context().WaitFor(limit);
  return c.CloseError();
}

std::vector<std::vector<uint8_t>> StandIn::datagrams() {
  std::lock_guard lock(impl_->mu);
  return impl_->datagrams;
}

quic::Connection StandIn::conn() {
  std::lock_guard lock(impl_->mu);
  if (impl_->conns.empty()) return {};
  return impl_->conns.back();
}

asio::awaitable<void> StandIn::Impl::AcceptLoop() {
  for (;;) {
    auto c = co_await listener.Accept(ctx);
    if (!c.ok()) co_return;
    {
      std::lock_guard lock(mu);
      conns.push_back(*c);
    }
    asio::co_spawn(io, Serve(*c), asio::detached);
  }
}

asio::awaitable<void> StandIn::Impl::Serve(quic::Connection c) {
  // Must be the only AcceptStream on the connection at this point: Connects would otherwise take
  // the control stream for a CONNECT request.
  auto s = co_await c.AcceptStream(ctx);
  if (!s.ok()) co_return;
  quic::Stream control = *s;
  wire::Hello h;
  if (co_await wire::ReadJSON(control, &h)) co_return;
  {
    std::lock_guard lock(mu);
    hellos.push_back(h);
  }
  if (!script.answer_hello) co_return;
  wire::Welcome welcome = script.on_hello ? script.on_hello(h) : script.welcome;
  if (co_await wire::WriteJSON(control, welcome)) co_return;
  if (script.close_after_welcome) {
    c.CloseWithError(script.close_after_welcome->first, script.close_after_welcome->second);
    co_return;
  }
  if (script.unsolicited) {
    // Named, not a temporary inside the co_await: g++ 12 frees such temporaries twice.
    wire::ControlResult stray{true, ""};
    (void)co_await wire::WriteJSON(control, stray);
  }
  asio::co_spawn(io, Connects(c), asio::detached);
  asio::co_spawn(io, Datagrams(c), asio::detached);
  for (;;) {
    wire::Control ctl;
    if (co_await wire::ReadJSON(control, &ctl)) co_return;
    {
      std::lock_guard lock(mu);
      controls.push_back(ctl.active);
    }
    // on_control is called without a test for emptiness, unlike on_hello, so a script must leave a
    // callable in it. On nullopt nothing is sent and the loop goes on to the next Control.
    if (auto r = script.on_control(ctl)) {
      if (co_await wire::WriteJSON(control, *r)) co_return;
    }
  }
}

asio::awaitable<void> StandIn::Impl::Datagrams(quic::Connection c) {
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto n = co_await c.ReceiveDatagram(ctx, buf);
    if (!n.ok()) co_return;
    std::lock_guard lock(mu);
    datagrams.emplace_back(buf.begin(), buf.begin() + *n);
  }
}

asio::awaitable<void> StandIn::Impl::Connects(quic::Connection c) {
  for (;;) {
    auto s = co_await c.AcceptStream(ctx);
    if (!s.ok()) co_return;
    // A coroutine per stream, so one long tunnel does not hold up the next CONNECT.
    asio::co_spawn(io, Connect(*s), asio::detached);
  }
}

asio::awaitable<void> StandIn::Impl::Connect(quic::Stream s) {
  using namespace asio::experimental::awaitable_operators;
  wire::ConnectRequest req;
  if (co_await wire::ReadJSON(s, &req)) co_return;
  {
    std::lock_guard lock(mu);
    targets.push_back(req.target);
  }
  std::string refusal = script.on_connect(req.target);
  if (!refusal.empty()) {
    wire::ConnectResult no{refusal};
    (void)co_await wire::WriteJSON(s, no);
    (void)s.CloseWrite();
    co_return;
  }
  asio::ip::tcp::socket sock(io);
  // The requested target is never dialled: every accepted CONNECT goes to connect_port on
  // loopback. as_tuple returns the error as a value instead of throwing.
  auto [ec] = co_await sock.async_connect({asio::ip::address_v4::loopback(), script.connect_port},
                                          asio::as_tuple(asio::use_awaitable));
  if (ec) {
    wire::ConnectResult no{"CONNECT destination unreachable"};
    (void)co_await wire::WriteJSON(s, no);
    co_return;
  }
  wire::ConnectResult yes;
  if (co_await wire::WriteJSON(s, yes)) co_return;
  // Client to target. The socket is passed by reference, which holds because Connect owns it and
  // waits for both directions. A read of 0 bytes ends the loop.
  auto up = [](quic::Stream s, asio::ip::tcp::socket& sock) -> asio::awaitable<void> {
    std::vector<uint8_t> buf(32768);
    for (;;) {
      auto n = co_await s.Read(buf);
      if (!n.ok() || *n == 0) break;
      auto [ec, w] = co_await asio::async_write(sock, asio::buffer(buf.data(), *n),
                                                asio::as_tuple(asio::use_awaitable));
      if (ec) break;
    }
    boost::system::error_code ignored;
    // Shuts only the sending side, so the target sees the end of input while its reply can still
    // flow through down.
    sock.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  };
  auto down = [](quic::Stream s, asio::ip::tcp::socket& sock) -> asio::awaitable<void> {
    std::vector<uint8_t> buf(32768);
    for (;;) {
      auto [ec, n] =
          co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      // Writes received bytes before looking at ec, so none are dropped if a read reports both.
      if (n > 0 && co_await s.Write(std::span<const uint8_t>(buf.data(), n))) break;
      if (ec) break;
    }
    (void)s.CloseWrite();
  };
  // Waits for both directions, since either may finish long before the other; returning sooner
  // would destroy sock while a loop still uses it.
  co_await (up(s, sock) && down(s, sock));
}

}  // namespace pellmora::scriptrelay

/*
 * A blocking client for a relay over QUIC, with one thread that runs the asynchronous work. Dial
 * connects with a pinned server certificate and starts a loop that reassembles datagrams into
 * messages and queues them for Receive. Hello opens the control stream, which Control then uses
 * for requests and replies, so Hello has to come first. Handshake and control calls run as
 * coroutines on the I/O thread while the caller waits; Send goes straight to the connection. The
 * mutex guards the queue, the end flag and the drop count, which the loop shares with callers.
 */
#include "testing/relayclient/relay_client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "internal/base/asio_context.h"
#include "internal/base/context.h"
#include "internal/quic/quic.h"
#include "internal/shared/fleet/pin.h"
#include "internal/shared/wire/datagram.h"
#include "internal/shared/wire/frame.h"

namespace pellmora::relayclient {

namespace asio = boost::asio;

namespace {
// Counted in messages: 65536.
constexpr size_t kQueueLimit = 1 << 16;
}

struct Client::Impl {
  asio::io_context io{1};
  std::thread thread;
  quic::Transport transport;
  quic::Connection conn;
  quic::Stream control;
  base::Context ctx;
  base::CancelFunc cancel;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<Message> queue;
  bool ended = false;
  uint64_t dropped = 0;
  bool loop_started = false;
  std::promise<void> loop_done;

  // The thread starts in the constructor body, once all members exist. Its work guard keeps
  // io.run() from returning while idle, so only io.stop() ends it.
  Impl() {
    std::tie(ctx, cancel) = base::WithCancel(base::Context::Background());
    thread = std::thread([this] {
      auto guard = asio::make_work_guard(io);
      io.run();
    });
  }
  ~Impl() {
    cancel();
    if (conn) conn.CloseWithError(0, "client closed");
    // The receive loop must finish before the I/O thread stops, or its pending wait would keep
    // the connection alive.
    if (loop_started) loop_done.get_future().wait_for(std::chrono::seconds(5));
    if (transport) transport.Close();
    io.stop();
    thread.join();
  }

  // Runs task on the client's thread and waits for its result.
  template <typename T>
  T Run(asio::awaitable<T> task) {
    std::promise<T> p;
    std::future<T> f = p.get_future();
    asio::co_spawn(
        io,
        [](asio::awaitable<T> t, std::promise<T>* p) -> asio::awaitable<void> {
          try {
            p->set_value(co_await std::move(t));
          } catch (...) {
            p->set_exception(std::current_exception());
          }
        }(std::move(task), &p),
        asio::detached);
    return f.get();
  }

  // Ends when ReceiveDatagram fails, through cancellation in the destructor or the end of the
  // connection.
  asio::awaitable<void> ReceiveLoop() {
    wire::Reassembler ra;
    std::vector<uint8_t> buf(2048);
    for (;;) {
      auto n = co_await conn.ReceiveDatagram(ctx, buf);
      if (!n.ok()) break;
      auto got =
          ra.Push(std::span<const uint8_t>(buf.data(), *n), std::chrono::steady_clock::now());
      // A rejected datagram, or one that does not complete a message yet, does not end the loop.
      if (!got.ok() || !got->has_value()) continue;
      const wire::Packet& p = **got;
      Message m{p.route, p.peer, std::vector<uint8_t>(p.Data().begin(), p.Data().end())};
      {
        std::lock_guard lock(mu);
        // A slow reader loses the oldest messages: with 65536 queued, the front one goes, dropped
        // rises by one and the new message takes the free place.
        if (queue.size() >= kQueueLimit) {
          queue.pop_front();
          dropped++;
        }
        queue.push_back(std::move(m));
      }
      cv.notify_one();
    }
    {
      // Set under the lock, so that Receive cannot check the flag, miss the change and then sleep
      // through the notification.
      std::lock_guard lock(mu);
      ended = true;
    }
    cv.notify_all();
    // Comes last, because the destructor takes it as the sign that the loop no longer needs the
    // connection.
    loop_done.set_value();
  }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

base::Result<std::unique_ptr<Client>> Client::Dial(const std::string& addr,
                                                   const std::string& fingerprint,
                                                   std::chrono::milliseconds timeout) {
  // Both texts are parsed before Impl exists, so bad input starts no thread. From then on, each
  // error return destroys impl, which stops the thread again.
  auto remote = quic::Address::Parse(addr);
  if (!remote.ok()) return remote.error();
  auto pin = fleet::ParseFingerprint(fingerprint);
  if (!pin.ok()) return pin.error();
  auto impl = std::make_unique<Impl>();
  // The local socket must match the remote address family: "::" for an IPv6 address, recognized by
  // its colon. Port 0 lets the system choose a port.
  std::string local_ip = remote->ip.find(':') != std::string::npos ? "::" : "0.0.0.0";
  auto t = quic::Transport::Open(quic::Address{local_ip, 0});
  if (!t.ok()) return t.error();
  impl->transport = *t;
  quic::ClientConfig cfg;
  cfg.alpn = "pellmora/1";
  cfg.handshake_timeout = timeout;
  cfg.idle_timeout = std::chrono::seconds(60);
  // Well below the 60 s idle limit, so that a quiet connection stays up.
  cfg.keep_alive = std::chrono::seconds(5);
  cfg.max_incoming_streams = 0;
  cfg.datagrams = true;
  cfg.datagram_receive_queue = 8192;
  cfg.datagram_send_queue = 8192;
  fleet::Fingerprint want = *pin;
  // Captures the fingerprint by value, so the callback does not depend on this function's locals.
  // The time is read when the certificate is checked.
  cfg.verify_peer = [want](std::span<const uint8_t> der) {
    return fleet::CheckPin(want, der, std::chrono::system_clock::now());
  };
  auto [dctx, dcancel] = base::WithTimeout(impl->ctx, timeout);
  Impl* raw = impl.get();
  auto conn =
      raw->Run([](Impl* i, base::Context c, quic::Address a,
                  quic::ClientConfig cc) -> asio::awaitable<base::Result<quic::Connection>> {
        co_return co_await i->transport.Dial(c, a, cc);
      }(raw, dctx, *remote, cfg));
  dcancel();
  if (!conn.ok()) return conn.error();
  // The loop reads conn, so it is stored before the loop is spawned. The loop's pointer to Impl
  // stays valid when impl moves into the Client, as only the owning pointer moves.
  raw->conn = *conn;
  raw->loop_started = true;
  asio::co_spawn(raw->io, raw->ReceiveLoop(), asio::detached);
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

base::Result<wire::Welcome> Client::Hello(const wire::Hello& hello) {
  Impl* i = impl_.get();
  return i->Run([](Impl* i, wire::Hello h) -> asio::awaitable<base::Result<wire::Welcome>> {
    // The 15 s limit covers opening the stream only; it is cancelled before the hello is written.
    auto [c, cancel] = base::WithTimeout(i->ctx, std::chrono::seconds(15));
    auto st = co_await i->conn.OpenStream(c);
    cancel();
    if (!st.ok()) co_return st.error();
    i->control = *st;
    if (base::Error err = co_await wire::WriteJSON(i->control, h)) co_return err;
    wire::Welcome w;
    if (base::Error err = co_await wire::ReadJSON(i->control, &w)) co_return err;
    co_return w;
  }(i, hello));
}

// Replies carry no match to their request here: each call takes the next one on the stream. Calls
// must therefore not overlap.
base::Result<wire::ControlResult> Client::Control(bool active) {
  Impl* i = impl_.get();
  return i->Run([](Impl* i, bool a) -> asio::awaitable<base::Result<wire::ControlResult>> {
    wire::Control c;
    c.active = a;
    if (base::Error err = co_await wire::WriteJSON(i->control, c)) co_return err;
    wire::ControlResult r;
    if (base::Error err = co_await wire::ReadJSON(i->control, &r)) co_return err;
    co_return r;
  }(i, active));
}

void Client::CloseControl() {
  if (impl_->control) (void)impl_->control.CloseWrite();
}

base::Error Client::Send(uint16_t route, uint64_t peer, std::span<const uint8_t> payload) {
  // Shared by all clients of the process, so two clients never use the same message number. The
  // first is 1.
  static std::atomic<uint64_t> message{0};
  base::Error send_err;
  base::Error err = wire::EachFragment(route, peer, ++message, payload, [&](wire::FramePtr f) {
    base::Error e = impl_->conn.SendDatagram(f->Bytes());
    // A failed fragment does not stop the rest from being tried. The first send error is kept, and
    // an error from the splitting itself takes precedence over it.
    if (e && !send_err) send_err = e;
  });
  return err ? err : send_err;
}

std::optional<Message> Client::Receive(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  // Messages queued before the connection ended are still handed out. An empty result means either
  // a time-out or an ended loop with nothing left.
  impl_->cv.wait_for(lock, timeout, [&] { return !impl_->queue.empty() || impl_->ended; });
  if (impl_->queue.empty()) return std::nullopt;
  Message m = std::move(impl_->queue.front());
  impl_->queue.pop_front();
  return m;
}

void Client::Close() { impl_->conn.CloseWithError(0, "client closed"); }

base::Error Client::WaitClosed(std::chrono::milliseconds timeout) {
  // The outcome of the wait is ignored; the caller gets whatever close error the connection has by
  // then.
  impl_->conn.context().WaitFor(timeout);
  return impl_->conn.CloseError();
}

bool Client::ClosedByPeer(uint64_t* code, std::string* reason) const {
  base::Error err = impl_->conn.CloseError();
  auto* app = base::As<quic::ApplicationError>(err);
  // False for a time-out or a close from this side, and code and reason are then left untouched.
  if (!app || !app->remote()) return false;
  *code = app->code();
  *reason = app->reason();
  return true;
}

uint64_t Client::ReceiveDropped() const {
  std::lock_guard lock(impl_->mu);
  // Counts complete messages pushed out of the full queue, not datagrams lost on the way.
  return impl_->dropped;
}

quic::ConnectionStats Client::Stats() const { return impl_->conn.Stats(); }

quic::TransportStats Client::TransportStats() const { return impl_->transport.Stats(); }

}  // namespace pellmora::relayclient

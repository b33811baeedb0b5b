// A running session: the datagram path both ways, the forwarding switch, the connection watcher
// and the once-only shutdown.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <memory>

#include "internal/base/asio_context.h"
#include "internal/client/tunnel/session_impl.h"
#include "internal/shared/wire/datagram.h"
#include "internal/shared/wire/frame.h"

namespace pellmora::tunnel {
namespace internal {

int64_t UnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

base::Error KnownCloseReason(const base::Error& err) {
  if (base::As<quic::IdleTimeoutError>(err)) return ErrRelayLost;
  // A relay that restarted no longer knows the session and answers with a stateless reset.
  if (const auto* te = base::As<quic::TransportError>(err); te && te->stateless_reset()) {
    return ErrRelayLost;
  }
  if (const auto* app = base::As<quic::ApplicationError>(err); app && app->remote()) {
    if (app->reason() == "paused too long") return ErrPausedTooLong;
    if (app->reason() == "closed by administrator") return ErrClosedByAdministrator;
    return ErrRelayClosed;
  }
  return {};
}

SessionImpl::SessionImpl() {
  std::tie(done, close_done) = base::WithCancel(base::Context::Background());
  work.emplace(io.get_executor());
  thread = std::thread([this] {
    io.run();
    io_ended.set_value();
  });
}

SessionImpl::~SessionImpl() { StopIo(); }

void SessionImpl::StopIo() {
  if (!thread.joinable()) return;
  work.reset();
  // No session task runs on the loop any more (they ended, or never started), so run() returns
  // once the last completions are delivered; a straggler is cut off rather than waited for.
  if (io_ended_future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) io.stop();
  thread.join();
}

bool SessionImpl::PostUnlessClosed(std::function<void()> fn) {
  std::lock_guard lock(loop_mu);
  if (loop_closed) return false;
  // Posted before the transport's own close, so it runs before the loop stops.
  asio::post(Loop(), std::move(fn));
  return true;
}

void SessionImpl::RunOnIo(const std::function<void()>& fn) {
  if (Loop().get_executor().running_in_this_thread()) {
    fn();
    return;
  }
  std::promise<void> p;
  std::future<void> f = p.get_future();
  if (!PostUnlessClosed([&] {
        fn();
        p.set_value();
      })) {
    // The loop has stopped with every task ended: nothing else touches the session.
    fn();
    return;
  }
  f.wait();
}

void SessionImpl::ReleaseTransport() {
  {
    std::lock_guard lock(loop_mu);
    if (loop_closed) return;
    loop_closed = true;
  }
  // The connection's own close goes out before the transport stops.
  transport.Close();
}

void SessionImpl::Spawn(std::function<asio::awaitable<void>()> task) {
  // Started inline when called on the loop, up to the task's first wait: callers hold no lock.
  base::Spawn(*tasks, Loop().get_executor(),
              [this, task = std::move(task)](base::Context) -> asio::awaitable<base::Error> {
                base::Error failure;
                try {
                  co_await task();
                } catch (...) {
                  failure = base::CurrentExceptionError();
                }
                // A task that fails unexpectedly takes the session down instead of the process;
                // the reason reaches Err, so the group holds no failure of its own.
                if (failure) Shutdown(failure);
                co_return base::Error();
              });
}

void SessionImpl::StartTasks(const base::Context& parent) {
  tasks = std::make_unique<base::TaskGroup>(parent);
  ctx = tasks->context();
  Spawn([this] { return ReceiveDatagrams(); });
  Spawn([this] { return RunQueue(); });
  Spawn([this] { return ExpirePeers(); });
  Spawn([this] { return WatchConnection(); });
  Spawn([this] { return ReadControl(); });
  Spawn([this] { return AcceptProxy(); });
  // Only a running task starts another, so the group is idle only once the session has ended.
  tasks->OnIdle([close_done = close_done] { close_done(); });
}

base::Error SessionImpl::Failure(const base::Error& e, std::string_view fallback) const {
  if (conn.context().Done()) {
    base::Error known = KnownCloseReason(conn.CloseError());
    return known ? known : base::NewError("relay connection closed");
  }
  // The session's own context ending is the watcher's business: report it as the context's end
  // so a caller's cancellation is never taken for a broken relay.
  if (ctx.Done()) return ctx.Err();
  base::Error known = KnownCloseReason(e);
  return known ? known : base::NewError(std::string(fallback));
}

// ---- datagrams from the relay ---------------------------------------------------------------

asio::awaitable<void> SessionImpl::ReceiveDatagrams() {
  std::vector<uint8_t> buf(65536);
  for (;;) {
    base::Result<size_t> n = co_await conn.ReceiveDatagram(ctx, buf);
    if (!n.ok()) {
      Shutdown(Failure(n.error(), "relay datagram connection closed"));
      co_return;
    }
    uint64_t epoch;
    bool on;
    {
      std::lock_guard lock(mu);
      epoch = forward_epoch;
      on = forwarding;
    }
    if (!reassembler->Follow(epoch, on)) continue;
    auto got = reassembler->Push(std::span<const uint8_t>(buf.data(), *n),
                                 std::chrono::steady_clock::now());
    if (!got.ok() || !got->has_value()) continue;
    const wire::Packet& p = **got;
    if (p.route >= ports.size()) continue;
    std::shared_ptr<LocalPeer> lp;
    bool opened = false;
    {
      std::lock_guard lock(mu);
      if (forward_epoch == epoch) lp = PeerForLocked(p.route, p.peer, &opened);
    }
    if (!lp) continue;
    if (opened) Spawn([this, key = PeerKey{p.route, p.peer}, lp] { return ReadPeer(key, lp); });
    lp->last_used.store(UnixNanos(), std::memory_order_relaxed);
    boost::system::error_code ec;
    size_t w = lp->sock.send(asio::buffer(p.Data().data(), p.Data().size()), 0, ec);
    if (!ec && w == p.Data().size()) RecordPacket(true, static_cast<int64_t>(w));
  }
}

// Datagrams taken from one game socket per wake-up beyond the first.
constexpr int kPeerBurst = 32;

std::shared_ptr<LocalPeer> SessionImpl::PeerForLocked(uint16_t route, uint64_t peer, bool* opened) {
  if (closed || !forwarding) return nullptr;
  PeerKey key{route, peer};
  if (auto it = peers.find(key); it != peers.end()) return it->second;
  if (peers.size() >= kMaxPeers) return nullptr;
  auto lp = std::make_shared<LocalPeer>(Loop());
  boost::system::error_code ec;
  lp->sock.open(asio::ip::udp::v4(), ec);
  if (ec) return nullptr;
  lp->sock.non_blocking(true, ec);
  if (ec) return nullptr;
  boost::system::error_code ignored;
  lp->sock.set_option(asio::socket_base::receive_buffer_size(kPeerReceiveBuffer), ignored);
  // The game listens on the same port numbers as the public room ports.
  lp->sock.connect({asio::ip::address_v4::loopback(), ports[route]}, ec);
  if (ec) return nullptr;
  lp->last_used.store(UnixNanos(), std::memory_order_relaxed);
  peers.emplace(key, lp);
  *opened = true;
  return lp;
}

// ---- datagrams from the game ----------------------------------------------------------------

asio::awaitable<void> SessionImpl::ReadPeer(PeerKey key, std::shared_ptr<LocalPeer> p) {
  // Not zeroed: a player's first datagrams touch only the pages they fill, where zeroing 64 KB
  // cost every player on this thread a stall of 16 page faults.
  constexpr size_t kBuffer = 65535;
  const auto buf = std::make_unique_for_overwrite<uint8_t[]>(kBuffer);
  bool sent = false;
  auto forward = [&](size_t n) {
    p->last_used.store(UnixNanos(), std::memory_order_relaxed);
    const uint64_t m = message.fetch_add(1, std::memory_order_relaxed) + 1;
    // The queue's runner hands each frame on as it comes, so while the queue is empty a frame
    // may go to the connection from here, in the same order: the session's tasks share one
    // thread. Saves the queue's hand-over and the runner's wake-up per datagram.
    const bool direct = !ctx.Done() && queue->Len() == 0;
    // Over 65507 bytes cannot be fragmented: dropped.
    (void)wire::EachFragment(key.route, key.peer, m, std::span<const uint8_t>(buf.get(), n),
                             [&](wire::FramePtr f) {
                               if (!direct) {
                                 queue->Push(std::move(f));
                                 return;
                               }
                               SendFrame(*f);
                               sent = true;
                             });
  };
  bool failed = false;
  while (!failed) {
    auto [ec, n] = co_await p->sock.async_receive(asio::buffer(buf.get(), kBuffer),
                                                  asio::as_tuple(asio::use_awaitable));
    if (ec || p->removed.load(std::memory_order_relaxed)) break;
    forward(n);
    // What else the game has already sent is taken in this turn: one wake-up per burst, not per
    // datagram, keeps a busy player's socket from backing up behind the loop.
    for (int i = 0; i < kPeerBurst; ++i) {
      boost::system::error_code rec;
      const size_t more = p->sock.receive(asio::buffer(buf.get(), kBuffer), 0, rec);
      if (rec == asio::error::would_block || rec == asio::error::try_again) break;
      if (rec || p->removed.load(std::memory_order_relaxed)) {
        failed = true;
        break;
      }
      forward(more);
    }
    if (sent) conn.Flush();
    sent = false;
  }
  boost::system::error_code ignored;
  p->sock.close(ignored);
  std::lock_guard lock(mu);
  if (auto it = peers.find(key); it != peers.end() && it->second == p) peers.erase(it);
}

void SessionImpl::SendFrame(const wire::Frame& f) {
  if (conn.SendDatagram(f.Bytes())) return;
  if (f.last) RecordPacket(false, f.payload);
}

asio::awaitable<void> SessionImpl::RunQueue() {
  // What the game's sockets queued this turn leaves in one write, before this task waits.
  co_await queue->Run(
      ctx, [this](const wire::Frame& f) { SendFrame(f); }, [this] { conn.Flush(); });
}

void SessionImpl::RecordPacket(bool toward_game, int64_t len) {
  if (len < 0 || ctx.Done()) return;
  if (toward_game) {
    bytes_in.fetch_add(static_cast<uint64_t>(len), std::memory_order_relaxed);
    packets_in.fetch_add(1, std::memory_order_relaxed);
  } else {
    bytes_out.fetch_add(static_cast<uint64_t>(len), std::memory_order_relaxed);
    packets_out.fetch_add(1, std::memory_order_relaxed);
  }
  last_activity.store(UnixNanos(), std::memory_order_relaxed);
}

// ---- idle peers -----------------------------------------------------------------------------

asio::awaitable<void> SessionImpl::ExpirePeers() {
  for (;;) {
    base::Error e = co_await base::Sleep(ctx, kSweepInterval);
    if (e) break;
    ExpirePeersBefore(UnixNanos() - std::chrono::nanoseconds(kPeerIdle).count());
  }
  co_return;
}

void SessionImpl::ExpirePeersBefore(int64_t cutoff) {
  std::lock_guard lock(mu);
  for (auto it = peers.begin(); it != peers.end();) {
    if (it->second->last_used.load(std::memory_order_relaxed) < cutoff) {
      it->second->removed = true;
      boost::system::error_code ignored;
      it->second->sock.close(ignored);
      it = peers.erase(it);
    } else {
      ++it;
    }
  }
}

void SessionImpl::ClosePeersLocked() {
  for (auto& [key, p] : peers) {
    p->removed = true;
    boost::system::error_code ignored;
    p->sock.close(ignored);
  }
  peers.clear();
}

// ---- control stream -------------------------------------------------------------------------

asio::awaitable<void> SessionImpl::ReadControl() {
  for (;;) {
    wire::ControlResult r;
    if (base::Error e = co_await wire::ReadJSON(control, &r)) {
      Shutdown(Failure(e, "relay control stream closed"));
      co_return;
    }
    std::shared_ptr<ControlSlot> slot;
    {
      std::lock_guard lock(mu);
      slot = std::move(pending_control);
      pending_control.reset();
    }
    if (!slot) {
      Shutdown(base::NewError("relay sent an unsolicited control response"));
      co_return;
    }
    {
      std::lock_guard lock(slot->mu);
      slot->result = std::move(r);
    }
    slot->cv.notify_all();
  }
}

namespace {

// Runs an awaitable on the session's loop and waits for its result; closed without it once the
// transport has closed.
template <typename T>
T RunBlocking(SessionImpl* s, asio::awaitable<T> task) {
  std::promise<T> p;
  std::future<T> f = p.get_future();
  if (!s->PostUnlessClosed([&] {
        asio::co_spawn(s->Loop(), std::move(task), [&p](std::exception_ptr e, T v) {
          if (e) {
            p.set_value(T(base::NewError("unexpected failure")));
          } else {
            p.set_value(std::move(v));
          }
        });
      })) {
    return T(base::NewError("relay session is closed"));
  }
  return f.get();
}

}  // namespace

base::Error SessionImpl::SetForwarding(bool active) {
  std::lock_guard control_lock(control_mu);
  auto slot = std::make_shared<ControlSlot>();
  bool was_closed = false;
  // The pause takes effect here before the relay is asked: no socket, no queued frame survives.
  RunOnIo([&] {
    std::lock_guard lock(mu);
    if (closed) {
      was_closed = true;
      return;
    }
    if (!active) {
      forwarding = false;
      forward_epoch++;
      ClosePeersLocked();
      queue->Clear();
    }
    pending_control = slot;
  });
  if (was_closed) return base::NewError("relay session is closed");

  base::Error werr =
      RunBlocking(this, [](SessionImpl* self, bool a) -> asio::awaitable<base::Error> {
        self->control.SetWriteDeadline(base::Clock::now() + kControlTimeout);
        wire::Control c;
        c.active = a;
        base::Error e = co_await wire::WriteJSON(self->control, c);
        self->control.SetWriteDeadline({});
        co_return e;
      }(this, active));
  if (werr) {
    base::Error e = base::NewError("send forwarding control failed");
    Shutdown(e);
    return e;
  }

  std::optional<wire::ControlResult> result;
  {
    base::DoneRegistration reg = ctx.OnDone([slot] {
      std::lock_guard lock(slot->mu);
      slot->cv.notify_all();
    });
    std::unique_lock lock(slot->mu);
    slot->cv.wait_for(lock, control_timeout, [&] { return slot->result || ctx.Done(); });
    result = std::move(slot->result);
  }
  if (!result) {
    if (ctx.Done()) return base::NewError("relay session closed during forwarding state change");
    base::Error e = base::NewError("forwarding control response timed out");
    Shutdown(e);
    return e;
  }
  if (!result->error.empty()) return base::NewError("relay rejected forwarding state change");
  if (result->active != active) {
    base::Error e = base::NewError("relay acknowledged an unexpected forwarding state");
    Shutdown(e);
    return e;
  }
  std::lock_guard lock(mu);
  if (closed) return base::NewError("relay session is closed");
  forwarding = active;
  return {};
}

// ---- watcher and shutdown -------------------------------------------------------------------

asio::awaitable<void> SessionImpl::WatchConnection() {
  auto [either, release] = base::Merge(conn.context(), ctx);
  co_await base::WaitDone(either);
  release();
  if (conn.context().Done()) {
    base::Error known = KnownCloseReason(conn.CloseError());
    Shutdown(known ? known : base::NewError("relay connection closed"));
  } else {
    Shutdown(ctx.Err());
  }
}

void SessionImpl::Shutdown(const base::Error& reason) {
  RunOnIo([&] { ShutdownBody(reason); });
}

void SessionImpl::ShutdownBody(const base::Error& reason) {
  std::lock_guard lock(mu);
  if (closed) return;
  closed = true;
  err = reason;
  tasks->Cancel();
  std::vector<base::Error> errs;
  auto note = [&](const boost::system::error_code& ec, const char* what) {
    if (ec && ec != asio::error::bad_descriptor) {
      errs.push_back(base::Errorf("close %s: %s", what, ec.message()));
    }
  };
  boost::system::error_code ec;
  if (listener) {
    listener->close(ec);
    note(ec, "local HTTPS proxy listener");
  }
  // The transport closes once the tasks on its thread have ended (ReleaseTransport).
  conn.CloseWithError(0, "session closed");
  for (auto& [key, p] : peers) {
    p->removed = true;
    p->sock.close(ec);
    note(ec, "loopback socket");
  }
  for (auto& c : proxy) {
    c->sock.close(ec);
    note(ec, "proxy connection");
  }
  close_err = base::Join(std::move(errs));
  err = base::Join(reason, close_err);
  peers.clear();
  proxy.clear();
}

base::Error SessionImpl::Close() {
  Shutdown({});
  tasks->Close();
  // done ends on the loop right after the last task: ended too once Close returns.
  done.Wait();
  ReleaseTransport();
  std::lock_guard lock(mu);
  return close_err;
}

base::Error SessionImpl::Err() const {
  std::lock_guard lock(mu);
  return err;
}

tunnel::Stats SessionImpl::Stats() const {
  tunnel::Stats s;
  {
    std::lock_guard lock(mu);
    s.peers = static_cast<int64_t>(peers.size());
    s.proxy_connections = static_cast<int64_t>(proxy.size());
  }
  s.bytes_in = bytes_in.load(std::memory_order_relaxed);
  s.bytes_out = bytes_out.load(std::memory_order_relaxed);
  s.packets_in = packets_in.load(std::memory_order_relaxed);
  s.packets_out = packets_out.load(std::memory_order_relaxed);
  s.rtt_ms = std::chrono::duration<double, std::milli>(handshake_rtt).count();
  s.rtt_source = "handshake";
  if (int64_t t = last_activity.load(std::memory_order_relaxed); t != 0) {
    s.last_activity = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(t)));
  }
  return s;
}

}  // namespace internal

// ---- Session --------------------------------------------------------------------------------

Session::~Session() {
  impl_->Close();
  impl_->StopIo();
}
const std::string& Session::PublicIP() const { return impl_->public_ip; }
const std::vector<uint16_t>& Session::Ports() const { return impl_->ports; }
const std::string& Session::ProxyURL() const { return impl_->proxy_url; }
const base::Context& Session::Done() const { return impl_->done; }
base::Error Session::Err() const { return impl_->Err(); }
base::Error Session::Close() { return impl_->Close(); }
base::Error Session::SetForwarding(bool active) { return impl_->SetForwarding(active); }
tunnel::Stats Session::Stats() const { return impl_->Stats(); }

}  // namespace pellmora::tunnel

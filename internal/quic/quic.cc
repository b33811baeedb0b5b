// The public handles: thin, thread-safe fronts that hand work to the transport thread.
#include "internal/quic/quic.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>

#include "internal/base/asio_context.h"
#include "internal/quic/internal.h"

namespace pellmora::quic {

const base::Error ErrTransportClosed = base::NewError("quic: transport closed");
const base::Error ErrListenerClosed = base::NewError("quic: listener closed");
const base::Error ErrStreamDeadline = base::NewError("quic: deadline exceeded");
const base::Error ErrDatagramTooLarge = base::NewError("quic: datagram too large");
const base::Error ErrDatagramsUnsupported = base::NewError("quic: peer does not accept datagrams");
const base::Error ErrDatagramBufferTooSmall =
    base::NewError("quic: datagram larger than the buffer");
const base::Error ErrStreamClosed =
    base::NewError("quic: write on a stream whose send side is closed");

namespace internal {
// Marks a wait that was cancelled. Await replaces it with the context's own error when that
// context has ended; after a plain Asio cancellation the caller gets it as it is.
const base::Error ErrOpCanceled = base::NewError("quic: operation canceled");
}  // namespace internal

using namespace internal;  // NOLINT: this file is the package's own front

namespace {

std::string Side(bool remote) { return remote ? "remote" : "local"; }

// Bytes read before flow-control credit is handed back without waiting for an empty buffer.
constexpr uint64_t kCreditBatch = 16 * 1024;

// Suspends the calling coroutine on an operation started by init(handler). With a context, its
// end cancels the wait and the context's error is returned instead.
// A cache, when given, keeps the context's registration from one wait to the next.
template <typename T, typename Init>
Task<T> Await(const base::Context* ctx, Init init, base::ContextCancelCache* cache = nullptr) {
  // A context that has already ended fails here, before init runs, so no operation is queued for
  // it.
  if (ctx != nullptr) {
    if (auto err = ctx->Err()) co_return T(err);
    auto ex = co_await asio::this_coro::executor;
    // The registration has to outlive the suspension: own sits in this coroutine's frame, while a
    // cache is kept alive by the caller.
    std::optional<base::ContextCancel> own;
    base::ContextCancel& cc = cache != nullptr ? cache->For(*ctx, ex) : own.emplace(*ctx, ex);
    auto token = cc.Bind(asio::use_awaitable);
    T result = co_await asio::async_initiate<decltype(token), void(T)>(
        [&init](auto h) { init(std::move(h)); }, token);
    // T is either an Error or a Result that carries one, so the same test is written twice. Just
    // ErrOpCanceled is replaced: a value or a different error is returned even if the context has
    // ended in the meantime.
    if constexpr (std::is_same_v<T, base::Error>) {
      if (base::Is(result, ErrOpCanceled) && ctx->Err()) co_return ctx->Err();
    } else {
      if (!result.ok() && base::Is(result.error(), ErrOpCanceled) && ctx->Err()) {
        co_return T(ctx->Err());
      }
    }
    co_return result;
  }
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
      [&init](auto h) { init(std::move(h)); }, asio::use_awaitable);
}

// A default time_point means no deadline and so has not passed. A deadline equal to the current
// time has.
bool Passed(base::Clock::time_point t) {
  return t != base::Clock::time_point{} && base::Clock::now() >= t;
}

// Call with c->mu held. The flag keeps a stream from being listed twice when several calls mark it
// before the list is worked off.
void MarkDirty(ConnImpl* c, const std::shared_ptr<StreamImpl>& s) {
  if (!s->dirty) {
    s->dirty = true;
    c->dirty.push_back(s);
  }
}

}  // namespace

// ---- Errors and addresses ----

std::string ApplicationError::Message() const {
  // Code 256 from the peer with reason "bye" gives "application error 0x100 (remote): bye"; with
  // an empty reason the text stops after the bracket.
  std::string m = base::Sprintf("application error 0x%x (%s)", code_, Side(remote_));
  if (!reason_.empty()) m += ": " + reason_;
  return m;
}

std::string TransportError::Message() const {
  std::string m = base::Sprintf("transport error 0x%x (%s)", code_, Side(remote_));
  if (!reason_.empty()) m += ": " + reason_;
  return m;
}

std::string StreamError::Message() const {
  return base::Sprintf("stream %d canceled by %s with error code %d", stream_id_, Side(remote_),
                       code_);
}

std::string UnmapIPv4(std::string_view ip) {
  constexpr std::string_view kPrefix = "::ffff:";
  if (ip.size() > kPrefix.size() && ip.substr(0, kPrefix.size()) == kPrefix &&
      ip.find('.') != std::string_view::npos) {
    return std::string(ip.substr(kPrefix.size()));
  }
  return std::string(ip);
}

std::string Address::ToString() const {
  // A colon in the text is enough to tell IPv6 from IPv4: "::1" with port 443 gives "[::1]:443".
  if (ip.find(':') != std::string::npos) return "[" + ip + "]:" + std::to_string(port);
  return ip + ":" + std::to_string(port);
}

base::Result<Address> Address::Parse(std::string_view text) {
  // Splitting at the last colon leaves the colons of an IPv6 address in the host part: "[::1]:443"
  // gives host "[::1]" and port "443". Without brackets, "::1:443" is refused below, since its
  // last group could be either address or port.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return base::Errorf("address %q: missing port", text);
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return base::Errorf("address %q: too many colons", text);
  }
  // Wider than the 16-bit port so that 70000 parses and then fails the range test instead of
  // wrapping. Comparing ptr with the end refuses trailing text such as "80x".
  unsigned p = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (port.empty() || ec != std::errc() || ptr != port.data() + port.size() || p > 65535) {
    return base::Errorf("address %q: invalid port", text);
  }
  boost::system::error_code bec;
  auto ip = asio::ip::make_address(std::string(host), bec);
  if (bec) return base::Errorf("address %q: not an IP address", text);
  // The address is written back from its parsed form, so different spellings compare equal:
  // "0:0:0:0:0:0:0:1" is stored as "::1".
  return Address{ip.to_string(), static_cast<uint16_t>(p)};
}

namespace internal {

Settings Resolve(const Config& c) {
  // Milliseconds to nanoseconds; zero and negative durations both select the default. 250 ms
  // becomes 250'000'000.
  auto ns = [](std::chrono::milliseconds d, Tstamp def) -> Tstamp {
    return d.count() > 0 ? static_cast<Tstamp>(d.count()) * 1'000'000 : def;
  };
  Settings s;
  s.alpn = c.alpn;
  s.handshake_timeout = ns(c.handshake_timeout, 10'000'000'000ull);
  s.idle_timeout = ns(c.idle_timeout, 30'000'000'000ull);
  // Does not go through ns() with a default, because zero has a meaning of its own here:
  // keep-alive is off.
  s.keep_alive =
      c.keep_alive.count() > 0 ? static_cast<Tstamp>(c.keep_alive.count()) * 1'000'000 : 0;
  s.initial_rtt = ns(c.initial_rtt, 10'000'000ull);
  s.stream_window = c.max_stream_receive_window > 0 ? c.max_stream_receive_window : 1 << 20;
  s.conn_window = c.max_connection_receive_window > 0 ? c.max_connection_receive_window : 4 << 20;
  // Copied unchanged, since zero is a valid limit and must not turn into a default.
  s.max_incoming_streams = c.max_incoming_streams;
  s.datagrams = c.datagrams;
  s.dgram_recv_queue = c.datagram_receive_queue > 0 ? c.datagram_receive_queue : 1024;
  s.dgram_send_queue = c.datagram_send_queue > 0 ? c.datagram_send_queue : 1024;
  return s;
}

}  // namespace internal

// ---- Stream ----

int64_t Stream::id() const { return impl_->id; }

const base::Context& Stream::context() const { return impl_->ctx; }

// Tries once without suspending, then again under the lock while the wait is being set up. The
// second try is needed because data, a FIN or a close may arrive between the two locked sections,
// and a reader registered after that event could miss its wake-up.
Task<base::Result<size_t>> Stream::Read(std::span<uint8_t> buf) {
  // The copied pointer keeps the stream's state alive through the wait, even if the handle is
  // destroyed meanwhile.
  auto s = impl_;
  ConnImpl* c = s->conn;
  // Returns 0 without looking at the stream, so with an empty buffer 0 says nothing about its end.
  if (buf.empty()) co_return size_t{0};
  bool kick = false;
  // Takes buffered data or an outcome without waiting; nullopt means wait.
  auto ready = [&]() -> std::optional<base::Result<size_t>> {
    // The order of these tests is the contract: buffered bytes come first, then the FIN, a read
    // error, the connection's error and last the deadline. A passed deadline therefore does not
    // hide data that is already here.
    size_t n = s->recv.Take(buf.data(), buf.size());
    if (n > 0) {
      s->credit += n;
      // Credit goes back in batches to save wake-ups. Starting from zero, 4 KiB reads with more
      // data behind them kick on the fourth (4 * 4096 = 16384). An emptied buffer returns credit
      // at once, as a peer with a used-up window could otherwise stall.
      if (s->credit >= kCreditBatch || s->recv.size() == 0) {
        MarkDirty(c, s);
        kick = true;
      }
      return base::Result<size_t>(n);
    }
    if (s->recv_fin) return base::Result<size_t>(size_t{0});
    if (s->read_err) return base::Result<size_t>(s->read_err);
    if (c->close_err) return base::Result<size_t>(c->close_err);
    if (Passed(s->read_deadline)) return base::Result<size_t>(ErrStreamDeadline);
    return std::nullopt;
  };
  std::optional<base::Result<size_t>> now;
  {
    std::lock_guard lock(c->mu);
    now = ready();
  }
  // Done after c->mu is released, so the woken transport thread does not run straight into a held
  // lock.
  if (kick) c->Kick();
  if (now) co_return std::move(*now);
  co_return co_await Await<base::Result<size_t>>(nullptr, [&](auto h) {
    bool k = false;
    {
      std::lock_guard lock(c->mu);
      auto op = MakeOp<base::Result<size_t>>(std::move(h), c->mu, [s](Op<base::Result<size_t>>* o) {
        // Compares before clearing, so that an old operation cannot remove a newer reader from the
        // slot.
        if (s->reader.get() == o) s->reader.reset();
      });
      if (auto r = ready()) {
        op->Complete(std::move(*r));
        k = kick;
      } else if (s->reader) {
        // The second reader fails alone; the one already waiting keeps its place and its buffer.
        op->Complete(base::Result<size_t>(base::NewError("quic: concurrent reads on one stream")));
      } else {
        s->reader = op;
        s->reader_buf = buf;
        // Nothing in this coroutine watches the clock. The stream is marked and the transport
        // thread kicked so that the deadline can end the wait.
        if (s->read_deadline != base::Clock::time_point{}) {
          s->rearm = true;
          MarkDirty(c, s);
          k = true;
        }
      }
    }
    if (k) c->Kick();
  });
}

// Read gets a non-empty span on each pass, so 0 can only mean the FIN. Bytes read before a failure
// are consumed, and their number is not reported. An empty buffer succeeds without a read.
Task<base::Error> Stream::ReadFull(std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto r = co_await Read(buf.subspan(got));
    if (!r.ok()) co_return r.error();
    if (*r == 0) co_return base::NewError("quic: unexpected end of stream");
    got += *r;
  }
  co_return base::Error();
}

// Queues data in pieces of at most kWriteChunk and suspends when the buffer is full. After an
// error an earlier part of data may already be queued, and the caller is not told how much. Empty
// data succeeds without a look at the stream's state.
Task<base::Error> Stream::Write(std::span<const uint8_t> data) {
  auto s = impl_;
  ConnImpl* c = s->conn;
  size_t off = 0;
  while (off < data.size()) {
    // Queues what fits; nullopt after queueing, an Error to stop, or a wait.
    bool wait = false;
    base::Error err;
    {
      std::lock_guard lock(c->mu);
      // A stream error is tested before the connection's error, so a cancelled stream keeps
      // reporting its own code after the connection has ended.
      if (s->write_err) {
        err = s->write_err;
      } else if (s->peer_stopped && !c->close_err) {
        wait = true;  // until the stream's close brings the peer's code
      } else if (s->write_done && c->close_err) {
        err = c->close_err;
      } else if (s->write_done) {
        err = ErrStreamClosed;
      } else if (c->close_err) {
        err = c->close_err;
      } else if (s->end_offset - s->acked_offset < kSendBufferCap) {
        size_t n = std::min(data.size() - off, kWriteChunk);
        s->chunks.emplace_back(data.begin() + off, data.begin() + off + n);
        s->end_offset += n;
        off += n;
        MarkDirty(c, s);
      } else if (Passed(s->write_deadline)) {
        err = ErrStreamDeadline;
      } else {
        wait = true;
      }
    }
    if (err) co_return err;
    c->Kick();
    if (!wait) continue;
    // The lock was released since the decision to wait, so the conditions are tested again before
    // the writer is registered. Otherwise an acknowledgement in between could free the buffer with
    // nobody registered to be woken.
    err = co_await Await<base::Error>(nullptr, [&](auto h) {
      bool k = false;
      {
        std::lock_guard lock(c->mu);
        auto op = MakeOp<base::Error>(std::move(h), c->mu, [s](Op<base::Error>* o) {
          if (s->writer.get() == o) s->writer.reset();
        });
        // An empty Error means "look again", not success: the loop above then picks the outcome. A
        // stream the peer stopped is left out of the last two conditions, because it has to wait
        // for write_err or the connection's end and would otherwise spin.
        if (s->write_err || c->close_err || (s->write_done && !s->peer_stopped) ||
            (!s->peer_stopped && s->end_offset - s->acked_offset < kSendBufferCap)) {
          op->Complete(base::Error());  // the loop looks again
        } else if (Passed(s->write_deadline)) {
          op->Complete(ErrStreamDeadline);
        } else if (s->writer) {
          op->Complete(base::NewError("quic: concurrent writes on one stream"));
        } else {
          s->writer = op;
          // A stopped stream needs the timer even without a deadline, since its wait for the
          // peer's code is bounded too.
          if (s->write_deadline != base::Clock::time_point{} || s->peer_stopped) {
            s->rearm = true;
            MarkDirty(c, s);
            k = true;
          }
        }
      }
      if (k) c->Kick();
    });
    if (err) co_return err;
  }
  co_return base::Error();
}

// fin_queued asks for the FIN behind the queued data, and write_done makes later writes fail. A
// stream already finished or cancelled is left alone and still yields an empty Error.
base::Error Stream::CloseWrite() {
  auto& s = impl_;
  ConnImpl* c = s->conn;
  {
    std::lock_guard lock(c->mu);
    if (s->write_done || s->write_err) return {};
    s->fin_queued = true;
    s->write_done = true;
    MarkDirty(c, s);
  }
  c->Kick();
  // Runs after the lock is released, so that code reacting to the context can call into this
  // stream again.
  s->cancel_ctx();
  return {};
}

void Stream::CancelWrite(uint64_t code) {
  auto& s = impl_;
  ConnImpl* c = s->conn;
  {
    std::lock_guard lock(c->mu);
    // write_done is not tested, so a stream closed with CloseWrite can still be reset while its
    // data is on the way.
    if (s->cancel_write_pending || s->write_err || s->closed) return;
    s->cancel_write_pending = true;
    s->cancel_write_code = code;
    s->write_err = base::MakeError<StreamError>(s->id, code, false);
    s->write_done = true;
    if (s->writer) {
      // Moving the operation out empties the slot before it completes, so the next writer finds it
      // free. Complete is called with c->mu held, as elsewhere for operations of a connection.
      auto op = std::move(s->writer);
      op->Complete(s->write_err);
    }
    MarkDirty(c, s);
  }
  c->Kick();
  s->cancel_ctx();
}

// Drops unread data and fails the waiting reader. The stream's context is not cancelled, because
// it follows the send side.
void Stream::CancelRead(uint64_t code) {
  auto& s = impl_;
  ConnImpl* c = s->conn;
  {
    std::lock_guard lock(c->mu);
    if (s->cancel_read_pending || s->read_err || s->closed) return;
    s->cancel_read_pending = true;
    s->cancel_read_code = code;
    s->read_err = base::MakeError<StreamError>(s->id, code, false);
    // Must come before Clear, which would make the size zero. Discarded bytes count as read: with
    // 3000 bytes buffered, credit grows by 3000, and without this the peer would not get that part
    // of the window back.
    s->credit += s->recv.size();
    s->recv.Clear();
    if (s->reader) {
      auto op = std::move(s->reader);
      op->Complete(base::Result<size_t>(s->read_err));
    }
    MarkDirty(c, s);
  }
  c->Kick();
}

void Stream::SetDeadline(base::Clock::time_point t) {
  SetReadDeadline(t);
  SetWriteDeadline(t);
}

// With no reader waiting, storing the time is enough, as the next Read tests it. With one waiting,
// a time already passed ends the wait here, and any other change, clearing included, has the timer
// set again by the transport thread.
void Stream::SetReadDeadline(base::Clock::time_point t) {
  auto& s = impl_;
  ConnImpl* c = s->conn;
  bool kick = false;
  {
    std::lock_guard lock(c->mu);
    s->read_deadline = t;
    if (s->reader) {
      if (Passed(t)) {
        auto op = std::move(s->reader);
        op->Complete(base::Result<size_t>(ErrStreamDeadline));
      } else {
        s->rearm = true;
        MarkDirty(c, s);
        kick = true;
      }
    }
  }
  if (kick) c->Kick();
}

// Works like SetReadDeadline, but on the waiting writer.
void Stream::SetWriteDeadline(base::Clock::time_point t) {
  auto& s = impl_;
  ConnImpl* c = s->conn;
  bool kick = false;
  {
    std::lock_guard lock(c->mu);
    s->write_deadline = t;
    if (s->writer) {
      if (Passed(t)) {
        auto op = std::move(s->writer);
        op->Complete(ErrStreamDeadline);
      } else {
        s->rearm = true;
        MarkDirty(c, s);
        kick = true;
      }
    }
  }
  if (kick) c->Kick();
}

// ---- Connection ----

Task<base::Result<Stream>> Connection::OpenStream(base::Context ctx) {
  // The stream is not opened here: the operation joins open_ops and the kick has the transport
  // thread serve it. The close check and the push share one lock, so a close cannot fall between
  // them and leave the operation waiting.
  auto c = impl_;
  co_return co_await Await<base::Result<Stream>>(&ctx, [&](auto h) {
    {
      std::lock_guard lock(c->mu);
      auto op = MakeOp<base::Result<Stream>>(std::move(h), c->mu, [c](Op<base::Result<Stream>>* o) {
        std::erase_if(c->open_ops, [o](const auto& x) { return x.get() == o; });
      });
      if (c->close_err) {
        op->Complete(base::Result<Stream>(c->close_err));
        return;
      }
      c->open_ops.push_back(op);
    }
    c->Kick();
  });
}

Task<base::Result<Stream>> Connection::AcceptStream(base::Context ctx) {
  auto c = impl_;
  co_return co_await Await<base::Result<Stream>>(&ctx, [&](auto h) {
    std::lock_guard lock(c->mu);
    auto op = MakeOp<base::Result<Stream>>(std::move(h), c->mu, [c](Op<base::Result<Stream>>* o) {
      std::erase_if(c->accept_ops, [o](const auto& x) { return x.get() == o; });
    });
    // Streams already queued are handed out before the close error is looked at. No kick follows,
    // since a waiting accept gives the transport nothing to send.
    if (!c->incoming.empty()) {
      auto s = std::move(c->incoming.front());
      c->incoming.pop_front();
      op->Complete(base::Result<Stream>(Stream(s)));
    } else if (c->close_err) {
      op->Complete(base::Result<Stream>(c->close_err));
    } else {
      c->accept_ops.push_back(op);
    }
  });
}

base::Error Connection::SendDatagram(std::span<const uint8_t> data) {
  ConnImpl* c = impl_.get();
  {
    std::lock_guard lock(c->mu);
    // The checks go from the most lasting cause to the one tied to this datagram. A refused
    // datagram leaves the queue untouched, as dropping the oldest comes after them.
    if (c->close_err) return c->close_err;
    if (!c->datagrams_supported) return ErrDatagramsUnsupported;
    if (data.size() > c->max_datagram) return ErrDatagramTooLarge;
    if (c->send_q.full()) {
      // The newest datagram matters more than the oldest to a game.
      c->send_q.Pop();
      ++c->stats.datagrams_send_dropped;
    }
    c->send_q.Push(data.data(), data.size());
  }
  // On the transport's thread (the relay's sessions) the write at the end of this turn takes it;
  // a kick would be a handler and a turn of its own.
  auto t = c->tr_weak.lock();
  // The weak pointer is empty once the transport is gone; that case, other threads and a
  // terminated connection take the Kick branch. Both calls are made with c->mu released.
  if (t && t->io.get_executor().running_in_this_thread() && !c->terminated) {
    c->RequestWrite();
  } else {
    c->Kick();
  }
  return {};
}

Task<base::Result<size_t>> Connection::ReceiveDatagram(base::Context ctx, std::span<uint8_t> buf) {
  auto c = impl_;
  std::unique_ptr<base::ContextCancelCache> cache;
  {
    // Fast path: a queued datagram needs no suspension.
    std::lock_guard lock(c->mu);
    // Taken only when no other receive is waiting, so that one is not overtaken. The context is
    // not consulted here: a queued datagram is returned even if ctx has ended.
    if (!c->recv_q.empty() && !c->dgram_op) co_return c->recv_q.PopInto(buf);
    // The registration is moved out for the length of the wait, so two overlapping receives cannot
    // use the same one; the second finds none and makes its own.
    cache = std::move(c->dgram_cancel);
  }
  if (!cache) cache = std::make_unique<base::ContextCancelCache>();
  auto r = co_await Await<base::Result<size_t>>(
      &ctx,
      [&](auto h) {
        std::lock_guard lock(c->mu);
        auto op =
            MakeOp<base::Result<size_t>>(std::move(h), c->mu, [c](Op<base::Result<size_t>>* o) {
              if (c->dgram_op.get() == o) c->dgram_op.reset();
            });
        // A datagram may have arrived since the fast path let go of the lock, so the queue is
        // tested again before registering. Queued datagrams also come before the close error.
        if (!c->recv_q.empty()) {
          op->Complete(c->recv_q.PopInto(buf));
        } else if (c->close_err) {
          op->Complete(base::Result<size_t>(c->close_err));
        } else if (c->dgram_op) {
          op->Complete(base::Result<size_t>(base::NewError("quic: concurrent datagram receives")));
        } else {
          c->dgram_op = op;
          c->dgram_buf = buf;
        }
      },
      cache.get());
  // The lock could not be held across the await, so it is taken again to put the cache back for
  // the next receive.
  std::lock_guard lock(c->mu);
  c->dgram_cancel = std::move(cache);
  co_return r;
}

std::optional<base::Result<size_t>> Connection::TryReceiveDatagram(std::span<uint8_t> buf) {
  ConnImpl* c = impl_.get();
  std::lock_guard lock(c->mu);
  // With another receive waiting the answer is nullopt, even after a close, so this call does not
  // compete with it. Otherwise the close error appears once the queue is empty.
  if (c->recv_q.empty() || c->dgram_op) {
    if (c->close_err && !c->dgram_op) return base::Result<size_t>(c->close_err);
    return std::nullopt;
  }
  return c->recv_q.PopInto(buf);
}

void Connection::Flush() { impl_->Flush(); }

asio::io_context& Connection::IoContext() const { return impl_->tr->io; }

bool Connection::DatagramsSupported() const {
  // Taken for a single field because the transport thread may be changing it; the getters below
  // copy under the same lock.
  std::lock_guard lock(impl_->mu);
  return impl_->datagrams_supported;
}

size_t Connection::MaxDatagramSize() const {
  std::lock_guard lock(impl_->mu);
  return impl_->max_datagram;
}

void Connection::CloseWithError(uint64_t code, std::string_view reason,
                                std::chrono::milliseconds answer_for) {
  ConnImpl* c = impl_.get();
  {
    std::lock_guard lock(c->mu);
    if (c->close_requested || c->close_err) return;
    c->close_requested = true;
    c->close_code = code;
    // Reasons travel in one packet: keep them short.
    c->close_reason = std::string(reason.substr(0, 512));
    // A negative answer_for counts as zero. The result is in nanoseconds: 5000 ms becomes
    // 5'000'000'000.
    c->close_answer = static_cast<Tstamp>(std::max<int64_t>(answer_for.count(), 0)) * 1'000'000;
    // Set here and not left to the transport thread, so that calls made right after this one
    // already fail with the close error.
    c->close_err = base::MakeError<ApplicationError>(code, c->close_reason, false);
  }
  c->Kick();
}

const base::Context& Connection::context() const { return impl_->ctx; }

base::Error Connection::CloseError() const {
  std::lock_guard lock(impl_->mu);
  return impl_->close_err;
}

Address Connection::RemoteAddr() const {
  std::lock_guard lock(impl_->mu);
  return impl_->remote;
}

Address Connection::LocalAddr() const {
  std::lock_guard lock(impl_->mu);
  return impl_->local;
}

std::string Connection::Alpn() const {
  std::lock_guard lock(impl_->mu);
  return impl_->alpn;
}

ConnectionStats Connection::Stats() const {
  std::lock_guard lock(impl_->mu);
  return impl_->stats;
}

// ---- Listener ----

Task<base::Result<Connection>> Listener::Accept(base::Context ctx) {
  auto l = impl_;
  co_return co_await Await<base::Result<Connection>>(&ctx, [&](auto h) {
    std::lock_guard lock(l->mu);
    auto op =
        MakeOp<base::Result<Connection>>(std::move(h), l->mu, [l](Op<base::Result<Connection>>* o) {
          std::erase_if(l->ops, [o](const auto& x) { return x.get() == o; });
        });
    // Connections still in the ready queue are handed out before closed is tested. The test and
    // the push share l->mu, so Close cannot slip in between.
    if (!l->ready.empty()) {
      auto c = std::move(l->ready.front());
      l->ready.pop_front();
      op->Complete(base::Result<Connection>(Connection(c)));
    } else if (l->closed) {
      op->Complete(base::Result<Connection>(ErrListenerClosed));
    } else {
      l->ops.push_back(op);
    }
  });
}

void Listener::Close() { impl_->Close(); }

Address Listener::Addr() const { return impl_->addr; }

ListenerStats Listener::Stats() const {
  // The counters are read one after another without a common lock, so they do not form a single
  // snapshot.
  ListenerStats s;
  s.retries_sent = impl_->retries;
  s.invalid_tokens = impl_->invalid_tokens;
  s.handshakes_failed = impl_->failed;
  s.refused = impl_->refused;
  return s;
}

// ---- Transport ----

base::Result<Transport> Transport::Open(const Address& local, const TransportOptions& opts) {
  auto t = std::make_shared<TransportImpl>(opts);
  if (auto err = t->Open(local)) return err;
  return Transport(t);
}

base::Result<Listener> Transport::Listen(const ServerConfig& cfg) {
  // Refused before anything is allocated, since both sides must name a protocol.
  if (cfg.alpn.empty()) return base::NewError("quic: listener needs an application protocol");
  auto l = std::make_shared<ListenerImpl>(impl_, cfg, Resolve(cfg));
  l->addr = impl_->local;
  int rv = gnutls_certificate_allocate_credentials(&l->cred);
  if (rv != 0) return TlsError("tls credentials", rv);
  // The library's datum type has a non-const pointer, hence the casts; the PEM text is input and
  // is not written to.
  gnutls_datum_t cert{reinterpret_cast<unsigned char*>(const_cast<char*>(cfg.cert_pem.data())),
                      static_cast<unsigned int>(cfg.cert_pem.size())};
  gnutls_datum_t key{reinterpret_cast<unsigned char*>(const_cast<char*>(cfg.key_pem.data())),
                     static_cast<unsigned int>(cfg.key_pem.size())};
  rv = gnutls_certificate_set_x509_key_mem(l->cred, &cert, &key, GNUTLS_X509_FMT_PEM);
  // Only negative values are failures here: this call can return a non-negative index on success.
  if (rv < 0) return TlsError("load key pair", rv);
  // The key is secret and outlives a restart: a keyed hash of it needs no file of its own.
  static constexpr char kResetLabel[] = "pellmora quic stateless reset";
  // The same key text gives the same 32-byte secret after a restart. Changing the label, or even
  // the layout of the PEM text, changes the secret, and peers of an earlier run would no longer
  // recognise the resets. The size minus one leaves out the terminating zero.
  rv = gnutls_hmac_fast(GNUTLS_MAC_SHA256, cfg.key_pem.data(), cfg.key_pem.size(), kResetLabel,
                        sizeof kResetLabel - 1, l->reset_secret.data());
  if (rv < 0) return TlsError("derive reset secret", rv);
  // The listener is registered last, so a failed step above leaves the transport free for another
  // attempt.
  std::lock_guard lock(impl_->mu);
  if (impl_->closed) return ErrTransportClosed;
  if (impl_->listener) return base::NewError("quic: the transport already has a listener");
  impl_->listener = l;
  return Listener(l);
}

// Sets up the operation on the caller's side and posts the handshake's start to the transport's
// I/O context. The closed check and the post happen under t->mu, so a close is seen either here or
// by the posted handler.
Task<base::Result<Connection>> Transport::Dial(base::Context ctx, Address remote,
                                               ClientConfig cfg) {
  auto t = impl_;
  if (cfg.alpn.empty()) co_return base::NewError("quic: dial needs an application protocol");
  if (!cfg.verify_peer) co_return base::NewError("quic: dial needs a certificate check");
  auto c = std::make_shared<ConnImpl>(t.get(), false, Resolve(cfg));
  co_return co_await Await<base::Result<Connection>>(&ctx, [&](auto h) {
    // t->mu is taken before c->mu; code that needs both must keep this order to avoid a deadlock.
    std::lock_guard tlock(t->mu);
    std::lock_guard lock(c->mu);
    auto op =
        MakeOp<base::Result<Connection>>(std::move(h), c->mu, [c](Op<base::Result<Connection>>* o) {
          // A dial that is no longer the registered one must not close the connection, which may
          // already belong to the caller.
          if (c->dial_op.get() != o) return;
          c->dial_op.reset();
          // An abandoned dial must not leave a connection behind.
          if (!c->close_requested && !c->close_err) {
            c->close_requested = true;
            c->close_err = base::MakeError<ApplicationError>(0, "", false);
          }
          c->Kick();
        });
    if (t->closed) {
      op->Complete(base::Result<Connection>(ErrTransportClosed));
      return;
    }
    c->dial_op = op;
    // The handler holds its own copies of the address and settings and a shared pointer to the
    // connection, because the dialling coroutine may have given up before it runs.
    asio::post(t->io, [c, remote, cfg, t = t.get()] {
      bool closed;
      {
        std::lock_guard lock(t->mu);
        // A transport that has begun to close but still has its socket open does not count as
        // closed here.
        closed = t->closed && !t->sock.is_open();
      }
      base::Error err = closed ? ErrTransportClosed : c->InitClient(remote, cfg);
      if (err) {
        c->Finish(err);
        c->Remove();
        return;
      }
      Tstamp ts = Now();
      c->WritePackets(ts);
      c->Arm();
      bool close_now;
      {
        std::lock_guard lock(c->mu);
        // The dial may have been abandoned while this handler was queued. Its kick could have come
        // before the connection was set up, so the close is carried out now. The flag is copied
        // out so that OnKick runs without the lock.
        close_now = c->close_requested;
      }
      if (close_now) c->OnKick();
    });
  });
}

void Transport::Close() { impl_->Close(); }

Address Transport::LocalAddr() const { return impl_->local; }

TransportStats Transport::Stats() const {
  // As with the listener's counters, the values are read one by one and may belong to slightly
  // different moments.
  TransportStats s;
  s.packets_sent = impl_->packets_sent;
  s.packets_received = impl_->packets_received;
  s.send_calls = impl_->send_calls;
  s.turns = impl_->turns;
  s.receive_calls = impl_->receive_calls;
  s.send_errors = impl_->send_errors;
  s.resets_sent = impl_->resets_sent;
  s.gso = impl_->gso;
  s.gro = impl_->gro;
  return s;
}

}  // namespace pellmora::quic

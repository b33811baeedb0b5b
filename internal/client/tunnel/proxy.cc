// The loopback HTTPS CONNECT proxy: one QUIC stream per client connection, bytes copied both
// ways once the relay has connected the target.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "internal/base/hostport.h"
#include "internal/client/tunnel/session_impl.h"
#include "internal/shared/wire/frame.h"

namespace pellmora::tunnel::internal {

namespace http = boost::beast::http;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr auto kHeaderPhase = std::chrono::seconds(10);
constexpr auto kIdle = std::chrono::seconds(300);
constexpr auto kExtendEvery = std::chrono::seconds(30);
// Each direction has its own buffer of this size, 32768 bytes, so a running tunnel holds 64 KiB.
constexpr size_t kCopyBuffer = 32 << 10;

constexpr std::string_view kBadRequest = "400 Bad Request";
constexpr std::string_view kNotAllowed = "405 Method Not Allowed";
constexpr std::string_view kBadGateway = "502 Bad Gateway";
constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";

auto Tuple() { return asio::as_tuple(asio::use_awaitable); }

// The client connection's deadline, Go style: once it passes, the operation in progress is
// cancelled and no new one starts until the deadline is moved.
class TcpDeadline {
 public:
  TcpDeadline(asio::io_context& io, asio::ip::tcp::socket& sock) : timer_(io), sock_(sock) {}

  // Also clears a past expiry, so operations may start again. Both fields are written before the
  // cancel because the woken watcher reads them.
  void Set(std::chrono::steady_clock::time_point at) {
    at_ = at;
    expired_ = false;
    timer_.cancel();  // wakes the watcher to re-arm
  }
  bool Expired() const { return expired_; }

  // Runs until cancelled (by the || of its owner).
  asio::awaitable<void> Watch() {
    for (;;) {
      // After an expiry the timer is parked at the far end of time, so the socket is cancelled
      // once per deadline and not in a busy loop.
      timer_.expires_at(expired_ ? std::chrono::steady_clock::time_point::max() : at_);
      co_await timer_.async_wait(Tuple());
      auto cs = co_await asio::this_coro::cancellation_state;
      // The wait also ends early when Set cancels the timer, but only a cancel from the owner
      // shows in the coroutine's own state.
      if (cs.cancelled() != asio::cancellation_type::none) co_return;
      // A wake caused by Set finds at_ still ahead and goes round to re-arm.
      if (!expired_ && std::chrono::steady_clock::now() >= at_) {
        expired_ = true;
        boost::system::error_code ignored;
        sock_.cancel(ignored);
      }
    }
  }

 private:
  asio::steady_timer timer_;
  asio::ip::tcp::socket& sock_;
  std::chrono::steady_clock::time_point at_{};
  bool expired_ = false;
};

// Resets both halves of a CONNECT stream. Skipped once the connection has ended: the stream is
// gone with it, and the transport would keep a reset queued on a dead connection forever.
void ResetStream(quic::Stream& s, const quic::Connection& conn) {
  if (conn.context().Done()) return;
  s.CancelRead(0);
  s.CancelWrite(0);
}

// One proxied connection while it is served.
struct Tunnel {
  Tunnel(asio::io_context& io, std::shared_ptr<ProxyConn> client, quic::Connection relay)
      : c(std::move(client)), deadline(io, c->sock), conn(std::move(relay)) {}

  // Must stay declared before deadline: members are initialised in declaration order, and deadline
  // takes a reference to the socket inside c.
  std::shared_ptr<ProxyConn> c;
  TcpDeadline deadline;
  std::array<uint8_t, kMaxProxyHeader> head{};
  size_t head_filled = 0;
  size_t head_used = 0;  // bytes of the request head; the rest was sent early by the client
  quic::Connection conn;
  quic::Stream stream;
  std::atomic<int64_t> last_extend{0};

  // Moves both deadlines at most once per 30 s of activity.
  void Activity() {
    int64_t now = UnixNanos();
    int64_t last = last_extend.load();
    // Zero means never moved, so the first call goes through. Later activity may be skipped: bytes
    // seen 29 s after a move leave the deadline where it is, 271 s away instead of 300 s.
    if (last != 0 && now - last < std::chrono::nanoseconds(kExtendEvery).count()) return;
    // Losing the exchange means another call has just moved the deadlines.
    if (!last_extend.compare_exchange_strong(last, now)) return;
    auto at = std::chrono::steady_clock::now() + kIdle;
    deadline.Set(at);
    stream.SetDeadline(at);
  }

  asio::awaitable<bool> WriteClient(std::span<const uint8_t> data) {
    if (deadline.Expired()) co_return false;
    auto [ec, n] =
        co_await asio::async_write(c->sock, asio::buffer(data.data(), data.size()), Tuple());
    co_return !ec;
  }

  asio::awaitable<void> Refuse(std::string_view status) {
    // A late head has already expired the deadline, and WriteClient would then send nothing.
    // Setting a new one clears that and gives the answer one second to go out.
    deadline.Set(std::chrono::steady_clock::now() + std::chrono::seconds(1));
    std::string text =
        "HTTP/1.1 " + std::string(status) + "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    (void)co_await WriteClient(wire::internal::Bytes(text));
  }

  // Reads the request head into `head`; false when it is unreadable, too large or late.
  asio::awaitable<bool> ReadHead() {
    for (;;) {
      auto end =
          FindHeadEnd(std::string_view(reinterpret_cast<const char*>(head.data()), head_filled));
      if (!end.ok()) co_return false;
      if (*end != 0) {
        head_used = *end;
        co_return true;
      }
      if (deadline.Expired()) co_return false;
      // The buffer passed here is never empty: once head is full without a blank line, FindHeadEnd
      // has returned an error above.
      auto [ec, n] = co_await c->sock.async_read_some(
          asio::buffer(head.data() + head_filled, head.size() - head_filled), Tuple());
      if (ec || n == 0) co_return false;
      head_filled += n;
    }
  }

  // Client to relay: the bytes sent after the head first, then the connection's, then FIN.
  asio::awaitable<void> CopyUp() {
    bool ok = true;
    if (head_filled > head_used) {
      Activity();
      ok = !co_await stream.Write(
          std::span<const uint8_t>(head.data() + head_used, head_filled - head_used));
    }
    std::vector<uint8_t> buf(kCopyBuffer);
    while (ok && !deadline.Expired()) {
      auto [ec, n] = co_await c->sock.async_read_some(asio::buffer(buf), Tuple());
      // Bytes that arrived are passed on before ec is looked at, so none are lost if both come
      // together.
      if (n > 0) {
        Activity();
        if (co_await stream.Write(std::span<const uint8_t>(buf.data(), n))) break;
      }
      // The client's end of input ends only this direction. The FIN sent after the loop leaves
      // CopyDown free to deliver the rest of the answer.
      if (ec) break;
    }
    (void)stream.CloseWrite();
  }

  // Relay to client, then the teardown of both sides.
  asio::awaitable<void> CopyDown() {
    std::vector<uint8_t> buf(kCopyBuffer);
    for (;;) {
      base::Result<size_t> n = co_await stream.Read(buf);
      if (!n.ok() || *n == 0) break;
      Activity();
      if (!co_await WriteClient(std::span<const uint8_t>(buf.data(), *n))) break;
    }
    boost::system::error_code ignored;
    // Closing the socket also ends a read still pending in CopyUp; without it the && in ServeProxy
    // would go on waiting for the client.
    c->sock.close(ignored);
    ResetStream(stream, conn);
  }
};

}  // namespace

// Walks the buffer line by line and returns the offset just past the first blank line, zero if
// more bytes are needed, or an error once the limit is reached without one. For "A\r\n\r\n" the
// first line ends at 3 and the blank one at 5, so the result is 5. Bare "\n" endings count too,
// and a head of exactly kMaxProxyHeader bytes is accepted.
base::Result<size_t> FindHeadEnd(std::string_view buf) {
  size_t pos = 0;
  for (;;) {
    size_t nl = buf.find('\n', pos);
    if (nl == std::string_view::npos) break;
    size_t end = nl + 1;
    if (end > kMaxProxyHeader) break;
    std::string_view line = buf.substr(pos, end - pos);
    if (line == "\n" || line == "\r\n") return end;
    pos = end;
  }
  if (buf.size() >= kMaxProxyHeader || pos > kMaxProxyHeader) {
    return base::NewError("invalid or oversized proxy header");
  }
  return size_t{0};
}

// Expects the head up to and including its blank line, as measured by FindHeadEnd. On failure
// *status gets the line to answer with: 400 if the head does not parse, 405 if it parses but asks
// for something not offered. On success *status is left alone and the target is returned as the
// client spelled it, port included.
base::Result<std::string> ConnectTarget(std::string_view head, std::string* status) {
  http::request_parser<http::empty_body> parser;
  parser.eager(false);
  parser.header_limit(static_cast<std::uint32_t>(kMaxProxyHeader));
  boost::system::error_code ec;
  parser.put(asio::buffer(head.data(), head.size()), ec);
  // need_more is no failure by itself, as a head may announce a body that was not passed in;
  // whether the header was completed decides.
  if ((ec && ec != http::error::need_more) || !parser.is_header_done()) {
    *status = kBadRequest;
    return base::NewError("invalid or oversized proxy header");
  }
  const auto& req = parser.get();
  auto cl = parser.content_length();
  // "Content-Length: 0" is let through, while a Transfer-Encoding field of whatever value counts
  // as a body.
  bool body = (cl && *cl != 0) || req.find(http::field::transfer_encoding) != req.end();
  if (req.method_string() != "CONNECT" || body) {
    *status = kNotAllowed;
    return base::NewError("only CONNECT without a body is supported");
  }
  std::string target(req.target());
  auto hp = base::SplitHostPort(target);
  if (!hp.ok() || hp->host.empty() || hp->port != "443" ||
      hp->host.find_first_of("/\\@\r\n\t ") != std::string::npos) {
    *status = kNotAllowed;
    return base::NewError("CONNECT target must be a host on port 443");
  }
  return target;
}

asio::awaitable<void> SessionImpl::AcceptProxy() {
  for (;;) {
    auto [ec, sock] = co_await listener->async_accept(Tuple());
    if (ec) {
      // While ctx is live, a failed accept ends the whole session; once ctx is done it is just the
      // normal way out.
      if (!ctx.Done()) Shutdown(base::NewError("local HTTPS proxy listener stopped"));
      co_return;
    }
    auto c = std::make_shared<ProxyConn>(std::move(sock));
    bool admitted = false;
    {
      std::lock_guard lock(mu);
      // The check and the insert share one lock, and the entry exists before the serving coroutine
      // starts, so a burst of clients cannot pass the limit.
      if (!closed && proxy.size() < kMaxProxyConnections) {
        proxy.insert(c);
        admitted = true;
      }
    }
    if (!admitted) {
      boost::system::error_code ignored;
      c->sock.close(ignored);
      continue;
    }
    // Capturing c keeps the socket alive while it is served. The lock is taken after the last
    // co_await, so the mutex is not held across a suspension.
    Spawn([this, c]() -> asio::awaitable<void> {
      co_await ServeProxy(c);
      boost::system::error_code ignored;
      c->sock.close(ignored);
      std::lock_guard lock(mu);
      proxy.erase(c);
    });
  }
}

// Runs two coroutines on one Tunnel: serve does the work and Watch enforces the client's deadline.
// Watch ends only when cancelled, so serve's return is what finishes the ||, and t, which both use
// by reference, lives in this frame until then. The 200 line comes last in the setup because after
// it the client's bytes belong to the tunnel and a status can no longer be sent.
asio::awaitable<void> SessionImpl::ServeProxy(std::shared_ptr<ProxyConn> c) {
  Tunnel t(Loop(), std::move(c), conn);
  // This one limit covers the client side until Activity first moves it; opening the stream and
  // the exchange with the relay have 10 s limits of their own.
  t.deadline.Set(std::chrono::steady_clock::now() + kHeaderPhase);
  auto serve = [](SessionImpl* self, Tunnel& t) -> asio::awaitable<void> {
    if (!co_await t.ReadHead()) {
      co_await t.Refuse(kBadRequest);
      co_return;
    }
    std::string status;
    auto target = ConnectTarget(
        std::string_view(reinterpret_cast<const char*>(t.head.data()), t.head_used), &status);
    if (!target.ok()) {
      co_await t.Refuse(status);
      co_return;
    }
    auto [limit, release] = base::WithTimeout(self->ctx, kHeaderPhase);
    auto opened = co_await self->conn.OpenStream(limit);
    release();
    if (!opened.ok()) {
      co_await t.Refuse(kBadGateway);
      co_return;
    }
    t.stream = *opened;
    // Every way out from here resets the stream (no effect after a clean end).
    struct ResetOnExit {
      Tunnel& t;
      ~ResetOnExit() { ResetStream(t.stream, t.conn); }
    } reset{t};
    t.stream.SetDeadline(std::chrono::steady_clock::now() + kHeaderPhase);
    wire::ConnectRequest req;
    req.target = *target;
    wire::ConnectResult res;
    // The three checks run in order and stop at the first failure: sending the request, reading
    // the result, then a refusal named in the result. The client sees 502 for each.
    if ((co_await wire::WriteJSON(t.stream, req)) || (co_await wire::ReadJSON(t.stream, &res)) ||
        !res.error.empty()) {
      co_await t.Refuse(kBadGateway);
      co_return;
    }
    if (!co_await t.WriteClient(wire::internal::Bytes(kEstablished))) co_return;
    // Replaces the 10 s setup limits on both sides with the 300 s idle limit before copying
    // starts.
    t.Activity();
    co_await (t.CopyUp() && t.CopyDown());
  };
  co_await (serve(this, t) || t.deadline.Watch());
}

}  // namespace pellmora::tunnel::internal

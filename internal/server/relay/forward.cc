// The three kinds of forwarding task of a session: public readers, the sender toward the
// tunnel, and the tunnel reader that writes to the public peers.
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <optional>

#include "internal/base/asio_context.h"
#include "internal/server/relay/node.h"
#include "internal/shared/wire/datagram.h"

namespace pellmora::relay {
namespace {

// Datagrams taken per system call, and calls per wake-up before other tasks get a turn.
constexpr int kReadBatch = 32;
constexpr int kReadRounds = 4;
constexpr size_t kReadBuffer = 65535;
// Datagram frames are limited to 1200 bytes by the transport; this holds any of them.
constexpr size_t kTunnelBuffer = 1280;
// Replies to public peers sent per system call at most.
constexpr size_t kSendBatch = 32;

}  // namespace

asio::awaitable<base::Error> FromPublic(Node& node, std::shared_ptr<Session> s, uint16_t route) {
  Mapping& m = *s->maps[route];
  const int per_shard = static_cast<int>(node.config().max_peers_per_shard);
  const int per_ip = static_cast<int>(node.config().max_peers_per_ip);
  // One buffer per batch slot, reused for every read; pages are touched only as far as
  // datagrams fill them.
  std::unique_ptr<uint8_t[]> bufs(new uint8_t[kReadBatch * kReadBuffer]);
  mmsghdr msgs[kReadBatch];
  iovec iovs[kReadBatch];
  sockaddr_in from[kReadBatch];
  int errors = 0;
  base::Error last_err;

  auto failed = [&](base::Error err) {
    last_err = std::move(err);
    return ++errors >= kReadErrorsToFail;
  };

  uint8_t peek = 0;
  for (;;) {
    // A one-byte peek instead of a wait: a wait re-registers the socket with epoll each time (a
    // system call), a read keeps its registration and first tries at once, which finds a
    // datagram already waiting on a busy socket without a trip through epoll.
    auto [ec, ignored] =
        co_await m.socket.async_receive(asio::buffer(&peek, 1), asio::socket_base::message_peek,
                                        asio::as_tuple(asio::use_awaitable));
    if (!m.socket.is_open() || ec == asio::error::operation_aborted) co_return base::Error();
    bool give_up = false;
    if (ec) {
      give_up = failed(base::Errorf("read: %v", ec.message()));
    } else {
      for (int round = 0; round < kReadRounds; round++) {
        for (int i = 0; i < kReadBatch; i++) {
          iovs[i] = {bufs.get() + i * kReadBuffer, kReadBuffer};
          msgs[i] = {};
          msgs[i].msg_hdr.msg_iov = &iovs[i];
          msgs[i].msg_hdr.msg_iovlen = 1;
          msgs[i].msg_hdr.msg_name = &from[i];
          msgs[i].msg_hdr.msg_namelen = sizeof(from[i]);
        }
        int n = recvmmsg(m.socket.native_handle(), msgs, kReadBatch, MSG_DONTWAIT, nullptr);
        if (n < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK) break;
          if (errno == EINTR) continue;
          if ((give_up = failed(base::Errorf("read: %v", std::strerror(errno))))) break;
          continue;
        }
        errors = 0;
        const Time now = Clock::now();
        const bool active = s->active.load(std::memory_order_relaxed);
        // Without a rate limit the sender hands each frame on as it comes, so while its queue is
        // empty a frame may go to the connection from here, in the same order: the session's
        // tasks share one thread, and nothing else fills the queue while this runs. Saves the
        // queue's hand-over and the sender's wake-up per datagram.
        const bool direct = s->up == nullptr && s->queue.Len() == 0;
        bool sent = false;
        auto to_tunnel = [&](wire::FramePtr f) {
          if (!direct) {
            s->queue.Push(std::move(f));
            return;
          }
          (void)s->conn.SendDatagram(f->Bytes());
          sent = true;
        };
        for (int i = 0; i < n; i++) {
          size_t len = msgs[i].msg_len;
          if (!active || len > wire::kMaxUDPPayload || (msgs[i].msg_hdr.msg_flags & MSG_TRUNC)) {
            continue;
          }
          PeerAddr addr{ntohl(from[i].sin_addr.s_addr), ntohs(from[i].sin_port)};
          uint64_t peer = m.peers.Admit(addr, now, per_shard, per_ip);
          if (peer == 0) continue;
          s->bytes_in.fetch_add(len, std::memory_order_relaxed);
          uint64_t msg = s->message.fetch_add(1, std::memory_order_relaxed) + 1;
          (void)wire::EachFragment(route, peer, msg,
                                   std::span<const uint8_t>(bufs.get() + i * kReadBuffer, len),
                                   to_tunnel);
        }
        if (sent) s->conn.Flush();
        if (n < kReadBatch) break;
      }
    }
    if (give_up) {
      node.logger().Warn("public socket failed", {{"route", route}, {"error", last_err}});
      s->conn.CloseWithError(kCloseNormal, "public socket failed");
      co_return base::Error();
    }
  }
}

asio::awaitable<base::Error> RunSender(std::shared_ptr<Session> s, base::Context ctx) {
  quic::Connection conn = s->conn;
  wire::RateLimit* up = s->up.get();
  co_await s->queue.Run(
      ctx,
      [&](const wire::Frame& f) -> asio::awaitable<void> {
        if (up) {
          auto d = up->Delay(f.len, Clock::now());
          if (d < decltype(d)::zero()) co_return;
          if (d > decltype(d)::zero()) co_await base::Sleep(ctx, d);
        }
        (void)conn.SendDatagram(f.Bytes());
      },
      // Whatever the readers queued this turn leaves in one write, before this task waits.
      [&] { conn.Flush(); });
  co_return base::Error();
}

asio::awaitable<base::Error> ToPublic(std::shared_ptr<Session> s, base::Context ctx) {
  quic::Connection conn = s->conn;
  // Slots for datagrams taken from the connection; a slot stays taken while the packet rebuilt
  // from it waits in the batch. Allocated once per session.
  auto store = std::make_unique<std::array<std::array<uint8_t, kTunnelBuffer>, kSendBatch>>();
  std::array<uint8_t*, kSendBatch> slots;
  for (size_t i = 0; i < kSendBatch; i++) slots[i] = (*store)[i].data();
  std::array<std::optional<wire::Packet>, kSendBatch> pkts;
  std::array<sockaddr_in, kSendBatch> tos{};
  std::array<iovec, kSendBatch> iovs{};
  std::array<mmsghdr, kSendBatch> msgs{};
  size_t pending = 0;
  Mapping* batch_map = nullptr;
  wire::Reassembler ra;
  uint64_t seen = 0;

  // A full socket buffer drops the rest of the batch like the network would; any other refusal
  // drops only its own datagram. Both are counted.
  auto flush = [&] {
    if (pending > 0) {
      for (size_t i = 0; i < pending; i++) {
        iovs[i] = {const_cast<uint8_t*>(pkts[i]->Data().data()), pkts[i]->Data().size()};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_name = &tos[i];
        msgs[i].msg_hdr.msg_namelen = sizeof(tos[i]);
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      const int fd = batch_map->socket.native_handle();
      for (size_t k = 0; k < pending;) {
        int sent =
            ::sendmmsg(fd, msgs.data() + k, static_cast<unsigned>(pending - k), MSG_DONTWAIT);
        if (sent > 0) {
          k += static_cast<size_t>(sent);
          continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        const size_t refused = errno == EAGAIN || errno == EWOULDBLOCK ? pending - k : 1;
        s->public_send_dropped.fetch_add(refused, std::memory_order_relaxed);
        k += refused;
      }
    }
    for (size_t i = 0; i < pending; i++) pkts[i].reset();
    pending = 0;
    batch_map = nullptr;
  };

  // Takes the datagram in slot `pending`; returns a delay the down rate limit asks for first.
  auto take = [&](size_t n) -> Clock::duration {
    const uint64_t e = s->epoch.load();
    if (e != seen) ra.Clear();
    seen = e;
    if (!s->active.load()) {
      ra.Clear();
      return {};
    }
    const Time now = Clock::now();
    const size_t slot = pending;
    auto got = ra.Push(std::span<const uint8_t>(slots[slot], n), now);
    if (!got.ok() || !got->has_value()) return {};
    wire::Packet& p = **got;
    if (p.route >= s->maps.size()) return {};
    Mapping* m = s->maps[p.route].get();
    PeerAddr to;
    if (!m->peers.Reply(p.peer, now, &to)) return {};
    std::span<const uint8_t> data = p.Data();
    Clock::duration wait{};
    if (s->down) {
      wait = s->down->Delay(data.size(), now);
      if (wait < Clock::duration::zero()) return {};
    }
    s->bytes_out.fetch_add(data.size(), std::memory_order_relaxed);
    // A datagram the rate limit holds back leaves on its own after the wait.
    if ((batch_map != nullptr && batch_map != m) || wait > Clock::duration::zero()) {
      flush();
      // The packet may still refer to its slot: that slot becomes the batch's first.
      std::swap(slots[0], slots[slot]);
    }
    batch_map = m;
    tos[pending] = {};
    tos[pending].sin_family = AF_INET;
    tos[pending].sin_addr.s_addr = htonl(to.ip);
    tos[pending].sin_port = htons(to.port);
    pkts[pending].emplace(std::move(p));
    pending++;
    return wait;
  };

  for (;;) {
    if (pending == kSendBatch) flush();
    std::span<uint8_t> into(slots[pending], kTunnelBuffer);
    std::optional<base::Result<size_t>> got = conn.TryReceiveDatagram(into);
    if (!got) {
      // Nothing more queued: what was taken leaves now, then wait.
      flush();
      into = std::span<uint8_t>(slots[0], kTunnelBuffer);
      got = co_await conn.ReceiveDatagram(ctx, into);
    }
    if (!got->ok()) {
      // A datagram too long for a slot is dropped; any other error is the connection's end,
      // which may be known here before its context ends (this loop runs on the transport's
      // thread, so waiting for that context here would never let it end).
      if (ctx.Done() || conn.context().Done()) break;
      if (!base::Is(got->error(), quic::ErrDatagramBufferTooSmall)) break;
      continue;
    }
    Clock::duration wait = take(**got);
    if (wait > Clock::duration::zero()) {
      co_await base::Sleep(conn.context(), wait);
      flush();
    }
  }
  flush();
  co_return base::Error();
}

}  // namespace pellmora::relay

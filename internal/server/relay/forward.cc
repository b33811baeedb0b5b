// The three kinds of forwarding task of a session: public readers, the sender toward the
// tunnel, and the tunnel reader that writes to the public peers.
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <span>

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

// The read buffers of the public readers on this thread. The readers take turns (no datagram is
// kept across a wait), so one set serves them all, and its pages are touched once, when the
// thread's first reader starts: a set of each reader's own was touched page by page by its
// session's first bursts, and where a page fault costs tens of microseconds that stalled every
// room on the thread for milliseconds.
uint8_t* PublicReadBuffers() {
  thread_local const std::unique_ptr<uint8_t[]> bufs =
      std::make_unique<uint8_t[]>(kReadBatch * kReadBuffer);  // zeroed, so touched now
  return bufs.get();
}

}  // namespace

asio::awaitable<base::Error> FromPublic(Node& node, std::shared_ptr<Session> s, uint16_t route) {
  Mapping& m = *s->maps[route];
  const int per_shard = static_cast<int>(node.config().max_peers_per_shard);
  const int per_ip = static_cast<int>(node.config().max_peers_per_ip);
  mmsghdr msgs[kReadBatch];
  iovec iovs[kReadBatch];
  sockaddr_in from[kReadBatch];
  int errors = 0;
  base::Error last_err;

  auto failed = [&](base::Error err) {
    last_err = std::move(err);
    return ++errors >= kReadErrorsToFail;
  };

  // A session's tasks share its transport's one thread, so the reader keeps that thread's
  // buffers; the first reader touches them before its first datagram.
  uint8_t* const bufs = PublicReadBuffers();
  for (;;) {
    // A wait, not a read. Asio re-arms the socket in epoll for every wait (an epoll_ctl each
    // time, since a wait cannot be tried at once), but a read or peek started instead tries the
    // socket at once, which at a game's rate is nearly always empty when the reader comes back to
    // it (a call for no datagram), and again once it is readable, before the batch below: a call
    // more per wake-up.
    auto [ec] = co_await m.socket.async_wait(asio::socket_base::wait_read,
                                             asio::as_tuple(asio::use_awaitable));
    if (!m.socket.is_open() || ec == asio::error::operation_aborted) co_return base::Error();
    bool give_up = false;
    if (ec) {
      give_up = failed(base::Errorf("read: %v", ec.message()));
    } else {
      for (int round = 0; round < kReadRounds; round++) {
        for (int i = 0; i < kReadBatch; i++) {
          iovs[i] = {bufs + i * kReadBuffer, kReadBuffer};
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
          (void)wire::EachFragment(
              route, peer, msg, std::span<const uint8_t>(bufs + i * kReadBuffer, len), to_tunnel);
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

namespace {

// Replies to public peers gathered for one sendmmsg through one port's socket. Each comes from a
// datagram received into a slot of the batch; the slot stays taken while the packet rebuilt from
// it waits here. Allocated once per session. Not thread-safe: ToPublic's task only.
class PublicSendBatch {
 public:
  // dropped counts the replies a socket refuses.
  explicit PublicSendBatch(std::atomic<uint64_t>& dropped)
      : dropped_(dropped), store_(std::make_unique<Store>()) {
    for (size_t i = 0; i < kSendBatch; i++) slots_[i] = (*store_)[i].data();
  }

  bool Full() const { return pending_ == kSendBatch; }
  // Where the next datagram from the tunnel is to be received.
  std::span<uint8_t> NextSlot() const { return {slots_[pending_], kTunnelBuffer}; }

  // Adds p, rebuilt from the datagram in NextSlot(), for `to` through m's socket. What is
  // gathered for another socket leaves first, and so does everything before a packet that is
  // to leave alone (one the rate limit holds back).
  void Add(wire::Packet p, Mapping* m, PeerAddr to, bool alone) {
    const size_t slot = pending_;
    if ((map_ != nullptr && map_ != m) || alone) {
      Flush();
      // The packet may still refer to its slot: that slot becomes the batch's first.
      std::swap(slots_[0], slots_[slot]);
    }
    map_ = m;
    tos_[pending_] = {};
    tos_[pending_].sin_family = AF_INET;
    tos_[pending_].sin_addr.s_addr = htonl(to.ip);
    tos_[pending_].sin_port = htons(to.port);
    pkts_[pending_].emplace(std::move(p));
    pending_++;
  }

  // Sends what is gathered, in one system call unless a reply is refused. A full socket buffer
  // drops the rest of the batch like the network would; any other refusal drops only its own
  // datagram. Both are counted.
  void Flush() {
    if (pending_ > 0) {
      for (size_t i = 0; i < pending_; i++) {
        iovs_[i] = {const_cast<uint8_t*>(pkts_[i]->Data().data()), pkts_[i]->Data().size()};
        msgs_[i] = {};
        msgs_[i].msg_hdr.msg_name = &tos_[i];
        msgs_[i].msg_hdr.msg_namelen = sizeof(tos_[i]);
        msgs_[i].msg_hdr.msg_iov = &iovs_[i];
        msgs_[i].msg_hdr.msg_iovlen = 1;
      }
      const int fd = map_->socket.native_handle();
      for (size_t k = 0; k < pending_;) {
        int sent =
            ::sendmmsg(fd, msgs_.data() + k, static_cast<unsigned>(pending_ - k), MSG_DONTWAIT);
        if (sent > 0) {
          k += static_cast<size_t>(sent);
          continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        const size_t refused = errno == EAGAIN || errno == EWOULDBLOCK ? pending_ - k : 1;
        dropped_.fetch_add(refused, std::memory_order_relaxed);
        k += refused;
      }
    }
    for (size_t i = 0; i < pending_; i++) pkts_[i].reset();
    pending_ = 0;
    map_ = nullptr;
  }

 private:
  using Store = std::array<std::array<uint8_t, kTunnelBuffer>, kSendBatch>;
  std::atomic<uint64_t>& dropped_;
  std::unique_ptr<Store> store_;
  std::array<uint8_t*, kSendBatch> slots_;
  std::array<std::optional<wire::Packet>, kSendBatch> pkts_;
  std::array<sockaddr_in, kSendBatch> tos_{};
  std::array<iovec, kSendBatch> iovs_{};
  std::array<mmsghdr, kSendBatch> msgs_{};
  size_t pending_ = 0;
  Mapping* map_ = nullptr;  // whose socket the gathered packets leave through
};

// A packet for a public peer, rebuilt from the tunnel's datagrams.
struct Reply {
  wire::Packet packet;
  Mapping* map;
  PeerAddr to;
  Clock::duration wait;  // the down rate limit's delay before it may leave
};

// Rebuilds the tunnel's datagrams into replies to public peers: the session's epoch and
// activity, its reassembler, its routes, the peers' reply addresses and the down rate limit.
// Not thread-safe: ToPublic's task only.
class ReplyReader {
 public:
  explicit ReplyReader(Session& s) : s_(s) {}

  // The reply datagram d completes, if any (counted in the session's bytes out); none for a
  // fragment, an unknown route or peer, or a packet the rate limit drops.
  std::optional<Reply> Take(std::span<const uint8_t> d) {
    if (!ra_.Follow(s_.epoch.load(), s_.active.load())) return std::nullopt;
    const Time now = Clock::now();
    auto got = ra_.Push(d, now);
    if (!got.ok() || !got->has_value()) return std::nullopt;
    wire::Packet& p = **got;
    if (p.route >= s_.maps.size()) return std::nullopt;
    Mapping* m = s_.maps[p.route].get();
    PeerAddr to;
    if (!m->peers.Reply(p.peer, now, &to)) return std::nullopt;
    const size_t size = p.Data().size();
    Clock::duration wait{};
    if (s_.down) {
      wait = s_.down->Delay(size, now);
      if (wait < Clock::duration::zero()) return std::nullopt;
    }
    s_.bytes_out.fetch_add(size, std::memory_order_relaxed);
    return Reply{std::move(p), m, to, wait};
  }

 private:
  Session& s_;
  wire::Reassembler ra_;
};

}  // namespace

asio::awaitable<base::Error> ToPublic(std::shared_ptr<Session> s, base::Context ctx) {
  quic::Connection conn = s->conn;
  PublicSendBatch batch(s->public_send_dropped);
  ReplyReader replies(*s);
  for (;;) {
    if (batch.Full()) batch.Flush();
    std::optional<base::Result<size_t>> got = conn.TryReceiveDatagram(batch.NextSlot());
    if (!got) {
      // Nothing more queued: what was taken leaves now, then wait.
      batch.Flush();
      got = co_await conn.ReceiveDatagram(ctx, batch.NextSlot());
    }
    if (!got->ok()) {
      // A datagram too long for a slot is dropped; any other error is the connection's end,
      // which may be known here before its context ends (this loop runs on the transport's
      // thread, so waiting for that context here would never let it end).
      if (ctx.Done() || conn.context().Done()) break;
      if (!base::Is(got->error(), quic::ErrDatagramBufferTooSmall)) break;
      continue;
    }
    std::optional<Reply> r = replies.Take(batch.NextSlot().first(**got));
    if (!r) continue;
    // A datagram the rate limit holds back leaves on its own after the wait.
    const bool held = r->wait > Clock::duration::zero();
    batch.Add(std::move(r->packet), r->map, r->to, held);
    if (held) {
      co_await base::Sleep(conn.context(), r->wait);
      batch.Flush();
    }
  }
  batch.Flush();
  co_return base::Error();
}

}  // namespace pellmora::relay

// The four kinds of forwarding task of a session: public readers, the sender, the datagram
// receiver and the public writer.
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "internal/base/asio_context.h"
#include "internal/server/relay/node.h"
#include "internal/shared/wire/datagram.h"

namespace pellmora::relay {
namespace {

// Datagrams taken per system call, and calls per wake-up before other tasks get a turn.
constexpr int kReadBatch = 8;
constexpr int kReadRounds = 8;
constexpr size_t kReadBuffer = 65535;
// Datagram frames are limited to 1200 bytes by the transport; this holds any of them.
constexpr size_t kTunnelBuffer = 2048;

}  // namespace

asio::awaitable<base::Error> FromPublic(Node& node, std::shared_ptr<Session> s, uint16_t route) {
  Mapping& m = *s->maps[route];
  const int per_shard = static_cast<int>(node.cfg.max_peers_per_shard);
  const int per_ip = static_cast<int>(node.cfg.max_peers_per_ip);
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

  for (;;) {
    auto [ec] = co_await m.socket.async_wait(asio::ip::udp::socket::wait_read,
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
                                   s->queue);
        }
        if (n < kReadBatch) break;
      }
    }
    if (give_up) {
      node.log.Warn("public socket failed", {{"route", route}, {"error", last_err}});
      s->conn.CloseWithError(kCloseNormal, "public socket failed");
      co_return base::Error();
    }
  }
}

asio::awaitable<base::Error> RunSender(std::shared_ptr<Session> s, base::Context ctx) {
  quic::Connection conn = s->conn;
  wire::RateLimit* up = s->up.get();
  co_await s->queue.Run(ctx, [&](const wire::Frame& f) -> asio::awaitable<void> {
    if (up) {
      auto d = up->Delay(f.len, Clock::now());
      if (d < decltype(d)::zero()) co_return;
      if (d > decltype(d)::zero()) co_await base::Sleep(ctx, d);
    }
    (void)conn.SendDatagram(f.Bytes());
  });
  co_return base::Error();
}

asio::awaitable<base::Error> DrainTunnel(std::shared_ptr<Session> s, base::Context ctx) {
  std::vector<uint8_t> buf(kTunnelBuffer);
  for (;;) {
    auto n = co_await s->conn.ReceiveDatagram(ctx, buf);
    if (!n.ok()) break;
    s->inbox.Push(std::vector<uint8_t>(buf.begin(), buf.begin() + *n));
  }
  s->inbox.Close();
  co_return base::Error();
}

asio::awaitable<base::Error> ToPublic(std::shared_ptr<Session> s) {
  auto ra = std::make_unique<wire::Reassembler>();
  uint64_t seen = 0;
  for (;;) {
    auto item = co_await s->inbox.Pop();
    if (!item) break;
    const uint64_t e = s->epoch.load();
    if (e != seen) ra = std::make_unique<wire::Reassembler>();
    seen = e;
    if (!s->active.load()) {
      ra = std::make_unique<wire::Reassembler>();
      continue;
    }
    const Time now = Clock::now();
    auto got = ra->Push(*item, now);
    if (!got.ok() || !got->has_value()) continue;
    const wire::Packet& p = **got;
    if (p.route >= s->maps.size() || s->epoch.load() != e || !s->active.load()) continue;
    Mapping& m = *s->maps[p.route];
    PeerAddr to;
    if (!m.peers.Reply(p.peer, now, &to)) continue;
    std::span<const uint8_t> data = p.Data();
    if (s->down) {
      auto d = s->down->Delay(data.size(), now);
      if (d < decltype(d)::zero()) continue;
      if (d > decltype(d)::zero()) co_await base::Sleep(s->conn.context(), d);
    }
    s->bytes_out.fetch_add(data.size(), std::memory_order_relaxed);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(to.ip);
    sa.sin_port = htons(to.port);
    // Send errors are ignored: a full socket buffer drops the datagram like the network would.
    (void)::sendto(m.socket.native_handle(), data.data(), data.size(), MSG_DONTWAIT,
                   reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  }
  co_return base::Error();
}

}  // namespace pellmora::relay

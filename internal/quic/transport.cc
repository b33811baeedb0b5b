// The UDP side: one socket, one I/O thread, connection-ID routing, Retry, segmentation offload.
#include <gnutls/crypto.h>
#include <netinet/udp.h>

#include <algorithm>

#include "internal/quic/internal.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace pellmora::quic::internal {

Address SockaddrToAddress(const sockaddr* sa);

// ---- ExpiryQueue ----

void ExpiryQueue::Set(ConnImpl* c, Tstamp when) {
  size_t i = c->expiry_slot;
  if (when == UINT64_MAX) {
    if (i != kNoExpirySlot) Drop(i);
    return;
  }
  if (i == kNoExpirySlot) {
    heap_.push_back(Entry{when, c->shared_from_this()});
    Up(heap_.size() - 1);
    return;
  }
  const Tstamp before = heap_[i].when;
  heap_[i].when = when;
  if (when < before) {
    Up(i);
  } else {
    Down(i);
  }
}

std::shared_ptr<ConnImpl> ExpiryQueue::Pop() {
  std::shared_ptr<ConnImpl> c = heap_.front().conn;
  Drop(0);
  return c;
}

void ExpiryQueue::Clear() {
  for (Entry& e : heap_) e.conn->expiry_slot = kNoExpirySlot;
  heap_.clear();
}

void ExpiryQueue::Drop(size_t i) {
  heap_[i].conn->expiry_slot = kNoExpirySlot;
  Entry last = std::move(heap_.back());
  heap_.pop_back();
  if (i == heap_.size()) return;
  // The last entry fills the hole; it may belong above or below it.
  const Tstamp when = last.when;
  Put(i, std::move(last));
  if (i > 0 && when < heap_[(i - 1) / 2].when) {
    Up(i);
  } else {
    Down(i);
  }
}

void ExpiryQueue::Up(size_t i) {
  Entry e = std::move(heap_[i]);
  while (i > 0) {
    const size_t parent = (i - 1) / 2;
    if (heap_[parent].when <= e.when) break;
    Put(i, std::move(heap_[parent]));
    i = parent;
  }
  Put(i, std::move(e));
}

void ExpiryQueue::Down(size_t i) {
  Entry e = std::move(heap_[i]);
  const size_t n = heap_.size();
  for (;;) {
    size_t child = 2 * i + 1;
    if (child >= n) break;
    if (child + 1 < n && heap_[child + 1].when < heap_[child].when) ++child;
    if (e.when <= heap_[child].when) break;
    Put(i, std::move(heap_[child]));
    i = child;
  }
  Put(i, std::move(e));
}

void ExpiryQueue::Put(size_t i, Entry e) {
  e.conn->expiry_slot = i;
  heap_[i] = std::move(e);
}

// ---- ListenerImpl ----

ListenerImpl::ListenerImpl(std::weak_ptr<TransportImpl> t, ServerConfig c, Settings s)
    : tr(std::move(t)), cfg(std::move(c)), settings(std::move(s)) {
  token_lifetime = cfg.retry_token_lifetime.count() > 0
                       ? static_cast<Tstamp>(cfg.retry_token_lifetime.count()) * 1'000'000
                       : 10'000'000'000ull;
  queue_cap = cfg.accept_queue > 0 ? cfg.accept_queue : 256;
}

ListenerImpl::~ListenerImpl() {
  if (cred != nullptr) gnutls_certificate_free_credentials(cred);
}

bool ListenerImpl::Offer(const std::shared_ptr<ConnImpl>& c) {
  std::lock_guard lock(mu);
  if (closed || ready.size() >= queue_cap) {
    ++refused;
    return false;
  }
  if (!ops.empty()) {
    auto op = std::move(ops.front());
    ops.pop_front();
    op->Complete(base::Result<Connection>(Connection(c)));
    return true;
  }
  ready.push_back(c);
  return true;
}

void ListenerImpl::Close() {
  std::deque<std::shared_ptr<ConnImpl>> pending;
  {
    std::lock_guard lock(mu);
    if (closed) return;
    closed = true;
    for (auto& op : ops) op->Complete(base::Result<Connection>(ErrListenerClosed));
    ops.clear();
    pending.swap(ready);
  }
  for (auto& c : pending) {
    {
      std::lock_guard lock(c->mu);
      if (c->close_requested || c->close_err) continue;
      c->close_requested = true;
      c->close_code = 0;
      c->close_err = base::MakeError<ApplicationError>(0, "", false);
    }
    c->Kick();
  }
}

// ---- TransportImpl ----

TransportImpl::TransportImpl(const TransportOptions& o)
    : work(asio::make_work_guard(io)),
      sock(io),
      close_timer(io),
      expiry_timer(io),
      opts(o),
      rbuf(kReadSlots * kReadSlot),
      out(kTurnBytes) {
  gnutls_rnd(GNUTLS_RND_RANDOM, secret.data(), secret.size());
}

TransportImpl::~TransportImpl() {
  Close();
  // Run what app threads posted after the I/O thread ended, so nothing outlives the context.
  io.restart();
  io.poll();
  conns.clear();
}

base::Error TransportImpl::Open(const Address& addr) {
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(addr.ip, ec);
  if (ec) return base::Errorf("invalid IP address %q", addr.ip);
  asio::ip::udp::endpoint ep(ip, addr.port);
  sock.open(ep.protocol(), ec);
  if (ec) return base::Errorf("listen udp %s: %s", addr.ToString(), ec.message());
  if (ip.is_v6()) sock.set_option(asio::ip::v6_only(false), ec);
  int rcv = opts.receive_buffer > 0 ? opts.receive_buffer : 4 << 20;
  int snd = opts.send_buffer > 0 ? opts.send_buffer : 4 << 20;
  sock.set_option(asio::socket_base::receive_buffer_size(rcv), ec);
  sock.set_option(asio::socket_base::send_buffer_size(snd), ec);
  sock.bind(ep, ec);
  if (ec) {
    boost::system::error_code ignored;
    sock.close(ignored);
    return base::Errorf("listen udp %s: %s", addr.ToString(), ec.message());
  }
  sock.non_blocking(true, ec);
  int fd = sock.native_handle();
  if (opts.allow_gro) {
    int one = 1;
    gro = setsockopt(fd, IPPROTO_UDP, UDP_GRO, &one, sizeof one) == 0;
  }
  if (opts.allow_gso) {
    int v = 0;
    socklen_t l = sizeof v;
    gso = getsockopt(fd, IPPROTO_UDP, UDP_SEGMENT, &v, &l) == 0;
  }
  auto lep = sock.local_endpoint(ec);
  std::memcpy(&local_sa, lep.data(), lep.size());
  local_salen = static_cast<socklen_t>(lep.size());
  local = SockaddrToAddress(reinterpret_cast<sockaddr*>(&local_sa));
  StartRead();
  thread = std::thread([this] { RunLoop(); });
  return {};
}

void TransportImpl::Close() {
  {
    std::lock_guard lock(mu);
    if (closed) return;
    closed = true;
  }
  if (!thread.joinable()) return;
  asio::post(io, [this] {
    if (auto l = GetListener()) l->Close();
    CloseWhenSent();
  });
  thread.join();
}

void TransportImpl::RunLoop() {
  // One handler per turn: a turn that polled for more would ask the kernel for events once more
  // (a system call) and, at a game's rate, nearly always find none. What a read brings is
  // answered at the end of its own turn.
  while (io.run_one() > 0) {
    EndTurn();
    turns.fetch_add(1, std::memory_order_relaxed);
  }
}

void TransportImpl::RunExpiries(Tstamp ts) {
  // Taken first: what the runs schedule, even if already due, waits for the next turn, so a
  // library that keeps asking for now cannot hold the thread here.
  std::vector<std::shared_ptr<ConnImpl>> due;
  while (expiries.First() <= ts) {
    due.push_back(expiries.Pop());
    due.back()->armed = UINT64_MAX;
  }
  for (auto& c : due) c->OnTimer();
}

void TransportImpl::ArmExpiryTimer() {
  const Tstamp first = expiries.First();
  if (first == UINT64_MAX) return;
  // A timer that fires by first + kQuietSlack stays: a turn ends what is due before then.
  if (timer_at <= first + kQuietSlack) return;
  timer_at = first + kQuietSlack;
  expiry_timer.expires_at(ToTimePoint(timer_at));
  expiry_timer.async_wait([this, at = timer_at](const boost::system::error_code& ec) {
    // The turn this handler ends runs what is due.
    if (!ec && timer_at == at) timer_at = UINT64_MAX;
  });
}

void TransportImpl::EndTurn() {
  if (!expiries.empty()) {
    const Tstamp ts = Now();
    if (expiries.First() <= ts) RunExpiries(ts);
  }
  if (!write_list.empty()) {
    Tstamp ts = Now();
    std::vector<std::shared_ptr<ConnImpl>> list;
    list.swap(write_list);
    for (auto& c : list) {
      c->write_listed = false;
      if (c->phase == ConnImpl::Phase::kDead) continue;
      c->WritePackets(ts);
      c->Arm();
    }
    list.clear();
    if (write_list.empty()) write_list.swap(list);  // keeps its capacity
  }
  SendQueued();
  if (!expiries.empty()) ArmExpiryTimer();
}

std::vector<std::shared_ptr<ConnImpl>> TransportImpl::AllConns() const {
  std::vector<std::shared_ptr<ConnImpl>> all;
  for (auto& [k, c] : conns) {
    if (std::find(all.begin(), all.end(), c) == all.end()) all.push_back(c);
  }
  return all;
}

void TransportImpl::CloseWhenSent() {
  // A connection whose owner asked for a close sends that close, after the stream data written
  // before it has been acknowledged or its own linger has run out; the rest close with code 0.
  Tstamp ts = Now();
  bool lingering = false;
  for (auto& c : AllConns()) {
    bool requested;
    {
      std::lock_guard lock(c->mu);
      requested = c->close_requested;
    }
    if (requested &&
        (c->phase == ConnImpl::Phase::kOpen || c->phase == ConnImpl::Phase::kHandshake)) {
      c->StartAppClose(ts);
    }
    lingering |= c->phase == ConnImpl::Phase::kLinger && ts < c->close.deadline;
  }
  if (lingering) {
    close_timer.expires_after(std::chrono::milliseconds(2));
    close_timer.async_wait([this](const boost::system::error_code& ec) {
      if (!ec) CloseWhenSent();
    });
    return;
  }
  for (auto& c : AllConns()) {
    if (c->phase == ConnImpl::Phase::kLinger) {
      c->SendAppClose(ts);
    } else if (c->phase == ConnImpl::Phase::kOpen || c->phase == ConnImpl::Phase::kHandshake) {
      ngtcp2_connection_close_error ce;
      ngtcp2_connection_close_error_default(&ce);
      ngtcp2_connection_close_error_set_application_error(&ce, 0, nullptr, 0);
      c->CloseWith(ce, ErrTransportClosed, ts);
    }
    c->Remove();
  }
  conns.clear();
  expiries.Clear();
  expiry_timer.cancel();
  SendQueued();  // the closes above
  boost::system::error_code ec;
  sock.close(ec);
  work.reset();
}

std::shared_ptr<ListenerImpl> TransportImpl::GetListener() {
  std::lock_guard lock(mu);
  return listener;
}

void TransportImpl::Register(const CidKey& k, const std::shared_ptr<ConnImpl>& c) { conns[k] = c; }
void TransportImpl::Unregister(const CidKey& k) { conns.erase(k); }

void TransportImpl::StartRead() {
  // A wait, not a read. Asio re-arms the socket in epoll for every wait (an epoll_ctl each time,
  // since a wait cannot be tried at once), but a read started instead tries the socket at once,
  // which at a game's rate is nearly always empty (a call for no datagram), and again once it is
  // readable, before OnReadable's batch: a call more per wake-up.
  sock.async_wait(asio::socket_base::wait_read, [this](const boost::system::error_code& ec) {
    // A pending socket error ends the wait; the reads after it see the rest.
    if (ec == asio::error::operation_aborted || !sock.is_open()) return;
    OnReadable();
  });
}

void TransportImpl::OnReadable() {
  int fd = sock.native_handle();
  Tstamp ts = Now();
  bool again = false;
  size_t packets = 0;
  std::array<mmsghdr, kReadSlots> msgs;
  std::array<iovec, kReadSlots> iovs;
  std::array<sockaddr_storage, kReadSlots> from;
  alignas(cmsghdr) char ctrl[kReadSlots][CMSG_SPACE(sizeof(int))];
  for (size_t k = 0; k < kReadSlots; ++k) {
    iovs[k] = {rbuf.data() + k * kReadSlot, kReadSlot};
    msgs[k] = {};
    msgs[k].msg_hdr.msg_name = &from[k];
    msgs[k].msg_hdr.msg_iov = &iovs[k];
    msgs[k].msg_hdr.msg_iovlen = 1;
    msgs[k].msg_hdr.msg_control = ctrl[k];
  }
  for (int i = 0; i < kReadBatch; ++i) {
    if (packets >= kReadPackets) {
      again = true;
      break;
    }
    // The kernel shortens these two lengths to what it wrote.
    for (size_t k = 0; k < kReadSlots; ++k) {
      msgs[k].msg_hdr.msg_namelen = sizeof from[k];
      msgs[k].msg_hdr.msg_controllen = sizeof ctrl[k];
    }
    int got = recvmmsg(fd, msgs.data(), kReadSlots, MSG_DONTWAIT, nullptr);
    if (got <= 0) break;
    ++receive_calls;
    for (int k = 0; k < got; ++k) {
      const msghdr& msg = msgs[k].msg_hdr;
      size_t n = msgs[k].msg_len;
      const uint8_t* data = rbuf.data() + k * kReadSlot;
      size_t seg = n;
      for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr;
           cm = CMSG_NXTHDR(const_cast<msghdr*>(&msg), cm)) {
        if (cm->cmsg_level == IPPROTO_UDP && cm->cmsg_type == UDP_GRO) {
          int g = 0;
          std::memcpy(&g, CMSG_DATA(cm), sizeof g);
          if (g > 0) seg = static_cast<size_t>(g);
        }
      }
      for (size_t off = 0; off < n; off += seg) {
        size_t len = std::min(seg, n - off);
        ++packets_received;
        ++packets;
        OnDatagram(data + off, len, reinterpret_cast<const sockaddr*>(&from[k]), msg.msg_namelen,
                   ts);
      }
    }
    // A short batch emptied the socket: no call needed to learn that.
    if (static_cast<size_t>(got) < kReadSlots) break;
    if (i == kReadBatch - 1) again = true;
  }
  // Readers take what arrived during this turn; the answers leave at its end, with what the
  // readers send. Reading more waits for the next turn.
  for (auto& c : touched) {
    c->in_touched = false;
    if (c->phase != ConnImpl::Phase::kDead) c->OnReadDone(ts);
  }
  touched.clear();
  if (!sock.is_open()) return;
  if (again) {
    asio::post(io, [this] { OnReadable(); });
  } else {
    StartRead();
  }
}

void TransportImpl::OnDatagram(const uint8_t* data, size_t len, const sockaddr* sa, socklen_t salen,
                               Tstamp ts) {
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    // Only full-size datagrams get an answer, so spoofed senders gain no amplification.
    if (len < kMaxPacket || !GetListener()) return;
    uint8_t buf[256];
    uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    uint8_t unused = 0;
    gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
    ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(
        buf, sizeof buf, unused, vc.scid, vc.scidlen, vc.dcid, vc.dcidlen, versions, 1);
    if (n > 0) SendTo(buf, static_cast<size_t>(n), sa, salen, 0);
    return;
  }
  if (rv == 0 && vc.dcidlen <= NGTCP2_MAX_CIDLEN) {
    auto it = conns.find(CidKey(vc.dcid, vc.dcidlen));
    if (it != conns.end()) {
      auto c = it->second;  // the packet may remove it from the map
      c->OnPacket(data, len, ts);
      Touch(c);
      return;
    }
    if (vc.version != 0) {
      Accept(data, len, sa, salen, ts);
      return;
    }
  }
  // A stateless reset is shorter than any connection ID check: look at short headers whole.
  if (len > 0 && (data[0] & 0x80) == 0)
    OnUnknown(data, len, rv == 0 ? &vc : nullptr, sa, salen, ts);
}

void TransportImpl::Touch(const std::shared_ptr<ConnImpl>& c) {
  if (!c->in_touched && c->phase != ConnImpl::Phase::kDead) {
    c->in_touched = true;
    touched.push_back(c);
  }
}

namespace {

// Resets per second a transport sends at most, and the burst it may save up.
constexpr double kResetsPerSecond = 1000;
constexpr double kResetBurst = 64;
// Longest reset sent; a reset is always shorter than the packet it answers, so two endpoints
// that have both lost state cannot keep answering each other.
constexpr size_t kMaxReset = 64;
constexpr size_t kMinReset =
    1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN;

bool SameAddress(const sockaddr_storage& a, socklen_t alen, const sockaddr* b, socklen_t blen) {
  return alen == blen && std::memcmp(&a, b, blen) == 0;
}

}  // namespace

void TransportImpl::OnUnknown(const uint8_t* data, size_t len, const ngtcp2_version_cid* vc,
                              const sockaddr* sa, socklen_t salen, Tstamp ts) {
  auto l = GetListener();
  if (!l) {
    // Offer it to our connections with that peer: their library recognises the reset token.
    for (auto& c : AllConns()) {
      if (c->phase != ConnImpl::Phase::kOpen && c->phase != ConnImpl::Phase::kLinger) continue;
      if (!SameAddress(c->remote_sa, c->remote_salen, sa, salen)) continue;
      c->OnPacket(data, len, ts);
      Touch(c);
    }
    return;
  }
  if (vc == nullptr || vc->dcidlen != kCidLen || len <= kMinReset) return;
  reset_tokens = std::min(
      kResetBurst, reset_tokens + static_cast<double>(ts - reset_refill) * kResetsPerSecond / 1e9);
  reset_refill = ts;
  if (reset_tokens < 1) return;
  reset_tokens -= 1;
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, vc->dcid, vc->dcidlen);
  uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
  if (ngtcp2_crypto_generate_stateless_reset_token(token, l->reset_secret.data(),
                                                   l->reset_secret.size(), &cid) != 0) {
    return;
  }
  size_t n = std::min(len - 1, kMaxReset);
  uint8_t rand[kMaxReset];
  size_t randlen = n - 1 - NGTCP2_STATELESS_RESET_TOKENLEN;
  gnutls_rnd(GNUTLS_RND_NONCE, rand, randlen);
  uint8_t buf[kMaxReset];
  ngtcp2_ssize w = ngtcp2_pkt_write_stateless_reset(buf, n, token, rand, randlen);
  if (w > 0) {
    ++resets_sent;
    SendTo(buf, static_cast<size_t>(w), sa, salen, 0);
  }
}

void TransportImpl::Accept(const uint8_t* data, size_t len, const sockaddr* sa, socklen_t salen,
                           Tstamp ts) {
  auto l = GetListener();
  if (!l) return;
  ngtcp2_pkt_hd hd;
  int rv = ngtcp2_accept(&hd, data, len);
  if (rv != 0 && rv != NGTCP2_ERR_RETRY) return;
  // A client's first datagram is padded to full size; anything smaller gets no answer.
  if (hd.type != NGTCP2_PKT_INITIAL || len < kMaxPacket) return;
  uint8_t buf[kMaxPacket];
  bool closed_listener;
  {
    std::lock_guard lock(l->mu);
    closed_listener = l->closed;
  }
  if (closed_listener || conns.size() > 100000) {
    ++l->refused;
    ngtcp2_ssize n = ngtcp2_crypto_write_connection_close(
        buf, sizeof buf, hd.version, &hd.scid, &hd.dcid, NGTCP2_CONNECTION_REFUSED, nullptr, 0);
    if (n > 0) SendTo(buf, static_cast<size_t>(n), sa, salen, 0);
    return;
  }
  // Every new connection proves its address with a Retry first; no other token skips it.
  if (hd.token.len == 0 || hd.token.base[0] != NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    ngtcp2_cid scid;
    scid.datalen = kCidLen;
    gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);
    uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
    ngtcp2_ssize tl = ngtcp2_crypto_generate_retry_token(
        token, secret.data(), secret.size(), hd.version, sa, salen, &scid, &hd.dcid, ts);
    if (tl < 0) return;
    ngtcp2_ssize n = ngtcp2_crypto_write_retry(buf, sizeof buf, hd.version, &hd.scid, &scid,
                                               &hd.dcid, token, static_cast<size_t>(tl));
    if (n > 0) {
      ++l->retries;
      SendTo(buf, static_cast<size_t>(n), sa, salen, 0);
    }
    return;
  }
  ngtcp2_cid odcid;
  if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, secret.data(),
                                       secret.size(), hd.version, sa, salen, &hd.dcid,
                                       l->token_lifetime, ts) != 0) {
    ++l->invalid_tokens;
    ngtcp2_ssize n = ngtcp2_crypto_write_connection_close(
        buf, sizeof buf, hd.version, &hd.scid, &hd.dcid, NGTCP2_INVALID_TOKEN, nullptr, 0);
    if (n > 0) SendTo(buf, static_cast<size_t>(n), sa, salen, 0);
    return;
  }
  auto c = std::make_shared<ConnImpl>(this, true, l->settings);
  std::memcpy(&c->remote_sa, sa, salen);
  c->remote_salen = salen;
  if (auto err = c->InitServer(hd, odcid, l)) {
    c->Remove();
    return;
  }
  c->OnPacket(data, len, ts);
  Touch(c);
}

uint8_t* TransportImpl::OutSpace(size_t need) {
  if (out_len + need > out.size()) SendQueued();
  return out.data() + out_len;
}

void TransportImpl::Queue(size_t offset, size_t len, size_t seg, const sockaddr* sa,
                          socklen_t salen) {
  out_len = offset + len;
  if (seg >= len) seg = 0;
  if (seg > 0 && !gso) {
    // No segmentation offload: one message per packet, still one system call for all.
    for (size_t off = 0; off < len; off += seg)
      Queue(offset + off, std::min(seg, len - off), 0, sa, salen);
    return;
  }
  OutMessage& m = out_msgs.emplace_back();
  m.offset = offset;
  m.len = len;
  m.seg = seg;
  std::memcpy(&m.to, sa, salen);
  m.tolen = salen;
}

void TransportImpl::SendTo(const uint8_t* data, size_t len, const sockaddr* sa, socklen_t salen,
                           size_t seg) {
  uint8_t* p = OutSpace(len);
  std::memcpy(p, data, len);
  Queue(static_cast<size_t>(p - out.data()), len, seg, sa, salen);
}

void TransportImpl::SendQueued() {
  const int fd = sock.is_open() ? sock.native_handle() : -1;
  std::array<mmsghdr, kTurnMessages> msgs;
  std::array<iovec, kTurnMessages> iovs;
  alignas(cmsghdr) char ctrl[kTurnMessages][CMSG_SPACE(sizeof(uint16_t))];
  for (size_t first = 0; fd >= 0 && first < out_msgs.size(); first += kTurnMessages) {
    const size_t n = std::min(kTurnMessages, out_msgs.size() - first);
    for (size_t k = 0; k < n; ++k) {
      OutMessage& m = out_msgs[first + k];
      iovs[k] = {out.data() + m.offset, m.len};
      msgs[k] = {};
      msghdr& h = msgs[k].msg_hdr;
      h.msg_name = &m.to;
      h.msg_namelen = m.tolen;
      h.msg_iov = &iovs[k];
      h.msg_iovlen = 1;
      if (m.seg > 0) {
        h.msg_control = ctrl[k];
        h.msg_controllen = sizeof ctrl[k];
        cmsghdr* cm = CMSG_FIRSTHDR(&h);
        cm->cmsg_level = IPPROTO_UDP;
        cm->cmsg_type = UDP_SEGMENT;
        cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        uint16_t sz = static_cast<uint16_t>(m.seg);
        std::memcpy(CMSG_DATA(cm), &sz, sizeof sz);
      }
    }
    for (size_t k = 0; k < n;) {
      int sent = sendmmsg(fd, &msgs[k], static_cast<unsigned>(n - k), 0);
      ++send_calls;
      if (sent > 0) {
        for (size_t j = k; j < k + static_cast<size_t>(sent); ++j) {
          const OutMessage& m = out_msgs[first + j];
          packets_sent += m.seg > 0 ? (m.len + m.seg - 1) / m.seg : 1;
        }
        k += static_cast<size_t>(sent);
        continue;
      }
      if (errno == EINTR) continue;
      const OutMessage& m = out_msgs[first + k];
      if (m.seg > 0 && (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP)) {
        // The kernel or device refused segmentation: fall back for good, this message included.
        gso = false;
        for (size_t off = 0; off < m.len; off += m.seg) {
          size_t len = std::min(m.seg, m.len - off);
          if (sendto(fd, out.data() + m.offset + off, len, 0,
                     reinterpret_cast<const sockaddr*>(&m.to), m.tolen) >= 0) {
            ++packets_sent;
          } else {
            ++send_errors;
          }
          ++send_calls;
        }
      } else {
        // A full socket buffer behaves like loss; the transport recovers.
        ++send_errors;
      }
      ++k;
    }
  }
  out_msgs.clear();
  out_len = 0;
}

}  // namespace pellmora::quic::internal

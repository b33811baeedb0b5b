// The connection engine: one ngtcp2 connection driven from its transport's I/O thread.
#include <gnutls/crypto.h>

#include <algorithm>

#include "internal/quic/internal.h"

namespace pellmora::quic::internal {
namespace {

ConnImpl* Self(void* user_data) { return static_cast<ConnImpl*>(user_data); }

void RandCb(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
  (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
}

int NewCidCb(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
  return Self(ud)->OnNewCid(cid, token, cidlen);
}
int RemoveCidCb(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  return Self(ud)->OnRemoveCid(cid);
}
int HandshakeCompletedCb(ngtcp2_conn*, void* ud) { return Self(ud)->OnHandshakeCompleted(); }
int StreamDataCb(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                 size_t len, void* ud, void*) {
  return Self(ud)->OnStreamData(flags, id, data, len);
}
int AckedCb(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* ud, void*) {
  return Self(ud)->OnAcked(id, offset, len);
}
int StreamOpenCb(ngtcp2_conn*, int64_t id, void* ud) { return Self(ud)->OnStreamOpen(id); }
int StreamCloseCb(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* ud, void*) {
  return Self(ud)->OnStreamClose(flags, id, code);
}
int StreamResetCb(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* ud, void*) {
  return Self(ud)->OnStreamReset(id, code);
}
int ExtendStreamsCb(ngtcp2_conn*, uint64_t, void* ud) {
  Self(ud)->try_open = true;
  return 0;
}
int ExtendStreamDataCb(ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) {
  ConnImpl* c = Self(ud);
  std::lock_guard lock(c->mu);
  auto it = c->streams.find(id);
  if (it != c->streams.end() && it->second->blocked) {
    it->second->blocked = false;
    if (!it->second->send_listed) {
      it->second->send_listed = true;
      c->tx.streams.push_back(it->second.get());
    }
  }
  return 0;
}
int DatagramCb(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* ud) {
  return Self(ud)->OnDatagram(data, len);
}
int LostDatagramCb(ngtcp2_conn*, uint64_t, void* ud) {
  ConnImpl* c = Self(ud);
  std::lock_guard lock(c->mu);
  ++c->stats.datagrams_lost;
  return 0;
}
int StatelessResetCb(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
  ConnImpl* c = Self(ud);
  std::lock_guard lock(c->mu);
  if (!c->close_err) {
    c->close_err = base::MakeError<TransportError>(0, "received a stateless reset", true, true);
  }
  return 0;
}

ngtcp2_callbacks MakeCallbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.handshake_completed = HandshakeCompletedCb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_stream_data = StreamDataCb;
  cb.acked_stream_data_offset = AckedCb;
  cb.stream_open = StreamOpenCb;
  cb.stream_close = StreamCloseCb;
  cb.recv_stateless_reset = StatelessResetCb;
  cb.extend_max_local_streams_bidi = ExtendStreamsCb;
  cb.rand = RandCb;
  cb.get_new_connection_id = NewCidCb;
  cb.remove_connection_id = RemoveCidCb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.stream_reset = StreamResetCb;
  cb.extend_max_stream_data = ExtendStreamDataCb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.recv_datagram = DatagramCb;
  cb.lost_datagram = LostDatagramCb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  return cb;
}

void Defaults(const Settings& s, ngtcp2_settings* st, ngtcp2_transport_params* p) {
  ngtcp2_settings_default(st);
  st->initial_ts = Now();
  st->initial_rtt = s.initial_rtt;
  // Packets stay at kMaxPacket (no path MTU discovery; the library shapes them to that). The
  // congestion controller counts in segments of this size: see kCongestionSegment.
  st->max_tx_udp_payload_size = kCongestionSegment;
  st->no_pmtud = 1;
  st->handshake_timeout = s.handshake_timeout;
  st->max_window = s.conn_window;
  st->max_stream_window = s.stream_window;
  // Acknowledge every packet in the write that follows its read. The library would otherwise
  // delay an acknowledgement by an eighth of the round trip: on a fast path a timer and a
  // wake-up of their own per packet, for an acknowledgement that leaves alone anyway.
  st->ack_thresh = 1;
  ngtcp2_transport_params_default(p);
  p->initial_max_stream_data_bidi_local = s.stream_window / 2;
  p->initial_max_stream_data_bidi_remote = s.stream_window / 2;
  p->initial_max_stream_data_uni = 0;
  p->initial_max_data = s.conn_window / 2;
  p->initial_max_streams_bidi = s.max_incoming_streams;
  p->initial_max_streams_uni = 0;
  p->max_idle_timeout = s.idle_timeout;
  p->max_datagram_frame_size = s.datagrams ? kMaxDatagramFrame : 0;
}

Address AddressOf(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  Address a;
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    a.port = ntohs(in->sin_port);
  } else if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    a.port = ntohs(in6->sin6_port);
  }
  a.ip = UnmapIPv4(buf);
  return a;
}

}  // namespace

Address SockaddrToAddress(const sockaddr* sa) { return AddressOf(sa); }

// ---- ByteRing ----

void ByteRing::Append(const uint8_t* p, size_t n) {
  if (n == 0) return;
  if (size_ + n > buf_.size()) {
    size_t cap = std::max<size_t>(buf_.size() * 2, 4096);
    while (cap < size_ + n) cap *= 2;
    std::vector<uint8_t> nb(cap);
    size_t have = size_;
    Take(nb.data(), have);  // linearise
    buf_.swap(nb);
    head_ = 0;
    size_ = have;
  }
  size_t tail = (head_ + size_) % buf_.size();
  size_t first = std::min(n, buf_.size() - tail);
  std::memcpy(&buf_[tail], p, first);
  if (n > first) std::memcpy(&buf_[0], p + first, n - first);
  size_ += n;
}

size_t ByteRing::Take(uint8_t* out, size_t n) {
  n = std::min(n, size_);
  if (n == 0) return 0;
  size_t first = std::min(n, buf_.size() - head_);
  std::memcpy(out, &buf_[head_], first);
  if (n > first) std::memcpy(out + first, &buf_[0], n - first);
  head_ = (head_ + n) % buf_.size();
  size_ -= n;
  return n;
}

// ---- StreamImpl ----

StreamImpl::StreamImpl(ConnImpl* c, std::shared_ptr<ConnImpl> o, int64_t i)
    : conn(c), owner(std::move(o)), id(i) {
  std::tie(ctx, cancel_ctx) = base::WithCancel(conn->ctx);
}

StreamImpl::~StreamImpl() {
  if (cancel_ctx) cancel_ctx();
}

// ---- ConnImpl ----

ConnImpl::ConnImpl(TransportImpl* t, bool srv, const Settings& s)
    : tr(t),
      tr_weak(t->weak_from_this()),
      server(srv),
      settings(s),
      recv_q(s.dgram_recv_queue),
      send_q(s.dgram_send_queue) {
  std::tie(ctx, cancel_ctx) = base::WithCancel(base::Context::Background());
}

ConnImpl::~ConnImpl() {
  if (conn != nullptr) ngtcp2_conn_del(conn);
  if (tls != nullptr) gnutls_deinit(tls);
  if (client_cred != nullptr) gnutls_certificate_free_credentials(client_cred);
  if (cancel_ctx) cancel_ctx();
}

void ConnImpl::Kick() {
  if (terminated) return;
  if (kick_posted.exchange(true)) return;
  auto t = tr_weak.lock();
  if (!t) return;
  // A Flush on the transport's thread meanwhile takes the kick, so the writer runs once.
  auto run = [self = shared_from_this()] {
    if (self->kick_posted.exchange(false)) self->OnKick();
  };
  if (t->io.get_executor().running_in_this_thread()) {
    // From the transport's own thread one turn is enough: the work already queued runs first.
    asio::post(t->io, std::move(run));
    return;
  }
  // Yield once: what the application queues meanwhile leaves in the same system call.
  asio::post(t->io, [t, run = std::move(run)]() mutable { asio::post(t->io, std::move(run)); });
}

void ConnImpl::Flush() {
  auto t = tr_weak.lock();
  if (!t || terminated) return;
  if (t->io.get_executor().running_in_this_thread()) {
    kick_posted = false;
    OnKick();
  } else {
    Kick();
  }
}

base::Error ConnImpl::InitClient(const Address& remote_addr, const ClientConfig& cfg) {
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(remote_addr.ip, ec);
  if (ec) return base::Errorf("invalid address %q", remote_addr.ip);
  asio::ip::udp::endpoint ep(ip, remote_addr.port);
  if (tr->local_sa.ss_family == AF_INET6 && ip.is_v4()) {
    ep = asio::ip::udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, ip.to_v4()),
                                 remote_addr.port);
  }
  std::memcpy(&remote_sa, ep.data(), ep.size());
  remote_salen = static_cast<socklen_t>(ep.size());
  path.local.addr = reinterpret_cast<sockaddr*>(&tr->local_sa);
  path.local.addrlen = tr->local_salen;
  path.remote.addr = reinterpret_cast<sockaddr*>(&remote_sa);
  path.remote.addrlen = remote_salen;
  remote = remote_addr;
  remote.ip = UnmapIPv4(remote.ip);
  local = tr->local;
  verifier = cfg.verify_peer;
  reset_secret = tr->secret;

  ngtcp2_cid dcid, scid;
  dcid.datalen = kCidLen;
  scid.datalen = kCidLen;
  gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, dcid.datalen);
  gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);
  ngtcp2_settings st;
  ngtcp2_transport_params params;
  Defaults(settings, &st, &params);
  auto cb = MakeCallbacks(false);
  int rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &st,
                                  &params, nullptr, this);
  if (rv != 0) {
    conn = nullptr;
    return base::Errorf("quic: create connection: %s", ngtcp2_strerror(rv));
  }
  if (settings.keep_alive > 0) ngtcp2_conn_set_keep_alive_timeout(conn, settings.keep_alive);
  if (auto err = SetupClientTls(this, settings.alpn)) return err;
  tr->Register(CidKey(scid), shared_from_this());
  cids.push_back(CidKey(scid));
  return {};
}

base::Error ConnImpl::InitServer(const ngtcp2_pkt_hd& hd, const ngtcp2_cid& odcid,
                                 std::shared_ptr<ListenerImpl> l) {
  listener = std::move(l);
  path.local.addr = reinterpret_cast<sockaddr*>(&tr->local_sa);
  path.local.addrlen = tr->local_salen;
  path.remote.addr = reinterpret_cast<sockaddr*>(&remote_sa);
  path.remote.addrlen = remote_salen;
  remote = AddressOf(reinterpret_cast<sockaddr*>(&remote_sa));
  local = tr->local;

  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);
  ngtcp2_settings st;
  ngtcp2_transport_params params;
  Defaults(settings, &st, &params);
  st.token = hd.token;
  params.original_dcid = odcid;
  params.retry_scid = hd.dcid;
  params.retry_scid_present = 1;
  params.stateless_reset_token_present = 1;
  reset_secret = listener->reset_secret;
  ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, reset_secret.data(),
                                               reset_secret.size(), &scid);
  auto cb = MakeCallbacks(true);
  int rv = ngtcp2_conn_server_new(&conn, &hd.scid, &scid, &path, hd.version, &cb, &st, &params,
                                  nullptr, this);
  if (rv != 0) {
    conn = nullptr;
    return base::Errorf("quic: create connection: %s", ngtcp2_strerror(rv));
  }
  if (settings.keep_alive > 0) ngtcp2_conn_set_keep_alive_timeout(conn, settings.keep_alive);
  if (auto err = SetupServerTls(this, listener.get())) return err;
  auto self = shared_from_this();
  tr->Register(CidKey(scid), self);
  cids.push_back(CidKey(scid));
  tr->Register(CidKey(hd.dcid), self);
  cids.push_back(CidKey(hd.dcid));
  return {};
}

std::shared_ptr<StreamImpl> ConnImpl::NewStream(int64_t id) {
  auto s = std::make_shared<StreamImpl>(this, shared_from_this(), id);
  streams[id] = s;
  if (!tx.anchor.stream) tx.anchor.look = true;
  return s;
}

// ---- Callbacks ----

int ConnImpl::OnNewCid(ngtcp2_cid* cid, uint8_t* token, size_t cidlen) {
  cid->datalen = cidlen;
  if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  if (ngtcp2_crypto_generate_stateless_reset_token(token, reset_secret.data(), reset_secret.size(),
                                                   cid) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  CidKey k(*cid);
  tr->Register(k, shared_from_this());
  cids.push_back(k);
  return 0;
}

int ConnImpl::OnRemoveCid(const ngtcp2_cid* cid) {
  CidKey k(*cid);
  tr->Unregister(k);
  cids.erase(std::remove(cids.begin(), cids.end(), k), cids.end());
  return 0;
}

int ConnImpl::OnHandshakeCompleted() {
  const unsigned char* p = nullptr;
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(tls, &proto) == 0) {
    p = proto.data;
  }
  std::string got = p ? std::string(reinterpret_cast<const char*>(p), proto.size) : "";
  if (got != settings.alpn) return NGTCP2_ERR_CALLBACK_FAILURE;
  handshake_done_event = true;
  return 0;
}

int ConnImpl::OnStreamData(uint32_t flags, int64_t id, const uint8_t* data, size_t len) {
  if (len > 0) ++payload_frames;
  std::lock_guard lock(mu);
  auto it = streams.find(id);
  if (it == streams.end()) {
    // Data on a stream the application no longer tracks: give the credit back at once.
    ngtcp2_conn_extend_max_stream_offset(conn, id, len);
    ngtcp2_conn_extend_max_offset(conn, len);
    return 0;
  }
  StreamImpl* s = it->second.get();
  if (s->read_err) {
    s->credit += len;
    return 0;
  }
  if (s->reader && s->recv.size() == 0 && len > 0) {
    // Hand the bytes straight to the waiting reader.
    size_t n = std::min(len, s->reader_buf.size());
    std::memcpy(s->reader_buf.data(), data, n);
    if (n < len) s->recv.Append(data + n, len - n);
    s->credit += n;
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->recv_fin = true;
    auto op = std::move(s->reader);
    op->Complete(base::Result<size_t>(n));
    if (!s->dirty) {
      s->dirty = true;
      dirty.push_back(it->second);
    }
    return 0;
  }
  s->recv.Append(data, len);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->recv_fin = true;
  if (s->reader && (s->recv.size() > 0 || s->recv_fin)) {
    size_t n = s->recv.Take(s->reader_buf.data(), s->reader_buf.size());
    s->credit += n;
    auto op = std::move(s->reader);
    op->Complete(base::Result<size_t>(n));
    if (!s->dirty) {
      s->dirty = true;
      dirty.push_back(it->second);
    }
  }
  return 0;
}

int ConnImpl::OnStreamOpen(int64_t id) {
  if (ngtcp2_conn_is_local_stream(conn, id) || !ngtcp2_is_bidi_stream(id)) return 0;
  std::lock_guard lock(mu);
  auto s = NewStream(id);
  if (!accept_ops.empty()) {
    auto op = std::move(accept_ops.front());
    accept_ops.pop_front();
    op->Complete(base::Result<Stream>(Stream(s)));
  } else {
    // Keep acceptance in the order the peer opened its streams.
    auto pos =
        std::find_if(incoming.begin(), incoming.end(), [id](const auto& x) { return x->id > id; });
    incoming.insert(pos, s);
  }
  return 0;
}

int ConnImpl::OnStreamReset(int64_t id, uint64_t code) {
  std::lock_guard lock(mu);
  auto it = streams.find(id);
  if (it == streams.end()) return 0;
  StreamImpl* s = it->second.get();
  if (!s->read_err && !s->recv_fin) {
    s->read_err = base::MakeError<StreamError>(id, code, true);
  }
  if (s->reader) {
    auto op = std::move(s->reader);
    op->Complete(base::Result<size_t>(s->read_err ? s->read_err : base::Error()));
  }
  return 0;
}

int ConnImpl::OnStreamClose(uint32_t flags, int64_t id, uint64_t code) {
  if (!ngtcp2_conn_is_local_stream(conn, id)) {
    // Give the peer its stream credit back; the library does not do it by itself.
    ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  }
  std::shared_ptr<StreamImpl> s;
  {
    std::lock_guard lock(mu);
    auto it = streams.find(id);
    if (it == streams.end()) return 0;
    s = it->second;
    streams.erase(it);
    s->closed = true;
    bool has_code = flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET;
    if (!s->recv_fin && !s->read_err) {
      s->read_err = base::MakeError<StreamError>(id, has_code ? code : 0, true);
    }
    if (!s->fin_sent && !s->write_err) {
      s->write_err = base::MakeError<StreamError>(id, has_code ? code : 0, true);
    }
    s->write_done = true;
    if (s->reader) {
      auto op = std::move(s->reader);
      size_t n = s->recv.Take(s->reader_buf.data(), s->reader_buf.size());
      if (n > 0 || s->recv_fin) {
        op->Complete(base::Result<size_t>(n));
      } else {
        op->Complete(base::Result<size_t>(s->read_err));
      }
    }
    if (s->writer) {
      auto op = std::move(s->writer);
      op->Complete(s->write_err ? s->write_err : base::Error());
    }
    s->send_listed = false;
    tx.streams.erase(std::remove(tx.streams.begin(), tx.streams.end(), s.get()), tx.streams.end());
  }
  s->read_timer.reset();
  s->write_timer.reset();
  s->cancel_ctx();
  return 0;
}

int ConnImpl::OnAcked(int64_t id, uint64_t offset, uint64_t len) {
  std::lock_guard lock(mu);
  auto it = streams.find(id);
  if (it == streams.end()) return 0;
  StreamImpl* s = it->second.get();
  s->acked_offset = std::max(s->acked_offset, offset + len);
  while (!s->chunks.empty() && s->base_offset + s->chunks.front().size() <= s->acked_offset) {
    s->base_offset += s->chunks.front().size();
    s->chunks.pop_front();
  }
  if (s->writer && s->end_offset - s->acked_offset < kSendBufferCap) {
    auto op = std::move(s->writer);
    op->Complete(base::Error());
  }
  return 0;
}

int ConnImpl::OnDatagram(const uint8_t* data, size_t len) {
  // Queued only: the waiting reader is woken once per read batch (WakeDatagramReader), so the
  // application drains many datagrams per wake-up instead of racing the transport for each.
  ++payload_frames;
  std::lock_guard lock(mu);
  ++stats.datagrams_received;
  if (len > kDatagramSlot) {
    ++stats.datagrams_receive_dropped;
    return 0;
  }
  if (recv_q.full()) {
    // The newest datagram matters more than the oldest to a game.
    recv_q.Pop();
    ++stats.datagrams_receive_dropped;
  }
  recv_q.Push(data, len);
  return 0;
}

void ConnImpl::WakeDatagramReader() {
  OpPtr<base::Result<size_t>> op;
  std::optional<base::Result<size_t>> got;
  {
    std::lock_guard lock(mu);
    if (!dgram_op || recv_q.empty()) return;
    op = std::move(dgram_op);
    if (!op->Claim()) return;
    got.emplace(recv_q.PopInto(dgram_buf));
  }
  // A reader on this thread (the relay's sessions) runs now, outside the lock, rather than in a
  // turn of its own: what it sends leaves at the end of this turn with the acknowledgements.
  op->CompleteHere(std::move(*got));
}

// ---- Packet input ----

void ConnImpl::OnPacket(const uint8_t* data, size_t len, Tstamp ts) {
  if (phase == Phase::kDead) return;
  ++unanswered;  // counted in stats at the end of the read
  const uint64_t frames = payload_frames;
  if (phase == Phase::kDraining) return;
  if (phase == Phase::kClosing) {
    // Answer with the saved close at most every few milliseconds.
    if (ts - close.last_sent > 5'000'000) {
      close.last_sent = ts;
      tr->SendTo(close.packet.data(), close.packet.size(), path.remote.addr, path.remote.addrlen,
                 0);
    }
    return;
  }
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, data, len, ts);
  if (rv == 0 && ngtcp2_conn_is_in_draining_period(conn)) {
    rv = NGTCP2_ERR_DRAINING;
  }
  if (rv != 0) {
    switch (rv) {
      case NGTCP2_ERR_DRAINING: {
        ngtcp2_connection_close_error ce;
        ngtcp2_conn_get_connection_close_error(conn, &ce);
        std::string reason(reinterpret_cast<const char*>(ce.reason), ce.reasonlen);
        base::Error err;
        if (ce.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
          err = base::MakeError<ApplicationError>(ce.error_code, reason, true);
        } else {
          err = base::MakeError<TransportError>(ce.error_code, reason, true);
        }
        Finish(err);
        phase = Phase::kDraining;
        close.deadline = ts + 3 * ngtcp2_conn_get_pto(conn);
        Arm();
        return;
      }
      case NGTCP2_ERR_DROP_CONN:
        Finish(base::MakeError<TransportError>(0, "connection dropped", false));
        Remove();
        return;
      case NGTCP2_ERR_CRYPTO: {
        uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
        ngtcp2_connection_close_error ce;
        ngtcp2_connection_close_error_default(&ce);
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&ce, alert, nullptr, 0);
        base::Error err = verify_err
                              ? verify_err
                              : base::MakeError<TransportError>(NGTCP2_CRYPTO_ERROR | alert,
                                                                "TLS handshake failed", false);
        CloseWith(ce, err, ts);
        return;
      }
      default:
        CloseWithLibError(rv, ts);
        return;
    }
  }
  if (payload_frames != frames) ++carried;
  ProcessEvents(ts);
}

void ConnImpl::ProcessEvents(Tstamp ts) {
  if (handshake_done_event) {
    handshake_done_event = false;
    phase = Phase::kOpen;
    const ngtcp2_transport_params* rp = ngtcp2_conn_get_remote_transport_params(conn);
    size_t dcid_len = ngtcp2_conn_get_dcid(conn)->datalen;
    size_t room = kMaxPacket - (1 + dcid_len + 4 + 16) - 3;
    {
      std::lock_guard lock(mu);
      datagrams_supported = settings.datagrams && rp != nullptr && rp->max_datagram_frame_size > 3;
      max_datagram =
          datagrams_supported ? std::min<size_t>(room, rp->max_datagram_frame_size - 3) : 0;
      alpn = settings.alpn;
    }
    if (server) {
      auto l = std::move(listener);
      if (!l || !l->Offer(shared_from_this())) {
        ngtcp2_connection_close_error ce;
        ngtcp2_connection_close_error_default(&ce);
        ngtcp2_connection_close_error_set_transport_error(&ce, NGTCP2_CONNECTION_REFUSED, nullptr,
                                                          0);
        CloseWith(ce, base::MakeError<TransportError>(NGTCP2_CONNECTION_REFUSED, "refused", false),
                  ts);
        return;
      }
    } else {
      std::lock_guard lock(mu);
      if (dial_op) {
        auto op = std::move(dial_op);
        op->Complete(base::Result<Connection>(Connection(shared_from_this())));
      }
    }
  }
  ApplyStreamWork();
  if (try_open && phase == Phase::kOpen) {
    try_open = false;
    ProcessOpens();
  }
  bool close_now;
  {
    std::lock_guard lock(mu);
    close_now = close_requested && phase == Phase::kOpen;
  }
  if (close_now) StartAppClose(ts);
}

void ConnImpl::ProcessOpens() {
  std::lock_guard lock(mu);
  while (!open_ops.empty()) {
    int64_t id = -1;
    int rv = ngtcp2_conn_open_bidi_stream(conn, &id, nullptr);
    if (rv != 0) break;  // blocked: wait for more credit
    auto s = NewStream(id);
    auto op = std::move(open_ops.front());
    open_ops.pop_front();
    op->Complete(base::Result<Stream>(Stream(s)));
  }
}

// ---- Application requests ----

void ConnImpl::ApplyStreamWork() {
  std::vector<std::shared_ptr<StreamImpl>> work;
  {
    std::lock_guard lock(mu);
    work.swap(dirty);
  }
  for (auto& s : work) {
    uint64_t credit = 0;
    bool cancel_read = false, cancel_write = false, listed = false, rearm = false, closed = false;
    uint64_t rcode = 0, wcode = 0;
    {
      std::lock_guard lock(mu);
      s->dirty = false;
      credit = s->credit;
      s->credit = 0;
      cancel_read = s->cancel_read_pending;
      rcode = s->cancel_read_code;
      cancel_write = s->cancel_write_pending;
      wcode = s->cancel_write_code;
      rearm = s->rearm;
      s->rearm = false;
      closed = s->closed;
      bool has_send = !s->closed && !s->write_err &&
                      (s->sent_offset < s->end_offset || (s->fin_queued && !s->fin_sent));
      if (has_send && !s->send_listed && !s->blocked) {
        s->send_listed = true;
        listed = true;
      }
    }
    if (credit > 0) {
      if (!closed) ngtcp2_conn_extend_max_stream_offset(conn, s->id, credit);
      ngtcp2_conn_extend_max_offset(conn, credit);
    }
    // Shutdowns may close the stream and call back into OnStreamClose.
    if (cancel_read && !closed && !s->read_shut) {
      s->read_shut = true;
      ngtcp2_conn_shutdown_stream_read(conn, s->id, rcode);
    }
    if (cancel_write && !closed && !s->write_shut) {
      s->write_shut = true;
      ngtcp2_conn_shutdown_stream_write(conn, s->id, wcode);
    }
    if (listed) tx.streams.push_back(s.get());
    if (rearm) ArmStreamTimers(s);
  }
}

void ConnImpl::OnKick() {
  if (phase == Phase::kDead) return;
  Tstamp ts = Now();
  bool close_now = false;
  {
    std::lock_guard lock(mu);
    close_now = close_requested && (phase == Phase::kHandshake || phase == Phase::kOpen);
    if (!open_ops.empty()) try_open = true;
  }
  if (phase == Phase::kHandshake || phase == Phase::kOpen || phase == Phase::kLinger) {
    ApplyStreamWork();
    if (try_open && phase == Phase::kOpen) {
      try_open = false;
      ProcessOpens();
    }
  }
  if (close_now) {
    StartAppClose(ts);
    return;
  }
  RequestWrite();
}

bool ConnImpl::HasUnackedData() {
  std::lock_guard lock(mu);
  for (auto& [id, s] : streams) {
    if (s->write_err) continue;
    if (s->acked_offset < s->end_offset || (s->fin_queued && !s->fin_sent)) return true;
  }
  return false;
}

void ConnImpl::StartAppClose(Tstamp ts) {
  base::Error err;
  {
    std::lock_guard lock(mu);
    err = base::MakeError<ApplicationError>(close_code, close_reason, false);
  }
  Finish(err);
  // Let stream data written before the close reach the peer first, for a bounded time.
  if (phase == Phase::kOpen && HasUnackedData()) {
    phase = Phase::kLinger;
    close.deadline = ts + kCloseLinger;
    WritePackets(ts);
    Arm();
    return;
  }
  SendAppClose(ts);
}

void ConnImpl::SendAppClose(Tstamp ts) {
  uint64_t code;
  std::string reason;
  Tstamp answer_for;
  {
    std::lock_guard lock(mu);
    code = close_code;
    reason = close_reason;
    answer_for = close_answer;
  }
  ngtcp2_connection_close_error ce;
  ngtcp2_connection_close_error_default(&ce);
  ngtcp2_connection_close_error_set_application_error(
      &ce, code, reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
  CloseWith(ce, base::MakeError<ApplicationError>(code, reason, false), ts, answer_for);
}

void ConnImpl::CloseWithLibError(int liberr, Tstamp ts) {
  ngtcp2_connection_close_error ce;
  ngtcp2_connection_close_error_default(&ce);
  ngtcp2_connection_close_error_set_transport_error_liberr(&ce, liberr, nullptr, 0);
  CloseWith(ce, base::MakeError<TransportError>(ce.error_code, ngtcp2_strerror(liberr), false), ts);
}

void ConnImpl::CloseWith(const ngtcp2_connection_close_error& ccerr, const base::Error& err,
                         Tstamp ts, Tstamp answer_for) {
  Finish(err);
  if (phase == Phase::kDead || phase == Phase::kClosing || phase == Phase::kDraining) return;
  uint8_t buf[kMaxPacket];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize n =
      ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf, sizeof buf, &ccerr, ts);
  if (n <= 0) {
    Remove();
    return;
  }
  close.packet.assign(buf, buf + n);
  close.last_sent = ts;
  tr->SendTo(close.packet.data(), close.packet.size(), path.remote.addr, path.remote.addrlen, 0);
  phase = Phase::kClosing;
  const Tstamp ptos = 3 * ngtcp2_conn_get_pto(conn);
  close.deadline = ts + std::max(ptos, answer_for);
  if (answer_for > ptos) {
    // A long closing period keeps only what answering needs; the queued datagrams go too.
    FreeOpenState();
    tx.datagrams = {};
    std::lock_guard lock(mu);
    recv_q = DatagramRing(settings.dgram_recv_queue);
    send_q = DatagramRing(settings.dgram_send_queue);
  }
  Arm();
}

void ConnImpl::Finish(const base::Error& err) {
  std::vector<std::shared_ptr<StreamImpl>> all;
  std::shared_ptr<ListenerImpl> l;
  {
    std::lock_guard lock(mu);
    if (!close_err) close_err = err;
    const base::Error& e = close_err;
    for (auto& op : accept_ops) op->Complete(base::Result<Stream>(e));
    accept_ops.clear();
    for (auto& op : open_ops) op->Complete(base::Result<Stream>(e));
    open_ops.clear();
    if (dgram_op) {
      auto op = std::move(dgram_op);
      if (!recv_q.empty() && recv_q.FrontSize() <= dgram_buf.size()) {
        // What arrived before the end is still delivered.
        op->Complete(recv_q.PopInto(dgram_buf));
      } else {
        op->Complete(base::Result<size_t>(e));
      }
    }
    if (dial_op) {
      auto op = std::move(dial_op);
      op->Complete(base::Result<Connection>(e));
    }
    for (auto& [id, s] : streams) {
      all.push_back(s);
      s->write_done = true;
      if (s->reader) {
        auto op = std::move(s->reader);
        size_t n = s->recv.Take(s->reader_buf.data(), s->reader_buf.size());
        if (n > 0 || s->recv_fin) {
          op->Complete(base::Result<size_t>(n));
        } else {
          op->Complete(base::Result<size_t>(s->read_err ? s->read_err : e));
        }
      }
      if (s->writer) {
        auto op = std::move(s->writer);
        op->Complete(s->write_err ? s->write_err : e);
      }
    }
    for (auto& s : incoming) all.push_back(s);
    l = listener;
  }
  if (l && phase == Phase::kHandshake) ++l->failed;
  for (auto& s : all) s->cancel_ctx();
  cancel_ctx();
}

void ConnImpl::Remove() {
  if (phase == Phase::kDead) return;
  Finish(ErrTransportClosed);
  phase = Phase::kDead;
  armed = UINT64_MAX;
  tr->expiries.Set(this, UINT64_MAX);
  for (auto& k : cids) tr->Unregister(k);
  cids.clear();
  terminated = true;
  FreeOpenState();
}

void ConnImpl::FreeOpenState() {
  listener.reset();
  std::vector<std::shared_ptr<StreamImpl>> all;
  {
    // Streams hold their connection: drop the connection's references to them.
    std::lock_guard lock(mu);
    for (auto& [id, s] : streams) all.push_back(s);
    streams.clear();
    for (auto& s : incoming) all.push_back(s);
    incoming.clear();
    dirty.clear();
    tx.streams.clear();
  }
  // Timers belong to the transport's I/O context: free them here, on its thread, so handles
  // that outlive the transport hold none.
  for (auto& s : all) {
    s->read_timer.reset();
    s->write_timer.reset();
  }
  if (conn != nullptr) ngtcp2_conn_del(conn);
  conn = nullptr;
  if (tls != nullptr) gnutls_deinit(tls);
  tls = nullptr;
}

// ---- Timers ----

void ConnImpl::Arm() {
  if (phase == Phase::kDead) return;
  Tstamp expiry;
  if (phase == Phase::kClosing || phase == Phase::kDraining) {
    expiry = close.deadline;
  } else {
    expiry = ngtcp2_conn_get_expiry(conn);
    // A held acknowledgement goes at the hold's end. The library's expiry counts the time it
    // wants that acknowledgement sent too, until OnTimer has run its timer then; the rest of the
    // library's timers run at their own time, hold or not.
    if (ack_hold_until != 0) expiry = std::min(expiry, ack_hold_until);
    if (phase == Phase::kLinger) expiry = std::min(expiry, close.deadline);
  }
  if (expiry == armed) return;
  armed = expiry;
  tr->expiries.Set(this, expiry);
}

void ConnImpl::OnTimer() {
  if (phase == Phase::kDead) return;
  Tstamp ts = Now();
  if (phase == Phase::kClosing || phase == Phase::kDraining) {
    if (ts >= close.deadline) {
      Remove();
    } else {
      Arm();
    }
    return;
  }
  if (phase == Phase::kLinger && (ts >= close.deadline || !HasUnackedData())) {
    SendAppClose(ts);
    return;
  }
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn, &st);
  const size_t ptos = st.pto_count;
  // Woken during a hold by the time the library wants the held acknowledgement sent, and by
  // nothing else it has due (its loss timer included): its timers run, and the hold goes on.
  const bool ack_only = ack_hold_until != 0 && ts < ack_hold_until && !ack_timer_run &&
                        ngtcp2_conn_get_expiry(conn) >= AckDue(st) && st.loss_detection_timer > ts;
  int rv = ngtcp2_conn_handle_expiry(conn, ts);
  if (rv != 0) {
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      Finish(base::MakeError<IdleTimeoutError>());
      Remove();
    } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
      Finish(base::MakeError<HandshakeTimeoutError>());
      Remove();
    } else {
      CloseWithLibError(rv, ts);
    }
    return;
  }
  if (ack_only) {
    ack_timer_run = true;
    Arm();
    return;
  }
  ngtcp2_conn_get_conn_stat(conn, &st);
  if (st.pto_count > ptos) SendAnchorProbes(ts);
  WritePackets(ts);
  Arm();
}

void ConnImpl::ArmStreamTimers(const std::shared_ptr<StreamImpl>& s) {
  if (phase == Phase::kDead) return;
  base::Clock::time_point rd{}, wd{};
  {
    std::lock_guard lock(mu);
    if (s->reader) rd = s->read_deadline;
    if (s->writer) wd = s->write_deadline;
    if (s->peer_stopped && !s->write_err &&
        (wd == base::Clock::time_point{} || s->stop_deadline < wd)) {
      wd = s->stop_deadline;
    }
  }
  auto arm = [this, &s](std::unique_ptr<asio::steady_timer>& t, base::Clock::time_point when) {
    if (!t) t = std::make_unique<asio::steady_timer>(tr->io);
    if (when == base::Clock::time_point{}) {
      t->cancel();
      return;
    }
    t->expires_at(when);
    t->async_wait([st = s, c = shared_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      // Whichever deadline fired, judge every one of them by the clock.
      std::lock_guard lock(c->mu);
      auto now = base::Clock::now();
      auto passed = [now](base::Clock::time_point d) {
        return d != base::Clock::time_point{} && now >= d;
      };
      if (st->reader && passed(st->read_deadline)) {
        auto op = std::move(st->reader);
        op->Complete(base::Result<size_t>(ErrStreamDeadline));
      }
      if (st->peer_stopped && !st->write_err && passed(st->stop_deadline)) {
        st->write_err = base::MakeError<StreamError>(st->id, 0, true);
      }
      if (st->writer && (st->write_err || passed(st->write_deadline))) {
        auto op = std::move(st->writer);
        op->Complete(st->write_err ? st->write_err : ErrStreamDeadline);
      }
    });
  };
  arm(s->read_timer, rd);
  arm(s->write_timer, wd);
}

// ---- Packet output ----
//
// One write, in the library's own steps: take the datagrams queued by other threads
// (TakeQueuedDatagrams); write one packet at a time (WriteOne: stream data, else an anchor and
// datagrams, else what the library has due), each into the transport's turn buffer where a
// GsoBatch groups them into segmented messages; then the bookkeeping (AfterWrite).

// This QUIC library (ngtcp2 0.12.1; 0.14 counts them) arms no loss timer for a flight of
// datagrams (they elicit acknowledgements but no probe). A flight whose acknowledgements were
// all lost, say to a flood at our socket, would fill the congestion window for good: only
// acknowledgements could leave, and the peer has nothing new to acknowledge. So datagrams never
// take the window's last packet (WriteOne) and, while they wait for room, a keep-alive of one
// probe time-out sends pings that make the peer acknowledge again.
void ConnImpl::ProbeWhileStarved() {
  bool starved = !tx.datagrams.local.empty() && ngtcp2_conn_get_cwnd_left(conn) <= kMaxPacket;
  if (starved == tx.datagrams.probing) return;
  tx.datagrams.probing = starved;
  Tstamp pto = std::max<Tstamp>(ngtcp2_conn_get_pto(conn), 1'000'000);
  ngtcp2_conn_set_keep_alive_timeout(conn, starved ? pto : settings.keep_alive);
}

// Those pings arm no probe timer either. When losses cut the window below the datagrams still
// in flight and those were lost too, not even a ping fits any more and nothing comes back: the
// connection stalls for good. So every quarter window of datagrams one packet also carries an
// empty STREAM frame (an anchor; the peer ignores it), which arms the timer; its probes are
// anchors too, pass a full window, and their acknowledgement declares the lost flight lost. The
// datagrams after the last anchor stay below what even a halved window holds, so the pings above
// cover them. Both this and ProbeWhileStarved can go with a library that probes for datagrams.
ngtcp2_ssize ConnImpl::WriteAnchor(ngtcp2_path* path, uint8_t* dest, uint32_t flags, Tstamp ts) {
  for (int tries = 0; tries < 2; ++tries) {
    if (tx.anchor.look) {
      tx.anchor.look = false;
      tx.anchor.stream = AnchorStream();
    }
    if (!tx.anchor.stream) return 0;
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn, path, &pi, dest, kMaxPacket, &ndatalen, flags,
                                               *tx.anchor.stream, nullptr, 0, ts);
    if (n != NGTCP2_ERR_STREAM_SHUT_WR && n != NGTCP2_ERR_STREAM_NOT_FOUND &&
        n != NGTCP2_ERR_STREAM_DATA_BLOCKED) {
      if (n > 0 || n == NGTCP2_ERR_WRITE_MORE) tx.anchor.unanchored = 0;
      return n;
    }
    tx.anchor.stream.reset();
    tx.anchor.look = true;
  }
  return 0;
}

std::optional<int64_t> ConnImpl::AnchorStream() {
  std::lock_guard lock(mu);
  for (auto& [id, s] : streams) {
    // Bidirectional streams only; a unidirectional one may be the peer's.
    if ((id & 2) == 0 && !s->closed && !s->write_shut && !s->write_done && !s->write_err) {
      return id;
    }
  }
  return std::nullopt;
}

namespace {

// Packets written in the transport's turn buffer, one after another, handed to the transport as
// segmented messages. The kernel's rule: every segment of a message has the same size but the
// last, which may be shorter. So a shorter packet ends its batch, a longer one starts the next,
// and a batch holds at most kMaxBatch packets (one 64 KiB UDP datagram). Later releases of the
// library (1.15 on) write such batches themselves; 0.12.1 writes one packet per call.
class GsoBatch {
 public:
  // Room for `room` bytes of packets to path's remote address.
  GsoBatch(TransportImpl* tr, const ngtcp2_path& path, size_t room)
      : tr_(tr), path_(path), start_(tr->OutSpace(room)) {}
  // Where the next packet is to be written.
  uint8_t* Next() const { return start_ + len_; }
  // Takes the n-byte packet written at Next().
  void Add(size_t n) {
    if (count_ > 0 && n > seg_) Flush();
    if (count_ == 0) seg_ = n;
    len_ += n;
    ++count_;
    if (n < seg_ || count_ == kMaxBatch) Flush();
  }
  // Hands the open batch to the transport.
  void Flush() {
    if (count_ == 0) return;
    tr_->Queue(static_cast<size_t>(start_ - tr_->out.data()), len_, count_ > 1 ? seg_ : 0,
               path_.remote.addr, path_.remote.addrlen);
    start_ += len_;
    len_ = seg_ = count_ = 0;
  }

 private:
  TransportImpl* tr_;
  const ngtcp2_path& path_;
  uint8_t* start_;
  size_t len_ = 0, seg_ = 0, count_ = 0;
};

}  // namespace

void ConnImpl::SendAnchorProbes(Tstamp ts) {
  // Unacknowledged stream data makes its own probes.
  if (phase != Phase::kOpen || !tx.streams.empty() || HasUnackedData()) return;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  // The library sends two probes; once they are spent, nothing more fits a full window.
  GsoBatch batch(tr, path, 2 * kMaxPacket);
  for (int i = 0; i < 2; ++i) {
    ngtcp2_ssize n = WriteAnchor(&ps.path, batch.Next(), NGTCP2_WRITE_STREAM_FLAG_NONE, ts);
    if (n < 0) {
      batch.Flush();
      CloseWithLibError(static_cast<int>(n), ts);
      return;
    }
    if (n == 0) break;
    batch.Add(static_cast<size_t>(n));
  }
  batch.Flush();
}

void ConnImpl::OnReadDone(Tstamp ts) {
  {
    std::lock_guard lock(mu);
    stats.packets_received += unanswered - counted;
    counted = unanswered;
  }
  WakeDatagramReader();
  // Answering every read at once would send an acknowledgement of its own for nearly every
  // packet of a steady flow. Without anything of ours to send, the acknowledgement of data waits
  // for a datagram or stream packet of ours to ride on: up to AckHold, or kAckEvery packets with
  // data (kAckEveryRiding while ours flow). Reads with acknowledgements alone start no hold: they
  // are owed none, and the write (which usually sends nothing) may free room in the window for what
  // is queued. Only the acknowledgement waits: stream data the read showed lost is resent now, and
  // the library's timers run at their own time (Arm, OnTimer).
  if (phase == Phase::kOpen && carried > 0 && !write_listed && tx.datagrams.local.empty() &&
      tx.streams.empty()) {
    // Our next packet is due so soon that it carries the acknowledgement anyway.
    const bool ride_soon = payload_gap < kAckHoldMin && ts - payload_sent < kAckHoldMin;
    const uint32_t every = ts - payload_sent <= kAckHoldMax ? kAckEveryRiding : kAckEvery;
    bool hold = carried < every || ride_soon;
    if (hold) {
      std::lock_guard lock(mu);
      hold = send_q.empty() && dirty.empty() && !close_requested && !StreamDataLostLocked();
    }
    if (hold) {
      if (ack_hold_until == 0) {
        ack_hold_until = ts + AckHold(ts);
        ack_owed_since = ts;
      }
      // The read may have moved the library's timers (a loss timer, say).
      Arm();
      return;
    }
  }
  RequestWrite();
}

bool ConnImpl::StreamDataLostLocked() {
  bool lost = false;
  for (auto& [id, s] : streams) {
    const size_t n = ngtcp2_conn_get_stream_loss_count(conn, id);
    if (n != s->losses_seen) {
      s->losses_seen = n;
      lost = true;
    }
  }
  return lost;
}

Tstamp ConnImpl::AckDue(const ngtcp2_conn_stat& st) {
  // This library's rule (ngtcp2 0.12.1): an eighth of the smoothed round trip, at most the
  // max_ack_delay we announce, after the first packet owed an acknowledgement, which is the one
  // the hold started with (a read that owes one and starts no hold is answered in its own turn).
  const Tstamp most = ngtcp2_conn_get_local_transport_params(conn)->max_ack_delay;
  return ack_owed_since + std::min<Tstamp>(most, st.smoothed_rtt / 8);
}

Tstamp ConnImpl::AckHold(Tstamp ts) const {
  // A flow of ours that stopped gives nothing to ride on: the shortest hold.
  if (ts - payload_sent > kAckHoldMax) return kAckHoldMin;
  return std::clamp<Tstamp>(2 * payload_gap, kAckHoldMin, kAckHoldMax);
}

void ConnImpl::RequestWrite() {
  if (phase == Phase::kDead || write_listed) return;
  write_listed = true;
  tr->write_list.push_back(shared_from_this());
}

void ConnImpl::WritePackets(Tstamp ts) {
  if (phase != Phase::kHandshake && phase != Phase::kOpen && phase != Phase::kLinger) return;
  // Whatever this writes carries the acknowledgements owed (Arm after the write moves the run
  // asked for the hold's end to the library's next expiry).
  ack_hold_until = 0;
  ack_timer_run = false;
  unanswered = counted = carried = 0;
  TakeQueuedDatagrams();
  size_t max_udp = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn);
  size_t quantum = ngtcp2_conn_get_send_quantum(conn);
  size_t burst = std::clamp<size_t>(quantum / max_udp, 1, kMaxBatch);
  WriteTally w;
  if (!tx.datagrams.local.empty()) {
    // An anchor every quarter window: even a flight cut to half of it leaves room for a ping.
    ngtcp2_conn_stat st;
    ngtcp2_conn_get_conn_stat(conn, &st);
    w.anchor_gap = st.cwnd / 4;
  }
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  GsoBatch batch(tr, path, burst * kMaxPacket);
  while (w.total < burst) {
    ngtcp2_ssize n = WriteOne(&ps.path, batch.Next(), ts, w);
    if (n < 0) {
      batch.Flush();
      CloseWithLibError(static_cast<int>(n), ts);
      return;
    }
    if (n == 0) break;
    batch.Add(static_cast<size_t>(n));
    ++w.total;
  }
  batch.Flush();
  if (w.payload) {
    // Smoothed like a round trip; a gap longer than any hold counts as the longest.
    const Tstamp gap = std::min(ts - payload_sent, 4 * kAckHoldMax);
    payload_gap = (7 * payload_gap + gap) / 8;
    payload_sent = ts;
  }
  AfterWrite(ts, w, burst);
}

void ConnImpl::TakeQueuedDatagrams() {
  std::lock_guard lock(mu);
  while (!send_q.empty() && !tx.datagrams.local.full()) {
    tx.datagrams.local.Push(send_q.FrontData(), send_q.FrontSize());
    send_q.Pop();
  }
}

ngtcp2_ssize ConnImpl::WriteOne(ngtcp2_path* ps, uint8_t* dest, Tstamp ts, WriteTally& w) {
  OpenPacket p{ps, dest};
  for (;;) {
    std::optional<ngtcp2_ssize> n;
    if (!tx.streams.empty()) {
      n = WriteStreamFrames(p, ts, w);
    } else if (!tx.datagrams.local.empty() &&
               (p.building || ngtcp2_conn_get_cwnd_left(conn) > kMaxPacket)) {
      n = WriteDatagramFrames(p, ts, w);
    } else {
      n = ngtcp2_conn_write_pkt(conn, ps, &p.pi, dest, kMaxPacket, ts);
    }
    if (!n) continue;
    if (*n > 0 && p.datagrams && !p.anchored) tx.anchor.unanchored += static_cast<uint64_t>(*n);
    if (*n > 0 && (p.datagrams || p.stream_data)) w.payload = true;
    return *n;
  }
}

std::optional<ngtcp2_ssize> ConnImpl::WriteStreamFrames(OpenPacket& p, Tstamp ts, WriteTally& w) {
  StreamImpl* s = tx.streams.front();
  ngtcp2_vec vec[16];
  size_t nvec = 0;
  uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
  {
    std::lock_guard lock(mu);
    uint64_t off = s->base_offset;
    for (auto& ch : s->chunks) {
      if (nvec == 16) break;
      uint64_t end = off + ch.size();
      if (end > s->sent_offset) {
        size_t skip = s->sent_offset > off ? s->sent_offset - off : 0;
        vec[nvec].base = ch.data() + skip;
        vec[nvec].len = ch.size() - skip;
        ++nvec;
      }
      off = end;
    }
    bool all = off == s->end_offset;
    if (s->fin_queued && !s->fin_sent && all) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
  }
  ngtcp2_ssize ndatalen = -1;
  ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn, p.path, &p.pi, p.dest, kMaxPacket, &ndatalen,
                                             flags, s->id, vec, nvec, ts);
  if (ndatalen >= 0) StreamWritten(s, static_cast<uint64_t>(ndatalen), flags);
  if (ndatalen > 0) p.stream_data = true;
  if (n == NGTCP2_ERR_WRITE_MORE) {
    p.building = true;
    return std::nullopt;
  }
  if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
      n == NGTCP2_ERR_STREAM_NOT_FOUND) {
    StreamUnwritable(s, n, w);
    return std::nullopt;
  }
  return n;
}

void ConnImpl::StreamWritten(StreamImpl* s, uint64_t len, uint32_t flags) {
  std::lock_guard lock(mu);
  s->sent_offset += len;
  if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent_offset == s->end_offset) {
    s->fin_sent = true;
  }
  bool more = s->sent_offset < s->end_offset || (s->fin_queued && !s->fin_sent);
  if (!more) {
    s->send_listed = false;
    tx.streams.pop_front();
  } else if (tx.streams.size() > 1) {
    // Round robin between streams.
    tx.streams.pop_front();
    tx.streams.push_back(s);
  }
}

void ConnImpl::StreamUnwritable(StreamImpl* s, ngtcp2_ssize why, WriteTally& w) {
  std::lock_guard lock(mu);
  s->send_listed = false;
  if (why == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
    s->blocked = true;
  } else if (why == NGTCP2_ERR_STREAM_SHUT_WR && !s->write_err) {
    // The peer asked us to stop sending. This library reports the code only when the stream
    // closes, so writes wait for that a little before failing without it.
    s->peer_stopped = true;
    s->write_done = true;
    s->stop_deadline =
        base::Clock::now() +
        std::max<std::chrono::nanoseconds>(std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn)),
                                           std::chrono::milliseconds(50));
    if (auto it = streams.find(s->id); it != streams.end()) w.stop_timers.push_back(it->second);
  } else if (!s->write_err) {
    s->write_err = base::MakeError<StreamError>(s->id, 0, true);
    s->write_done = true;
    if (s->writer) {
      auto op = std::move(s->writer);
      op->Complete(s->write_err);
    }
  }
  tx.streams.erase(std::remove(tx.streams.begin(), tx.streams.end(), s), tx.streams.end());
  if (why != NGTCP2_ERR_STREAM_DATA_BLOCKED) w.stopped.push_back(s->ctx_cancel_handle());
}

std::optional<ngtcp2_ssize> ConnImpl::WriteDatagramFrames(OpenPacket& p, Tstamp ts, WriteTally& w) {
  if (!p.building && tx.anchor.unanchored >= w.anchor_gap && phase == Phase::kOpen) {
    ngtcp2_ssize n = WriteAnchor(p.path, p.dest, NGTCP2_WRITE_STREAM_FLAG_MORE, ts);
    if (n == NGTCP2_ERR_WRITE_MORE) {
      p.building = true;
      p.anchored = true;
      return std::nullopt;
    }
    if (n != 0) {
      // An error, or a packet the anchor filled.
      p.anchored = true;
      return n;
    }
  }
  p.datagrams = true;
  DatagramRing& q = tx.datagrams.local;
  ngtcp2_vec v{const_cast<uint8_t*>(q.FrontData()), q.FrontSize()};
  int accepted = 0;
  ngtcp2_ssize n =
      ngtcp2_conn_writev_datagram(conn, p.path, &p.pi, p.dest, kMaxPacket, &accepted,
                                  NGTCP2_WRITE_DATAGRAM_FLAG_MORE, ++tx.datagrams.id, &v, 1, ts);
  if (accepted) {
    q.Pop();
    ++w.dgrams_sent;
  }
  if (n == NGTCP2_ERR_WRITE_MORE) {
    p.building = true;
    return std::nullopt;
  }
  if (n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE) {
    // Too large for what the peer takes, or the peer takes none.
    q.Pop();
    ++w.dgrams_dropped;
    return std::nullopt;
  }
  return n;
}

void ConnImpl::AfterWrite(Tstamp ts, WriteTally& w, size_t burst) {
  {
    std::lock_guard lock(mu);
    stats.packets_sent += w.total;
    stats.datagrams_sent += w.dgrams_sent;
    stats.datagrams_send_dropped += w.dgrams_dropped;
  }
  for (auto& st : w.stop_timers) ArmStreamTimers(st);
  for (auto& f : w.stopped) f();
  ProbeWhileStarved();
  // No pacing (the library paces only after ngtcp2_conn_update_pkt_tx_time): a datagram must
  // not wait behind a pause meant to smooth bulk stream data, and on a fast path every pause is
  // a timer and a wake-up. The congestion window and the burst cap still bound what leaves.
  // A full burst may leave more behind: write again once the readers have had a turn.
  if (w.total >= burst) Kick();
  if (phase == Phase::kLinger && !HasUnackedData()) SendAppClose(ts);
}

}  // namespace pellmora::quic::internal

/*
 * Runs QUIC client connections over a shared UDP socket with ngtcp2 and GnuTLS. A Group owns the
 * socket and one I/O thread, which routes packets by connection ID, serves timers and writes.
 * Callers leave work in the mutex-guarded fields of a Conn, wake the thread through an eventfd and
 * wait on the connection's condition variable; answers come back through the same guarded fields.
 * A Conn must be initialised before it is adopted, and after that its QUIC and TLS state must not
 * be touched from a calling thread.
 */
#include "testing/rfchost/rfchost.h"

#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "internal/shared/fleet/pin.h"
#include "internal/shared/wire/datagram.h"
#include "internal/shared/wire/frame.h"

namespace pellmora::rfchost {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

constexpr char kAlpn[] = "pellmora/1";
// TLS 1.3 only; QUIC has no use for the middlebox compatibility mode.
constexpr char kPriority[] = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";
// Every connection ID this side issues has this length, so short headers can be routed.
constexpr size_t kCidLen = 16;
// Both limits count queue entries: fragments on the way out, rebuilt messages on the way in. At
// the limit the oldest entry is dropped and counted, so a slow side loses old data instead of
// using ever more memory.
constexpr size_t kSendQueueLimit = 8192;
constexpr size_t kReceiveQueueLimit = 1 << 16;
// Packets read per wake-up, so a flood of input cannot hold back the connections' writes.
constexpr int kReadsPerTurn = 64;
// The relay writes only Welcome on the control stream and this side never hands credit back, so
// the window also bounds what is kept of the stream.
constexpr uint64_t kControlWindow = 64 << 10;
// Advertised to the relay as the largest DATAGRAM frame accepted, counting the frame's type and
// length fields as well as its payload.
constexpr uint64_t kMaxDatagramFrame = 1200;
constexpr auto kIdleTimeout = std::chrono::seconds(60);
// Well below kIdleTimeout, so a quiet connection does not run into this side's own idle limit
// while the relay answers.
constexpr auto kKeepAlive = std::chrono::seconds(5);
constexpr auto kHelloTimeout = std::chrono::seconds(15);
constexpr auto kCloseWait = std::chrono::seconds(2);
// At least the library's largest packet (settings.max_tx_udp_payload_size, 1452 by default).
constexpr size_t kPacketBuffer = 1500;
// Larger than any UDP payload, so a read never cuts a packet short.
constexpr size_t kReceiveBuffer = 65536;
constexpr int kSocketBuffer = 4 << 20;

const base::Error ErrClosed = base::NewError("connection closed by the client");
const base::Error ErrGroupClosed = base::NewError("client group closed");
const base::Error ErrHelloSent = base::NewError("hello already sent");
const base::Error ErrWelcomeTimeout = base::NewError("timed out waiting for welcome");

// Nanoseconds of the monotonic clock. Every timestamp given to ngtcp2 and every expiry compared
// with one must use this clock, which changes of the wall clock do not disturb.
ngtcp2_tstamp Now() {
  return std::chrono::duration_cast<nanoseconds>(Clock::now().time_since_epoch()).count();
}

ngtcp2_duration Ns(std::chrono::nanoseconds d) { return static_cast<ngtcp2_duration>(d.count()); }

void Random(uint8_t* dest, size_t len) { (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, len); }

// The raw ID bytes as a map key; a std::string holds embedded zero bytes as well.
std::string CidKey(const uint8_t* data, size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

base::Error LibError(std::string_view what, int rv) {
  return base::Errorf("%s: %s", what, ngtcp2_strerror(rv));
}

base::Error TlsError(std::string_view what, int rv) {
  return base::Errorf("%s: %s", what, gnutls_strerror(rv));
}

// Room for an address of either family; len is the part in use and is what the socket calls need.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t len = 0;

  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
  int family() const { return storage.ss_family; }
};

// Tries IPv4, then IPv6. Only numeric addresses pass: a host name is an error, since nothing is
// resolved here.
base::Result<SocketAddress> ParseIP(const std::string& ip, uint16_t port) {
  SocketAddress a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
  if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    a.len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    a.len = sizeof(sockaddr_in6);
  } else {
    return base::Errorf("invalid IP address %q", ip);
  }
  return a;
}

// "ip:port" or "[ip6]:port".
base::Result<SocketAddress> ParseHostPort(const std::string& addr) {
  // The last colon separates the port, so those inside an IPv6 address do no harm: "[::1]:4433"
  // splits into "[::1]", stripped to "::1" below, and port 4433.
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return base::Errorf("address %q has no port", addr);
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  uint16_t port = 0;
  const char* end = addr.data() + addr.size();
  auto [p, ec] = std::from_chars(addr.data() + colon + 1, end, port);
  // The whole rest must be a number that fits 16 bits: "80x" fails because p stops at the x,
  // "70000" because ec reports overflow.
  if (ec != std::errc() || p != end || colon + 1 == addr.size()) {
    return base::Errorf("invalid port in %q", addr);
  }
  return ParseIP(host, port);
}

}  // namespace

// The socket, its thread and the connections it serves. by_cid holds plain pointers, which stay
// valid because conns keeps each registered connection alive and Run erases its IDs before letting
// go of it.
struct Group::Impl {
  ~Impl();
  base::Error Start(const SocketAddress& bind_to);
  // Makes the I/O thread take a turn soon; cheap when a wake-up is already pending.
  void Wake();
  void Adopt(std::shared_ptr<Client::Conn> c);
  void Run();
  void ReadPackets();
  void SendPacket(const ngtcp2_path& path, const uint8_t* data, size_t len);
  void Register(Client::Conn* c, const ngtcp2_cid& cid);
  void Unregister(Client::Conn* c, const ngtcp2_cid& cid);

  // Fixed once started.
  int fd = -1;
  int wake_fd = -1;
  SocketAddress local;
  std::array<uint8_t, 32> reset_secret{};
  std::thread thread;

  std::atomic<bool> wake_pending{false};
  std::atomic<uint64_t> packets_sent{0}, packets_received{0}, send_errors{0};

  std::mutex mu;
  bool stop = false;                                    // guarded by mu
  std::vector<std::shared_ptr<Client::Conn>> adopting;  // guarded by mu

  // The I/O thread's own.
  std::vector<std::shared_ptr<Client::Conn>> conns;
  std::unordered_map<std::string, Client::Conn*> by_cid;
  std::vector<uint8_t> receive_buf = std::vector<uint8_t>(kReceiveBuffer);
};

// One connection. Made by Dial; once adopted, its QUIC and TLS state belong to the I/O thread.
struct Client::Conn {
  // Moves forward only: from kHandshaking to kReady to kClosed, or straight to kClosed.
  enum class State { kHandshaking, kReady, kClosed };

  ~Conn();
  base::Error Init(Group::Impl* g, const SocketAddress& to, const fleet::Fingerprint& want,
                   std::chrono::milliseconds timeout);

  // I/O thread.
  void Read(const ngtcp2_path& path, std::span<const uint8_t> pkt);
  void Turn();
  void WritePackets(ngtcp2_tstamp ts);
  void Fail(int rv);
  void CloseWith(const ngtcp2_connection_close_error& ccerr, base::Error why);
  void Finish(base::Error why);

  // Not an owning pointer: the group's conns owns this connection, so a shared one would form a
  // cycle. Client holds the group instead.
  Group::Impl* group = nullptr;
  SocketAddress remote;
  fleet::Fingerprint pin{};
  ngtcp2_cid scid{};

  // The I/O thread's own once adopted.
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  gnutls_certificate_credentials_t cred = nullptr;
  // GnuTLS's user pointer belongs to the crypto backend and must lead to this.
  ngtcp2_crypto_conn_ref ref{};
  base::Error failure;  // set by a callback that refused, the reason of the close that follows
  // The keys under which by_cid finds this connection, kept so that Run can remove them all when
  // it ends.
  std::vector<std::string> cids;
  // The I/O thread's own mark for kClosed, readable without the lock. Once it is set, Read and
  // Turn do nothing and Run drops the connection.
  bool done = false;
  // Stays at -1 until there is a hello to send and the relay allows the stream.
  int64_t control_id = -1;
  // Written once: the library keeps pointers into it until the relay acknowledges it.
  std::string hello_out;
  size_t hello_sent = 0;
  // Fragments taken over from send_q in one swap, so writing them needs no lock. It is refilled
  // only when empty, which keeps them in order.
  std::deque<wire::FramePtr> outbox;
  uint64_t next_datagram_id = 0;
  wire::Reassembler reassembler;

  std::atomic<uint64_t> next_message{0};
  std::atomic<uint64_t> datagrams_sent{0}, datagrams_send_dropped{0}, datagrams_received{0},
      datagrams_receive_dropped{0}, datagrams_lost{0};

  mutable std::mutex mu;
  std::condition_variable cv;
  State state = State::kHandshaking;  // guarded by mu
  base::Error err;                    // guarded by mu
  bool close_requested = false;       // guarded by mu
  bool hello_started = false;         // guarded by mu
  std::string hello_pending;          // guarded by mu
  std::string control_in;             // guarded by mu
  std::deque<wire::FramePtr> send_q;  // guarded by mu
  std::deque<Message> recv_q;         // guarded by mu
};

namespace {

using Conn = Client::Conn;

Conn* Of(void* user_data) { return static_cast<Conn*>(user_data); }

ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref) { return Of(ref->user_data)->conn; }

// Runs inside the handshake. No chain is validated here: the leaf goes to CheckPin with the
// wall-clock time, as an empty span if the relay sent no certificate. The reason for a refusal is
// kept in failure, which Fail prefers to its own text about the alert.
int VerifyPeer(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  Conn* c = Of(ref->user_data);
  unsigned int n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  std::span<const uint8_t> leaf;
  if (certs != nullptr && n > 0) leaf = std::span<const uint8_t>(certs[0].data, certs[0].size);
  if (base::Error err = fleet::CheckPin(c->pin, leaf, std::chrono::system_clock::now())) {
    c->failure = err;
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  return 0;
}

// Moves to kReady, which ends the wait in Dial, but only once the ALPN is confirmed. On a mismatch
// the callback error makes the packet read fail, and Fail then closes with the reason stored here.
int HandshakeCompleted(ngtcp2_conn*, void* user_data) {
  Conn* c = Of(user_data);
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(c->tls, &proto) != 0 ||
      std::string_view(reinterpret_cast<const char*>(proto.data), proto.size) != kAlpn) {
    c->failure = base::NewError("relay did not select ALPN pellmora/1");
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  {
    std::lock_guard lock(c->mu);
    c->state = Conn::State::kReady;
  }
  c->cv.notify_all();
  return 0;
}

// Gathers control-stream bytes for Hello, which looks for the frame boundary itself, since one
// call may bring part of a frame or more than one.
int RecvStreamData(ngtcp2_conn*, uint32_t, int64_t stream_id, uint64_t, const uint8_t* data,
                   size_t len, void* user_data, void*) {
  Conn* c = Of(user_data);
  if (stream_id != c->control_id) return 0;
  {
    std::lock_guard lock(c->mu);
    c->control_in.append(reinterpret_cast<const char*>(data), len);
  }
  c->cv.notify_all();
  return 0;
}

int RecvDatagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* user_data) {
  Conn* c = Of(user_data);
  c->datagrams_received++;
  auto got = c->reassembler.Push(std::span<const uint8_t>(data, len), Clock::now());
  // A rejected fragment and one that leaves its message incomplete both end here, without failing
  // the connection.
  if (!got.ok() || !got->has_value()) return 0;
  const wire::Packet& p = **got;
  Message m{p.route, p.peer, std::vector<uint8_t>(p.Data().begin(), p.Data().end())};
  {
    std::lock_guard lock(c->mu);
    // The counter rises by one for each message dropped, however many datagrams that message was
    // rebuilt from.
    if (c->recv_q.size() >= kReceiveQueueLimit) {
      c->recv_q.pop_front();
      c->datagrams_receive_dropped++;
    }
    c->recv_q.push_back(std::move(m));
  }
  c->cv.notify_all();
  return 0;
}

// Only counts: a lost datagram is not sent again.
int LostDatagram(ngtcp2_conn*, uint64_t, void* user_data) {
  Of(user_data)->datagrams_lost++;
  return 0;
}

void Rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { Random(dest, len); }

// ngtcp2 calls this when it wants another ID to offer the relay. The ID is registered at once, so
// packets addressed to it are routed from the relay's first use of it.
int GetNewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen,
                       void* user_data) {
  Conn* c = Of(user_data);
  Random(cid->data, cidlen);
  cid->datalen = cidlen;
  if (ngtcp2_crypto_generate_stateless_reset_token(token, c->group->reset_secret.data(),
                                                   c->group->reset_secret.size(), cid) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  c->group->Register(c, *cid);
  return 0;
}

// The ID is retired; a late packet that still carries it finds no entry in by_cid and is dropped.
int RemoveConnectionId(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  Conn* c = Of(user_data);
  c->group->Unregister(c, *cid);
  return 0;
}

}  // namespace

// ---- Conn ------------------------------------------------------------------------------------

Client::Conn::~Conn() {
  // The QUIC connection refers to the TLS session and the session to the credentials, so they are
  // freed in that order. Each is checked because Init may have stopped halfway.
  if (conn != nullptr) ngtcp2_conn_del(conn);
  if (tls != nullptr) gnutls_deinit(tls);
  if (cred != nullptr) gnutls_certificate_free_credentials(cred);
}

// Builds the TLS session and the QUIC state on the dialling thread but sends nothing; the first
// packet leaves in the first Turn after Adopt. On an error the destructor frees whatever was
// already made.
base::Error Client::Conn::Init(Group::Impl* g, const SocketAddress& to,
                               const fleet::Fingerprint& want, std::chrono::milliseconds timeout) {
  group = g;
  remote = to;
  pin = want;
  int rv = gnutls_certificate_allocate_credentials(&cred);
  if (rv != 0) return TlsError("tls credentials", rv);
  rv = gnutls_init(&tls, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv != 0) return TlsError("tls session", rv);
  if (ngtcp2_crypto_gnutls_configure_client_session(tls) != 0) {
    return base::NewError("tls: QUIC session setup failed");
  }
  if ((rv = gnutls_priority_set_direct(tls, kPriority, nullptr)) != 0) {
    return TlsError("tls priority", rv);
  }
  if ((rv = gnutls_credentials_set(tls, GNUTLS_CRD_CERTIFICATE, cred)) != 0) {
    return TlsError("tls credentials", rv);
  }
  gnutls_session_set_verify_function(tls, VerifyPeer);
  ref.get_conn = GetConn;
  ref.user_data = this;
  // GnuTLS keeps this address, so ref must outlive the session and a Conn must stay where it was
  // created.
  gnutls_session_set_ptr(tls, &ref);
  // ALPN names carry no terminating zero, hence the minus one: sizeof gives 11 and the name has 10
  // bytes.
  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn)),
                       sizeof(kAlpn) - 1};
  if ((rv = gnutls_alpn_set_protocols(tls, &proto, 1, GNUTLS_ALPN_MANDATORY)) != 0) {
    return TlsError("tls alpn", rv);
  }

  // A QUIC client invents the destination ID of its first packets, and the server then replaces it
  // with one of its own. scid is the ID the relay will address, so Run registers it on adoption.
  ngtcp2_cid dcid{};
  dcid.datalen = kCidLen;
  Random(dcid.data, dcid.datalen);
  scid.datalen = kCidLen;
  Random(scid.data, scid.datalen);
  ngtcp2_path path{{g->local.get(), g->local.len}, {remote.get(), remote.len}, nullptr};

  ngtcp2_callbacks cb{};
  cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = Rand;
  cb.get_new_connection_id = GetNewConnectionId;
  cb.remove_connection_id = RemoveConnectionId;
  cb.handshake_completed = HandshakeCompleted;
  cb.recv_stream_data = RecvStreamData;
  cb.recv_datagram = RecvDatagram;
  cb.lost_datagram = LostDatagram;

  // Acknowledgement settings (ack_thresh, max_ack_delay, ack_delay_exponent) stay at the
  // library's defaults: acknowledging as an ordinary QUIC stack does is this client's purpose.
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = Now();
  // ngtcp2 counts this limit from initial_ts and reports it through the expiry handling in Turn.
  settings.handshake_timeout = Ns(timeout);

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  // The relay may open no streams. bidi_local is its credit on streams opened by this side, which
  // means the control stream.
  params.initial_max_streams_bidi = 0;
  params.initial_max_streams_uni = 0;
  params.initial_max_stream_data_bidi_local = kControlWindow;
  params.initial_max_data = kControlWindow;
  params.max_idle_timeout = Ns(kIdleTimeout);
  params.max_datagram_frame_size = kMaxDatagramFrame;

  rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings,
                              &params, nullptr, this);
  if (rv != 0) return LibError("quic connection", rv);
  // The crypto callbacks find the TLS session through this handle, so it must be set before the
  // first packet is written.
  ngtcp2_conn_set_tls_native_handle(conn, tls);
  ngtcp2_conn_set_keep_alive_timeout(conn, Ns(kKeepAlive));
  return {};
}

// Feeds one packet to ngtcp2, which runs the callbacks above from inside the call. Draining means
// the relay has closed: its code and reason become the error and nothing is sent back. Replies to
// ordinary packets are written by the Turn that follows in the same round of Run.
void Client::Conn::Read(const ngtcp2_path& path, std::span<const uint8_t> pkt) {
  if (done) return;
  int rv = ngtcp2_conn_read_pkt(conn, &path, nullptr, pkt.data(), pkt.size(), Now());
  if (rv == 0) return;
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_conn_get_connection_close_error(conn, &ccerr);
    std::string reason(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
    Finish(
        base::Errorf("relay closed the connection: code %d, reason %q", ccerr.error_code, reason));
    return;
  }
  Fail(rv);
}

// One round of work: take what callers queued, then close if asked, else run timers, open the
// control stream and write. A requested close comes first, so fragments still queued at that point
// are not sent.
void Client::Conn::Turn() {
  if (done) return;
  bool close = false;
  {
    std::lock_guard lock(mu);
    close = close_requested;
    // Filled once and never emptied again, so later turns leave it alone and the bytes ngtcp2
    // points to stay in place.
    if (hello_out.empty()) hello_out.swap(hello_pending);
    if (outbox.empty()) outbox.swap(send_q);
  }
  if (close) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    static const char kReason[] = "client closed";
    ngtcp2_connection_close_error_set_application_error(
        &ccerr, 0, reinterpret_cast<const uint8_t*>(kReason), sizeof(kReason) - 1);
    CloseWith(ccerr, ErrClosed);
    return;
  }
  const ngtcp2_tstamp now = Now();
  // Runs timers that are due, such as loss detection and keep-alive. The two time-outs end the
  // connection without a close packet; other errors go through Fail, which tries to send one.
  if (ngtcp2_conn_get_expiry(conn) <= now) {
    int rv = ngtcp2_conn_handle_expiry(conn, now);
    if (rv == NGTCP2_ERR_IDLE_CLOSE) return Finish(base::NewError("idle time-out"));
    if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) return Finish(base::NewError("handshake timed out"));
    if (rv != 0) return Fail(rv);
  }
  if (!hello_out.empty() && control_id < 0) {
    int rv = ngtcp2_conn_open_bidi_stream(conn, &control_id, nullptr);
    // Blocked: the relay grants a stream later and a later turn opens it.
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED)
      control_id = -1;
    else if (rv != 0)
      return Fail(rv);
  }
  WritePackets(now);
}

// Stream data first, then datagrams, then whatever the connection itself has to send, packed
// into packets until the pacer's burst is used or nothing is left.
void Client::Conn::WritePackets(ngtcp2_tstamp ts) {
  std::array<uint8_t, kPacketBuffer> buf;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  // The quantum is in bytes and the loop counts packets, at least one: a quantum of 14520 with
  // packets of 1452 allows ten.
  const size_t burst = std::max<size_t>(
      1, ngtcp2_conn_get_send_quantum(conn) / ngtcp2_conn_get_path_max_tx_udp_payload_size(conn));
  bool stream_blocked = false;
  // sent counts finished packets, not frames. With the MORE flags ngtcp2 may answer WRITE_MORE
  // after placing a frame; the next pass must then use the same untouched buffer to fill the rest.
  // Once no hello bytes or fragments are left, write_pkt completes the packet.
  for (size_t sent = 0; sent < burst;) {
    ngtcp2_ssize n;
    if (control_id >= 0 && hello_sent < hello_out.size() && !stream_blocked) {
      ngtcp2_vec v{reinterpret_cast<uint8_t*>(hello_out.data()) + hello_sent,
                   hello_out.size() - hello_sent};
      ngtcp2_ssize accepted = -1;
      n = ngtcp2_conn_writev_stream(conn, &ps.path, nullptr, buf.data(), buf.size(), &accepted,
                                    NGTCP2_WRITE_STREAM_FLAG_MORE, control_id, &v, 1, ts);
      // accepted stays at -1 if no stream bytes went in, so hello_sent advances only by what was
      // really taken.
      if (accepted > 0) hello_sent += static_cast<size_t>(accepted);
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      // Holds back the stream for this turn only. Datagrams and acknowledgements still go out, and
      // the next turn tries the stream again.
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR) {
        stream_blocked = true;
        continue;
      }
    } else if (!outbox.empty()) {
      std::span<const uint8_t> d = outbox.front()->Bytes();
      ngtcp2_vec v{const_cast<uint8_t*>(d.data()), d.size()};
      int accepted = 0;
      n = ngtcp2_conn_writev_datagram(conn, &ps.path, nullptr, buf.data(), buf.size(), &accepted,
                                      NGTCP2_WRITE_DATAGRAM_FLAG_MORE, next_datagram_id, &v, 1, ts);
      // An accepted fragment is already in the packet being built, even if n is WRITE_MORE, so it
      // must be popped before n is examined or it would be sent twice. One that was not accepted
      // stays at the front for a later pass.
      if (accepted != 0) {
        outbox.pop_front();
        next_datagram_id++;
        datagrams_sent++;
      }
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      // Too large for the relay's limit, or the relay takes no datagrams: nothing to wait for.
      if (n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE) {
        outbox.pop_front();
        datagrams_send_dropped++;
        continue;
      }
    } else {
      n = ngtcp2_conn_write_pkt(conn, &ps.path, nullptr, buf.data(), buf.size(), ts);
    }
    if (n < 0) return Fail(static_cast<int>(n));
    // Nothing can be sent now, because there is no data or because congestion control or pacing
    // holds it back. Fragments left over wait in outbox.
    if (n == 0) break;
    group->SendPacket(ps.path, buf.data(), static_cast<size_t>(n));
    sent++;
  }
  // Lets ngtcp2 pace the next burst; the time it picks shows up in the expiry that Run sleeps on.
  ngtcp2_conn_update_pkt_tx_time(conn, ts);
}

// A library or TLS failure: tell the relay, then end.
void Client::Conn::Fail(int rv) {
  // ngtcp2 asks for the connection to be dropped silently, so no close packet goes out.
  if (rv == NGTCP2_ERR_DROP_CONN) return Finish(LibError("quic", rv));
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  // A reason stored by a callback says more than the library's code, so it wins when there is one.
  base::Error why = failure;
  if (rv == NGTCP2_ERR_CRYPTO) {
    // QUIC reports a TLS failure as 0x100 plus the alert number, so alert 42 reaches the relay as
    // 0x12a.
    const uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
    if (!why) why = base::Errorf("tls handshake failed, alert %d", alert);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
    if (!why) why = LibError("quic", rv);
  }
  CloseWith(ccerr, why);
}

// Sends one close packet and does not repeat it. A connection already closing or draining must not
// start another close, so the packet is skipped then. The connection ends here even if no packet
// could be built.
void Client::Conn::CloseWith(const ngtcp2_connection_close_error& ccerr, base::Error why) {
  if (!ngtcp2_conn_is_in_closing_period(conn) && !ngtcp2_conn_is_in_draining_period(conn)) {
    std::array<uint8_t, kPacketBuffer> buf;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn, &ps.path, nullptr, buf.data(),
                                                        buf.size(), &ccerr, Now());
    if (n > 0) group->SendPacket(ps.path, buf.data(), static_cast<size_t>(n));
  }
  Finish(std::move(why));
}

// The one way into kClosed. done stops the I/O thread's work on this connection, while state and
// err inform callers, whose waits in Dial, Hello, Receive and Close end with the notification. The
// first reason is kept.
void Client::Conn::Finish(base::Error why) {
  done = true;
  {
    std::lock_guard lock(mu);
    state = State::kClosed;
    if (!err) err = std::move(why);
  }
  cv.notify_all();
}

// ---- Group -----------------------------------------------------------------------------------

Group::Impl::~Impl() {
  // The thread uses both descriptors, so it is joined before they are closed. For the same reason
  // the last reference to a Group must not be dropped on the I/O thread, which would then join
  // itself. If Start failed there is no thread to stop.
  if (thread.joinable()) {
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    Wake();
    thread.join();
  }
  if (fd >= 0) close(fd);
  if (wake_fd >= 0) close(wake_fd);
}

// The thread is started last, when every field it reads has its value. On an error the destructor
// closes what was opened.
base::Error Group::Impl::Start(const SocketAddress& bind_to) {
  local = bind_to;
  fd = socket(local.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Errorf("udp socket: %s", std::strerror(errno));
  // Larger buffers ride out bursts; a refusal leaves the system's size.
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
  if (bind(fd, local.get(), local.len) != 0) return base::Errorf("bind: %s", std::strerror(errno));
  // Group::Open binds to port 0, so the system picks the port and getsockname writes it into
  // local, from which the QUIC paths are built.
  local.len = sizeof local.storage;
  if (getsockname(fd, local.get(), &local.len) != 0) {
    return base::Errorf("getsockname: %s", std::strerror(errno));
  }
  wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd < 0) return base::Errorf("eventfd: %s", std::strerror(errno));
  Random(reset_secret.data(), reset_secret.size());
  thread = std::thread([this] { Run(); });
  return {};
}

void Group::Impl::Wake() {
  // If the flag is already set, an earlier wake-up is still to be handled and serves this caller
  // too. Work must therefore be queued before Wake is called, never after it.
  if (wake_pending.exchange(true)) return;
  const uint64_t one = 1;
  (void)!write(wake_fd, &one, sizeof one);
}

// Hands the connection over. From here on a caller may use only its guarded fields, its atomics
// and the condition variable.
void Group::Impl::Adopt(std::shared_ptr<Client::Conn> c) {
  {
    std::lock_guard lock(mu);
    adopting.push_back(std::move(c));
  }
  Wake();
}

// Enters the ID in both places, by_cid for routing and cids for the clean-up in Run; Unregister
// has to undo both.
void Group::Impl::Register(Client::Conn* c, const ngtcp2_cid& cid) {
  std::string key = CidKey(cid.data, cid.datalen);
  by_cid[key] = c;
  c->cids.push_back(std::move(key));
}

void Group::Impl::Unregister(Client::Conn* c, const ngtcp2_cid& cid) {
  std::string key = CidKey(cid.data, cid.datalen);
  by_cid.erase(key);
  std::erase(c->cids, key);
}

void Group::Impl::SendPacket(const ngtcp2_path& path, const uint8_t* data, size_t len) {
  // A full socket buffer drops the packet as the network would; QUIC recovers.
  if (sendto(fd, data, len, 0, path.remote.addr, path.remote.addrlen) < 0) {
    send_errors++;
    return;
  }
  packets_sent++;
}

// Stops when the socket is empty or after kReadsPerTurn packets. Packets left in the socket make
// the next ppoll return at once, so they are only delayed by one round of turns.
void Group::Impl::ReadPackets() {
  for (int i = 0; i < kReadsPerTurn; i++) {
    SocketAddress from;
    from.len = sizeof from.storage;
    ssize_t n = recvfrom(fd, receive_buf.data(), receive_buf.size(), 0, from.get(), &from.len);
    if (n < 0) return;
    packets_received++;
    ngtcp2_version_cid vc;
    // Packets that do not parse and those whose ID belongs to no connection here are dropped
    // without an answer.
    if (ngtcp2_pkt_decode_version_cid(&vc, receive_buf.data(), static_cast<size_t>(n), kCidLen) !=
        0) {
      continue;
    }
    auto it = by_cid.find(CidKey(vc.dcid, vc.dcidlen));
    if (it == by_cid.end()) continue;
    // With a wildcard bind this is the wildcard address and not the one the packet arrived on. It
    // has to equal the local address Init put in the path, or ngtcp2 would take the packet for one
    // on a different path.
    ngtcp2_path path{{local.get(), local.len}, {from.get(), from.len}, nullptr};
    // This may finish the connection but does not remove it; Run does that after the loop, so the
    // pointers in by_cid hold while packets are read.
    it->second->Read(path, std::span<const uint8_t>(receive_buf.data(), static_cast<size_t>(n)));
  }
}

// Sleeps until a packet, a wake-up or the earliest timer, then adopts new connections, reads,
// gives each connection a turn and drops the finished ones. Reading before the turns lets
// acknowledgements leave in the same round.
void Group::Impl::Run() {
  for (;;) {
    ngtcp2_tstamp expiry = UINT64_MAX;
    for (auto& c : conns) expiry = std::min(expiry, ngtcp2_conn_get_expiry(c->conn));
    timespec wait{};
    timespec* wait_for = nullptr;
    if (expiry != UINT64_MAX) {
      const ngtcp2_tstamp now = Now();
      // A timer already due gives a zero wait, so ppoll only checks the descriptors. 1.5 seconds
      // becomes tv_sec 1 and tv_nsec 500000000. Without any timer wait_for stays null and the
      // sleep has no limit.
      const uint64_t d = expiry > now ? expiry - now : 0;
      wait.tv_sec = static_cast<time_t>(d / 1'000'000'000);
      wait.tv_nsec = static_cast<long>(d % 1'000'000'000);
      wait_for = &wait;
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    // An interrupted wait reports nothing about the descriptors, so this round handles only queued
    // work and timers.
    if (ppoll(fds, 2, wait_for, nullptr) < 0) fds[0].revents = fds[1].revents = 0;
    if (fds[1].revents & POLLIN) {
      // Reading sets the eventfd's counter back to zero; otherwise every later ppoll would return
      // at once.
      uint64_t v;
      (void)!read(wake_fd, &v, sizeof v);
    }
    // Cleared before the queues are looked at: work queued from now on wakes the next turn.
    wake_pending.store(false);
    {
      std::lock_guard lock(mu);
      if (stop) break;
      for (auto& c : adopting) {
        // Done before the first Turn sends anything, so the relay's first reply already finds its
        // connection.
        Register(c.get(), c->scid);
        conns.push_back(std::move(c));
      }
      adopting.clear();
    }
    if (fds[0].revents & POLLIN) ReadPackets();
    for (auto& c : conns) c->Turn();
    // The IDs leave by_cid before the reference is dropped. A Client may hold the Conn for longer
    // and still read its error and the messages waiting in recv_q.
    std::erase_if(conns, [this](const std::shared_ptr<Client::Conn>& c) {
      if (!c->done) return false;
      for (const std::string& key : c->cids) by_cid.erase(key);
      return true;
    });
  }
  // Only connections whose clients gave up (a dial that timed out) are left.
  std::lock_guard lock(mu);
  // These were never registered and have sent nothing, so no close packet is due. Finish takes the
  // connection's mutex while the group's is held, so no code may lock the two in the opposite
  // order.
  for (auto& c : adopting) c->Finish(ErrGroupClosed);
  for (auto& c : conns) {
    if (c->done) continue;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    c->CloseWith(ccerr, ErrGroupClosed);
  }
}

Group::Group(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete; destroying it stops and joins the thread.
Group::~Group() = default;

base::Result<std::shared_ptr<Group>> Group::Open(const std::string& local_ip) {
  auto local = ParseIP(local_ip, 0);
  if (!local.ok()) return local.error();
  auto impl = std::make_unique<Impl>();
  if (base::Error err = impl->Start(*local)) return base::Errorf("open client socket: %w", err);
  return std::shared_ptr<Group>(new Group(std::move(impl)));
}

TransportStats Group::Stats() const {
  return {impl_->packets_sent.load(), impl_->packets_received.load(), impl_->send_errors.load()};
}

// ---- Client ----------------------------------------------------------------------------------

Client::Client(std::shared_ptr<Group> group, std::shared_ptr<Conn> conn)
    : group_(std::move(group)), conn_(std::move(conn)) {}

// May block for up to kCloseWait if the connection is still open.
Client::~Client() { Close(); }

// Without a group the client gets one of its own in the relay's address family. A group passed in
// must match that family, since its socket was opened for one. Init has to succeed before Adopt,
// because the I/O thread uses the connection from then on.
base::Result<std::unique_ptr<Client>> Client::Dial(const std::string& addr,
                                                   const std::string& fingerprint,
                                                   std::chrono::milliseconds timeout,
                                                   std::shared_ptr<Group> group) {
  auto remote = ParseHostPort(addr);
  if (!remote.ok()) return base::Errorf("dial relay: %w", remote.error());
  auto pin = fleet::ParseFingerprint(fingerprint);
  if (!pin.ok()) return pin.error();
  if (group == nullptr) {
    auto g = Group::Open(remote->family() == AF_INET6 ? "::" : "0.0.0.0");
    if (!g.ok()) return g.error();
    group = *g;
  } else if (group->impl_->local.family() != remote->family()) {
    return base::Errorf("dial relay %s: not of the group socket's address family", addr);
  }
  auto conn = std::make_shared<Conn>();
  if (base::Error err = conn->Init(group->impl_.get(), *remote, *pin, timeout)) {
    return base::Errorf("dial relay %s: %w", addr, err);
  }
  group->impl_->Adopt(conn);
  // The condition is tested before any sleep, so a handshake that ended before this lock was taken
  // is not missed.
  std::unique_lock lock(conn->mu);
  // The library gives up at the same limit; this wait only backs it.
  conn->cv.wait_for(lock, timeout + std::chrono::seconds(1),
                    [&] { return conn->state != Conn::State::kHandshaking; });
  if (conn->state == Conn::State::kClosed)
    return base::Errorf("dial relay %s: %w", addr, conn->err);
  // The caller gets no Client through which to close, so the request is left with the I/O thread,
  // which holds its own reference to the connection.
  if (conn->state == Conn::State::kHandshaking) {
    conn->close_requested = true;
    lock.unlock();
    group->impl_->Wake();
    return base::Errorf("dial relay %s: handshake timed out", addr);
  }
  lock.unlock();
  return std::unique_ptr<Client>(new Client(std::move(group), std::move(conn)));
}

// Passes the encoded frame to the I/O thread and waits for one whole frame in return.
// hello_started is never reset, so after a time-out a second call on the same client is refused.
base::Result<wire::Welcome> Client::Hello(const wire::Hello& hello) {
  base::Result<std::string> frame = wire::BuildFrame(wire::EncodeMessage(hello));
  if (!frame.ok()) return frame.error();
  std::unique_lock lock(conn_->mu);
  if (conn_->hello_started) return ErrHelloSent;
  if (conn_->state == Conn::State::kClosed) return conn_->err;
  conn_->hello_started = true;
  conn_->hello_pending = std::move(*frame);
  lock.unlock();
  group_->impl_->Wake();
  lock.lock();

  // Frame length, or nullopt while the header is incomplete.
  auto frame_length = [&]() -> std::optional<base::Result<size_t>> {
    const std::string& in = conn_->control_in;
    if (in.size() < wire::kFrameHeaderSize) return std::nullopt;
    return wire::ParseFrameLength(std::span<const uint8_t, wire::kFrameHeaderSize>(
        reinterpret_cast<const uint8_t*>(in.data()), wire::kFrameHeaderSize));
  };
  // An invalid length counts as complete, so its error is returned at once instead of after the
  // time-out. A header announcing 100 bytes is complete when those 100 have followed it.
  auto complete = [&] {
    auto len = frame_length();
    return len && (!len->ok() || conn_->control_in.size() >= wire::kFrameHeaderSize + **len);
  };
  if (!conn_->cv.wait_for(lock, kHelloTimeout,
                          [&] { return complete() || conn_->state == Conn::State::kClosed; })) {
    return ErrWelcomeTimeout;
  }
  // The wait also ends on a close, so the frame is checked again: one that arrived whole before
  // the close is still decoded, and an incomplete one gives the reason for the close.
  if (!complete()) return base::Errorf("read welcome: %w", conn_->err);
  base::Result<size_t> len = *frame_length();
  if (!len.ok()) return len.error();
  wire::Welcome w;
  base::Error err = wire::DecodeMessage(
      std::string_view(conn_->control_in).substr(wire::kFrameHeaderSize, *len), &w);
  // Removes this frame alone, even if decoding failed, and keeps any bytes behind it.
  conn_->control_in.erase(0, wire::kFrameHeaderSize + *len);
  if (err) return err;
  return w;
}

// Only queues the fragments, so success says nothing about delivery. They are numbered and queued
// under one lock, which keeps the fragments of two concurrent calls from mixing in send_q.
base::Error Client::Send(uint16_t route, uint64_t peer, std::span<const uint8_t> payload) {
  base::Error err;
  {
    std::lock_guard lock(conn_->mu);
    if (conn_->state == Conn::State::kClosed) return conn_->err;
    err = wire::EachFragment(route, peer, ++conn_->next_message, payload, [&](wire::FramePtr f) {
      // The oldest fragment may belong to an earlier message or, for a very large payload, to this
      // one; the message that loses it cannot be rebuilt.
      if (conn_->send_q.size() >= kSendQueueLimit) {
        conn_->send_q.pop_front();
        conn_->datagrams_send_dropped++;
      }
      conn_->send_q.push_back(std::move(f));
    });
  }
  if (!err) group_->impl_->Wake();
  return err;
}

// Messages queued before a close are still handed out. Once the queue is empty on a closed
// connection, nullopt comes back without a wait.
std::optional<Message> Client::Receive(std::chrono::milliseconds timeout) {
  std::unique_lock lock(conn_->mu);
  conn_->cv.wait_for(lock, timeout, [&] {
    return !conn_->recv_q.empty() || conn_->state == Conn::State::kClosed;
  });
  if (conn_->recv_q.empty()) return std::nullopt;
  Message m = std::move(conn_->recv_q.front());
  conn_->recv_q.pop_front();
  return m;
}

// Asks the I/O thread for the close and waits for it, but no longer than kCloseWait. On a closed
// connection it returns at once, so calling it again does no harm.
void Client::Close() {
  {
    std::lock_guard lock(conn_->mu);
    if (conn_->state == Conn::State::kClosed) return;
    conn_->close_requested = true;
  }
  group_->impl_->Wake();
  std::unique_lock lock(conn_->mu);
  conn_->cv.wait_for(lock, kCloseWait, [&] { return conn_->state == Conn::State::kClosed; });
}

// Empty while the connection runs, afterwards the first reason it ended.
base::Error Client::Err() const {
  std::lock_guard lock(conn_->mu);
  return conn_->err;
}

// Each counter is read by itself, so under traffic the values need not belong to the same instant.
ConnectionStats Client::Stats() const {
  return {conn_->datagrams_sent.load(), conn_->datagrams_send_dropped.load(),
          conn_->datagrams_received.load(), conn_->datagrams_receive_dropped.load(),
          conn_->datagrams_lost.load()};
}

// Counts for the whole group, so clients that share one report the same numbers.
TransportStats Client::TransportStats() const { return group_->Stats(); }

}  // namespace pellmora::rfchost

// Internal types of the QUIC package; included only by its own .cc files.
#ifndef PELLMORA_INTERNAL_QUIC_INTERNAL_H_
#define PELLMORA_INTERNAL_QUIC_INTERNAL_H_

#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/base/asio_context.h"
#include "internal/quic/quic.h"

namespace pellmora::quic::internal {

namespace asio = boost::asio;

using Tstamp = uint64_t;

inline Tstamp Now() {
  return static_cast<Tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count());
}
inline std::chrono::steady_clock::time_point ToTimePoint(Tstamp ts) {
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ts));
}

constexpr size_t kCidLen = 16;
constexpr size_t kMaxPacket = 1200;
// The unit the congestion controller counts its window in. This library (0.12.1; later versions
// use the smoothed round trip) stops the window growing at 2.89 times the larger of the initial
// window and the delivery rate times the *smallest* round trip seen. On a short path that
// smallest round trip is tens of microseconds while a busy host stalls the other end for
// milliseconds, so with 1,452-byte segments the window stayed at 42 KB: a 1.4 ms stall's worth
// at 30 MB/s, after which the datagrams queued behind it drained too slowly and the queue
// dropped them (0.6-3.4 % lost at 30,000 each way through one room, none with this unit). The
// price: the initial window and the floor a loss can cut the window to are two segments, 128 KB,
// and the window grows by about a segment per round trip. A game's datagrams, which the game does
// not slow down for anyone, are not held back here below that; above it the window still backs
// off on loss.
constexpr size_t kCongestionSegment = 65527;
constexpr uint64_t kMaxDatagramFrame = 1200;
constexpr size_t kDatagramSlot = 1200;
// Packets per segmented message: the segments must fit in one 64 KiB UDP datagram.
constexpr size_t kMaxBatch = 48;
// What one turn of the transport's loop gathers before sending it all in one system call: bytes
// (room for several connections' full bursts) and messages.
constexpr size_t kTurnBytes = 8 * kMaxBatch * kMaxPacket;
constexpr size_t kTurnMessages = 64;
// Receive calls and packets per wake-up before the writes (and the readers) get their turn.
constexpr int kReadBatch = 64;
constexpr size_t kReadPackets = 256;
// Datagrams one receive call takes; each slot holds a coalesced run of packets.
constexpr size_t kReadSlots = 8;
constexpr size_t kReadSlot = 65536 + 1024;
// How long an acknowledgement may wait for a packet of ours to ride on: about two of the gaps
// between our datagram or stream packets, so a game's replies, a few milliseconds apart, carry
// the acknowledgements of what arrived in between; within these bounds, the upper one well
// under the max_ack_delay we announce (the library's default, 25 ms). Packets carrying data
// read before it goes anyway: what the peer's congestion window must hold meanwhile; more while
// our own packets flow too (a game's both ways), whose next one is due within the hold.
constexpr Tstamp kAckHoldMin = 250'000;
constexpr Tstamp kAckHoldMax = 10'000'000;
constexpr uint32_t kAckEvery = 2;
constexpr uint32_t kAckEveryRiding = 4;
// How late the transport's one timer may fire: while packets keep coming, the end of each turn
// runs what is due; the timer is for a transport that went quiet, and moving it is a system call.
constexpr Tstamp kQuietSlack = 750'000;
// Bytes a stream may hold queued but unacknowledged before Write waits.
constexpr size_t kSendBufferCap = 1 << 20;
// Largest chunk one Write call queues at a time.
constexpr size_t kWriteChunk = 64 * 1024;
// Longest wait for unacknowledged stream data before a requested close is sent.
constexpr Tstamp kCloseLinger = 1'000'000'000;

// "quic: operation canceled": an Asio cancellation ended a wait.
extern const base::Error ErrOpCanceled;

// One suspended operation, completed once: its handler then runs on its own executor.
template <typename T>
struct Op {
  bool done = false;
  virtual ~Op() = default;

  // The caller holds the owner's lock.
  void Complete(T value) {
    if (done) return;
    done = true;
    Fire(std::move(value));
  }
  // Marks the operation done, under the owner's lock, for a CompleteHere after it; false when
  // it already was.
  bool Claim() {
    if (done) return false;
    done = true;
    return true;
  }
  // Completes a claimed operation, running its handler at once when called on the handler's
  // executor. The caller holds no lock: the handler may call back into the owner.
  void CompleteHere(T value) { FireHere(std::move(value)); }

 protected:
  virtual void Fire(T value) = 0;
  virtual void FireHere(T value) { Fire(std::move(value)); }
};

template <typename T>
using OpPtr = std::shared_ptr<Op<T>>;

// An operation completed by posting its Asio handler, with the value, to the handler's executor.
template <typename T, typename H>
class HandlerOp final : public Op<T> {
 public:
  using Executor = asio::associated_executor_t<H, asio::system_executor>;
  HandlerOp(H&& h, Executor ex, asio::cancellation_slot slot)
      : handler_(std::move(h)), ex_(std::move(ex)), slot_(slot) {}

 private:
  void Fire(T v) override {
    asio::post(ex_, [h = std::move(*handler_), slot = slot_, v = std::move(v)]() mutable {
      // The slot belongs to the waiting coroutine: clear it on its own executor.
      if (slot.is_connected()) slot.clear();
      std::move(h)(std::move(v));
    });
    handler_.reset();
  }
  void FireHere(T v) override {
    asio::dispatch(ex_, [h = std::move(*handler_), slot = slot_, v = std::move(v)]() mutable {
      if (slot.is_connected()) slot.clear();
      std::move(h)(std::move(v));
    });
    handler_.reset();
  }

  std::optional<H> handler_;
  Executor ex_;
  asio::cancellation_slot slot_;
};

// Wraps an Asio completion handler; its Asio cancellation runs cancel(op) under mu and completes
// the operation with ErrOpCanceled. The operation comes from the thread's recycled memory, so a
// wait in a steady loop allocates nothing.
template <typename T, typename Handler, typename Cancel>
OpPtr<T> MakeOp(Handler&& handler, std::mutex& mu, Cancel cancel) {
  using H = std::decay_t<Handler>;
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto ex = asio::get_associated_executor(handler, asio::system_executor());
  OpPtr<T> op =
      std::allocate_shared<HandlerOp<T, H>>(asio::recycling_allocator<HandlerOp<T, H>>(),
                                            H(std::forward<Handler>(handler)), std::move(ex), slot);
  if (slot.is_connected()) {
    std::weak_ptr<Op<T>> weak = op;
    slot.assign([weak, &mu, cancel](asio::cancellation_type) mutable {
      auto o = weak.lock();
      if (!o) return;
      std::lock_guard lock(mu);
      if (o->done) return;
      cancel(o.get());
      o->Complete(T(ErrOpCanceled));
    });
  }
  return op;
}

// Slots of datagram payloads, allocated as the queue first grows (so idle connections stay
// small) and never again once it has reached its bound.
class DatagramRing {
 public:
  explicit DatagramRing(size_t cap) : cap_(cap) {}
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  bool full() const { return count_ == cap_; }
  // Appends; the caller checks full() first.
  void Push(const uint8_t* p, size_t n) {
    if (count_ == slots_) Grow();
    size_t i = (head_ + count_) % slots_;
    std::memcpy(&data_[i * kDatagramSlot], p, n);
    lens_[i] = static_cast<uint16_t>(n);
    ++count_;
  }
  const uint8_t* FrontData() const { return &data_[head_ * kDatagramSlot]; }
  size_t FrontSize() const { return lens_[head_]; }
  void Pop() {
    head_ = (head_ + 1) % slots_;
    --count_;
  }
  // Moves the front datagram into buf and returns its size; one too long for buf is dropped
  // with ErrDatagramBufferTooSmall. The caller checks empty() first.
  base::Result<size_t> PopInto(std::span<uint8_t> buf) {
    size_t n = FrontSize();
    if (n <= buf.size()) std::memcpy(buf.data(), FrontData(), n);
    Pop();
    if (n > buf.size()) return ErrDatagramBufferTooSmall;
    return n;
  }

 private:
  void Grow() {
    size_t n = std::min(cap_, std::max<size_t>(8, slots_ * 2));
    // Not zeroed: a grown ring's fresh pages are first touched by the datagrams that fill them,
    // a few at a time, instead of all at once by the push that grows it (a full ring is 1.2 MB;
    // where a page fault costs tens of microseconds, zeroing it stalled the transport's thread
    // for milliseconds).
    auto data = std::make_unique_for_overwrite<uint8_t[]>(n * kDatagramSlot);
    auto lens = std::make_unique_for_overwrite<uint16_t[]>(n);
    for (size_t k = 0; k < count_; ++k) {
      size_t i = (head_ + k) % slots_;
      std::memcpy(&data[k * kDatagramSlot], &data_[i * kDatagramSlot], lens_[i]);
      lens[k] = lens_[i];
    }
    data_ = std::move(data);
    lens_ = std::move(lens);
    slots_ = n;
    head_ = 0;
  }

  size_t cap_;
  size_t slots_ = 0;
  std::unique_ptr<uint8_t[]> data_;
  std::unique_ptr<uint16_t[]> lens_;
  size_t head_ = 0;
  size_t count_ = 0;
};

// Growable byte ring for received stream data (bounded by the flow-control window).
class ByteRing {
 public:
  size_t size() const { return size_; }
  void Append(const uint8_t* p, size_t n);
  size_t Take(uint8_t* out, size_t n);
  void Clear() {
    head_ = 0;
    size_ = 0;
  }

 private:
  std::vector<uint8_t> buf_;
  size_t head_ = 0;
  size_t size_ = 0;
};

struct CidKey {
  uint8_t len = 0;
  std::array<uint8_t, NGTCP2_MAX_CIDLEN> data{};
  CidKey() = default;
  CidKey(const uint8_t* p, size_t n) : len(static_cast<uint8_t>(n)) {
    std::memcpy(data.data(), p, n);
  }
  explicit CidKey(const ngtcp2_cid& c) : CidKey(c.data, c.datalen) {}
  bool operator==(const CidKey& o) const {
    return len == o.len && std::memcmp(data.data(), o.data.data(), len) == 0;
  }
};
struct CidHash {
  size_t operator()(const CidKey& k) const {
    size_t h;
    std::memcpy(&h, k.data.data(), sizeof h);  // random bytes: any slice is a good hash
    return h ^ k.len;
  }
};

class TransportImpl;
class ListenerImpl;
class ConnImpl;

// The slot of a connection that has no entry in its transport's expiry queue.
constexpr size_t kNoExpirySlot = SIZE_MAX;

// Resolved settings with defaults applied.
struct Settings {
  std::string alpn;
  Tstamp handshake_timeout;
  Tstamp idle_timeout;
  Tstamp keep_alive;
  Tstamp initial_rtt;
  uint64_t stream_window;
  uint64_t conn_window;
  uint64_t max_incoming_streams;
  bool datagrams;
  size_t dgram_recv_queue;
  size_t dgram_send_queue;
};
Settings Resolve(const Config& c);

class StreamImpl {
 public:
  StreamImpl(ConnImpl* conn, std::shared_ptr<ConnImpl> owner, int64_t id);
  ~StreamImpl();

  ConnImpl* conn;  // the owner below keeps it alive
  std::shared_ptr<ConnImpl> owner;
  const int64_t id;

  // Everything below is guarded by conn->mu.
  // Receive side.
  ByteRing recv;
  bool recv_fin = false;  // the peer's FIN arrived (all data in recv)
  base::Error read_err;   // reset by the peer or CancelRead
  uint64_t credit = 0;    // bytes read but not yet given back to flow control
  bool cancel_read_pending = false;
  uint64_t cancel_read_code = 0;
  OpPtr<base::Result<size_t>> reader;
  std::span<uint8_t> reader_buf;
  base::Clock::time_point read_deadline{};

  // Send side: chunks stay unchanged until acknowledged.
  std::deque<std::vector<uint8_t>> chunks;
  uint64_t base_offset = 0;  // stream offset of chunks.front()[0]
  uint64_t sent_offset = 0;  // next offset to hand to the transport
  uint64_t end_offset = 0;   // offset after the last queued byte
  uint64_t acked_offset = 0;
  bool fin_queued = false;  // CloseWrite called
  bool fin_sent = false;
  bool write_done = false;  // no more writes: FIN queued, reset, stopped or closed
  base::Error write_err;    // StreamError after reset or the peer's STOP_SENDING
  bool cancel_write_pending = false;
  uint64_t cancel_write_code = 0;
  bool closed = false;  // the transport dropped the stream
  // The peer sent STOP_SENDING; its code comes with the stream's close, waited for until
  // stop_deadline.
  bool peer_stopped = false;
  base::Clock::time_point stop_deadline{};
  OpPtr<base::Error> writer;
  base::Clock::time_point write_deadline{};

  bool dirty = false;  // listed in conn->dirty
  bool rearm = false;  // deadline timers need re-arming

  // Transport-thread only.
  bool send_listed = false;  // in conn->send_ready
  size_t losses_seen = 0;    // the library's count of our packets of it lost, at the last look
  bool blocked = false;      // flow-control blocked
  bool read_shut = false, write_shut = false;
  std::unique_ptr<asio::steady_timer> read_timer, write_timer;

  base::Context ctx;
  base::CancelFunc cancel_ctx;
  base::CancelFunc ctx_cancel_handle() const { return cancel_ctx; }
};

class ConnImpl : public std::enable_shared_from_this<ConnImpl> {
 public:
  enum class Phase { kHandshake, kOpen, kLinger, kClosing, kDraining, kDead };

  ConnImpl(TransportImpl* tr, bool server, const Settings& s);
  ~ConnImpl();

  // ---- Transport thread ----
  TransportImpl* tr;
  std::weak_ptr<TransportImpl> tr_weak;
  const bool server;
  const Settings settings;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  gnutls_certificate_credentials_t client_cred = nullptr;
  ngtcp2_crypto_conn_ref conn_ref{};
  sockaddr_storage remote_sa{};
  socklen_t remote_salen = 0;
  ngtcp2_path path{};
  Phase phase = Phase::kHandshake;
  // When the transport's expiry queue runs OnTimer for us next (Arm), and where our entry is in
  // it; UINT64_MAX and kNoExpirySlot: not queued.
  Tstamp armed = UINT64_MAX;
  size_t expiry_slot = kNoExpirySlot;
  std::vector<CidKey> cids;
  std::array<uint8_t, 32> reset_secret{};  // seeds the reset tokens of our connection IDs
  std::shared_ptr<ListenerImpl> listener;  // server, until handed to Accept
  PeerVerifier verifier;
  base::Error verify_err;
  bool handshake_done_event = false;
  bool try_open = false;
  bool in_touched = false;
  bool write_listed = false;  // in tr->write_list
  // Packets read since the last write (counted counts those already in stats), those of them
  // that carried stream data or datagrams, and until when the acknowledgement they are owed may
  // wait; 0: none held. The hold started with the read of ack_owed_since, and ack_timer_run says
  // the library's own timer for that acknowledgement has run (OnTimer).
  uint32_t unanswered = 0;
  uint32_t counted = 0;
  uint32_t carried = 0;
  Tstamp ack_hold_until = 0;
  Tstamp ack_owed_since = 0;
  bool ack_timer_run = false;
  // Data frames the library has handed us (callbacks), so OnPacket tells a packet that carried
  // data from one with acknowledgements alone.
  uint64_t payload_frames = 0;
  // When our last packet carrying a datagram or stream data left, and the smoothed gap between
  // such packets: how long an acknowledgement waits for the next (AckHold).
  Tstamp payload_sent = 0;
  Tstamp payload_gap = kAckHoldMax;
  OpPtr<base::Result<Connection>> dial_op;  // client, until the handshake completes
  base::Context dial_ctx;

  // What the connection has to send, by kind (transport thread).
  struct Tx {
    // Streams with data or a FIN to write, taken in turn: one packet each, then the next.
    std::deque<StreamImpl*> streams;
    struct Datagrams {
      DatagramRing local{64};  // taken from send_q in one lock per write, sent from here
      uint64_t id = 0;         // the library's id of the last datagram handed to it
      bool probing = false;    // short keep-alive while datagrams wait for window room
    } datagrams;
    // Empty STREAM frames that keep the probe timer armed under a flight of datagrams
    // (WriteAnchor says why).
    struct Anchor {
      std::optional<int64_t> stream;  // the stream that carries them
      bool look = true;               // choose the stream again before the next anchor
      uint64_t unanchored = 0;        // bytes of datagram packets sent since the last anchor
    } anchor;
  } tx;

  // The end of the connection (transport thread).
  struct Close {
    // End of the linger (kLinger), or of the closing or draining period: 3 probe time-outs, or
    // the period the close asked for when longer (close_answer).
    Tstamp deadline = 0;
    Tstamp last_sent = 0;         // when packet last went out
    std::vector<uint8_t> packet;  // our CONNECTION_CLOSE, repeated to what still arrives
  } close;

  // ---- Shared, guarded by mu ----
  mutable std::mutex mu;
  base::Error close_err;
  bool close_requested = false;
  uint64_t close_code = 0;
  std::string close_reason;
  Tstamp close_answer = 0;  // the closing period asked for with the close (0: the default)
  std::atomic<bool> terminated{false};  // the transport thread dropped it: no more kicks
  std::unordered_map<int64_t, std::shared_ptr<StreamImpl>> streams;
  std::deque<std::shared_ptr<StreamImpl>> incoming;
  std::deque<OpPtr<base::Result<Stream>>> accept_ops;
  std::deque<OpPtr<base::Result<Stream>>> open_ops;
  DatagramRing recv_q;
  DatagramRing send_q;
  OpPtr<base::Result<size_t>> dgram_op;
  std::span<uint8_t> dgram_buf;
  // The datagram reader's context registration, kept between its waits.
  std::unique_ptr<base::ContextCancelCache> dgram_cancel;
  std::vector<std::shared_ptr<StreamImpl>> dirty;
  bool datagrams_supported = false;
  size_t max_datagram = 0;
  std::string alpn;
  Address remote, local;
  ConnectionStats stats;

  std::atomic<bool> kick_posted{false};
  base::Context ctx;
  base::CancelFunc cancel_ctx;

  // Schedules OnKick on the transport thread (coalesced). Any thread; never under mu.
  void Kick();
  // OnKick now when on the transport thread (outside its own handlers' calls), else Kick.
  void Flush();
  // Writes packets at the end of the transport's turn (transport thread): whatever the turn's
  // handlers queue meanwhile, and the acknowledgements its reads owe, leave together.
  void RequestWrite();
  // After a read of the transport's socket brought packets for this connection: wakes the
  // datagram reader and writes at the end of the turn, or holds the acknowledgement (transport
  // thread).
  void OnReadDone(Tstamp ts);
  // How long an acknowledgement may wait now for a packet of ours to ride on.
  Tstamp AckHold(Tstamp ts) const;
  // When the library wants the held acknowledgement sent (its delay timer's expiry).
  Tstamp AckDue(const ngtcp2_conn_stat& st);
  // Whether the library found stream data of ours lost since the last look: its resend is due.
  // The caller holds mu.
  bool StreamDataLostLocked();

  // Transport-thread operations.
  base::Error InitClient(const Address& remote_addr, const ClientConfig& cfg);
  base::Error InitServer(const ngtcp2_pkt_hd& hd, const ngtcp2_cid& odcid,
                         std::shared_ptr<ListenerImpl> l);
  void OnPacket(const uint8_t* data, size_t len, Tstamp ts);
  void OnKick();
  void OnTimer();
  void WritePackets(Tstamp ts);
  void Arm();
  // Ends the connection with err as its close reason; wakes every waiter.
  void Finish(const base::Error& err);
  // Writes a CONNECTION_CLOSE for ccerr and enters the closing period: 3 probe time-outs, or
  // answer_for when longer, which keeps only the close (FreeOpenState).
  void CloseWith(const ngtcp2_connection_close_error& ccerr, const base::Error& err, Tstamp ts,
                 Tstamp answer_for = 0);
  void CloseWithLibError(int liberr, Tstamp ts);
  // Drops the connection from the transport and frees the QUIC and TLS state.
  void Remove();
  // Frees what only a connection that still exchanges data needs: the transport's hold on the
  // streams, their timers, the QUIC and TLS state. A closing period needs none of it: its saved
  // close and connection IDs answer what still arrives.
  void FreeOpenState();
  void ProcessEvents(Tstamp ts);
  void ProcessOpens();
  void ApplyStreamWork();
  bool HasUnackedData();
  void StartAppClose(Tstamp ts);
  void SendAppClose(Tstamp ts);
  void ArmStreamTimers(const std::shared_ptr<StreamImpl>& s);
  // What one WritePackets gathers for its bookkeeping after the writes.
  struct WriteTally {
    size_t total = 0;      // packets written
    bool payload = false;  // one carried a datagram or stream data
    uint64_t dgrams_sent = 0, dgrams_dropped = 0;
    uint64_t anchor_gap = 0;  // datagram bytes between anchors
    std::vector<base::CancelFunc> stopped;
    std::vector<std::shared_ptr<StreamImpl>> stop_timers;
  };
  // The packet WriteOne builds at dest; the library leaves it open for more frames when a call
  // returns NGTCP2_ERR_WRITE_MORE.
  struct OpenPacket {
    ngtcp2_path* path;
    uint8_t* dest;  // kMaxPacket bytes
    ngtcp2_pkt_info pi{};
    bool building = false;     // open after NGTCP2_ERR_WRITE_MORE
    bool datagrams = false;    // carries datagrams
    bool stream_data = false;  // carries stream data
    bool anchored = false;     // carries an anchor
  };
  // Moves the datagrams queued by other threads to tx.datagrams, in one lock.
  void TakeQueuedDatagrams();
  // Writes one packet at dest (kMaxPacket bytes): stream data first, then datagrams (with an
  // anchor now and then), else what the library has due (acknowledgements, control frames,
  // probes). Returns its length, 0 when nothing more is due or fits, or the library's error.
  ngtcp2_ssize WriteOne(ngtcp2_path* ps, uint8_t* dest, Tstamp ts, WriteTally& w);
  // WriteOne's steps: each returns the packet's length or the library's error, or nullopt when
  // the packet stays open for more frames or the next step is due.
  std::optional<ngtcp2_ssize> WriteStreamFrames(OpenPacket& p, Tstamp ts, WriteTally& w);
  std::optional<ngtcp2_ssize> WriteDatagramFrames(OpenPacket& p, Tstamp ts, WriteTally& w);
  // The library took len bytes of s (and its FIN when flags carry it): the next stream's turn.
  void StreamWritten(StreamImpl* s, uint64_t len, uint32_t flags);
  // s cannot be written (why: flow-control blocked, stopped by the peer, or gone): off the list,
  // and its writer learns why.
  void StreamUnwritable(StreamImpl* s, ngtcp2_ssize why, WriteTally& w);
  // Counters, stream timers and contexts of the writes; a full burst asks for another turn.
  void AfterWrite(Tstamp ts, WriteTally& w, size_t burst);
  void ProbeWhileStarved();
  // Writes an empty STREAM frame (flags: NGTCP2_WRITE_STREAM_FLAG_*) at dest; 0 when no stream
  // can carry one, else what the library returned.
  ngtcp2_ssize WriteAnchor(ngtcp2_path* path, uint8_t* dest, uint32_t flags, Tstamp ts);
  // An open bidirectional stream that may still carry anchors, if any.
  std::optional<int64_t> AnchorStream();
  // After a probe time-out: the probes themselves are anchors, so the timer stays armed.
  void SendAnchorProbes(Tstamp ts);

  // Callback targets.
  int OnStreamData(uint32_t flags, int64_t id, const uint8_t* data, size_t len);
  int OnStreamOpen(int64_t id);
  int OnStreamClose(uint32_t flags, int64_t id, uint64_t code);
  int OnStreamReset(int64_t id, uint64_t code);
  int OnAcked(int64_t id, uint64_t offset, uint64_t len);
  int OnDatagram(const uint8_t* data, size_t len);
  // Hands a queued datagram to the waiting reader, if any (transport thread).
  void WakeDatagramReader();
  int OnNewCid(ngtcp2_cid* cid, uint8_t* token, size_t cidlen);
  int OnRemoveCid(const ngtcp2_cid* cid);
  int OnHandshakeCompleted();

  std::shared_ptr<StreamImpl> NewStream(int64_t id);  // under mu
};

class ListenerImpl : public std::enable_shared_from_this<ListenerImpl> {
 public:
  ListenerImpl(std::weak_ptr<TransportImpl> tr, ServerConfig cfg, Settings s);
  ~ListenerImpl();
  std::weak_ptr<TransportImpl> tr;
  const ServerConfig cfg;
  const Settings settings;
  Tstamp token_lifetime;
  size_t queue_cap;
  gnutls_certificate_credentials_t cred = nullptr;
  Address addr;
  // Derived from the private key: the same after a restart with the same key.
  std::array<uint8_t, 32> reset_secret{};

  std::mutex mu;
  bool closed = false;
  std::deque<std::shared_ptr<ConnImpl>> ready;
  std::deque<OpPtr<base::Result<Connection>>> ops;
  std::atomic<uint64_t> retries{0}, invalid_tokens{0}, failed{0}, refused{0};

  // Hands a connection whose handshake completed to Accept; false when refused.
  bool Offer(const std::shared_ptr<ConnImpl>& c);
  void Close();
};

// When each connection wants OnTimer next, earliest first, for a transport's one timer: a binary
// heap with at most one entry per connection, which the connection's slot (expiry_slot) leads to,
// so a new time moves the entry in place. An entry holds its connection until dropped; Remove
// drops it, so a connection that ends leaves nothing here. Transport thread only.
class ExpiryQueue {
 public:
  bool empty() const { return heap_.empty(); }
  size_t size() const { return heap_.size(); }
  // The first entry's time; UINT64_MAX when there is none.
  Tstamp First() const { return heap_.empty() ? UINT64_MAX : heap_.front().when; }
  // Queues c for when, or moves its entry there; UINT64_MAX drops its entry.
  void Set(ConnImpl* c, Tstamp when);
  // Takes the first entry out; the queue must not be empty.
  std::shared_ptr<ConnImpl> Pop();
  void Clear();

 private:
  friend class pellmora::quic::QuicPeer;
  struct Entry {
    Tstamp when;
    std::shared_ptr<ConnImpl> conn;
  };
  void Drop(size_t i);
  // Moves the entry at i toward the front, or toward the back, to where its time belongs.
  void Up(size_t i);
  void Down(size_t i);
  void Put(size_t i, Entry e);

  std::vector<Entry> heap_;
};

class TransportImpl : public std::enable_shared_from_this<TransportImpl> {
 public:
  explicit TransportImpl(const TransportOptions& opts);
  ~TransportImpl();

  base::Error Open(const Address& local);
  void Close();

  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work;
  asio::ip::udp::socket sock;
  asio::steady_timer close_timer;   // Close's wait for connections still sending their close
  asio::steady_timer expiry_timer;  // wakes a quiet transport for the first expiry
  std::thread thread;
  TransportOptions opts;
  Address local;
  sockaddr_storage local_sa{};
  socklen_t local_salen = 0;
  std::array<uint8_t, 32> secret{};
  std::atomic<bool> gso{false};
  std::atomic<bool> gro{false};

  std::mutex mu;  // guards closed and listener
  bool closed = false;
  std::shared_ptr<ListenerImpl> listener;

  // Transport thread only.
  std::unordered_map<CidKey, std::shared_ptr<ConnImpl>, CidHash> conns;
  std::vector<uint8_t> rbuf;
  std::vector<std::shared_ptr<ConnImpl>> touched;
  // Connections that write at the end of the turn.
  std::vector<std::shared_ptr<ConnImpl>> write_list;
  // When each connection's library, linger, close or held acknowledgement wants OnTimer next.
  ExpiryQueue expiries;
  Tstamp timer_at = UINT64_MAX;  // when expiry_timer fires; UINT64_MAX: not armed
  // Packets of the turn, sent together by SendQueued: out holds them, each message a run of
  // equal-sized packets (segmented) or one packet, to its own address.
  struct OutMessage {
    size_t offset;
    size_t len;
    size_t seg;  // segment size when len holds several packets, else 0
    sockaddr_storage to;
    socklen_t tolen;
  };
  std::vector<uint8_t> out;
  size_t out_len = 0;
  std::vector<OutMessage> out_msgs;
  // Stateless resets allowed now (refilled over time; bounded so a flood cannot double itself).
  double reset_tokens = 0;
  Tstamp reset_refill = 0;

  std::atomic<uint64_t> turns{0};
  std::atomic<uint64_t> packets_sent{0}, packets_received{0}, send_calls{0}, receive_calls{0},
      send_errors{0}, resets_sent{0};

  std::vector<std::shared_ptr<ConnImpl>> AllConns() const;
  // The I/O thread: each turn runs one handler, then EndTurn.
  void RunLoop();
  // Runs the expiries that are due, then writes for every connection that asked (RequestWrite),
  // then sends what the turn gathered, and arms the timer for the next expiry.
  void EndTurn();
  // Runs OnTimer for each connection whose armed time has come by ts.
  void RunExpiries(Tstamp ts);
  // Keeps expiry_timer at the first expiry (plus kQuietSlack), moving it only to fire earlier.
  void ArmExpiryTimer();
  // Room for need bytes (at most kTurnBytes) at out[out_len]; sends what is queued first when
  // it does not fit.
  uint8_t* OutSpace(size_t need);
  // Queues out[offset, offset + len) for sa: one packet, or several of seg bytes (the last may
  // be shorter). The bytes must have been written at OutSpace's pointer.
  void Queue(size_t offset, size_t len, size_t seg, const sockaddr* sa, socklen_t salen);
  // Sends every queued message, in one system call where the kernel takes them.
  void SendQueued();
  // Close's last steps on the I/O thread: requested closes go out once their stream data has
  // been acknowledged or its linger has run out; then every connection and the socket are dropped.
  void CloseWhenSent();
  void StartRead();
  void OnReadable();
  void OnDatagram(const uint8_t* data, size_t len, const sockaddr* sa, socklen_t salen, Tstamp ts);
  void Accept(const uint8_t* data, size_t len, const sockaddr* sa, socklen_t salen, Tstamp ts);
  // A short-header packet for no connection of ours: a server answers with a stateless reset; a
  // client lets its connections to that address check whether it is one.
  void OnUnknown(const uint8_t* data, size_t len, const ngtcp2_version_cid* vc, const sockaddr* sa,
                 socklen_t salen, Tstamp ts);
  void Touch(const std::shared_ptr<ConnImpl>& c);
  // Queues a copy of data for sa (one packet, or segments of seg bytes) with the turn's packets.
  void SendTo(const uint8_t* data, size_t len, const sockaddr* sa, socklen_t salen, size_t seg);
  void Register(const CidKey& k, const std::shared_ptr<ConnImpl>& c);
  void Unregister(const CidKey& k);
  std::shared_ptr<ListenerImpl> GetListener();
};

// TLS set-up (tls.cc).
base::Error SetupServerTls(ConnImpl* c, ListenerImpl* l);
base::Error SetupClientTls(ConnImpl* c, const std::string& alpn);
base::Error TlsError(const char* what, int rv);

}  // namespace pellmora::quic::internal

#endif  // PELLMORA_INTERNAL_QUIC_INTERNAL_H_

// QUIC transport: listener, connections, bidirectional streams and unreliable datagrams over one
// UDP socket, with TLS 1.3 and ALPN.
//
// A Transport owns one UDP socket and one I/O thread that runs every connection on that socket.
// The handles below (Listener, Connection, Stream) are cheap, copyable and thread-safe; their
// waiting operations are Asio coroutines that complete on the caller's executor and honour both
// a Context and Asio per-operation cancellation. They take contexts and settings by value, so a
// task may be started now and awaited later; buffers (spans) must outlive the await. Nothing of
// the QUIC or TLS library shows here.
#ifndef PELLMORA_INTERNAL_QUIC_QUIC_H_
#define PELLMORA_INTERNAL_QUIC_QUIC_H_

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace pellmora::quic {

template <typename T>
using Task = boost::asio::awaitable<T>;

class QuicPeer;

namespace internal {
class TransportImpl;
class ListenerImpl;
class ConnImpl;
class StreamImpl;
}  // namespace internal

// ---- Errors ----------------------------------------------------------------------------------

// "quic: transport closed": the transport (socket) under the connection or listener was closed.
extern const base::Error ErrTransportClosed;
// "quic: listener closed": Accept on a closed listener.
extern const base::Error ErrListenerClosed;
// "quic: deadline exceeded": a stream read or write passed its deadline. The stream stays usable.
extern const base::Error ErrStreamDeadline;
// "quic: datagram too large": SendDatagram with more bytes than MaxDatagramSize().
extern const base::Error ErrDatagramTooLarge;
// "quic: peer does not accept datagrams".
extern const base::Error ErrDatagramsUnsupported;
// "quic: datagram larger than the buffer": a received datagram did not fit and was dropped; the
// next one may be read.
extern const base::Error ErrDatagramBufferTooSmall;
// "quic: write on a stream whose send side is closed" (after CloseWrite or CancelWrite).
extern const base::Error ErrStreamClosed;

// The connection ended because nothing was heard from the peer for the idle time-out.
class IdleTimeoutError : public base::ErrorDetail {
 public:
  std::string Message() const override { return "timeout: no recent network activity"; }
};

// The handshake did not complete within the handshake time limit.
class HandshakeTimeoutError : public base::ErrorDetail {
 public:
  std::string Message() const override { return "timeout: handshake did not complete in time"; }
};

// The connection was closed with an application close (CONNECTION_CLOSE 0x1d).
class ApplicationError : public base::ErrorDetail {
 public:
  ApplicationError(uint64_t code, std::string reason, bool remote)
      : code_(code), reason_(std::move(reason)), remote_(remote) {}
  std::string Message() const override;
  uint64_t code() const { return code_; }
  const std::string& reason() const { return reason_; }
  // True when the peer sent the close; false when this side closed.
  bool remote() const { return remote_; }

 private:
  uint64_t code_;
  std::string reason_;
  bool remote_;
};

// The connection was closed with a transport error (including TLS alerts, 0x100 + alert) or a
// stateless reset.
class TransportError : public base::ErrorDetail {
 public:
  TransportError(uint64_t code, std::string reason, bool remote, bool stateless_reset = false)
      : code_(code), reason_(std::move(reason)), remote_(remote), reset_(stateless_reset) {}
  std::string Message() const override;
  uint64_t code() const { return code_; }
  const std::string& reason() const { return reason_; }
  bool remote() const { return remote_; }
  // True when the peer answered with a stateless reset: it no longer knows the connection (a
  // restarted server, say).
  bool stateless_reset() const { return reset_; }

 private:
  uint64_t code_;
  std::string reason_;
  bool remote_;
  bool reset_;
};

// A stream side was cancelled: by the peer (RESET_STREAM on our read side, STOP_SENDING on our
// write side) or locally (CancelRead / CancelWrite), with the application code.
class StreamError : public base::ErrorDetail {
 public:
  StreamError(int64_t stream_id, uint64_t code, bool remote)
      : stream_id_(stream_id), code_(code), remote_(remote) {}
  std::string Message() const override;
  int64_t stream_id() const { return stream_id_; }
  uint64_t code() const { return code_; }
  bool remote() const { return remote_; }

 private:
  int64_t stream_id_;
  uint64_t code_;
  bool remote_;
};

// ---- Addresses and settings ---------------------------------------------------------------------

// A UDP address: IP text (IPv4 dotted or IPv6, no brackets) and port.
struct Address {
  std::string ip;
  uint16_t port = 0;
  // "ip:port", with the IPv6 address in brackets.
  std::string ToString() const;
  // Parses "host:port" where host is an IP literal (IPv6 in brackets); no DNS.
  static base::Result<Address> Parse(std::string_view text);
};

// Settings shared by both sides. Zero durations and sizes mean the defaults noted.
struct Config {
  // The one application protocol offered and accepted (both sides must set it).
  std::string alpn;
  // Total time allowed for the handshake (default 10 s).
  std::chrono::milliseconds handshake_timeout{0};
  // Idle time-out announced to the peer (default 30 s).
  std::chrono::milliseconds idle_timeout{0};
  // Interval of keep-alive pings while idle; zero: no keep-alive.
  std::chrono::milliseconds keep_alive{0};
  // Receive windows: start at half and grow up to these caps (defaults 1 MiB and 4 MiB).
  uint64_t max_stream_receive_window = 0;
  uint64_t max_connection_receive_window = 0;
  // Bidirectional streams the peer may have open at once; credit comes back as they close.
  // Zero: the peer may open none. Unidirectional streams are never accepted.
  uint64_t max_incoming_streams = 0;
  // Offer and accept unreliable datagrams (frame size limit 1200 bytes).
  bool datagrams = true;
  // Received datagrams waiting for ReceiveDatagram (default 1024); when full the oldest is
  // dropped and counted.
  size_t datagram_receive_queue = 0;
  // Datagrams waiting to be sent (default 1024); when full the oldest is dropped and counted.
  size_t datagram_send_queue = 0;
  // Initial round-trip estimate before the first sample (default 10 ms: keeps handshakes on
  // fast paths quick at the cost of an earlier first probe).
  std::chrono::milliseconds initial_rtt{0};
};

struct ServerConfig : Config {
  // PEM text of the certificate chain (leaf first) and of its private key. The key also seeds
  // the stateless reset tokens, so a restarted server with the same key can end the connections
  // of its previous run at once: packets of connections it does not know are answered with a
  // stateless reset (smaller than the packet, at most 1000 a second).
  std::string cert_pem;
  std::string key_pem;
  // Lifetime of a Retry token (default 10 s).
  std::chrono::milliseconds retry_token_lifetime{0};
  // Connections that completed the handshake and wait for Accept (default 256); further ones
  // are refused.
  size_t accept_queue = 0;
};

// Checks the peer's leaf certificate (DER; empty when the peer sent none) during the handshake.
// A non-empty Error refuses the connection; Dial then returns that error unchanged.
using PeerVerifier = std::function<base::Error(std::span<const uint8_t> leaf_der)>;

struct ClientConfig : Config {
  // Required: the certificate check. No chain or host-name check is made; no server name sent.
  PeerVerifier verify_peer;
};

// A certificate chain and key read from PEM files and checked to form a pair.
struct KeyPair {
  std::string cert_pem;
  std::string key_pem;
  // DER of the first (leaf) certificate.
  std::vector<uint8_t> leaf_der;
};

// Reads and checks a PEM chain and key. Errors carry the file name or the TLS library's text.
base::Result<KeyPair> LoadKeyPair(const std::string& cert_file, const std::string& key_file);

// ---- Counters -----------------------------------------------------------------------------------

struct ConnectionStats {
  uint64_t datagrams_sent = 0;
  // Datagrams dropped unsent: the oldest of a full send queue, or too large for the peer now.
  uint64_t datagrams_send_dropped = 0;
  uint64_t datagrams_received = 0;
  // Received (and acknowledged) datagrams dropped because the receive queue was full.
  uint64_t datagrams_receive_dropped = 0;
  // Datagrams declared lost by the transport.
  uint64_t datagrams_lost = 0;
  std::chrono::nanoseconds smoothed_rtt{0};
  uint64_t packets_sent = 0;
  uint64_t packets_received = 0;
};

struct ListenerStats {
  uint64_t retries_sent = 0;       // Retry packets sent (one per new connection attempt)
  uint64_t invalid_tokens = 0;     // Initial packets with a bad or expired token, refused
  uint64_t handshakes_failed = 0;  // connections that ended before Accept could take them
  uint64_t refused = 0;            // accept queue full or listener closing
};

struct TransportStats {
  uint64_t packets_sent = 0;
  uint64_t packets_received = 0;
  uint64_t send_calls = 0;     // send calls (a turn's packets for every peer go in one)
  uint64_t receive_calls = 0;  // receive calls returning data (several datagrams per call)
  uint64_t send_errors = 0;
  uint64_t resets_sent = 0;  // stateless resets answering packets of unknown connections
  uint64_t turns = 0;        // turns of the I/O thread's loop (a wake-up and what it ran)
  bool gso = false;          // UDP segmentation offload in use for sending
  bool gro = false;          // UDP receive coalescing in use
};

struct TransportOptions {
  // Socket buffer sizes asked for (defaults 4 MiB each); refusals are ignored.
  int receive_buffer = 0;
  int send_buffer = 0;
  // Use UDP_SEGMENT / UDP_GRO where the kernel offers them.
  bool allow_gso = true;
  bool allow_gro = true;
};

// ---- Streams ------------------------------------------------------------------------------------

// A bidirectional stream. Reads and writes may run concurrently with each other (one reader and
// one writer at a time); everything else may be called from any thread.
class Stream {
 public:
  Stream() = default;
  explicit operator bool() const { return impl_ != nullptr; }
  int64_t id() const;

  // Reads up to buf.size() bytes, waiting for data. Returns 0 at the end of the stream (the
  // peer's FIN). Data that arrived before a reset or the connection's end is still returned
  // first. Then fails with StreamError when the peer reset the stream or CancelRead was called,
  // with ErrStreamDeadline when the read deadline passes (the stream stays usable), with the
  // connection's close error when it ended, or with an error when an Asio cancellation ended
  // the wait.
  Task<base::Result<size_t>> Read(std::span<uint8_t> buf);
  // Reads exactly buf.size() bytes; an end of stream before that is an error.
  Task<base::Error> ReadFull(std::span<uint8_t> buf);
  // Queues all of data for sending, waiting while the send buffer (1 MiB unacknowledged) is
  // full; returns once queued, not once delivered. Same failures as Read, plus ErrStreamClosed
  // after CloseWrite. After the peer's STOP_SENDING it fails with StreamError carrying the
  // peer's code; this QUIC library learns that code only when the stream closes, so the write
  // waits for that up to max(3 PTO, 50 ms) and then reports code 0.
  Task<base::Error> Write(std::span<const uint8_t> data);

  // Half-close: sends FIN after the queued data. Idempotent; never blocks.
  base::Error CloseWrite();
  // Abandons the send side with RESET_STREAM carrying code. Idempotent.
  void CancelWrite(uint64_t code);
  // Abandons the receive side with STOP_SENDING carrying code. Idempotent.
  void CancelRead(uint64_t code);

  // Deadlines apply to reads and writes in progress and later; a default time_point clears.
  // They may be set, moved and cleared from any thread at any time.
  void SetDeadline(base::Clock::time_point t);
  void SetReadDeadline(base::Clock::time_point t);
  void SetWriteDeadline(base::Clock::time_point t);

  // Ends when our send side is finished (CloseWrite, CancelWrite, the peer's STOP_SENDING) or
  // the connection ends.
  const base::Context& context() const;

 private:
  friend class Connection;
  friend class internal::ConnImpl;
  explicit Stream(std::shared_ptr<internal::StreamImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<internal::StreamImpl> impl_;
};

// ---- Connections --------------------------------------------------------------------------------

class Connection {
 public:
  Connection() = default;
  explicit operator bool() const { return impl_ != nullptr; }

  // Opens a bidirectional stream, waiting within ctx while the peer's stream limit is reached.
  // Fails with ctx's error, or the connection's close error.
  Task<base::Result<Stream>> OpenStream(base::Context ctx);
  // Takes the next stream the peer opened, in order of opening.
  Task<base::Result<Stream>> AcceptStream(base::Context ctx);

  // Queues one datagram; never blocks. A full queue drops its oldest and counts it. Fails
  // with ErrDatagramTooLarge, ErrDatagramsUnsupported or the connection's close error. Called on
  // the transport's thread it leaves at the end of the transport's turn (see Flush).
  base::Error SendDatagram(std::span<const uint8_t> data);
  // Called by a task on the transport's thread: the queued datagrams leave at the end of the
  // transport's current turn, together with everything else that turn writes, for every
  // connection, in one system call. From any other thread it wakes the transport. Never blocks.
  void Flush();
  // Waits for the next datagram and copies it into buf; returns its length. A datagram longer
  // than buf is an error (buf of MaxDatagramSize() bytes always suffices).
  Task<base::Result<size_t>> ReceiveDatagram(base::Context ctx, std::span<uint8_t> buf);
  // Takes a datagram already received, without waiting: nullopt when none is queued, else its
  // length or the error ReceiveDatagram would give (the connection's end, a short buffer).
  std::optional<base::Result<size_t>> TryReceiveDatagram(std::span<uint8_t> buf);
  // The I/O context of the transport that owns the connection; valid while that transport is
  // open. Tasks running there call SendDatagram and ReceiveDatagram without crossing threads:
  // received datagrams wait in a queue that one wake-up drains, and sends made in one turn leave
  // together. Such tasks must never block.
  boost::asio::io_context& IoContext() const;
  // Whether the peer accepts datagrams (known once the handshake completed).
  bool DatagramsSupported() const;
  // The largest payload SendDatagram accepts now.
  size_t MaxDatagramSize() const;

  // Closes with an application close. Only the first close of a connection counts; later calls
  // and closes after the connection ended do nothing. Never blocks. Waits end at once with the
  // close; stream data already written keeps being sent until acknowledged (at most 1 s) before
  // the close goes out, so a last message reaches the peer. Reasons longer than 512 bytes are
  // cut.
  //
  // The close is sent once; for a closing period after it, every packet still arriving from the
  // peer is answered with the same close (at most one answer per 5 ms). That period lasts 3 probe
  // time-outs, or answer_for when that is longer: a close the peer must hear even if its one copy
  // is lost on a quiet path then reaches the peer with its next packet (its keep-alive, say)
  // rather than leaving it a stateless reset. Through a longer period the connection keeps only
  // its close: once the close is sent, datagrams not yet read or sent are dropped and the QUIC
  // state is freed. Transport::Close ends every closing period at once.
  void CloseWithError(uint64_t code, std::string_view reason,
                      std::chrono::milliseconds answer_for = {});
  // Ends when the connection ends (any cause).
  const base::Context& context() const;
  // Why the connection ended: empty while it runs; IdleTimeoutError, HandshakeTimeoutError,
  // ApplicationError, TransportError or ErrTransportClosed after.
  base::Error CloseError() const;

  // The peer's address (an IPv4-mapped IPv6 address is shown as IPv4) and ours.
  Address RemoteAddr() const;
  Address LocalAddr() const;
  // The negotiated application protocol.
  std::string Alpn() const;
  ConnectionStats Stats() const;

 private:
  friend class Listener;
  friend class Transport;
  friend class internal::ConnImpl;
  friend class internal::ListenerImpl;
  friend class internal::TransportImpl;
  friend class QuicPeer;
  explicit Connection(std::shared_ptr<internal::ConnImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<internal::ConnImpl> impl_;
};

// ---- Listener -----------------------------------------------------------------------------------

class Listener {
 public:
  Listener() = default;
  explicit operator bool() const { return impl_ != nullptr; }

  // Takes the next connection whose handshake completed. Fails with ctx's error,
  // ErrListenerClosed or ErrTransportClosed.
  Task<base::Result<Connection>> Accept(base::Context ctx);
  // Stops accepting: new attempts are refused, connections not yet accepted are closed; accepted
  // connections are left running. Idempotent; never blocks.
  void Close();
  Address Addr() const;
  ListenerStats Stats() const;

 private:
  friend class Transport;
  explicit Listener(std::shared_ptr<internal::ListenerImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<internal::ListenerImpl> impl_;
};

// ---- Transport ----------------------------------------------------------------------------------

class Transport {
 public:
  Transport() = default;
  explicit operator bool() const { return impl_ != nullptr; }

  // Binds a UDP socket at local (port 0: chosen by the system) and starts the I/O thread.
  // Socket errors are returned as the system reports them.
  static base::Result<Transport> Open(const Address& local, const TransportOptions& opts = {});

  // Serves incoming connections with cfg. One listener per transport.
  base::Result<Listener> Listen(const ServerConfig& cfg);
  // Connects to remote within ctx (TLS 1.3, no early data). Fails with ctx's error, the
  // verifier's error, HandshakeTimeoutError, TransportError or ApplicationError.
  Task<base::Result<Connection>> Dial(base::Context ctx, Address remote, ClientConfig cfg);

  // Closes the listener, every connection and the socket, and stops the I/O thread. A
  // connection closed with CloseWithError sends that close, once the stream data written before
  // it has been acknowledged (at most 1 s); the others close with application code 0.
  // Idempotent; must not be called from a completion running on the I/O thread.
  void Close();
  Address LocalAddr() const;
  TransportStats Stats() const;

 private:
  friend class QuicPeer;
  explicit Transport(std::shared_ptr<internal::TransportImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<internal::TransportImpl> impl_;
};

// Shows an IPv4-mapped IPv6 address ("::ffff:a.b.c.d") as IPv4; other texts unchanged.
std::string UnmapIPv4(std::string_view ip);

}  // namespace pellmora::quic

#endif  // PELLMORA_INTERNAL_QUIC_QUIC_H_

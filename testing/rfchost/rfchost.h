// A blocking hosting client of the relay protocol written directly on ngtcp2 and GnuTLS, apart
// from the project's own QUIC layer. It leaves every acknowledgement setting at the library's
// defaults (an ACK after every second ack-eliciting packet, else after the library's ack delay),
// so the relay can be measured against a host that acknowledges as an ordinary QUIC stack does.
//
// It speaks what a hosting client speaks to open a room: the first bidirectional stream carries
// Hello and then Welcome; game packets travel both ways as fragments in QUIC datagrams.
//
// A Group owns one UDP socket and one I/O thread; any number of clients share them, packets being
// told apart by connection ID. Every ngtcp2 and GnuTLS call runs on that thread; callers hand it
// work through queues and wait on condition variables.
#ifndef PELLMORA_TESTING_RFCHOST_RFCHOST_H_
#define PELLMORA_TESTING_RFCHOST_RFCHOST_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/shared/wire/messages.h"

namespace pellmora::rfchost {

// One rebuilt message from the relay.
struct Message {
  uint16_t route = 0;
  uint64_t peer = 0;
  std::vector<uint8_t> data;
};

// A connection's datagram counters.
struct ConnectionStats {
  uint64_t datagrams_sent = 0;
  // Datagrams dropped unsent: the oldest of a full send queue, or refused by the peer's limits.
  uint64_t datagrams_send_dropped = 0;
  uint64_t datagrams_received = 0;
  // Received (and acknowledged) datagrams whose messages a full receive queue dropped.
  uint64_t datagrams_receive_dropped = 0;
  // Datagrams the connection declared lost.
  uint64_t datagrams_lost = 0;
};

// A group's socket counters.
struct TransportStats {
  uint64_t packets_sent = 0;
  uint64_t packets_received = 0;
  uint64_t send_errors = 0;  // packets the socket refused
};

// One UDP socket and the I/O thread serving every client dialled through it. Thread-safe. The
// thread stops when the last owner (the caller or a client) lets go.
class Group {
 public:
  // Opens a socket bound to local_ip (port chosen by the system) and starts the thread.
  static base::Result<std::shared_ptr<Group>> Open(const std::string& local_ip = "0.0.0.0");
  ~Group();
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  TransportStats Stats() const;

  struct Impl;  // the socket, the thread and their connections; internal

 private:
  friend class Client;
  explicit Group(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// One hosting client. Send and Receive may be called from different threads at the same time;
// Hello from one thread at a time.
class Client {
 public:
  // Connects to the relay at "ip:port" ("[ip6]:port" for IPv6), pinning its certificate by
  // fingerprint (hex SHA-256 of the leaf's DER), within timeout. Without a group the client gets
  // a socket and thread of its own; a group's socket must be of the relay address's family.
  static base::Result<std::unique_ptr<Client>> Dial(
      const std::string& addr, const std::string& fingerprint,
      std::chrono::milliseconds timeout = std::chrono::seconds(5),
      std::shared_ptr<Group> group = nullptr);
  // Closes the connection (see Close).
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Opens the control stream, sends hello and returns the relay's Welcome (a refusal included).
  // Only once per client.
  base::Result<wire::Welcome> Hello(const wire::Hello& hello);

  // Fragments payload toward peer on route and queues every fragment as a datagram; never blocks.
  // A full send queue drops its oldest and counts it. Fails when the payload is too large or the
  // connection has ended.
  base::Error Send(uint16_t route, uint64_t peer, std::span<const uint8_t> payload);
  // The next complete message, waiting at most timeout; nullopt on time-out or connection end.
  std::optional<Message> Receive(std::chrono::milliseconds timeout);

  // Sends CONNECTION_CLOSE (application code 0) and waits, bounded, until the I/O thread has let
  // the connection go. Later calls do nothing.
  void Close();
  // Why the connection ended; empty while it runs.
  base::Error Err() const;

  ConnectionStats Stats() const;
  // The counters of the socket under this client (shared by its group).
  rfchost::TransportStats TransportStats() const;

  struct Conn;  // the connection's QUIC, TLS and queues; internal

 private:
  Client(std::shared_ptr<Group> group, std::shared_ptr<Conn> conn);
  std::shared_ptr<Group> group_;
  std::shared_ptr<Conn> conn_;
};

}  // namespace pellmora::rfchost

#endif  // PELLMORA_TESTING_RFCHOST_RFCHOST_H_

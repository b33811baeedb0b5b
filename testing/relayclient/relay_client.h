// A blocking client of the relay protocol, built on the project's QUIC and wire packages. It
// speaks exactly what a hosting client speaks: one control stream (Hello, Welcome, Control,
// ControlResult) and fragmented datagrams both ways.
#ifndef PELLMORA_TESTING_RELAYCLIENT_RELAY_CLIENT_H_
#define PELLMORA_TESTING_RELAYCLIENT_RELAY_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/quic/quic.h"
#include "internal/shared/wire/messages.h"

namespace pellmora::relayclient {

// One rebuilt message from the relay.
struct Message {
  uint16_t route = 0;
  uint64_t peer = 0;
  std::vector<uint8_t> data;
};

class Client {
 public:
  // Connects to the relay at "ip:port", pinning its certificate by fingerprint (hex SHA-256).
  static base::Result<std::unique_ptr<Client>> Dial(
      const std::string& addr, const std::string& fingerprint,
      std::chrono::milliseconds timeout = std::chrono::seconds(5));
  ~Client();

  // Opens the control stream, sends hello and returns the relay's Welcome (a refusal included).
  base::Result<wire::Welcome> Hello(const wire::Hello& hello);
  // Sends Control and returns the ControlResult.
  base::Result<wire::ControlResult> Control(bool active);
  // Ends the control stream (the relay then closes the connection with "control closed").
  void CloseControl();

  // Fragments payload toward peer on route and sends every fragment as a datagram.
  base::Error Send(uint16_t route, uint64_t peer, std::span<const uint8_t> payload);
  // The next complete message, waiting at most timeout; nullopt on time-out or connection end.
  std::optional<Message> Receive(std::chrono::milliseconds timeout);

  // Closes the connection with code 0.
  void Close();
  // Waits at most timeout for the connection to end; returns why it ended (empty if it runs).
  base::Error WaitClosed(std::chrono::milliseconds timeout);
  // The close code and reason the relay sent, when it closed the connection.
  bool ClosedByPeer(uint64_t* code, std::string* reason) const;

  // Datagrams dropped by the local receive queue (the client did not keep up).
  uint64_t ReceiveDropped() const;
  // The connection's counters (its QUIC queues' drops, datagrams declared lost).
  quic::ConnectionStats Stats() const;
  // The client's own transport's counters (packets its socket could not send among them).
  quic::TransportStats TransportStats() const;

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pellmora::relayclient

#endif  // PELLMORA_TESTING_RELAYCLIENT_RELAY_CLIENT_H_

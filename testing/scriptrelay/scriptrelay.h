// A scripted relay for client tests: a real QUIC listener on loopback that answers Hello, Control
// and CONNECT streams as the test's Script says, and records what the client sent. It runs its
// own I/O thread; every accessor may be called from any thread.
#ifndef PELLMORA_TESTING_SCRIPTRELAY_SCRIPTRELAY_H_
#define PELLMORA_TESTING_SCRIPTRELAY_SCRIPTRELAY_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/quic/quic.h"
#include "internal/shared/wire/messages.h"

namespace pellmora::scriptrelay {

// What the relay answers. Every connection gets the same answers.
struct Script {
  bool answer_hello = true;
  wire::Welcome welcome;
  // When set, the Welcome for each Hello (instead of welcome), called on the relay's thread.
  std::function<wire::Welcome(const wire::Hello&)> on_hello;
  // The answer to a Control; nullopt: no answer.
  std::function<std::optional<wire::ControlResult>(const wire::Control&)> on_control =
      [](const wire::Control& c) {
        return std::optional<wire::ControlResult>({c.active, ""});
      };
  // Sends a ControlResult nobody asked for right after the Welcome.
  bool unsolicited = false;
  // Closes the connection with this code and reason right after the Welcome.
  std::optional<std::pair<uint64_t, std::string>> close_after_welcome;
  // The refusal text for a CONNECT target; empty: connect it to 127.0.0.1:connect_port.
  std::function<std::string(const std::string&)> on_connect = [](const std::string&) {
    return std::string();
  };
  uint16_t connect_port = 0;
  std::chrono::milliseconds idle_timeout{30000};
};

// The relay; it listens from construction until destruction. A failure to start leaves Addr()
// empty.
class StandIn {
 public:
  explicit StandIn(Script script);
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  // "127.0.0.1:port" of the listener.
  std::string Addr() const;
  // Lowercase hex SHA-256 of the relay's certificate.
  const std::string& Fingerprint() const;

  // The last Hello received, once one arrived.
  std::optional<wire::Hello> hello();
  // Every Hello received, in order of arrival.
  std::vector<wire::Hello> hellos();
  // CONNECT targets asked for.
  std::vector<std::string> targets();
  // The `active` flag of every Control received.
  std::vector<bool> controls();
  // Connections accepted so far.
  int connections();
  // Connection attempts that ended before their handshake completed (a client that refused the
  // relay's certificate, for one).
  uint64_t handshakes_failed();
  // Accepted connections that have not ended yet.
  int open_connections();
  // Waits until the last connection has ended and returns its close error; nothing when no
  // connection came within the limit.
  base::Error WaitClosed(std::chrono::milliseconds limit);
  // Datagrams the client sent so far.
  std::vector<std::vector<uint8_t>> datagrams();
  // The last connection accepted.
  quic::Connection conn();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pellmora::scriptrelay

#endif  // PELLMORA_TESTING_SCRIPTRELAY_SCRIPTRELAY_H_

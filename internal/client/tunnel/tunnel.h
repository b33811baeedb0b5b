// The client end of the relay tunnel: one QUIC session to a relay node that carries the game's
// UDP traffic between the relay's public room ports and loopback sockets toward the game, switches
// forwarding on the relay on and off, and serves a loopback HTTPS CONNECT proxy whose
// connections leave through the relay.
#ifndef PELLMORA_INTERNAL_CLIENT_TUNNEL_TUNNEL_H_
#define PELLMORA_INTERNAL_CLIENT_TUNNEL_TUNNEL_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_fields.h"
#include "internal/base/log.h"
#include "internal/base/lookup.h"
#include "internal/base/result.h"

namespace pellmora::tunnel {

// The tunnel settings (section "network" of the client configuration). Only the first six
// members are written to or read from the file; the rest are set at run time.
struct Config {
  std::string address;              // relay "host:port" (IPv6 literal in brackets)
  std::string token;                // operator token of the relay; may be empty when ticket is set
  std::string fingerprint;          // SHA-256 of the relay's certificate
  std::vector<std::string> shards;  // one room port per shard, Master first
  std::vector<uint16_t> preferred_ports;  // exact room ports, one per shard (or none)
  bool start_paused = false;              // begin with forwarding off

  std::string ticket;                 // admission ticket of the coordinator's assignment
  std::vector<uint16_t> port_hint;    // ports wished for, at most one per shard
  std::vector<uint16_t> avoid_ports;  // ports the relay should not hand out
  std::string proxy_listen;           // loopback IPv4 "ip:port"; empty: "127.0.0.1:0"

  static auto JsonFields() {
    using base::JsonField, base::kOmitEmpty;
    return std::make_tuple(
        JsonField("address", &Config::address), JsonField("token", &Config::token),
        JsonField("fingerprint", &Config::fingerprint), JsonField("shards", &Config::shards),
        JsonField("preferred_ports", &Config::preferred_ports, kOmitEmpty),
        JsonField("start_paused", &Config::start_paused, kOmitEmpty));
  }
};

// The relay's refusal of a Hello. Error() is the player's text alone; found by kind (base::As).
class RejectError : public base::ErrorDetail {
 public:
  // Builds the refusal for a Welcome's code: one of the five known codes keeps its code and text,
  // anything else gets an empty Code and the generic text.
  explicit RejectError(std::string_view welcome_code);
  std::string Message() const override { return message_; }
  // The refusal code when it is a known one, else empty.
  const std::string& Code() const { return code_; }
  // True for "capacity" and "account_limit": the same request may succeed later.
  bool Retryable() const;

 private:
  std::string code_;
  std::string message_;
};

// Close reasons of a running session, matched by identity (base::Is) through any wrapping.
// ErrPausedTooLong and ErrClosedByAdministrator wrap ErrRelayClosed.
extern const base::Error ErrRelayLost;              // "network to the relay was lost"
extern const base::Error ErrRelayClosed;            // "relay closed the session"
extern const base::Error ErrPausedTooLong;          // "...: paused too long"
extern const base::Error ErrClosedByAdministrator;  // "...: closed by administrator"

// A copy of a session's counters.
struct Stats {
  uint64_t bytes_in = 0;     // payload bytes written to the game
  uint64_t bytes_out = 0;    // payload bytes of game datagrams sent toward the relay
  uint64_t packets_in = 0;   // datagrams written to the game
  uint64_t packets_out = 0;  // game datagrams whose last fragment was sent
  int64_t peers = 0;         // loopback sockets open now
  int64_t proxy_connections = 0;
  double rtt_ms = 0;  // handshake round trip
  std::string rtt_source = "handshake";
  // The last counted datagram in either direction; nullopt while none was counted.
  std::optional<std::chrono::system_clock::time_point> last_activity;
};

// Looks a relay's host name up; a start that ends first leaves it running on its own thread.
using HostLookup = base::HostLookup;

namespace internal {
class SessionImpl;
}

// A running tunnel, made only by Start. All methods are thread-safe, but none may be called from
// the session's own I/O thread.
class Session {
 public:
  // Closes the session (see Close).
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The relay's public IPv4 address, as the Welcome gave it.
  const std::string& PublicIP() const;
  // The public room ports, one per shard in the order of Config::shards.
  const std::vector<uint16_t>& Ports() const;
  // "http://127.0.0.1:<port>": the loopback HTTPS proxy for the game.
  const std::string& ProxyURL() const;

  // Ends once every task of the session has ended.
  const base::Context& Done() const;
  // Why the session ended: empty while it runs and after a clean Close; otherwise the reason
  // (ErrRelayLost, ErrRelayClosed, ..., the caller's context error, or a plain error) joined with
  // the errors met while closing.
  base::Error Err() const;
  // Shuts the session down (once), waits for every task, and returns the errors met while
  // closing. Every call returns the same result.
  base::Error Close();

  // Asks the relay to resume (true) or pause (false) forwarding and waits up to 10 s for its
  // answer. A pause takes effect here at once; a resume once the relay acknowledged it. Calls are
  // serialised. Fails with "relay session is closed", "relay rejected forwarding state change"
  // (the session stays up), "relay session closed during forwarding state change", or a fatal
  // failure that also ends the session.
  base::Error SetForwarding(bool active);

  // The counters now.
  tunnel::Stats Stats() const;

  // The internals, for this package's tests.
  internal::SessionImpl& impl() { return *impl_; }

 private:
  friend base::Result<std::unique_ptr<Session>> Start(const base::Context& ctx, base::Logger logger,
                                                      const Config& cfg, HostLookup lookup);
  explicit Session(std::shared_ptr<internal::SessionImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<internal::SessionImpl> impl_;
};

// Opens a tunnel session: checks cfg, dials the relay with its certificate pinned, exchanges
// Hello and Welcome within 15 s, and opens the proxy listener. ctx bounds the start and the whole
// session: its end shuts the session down. An empty logger is fine (the tunnel logs nothing).
// Fails with the settings' check texts, a RejectError for a refusal, or a wrapped failure (a
// cancellation of ctx stays recognisable as ctx's error). On failure nothing stays open and a
// dialled connection is closed with application code 1. Blocks the calling thread. lookup
// resolves a relay host name (empty: the system's lookup); a start that ends while it waits
// returns at once.
base::Result<std::unique_ptr<Session>> Start(const base::Context& ctx, base::Logger logger,
                                             const Config& cfg, HostLookup lookup = {});

}  // namespace pellmora::tunnel

#endif  // PELLMORA_INTERNAL_CLIENT_TUNNEL_TUNNEL_H_

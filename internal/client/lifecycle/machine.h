// The hosting-state machine: turns periodic observations of the game, the tunnel and the public
// lobby into "does the player host a world on the leased ports right now".
#ifndef PELLMORA_INTERNAL_CLIENT_LIFECYCLE_MACHINE_H_
#define PELLMORA_INTERNAL_CLIENT_LIFECYCLE_MACHINE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace pellmora::lifecycle {

using Time = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;
using Clock = std::function<Time()>;

// State values of Status::state.
inline constexpr char kStateIdle[] = "idle";
inline constexpr char kStateStarting[] = "starting";
inline constexpr char kStateReady[] = "ready";
inline constexpr char kStateHosting[] = "hosting";
inline constexpr char kStateStopping[] = "stopping";
inline constexpr char kStateFailed[] = "failed";

// Lobby status values of Status::lobby_status.
inline constexpr char kLobbyUnknown[] = "unknown";
inline constexpr char kLobbyStale[] = "stale";
inline constexpr char kLobbyFreshMismatch[] = "fresh_mismatch";
inline constexpr char kLobbyFreshMatch[] = "fresh_match";

// One address under which the room is listed in the lobby.
struct Endpoint {
  std::string ip;
  uint16_t port = 0;
};

// The last public-lobby lookup, as the lobby watcher saw it.
struct LobbyObservation {
  bool observed = false;            // a lookup result is available
  std::vector<Endpoint> endpoints;  // every listed address of the room, main and caves
  Duration age{0};                  // age of the listing when looked up
  Time checked_at{};                // when it was looked up; epoch when unknown
  Time last_modified{};             // last modification of the listing
};

// One observation fed to Observe.
struct Observation {
  bool running = false;             // the game process runs
  bool connected = false;           // the tunnel is connected
  std::vector<uint16_t> allocated;  // leased room ports, Master first
  std::vector<uint16_t> listening;  // allocated ports the game listens on
  base::Error monitor_err;          // the listening-port inspection failed
  base::Error start_err;            // the game could not be started
  std::string public_ip;            // the relay's public address of the room
  LobbyObservation lobby;
};

// The machine's answer; every copy owns its own ports.
struct Status {
  std::string state = kStateIdle;
  bool hosting = false;
  std::vector<uint16_t> ports;  // allocated ports that listen
  bool monitor_degraded = false;
  std::string reason = "idle";
  std::string lobby_status = kLobbyUnknown;
  Duration lobby_age{0};
  Time lobby_checked_at{};
  Time lobby_last_modified{};
};

// Machine is plain logic owned by one task: not thread-safe, no I/O, never fails.
class Machine {
 public:
  // A machine in "idle" using the system clock, a 1.5 s closing debounce and a 120 s lobby age.
  Machine();
  // The same with an injected clock (tests, simulations).
  explicit Machine(Clock now);

  // Enters "starting"; remembered ports and flags are kept.
  Status Begin();
  // Feeds one observation and returns the new status.
  Status Observe(const Observation& obs);
  // Moves to "stopping" from any state but "idle".
  Status RequestStop();

 private:
  void SetState(const char* state, const char* reason);
  Status CopyResult() const { return status_; }
  void ObserveLobby(Time now, const Observation& obs);

  Clock now_;
  Duration closing_debounce_ = std::chrono::milliseconds(1500);
  Duration lobby_max_age_ = std::chrono::seconds(120);
  Status status_;
  std::vector<uint16_t> last_ports_;
  bool seen_game_ = false;
  bool tunnel_seen_ = false;
  bool closing_ = false;
  Time closing_since_{};
};

// The ports without zeros and repeats, first occurrences in order.
std::vector<uint16_t> NormalizedPorts(const std::vector<uint16_t>& ports);
// The ports of a, in a's order, that occur in b.
std::vector<uint16_t> IntersectPorts(const std::vector<uint16_t>& a,
                                     const std::vector<uint16_t>& b);

}  // namespace pellmora::lifecycle

#endif  // PELLMORA_INTERNAL_CLIENT_LIFECYCLE_MACHINE_H_

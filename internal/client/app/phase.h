// The phase of the published state, where the client stands between runs and within one, and
// the reconnection tag of a lost tunnel.
#ifndef PELLMORA_INTERNAL_CLIENT_APP_PHASE_H_
#define PELLMORA_INTERNAL_CLIENT_APP_PHASE_H_

#include <iosfwd>
#include <optional>
#include <string_view>

namespace pellmora::app {

// A run goes kConnecting (kSteam while Steam starts) → kPreparing → kReady ⇄ kForwarding, with
// kDisconnected while its tunnel is lost, then kStopping → kStopped, or kError from any step.
// kIdle: no run since the client started or since the last login.
enum class Phase {
  kIdle,
  kConnecting,
  kSteam,
  kPreparing,
  kReady,
  kForwarding,
  kDisconnected,
  kStopping,
  kStopped,
  kError,
};

// The phase's name in the JSON state: "idle", "connecting", "steam", "preparing", "ready",
// "forwarding", "disconnected", "stopping", "stopped" or "error".
std::string_view PhaseName(Phase p);

// The phase of a name PhaseName gives; none for any other text.
std::optional<Phase> PhaseFromName(std::string_view name);

// Writes PhaseName(p) (test failure messages print phases by name).
std::ostream& operator<<(std::ostream& os, Phase p);

// How a lost tunnel is being replaced (phase kDisconnected): kRetrying, attempts are under way;
// kAwaitWorld, the relay released the ports after a long pause in the main menu and attempts
// resume once a world is created again; kNone, no reconnection (nothing lost, or no attempt
// left).
enum class Reconnect { kNone, kRetrying, kAwaitWorld };

// The tag's name in the JSON state: "retrying", "await_world", or "" for kNone (which the JSON
// leaves out).
std::string_view ReconnectName(Reconnect r);

// The tag of a name ReconnectName gives ("" is kNone); none for any other text.
std::optional<Reconnect> ReconnectFromName(std::string_view name);

// Writes ReconnectName(r), "none" for kNone (test failure messages).
std::ostream& operator<<(std::ostream& os, Reconnect r);

}  // namespace pellmora::app

#endif  // PELLMORA_INTERNAL_CLIENT_APP_PHASE_H_

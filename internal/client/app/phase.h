// The phase of the published state: where the client stands between runs and within one.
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

}  // namespace pellmora::app

#endif  // PELLMORA_INTERNAL_CLIENT_APP_PHASE_H_

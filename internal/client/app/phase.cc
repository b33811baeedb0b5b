/*
 * Maps Phase and Reconnect values to their text names and back. Each name is spelled once, in a
 * switch, and the reverse lookups compare the text with what that switch gives, so the two
 * directions cannot disagree.
 */
#include "internal/client/app/phase.h"

#include <ostream>

namespace pellmora::app {

namespace {

// PhaseFromName searches only this list: a phase added to the enum and to PhaseName but not here
// would have a name that does not parse back.
constexpr Phase kPhases[] = {
    Phase::kIdle,       Phase::kConnecting,   Phase::kSteam,    Phase::kPreparing, Phase::kReady,
    Phase::kForwarding, Phase::kDisconnected, Phase::kStopping, Phase::kStopped,   Phase::kError,
};

}  // namespace

std::string_view PhaseName(Phase p) {
  switch (p) {
    case Phase::kIdle:
      return "idle";
    case Phase::kConnecting:
      return "connecting";
    case Phase::kSteam:
      return "steam";
    case Phase::kPreparing:
      return "preparing";
    case Phase::kReady:
      return "ready";
    case Phase::kForwarding:
      return "forwarding";
    case Phase::kDisconnected:
      return "disconnected";
    case Phase::kStopping:
      return "stopping";
    case Phase::kStopped:
      return "stopped";
    case Phase::kError:
      return "error";
  }
  // Reached only by a value outside the enum. No listed phase has an empty name, so
  // PhaseFromName("") gives nullopt, whereas ReconnectFromName("") gives kNone.
  return "";
}

std::optional<Phase> PhaseFromName(std::string_view name) {
  for (Phase p : kPhases) {
    if (PhaseName(p) == name) return p;
  }
  return std::nullopt;
}

std::ostream& operator<<(std::ostream& os, Phase p) { return os << PhaseName(p); }

std::string_view ReconnectName(Reconnect r) {
  switch (r) {
    case Reconnect::kNone:
      return "";
    case Reconnect::kRetrying:
      return "retrying";
    case Reconnect::kAwaitWorld:
      return "await_world";
  }
  return "";
}

std::optional<Reconnect> ReconnectFromName(std::string_view name) {
  for (Reconnect r : {Reconnect::kNone, Reconnect::kRetrying, Reconnect::kAwaitWorld}) {
    if (ReconnectName(r) == name) return r;
  }
  return std::nullopt;
}

std::ostream& operator<<(std::ostream& os, Reconnect r) {
  if (r == Reconnect::kNone) return os << "none";
  return os << ReconnectName(r);
}

}  // namespace pellmora::app

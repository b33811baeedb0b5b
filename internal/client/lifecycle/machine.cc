/*
 * Observe does two separate jobs on each observation: ObserveLobby fills the lobby fields, then a
 * chain of cases, where the first match wins, moves the state. The lobby verdict never influences
 * the state. What must outlast one observation sits in members: whether a tunnel and a game were
 * seen, the last leased ports, and when a gap in listening began. A requested stop reaches idle
 * once an observation shows both game and tunnel gone.
 */
#include "internal/client/lifecycle/machine.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <utility>

namespace pellmora::lifecycle {
namespace {

// An address as the lobby comparison needs it: IPv4-mapped forms folded to IPv4, zone kept.
struct Addr {
  bool v4 = false;
  // An IPv4 address fills the first 4 bytes and the rest must stay zero, because the defaulted
  // equality compares all 16.
  std::array<uint8_t, 16> bytes{};
  std::string zone;

  bool operator==(const Addr&) const = default;
};

std::optional<Addr> ParseAddr(std::string_view text) {
  if (text.empty() || text.size() > 128) return std::nullopt;
  std::string host(text);
  Addr out;
  if (auto pct = host.find('%'); pct != std::string::npos) {
    out.zone = host.substr(pct + 1);
    host.resize(pct);
    if (out.zone.empty() || host.find(':') == std::string::npos) return std::nullopt;
  }
  if (inet_pton(AF_INET, host.c_str(), out.bytes.data()) == 1) {
    out.v4 = true;
    return out;
  }
  if (inet_pton(AF_INET6, host.c_str(), out.bytes.data()) != 1) return std::nullopt;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(out.bytes.data(), kMapped, sizeof kMapped) == 0) {
    std::array<uint8_t, 16> v4{};
    std::memcpy(v4.data(), out.bytes.data() + 12, 4);
    out.bytes = v4;
    out.v4 = true;
    out.zone.clear();
  }
  return out;
}

bool Contains(const std::vector<uint16_t>& ports, uint16_t p) {
  return std::find(ports.begin(), ports.end(), p) != ports.end();
}

}  // namespace

std::vector<uint16_t> NormalizedPorts(const std::vector<uint16_t>& ports) {
  std::vector<uint16_t> out;
  for (uint16_t p : ports) {
    // {0, 7, 5, 7} becomes {7, 5}. Order matters, since Observe compares the result with
    // last_ports_.
    if (p != 0 && !Contains(out, p)) out.push_back(p);
  }
  return out;
}

std::vector<uint16_t> IntersectPorts(const std::vector<uint16_t>& a,
                                     const std::vector<uint16_t>& b) {
  std::vector<uint16_t> out;
  for (uint16_t p : a) {
    if (Contains(b, p)) out.push_back(p);
  }
  return out;
}

Machine::Machine() : Machine([] { return std::chrono::system_clock::now(); }) {}

Machine::Machine(Clock now) : now_(std::move(now)) {}

void Machine::SetState(const char* state, const char* reason) {
  status_.state = state;
  status_.reason = reason;
  status_.hosting = false;
  closing_ = false;
}

Status Machine::Begin() {
  status_ = Status{};
  status_.state = kStateStarting;
  status_.reason = "starting";
  return CopyResult();
}

Status Machine::RequestStop() {
  if (status_.state != kStateIdle) {
    status_.state = kStateStopping;
    status_.reason = "stop_requested";
    status_.hosting = false;
    status_.ports.clear();
    status_.monitor_degraded = false;
    closing_ = false;
  }
  return CopyResult();
}

void Machine::ObserveLobby(Time now, const Observation& obs) {
  const LobbyObservation& lobby = obs.lobby;
  status_.lobby_status = kLobbyUnknown;
  status_.lobby_age = lobby.age;
  status_.lobby_checked_at = lobby.checked_at;
  status_.lobby_last_modified = lobby.last_modified;
  if (!lobby.observed || lobby.age < Duration::zero()) return;
  if (lobby.checked_at != Time{}) {
    // The listing keeps ageing after the lookup that reported it.
    Duration since = std::chrono::duration_cast<Duration>(now - (lobby.checked_at - lobby.age));
    // An age of 30 s reported 100 s ago is 130 s now, which is stale. The maximum keeps a clock
    // that stepped back from making the listing younger.
    status_.lobby_age = std::max(lobby.age, since);
  }
  if (status_.lobby_age > lobby_max_age_) {
    status_.lobby_status = kLobbyStale;
    return;
  }
  std::optional<Addr> public_ip = ParseAddr(obs.public_ip);
  if (!public_ip) return;
  std::vector<uint16_t> allocated = NormalizedPorts(obs.allocated);
  // Starts from the mismatch, so each early return below leaves it; a single endpoint with a
  // foreign address or an unleased port is enough.
  status_.lobby_status = kLobbyFreshMismatch;
  if (allocated.empty() || lobby.endpoints.empty()) return;
  for (const Endpoint& ep : lobby.endpoints) {
    std::optional<Addr> ip = ParseAddr(ep.ip);
    if (!ip || *ip != *public_ip || !Contains(allocated, ep.port)) return;
  }
  status_.lobby_status = kLobbyFreshMatch;
}

Status Machine::Observe(const Observation& obs) {
  const Time now = now_();
  ObserveLobby(now, obs);
  status_.monitor_degraded = static_cast<bool>(obs.monitor_err);
  status_.ports.clear();
  std::vector<uint16_t> allocated = NormalizedPorts(obs.allocated);
  if (obs.running && !obs.monitor_err) status_.ports = IntersectPorts(allocated, obs.listening);

  const std::string& state = status_.state;
  if (state == kStateIdle) {
    status_.ports.clear();
  } else if (state == kStateFailed) {
    // Final for observations: only RequestStop leaves it.
  } else if (state == kStateStopping) {
    if (!obs.running && !obs.connected) SetState(kStateIdle, "stopped");
  } else if (obs.start_err) {
    SetState(kStateFailed, "startup_failed");
  } else if (seen_game_ && !obs.running) {
    SetState(kStateStopping, "game_exited");
    if (!obs.connected) SetState(kStateIdle, "stopped");
  } else if (!obs.connected && (tunnel_seen_ || obs.running)) {
    // A tunnel that is down is a failure only once it was up or the game already runs; before that
    // it is still being waited for.
    SetState(kStateFailed, "tunnel_disconnected");
  } else if (!obs.connected) {
    SetState(kStateStarting, "waiting_for_tunnel");
  } else if (!obs.running) {
    tunnel_seen_ = true;
    SetState(kStateStarting, "waiting_for_game");
  } else {
    tunnel_seen_ = true;
    seen_game_ = true;
    if (allocated != last_ports_) {
      // A changed lease drops hosting, so a gap gets no debounce on the new ports; if they already
      // listen, the code below returns to hosting in the same call.
      last_ports_ = allocated;
      SetState(kStateReady, "waiting_for_ports");
    }
    if (obs.monitor_err) {
      closing_ = false;
      // A failed inspection says nothing about the ports, so a hosting state stays as it was and
      // only "starting" moves on.
      if (status_.state == kStateStarting) SetState(kStateReady, "monitor_unavailable");
      status_.reason = "monitor_unavailable";
    } else if (!status_.ports.empty()) {
      status_.state = kStateHosting;
      status_.hosting = true;
      status_.reason = "ports_ready";
      closing_ = false;
    } else if (status_.hosting) {
      // Listening stopped while hosting: tolerate a short gap such as a world reload.
      if (!closing_) {
        closing_ = true;
        closing_since_ = now;
      } else if (now < closing_since_) {
        closing_since_ = now;  // the clock stepped back
      }
      // A gap that began at 10.0 s is still debounced at 11.4 s and closes the room at 11.5 s,
      // because the comparison is strict.
      if (now - closing_since_ < closing_debounce_) {
        status_.reason = "closing_debounce";
      } else {
        SetState(kStateReady, "room_closed");
      }
    } else {
      SetState(kStateReady, "waiting_for_ports");
      status_.ports.clear();
    }
  }
  return CopyResult();
}

}  // namespace pellmora::lifecycle

// Room matching: which lobby entry is this host's own room, which leased ports count as active,
// and which text names the relay lease a room query belongs to. Pure functions of their inputs.
#ifndef PELLMORA_INTERNAL_CLIENT_DESKTOP_ROOMS_H_
#define PELLMORA_INTERNAL_CLIENT_DESKTOP_ROOMS_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/client/app/controller.h"
#include "internal/client/lobby/lobby.h"

namespace pellmora::desktop {

using Time = std::chrono::system_clock::time_point;

// Changes exactly when the relay lease changes: start time, public address or room ports. Empty
// for a state without a start time.
std::string LeaseIdentity(const app::State& s);

// The room ports the game listens on while a world is hosted, in lease order, each once. Empty
// unless the state is running, hosting, not degraded, started, addressed and forwarding.
std::vector<uint16_t> ActivePorts(const app::State& s);

// Whether the Master (first) room port is active.
bool MasterListening(const app::State& s);

// The active cave ports that the room lists on the state's public address, in active order.
std::vector<uint16_t> VisibleCavePorts(const app::State& s, const lobby::Room& room);

// "ip:port", the IP in square brackets when it holds a colon.
std::string AddressText(const std::string& ip, uint16_t port);

// This host's room in a lobby answer, and until when the match may be shown (zero with none).
struct RoomMatch {
  std::vector<lobby::Room> rooms;
  Time until{};
};
RoomMatch MatchingRooms(Time hosting_since, Time now, const app::State& s,
                        const lobby::Result& result);

// One word naming the kind of a failed room query, for the log.
std::string RoomErrorClass(const base::Error& err);

// Writes the room query failure line through the standard line logger.
void LogRoomFailure(uint64_t request, std::chrono::nanoseconds elapsed, const base::Error& err);

// The type name that a "%T" shows for an error: the most specific detail's type, "<nil>" for none.
std::string ErrorTypeName(const base::Error& err);

// Writes one line to standard error with the date and time in front, like a plain line logger.
void LogLine(const std::string& text);

}  // namespace pellmora::desktop

#endif  // PELLMORA_INTERNAL_CLIENT_DESKTOP_ROOMS_H_

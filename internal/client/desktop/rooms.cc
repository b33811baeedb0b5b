/*
 * Picks from a lobby search the rooms that belong to this host's current session, and sorts search
 * failures into short classes for the log. ActivePorts is the base of the port checks:
 * MasterListening, VisibleCavePorts and MatchingRooms build on it and yield nothing when the host
 * is not fully forwarding. MatchingRooms also gives the time until which its answer holds. The
 * functions keep no state, and those that need the current time for a decision take it as an
 * argument.
 */
#include "internal/client/desktop/rooms.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <typeinfo>

#include "internal/base/context.h"

namespace pellmora::desktop {

namespace {

// Age at which a check stops counting: at exactly 120 s it is already stale.
constexpr auto kRegionFresh = std::chrono::seconds(120);
// How far ahead of the local clock a check time may lie and still be accepted.
constexpr auto kClockSkew = std::chrono::seconds(60);

// A time of zero counts as unset, like a missing one.
bool IsSet(const std::optional<Time>& t) {
  return t.has_value() && t->time_since_epoch().count() != 0;
}

bool Contains(const std::vector<uint16_t>& list, uint16_t port) {
  return std::find(list.begin(), list.end(), port) != list.end();
}

// The region, room name and player numbers, so equal check times still pick one entry the same
// way on every query.
std::string OrderText(const lobby::Room& r) {
  // Zero padding makes text order follow number order: "00000009" sorts before "00000010", while a
  // bare "9" would sort after "10". Two long long values with the slash fit in 64 bytes.
  char players[64];
  std::snprintf(players, sizeof players, "%08lld/%08lld", static_cast<long long>(r.players),
                static_cast<long long>(r.max_players));
  std::string out = r.region;
  // The NUL keeps the fields apart, so region "a" with name "bc" differs from "ab" with "c". It is
  // pushed as a character because appending the literal "\0" would add nothing.
  out.push_back('\0');
  out += r.name;
  out.push_back('\0');
  out += players;
  return out;
}

std::string Demangle(const char* name) {
  int status = 0;
  // __cxa_demangle returns memory from malloc, hence std::free as the deleter. If it fails, the
  // raw name is returned.
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                             std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// The lobby reaches its files through the HTTPS client, whose transport failures carry these
// phrases; anything else from a search is not a network failure.
bool IsNetworkError(const std::string& text) {
  static const char* const kMarks[] = {"dial tcp",
                                       "i/o timeout",
                                       "tls:",
                                       "net/http:",
                                       "proxyconnect",
                                       "lookup ",
                                       "connection refused",
                                       "connection reset",
                                       "broken pipe",
                                       "network is unreachable",
                                       "unexpected EOF"};
  for (const char* m : kMarks) {
    if (text.find(m) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// Joins the start time in nanoseconds, the public address and the ports in their given order, so a
// change in one of them gives another text. Ports 10 and 20 end it as "|[10 20]". Without a start
// time the result is empty.
std::string LeaseIdentity(const app::State& s) {
  if (!s.started_at.has_value()) return "";
  std::string ports = "[";
  for (size_t i = 0; i < s.ports.size(); ++i) {
    if (i > 0) ports += " ";
    ports += std::to_string(s.ports[i]);
  }
  ports += "]";
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(s.started_at->time_since_epoch());
  return std::to_string(ns.count()) + "|" + s.public_ip + "|" + ports;
}

// Gives the configured ports that are also listening, in configured order and without repeats.
// With ports 5, 6, 7 and active ports 7, 0, 5, 9 the result is 5, 7: 6 is not listening, 9 is not
// configured and 0 is dropped.
std::vector<uint16_t> ActivePorts(const app::State& s) {
  if (!s.running || !s.hosting || s.monitor_degraded || !IsSet(s.started_at) ||
      s.public_ip.empty() || s.phase != app::Phase::kForwarding) {
    return {};
  }
  std::set<uint16_t> listening;
  for (uint16_t p : s.active_ports) {
    if (p != 0) listening.insert(p);
  }
  std::vector<uint16_t> out;
  for (uint16_t p : s.ports) {
    if (listening.count(p) && !Contains(out, p)) out.push_back(p);
  }
  return out;
}

// The first configured port is the master's. The emptiness test must come first, as front() on an
// empty vector is undefined.
bool MasterListening(const app::State& s) {
  return !s.ports.empty() && Contains(ActivePorts(s), s.ports.front());
}

// A port counts only when the room lists it under this host's address and it is listening here;
// the master's port is left out. With ports 5, 6, 7 all active and a room listing 5 and 7, the
// result is 7.
std::vector<uint16_t> VisibleCavePorts(const app::State& s, const lobby::Room& room) {
  if (s.ports.empty()) return {};
  std::set<uint16_t> listed;
  for (const lobby::Endpoint& c : room.caves) {
    if (c.ip == s.public_ip) listed.insert(c.port);
  }
  std::vector<uint16_t> out;
  for (uint16_t p : ActivePorts(s)) {
    if (p != s.ports.front() && listed.count(p)) out.push_back(p);
  }
  return out;
}

std::string AddressText(const std::string& ip, uint16_t port) {
  // A colon in the address means IPv6, which needs brackets so that the port's colon can be told
  // apart.
  if (ip.find(':') != std::string::npos) return "[" + ip + "]:" + std::to_string(port);
  return ip + ":" + std::to_string(port);
}

RoomMatch MatchingRooms(Time hosting_since, Time now, const app::State& s,
                        const lobby::Result& result) {
  const Time zero{};
  const Time checked = result.checked_at;
  // A check made before hosting began cannot describe this session, so it rejects the whole
  // result. For a check at second 100, now must lie from 40 to 219, and also before expires_at.
  if (!MasterListening(s) || hosting_since == zero || checked == zero || checked < hosting_since ||
      checked > now + kClockSkew || !(now < checked + kRegionFresh) || !(now < result.expires_at)) {
    return {};
  }
  std::map<std::string, const lobby::RegionStatus*> regions;
  // Pointers into result.regions, valid because result outlives this call. If a region appears
  // twice, the later status replaces the earlier.
  for (const lobby::RegionStatus& r : result.regions) regions[r.region] = &r;
  // begin() + 1 needs at least one port, which MasterListening has established above.
  const std::vector<uint16_t> cave_ports(s.ports.begin() + 1, s.ports.end());
  const std::vector<uint16_t> active = ActivePorts(s);

  struct Candidate {
    lobby::Room room;
    Time checked;
    Time until;
    std::string order;
  };
  std::map<std::string, Candidate> kept;
  for (const lobby::Room& room : result.rooms) {
    if (!room.is_current || room.ip != s.public_ip || room.port != s.ports.front()) continue;
    auto it = regions.find(room.region);
    // A room is dropped when its region has no status or its check failed, even if the room itself
    // looks current.
    if (it == regions.end() || !it->second->error.empty()) continue;
    const Time region_checked = it->second->checked_at;
    if (region_checked == zero || region_checked < hosting_since || region_checked > checked ||
        !(now < region_checked + kRegionFresh)) {
      continue;
    }
    // One cave at another address, or on a port not configured here, rejects the whole room. The
    // test uses configured ports, not active ones, so a cave that has stopped listening does not
    // cost the room its match; it is only left out of the copied list below.
    bool own_caves = true;
    for (const lobby::Endpoint& c : room.caves) {
      if (c.ip != s.public_ip || !Contains(cave_ports, c.port)) own_caves = false;
    }
    if (!own_caves) continue;

    Candidate c{room, region_checked, {}, OrderText(room)};
    c.room.caves.clear();
    for (const lobby::Endpoint& e : room.caves) {
      if (Contains(active, e.port)) c.room.caves.push_back(e);
    }
    // The earliest bound wins: with expiry at 300, the region checked at 150 and the result at
    // 160, the candidates are 300, 270 and 280, so the room holds until 270.
    c.until = std::min({result.expires_at, region_checked + kRegionFresh, checked + kRegionFresh});
    // Rooms that get this far have this host's address and first port, so they share one key and
    // compete for one entry. The newer region check wins; at equal times the smaller OrderText
    // does, whatever the order of result.rooms.
    const std::string key = AddressText(room.ip, room.port);
    auto k = kept.find(key);
    if (k == kept.end()) {
      kept.emplace(key, std::move(c));
    } else if (c.checked > k->second.checked ||
               (c.checked == k->second.checked && c.order < k->second.order)) {
      k->second = std::move(c);
    }
  }
  RoomMatch out;
  for (auto& [key, c] : kept) {  // std::map keeps the address texts in byte order
    // The match is good only as long as its shortest-lived room.
    if (out.rooms.empty() || c.until < out.until) out.until = c.until;
    out.rooms.push_back(std::move(c.room));
  }
  return out;
}

// Known errors are matched by identity before the text is searched, so a wrapped cancellation is
// not taken for a network failure. Among network texts "i/o timeout" gives "deadline" and
// "connection refused" gives "network"; a timeout without one of the network marks stays
// "unexpected".
std::string RoomErrorClass(const base::Error& err) {
  if (base::Is(err, base::ErrCanceled)) return "canceled";
  if (base::Is(err, base::ErrDeadlineExceeded)) return "deadline";
  if (base::Is(err, lobby::ErrLobbyClosed) || base::Is(err, app::ErrClientClosed)) return "closed";
  if (base::Is(err, lobby::ErrLobbyUnavailable)) return "unavailable";
  const std::string text = err.Message();
  if (text.find("invalid lobby filter") != std::string::npos) return "filter";
  if (!IsNetworkError(text)) return "unexpected";
  return text.find("timeout") != std::string::npos ? "deadline" : "network";
}

std::string ErrorTypeName(const base::Error& err) {
  // Must precede the dereference of detail() below.
  if (!err) return "<nil>";
  const base::ErrorDetail& d = *err.detail();
  return Demangle(typeid(d).name());
}

void LogLine(const std::string& text) {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::string line = std::string(stamp) + " " + text;
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  // The whole line goes out in one fwrite, which locks the stream, so lines from several threads
  // do not mix.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void LogRoomFailure(uint64_t request, std::chrono::nanoseconds elapsed, const base::Error& err) {
  // Rounds toward zero: 1,999,999 ns is logged as 1 ms.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // Only the class and type of the error are logged, not its message.
  LogLine(base::Sprintf("desktop rooms request=%d elapsed_ms=%d result=%s error_type=%T", request,
                        static_cast<int64_t>(ms), RoomErrorClass(err), ErrorTypeName(err)));
}

}  // namespace pellmora::desktop

/*
 * Turns one region's listing JSON into validated rooms with search keys. ParseRooms picks a path
 * by the first non-blank byte: an array goes straight to ReadRecords, an object goes through
 * ReadObject, which hands its "GET" array to ReadRecords. For each record, ScanRecord gathers raw
 * member views, RoomFromRaw decodes and checks them, and MakeEntry adds the search key. Failures
 * have two levels: a record with unusable fields is counted as skipped, while broken JSON
 * structure sets err and ends the whole file. The raw views borrow from the input text, so that
 * text must outlive the parse of the record.
 */
#include "internal/client/lobby/rooms.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <utility>

#include "internal/client/lobby/json_scan.h"
#include "internal/client/lobby/text.h"

namespace pellmora::lobby {
namespace {

// Record-level failures are never shown, so fixed values avoid an allocation per bad record.
const base::Error kInvalidRecord = base::NewError("invalid room record");
const base::Error kInvalidDisplay = base::NewError("invalid room display fields");
const base::Error kInvalidAddress = base::NewError("invalid address");
const base::Error kInvalidPort = base::NewError("invalid room port");
const base::Error kInvalidNumber = base::NewError("invalid number");
const base::Error kMissingNumber = base::NewError("missing number");
const base::Error kInvalidFlag = base::NewError("invalid flag");

constexpr int64_t kMaxPlayers = 100000;
// Up to this value a double holds every integer exactly.
constexpr int64_t kMaxVersion = 9007199254740991;  // 2^53 - 1
constexpr size_t kMaxNameBytes = 1024;
constexpr size_t kMaxModeBytes = 128;
constexpr size_t kMaxAddressBytes = 64;
// Going over this limit yields no caves at all, not the first sixteen.
constexpr size_t kMaxCaves = 16;

// Returns a view into s, so the result is valid only as long as the text behind s.
std::string_view TrimJsonWs(std::string_view s) {
  size_t b = json::SkipWs(s, 0);
  size_t e = s.size();
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\n' || s[e - 1] == '\r'))
    --e;
  return s.substr(b, e - b);
}

// Base-10 64-bit signed integer with an optional sign, nothing else.
bool ParseInt64(std::string_view s, int64_t* out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Catches both empty text and a lone sign.
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    // Checked before multiplying so the sum cannot wrap: the limit is 1844674407370955160, and ten
    // times that plus 9 still fits in 64 bits. Any value that fits int64_t stays well below it, so
    // no valid number is refused here.
    if (v > (UINT64_MAX - 9) / 10) return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (neg) {
    // The negative range reaches one further than the positive one, so a magnitude of 2^63 is
    // accepted here and refused below. Negating while still unsigned avoids signed overflow for
    // that value.
    if (v > static_cast<uint64_t>(INT64_MAX) + 1) return false;
    *out = static_cast<int64_t>(0 - v);
  } else {
    if (v > static_cast<uint64_t>(INT64_MAX)) return false;
    *out = static_cast<int64_t>(v);
  }
  return true;
}

// Builds the text from eight big-endian 16-bit groups in lower-case hex without leading zeros. For
// example, 2001:db8:0:0:1:0:0:1 has two runs of length two; the first wins and the result is
// 2001:db8::1:0:0:1.
std::string FormatIPv6(const uint8_t* b) {
  uint16_t w[8];
  for (int i = 0; i < 8; ++i) w[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  // Longest run of at least two zero groups, the first on ties, becomes "::".
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (w[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && w[j] == 0) ++j;
    // The strict comparison is what keeps the first run on a tie.
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own ++i supplies the last step past the run. For ::1 the run starts at 0 with
      // length 7, so i becomes 6 here and 7 on the next pass.
      i += best_len - 1;
      continue;
    }
    // No separator is added after "::", which already ends in a colon.
    if (!out.empty() && out.back() != ':') out.push_back(':');
    std::snprintf(buf, sizeof buf, "%x", w[i]);
    out += buf;
  }
  return out;
}

// A decoded string member: present (possibly null) or absent.
bool StringMember(std::string_view raw, std::string* out) {
  // An absent member arrives as an empty view, because RawRoom's views start empty. It and null
  // both succeed with an empty string, so callers that need a value must check for emptiness
  // themselves.
  if (raw.empty() || raw == "null") {
    out->clear();
    return true;
  }
  return raw.front() == '"' && json::DecodeString(raw, out);
}

}  // namespace

base::Error LobbyError(std::string_view text) {
  return base::NewError("Klei lobby: " + std::string(text));
}

// Only the outer JSON text is trimmed. The content of a quoted number must be bare digits with an
// optional sign, so "5" in quotes gives 5, while an empty string, inner spaces, 1.0 and 1e3 are
// all errors, even when the number is not required.
base::Result<int64_t> Number(std::string_view raw, int64_t max, bool required) {
  raw = TrimJsonWs(raw);
  if (raw.empty() || raw == "null") {
    if (required) return kMissingNumber;
    return int64_t{0};
  }
  // Declared outside the branch because raw is pointed at it and read after the branch ends.
  std::string decoded;
  if (raw.front() == '"') {
    if (!json::DecodeString(raw, &decoded)) return kInvalidNumber;
    raw = decoded;
  }
  int64_t v;
  if (!ParseInt64(raw, &v) || v < 0 || v > max) return kInvalidNumber;
  return v;
}

base::Result<bool> Flag(std::string_view raw, bool lists_and_objects) {
  raw = TrimJsonWs(raw);
  if (raw.empty() || raw == "0" || raw == "null" || raw == "false") return false;
  if (raw == "1" || raw == "true") return true;
  if (raw.front() == '"') {
    std::string decoded;
    if (!json::DecodeString(raw, &decoded)) return kInvalidFlag;
    // Only quoted forms are case-folded; a bare TRUE matches nothing above and ends as an error.
    std::string lower = ToLower(decoded);
    if (lower.empty() || lower == "0" || lower == "false") return false;
    if (lower == "1" || lower == "true") return true;
    return kInvalidFlag;
  }
  if (lists_and_objects && (raw.front() == '[' || raw.front() == '{')) {
    bool any = false;
    // Takes any arguments so that one callback fits both the element walk and the member walk. It
    // returns true to let the walk run to the end, so a list that is malformed after its first
    // element is still noticed.
    auto seen = [&any](auto&&...) {
      any = true;
      return true;
    };
    bool ok = raw.front() == '[' ? json::ForEachElement(raw, seen) : json::ForEachMember(raw, seen);
    if (ok) return any;
  }
  return kInvalidFlag;
}

base::Result<std::string> ParseIP(std::string_view text) {
  if (text.empty() || text.size() > kMaxAddressBytes) return kInvalidAddress;
  // inet_pton needs a terminated string and a string_view has no terminator, hence the copy with
  // one extra byte.
  char buf[kMaxAddressBytes + 1];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  if (std::memchr(buf, '\0', text.size()) != nullptr) return kInvalidAddress;
  uint8_t b[16];
  if (inet_pton(AF_INET, buf, b) == 1) {
    char out[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, b, out, sizeof out);
    return std::string(out);
  }
  if (inet_pton(AF_INET6, buf, b) != 1) return kInvalidAddress;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, kMapped, sizeof kMapped) == 0) {
    char out[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, b + 12, out, sizeof out);
    return std::string(out);
  }
  return FormatIPv6(b);
}

// Accepts an object or an array, either directly or as JSON text inside a string. With an object
// only the member values matter; the outer keys are ignored. One bad candidate is dropped without
// affecting the others.
std::vector<Endpoint> ParseCaves(std::string_view raw) {
  std::vector<Endpoint> caves;
  raw = TrimJsonWs(raw);
  // Must outlive the candidates, which are views into it when the value was a string.
  std::string inner;
  if (!raw.empty() && raw.front() == '"') {
    if (!json::DecodeString(raw, &inner)) return caves;
    raw = TrimJsonWs(inner);
  }
  if (raw.empty() || (raw.front() != '{' && raw.front() != '[')) return caves;

  std::vector<std::string_view> candidates;
  auto collect = [&candidates](std::string_view value) {
    // Sixteen candidates pass; a seventeenth stops the walk, which then reports failure and gives
    // an empty result.
    if (candidates.size() >= kMaxCaves) return false;  // too many: no caves at all
    candidates.push_back(value);
    return true;
  };
  bool ok = raw.front() == '{'
                ? json::ForEachMember(
                      raw, [&](std::string_view, std::string_view v) { return collect(v); })
                : json::ForEachElement(raw, collect);
  if (!ok) return caves;

  std::string addr;
  for (std::string_view cand : candidates) {
    std::string_view addr_raw, port_raw;
    bool is_object = json::ForEachMember(cand, [&](std::string_view key, std::string_view v) {
      // Keys arrive with their quotes still on, so the comparison includes them.
      if (key == "\"__addr\"") addr_raw = v;
      if (key == "\"port\"") port_raw = v;
      return true;
    });
    // A missing or null address passes this check as an empty string and is then refused by
    // ParseIP.
    if (!is_object || !StringMember(addr_raw, &addr)) continue;
    auto ip = ParseIP(addr);
    if (!ip.ok()) continue;
    auto port = Number(port_raw, 65535, true);
    if (!port.ok() || *port == 0) continue;
    Endpoint ep{std::move(*ip), static_cast<uint16_t>(*port)};
    // Compares canonical text, so two spellings of the same address and port count as one. The
    // linear search is cheap with at most sixteen candidates.
    if (std::find(caves.begin(), caves.end(), ep) == caves.end()) caves.push_back(std::move(ep));
  }
  std::sort(caves.begin(), caves.end(), [](const Endpoint& a, const Endpoint& b) {
    return a.ip != b.ip ? a.ip < b.ip : a.port < b.port;
  });
  return caves;
}

Entry MakeEntry(Room room) {
  Entry e;
  e.search = ToLower(room.name);
  auto add = [&e](const std::string& ip, uint16_t port) {
    e.search.push_back(' ');
    e.search += ip;
    e.search.push_back(':');
    // A 16-bit port has at most five digits, so the conversion cannot run out of room and ec needs
    // no check.
    char buf[8];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, port);
    e.search.append(buf, end);
  };
  add(room.ip, room.port);
  for (const Endpoint& c : room.caves) add(c.ip, c.port);
  // The move has to come last, since the name, address and caves are read from room above.
  e.room = std::move(room);
  return e;
}

namespace {

// Raw member values of one record; a repeated member keeps its last value.
struct RawRoom {
  std::string_view name, addr, port, connected, max, v, mode, password, paused, mods, secondaries;
};

// Walks the record object at s[pos] into raw; returns the offset after it or json::kFail.
size_t ScanRecord(std::string_view s, size_t pos, RawRoom* raw) {
  // Lives outside the callback because k may point into it; it is reused for each escaped key.
  std::string decoded;
  return json::WalkObject(s, pos, [&](std::string_view key, std::string_view v) {
    std::string_view k = key.substr(1, key.size() - 2);
    if (k.find('\\') != std::string_view::npos) {
      json::DecodeString(key, &decoded);
      k = decoded;
    }
    if (k == "name")
      raw->name = v;
    else if (k == "__addr")
      raw->addr = v;
    else if (k == "port")
      raw->port = v;
    else if (k == "connected")
      raw->connected = v;
    else if (k == "maxconnections")
      raw->max = v;
    else if (k == "v")
      raw->v = v;
    else if (k == "mode")
      raw->mode = v;
    else if (k == "password")
      raw->password = v;
    else if (k == "serverpaused")
      raw->paused = v;
    else if (k == "mods")
      raw->mods = v;
    else if (k == "secondaries")
      raw->secondaries = v;
    // Unknown members are passed over without failing the record.
    return true;
  });
}

// Any failed check rejects the whole record, with one exception: unusable secondaries just leave
// the room without caves.
base::Result<Room> RoomFromRaw(const RawRoom& raw, std::string_view region) {
  std::string_view name_raw = raw.name, addr_raw = raw.addr, port_raw = raw.port,
                   connected_raw = raw.connected, max_raw = raw.max, v_raw = raw.v,
                   mode_raw = raw.mode, password_raw = raw.password, paused_raw = raw.paused,
                   mods_raw = raw.mods, secondaries_raw = raw.secondaries;
  Room room;
  std::string addr;
  if (!StringMember(name_raw, &room.name) || !StringMember(addr_raw, &addr) ||
      !StringMember(mode_raw, &room.mode)) {
    return kInvalidRecord;
  }
  // Sizes are those of the decoded text in bytes, not characters. An absent or null name is empty
  // by now and is refused here, while an empty mode is allowed.
  if (room.name.empty() || room.name.size() > kMaxNameBytes || room.mode.size() > kMaxModeBytes) {
    return kInvalidDisplay;
  }
  auto ip = ParseIP(addr);
  if (!ip.ok()) return kInvalidAddress;
  room.ip = std::move(*ip);
  auto port = Number(port_raw, 65535, true);
  if (!port.ok() || *port == 0) return kInvalidPort;
  room.port = static_cast<uint16_t>(*port);

  // These three are optional: absent or null gives 0, but a value that is present and malformed,
  // negative or too large rejects the record.
  auto players = Number(connected_raw, kMaxPlayers, false);
  if (!players.ok()) return players.error();
  auto max_players = Number(max_raw, kMaxPlayers, false);
  if (!max_players.ok()) return max_players.error();
  auto version = Number(v_raw, kMaxVersion, false);
  if (!version.ok()) return version.error();
  room.players = *players;
  room.max_players = *max_players;
  room.version = *version;

  auto password = Flag(password_raw, false);
  if (!password.ok()) return password.error();
  auto paused = Flag(paused_raw, false);
  if (!paused.ok()) return paused.error();
  // Unlike the other two flags, this one may be a list or object, which counts as true when it has
  // at least one element.
  auto mods = Flag(mods_raw, true);
  if (!mods.ok()) return mods.error();
  room.password = *password;
  room.paused = *paused;
  room.mods = *mods;

  room.caves = ParseCaves(secondaries_raw);
  room.region.assign(region);
  return room;
}

}  // namespace

base::Result<Room> ParseRoom(std::string_view record, std::string_view region) {
  if (record.size() > kMaxRecordBytes) return kInvalidRecord;
  RawRoom raw;
  size_t end = ScanRecord(record, json::SkipWs(record, 0), &raw);
  // Whitespace may surround the record, but any other text after its closing brace makes it
  // invalid.
  if (end == json::kFail || json::SkipWs(record, end) != record.size()) return kInvalidRecord;
  return RoomFromRaw(raw, region);
}

namespace {

// Walks one records array whose '[' is at data[pos]; returns the offset after its ']'.
size_t ReadRecords(const base::Context& ctx, std::string_view data, size_t pos,
                   std::string_view region, ParseResult* out) {
  pos = json::SkipWs(data, pos + 1);
  bool first = true;
  for (;;) {
    pos = json::SkipWs(data, pos);
    // Either closing bracket ends the loop; the check after it accepts only ']', so an array
    // closed by '}' or cut short is an error.
    if (pos >= data.size() || data[pos] == ']' || data[pos] == '}') break;
    if (base::Error err = ctx.Err()) {
      out->err = err;
      return json::kFail;
    }
    // Counts before parsing, so skipped records use up the limit too, and record 20001 fails the
    // file.
    if (++out->records > kMaxRegionRecords) {
      out->err = LobbyError("region exceeds record limit");
      return json::kFail;
    }
    if (!first) {
      if (data[pos] != ',') {
        out->err = LobbyError("invalid lobby record JSON");
        return json::kFail;
      }
      pos = json::SkipWs(data, pos + 1);
    }
    first = false;
    // One walk both finds the record's end and collects its members.
    RawRoom raw;
    // A non-object element such as 5 or null is still scanned to find its end, then counted as
    // skipped.
    const bool is_object = pos < data.size() && data[pos] == '{';
    size_t end = is_object ? ScanRecord(data, pos, &raw) : json::ScanValue(data, pos);
    // Without the end of this value there is no place to resume, so a syntax error fails the file
    // instead of skipping one record.
    if (end == json::kFail) {
      out->err = LobbyError("invalid lobby record JSON");
      return json::kFail;
    }
    base::Result<Room> room = kInvalidRecord;
    // The size can be checked only after the scan, which is needed anyway to step over an
    // oversized record.
    if (is_object && end - pos <= kMaxRecordBytes) room = RoomFromRaw(raw, region);
    if (room.ok()) {
      out->entries.push_back(MakeEntry(std::move(*room)));
    } else {
      ++out->skipped;
    }
    pos = end;
  }
  if (pos >= data.size() || data[pos] != ']') {
    out->err = LobbyError("invalid lobby array");
    return json::kFail;
  }
  return pos + 1;
}

// Walks the outer object whose '{' is at data[pos]; returns the offset after its '}'.
size_t ReadObject(const base::Context& ctx, std::string_view data, size_t pos,
                  std::string_view region, ParseResult* out) {
  bool seen_get = false;
  pos = json::SkipWs(data, pos + 1);
  bool first = true;
  for (;;) {
    pos = json::SkipWs(data, pos);
    if (pos >= data.size() || data[pos] == ']' || data[pos] == '}') break;
    if (!first) {
      if (data[pos] != ',') {
        out->err = LobbyError("invalid lobby object");
        return json::kFail;
      }
      pos = json::SkipWs(data, pos + 1);
    }
    first = false;
    // A key that is not a string becomes kFail, which the next line carries on so that a single
    // check covers a bad key and a missing colon.
    size_t key_end =
        pos < data.size() && data[pos] == '"' ? json::ScanValue(data, pos) : json::kFail;
    size_t colon = key_end == json::kFail ? json::kFail : json::SkipWs(data, key_end);
    if (colon == json::kFail || colon >= data.size() || data[colon] != ':') {
      out->err = LobbyError("invalid lobby object");
      return json::kFail;
    }
    std::string key;
    // Decoded before comparing, so an escaped spelling of GET is recognised and also counts as a
    // duplicate.
    json::DecodeString(data.substr(pos, key_end - pos), &key);
    key_end = colon + 1;
    pos = json::SkipWs(data, key_end);
    if (key == "GET") {
      // A second list is refused because its entries would otherwise be appended to those of the
      // first.
      if (seen_get) {
        out->err = LobbyError("duplicate lobby list");
        return json::kFail;
      }
      seen_get = true;
      if (pos >= data.size() || data[pos] != '[') {
        out->err = LobbyError("lobby GET field is not an array");
        return json::kFail;
      }
      pos = ReadRecords(ctx, data, pos, region, out);
      // ReadRecords has already set err, so only the failure is passed up.
      if (pos == json::kFail) return json::kFail;
    } else {
      // Other members are scanned just to find where they end; their values are not used.
      size_t end = json::ScanValue(data, pos);
      if (end == json::kFail) {
        out->err = LobbyError("invalid lobby object");
        return json::kFail;
      }
      pos = end;
    }
  }
  if (!seen_get || pos >= data.size() || data[pos] != '}') {
    out->err = LobbyError("missing or invalid lobby GET array");
    return json::kFail;
  }
  return pos + 1;
}

}  // namespace

ParseResult ParseRooms(const base::Context& ctx, std::string_view data, std::string_view region) {
  ParseResult out;
  size_t pos = json::SkipWs(data, 0);
  if (pos >= data.size()) {
    out.err = LobbyError("invalid lobby JSON");
    return out;
  }
  switch (data[pos]) {
    case '[':
      pos = ReadRecords(ctx, data, pos, region, &out);
      break;
    case '{':
      pos = ReadObject(ctx, data, pos, region, &out);
      break;
    case ']':
    case '}':
      out.err = LobbyError("unsupported lobby response shape");
      break;
    default:
      // A scalar: well-formed is an unsupported shape, anything else is not JSON at all.
      out.err = LobbyError(json::ScanValue(data, pos) == json::kFail
                               ? "invalid lobby JSON"
                               : "unsupported lobby response shape");
      break;
  }
  // Testing err first matters: after a failed walk pos is kFail, not an offset into data.
  if (!out.err && json::SkipWs(data, pos) != data.size()) {
    out.err = LobbyError("trailing lobby JSON data");
  }
  // Drops rooms gathered before the failure, so callers never get a partial list; the counts stay
  // as they were.
  if (out.err) out.entries.clear();
  return out;
}

}  // namespace pellmora::lobby

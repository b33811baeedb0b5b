// Lobby listing records and the parser of one region's listing file.
//
// The parser is pure: it reads only its arguments and keeps no state, so any number of threads
// may call it at once.
#ifndef PELLMORA_INTERNAL_CLIENT_LOBBY_ROOMS_H_
#define PELLMORA_INTERNAL_CLIENT_LOBBY_ROOMS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"

namespace pellmora::lobby {

// One address of a room's other shard.
struct Endpoint {
  std::string ip;  // canonical address text
  uint16_t port = 0;

  bool operator==(const Endpoint&) const = default;
};

// One listed game server.
struct Room {
  std::string name;             // as listed, 1 to 1024 bytes, not trimmed
  std::string ip;               // canonical address text
  uint16_t port = 0;            // 1 to 65535
  std::vector<Endpoint> caves;  // sorted by address text, then port
  int64_t players = 0;          // 0 to 100000
  int64_t max_players = 0;      // 0 to 100000
  int64_t version = 0;          // 0 to 2^53 - 1
  std::string region;           // the region whose file listed it
  std::string mode;             // at most 128 bytes
  bool password = false;
  bool paused = false;
  bool mods = false;
  bool is_current = false;  // set by Service::Search only

  bool operator==(const Room&) const = default;
};

// A room with its lower-case search key.
struct Entry {
  Room room;
  std::string search;
};

// Limits of one region file.
inline constexpr int64_t kMaxRegionRecords = 20000;
inline constexpr size_t kMaxRecordBytes = 128 * 1024;

// A lobby failure: the text behind the prefix "Klei lobby: ". A new error each call.
base::Error LobbyError(std::string_view text);

// The outcome of one region file. On failure err is set, entries are empty and the counts are
// those reached so far.
struct ParseResult {
  std::vector<Entry> entries;  // in file order
  int64_t records = 0;         // records seen
  int64_t skipped = 0;         // records skipped as unusable
  base::Error err;
};

// Parses one decompressed region file: a bare array of records or an object with a "GET" array.
// Bad records are skipped and counted; a malformed file fails with a LobbyError. Checks ctx
// before every record and returns its error unchanged once it has ended.
ParseResult ParseRooms(const base::Context& ctx, std::string_view data, std::string_view region);

// Parses one record's JSON text. An error only means the record is skipped.
base::Result<Room> ParseRoom(std::string_view record, std::string_view region);

// A JSON value's text read as a non-negative integer up to max: a number or a string holding
// one. Empty text or null give 0 unless required.
base::Result<int64_t> Number(std::string_view raw, int64_t max, bool required);
// A JSON value's text read as a flag: 0/1, true/false, null, their string forms in any letter
// case, and, when lists and objects are allowed, whether the list or object is non-empty.
base::Result<bool> Flag(std::string_view raw, bool lists_and_objects);
// The canonical text of an IPv4 or IPv6 address (IPv4-mapped folded to IPv4; no zone; at most
// 64 bytes).
base::Result<std::string> ParseIP(std::string_view text);
// The usable cave endpoints of a "secondaries" value; never fails, bad input gives none.
std::vector<Endpoint> ParseCaves(std::string_view raw);
// The room with its search key: lower-case name, then " ip:port" for the room and each cave.
Entry MakeEntry(Room room);

}  // namespace pellmora::lobby

#endif  // PELLMORA_INTERNAL_CLIENT_LOBBY_ROOMS_H_

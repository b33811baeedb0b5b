// The client configuration file client.json: where it lives, strict reading with repair of a
// corrupt default file, the shard and port rules, the check of a self-hosted relay's settings,
// and the atomic write.
//
// The three sections are the records of the packages that use them: "network" (tunnel),
// "game" (launcher) and "account" (account client). Only this package writes the file. None of
// these functions take a lock or start a task; they block on the file system.
#ifndef PELLMORA_INTERNAL_CLIENT_APP_CONFIG_H_
#define PELLMORA_INTERNAL_CLIENT_APP_CONFIG_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/client/account/account.h"
#include "internal/client/launcher/launcher.h"
#include "internal/client/tunnel/tunnel.h"

namespace pellmora::app {

// The file is read up to this many bytes; a longer one is refused.
inline constexpr size_t kMaxConfigBytes = 65536;
// Room ports below this are never used (the game's own ports live below it).
inline constexpr uint16_t kMinRoomPort = 10000;
inline constexpr uint16_t kMaxRoomPort = 65535;

// The client configuration. Only network, game and account are stored in the file (keys in this
// order, "account" left out when all of its fields are empty); the rest is set at run time.
struct Config {
  tunnel::Config network;
  launcher::Config game;
  account::Config account;

  // Set by the window before the controller is made: login required, Steam start, watchers.
  bool require_account = false;
  // Absolute path of the file this configuration belongs to; empty: DefaultConfigPath().
  std::string path;
  // Folder for private game copies; empty: the user cache folder.
  std::string cache_dir;
  // Path of the backup made when a corrupt default file was replaced; empty otherwise.
  std::string recovered;
};

// "client.json" in the folder "Pellmora" of the user configuration folder; the relative
// "client.local.json" when that folder cannot be determined.
std::string DefaultConfigPath();

// Reads an existing file strictly: at most 64 KiB ("client config exceeds 64 KiB"), one JSON
// object with no undeclared key at any depth ("client config: <decoder failure>"), nothing but
// white space after it ("client config contains trailing data"). Unusable preferred ports are
// dropped, then Normalize applies; path becomes absolute. Open and read failures (a missing file
// among them) come back unchanged as base::PathError.
base::Result<Config> LoadConfig(const std::string& path);

// LoadConfig, except that a missing file gives a fresh configuration (shards "Master", "Caves"),
// and a default file that exists but cannot be used is moved aside to "<path>.bad-YYYYMMDD-hhmmss"
// (never over an existing file) and replaced by a fresh configuration whose recovered names the
// backup. When path is a symbolic link, the file it leads to is moved to its own name followed by
// ".bad-YYYYMMDD-hhmmss", beside itself on its own file system, and the link stays, so the next
// SaveConfig writes through it. Any other failure, and every failure of another path, comes back
// unchanged.
base::Result<Config> LoadOrCreateConfig(const std::string& path);

// Applies the defaults and rules in place: no shards gives "Master", "Caves"; other shards fail
// ("内置开房需要 Master、Caves 两个分片，顺序不可变"); the legacy pair 10999, 10998 is dropped;
// preferred ports must be none or two different ports of at least 10000.
base::Error Normalize(Config* cfg);

// The check of a self-hosted relay's settings (used when no account token is stored): Normalize
// on a copy, the relay address as host:port, the token's length, the certificate fingerprint,
// and the game installation.
base::Error ValidateSettings(const Config& cfg);

// Writes cfg to its path (DefaultConfigPath() when empty) as two-space indented JSON with a final
// line feed: folders made with mode 0700, the file replaced atomically with mode 0600 through a
// flushed temporary ".client-*.tmp" in the same folder. A path that is a symbolic link keeps the
// link: the file it leads to is replaced, from a temporary in that file's folder. On failure the
// old file is unchanged and no temporary file remains. Callers serialise writes (the controller
// does under its state lock).
base::Error SaveConfig(const Config& cfg);

// The text SaveConfig writes.
std::string ConfigText(const Config& cfg);

}  // namespace pellmora::app

#endif  // PELLMORA_INTERNAL_CLIENT_APP_CONFIG_H_

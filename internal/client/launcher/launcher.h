// The game launcher: finds the installed game, checks a game configuration, starts Steam, starts
// the game inside an owned process tree with the tunnel's proxy in its environment, reports the
// room ports its process group listens on, and stops it with a save grace.
#ifndef PELLMORA_INTERNAL_CLIENT_LAUNCHER_LAUNCHER_H_
#define PELLMORA_INTERNAL_CLIENT_LAUNCHER_LAUNCHER_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_fields.h"
#include "internal/base/log.h"
#include "internal/base/result.h"

namespace pellmora::launcher {

// The Steam application number of the game.
inline constexpr int kSteamAppID = 322330;

// How long a stopping game is given to save and quit before it is forced to end.
inline constexpr std::chrono::seconds kSaveGrace{20};

// The game section of the client configuration.
struct Config {
  std::string game_dir;
  // Explicit game executable, absolute or relative to game_dir.
  std::string executable;
  std::vector<std::string> extra_args;
  // Room ports, Master first; never stored. Empty means 10999 then 10998.
  std::vector<uint16_t> game_ports;

  static auto JsonFields() {
    return std::make_tuple(base::JsonField("game_dir", &Config::game_dir),
                           base::JsonField("executable", &Config::executable, base::kOmitEmpty),
                           base::JsonField("extra_args", &Config::extra_args, base::kOmitEmpty));
  }
};

// A launched game. Thread-safe: every operation may be called from any thread, concurrently.
class Process {
 public:
  virtual ~Process() = default;
  // True when the game's group listens on at least one room port; ListeningPorts' error passes.
  virtual base::Result<bool> Hosting() = 0;
  // The expected room ports (in their order) on which a process of the game's group listens on
  // UDP; empty once the game has ended. Runs lsof (3 s limit); blocks.
  virtual base::Result<std::vector<uint16_t>> ListeningPorts() = 0;
  // Stops the game: SIGTERM to its group, SIGKILL after the 20 s save grace. Returns the cleanup
  // result: ErrForcedCleanup after a kill. Idempotent; blocks up to about 26.25 s.
  virtual base::Error Stop() = 0;
  // Blocks until the game and the launcher's tasks for it have ended; returns the game's result
  // ("owned game root exited with status N", ErrForcedCleanup, ...).
  virtual base::Error Wait() = 0;
};

// Installation folders found in the current user's Steam libraries, in discovery order. Never
// fails; empty when none is found.
std::vector<std::string> Discover();

// Checks that cfg names an installed normal game executable and allowed extra arguments.
base::Error ValidateInstallation(const Config& cfg);

// ValidateInstallation, then refuses when a game process already runs ("DST is already running;
// ..."). Runs ps (3 s limit); blocks.
base::Error Check(const Config& cfg);

// Checks cfg, then starts the game in an owned process tree with proxy_url (a loopback HTTP
// CONNECT proxy) as its HTTPS proxy. Cancelling ctx stops the game with its save grace. Fails with
// ctx's error when it has already ended, Check's errors, the proxy texts, or "start owned normal
// DST game: ...". Blocks up to about 8 s; thread-safe.
base::Result<std::shared_ptr<Process>> Launch(const base::Context& ctx,
                                              const std::string& proxy_url,
                                              const base::Logger& logger, const Config& cfg);

// Whether any game or dedicated-server process runs on this computer; fails with the listing's
// error. Runs ps; blocks.
base::Result<bool> GameRunning();

// Which of ports are bound by any process. Not available on this platform: always fails with
// ErrUnsupported, which callers treat as "cannot tell".
base::Result<std::vector<uint16_t>> BoundUDPPorts(const std::vector<uint16_t>& ports);

// "operation not supported".
extern const base::Error ErrUnsupported;

// The outcome of EnsureSteam: whether this call started Steam (also true beside a failure that
// came after the start) and the failure.
struct SteamStart {
  bool started = false;
  base::Error err;
};

// Starts Steam when no Steam process runs and waits until one is listed (polling every second, up
// to 90 s) plus 8 s to settle. Failures: the second open run's error, "Steam 启动超时，请手动打开并
// 登录 Steam 后重试", or ctx's error. cfg is not consulted on this platform. Blocks; thread-safe.
SteamStart EnsureSteam(const base::Context& ctx, const Config& cfg);

// Whether a Steam process runs; fails with the process listing's error.
base::Result<bool> SteamRunning();

// The result of a game whose process group was reclaimed by force after its save grace.
extern const base::Error ErrForcedCleanup;

struct GuardianOutcome {
  bool handled = false;
  base::Error err;
};

// Call first in main with its arguments. When this process was started as a game guardian (first
// argument "--pellmora-owned-process-guardian-v1") it runs the guardian to its end and returns
// handled with the guardian's result; main must then exit at once without output, with status 1
// on an error and 0 otherwise. Otherwise returns not handled and touches nothing.
GuardianOutcome RunGuardianIfRequested(int argc, char** argv);

// True when the file at path starts with a Mach-O magic number.
bool IsMachOExecutable(const std::string& path);

}  // namespace pellmora::launcher

#endif  // PELLMORA_INTERNAL_CLIENT_LAUNCHER_LAUNCHER_H_

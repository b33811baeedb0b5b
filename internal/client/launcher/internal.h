// Launcher internals shared by its files and its tests.
#ifndef PELLMORA_INTERNAL_CLIENT_LAUNCHER_INTERNAL_H_
#define PELLMORA_INTERNAL_CLIENT_LAUNCHER_INTERNAL_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/result.h"
#include "internal/client/launcher/launcher.h"
#include "internal/client/launcher/tree.h"

namespace pellmora::launcher {

// The outside tools, by absolute path. Tests may point them elsewhere before use; not
// thread-safe to change.
struct ToolPaths {
  std::string ps;
  std::string lsof;
  std::string open;
};
ToolPaths& Tools();

inline constexpr auto kToolTimeout = std::chrono::seconds(3);

// One line of the process listing.
struct ProcessInfo {
  int pid = 0;
  int ppid = 0;
  std::string name;
};

std::vector<ProcessInfo> ParsePS(std::string_view out);
// Runs ps (3 s); its run failure, exit status or time-out is returned unchanged.
base::Result<std::vector<ProcessInfo>> ProcessList();

bool IsDSTProcess(std::string_view name);
bool IsSteamProcess(std::string_view name);

// The absolute path of the game executable that cfg selects.
base::Result<std::string> SelectExecutable(const Config& cfg);
base::Error CheckArgs(const std::vector<std::string>& args);

// env without any *_proxy entry, then https_proxy and HTTPS_PROXY set to proxy_url.
base::Result<std::vector<std::string>> ProxyEnvironment(const std::vector<std::string>& env,
                                                        const std::string& proxy_url);
// ProxyEnvironment, then the game's Steam identity in place of any inherited one.
base::Result<std::vector<std::string>> GameEnvironment(const std::vector<std::string>& env,
                                                       const std::string& proxy_url);

// The expected ports (in order, once each, never 0) that lsof -Fpn output shows open by one of
// pids.
std::vector<uint16_t> ParseLSOFPorts(std::string_view out, const std::set<int>& pids,
                                     const std::vector<uint16_t>& expected);
// Runs lsof for pids and parses it; no pids means no ports.
base::Result<std::vector<uint16_t>> ListeningPortsOf(const std::set<int>& pids,
                                                     const std::vector<uint16_t>& expected);

// The library folders that a libraryfolders.vdf text names: every "path" key's quoted value, with
// doubled backslashes made single.
std::vector<std::string> LibraryFolderPaths(std::string_view text);

// Discover with home as the home folder.
std::vector<std::string> DiscoverIn(const std::string& home);

// Starts desc in an owned tree that ctx's end stops; the returned process expects ports.
base::Result<std::shared_ptr<Process>> StartManaged(const base::Context& ctx,
                                                    const base::Logger& logger,
                                                    const ProcessDescription& desc,
                                                    std::vector<uint16_t> ports);

// Steam start with its collaborators exchangeable.
struct SteamHooks {
  std::function<base::Result<bool>()> running;
  std::function<base::Error()> start;
  base::Clock::duration poll = std::chrono::seconds(1);
  base::Clock::duration limit = std::chrono::seconds(90);
  base::Clock::duration settle = std::chrono::seconds(8);
};
// The package's Steam hooks (ps listing, open); tests may shorten the times.
SteamHooks& DefaultSteamHooks();

SteamStart EnsureSteamWith(const base::Context& ctx, const SteamHooks& hooks);
base::Error StartSteam();

}  // namespace pellmora::launcher

#endif  // PELLMORA_INTERNAL_CLIENT_LAUNCHER_INTERNAL_H_

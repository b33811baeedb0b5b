// Steam start: the game needs a running Steam client before it can host.
#include <algorithm>
#include <cctype>

#include "internal/client/launcher/internal.h"
#include "internal/client/launcher/process.h"

namespace pellmora::launcher {

namespace {

// open returns as soon as the application is asked to start; the bound only keeps a hung tool
// from holding the session forever.
constexpr auto kOpenTimeout = std::chrono::minutes(2);

const char* const kSteamNames[] = {"steam", "steam_osx", "steam.exe", "steamwebhelper",
                                   "steamwebhelper.exe"};

}  // namespace

bool IsSteamProcess(std::string_view name) {
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  size_t slash = name.rfind('/');
  std::string base(slash == std::string_view::npos ? name : name.substr(slash + 1));
  for (char& c : base) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::any_of(std::begin(kSteamNames), std::end(kSteamNames),
                     [&](const char* n) { return base == n; });
}

base::Result<bool> SteamRunning() {
  base::Result<std::vector<ProcessInfo>> list = ProcessList();
  if (!list.ok()) return list.error();
  for (const ProcessInfo& p : *list) {
    if (IsSteamProcess(p.name)) return true;
  }
  return false;
}

base::Error StartSteam() {
  ToolRun app = RunTool(Tools().open, {"-g", "-a", "Steam"}, kOpenTimeout);
  if (!app.error) return base::Error();
  return RunTool(Tools().open, {"-g", "steam://open/main"}, kOpenTimeout).error;
}

SteamHooks& DefaultSteamHooks() {
  static SteamHooks hooks{.running = SteamRunning, .start = StartSteam};
  return hooks;
}

SteamStart EnsureSteamWith(const base::Context& ctx, const SteamHooks& hooks) {
  base::Result<bool> running = hooks.running();
  if (running.ok() && *running) return {};
  if (base::Error e = hooks.start()) return {false, e};

  const auto limit = base::Clock::now() + hooks.limit;
  auto next_tick = base::Clock::now() + hooks.poll;
  for (;;) {
    auto wake = std::min(next_tick, limit);
    if (ctx.WaitFor(wake - base::Clock::now())) return {true, ctx.Err()};
    if (base::Clock::now() >= limit) {
      return {true, base::NewError("Steam 启动超时，请手动打开并登录 Steam 后重试")};
    }
    // Like a ticker, a slow listing skips ticks rather than bunching them.
    do next_tick += hooks.poll;
    while (next_tick <= base::Clock::now());
    running = hooks.running();
    if (running.ok() && *running) break;
  }
  if (ctx.WaitFor(hooks.settle)) return {true, ctx.Err()};
  return {true, base::Error()};
}

SteamStart EnsureSteam(const base::Context& ctx, const Config&) {
  return EnsureSteamWith(ctx, DefaultSteamHooks());
}

}  // namespace pellmora::launcher

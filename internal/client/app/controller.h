// The session controller: the one object through which the front ends drive the client. The
// desktop window and the console login start and stop a hosting run, log in and out, search the
// public lobby for their own room and read the published State through it.
//
// Words used throughout the package:
//   run       one hosting run, from Start to its end ("stopped" or "error");
//   lease     the relay session with its two public room ports that a run obtains;
//   state     the published State; observers poll it with Snapshot, nothing is pushed;
//   state lock  guards the configuration, the state and the account flags, which one owner
//             keeps (Published, published.h) and changes by named transitions only;
//   run lock  guards the fields of the current run; taken before the state lock;
//   operation lock  serialises Start, Logout, UpdateSettings and the closer's stop. It is always
//             taken before the run lock and the state lock. Nothing logs while holding the state
//             lock, because the log sink takes it.
#ifndef PELLMORA_INTERNAL_CLIENT_APP_CONTROLLER_H_
#define PELLMORA_INTERNAL_CLIENT_APP_CONTROLLER_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_fields.h"
#include "internal/base/log.h"
#include "internal/base/lookup.h"
#include "internal/base/result.h"
#include "internal/base/task_group.h"
#include "internal/client/account/account.h"
#include "internal/client/app/config.h"
#include "internal/client/app/phase.h"
#include "internal/client/app/version.h"
#include "internal/client/launcher/launcher.h"
#include "internal/client/lobby/lobby.h"
#include "internal/client/tunnel/tunnel.h"

namespace boost::json {
class value;
}

namespace pellmora::app {

// The calendar time of the published state.
using Time = base::WallClock::time_point;
// The controller's clock: the watchers' and the monitor's periods and waits, and the calendar
// time the state is stamped with.
using Clock = base::LoopClock;

// "客户端已关闭": an operation after the controller's close has begun.
extern const base::Error ErrClientClosed;
// "请先登录 corvyn 账号": Start when an account is required and none is stored.
extern const base::Error ErrAccountRequired;

// The account as the front ends show it, computed from the configuration at each snapshot.
struct AccountInfo {
  bool logged_in = false;      // an account token is stored
  std::string public_id;       //
  std::string display_name;    //
  bool service_ready = false;  // the coordinator pin in use parses
  bool expired = false;        // the service refused the stored token, which was removed
  bool verified = false;       // a token is stored and was confirmed since the client started
  bool checking = false;       // a confirmation is under way

  static auto JsonFields() {
    using base::JsonField, base::kOmitEmpty;
    return std::make_tuple(JsonField("logged_in", &AccountInfo::logged_in),
                           JsonField("public_id", &AccountInfo::public_id, kOmitEmpty),
                           JsonField("display_name", &AccountInfo::display_name, kOmitEmpty),
                           JsonField("service_ready", &AccountInfo::service_ready),
                           JsonField("expired", &AccountInfo::expired, kOmitEmpty),
                           JsonField("verified", &AccountInfo::verified, kOmitEmpty),
                           JsonField("checking", &AccountInfo::checking, kOmitEmpty));
  }
};

// The published state. A Snapshot is a private copy: the caller owns every list and time.
struct State {
  Phase phase = Phase::kIdle;
  std::string message;                 // the line shown to the player
  std::string public_ip;               // the room's public IPv4 address
  std::vector<uint16_t> ports;         // the room ports, Master first
  std::vector<uint16_t> active_ports;  // room ports the game listens on while hosting
  std::string game_dir;                // the configured game folder
  std::vector<std::string> logs;       // the last 100 log lines, secrets redacted
  bool running = false;                // a run exists
  bool hosting = false;                // forwarding is on because a world is hosted
  bool monitor_degraded = false;       // the game's ports cannot be read for now
  std::optional<Time> started_at;      // when the last run started
  tunnel::Stats stats;                 // traffic counters of the run
  std::string lobby_status;            // "unknown" until the monitor learns more
  std::optional<Time> lobby_checked_at;
  bool lobby_partial = false;  // the last lobby search was partial
  std::string version;         // kClientVersion
  std::string node;            // relay node of the assignment
  std::string region;          // region of the assignment
  std::string plan;            // account plan of the assignment
  int64_t rate_kbps = 0;       // rate limit of the assignment
  AccountInfo account;
  Reconnect reconnect = Reconnect::kNone;
  bool game_detected = false;  // the game watcher saw a game process
  bool game_checked = false;   // the game watcher's last look succeeded
};

// The JSON form of a state, keys in declared order (node, region, plan, rate_kbps and reconnect
// left out when empty; times in RFC 3339 local time, null when absent).
boost::json::value StateJson(const State& s);

// The view behind a settings page.
struct Settings {
  std::string address;      // the relay address of the network section
  std::string fingerprint;  // the relay certificate fingerprint of the network section
  bool token_set = false;   // a relay token is stored
  std::string game_dir;
  std::vector<std::string> detected_dirs;  // game folders found in the Steam libraries
  bool configured = false;                 // the client can start a run as configured
  std::string config_path;                 // the configuration file's path

  static auto JsonFields() {
    using base::JsonField;
    return std::make_tuple(
        JsonField("address", &Settings::address), JsonField("fingerprint", &Settings::fingerprint),
        JsonField("token_set", &Settings::token_set), JsonField("game_dir", &Settings::game_dir),
        JsonField("detected_dirs", &Settings::detected_dirs),
        JsonField("configured", &Settings::configured),
        JsonField("config_path", &Settings::config_path));
  }
};

// Operations that differ by platform or that tests exchange, per controller. Empty members get
// the defaults named beside them.
struct Hooks {
  // Starts Steam when needed (launcher::EnsureSteam).
  std::function<launcher::SteamStart(const base::Context&, const launcher::Config&)> ensure_steam;
  // Whether a game or dedicated-server process runs (launcher::GameRunning).
  std::function<base::Result<bool>()> game_running;
  // Which of the ports are bound on this computer (launcher::BoundUDPPorts).
  std::function<base::Result<std::vector<uint16_t>>(const std::vector<uint16_t>&)> bound_udp_ports;
  // Waits d or until ctx ends, returning ctx's error then (the controller clock's Sleep).
  std::function<base::Error(const base::Context&, std::chrono::nanoseconds)> retry_wait;
  // Looks the coordinator's host name up for the session requests (the system's lookup).
  base::HostLookup coordinator_lookup;
};

// Seams of one controller, set in code only.
struct Options {
  // The watchers' and the monitor's clock; none: the system's clocks.
  std::shared_ptr<Clock> clock;
  // The public lobby service's settings; none: the build's lobby host with a default client.
  std::optional<lobby::Service::Options> lobby;
  // The wait between device-login polls; none: account::Sleep.
  account::WaitFunc account_wait;
  // The account watcher's and the game watcher's periods.
  std::chrono::nanoseconds account_period = std::chrono::minutes(30);
  std::chrono::nanoseconds game_period = std::chrono::seconds(2);
  Hooks hooks;
};

class Application;

// The controller. Every operation is thread-safe and may be called from any thread; the blocking
// ones (BeginLogin, FinishLogin, Logout, SearchLobby, Close, EndSession, and Settings, which looks
// at the disk) must stay off I/O threads.
class Controller {
 public:
  // Makes the controller under a child of ctx; the end of ctx begins the close. With
  // cfg.require_account the game watcher and the account watcher start. Never fails: a lobby
  // service that cannot be made reports its failure from SearchLobby.
  static std::unique_ptr<Controller> New(const base::Context& ctx, Config cfg, Options opts = {});
  // Closes (waiting as long as the close takes) unless Close has already finished.
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // A private copy of the published state.
  State Snapshot();

  // For tools and tests that must see every change, which polling Snapshot cannot promise: calls
  // fn now with the current state and its change number, then after each change with the state
  // that change left and the next number. Each call runs on the thread that made the change,
  // outside the state lock, so calls may overlap and arrive out of order: the numbers give the
  // order. Some changes are made under the run lock, so fn must return quickly and must not call
  // the controller; it must outlive the controller. Set it once.
  void Observe(std::function<void(uint64_t change, const State& state)> fn);

  // The settings view; may pick a game folder found in the Steam libraries when the configured
  // one is not a usable installation and no run exists (and then saves the file when the
  // configuration has a path and an account token).
  app::Settings Settings();

  // Starts a run. Fails with ErrClientClosed once the close has begun, ErrAccountRequired, or
  // the runner's refusal; returns at once, the run goes on in its own task.
  base::Error Start();

  // Asks the account service for a device code for this computer. Fails with ErrClientClosed
  // once the close has begun, or the account client's failure.
  base::Result<account::Device> BeginLogin(const base::Context& ctx);

  // Waits until the player approved device in the browser, refused, or the code expired, then
  // stores the app token and the player's identity in the file. The wait ends too when ctx or
  // the controller closes. Failures: ErrClientClosed, the account client's (ErrAccessDenied,
  // ErrCodeExpired, ...), the context's. A login that could not be written to the file stays in
  // memory until the client exits; *save_err (when given) receives that write's failure.
  base::Result<AccountInfo> FinishLogin(const base::Context& ctx, const account::Device& device,
                                        base::Error* save_err = nullptr);

  // Revokes the token (best effort) and removes it from the file. Fails with "请先停止转发，
  // 再退出登录" while a run exists or "无法更新本机配置，请检查目录写入权限" when the file cannot
  // be written (the controller stays logged in).
  base::Error Logout(const base::Context& ctx);

  // Requests the end of the current run; nothing without one. Does not wait.
  void Stop();

  // Replaces the self-hosted relay settings and the game folder and saves the file. Fails with
  // ErrClientClosed, "请先结束当前转发会话，再修改设置" during a run, ValidateSettings' failure or
  // "无法保存本机配置，请检查目录写入权限".
  base::Error UpdateSettings(std::string_view address, std::string_view fingerprint,
                             std::string_view token, std::string_view game_dir);

  // Searches the public lobby for rooms; q's current_ip and current_ports are replaced by the
  // state's. The search ends when ctx or the controller closes. Fails with ErrClientClosed or
  // the lobby service's failure; out holds the result (also beside a snapshot's own error).
  base::Error SearchLobby(const base::Context& ctx, lobby::Query q, lobby::Result* out);

  // Begins the close (once): every operation then refuses, the watchers end, a run is stopped
  // and awaited. Returns the close's result (the errors met while releasing the last run), or
  // ctx's error when ctx ends first; the close then goes on. Every call after the close has
  // finished returns the same result.
  base::Error Close(const base::Context& ctx);

  // Begins the close, cuts the current tunnel session at once (waiting for that or ctx), then
  // Close(ctx).
  base::Error EndSession(const base::Context& ctx);

  // The controller's logger: key=value text records into the state's log. Hand it to the parts
  // the controller drives; it must not outlive the controller.
  const base::Logger& logger() const;

 private:
  friend class ControllerPeer;
  Controller() = default;
  void BeginClose();
  void Closer();
  base::Error CloseResult();
  bool Closing() const;

  std::unique_ptr<Application> app_;
  std::mutex operation_;              // the operation lock
  std::atomic<bool> closing_{false};  // the close has begun
  base::Context closed_;              // ends when the close has finished
  base::CancelFunc raise_closed_;
  std::mutex close_mu_;
  base::Error close_err_;   // guarded by close_mu_; set before closed_ ends
  base::TaskGroup closer_;  // the closer task
  base::DoneRegistration on_end_;
};

// "<host> · Linux" (macOS, Windows on those systems): the computer's name as the account service
// lists it. host is trimmed; an empty one becomes "未命名电脑"; the result has at most 64 code
// points.
std::string DeviceName(std::string_view host, std::string_view platform);
// DeviceName of this computer's host name and platform.
std::string DeviceName();

}  // namespace pellmora::app

#endif  // PELLMORA_INTERNAL_CLIENT_APP_CONTROLLER_H_

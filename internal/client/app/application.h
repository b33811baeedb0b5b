// The controller's inside: the controller context, the published state (owned by Published),
// the fields of the current run and the seams. Only this package includes it.
//
// Each area of the controller keeps its members in its own file:
//   published.cc    the published state, the configuration and the account flags, and every
//                   transition of them;
//   application.cc  construction, the log sink, settings;
//   account.cc      login, logout, expiry, confirmation and the two watchers;
//   run.cc          the session runner (Start and Stop here);
//   monitor.cc      the monitor of a launched game and its lobby watcher;
//   lease.cc        the relay lease and the local port check.
#ifndef PELLMORA_INTERNAL_CLIENT_APP_APPLICATION_H_
#define PELLMORA_INTERNAL_CLIENT_APP_APPLICATION_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/result.h"
#include "internal/base/task_group.h"
#include "internal/client/account/account.h"
#include "internal/client/app/config.h"
#include "internal/client/app/controller.h"
#include "internal/client/app/published.h"
#include "internal/client/lifecycle/machine.h"
#include "internal/client/lobby/lobby.h"
#include "internal/client/tunnel/tunnel.h"
#include "internal/shared/fleet/records.h"

namespace pellmora::app {

// The last room address: asked for again by the next lease and by a reconnection.
struct SessionHint {
  std::string node;
  std::string public_ip;
  std::vector<uint16_t> ports;  // Master first
};

// UDP sockets (descriptors) that hold the room ports on this computer until the game starts.
using Reservations = std::vector<int>;

// A paused tunnel session whose room ports are valid and free here.
struct Lease {
  std::unique_ptr<tunnel::Session> session;
  Reservations reservations;
};

// The tunnel settings of one lease and the public IP the coordinator assigned (empty without an
// account).
struct LeaseNetwork {
  std::string public_ip;
  tunnel::Config settings;
};

// What the monitor needs of a tunnel session. Thread-safe.
class SessionControl {
 public:
  virtual ~SessionControl() = default;
  // Ends with the session.
  virtual const base::Context& Done() const = 0;
  // Why the session ended; empty while it runs.
  virtual base::Error Err() const = 0;
  // Resumes (true) or pauses (false) forwarding on the relay; blocks up to 10 s.
  virtual base::Error SetForwarding(bool active) = 0;
  virtual tunnel::Stats Stats() const = 0;
  // Ends the session; idempotent.
  virtual base::Error Close() = 0;
};

// The period at which the monitor looks at the game.
inline constexpr std::chrono::milliseconds kMonitorTick{300};

// The monitor's view of a tunnel session.
std::shared_ptr<SessionControl> ControlOf(std::shared_ptr<tunnel::Session> s);

// One reconnect attempt: a replacement session on the room's address, or why there is none.
using ReconnectFunc =
    std::function<base::Result<std::shared_ptr<SessionControl>>(const base::Context&)>;

// The coordinator's assignment and the tunnel settings made from it.
struct Assigned {
  tunnel::Config settings;
  fleet::Assignment assignment;
};

class Application {
 public:
  // Everything but the watchers (StartWatchers) and the end hook (set by the controller).
  Application(const base::Context& parent, Config cfg, Options opts);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // The controller context; ends when the close begins.
  const base::Context& ctx() const { return ctx_; }
  // Cancels the controller context (the first step of the close).
  void Shutdown() { shutdown_(); }
  const base::Logger& logger() const { return log_; }
  lobby::Service* lobby() const { return lobby_.get(); }
  const base::Error& lobby_error() const { return lobby_err_; }
  Clock& clock() const { return *clock_; }
  const Hooks& hooks() const { return hooks_; }

  // ---- Published state (application.cc).

  Published& published() { return published_; }
  // Phase and message.
  void Set(Phase phase, std::string_view message) { published_.Show(phase, message); }
  // Phase "error" with err's text, then logs "session ended".
  void Fail(const base::Error& err);
  // A copy of the state with the account view computed.
  State Snapshot() { return published_.Snapshot(); }
  // The settings view (may pick a discovered game folder).
  app::Settings SettingsView();
  // See Controller::UpdateSettings; called under the operation lock.
  base::Error UpdateSettings(std::string_view address, std::string_view fingerprint,
                             std::string_view token, std::string_view game_dir) {
    return published_.UpdateSettings(address, fingerprint, token, game_dir);
  }
  // Appends one record to the log with both tokens redacted (the sink's work).
  void WriteLog(const base::Record& r);
  // The state's public IP and room ports.
  void RoomAddress(std::string* ip, std::vector<uint16_t>* ports) {
    published_.RoomAddress(ip, ports);
  }

  // ---- Account (account.cc).

  base::Result<account::Device> BeginLogin(const base::Context& ctx);
  base::Result<AccountInfo> FinishLogin(const base::Context& ctx, const account::Device& device,
                                        base::Error* save_err);
  base::Error Logout(const base::Context& ctx);
  // Removes token when it is still the stored one and marks the account expired.
  void ExpireAccount(const std::string& token) { published_.Expire(token); }
  // One confirmation of the stored token with the account service.
  void VerifyAccount(const base::Context& ctx);
  // Starts the game and account watchers under the controller context.
  void StartWatchers();
  // Ends the watchers and waits for them.
  void CloseWatchers();
  // An account client for the section a, with this controller's wait function.
  std::unique_ptr<account::Client> AccountClient(const account::Config& a) const;

  // ---- Session runner (run.cc).

  // Starts a run; called under the operation lock.
  base::Error Start();
  // Requests the end of the current run; nothing without one.
  void Stop();
  // Ends when the last run has ended; already ended when no run ever started.
  base::Context RunDone();
  // The errors met while releasing the last run.
  base::Error CleanupError();
  // The operation that cuts the current tunnel session, when a run holds one.
  std::function<base::Error()> AbortTunnel();
  // The run task's body: every outcome is published in the state and the cleanup errors.
  void Run(const base::Context& run_ctx, Config cfg);
  // "stopped" when ctx has ended, else Fail(err).
  void StartupError(const base::Context& ctx, const base::Error& err);
  // Ends the run: flags cleared, the run context cancelled, done closed. crash: the run task
  // was left by an exception.
  void FinishRun(const base::Error& crash);

  // ---- Session monitor (monitor.cc).

  // Runs until the run ends: switches forwarding with the world, reconnects, stops the game.
  // Returns the error of stopping the game. Blocks the calling thread.
  base::Error MonitorSession(const base::Context& run_ctx,
                             const std::shared_ptr<launcher::Process>& game,
                             std::shared_ptr<SessionControl> session, const std::string& public_ip,
                             const std::vector<uint16_t>& ports, ReconnectFunc reconnect);
  // A new paused session on the hint's address with the proxy on proxy_listen, or
  // AddressChangedError when the relay offers another address. Blocks.
  base::Result<std::shared_ptr<tunnel::Session>> ReplaceSession(const base::Context& attempt_ctx,
                                                                const base::Context& tunnel_ctx,
                                                                const std::string& proxy_listen,
                                                                const Config& cfg,
                                                                const SessionHint& hint);

  // ---- Relay lease (lease.cc).

  base::Result<Lease> Allocate(const base::Context& run_ctx, const base::Context& tunnel_ctx,
                               const Config& cfg);
  base::Result<LeaseNetwork> NetworkForHint(const base::Context& ctx,
                                            const std::vector<uint16_t>& avoid, const Config& cfg,
                                            const SessionHint& hint);
  base::Result<Assigned> RequestAssignment(const base::Context& ctx, const Config& cfg,
                                           const SessionHint& hint);
  void RememberSession(const std::string& node, const std::string& public_ip,
                       const std::vector<uint16_t>& ports);
  base::Result<Reservations> ClaimLocalPorts(const std::vector<uint16_t>& ports);

 private:
  friend class ControllerPeer;

  void AddCleanupError(const base::Error& err);

  void WatchAccount(const base::Context& ctx);
  void WatchGame(const base::Context& ctx);

  // The published state, the configuration and the account flags, behind the state lock.
  Published published_;
  // ctx_, shutdown_, log_ and lobby_ never change after construction.
  base::Context ctx_;
  base::CancelFunc shutdown_;
  base::Logger log_;
  std::unique_ptr<lobby::Service> lobby_;
  base::Error lobby_err_;  // why lobby_ could not be made

  // The run fields, guarded by run_mu_ (the run lock, taken before the state lock).
  std::mutex run_mu_;
  base::CancelFunc cancel_;      // cancels the run; set exactly while a run exists
  base::Context done_;           // ends when the last run ended
  base::CancelFunc close_done_;  // ends done_
  base::Error cleanup_err_;
  std::function<base::Error()> abort_tunnel_;
  // End watchers of replacement sessions, each releasing its session's context.
  std::vector<base::DoneRegistration> session_ends_;

  // Seams and tasks.
  std::shared_ptr<Clock> clock_;
  Hooks hooks_;
  account::WaitFunc account_wait_;
  std::chrono::nanoseconds account_period_;
  std::chrono::nanoseconds game_period_;
  std::unique_ptr<base::TaskGroup> watchers_;
  // The run task; declared last so that it is awaited before anything else goes.
  std::unique_ptr<base::TaskGroup> runs_ = std::make_unique<base::TaskGroup>();
};

// Phase "error" with err's text, then logs "session ended" (outside the state lock).
void PublishFailure(Published& published, const base::Logger& log, const base::Error& err);

// The player's reason of a tunnel loss.
base::Error DisconnectReason(const base::Error& err);

// The held lobby observation made from one search.
lifecycle::LobbyObservation LobbyObservationFromResult(const base::Error& err,
                                                       const lobby::Result& result);

// Whether cfg can start a run as configured (see the settings view).
bool Configured(const Config& cfg);

// Closes every socket; an already closed one is no error. Empties *r.
base::Error CloseReservations(Reservations* r);

// The saved last room address of cfg when it is usable, else an empty hint.
SessionHint SavedHint(const Config& cfg);

}  // namespace pellmora::app

#endif  // PELLMORA_INTERNAL_CLIENT_APP_APPLICATION_H_

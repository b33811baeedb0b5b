// The controller's inside: the controller context, the published state (owned by Published),
// the current run's slot, the lease and the seams. Only this package includes it.
//
// Each area of the controller keeps its members in its own file:
//   published.cc    the published state, the configuration and the account flags, and every
//                   transition of them;
//   application.cc  construction, the log sink, settings, Start and Stop;
//   account.cc      login, logout, expiry, confirmation and the two watchers;
//   run.cc          the run slot and the session runner (run.h);
//   monitor.cc      the monitor of a launched game and its lobby watcher (monitor.h);
//   lease.cc        the relay lease and the local port check (lease.h).
#ifndef PELLMORA_INTERNAL_CLIENT_APP_APPLICATION_H_
#define PELLMORA_INTERNAL_CLIENT_APP_APPLICATION_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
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
#include "internal/client/app/run.h"
#include "internal/client/lobby/lobby.h"

namespace pellmora::app {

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

  // ---- Published state (application.cc).

  Published& published() { return published_; }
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

  // ---- Runs (application.cc, run.cc).

  // Starts a run on the run task; called under the operation lock.
  base::Error Start();
  // Requests the end of the current run; nothing without one.
  void Stop();
  // Ends when the last run has ended; already ended when no run ever started.
  base::Context RunDone() { return slot_.Done(); }
  // The errors met while releasing the last run.
  base::Error CleanupError() { return slot_.CleanupError(); }
  // The operation that cuts the current tunnel session, when a run holds one.
  std::function<base::Error()> AbortTunnel() { return slot_.AbortTunnel(); }
  // The relay lease of the runs.
  Lease& lease() { return *lease_; }

 private:
  friend class ControllerPeer;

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

  // The current run's handles, behind the run lock.
  RunSlot slot_{published_};

  // Seams and tasks.
  std::shared_ptr<Clock> clock_;
  Hooks hooks_;
  account::WaitFunc account_wait_;
  std::chrono::nanoseconds account_period_;
  std::chrono::nanoseconds game_period_;
  std::unique_ptr<base::TaskGroup> watchers_;
  std::unique_ptr<Lease> lease_;  // made once the seams are set
  // The run task; declared last so that it is awaited before anything else goes.
  std::unique_ptr<base::TaskGroup> runs_ = std::make_unique<base::TaskGroup>();
};

// Whether cfg can start a run as configured (see the settings view).
bool Configured(const Config& cfg);

}  // namespace pellmora::app

#endif  // PELLMORA_INTERNAL_CLIENT_APP_APPLICATION_H_

// The published state and everything the state lock guards: the State, the configuration (whose
// account section makes the account view), the account flags and the lobby observation the
// monitor reads. Only this package includes it.
//
// Every change is one named transition taken under the lock; nothing outside this class writes
// the state, so its transitions are the list below. A run goes BeginRun → Assigned → Leased →
// Show(kPreparing) → Show(kReady) → Hosting (⇄ Disconnected / Reconnected) → MonitorEnded →
// Show(kStopped) or Fail → EndRun; Stopping may come at any time while the run exists.
#ifndef PELLMORA_INTERNAL_CLIENT_APP_PUBLISHED_H_
#define PELLMORA_INTERNAL_CLIENT_APP_PUBLISHED_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/result.h"
#include "internal/client/account/account.h"
#include "internal/client/app/config.h"
#include "internal/client/app/controller.h"
#include "internal/client/lifecycle/machine.h"
#include "internal/shared/fleet/records.h"

namespace pellmora::app {

// Replaces every occurrence of secret (when not empty) in *s with "[redacted]".
void Redact(std::string* s, const std::string& secret);

// Thread-safe. Nothing here logs (the log sink takes the lock) or touches the network; saving the
// configuration file is the only I/O, as before under the same lock.
class Published {
 public:
  // Idle, with cfg's game folder.
  explicit Published(Config cfg);
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  // ---- Views.

  // A copy of the state with the account view computed.
  State Snapshot() const;
  // Sees every change: called with the number of the change (each one counts, from 1 after
  // construction) and a copy of the state as it left it.
  using Observer = std::function<void(uint64_t change, const State& state)>;
  // Calls fn now with the current state, then after each change, outside the state lock on the
  // thread that made it. Changes on several threads, and changes made while the first call runs,
  // may call fn at once and out of order; their numbers give the order, without a gap. Some changes
  // are made under the run lock: fn must return quickly and must not call back. For tools and
  // tests, which must not miss a change shorter than their poll; set once.
  void Observe(Observer fn);
  // A copy of the configuration.
  Config Configuration() const;
  // A run exists (from BeginRun to EndRun).
  bool RunExists() const;
  // Forwarding is on because a world is hosted.
  bool Hosting() const;
  // The room's public IP and ports.
  void RoomAddress(std::string* ip, std::vector<uint16_t>* ports) const;
  lifecycle::LobbyObservation LobbyObservation() const;
  // The tokens a log line must not show.
  std::pair<std::string, std::string> Secrets() const;

  // ---- The log.

  // Appends line with both tokens redacted, keeping the last 100 lines.
  void AppendLog(std::string line);

  // ---- A run.

  // Begins a run at now: fails with "转发会话已启动，请在游戏中创建世界" while one exists or with
  // ErrAccountRequired; else clears the last run's part of the state and returns the
  // configuration the run uses.
  base::Result<Config> BeginRun(Time now);
  // Phase and message.
  void Show(Phase phase, std::string_view message);
  // The relay the coordinator assigned.
  void Assigned(const fleet::Assignment& a);
  // The room's address, once leased.
  void Leased(const std::string& public_ip, const std::vector<uint16_t>& ports);
  // The player asked for the end of the run: phase "stopping" with message. False without a run.
  bool Stopping(std::string_view message);
  // The tunnel is lost; tag says whether and when it is replaced.
  void Disconnected(Reconnect tag, std::string_view message);
  // A replacement tunnel serves the same address.
  void Reconnected();
  // One look of the monitor: forwarding says whether the relay forwards now.
  void Hosted(const lifecycle::Status& st, const tunnel::Stats& stats, bool forwarding);
  // One lobby search of the lobby watcher.
  void LobbySearched(lifecycle::LobbyObservation obs, bool partial);
  // The monitor has ended: nothing hosted, no reconnection.
  void MonitorEnded();
  // The run's last counters (none: the last ones stay); returns the phase and message shown now.
  std::pair<Phase, std::string> Released(const std::optional<tunnel::Stats>& stats);
  // Ends the run. A crash shows as phase "error" with failure's text.
  void EndRun(const base::Error& crash_failure);

  // ---- The configuration and the account.

  // See Controller::UpdateSettings (validation, the file and the texts).
  base::Error UpdateSettings(std::string_view address, std::string_view fingerprint,
                             std::string_view token, std::string_view game_dir);
  // Takes found as the game folder when no run exists and the folder is still was (and saves
  // the file for a signed-in client with a path). Returns the configuration now.
  Config AdoptGameDir(const std::string& was, const std::string& found);
  // Remembers the room's address in the account section; returns the file's write failure.
  base::Error RememberRoom(const std::string& node, const std::string& public_ip,
                           const std::vector<uint16_t>& ports);
  // Stores a login confirmed at now. *write_err receives the file's write failure; the login is
  // kept in memory either way. Returns the account view.
  AccountInfo LoggedIn(const account::Token& token, Time now, base::Error* write_err);
  // The account section for a logout: refuses with "请先停止转发，再退出登录" during a run.
  base::Result<account::Config> BeginLogout() const;
  // Removes the login: "无法更新本机配置，请检查目录写入权限" when the file cannot be written.
  base::Error LoggedOut();
  // Removes token when it is still the stored one and marks the account expired.
  void Expire(const std::string& token);
  // Marks a confirmation as under way; the account section to confirm, none without a token.
  std::optional<account::Config> BeginCheck();
  // The answer to the confirmation of token at now. A login or logout meanwhile wins.
  void Checked(const std::string& token, const base::Result<account::User>& user, Time now);
  // The game watcher's look; ignored during a run, whose own game is not "detected".
  void GameSeen(const base::Result<bool>& running);

 private:
  friend class PublishedPeer;

  class Change;

  AccountInfo AccountInfoLocked() const;
  State SnapshotLocked() const;

  mutable std::mutex mu_;  // the state lock
  // Guarded by mu_.
  Config cfg_;
  State state_;
  lifecycle::LobbyObservation lobby_observation_;
  bool account_expired_ = false;
  bool account_checking_ = false;
  Time account_verified_{};  // zero: none
  uint64_t changes_ = 0;
  std::shared_ptr<const Observer> observer_;
};

// Phase "error" with err's text, then logs "session ended" (outside the state lock).
void PublishFailure(Published& published, const base::Logger& log, const base::Error& err);

}  // namespace pellmora::app

#endif  // PELLMORA_INTERNAL_CLIENT_APP_PUBLISHED_H_

// The session monitor: follows the launched game every 300 ms, switches forwarding on the relay
// when the player opens or closes a world, replaces a lost tunnel session while the game keeps
// running, and carries out the stop (the game saves before the tunnel closes). Only this package
// includes it.
#ifndef PELLMORA_INTERNAL_CLIENT_APP_MONITOR_H_
#define PELLMORA_INTERNAL_CLIENT_APP_MONITOR_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/result.h"
#include "internal/base/task_group.h"
#include "internal/client/app/controller.h"
#include "internal/client/app/published.h"
#include "internal/client/launcher/launcher.h"
#include "internal/client/lifecycle/machine.h"
#include "internal/client/lobby/lobby.h"
#include "internal/client/tunnel/tunnel.h"

namespace pellmora::app {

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

// One monitored run. Lives on the run task; the game waiter, the lobby watcher and reconnect
// attempts are its helper threads, all joined before Run returns. It publishes through
// published, waits and ticks on clock, and searches the lobby with lobby (none: no lobby watcher).
class Monitor {
 public:
  Monitor(Published& published, std::shared_ptr<Clock> clock, base::Logger log,
          lobby::Service* lobby, base::Context run_ctx, std::shared_ptr<launcher::Process> game,
          std::shared_ptr<SessionControl> session, std::string public_ip,
          std::vector<uint16_t> ports, ReconnectFunc reconnect)
      : published_(published),
        clock_(std::move(clock)),
        log_(std::move(log)),
        lobby_(lobby),
        run_ctx_(std::move(run_ctx)),
        game_(std::move(game)),
        session_(std::move(session)),
        public_ip_(std::move(public_ip)),
        ports_(std::move(ports)),
        reconnect_(std::move(reconnect)),
        machine_([clock = clock_] { return clock->WallNow(); }),
        lobby_watcher_(run_ctx_) {}

  // Runs until the run ends: switches forwarding with the world, reconnects, stops the game.
  // Returns the error of stopping the game. Blocks the calling thread; call once.
  base::Error Run();

 private:
  enum class Event { kTick, kRunEnd, kGameExit, kOutcome, kSessionEnd };
  struct Outcome {
    std::shared_ptr<SessionControl> session;
    base::Error err;
  };

  // True when the monitor must end: the run was stopped or the game exited.
  bool StopCheck();
  // Waits for the first event; session and outcome say whether those count.
  Event Wait(bool session, bool outcome);
  // The event that ends a wait now, other than a tick.
  std::optional<Event> Pending(bool session, bool outcome);
  void Notify();
  void WatchSession();
  // The reconnect handler: a replacement, or none when the run ends first.
  std::shared_ptr<SessionControl> Reconnect(const base::Error& err);
  void StartAttempt(const base::Context& attempt_ctx);
  // Waits for a pending attempt and drops its outcome (a replacement already sits in the
  // runner's holder, which closes it).
  void DropAttempt();
  // Joins the finished attempt and takes its outcome.
  Outcome TakeOutcome();
  // After the failures-th failed attempt: logs it and publishes what comes next. Returns when to
  // try again, or none when the failure is final.
  std::optional<Clock::Time> AttemptFailed(const base::Error& err, int failures,
                                           const std::string& retry_text);
  // Looks the room up in the public lobby while hosting, until ctx ends.
  void WatchLobby(const base::Context& ctx);
  base::Error End();

  Published& published_;
  const std::shared_ptr<Clock> clock_;
  const base::Logger log_;
  lobby::Service* const lobby_;
  const base::Context run_ctx_;
  std::shared_ptr<launcher::Process> game_;
  std::shared_ptr<SessionControl> session_;
  const std::string public_ip_;
  const std::vector<uint16_t> ports_;
  ReconnectFunc reconnect_;
  lifecycle::Machine machine_;
  bool forwarding_ = false;
  base::Error final_err_;
  std::string final_message_ = "本次转发已结束。";
  Clock::Time next_tick_;

  // Taken under the clock's lock (by Pending), never the reverse.
  std::mutex mu_;
  bool game_exited_ = false;        // guarded by mu_
  base::Error wait_err_;            // guarded by mu_; set before game_exited_
  std::optional<Outcome> outcome_;  // guarded by mu_
  // The helper tasks; each group is closed (its tasks awaited) at its step of End, or before the
  // members above go.
  base::TaskGroup waiter_;                    // waits for the game's exit
  base::TaskGroup lobby_watcher_;             // under the run context
  std::unique_ptr<base::TaskGroup> attempt_;  // the reconnect attempt under way, if any
  // Declared last: unregistered before the members their callbacks touch.
  base::DoneRegistration run_reg_;
  base::DoneRegistration session_reg_;
};

// The player's reason of a tunnel loss.
base::Error DisconnectReason(const base::Error& err);

// The held lobby observation made from one search.
lifecycle::LobbyObservation LobbyObservationFromResult(const base::Error& err,
                                                       const lobby::Result& result);

}  // namespace pellmora::app

#endif  // PELLMORA_INTERNAL_CLIENT_APP_MONITOR_H_

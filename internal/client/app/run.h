// The session runner: one hosting run from its begin to its end, and the run's handles the
// controller reaches from outside it (the stop, the end, the cleanup errors, the tunnel cut). Only
// this package includes it.
#ifndef PELLMORA_INTERNAL_CLIENT_APP_RUN_H_
#define PELLMORA_INTERNAL_CLIENT_APP_RUN_H_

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
#include "internal/client/app/config.h"
#include "internal/client/app/controller.h"
#include "internal/client/app/lease.h"
#include "internal/client/app/monitor.h"
#include "internal/client/app/published.h"
#include "internal/client/launcher/launcher.h"
#include "internal/client/lobby/lobby.h"
#include "internal/client/tunnel/tunnel.h"

namespace pellmora::app {

// The current run as the controller sees it from outside: its cancel function, its end, the
// errors met while releasing it, the cut of its tunnel and the end watches of its replacement
// sessions. Thread-safe: its lock is the run lock, taken before the state lock.
class RunSlot {
 public:
  // No run yet: Done has already ended.
  explicit RunSlot(Published& published);
  RunSlot(const RunSlot&) = delete;
  RunSlot& operator=(const RunSlot&) = delete;

  // A begun run: its context and the configuration it uses.
  struct Begun {
    base::Context ctx;
    Config cfg;
  };
  // Begins a run at now under a child of parent; fails with Published::BeginRun's refusals.
  base::Result<Begun> Begin(const base::Context& parent, Time now);
  // Publishes "stopping" with message and cancels the run; nothing without one.
  void Stop(std::string_view message);
  // Ends when the last run has ended; already ended when no run ever started.
  base::Context Done();
  // The errors met while releasing the last run.
  base::Error CleanupError();
  // Adds err (when set) to the run's cleanup errors.
  void AddCleanupError(const base::Error& err);
  // The operation that cuts the current tunnel session, when a run holds one.
  std::function<base::Error()> AbortTunnel();
  void SetAbortTunnel(std::function<base::Error()> abort);
  // Keeps a replacement session's end watch until the run ends.
  void KeepSessionEnd(base::DoneRegistration end);
  // Ends the run: the state's run flags cleared (after a crash, phase "error" with the cleanup
  // errors), the run context cancelled, Done ended.
  void Finish(bool crashed);

 private:
  friend class ControllerPeer;

  Published& published_;
  std::mutex mu_;  // the run lock
  // Guarded by mu_.
  base::CancelFunc cancel_;      // cancels the run; set exactly while a run exists
  base::Context done_;           // ends when the last run ended
  base::CancelFunc close_done_;  // ends done_
  base::Error cleanup_err_;
  std::function<base::Error()> abort_tunnel_;
  // End watches of replacement sessions, each releasing its session's context.
  std::vector<base::DoneRegistration> session_ends_;
};

// One hosting run: the game check and Steam, the lease, the private game copy for the room ports,
// the game's launch, then the monitor until the run ends. Every resource a step acquires registers
// its release as a way-out step; they run in reverse order whatever way the run is left, a crash
// included. It publishes through published, hands clock and log to the monitor, leases with lease,
// keeps the run's handles in slot and searches the lobby with lobby (none: no lobby watcher); all
// of them outlive it. Lives on the run task; not thread-safe.
class Runner {
 public:
  Runner(Published& published, std::shared_ptr<Clock> clock, base::Logger log, RunSlot& slot,
         Lease& lease, Hooks hooks, lobby::Service* lobby);
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Runs the run of cfg under run_ctx (from RunSlot::Begin) and ends it in the slot. Every
  // outcome is published in the state and the slot's cleanup errors. Blocks; call once.
  void Run(const base::Context& run_ctx, Config cfg);

 private:
  // Release steps registered while the run acquires things, run last-in first-out.
  class WayOut {
   public:
    void Add(std::function<void()> step) { steps_.push_back(std::move(step)); }
    // Runs every step; a step that throws does not keep the others from running. Returns the
    // first such failure.
    base::Error RunAll();

   private:
    std::vector<std::function<void()>> steps_;
  };
  struct SessionHolder;

  // The steps in order; each returns false once it has published the end of the run.
  // The game installation, Steam and the configuration.
  bool CheckSetup();
  // The tunnel context, the lease and their releases; publishes the room.
  bool LeaseRoom();
  // The private game copy for the room ports; releases the local reservations.
  bool PrepareGame();
  bool LaunchGame();
  // The monitor, until the run ends.
  bool HandOver();

  // The lease's way-out step: reservations and session closed, the last counters kept.
  void ReleaseLease();
  // Removes the earlier private copies in the background.
  void SweepCopies(const std::string& keep);
  // The run's reconnect operation: a replacement session on the room's address becomes the
  // holder's current one, and the lost one is closed.
  ReconnectFunc Reconnector() const;
  // "stopped" when the run context has ended, else Fail(err). Returns false.
  bool StartupError(const base::Error& err);
  // Phase "error" with err's text, then logs "session ended". Returns false.
  bool Fail(const base::Error& err);

  Published& published_;
  const std::shared_ptr<Clock> clock_;
  const base::Logger log_;
  RunSlot& slot_;
  Lease& lease_;
  const Hooks hooks_;
  lobby::Service* const lobby_;

  // The run, as the steps build it.
  base::Context run_ctx_;
  Config cfg_;
  WayOut out_;
  // The tunnel outlives a stop once the game runs, so the game can save before the relay lets
  // the room go: its context follows the run context only until the launch (tunnel_link_).
  base::Context tunnel_ctx_;
  base::CancelFunc cancel_tunnel_;
  base::DoneRegistration tunnel_link_;
  Reservations reservations_;
  std::shared_ptr<tunnel::Session> first_;
  std::shared_ptr<SessionHolder> holder_;
  std::string public_ip_;
  std::vector<uint16_t> ports_;
  std::string node_;
  // Preparation ends early when the first session ends (session_end_).
  base::Context prep_ctx_;
  base::CancelFunc cancel_prep_;
  base::DoneRegistration session_end_;
  std::shared_ptr<base::TaskGroup> sweeper_;
  launcher::Config game_;
  std::shared_ptr<launcher::Process> process_;
  bool monitored_ = false;  // the monitor has stopped the game
};

}  // namespace pellmora::app

#endif  // PELLMORA_INTERNAL_CLIENT_APP_RUN_H_

/*
 * Carries one hosting run from its checks to its cleanup. Runner::Run goes through setup, lease,
 * game copy, launch and monitor; a step that returns false ends the chain, and the releases
 * registered so far then run newest first before RunSlot::Finish ends the run. RunSlot guards the
 * handles through which other threads stop the run, wait for its end or cut its tunnel. The tunnel
 * session in use sits in a holder shared with the abort and reconnect callbacks, so after a
 * replacement they reach the new session.
 */
#include "internal/client/app/run.h"

#include <filesystem>
#include <optional>
#include <utility>

#include "internal/base/paths.h"
#include "internal/client/gamecopy/gamecopy.h"

namespace pellmora::app {

namespace {

constexpr char kCancelled[] = "启动已取消，转发已停止。";

// A tunnel session as the monitor sees it.
class TunnelControl : public SessionControl {
 public:
  // Shares ownership, so the session object outlives its replacement in the holder for as long as
  // this control is kept.
  explicit TunnelControl(std::shared_ptr<tunnel::Session> s) : s_(std::move(s)) {}
  const base::Context& Done() const override { return s_->Done(); }
  base::Error Err() const override { return s_->Err(); }
  base::Error SetForwarding(bool active) override { return s_->SetForwarding(active); }
  tunnel::Stats Stats() const override { return s_->Stats(); }
  base::Error Close() override { return s_->Close(); }

 private:
  std::shared_ptr<tunnel::Session> s_;
};

// "127.0.0.1:port" from the proxy URL, so a replacement serves the game's proxy setting.
std::string ProxyListenAddress(const std::string& url) {
  constexpr std::string_view kScheme = "http://";
  if (url.starts_with(kScheme)) return url.substr(kScheme.size());
  return url;
}

}  // namespace

std::shared_ptr<SessionControl> ControlOf(std::shared_ptr<tunnel::Session> s) {
  return std::make_shared<TunnelControl>(std::move(s));
}

// ---- The run slot.

RunSlot::RunSlot(Published& published) : published_(published) {
  // No run yet: a close finds nothing to wait for.
  std::tie(done_, close_done_) = base::WithCancel(base::Context::Background());
  close_done_();
}

base::Result<RunSlot::Begun> RunSlot::Begin(const base::Context& parent, Time now) {
  std::lock_guard lock(mu_);
  // Asked before anything is changed, so a refusal leaves the current run's cancel function, end
  // and cleanup errors as they are.
  base::Result<Config> begun = published_.BeginRun(now);
  if (!begun.ok()) return begun.error();
  Begun run;
  run.cfg = std::move(*begun);
  std::tie(run.ctx, cancel_) = base::WithCancel(parent);
  // Not a child of parent: cancelling the parent must not make the run look ended before Finish
  // has been reached.
  std::tie(done_, close_done_) = base::WithCancel(base::Context::Background());
  // Cleared here and not in Finish, so the last run's errors stay readable until the next one
  // begins.
  cleanup_err_ = {};
  return run;
}

void RunSlot::Stop(std::string_view message) {
  base::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    if (!cancel_) return;
    published_.Stopping(message);
    // Copied, not moved: the run exists until Finish, and a second Stop must still find it.
    cancel = cancel_;
  }
  // Called without mu_, which is not recursive, so code set off by the cancellation can use the
  // slot.
  cancel();
}

base::Context RunSlot::Done() {
  std::lock_guard lock(mu_);
  // The caller gets its own copy and keeps waiting for that run even if Begin installs a new done_
  // meanwhile.
  return done_;
}

base::Error RunSlot::CleanupError() {
  std::lock_guard lock(mu_);
  return cleanup_err_;
}

void RunSlot::AddCleanupError(const base::Error& err) {
  if (!err) return;
  std::lock_guard lock(mu_);
  cleanup_err_ = base::Join(cleanup_err_, err);
}

std::function<base::Error()> RunSlot::AbortTunnel() {
  std::lock_guard lock(mu_);
  // Handed out as a copy so the caller can run the cut without holding mu_. It is empty while no
  // run holds a tunnel, so test it before calling.
  return abort_tunnel_;
}

void RunSlot::SetAbortTunnel(std::function<base::Error()> abort) {
  std::lock_guard lock(mu_);
  abort_tunnel_ = std::move(abort);
}

void RunSlot::KeepSessionEnd(base::DoneRegistration end) {
  std::lock_guard lock(mu_);
  session_ends_.push_back(std::move(end));
}

void RunSlot::Finish(bool crashed) {
  base::CancelFunc cancel;
  base::CancelFunc close_done;
  std::vector<base::DoneRegistration> ends;
  {
    std::lock_guard lock(mu_);
    if (crashed) {
      cleanup_err_ = base::Join(cleanup_err_, base::NewError("会话发生内部异常，已执行资源清理。"));
    }
    // A normal end passes no error here; its cleanup errors remain available through CleanupError.
    published_.EndRun(crashed ? cleanup_err_ : base::Error());
    cancel = std::move(cancel_);
    // Stop takes an empty cancel_ to mean that there is no run, so from here on it does nothing.
    cancel_ = nullptr;
    abort_tunnel_ = nullptr;
    ends.swap(session_ends_);
    close_done = close_done_;
  }
  // The watches are dropped and the cancel functions called after mu_ is released, for the same
  // reason as in Stop.
  ends.clear();
  if (cancel) cancel();
  // Last, so whoever waits on Done finds the state published and the run context cancelled.
  close_done();
}

// ---- The runner.

base::Error Runner::WayOut::RunAll() {
  base::Error crash;
  while (!steps_.empty()) {
    std::function<void()> step = std::move(steps_.back());
    // Removed before it is called, so a step that throws is not run a second time.
    steps_.pop_back();
    try {
      step();
    } catch (...) {
      if (!crash) crash = base::CurrentExceptionError();
    }
  }
  return crash;
}

// The tunnel session in use now: the first one, then each replacement. Its lock is never held
// together with the state lock.
struct Runner::SessionHolder {
  std::mutex mu;
  std::shared_ptr<tunnel::Session> current;

  // Returns an owning copy: the caller can close or query the session without the lock, even while
  // it is being replaced.
  std::shared_ptr<tunnel::Session> Get() {
    std::lock_guard lock(mu);
    return current;
  }
};

Runner::Runner(Published& published, std::shared_ptr<Clock> clock, base::Logger log, RunSlot& slot,
               Lease& lease, Hooks hooks, lobby::Service* lobby)
    : published_(published),
      clock_(std::move(clock)),
      log_(std::move(log)),
      slot_(slot),
      lease_(lease),
      hooks_(std::move(hooks)),
      lobby_(lobby) {}

void Runner::Run(const base::Context& run_ctx, Config cfg) {
  run_ctx_ = run_ctx;
  cfg_ = std::move(cfg);
  base::Error crash;
  try {
    // The steps register their releases in out_; they run below whatever way the run is left.
    (void)(CheckSetup() && LeaseRoom() && PrepareGame() && LaunchGame() && HandOver());
  } catch (...) {
    crash = base::CurrentExceptionError();
  }
  // An exception from the steps takes precedence over one from the releases. Finish has to follow
  // the releases, because it publishes the cleanup errors they add and ends Done.
  if (base::Error err = out_.RunAll(); err && !crash) crash = err;
  slot_.Finish(static_cast<bool>(crash));
  if (crash) log_.Error("session task crashed", {{"error", crash}});
}

bool Runner::StartupError(const base::Error& err) {
  // Once the run context has ended, the error is taken as a result of the stop: the player sees
  // the cancellation, and err is neither shown nor logged.
  if (run_ctx_.Done()) {
    published_.Show(Phase::kStopped, kCancelled);
    return false;
  }
  return Fail(err);
}

bool Runner::Fail(const base::Error& err) {
  PublishFailure(published_, log_, err);
  return false;
}

bool Runner::CheckSetup() {
  if (run_ctx_.Done()) return StartupError(run_ctx_.Err());
  // Comes before Steam and the lease, so a bad installation fails without starting Steam or taking
  // a room.
  if (base::Error err = launcher::Check(cfg_.game)) return StartupError(err);
  if (cfg_.require_account) {
    published_.Show(Phase::kSteam, "正在启动 Steam…");
    launcher::SteamStart steam = hooks_.ensure_steam(run_ctx_, cfg_.game);
    if (steam.err) return StartupError(steam.err);
    if (steam.started) log_.Info("steam started for this session");
    published_.Show(Phase::kConnecting, "正在连接中转节点…");
  }
  if (base::Error err = Normalize(&cfg_)) return Fail(err);
  return true;
}

bool Runner::LeaseRoom() {
  std::tie(tunnel_ctx_, cancel_tunnel_) = base::Detached(run_ctx_, base::Clock::duration::zero());
  tunnel_link_ = run_ctx_.OnDone(cancel_tunnel_);
  // Registered before Allocate so that a failed lease also cancels the tunnel context. As the
  // first step added it runs last, after the session has been closed.
  out_.Add([this] {
    tunnel_link_.Reset();
    cancel_tunnel_();
  });

  base::Result<LeaseGrant> lease = lease_.Allocate(run_ctx_, tunnel_ctx_, cfg_);
  if (!lease.ok()) return StartupError(lease.error());
  reservations_ = std::move(lease->reservations);
  first_ = std::move(lease->session);
  holder_ = std::make_shared<SessionHolder>();
  holder_->current = first_;
  // Captures the holder and not this, so a copy obtained through AbortTunnel does not depend on
  // the Runner and cuts whichever session is current.
  slot_.SetAbortTunnel([holder = holder_] {
    std::shared_ptr<tunnel::Session> s = holder->Get();
    return s ? s->Close() : base::Error();
  });
  // Runs after ReleaseLease, so the tunnel can still be cut while the lease is being released.
  out_.Add([this] { slot_.SetAbortTunnel(nullptr); });

  public_ip_ = first_->PublicIP();
  ports_ = first_->Ports();
  node_ = published_.Snapshot().node;
  if (!cfg_.account.token.empty()) lease_.RememberSession(node_, public_ip_, ports_);

  // Ends on a stop or when the first session ends; PrepareGame tells the two apart by looking at
  // run_ctx_.
  std::tie(prep_ctx_, cancel_prep_) = base::WithCancel(run_ctx_);
  session_end_ = first_->Done().OnDone(cancel_prep_);
  out_.Add([this] { ReleaseLease(); });

  published_.Leased(public_ip_, ports_);
  return true;
}

void Runner::ReleaseLease() {
  // Needed for a run that leaves before PrepareGame has closed the reservations.
  base::Error res_err = CloseReservations(&reservations_);
  cancel_prep_();
  std::shared_ptr<tunnel::Session> s = holder_->Get();
  base::Error close_err = s ? s->Close() : base::Error();
  base::Error joined = base::Join(res_err, close_err);
  session_end_.Reset();
  slot_.AddCleanupError(joined);
  // The counters are read after Close, from the current session, which may be a replacement.
  const auto [phase, message] = published_.Released(s ? std::optional(s->Stats()) : std::nullopt);
  if (!joined) return;
  // The run already shows an error, so its text is put in front of the cleanup failure instead of
  // being replaced by it. Otherwise a cleanup failure turns a normal end into an error.
  if (phase == Phase::kError) {
    Fail(base::Join(base::NewError(message), joined));
  } else {
    Fail(joined);
  }
}

bool Runner::PrepareGame() {
  std::string cache_dir = cfg_.cache_dir;
  if (cache_dir.empty()) {
    base::Result<std::string> user = base::UserCacheDir();
    if (!user.ok()) return Fail(user.error());
    cache_dir = (std::filesystem::path(*user) / "Pellmora" / "game").string();
  }

  published_.Show(Phase::kPreparing, "正在校验游戏版本并准备独立副本，首次启动需要复制部分资源…");
  base::Result<gamecopy::Prepared> prepared =
      gamecopy::Prepare(prep_ctx_, cfg_.game.game_dir, cache_dir, ports_,
                        [this, prep_ctx = prep_ctx_](const std::string& text) {
                          // Progress that arrives after preparation was ended is dropped, so it
                          // does not cover the stop's message.
                          if (!prep_ctx.Done()) published_.Show(Phase::kPreparing, text);
                        });
  // Preparation ended without a stop, so the session is gone. Checked before the result, so the
  // player reads about the lost connection and not a cancelled copy, and a finished copy is not
  // launched for a dead room.
  if (prep_ctx_.Done() && !run_ctx_.Done()) {
    return StartupError(
        base::Errorf("准备期间公网连接已断开，未启动游戏：%v", holder_->Get()->Err()));
  }
  if (!prepared.ok()) {
    base::Error err = prepared.error();
    if (base::Is(err, gamecopy::ErrUnsupportedBuild)) {
      log_.Error("game build is not supported", {{"error", err}});
      // The detailed error has been logged; the player gets an update hint instead, and %w keeps
      // the kind recognisable.
      err = base::Errorf("%w：饥荒已更新，当前客户端暂不兼容，请更新 Pellmora",
                         gamecopy::ErrUnsupportedBuild);
    }
    return StartupError(base::Errorf("准备内置开房动态端口失败：%w", err));
  }
  SweepCopies(prepared->game_dir);

  game_ = cfg_.game;
  game_.game_dir = prepared->game_dir;
  game_.executable = prepared->executable;
  game_.game_ports = ports_;

  // The game has to bind these ports itself, so they are given back right before the launch; if
  // that fails, the game is not started.
  if (base::Error err = CloseReservations(&reservations_)) {
    slot_.AddCleanupError(err);
    return Fail(base::Errorf("释放本地预留端口失败：%w", err));
  }
  return true;
}

void Runner::SweepCopies(const std::string& keep) {
  // The game runs from the new copy meanwhile.
  sweeper_ = std::make_shared<base::TaskGroup>(prep_ctx_);
  sweeper_->Go([this, keep](const base::Context& sweep_ctx) {
    base::Error err = gamecopy::Sweep(sweep_ctx, keep);
    // A failed sweep is only worth a warning, and one cut short by the end of its context is not
    // reported.
    if (err && !sweep_ctx.Done()) {
      log_.Warn("stale private game copies were not fully removed", {{"error", err}});
    }
    return base::Error();
  });
  out_.Add([this] { (void)sweeper_->Close(); });
}

bool Runner::LaunchGame() {
  base::Result<std::shared_ptr<launcher::Process>> launched =
      launcher::Launch(run_ctx_, first_->ProxyURL(), log_, game_);
  if (!launched.ok()) return StartupError(launched.error());
  process_ = *launched;
  // Released only after a successful launch: a stop during the launch still ends the tunnel, a
  // later one leaves it up while the game saves.
  tunnel_link_.Reset();
  out_.Add([this] {
    // Covers a run that leaves between the launch and the monitor's return, for example when the
    // monitor throws; after a normal return the game has already been stopped.
    if (monitored_) return;
    base::Error err = process_->Stop();
    (void)process_->Wait();
    slot_.AddCleanupError(err);
  });

  log_.Info("dynamic game prepared",
            {{"master", int64_t{ports_[0]}}, {"caves", int64_t{ports_[1]}}});
  return true;
}

bool Runner::HandOver() {
  Monitor monitor(published_, clock_, log_, lobby_, run_ctx_, process_, ControlOf(first_),
                  public_ip_, ports_, Reconnector());
  base::Error stop_err = monitor.Run();
  monitored_ = true;
  slot_.AddCleanupError(stop_err);
  return true;
}

ReconnectFunc Runner::Reconnector() const {
  // Copies what it needs instead of capturing this; only the lease is held by pointer, and it
  // outlives the run.
  return [lease = &lease_, log = log_, cfg = cfg_, hint = SessionHint{node_, public_ip_, ports_},
          proxy_listen = ProxyListenAddress(first_->ProxyURL()), tunnel_ctx = tunnel_ctx_,
          holder = holder_](
             const base::Context& attempt_ctx) -> base::Result<std::shared_ptr<SessionControl>> {
    base::Result<std::shared_ptr<tunnel::Session>> replaced =
        lease->Replace(attempt_ctx, tunnel_ctx, proxy_listen, cfg, hint);
    // On failure the holder keeps the old session, so the abort and the final release still have
    // one to close.
    if (!replaced.ok()) return replaced.error();
    std::shared_ptr<tunnel::Session> old;
    {
      std::lock_guard lock(holder->mu);
      // Swapped under the lock but closed after it, so a slow close does not block Get.
      old = std::exchange(holder->current, *replaced);
    }
    if (old) {
      // The replacement is already in use, so an error from closing the lost session does not fail
      // the reconnect.
      if (base::Error err = old->Close()) {
        log.Warn("lost relay session closed with an error", {{"error", err}});
      }
    }
    return ControlOf(*replaced);
  };
}

}  // namespace pellmora::app

// The session runner: one hosting run from Start to its end, and the stop request.
//
// A run leases a relay session, builds the private game copy for its ports, launches the game
// and hands over to the monitor. Every resource it acquires registers its release as a way-out
// step; the steps run in reverse order whatever way the run is left, a crash included.
#include <filesystem>
#include <optional>
#include <utility>

#include "internal/base/paths.h"
#include "internal/client/app/application.h"
#include "internal/client/app/retry.h"
#include "internal/client/gamecopy/gamecopy.h"
#include "internal/client/launcher/launcher.h"

namespace pellmora::app {

namespace {

constexpr char kCancelled[] = "启动已取消，转发已停止。";

// Release steps registered while the run acquires things, run last-in first-out.
class WayOut {
 public:
  void Add(std::function<void()> step) { steps_.push_back(std::move(step)); }
  // Runs every step; a step that throws does not keep the others from running. Returns the
  // first such failure.
  base::Error RunAll() {
    base::Error crash;
    while (!steps_.empty()) {
      std::function<void()> step = std::move(steps_.back());
      steps_.pop_back();
      try {
        step();
      } catch (...) {
        if (!crash) crash = base::CurrentExceptionError();
      }
    }
    return crash;
  }

 private:
  std::vector<std::function<void()>> steps_;
};

// The tunnel session in use now: the first one, then each replacement. Its lock is never held
// together with the state lock.
struct SessionHolder {
  std::mutex mu;
  std::shared_ptr<tunnel::Session> current;

  std::shared_ptr<tunnel::Session> Get() {
    std::lock_guard lock(mu);
    return current;
  }
};

// A tunnel session as the monitor sees it.
class TunnelControl : public SessionControl {
 public:
  explicit TunnelControl(std::shared_ptr<tunnel::Session> s) : s_(std::move(s)) {}
  const base::Context& Done() const override { return s_->Done(); }
  base::Error Err() const override { return s_->Err(); }
  base::Error SetForwarding(bool active) override { return s_->SetForwarding(active); }
  tunnel::Stats Stats() const override { return s_->Stats(); }
  base::Error Close() override { return s_->Close(); }

 private:
  std::shared_ptr<tunnel::Session> s_;
};

}  // namespace

std::shared_ptr<SessionControl> ControlOf(std::shared_ptr<tunnel::Session> s) {
  return std::make_shared<TunnelControl>(std::move(s));
}

namespace {

// "127.0.0.1:port" from the proxy URL, so a replacement serves the game's proxy setting.
std::string ProxyListenAddress(const std::string& url) {
  constexpr std::string_view kScheme = "http://";
  if (url.starts_with(kScheme)) return url.substr(kScheme.size());
  return url;
}

// The run's reconnect operation: a replacement session on the hint's address becomes the
// holder's current one, and the lost one is closed.
ReconnectFunc Reconnector(Application* app, Config cfg, SessionHint hint, std::string proxy_listen,
                          base::Context tunnel_ctx, std::shared_ptr<SessionHolder> holder) {
  return [app, cfg = std::move(cfg), hint = std::move(hint), proxy_listen = std::move(proxy_listen),
          tunnel_ctx = std::move(tunnel_ctx), holder = std::move(holder)](
             const base::Context& attempt_ctx) -> base::Result<std::shared_ptr<SessionControl>> {
    base::Result<std::shared_ptr<tunnel::Session>> replaced =
        app->ReplaceSession(attempt_ctx, tunnel_ctx, proxy_listen, cfg, hint);
    if (!replaced.ok()) return replaced.error();
    std::shared_ptr<tunnel::Session> old;
    {
      std::lock_guard lock(holder->mu);
      old = std::exchange(holder->current, *replaced);
    }
    if (old) {
      if (base::Error err = old->Close()) {
        app->logger().Warn("lost relay session closed with an error", {{"error", err}});
      }
    }
    return ControlOf(*replaced);
  };
}

}  // namespace

base::Error Application::Start() {
  if (ctx_.Done()) return base::NewError("application is stopping");
  base::Context run_ctx;
  Config copy;
  {
    std::lock_guard lock(run_mu_);
    base::Result<Config> begun = published_.BeginRun(clock_->WallNow());
    if (!begun.ok()) return begun.error();
    copy = std::move(*begun);
    std::tie(run_ctx, cancel_) = base::WithCancel(ctx_);
    std::tie(done_, close_done_) = base::WithCancel(base::Context::Background());
    cleanup_err_ = {};
  }
  runs_->Go([this, run_ctx, copy = std::move(copy)](const base::Context&) mutable {
    Run(run_ctx, std::move(copy));
    return base::Error();
  });
  return {};
}

void Application::Stop() {
  base::CancelFunc cancel;
  {
    std::lock_guard lock(run_mu_);
    if (!cancel_) return;
    published_.Stopping(
        base::Sprintf("正在请求游戏保存并退出；%d 秒宽限后会强制回收本次启动的游戏…",
                      launcher::kSaveGrace.count()));
    cancel = cancel_;
  }
  cancel();
}

base::Context Application::RunDone() {
  std::lock_guard lock(run_mu_);
  return done_;
}

base::Error Application::CleanupError() {
  std::lock_guard lock(run_mu_);
  return cleanup_err_;
}

std::function<base::Error()> Application::AbortTunnel() {
  std::lock_guard lock(run_mu_);
  return abort_tunnel_;
}

void Application::AddCleanupError(const base::Error& err) {
  if (!err) return;
  std::lock_guard lock(run_mu_);
  cleanup_err_ = base::Join(cleanup_err_, err);
}

void Application::StartupError(const base::Context& ctx, const base::Error& err) {
  if (ctx.Done()) {
    Set(Phase::kStopped, kCancelled);
    return;
  }
  Fail(err);
}

void Application::FinishRun(const base::Error& crash) {
  base::CancelFunc cancel;
  base::CancelFunc close_done;
  std::vector<base::DoneRegistration> ends;
  {
    std::lock_guard lock(run_mu_);
    if (crash) {
      cleanup_err_ = base::Join(cleanup_err_, base::NewError("会话发生内部异常，已执行资源清理。"));
    }
    published_.EndRun(crash ? cleanup_err_ : base::Error());
    cancel = std::move(cancel_);
    cancel_ = nullptr;
    abort_tunnel_ = nullptr;
    ends.swap(session_ends_);
    close_done = close_done_;
  }
  ends.clear();
  if (cancel) cancel();
  close_done();
  if (crash) log_.Error("session task crashed", {{"error", crash}});
}

void Application::Run(const base::Context& run_ctx, Config cfg) {
  WayOut out;
  base::Error crash;
  try {
    // The body registers its releases in out; they run below whatever way it is left.
    [&] {
      if (run_ctx.Done()) return StartupError(run_ctx, run_ctx.Err());
      if (base::Error err = launcher::Check(cfg.game)) return StartupError(run_ctx, err);

      if (cfg.require_account) {
        Set(Phase::kSteam, "正在启动 Steam…");
        launcher::SteamStart steam = hooks_.ensure_steam(run_ctx, cfg.game);
        if (steam.err) return StartupError(run_ctx, steam.err);
        if (steam.started) log_.Info("steam started for this session");
        Set(Phase::kConnecting, "正在连接中转节点…");
      }

      if (base::Error err = Normalize(&cfg)) return Fail(err);

      // The tunnel outlives a stop once the game runs, so the game can save before the relay
      // lets the room go: its context follows the run context only until the launch.
      auto [tunnel_ctx, cancel_tunnel] = base::Detached(run_ctx, base::Clock::duration::zero());
      auto tunnel_link = std::make_shared<base::DoneRegistration>(run_ctx.OnDone(cancel_tunnel));
      out.Add([tunnel_link, cancel_tunnel = cancel_tunnel] {
        tunnel_link->Reset();
        cancel_tunnel();
      });

      base::Result<Lease> lease = Allocate(run_ctx, tunnel_ctx, cfg);
      if (!lease.ok()) return StartupError(run_ctx, lease.error());
      auto reservations = std::make_shared<Reservations>(std::move(lease->reservations));
      std::shared_ptr<tunnel::Session> first = std::move(lease->session);
      auto holder = std::make_shared<SessionHolder>();
      holder->current = first;
      {
        std::lock_guard lock(run_mu_);
        abort_tunnel_ = [holder] {
          std::shared_ptr<tunnel::Session> s = holder->Get();
          return s ? s->Close() : base::Error();
        };
      }
      out.Add([this] {
        std::lock_guard lock(run_mu_);
        abort_tunnel_ = nullptr;
      });

      const std::string public_ip = first->PublicIP();
      const std::vector<uint16_t> ports = first->Ports();
      const std::string node = Snapshot().node;
      if (!cfg.account.token.empty()) RememberSession(node, public_ip, ports);

      // A tunnel that ends during preparation cancels the preparation.
      auto [prep_ctx, cancel_prep] = base::WithCancel(run_ctx);
      auto session_end =
          std::make_shared<base::DoneRegistration>(first->Done().OnDone(cancel_prep));
      out.Add([this, reservations, cancel_prep = cancel_prep, holder, session_end] {
        base::Error res_err = CloseReservations(reservations.get());
        cancel_prep();
        std::shared_ptr<tunnel::Session> s = holder->Get();
        base::Error close_err = s ? s->Close() : base::Error();
        base::Error joined = base::Join(res_err, close_err);
        session_end->Reset();
        AddCleanupError(joined);
        const auto [phase, message] =
            published_.Released(s ? std::optional(s->Stats()) : std::nullopt);
        if (!joined) return;
        if (phase == Phase::kError) {
          Fail(base::Join(base::NewError(message), joined));
        } else {
          Fail(joined);
        }
      });

      published_.Leased(public_ip, ports);

      std::string cache_dir = cfg.cache_dir;
      if (cache_dir.empty()) {
        base::Result<std::string> user = base::UserCacheDir();
        if (!user.ok()) return Fail(user.error());
        cache_dir = (std::filesystem::path(*user) / "Pellmora" / "game").string();
      }

      Set(Phase::kPreparing, "正在校验游戏版本并准备独立副本，首次启动需要复制部分资源…");
      base::Result<gamecopy::Prepared> prepared =
          gamecopy::Prepare(prep_ctx, cfg.game.game_dir, cache_dir, ports,
                            [this, prep_ctx = prep_ctx](const std::string& text) {
                              if (!prep_ctx.Done()) Set(Phase::kPreparing, text);
                            });
      if (prep_ctx.Done() && !run_ctx.Done()) {
        return StartupError(
            run_ctx, base::Errorf("准备期间公网连接已断开，未启动游戏：%v", holder->Get()->Err()));
      }
      if (!prepared.ok()) {
        base::Error err = prepared.error();
        if (base::Is(err, gamecopy::ErrUnsupportedBuild)) {
          log_.Error("game build is not supported", {{"error", err}});
          err = base::Errorf("%w：饥荒已更新，当前客户端暂不兼容，请更新 Pellmora",
                             gamecopy::ErrUnsupportedBuild);
        }
        return StartupError(run_ctx, base::Errorf("准备内置开房动态端口失败：%w", err));
      }

      // Earlier copies go in the background; the game runs from this one meanwhile.
      auto sweeper = std::make_shared<base::TaskGroup>(prep_ctx);
      sweeper->Go([this, keep = prepared->game_dir](const base::Context& sweep_ctx) {
        base::Error err = gamecopy::Sweep(sweep_ctx, keep);
        if (err && !sweep_ctx.Done()) {
          log_.Warn("stale private game copies were not fully removed", {{"error", err}});
        }
        return base::Error();
      });
      out.Add([sweeper] { (void)sweeper->Close(); });

      launcher::Config game = cfg.game;
      game.game_dir = prepared->game_dir;
      game.executable = prepared->executable;
      game.game_ports = ports;

      if (base::Error err = CloseReservations(reservations.get())) {
        AddCleanupError(err);
        return Fail(base::Errorf("释放本地预留端口失败：%w", err));
      }

      base::Result<std::shared_ptr<launcher::Process>> launched =
          launcher::Launch(run_ctx, first->ProxyURL(), log_, game);
      if (!launched.ok()) return StartupError(run_ctx, launched.error());
      std::shared_ptr<launcher::Process> process = *launched;
      tunnel_link->Reset();
      auto monitored = std::make_shared<bool>(false);
      out.Add([this, process, monitored] {
        if (*monitored) return;
        base::Error err = process->Stop();
        (void)process->Wait();
        AddCleanupError(err);
      });

      log_.Info("dynamic game prepared",
                {{"master", int64_t{ports[0]}}, {"caves", int64_t{ports[1]}}});

      ReconnectFunc reconnect =
          Reconnector(this, cfg, SessionHint{node, public_ip, ports},
                      ProxyListenAddress(first->ProxyURL()), tunnel_ctx, holder);
      base::Error stop_err = MonitorSession(run_ctx, process, ControlOf(first), public_ip, ports,
                                            std::move(reconnect));
      *monitored = true;
      AddCleanupError(stop_err);
    }();
  } catch (...) {
    crash = base::CurrentExceptionError();
  }
  if (base::Error err = out.RunAll(); err && !crash) crash = err;
  FinishRun(crash);
}

}  // namespace pellmora::app

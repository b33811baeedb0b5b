/*
 * Ties the client's published state, run slot, relay lease and lobby service into one controller.
 * Construction fills unset hooks with the launcher's functions and builds the lease last, since it
 * takes the pieces set before it. Start claims the run slot, then hands the session to a
 * background task, while Stop asks that session to end. Log records have both tokens redacted
 * before they reach the published state.
 */
#include "internal/client/app/application.h"

#include <algorithm>
#include <utility>

#include "internal/client/lobby/text.h"

namespace pellmora::app {

namespace {

// The controller's log sink; holds only its Application.
class LogWriter : public base::LogSink {
 public:
  explicit LogWriter(Application* app) : app_(app) {}
  void Write(const base::Record& r) override { app_->WriteLog(r); }

 private:
  Application* app_;
};

}  // namespace

Application::Application(const base::Context& parent, Config cfg, Options opts)
    : published_(std::move(cfg)),
      clock_(opts.clock ? std::move(opts.clock) : std::make_shared<Clock>()),
      hooks_(std::move(opts.hooks)),
      account_wait_(std::move(opts.account_wait)),
      account_period_(opts.account_period),
      game_period_(opts.game_period) {
  std::tie(ctx_, shutdown_) = base::WithCancel(parent);

  if (!hooks_.ensure_steam) hooks_.ensure_steam = launcher::EnsureSteam;
  if (!hooks_.game_running) hooks_.game_running = launcher::GameRunning;
  if (!account_wait_) account_wait_ = account::Sleep;

  // A lobby failure does not fail construction: lobby_ stays null, the cause is kept in
  // lobby_err_, and a run is then given a null lobby pointer.
  auto lobby = lobby::Service::New(opts.lobby ? std::move(*opts.lobby) : lobby::Service::Options{});
  if (lobby.ok()) {
    lobby_ = std::move(*lobby);
  } else {
    lobby_err_ = lobby.error();
  }

  log_ = base::Logger(std::make_shared<LogWriter>(this), base::Level::kInfo);
  watchers_ = std::make_unique<base::TaskGroup>(ctx_);
  lease_ = std::make_unique<Lease>(published_, clock_, log_, hooks_, account_wait_, slot_);
}

Application::~Application() {
  // Cancel first, so that tasks under ctx_ are told to end before anything is closed. The run task
  // is awaited later, when runs_ is destroyed as the first member to go.
  shutdown_();
  watchers_->Close();
  if (lobby_) lobby_->Close();
}

void Application::Fail(const base::Error& err) { PublishFailure(published_, log_, err); }

base::Error Application::Start() {
  if (ctx_.Done()) return base::NewError("application is stopping");
  base::Result<RunSlot::Begun> run = slot_.Begin(ctx_, clock_->WallNow());
  if (!run.ok()) return run.error();
  // Success from Start means only that the run was handed over; how the session ends is not
  // returned here.
  runs_->Go([this, run = std::move(*run)](const base::Context&) mutable {
    Runner(published_, clock_, log_, slot_, *lease_, hooks_, lobby_.get())
        .Run(run.ctx, std::move(run.cfg));
    return base::Error();
  });
  return {};
}

void Application::Stop() {
  slot_.Stop(base::Sprintf("正在请求游戏保存并退出；%d 秒宽限后会强制回收本次启动的游戏…",
                           launcher::kSaveGrace.count()));
}

void Application::WriteLog(const base::Record& r) {
  const auto [network_token, account_token] = published_.Secrets();
  // Redact before formatting as well: the text form escapes quotes and spaces, and an escaped
  // token would no longer be found in the formatted line.
  std::string msg(r.msg);
  Redact(&msg, network_token);
  Redact(&msg, account_token);
  std::vector<base::Attr> attrs = r.attrs ? *r.attrs : std::vector<base::Attr>{};
  for (base::Attr& a : attrs) {
    if (auto* s = std::get_if<std::string>(&a.value)) {
      Redact(s, network_token);
      Redact(s, account_token);
    }
  }
  base::Record clean = r;
  clean.msg = msg;
  clean.attrs = &attrs;
  // Redacted once more under the state lock, in case a token changed meanwhile.
  published_.AppendLog(std::string(lobby::TrimSpace(base::FormatTextRecord(clean))));
}

bool Configured(const Config& cfg) {
  // With a login the relay fields are not checked, only the service state and the game folder.
  // Without one, a required login gives false; otherwise the self-hosted relay's settings must
  // pass.
  if (cfg.account.LoggedIn()) {
    return cfg.account.ServiceReady() && !launcher::ValidateInstallation(cfg.game);
  }
  if (cfg.require_account) return false;
  Config copy = cfg;
  copy.account = {};
  return !ValidateSettings(copy);
}

app::Settings Application::SettingsView() {
  Config cfg = published_.Configuration();
  std::vector<std::string> found = launcher::Discover();
  // An error means the stored folder is unusable; only then is the first discovered folder
  // adopted, so a valid choice is kept.
  if (!found.empty() && launcher::ValidateInstallation(cfg.game)) {
    cfg = published_.AdoptGameDir(cfg.game.game_dir, found.front());
  }
  app::Settings s;
  s.address = cfg.network.address;
  s.fingerprint = cfg.network.fingerprint;
  s.token_set = !cfg.network.token.empty();
  s.game_dir = cfg.game.game_dir;
  s.detected_dirs = std::move(found);
  s.configured = Configured(cfg);
  s.config_path = cfg.path;
  return s;
}

}  // namespace pellmora::app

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
  // No run yet: Close finds nothing to wait for.
  std::tie(done_, close_done_) = base::WithCancel(base::Context::Background());
  close_done_();

  if (!hooks_.ensure_steam) hooks_.ensure_steam = launcher::EnsureSteam;
  if (!hooks_.game_running) hooks_.game_running = launcher::GameRunning;
  if (!hooks_.bound_udp_ports) hooks_.bound_udp_ports = launcher::BoundUDPPorts;
  if (!hooks_.retry_wait) {
    hooks_.retry_wait = [clock = clock_](const base::Context& ctx, std::chrono::nanoseconds d) {
      return clock->Sleep(ctx, d);
    };
  }
  if (!account_wait_) account_wait_ = account::Sleep;

  auto lobby = lobby::Service::New(opts.lobby ? std::move(*opts.lobby) : lobby::Service::Options{});
  if (lobby.ok()) {
    lobby_ = std::move(*lobby);
  } else {
    lobby_err_ = lobby.error();
  }

  log_ = base::Logger(std::make_shared<LogWriter>(this), base::Level::kInfo);
  watchers_ = std::make_unique<base::TaskGroup>(ctx_);
}

Application::~Application() {
  shutdown_();
  watchers_->Close();
  if (lobby_) lobby_->Close();
}

void Application::Fail(const base::Error& err) { PublishFailure(published_, log_, err); }

void PublishFailure(Published& published, const base::Logger& log, const base::Error& err) {
  published.Show(Phase::kError, err.Message());
  log.Error("session ended", {{"error", err}});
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

#include "internal/client/app/application.h"

#include <algorithm>
#include <utility>

#include "internal/client/lobby/text.h"

namespace pellmora::app {

namespace {

constexpr size_t kLogLines = 100;
constexpr char kRedacted[] = "[redacted]";

// The controller's log sink; holds only its Application.
class LogWriter : public base::LogSink {
 public:
  explicit LogWriter(Application* app) : app_(app) {}
  void Write(const base::Record& r) override { app_->WriteLog(r); }

 private:
  Application* app_;
};

void Redact(std::string* s, const std::string& secret) {
  if (secret.empty()) return;
  for (size_t at = s->find(secret); at != std::string::npos;
       at = s->find(secret, at + sizeof(kRedacted) - 1)) {
    s->replace(at, secret.size(), kRedacted);
  }
}

}  // namespace

Application::Application(const base::Context& parent, Config cfg, Options opts)
    : cfg_(std::move(cfg)),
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

  state_.phase = Phase::kIdle;
  state_.message = "先登录 Steam，然后点击启动转发。软件会启动正常饥荒游戏。";
  state_.game_dir = cfg_.game.game_dir;
  state_.version = std::string(kClientVersion);
  state_.lobby_status = "unknown";

  log_ = base::Logger(std::make_shared<LogWriter>(this), base::Level::kInfo);
  watchers_ = std::make_unique<base::TaskGroup>(ctx_);
}

Application::~Application() {
  shutdown_();
  watchers_->Close();
  if (lobby_) lobby_->Close();
}

void Application::Set(Phase phase, std::string_view message) {
  std::lock_guard lock(mu_);
  state_.phase = phase;
  state_.message = std::string(message);
}

void Application::Fail(const base::Error& err) {
  Set(Phase::kError, err.Message());
  log_.Error("session ended", {{"error", err}});
}

AccountInfo Application::AccountInfoLocked() const {
  AccountInfo a;
  a.logged_in = cfg_.account.LoggedIn();
  a.public_id = cfg_.account.public_id;
  a.display_name = cfg_.account.display_name;
  a.service_ready = cfg_.account.ServiceReady();
  a.expired = account_expired_;
  a.verified = a.logged_in && account_verified_ != Time{};
  a.checking = account_checking_;
  return a;
}

State Application::Snapshot() {
  std::lock_guard lock(mu_);
  State s = state_;
  s.account = AccountInfoLocked();
  return s;
}

void Application::RoomAddress(std::string* ip, std::vector<uint16_t>* ports) {
  std::lock_guard lock(mu_);
  *ip = state_.public_ip;
  *ports = state_.ports;
}

void Application::WriteLog(const base::Record& r) {
  std::string network_token, account_token;
  {
    std::lock_guard lock(mu_);
    network_token = cfg_.network.token;
    account_token = cfg_.account.token;
  }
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
  std::string line(lobby::TrimSpace(base::FormatTextRecord(clean)));

  std::lock_guard lock(mu_);
  Redact(&line, cfg_.network.token);
  Redact(&line, cfg_.account.token);
  std::vector<std::string>& logs = state_.logs;
  logs.push_back(std::move(line));
  if (logs.size() > kLogLines) logs.erase(logs.begin(), logs.end() - kLogLines);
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
  Config cfg;
  {
    std::lock_guard lock(mu_);
    cfg = cfg_;
  }
  std::vector<std::string> found = launcher::Discover();
  if (!found.empty() && launcher::ValidateInstallation(cfg.game)) {
    std::lock_guard lock(mu_);
    if (!RunExistsLocked() && cfg_.game.game_dir == cfg.game.game_dir) {
      cfg_.game.game_dir = found.front();
      cfg_.game.executable.clear();
      state_.game_dir = found.front();
      // Remembered only for a signed-in client with a file; a failed write changes nothing.
      if (!cfg_.path.empty() && cfg_.account.LoggedIn()) (void)SaveConfig(cfg_);
    }
    cfg = cfg_;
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

base::Error Application::UpdateSettings(std::string_view address, std::string_view fingerprint,
                                        std::string_view token, std::string_view game_dir) {
  std::lock_guard lock(mu_);
  if (RunExistsLocked()) return base::NewError("请先结束当前转发会话，再修改设置");
  Config copy = cfg_;
  copy.network.address = std::string(lobby::TrimSpace(address));
  copy.network.fingerprint = std::string(lobby::TrimSpace(fingerprint));
  if (!token.empty()) copy.network.token = std::string(token);
  copy.game.game_dir = std::string(lobby::TrimSpace(game_dir));
  copy.game.executable.clear();
  copy.network.preferred_ports.clear();
  if (base::Error err = ValidateSettings(copy)) return err;
  if (copy.path.empty()) copy.path = DefaultConfigPath();
  if (SaveConfig(copy)) return base::NewError("无法保存本机配置，请检查目录写入权限");
  cfg_ = std::move(copy);
  state_.game_dir = cfg_.game.game_dir;
  state_.message = "设置已保存。请先登录 Steam，然后启动转发。";
  return {};
}

}  // namespace pellmora::app

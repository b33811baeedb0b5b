// The controller's side of the account: device login, logout, expiry of a refused token, the
// confirmation of the stored token and the two watchers.
#include <unistd.h>
#if !defined(__APPLE__) && !defined(_WIN32) && !defined(__linux__)
#include <sys/utsname.h>
#endif

#include <string>

#include "internal/base/utf8.h"
#include "internal/client/app/application.h"
#include "internal/client/lobby/text.h"

namespace pellmora::app {

namespace {

constexpr size_t kMaxDeviceName = 64;  // code points

std::string Platform() {
#if defined(__APPLE__)
  return "macOS";
#elif defined(_WIN32)
  return "Windows";
#elif defined(__linux__)
  return "Linux";
#else
  utsname u{};
  if (::uname(&u) != 0) return "unknown";
  return u.sysname;
#endif
}

}  // namespace

std::string DeviceName(std::string_view host, std::string_view platform) {
  std::string_view trimmed = lobby::TrimSpace(host);
  std::string name = trimmed.empty() ? std::string("未命名电脑") : std::string(trimmed);
  name += " · ";
  name += platform;
  size_t points = 0;
  for (size_t i = 0; i < name.size(); i += base::DecodeRune(name, i).len) ++points;
  if (points <= kMaxDeviceName) return name;
  std::string out;
  size_t i = 0;
  for (size_t n = 0; n < kMaxDeviceName; ++n) {
    base::Rune r = base::DecodeRune(name, i);
    out += r.valid ? name.substr(i, r.len) : std::string("\xEF\xBF\xBD");
    i += r.len;
  }
  return out;
}

std::string DeviceName() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return DeviceName(host, Platform());
}

std::unique_ptr<account::Client> Application::AccountClient(const account::Config& a) const {
  return account::Client::New(a, account_wait_);
}

base::Result<account::Device> Application::BeginLogin(const base::Context& ctx) {
  account::Config a;
  {
    std::lock_guard lock(mu_);
    a = cfg_.account;
  }
  return AccountClient(a)->StartDevice(ctx, DeviceName(), kClientVersion);
}

base::Result<AccountInfo> Application::FinishLogin(const base::Context& ctx,
                                                   const account::Device& device,
                                                   base::Error* save_err) {
  account::Config a;
  {
    std::lock_guard lock(mu_);
    a = cfg_.account;
  }
  base::Result<account::Token> token = AccountClient(a)->Poll(ctx, device);
  if (!token.ok()) return token.error();

  base::Error write_err;
  AccountInfo info;
  {
    std::lock_guard lock(mu_);
    Config copy = cfg_;
    copy.account.token = token->access_token;
    copy.account.public_id = token->user.public_id;
    copy.account.display_name = token->user.display_name;
    if (copy.path.empty()) copy.path = DefaultConfigPath();
    write_err = SaveConfig(copy);
    // Kept even when unsaved, so the login lasts at least until the client exits.
    cfg_ = std::move(copy);
    account_expired_ = false;
    account_verified_ = clock_->WallNow();
    if (!RunExistsLocked()) {
      // A leftover "error" phase would show this line as a failure.
      state_.phase = Phase::kIdle;
      state_.message = "已登录。先登录 Steam，然后点击启动转发。";
    }
    info = AccountInfoLocked();
  }
  if (write_err) {
    log_.Warn("login could not be saved; it lasts until the client exits", {{"error", write_err}});
  }
  if (save_err != nullptr) *save_err = write_err;
  return info;
}

base::Error Application::Logout(const base::Context& ctx) {
  account::Config a;
  {
    std::lock_guard lock(mu_);
    if (RunExistsLocked()) return base::NewError("请先停止转发，再退出登录");
    a = cfg_.account;
  }
  (void)AccountClient(a)->Revoke(ctx);

  std::lock_guard lock(mu_);
  Config copy = cfg_;
  copy.account.token.clear();
  copy.account.public_id.clear();
  copy.account.display_name.clear();
  if (!copy.path.empty() && SaveConfig(copy)) {
    return base::NewError("无法更新本机配置，请检查目录写入权限");
  }
  cfg_ = std::move(copy);
  account_expired_ = false;
  account_verified_ = Time{};
  return {};
}

void Application::ExpireAccount(const std::string& token) {
  std::lock_guard lock(mu_);
  // A newer login must not be undone.
  if (cfg_.account.token.empty() || cfg_.account.token != token) return;
  Config copy = cfg_;
  copy.account.token.clear();
  if (copy.path.empty()) copy.path = DefaultConfigPath();
  (void)SaveConfig(copy);
  cfg_.account.token.clear();
  account_expired_ = true;
}

void Application::VerifyAccount(const base::Context& ctx) {
  account::Config a;
  {
    std::lock_guard lock(mu_);
    a = cfg_.account;
    if (a.token.empty()) return;
    account_checking_ = true;
  }
  auto [limited, cancel] = base::WithTimeout(ctx, account::kRequestLimit);
  base::Result<account::User> user = AccountClient(a)->Me(limited);
  cancel();

  {
    std::lock_guard lock(mu_);
    account_checking_ = false;
    // A login or logout meanwhile wins over this confirmation.
    if (cfg_.account.token != a.token) return;
    if (user.ok()) {
      account_verified_ = clock_->WallNow();
      const account::User& u = *user;
      if (!u.public_id.empty() &&
          (u.public_id != cfg_.account.public_id || u.display_name != cfg_.account.display_name)) {
        Config copy = cfg_;
        copy.account.public_id = u.public_id;
        copy.account.display_name = u.display_name;
        if (copy.path.empty() || !SaveConfig(copy)) cfg_ = std::move(copy);
      }
      return;
    }
  }
  // Only a refusal of the token removes it; an unreachable service changes nothing.
  if (base::Is(user.error(), account::ErrLoginExpired)) ExpireAccount(a.token);
}

void Application::WatchAccount(const base::Context& ctx) {
  while (!ctx.Done()) {
    VerifyAccount(ctx);
    if (clock_->Sleep(ctx, account_period_)) return;
  }
}

void Application::WatchGame(const base::Context& ctx) {
  while (!ctx.Done()) {
    bool run_exists;
    {
      std::lock_guard lock(mu_);
      run_exists = RunExistsLocked();
    }
    if (!run_exists) {
      base::Result<bool> running = hooks_.game_running();
      std::lock_guard lock(mu_);
      // A run's own game is not "detected": both fields keep their last values during a run.
      if (!RunExistsLocked()) {
        state_.game_detected = running.ok() && *running;
        state_.game_checked = running.ok();
      }
    }
    if (clock_->Sleep(ctx, game_period_)) return;
  }
}

void Application::StartWatchers() {
  watchers_->Go([this](const base::Context& ctx) {
    WatchGame(ctx);
    return base::Error();
  });
  watchers_->Go([this](const base::Context& ctx) {
    WatchAccount(ctx);
    return base::Error();
  });
}

void Application::CloseWatchers() { (void)watchers_->Close(); }

}  // namespace pellmora::app

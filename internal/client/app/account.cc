// The controller's side of the account: device login, logout, expiry of a refused token, the
// confirmation of the stored token and the two watchers.
#include <unistd.h>
#if !defined(__APPLE__) && !defined(_WIN32) && !defined(__linux__)
#include <sys/utsname.h>
#endif

#include <optional>
#include <string>

#include "internal/base/utf8.h"
#include "internal/client/app/application.h"
#include "internal/client/lobby/text.h"

namespace pellmora::app {

namespace {

// The limit covers the whole name: host, separator and platform together.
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

// A host that is blank after trimming gets the fixed fallback name, so the result always has a
// host part. Host "pc" on "Linux" gives "pc · Linux", which is 10 code points and is returned
// unchanged.
std::string DeviceName(std::string_view host, std::string_view platform) {
  std::string_view trimmed = lobby::TrimSpace(host);
  std::string name = trimmed.empty() ? std::string("未命名电脑") : std::string(trimmed);
  name += " · ";
  name += platform;
  size_t points = 0;
  // Steps by decoded length, so a multi-byte character such as "·" counts once although it takes
  // two bytes.
  for (size_t i = 0; i < name.size(); i += base::DecodeRune(name, i).len) ++points;
  if (points <= kMaxDeviceName) return name;
  std::string out;
  size_t i = 0;
  // No end-of-string check is needed, because the count above showed more than 64 code points.
  // Cutting by whole runes never splits a character, and each invalid sequence becomes U+FFFD.
  for (size_t n = 0; n < kMaxDeviceName; ++n) {
    base::Rune r = base::DecodeRune(name, i);
    out += r.valid ? name.substr(i, r.len) : std::string("\xEF\xBF\xBD");
    i += r.len;
  }
  return out;
}

std::string DeviceName() {
  // Zero filling, with one byte held back from the call, keeps the buffer terminated even when the
  // host name fills all 255 bytes.
  char host[256] = {};
  // A failed lookup becomes an empty host, which the overload above replaces with its fallback
  // name.
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return DeviceName(host, Platform());
}

std::unique_ptr<account::Client> Application::AccountClient(const account::Config& a) const {
  return account::Client::New(a, account_wait_);
}

base::Result<account::Device> Application::BeginLogin(const base::Context& ctx) {
  return AccountClient(published_.Configuration().account)
      ->StartDevice(ctx, DeviceName(), kClientVersion);
}

// Polls with the device that BeginLogin returned. If polling fails, nothing is published and
// save_err is left untouched.
base::Result<AccountInfo> Application::FinishLogin(const base::Context& ctx,
                                                   const account::Device& device,
                                                   base::Error* save_err) {
  base::Result<account::Token> token =
      AccountClient(published_.Configuration().account)->Poll(ctx, device);
  if (!token.ok()) return token.error();

  // A failed save does not fail the login: the account info is still returned and the error
  // travels separately.
  base::Error write_err;
  AccountInfo info = published_.LoggedIn(*token, clock_->WallNow(), &write_err);
  if (write_err) {
    log_.Warn("login could not be saved; it lasts until the client exits", {{"error", write_err}});
  }
  // Also assigned when saving worked, which clears an older error held by the caller.
  if (save_err != nullptr) *save_err = write_err;
  return info;
}

// The configuration is taken first because the revocation needs it. Its result is dropped, so the
// local logout goes ahead even if the service cannot be reached.
base::Error Application::Logout(const base::Context& ctx) {
  base::Result<account::Config> a = published_.BeginLogout();
  if (!a.ok()) return a.error();
  (void)AccountClient(*a)->Revoke(ctx);
  return published_.LoggedOut();
}

void Application::VerifyAccount(const base::Context& ctx) {
  std::optional<account::Config> a = published_.BeginCheck();
  if (!a) return;
  auto [limited, cancel] = base::WithTimeout(ctx, account::kRequestLimit);
  base::Result<account::User> user = AccountClient(*a)->Me(limited);
  cancel();

  // Passes the token the request was made with, since the stored one may change while the request
  // runs.
  published_.Checked(a->token, user, clock_->WallNow());
  // Only a refusal of the token removes it; an unreachable service changes nothing.
  if (!user.ok() && base::Is(user.error(), account::ErrLoginExpired)) ExpireAccount(a->token);
}

// Checks once at start, then after each period; a true result from Sleep ends the loop.
void Application::WatchAccount(const base::Context& ctx) {
  while (!ctx.Done()) {
    VerifyAccount(ctx);
    if (clock_->Sleep(ctx, account_period_)) return;
  }
}

void Application::WatchGame(const base::Context& ctx) {
  while (!ctx.Done()) {
    // A run's own game is not "detected": both fields keep their last values during a run.
    if (!published_.RunExists()) published_.GameSeen(hooks_.game_running());
    if (clock_->Sleep(ctx, game_period_)) return;
  }
}

// Both tasks capture this, so the application must outlive them.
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

/*
 * Forwards the front ends' calls to one Application and runs its orderly shutdown. Start, Logout
 * and UpdateSettings take turns under operation_, while the login calls, Stop and the lobby search
 * do without it so that a long wait holds nobody up. Ending the context, Close, EndSession and the
 * destructor all lead to BeginClose, which starts the single closer task. That task ends closed_
 * last, and closed_ is what the waiting callers watch.
 */
#include "internal/client/app/controller.h"

#include <boost/json/object.hpp>
#include <utility>

#include "internal/base/json.h"
#include "internal/base/timetext.h"
#include "internal/client/app/application.h"
#include "internal/client/tunnel/stats_json.h"

namespace pellmora::app {

const base::Error ErrClientClosed = base::NewError("客户端已关闭");
const base::Error ErrAccountRequired = base::NewError("请先登录 corvyn 账号");

namespace {

boost::json::value TimeOrNull(const std::optional<Time>& t) {
  if (!t) return nullptr;
  return boost::json::value(base::LocalTimeText(*t));
}

}  // namespace

// boost::json::object keeps insertion order, so the order of these assignments is the key order of
// the output. A rate_kbps of 0 leaves its key out, whereas a false running is still written.
boost::json::value StateJson(const State& s) {
  boost::json::object o;
  o["phase"] = PhaseName(s.phase);
  o["message"] = s.message;
  o["public_ip"] = s.public_ip;
  o["ports"] = base::ToJsonValue(s.ports);
  o["active_ports"] = base::ToJsonValue(s.active_ports);
  o["game_dir"] = s.game_dir;
  o["logs"] = base::ToJsonValue(s.logs);
  o["running"] = s.running;
  o["hosting"] = s.hosting;
  o["monitor_degraded"] = s.monitor_degraded;
  o["started_at"] = TimeOrNull(s.started_at);
  o["stats"] = tunnel::StatsJson(s.stats);
  o["lobby_status"] = s.lobby_status;
  o["lobby_checked_at"] = TimeOrNull(s.lobby_checked_at);
  o["lobby_partial"] = s.lobby_partial;
  o["version"] = s.version;
  if (!s.node.empty()) o["node"] = s.node;
  if (!s.region.empty()) o["region"] = s.region;
  if (!s.plan.empty()) o["plan"] = s.plan;
  if (s.rate_kbps != 0) o["rate_kbps"] = s.rate_kbps;
  o["account"] = base::ToJsonValue(s.account);
  if (s.reconnect != Reconnect::kNone) o["reconnect"] = ReconnectName(s.reconnect);
  o["game_detected"] = s.game_detected;
  o["game_checked"] = s.game_checked;
  return o;
}

std::unique_ptr<Controller> Controller::New(const base::Context& ctx, Config cfg, Options opts) {
  // Read before cfg is moved into the Application.
  const bool require_account = cfg.require_account;
  std::unique_ptr<Controller> c(new Controller());
  c->app_ = std::make_unique<Application>(ctx, std::move(cfg), std::move(opts));
  // Rooted in Background rather than ctx: a child of ctx would end together with it, and Close
  // would then report a finished close while the run was still being stopped.
  std::tie(c->closed_, c->raise_closed_) = base::WithCancel(base::Context::Background());
  if (require_account) c->app_->StartWatchers();
  // Last: an already ended ctx begins the close right here.
  c->on_end_ = c->app_->ctx().OnDone([p = c.get()] { p->BeginClose(); });
  return c;
}

Controller::~Controller() {
  // The hook holds a raw pointer to this controller, so it goes first.
  on_end_.Reset();
  BeginClose();
  closed_.Wait();
  (void)closer_.Close();
}

void Controller::BeginClose() {
  // Shutdown below ends the controller context, whose end hook comes straight back here.
  if (closing_.exchange(true)) return;
  app_->Shutdown();
  closer_.Go([this](const base::Context&) {
    Closer();
    return base::Error();
  });
}

// Shutdown has already ended the context when this runs. A Start that passed its Closing check
// earlier holds operation_, so Stop comes after it and catches its run; a later Start is refused.
void Controller::Closer() {
  base::Context run_done;
  {
    std::lock_guard op(operation_);
    app_->Stop();
    if (lobby::Service* lobby = app_->lobby()) lobby->Close();
    run_done = app_->RunDone();
  }
  // Waited for outside operation_, so other operations can get their refusal meanwhile.
  run_done.Wait();
  app_->CloseWatchers();
  {
    std::lock_guard lock(close_mu_);
    close_err_ = app_->CleanupError();
  }
  // Raised only after close_err_ is stored, because waiters read the result as soon as closed_
  // ends.
  raise_closed_();
}

base::Error Controller::CloseResult() {
  std::lock_guard lock(close_mu_);
  return close_err_;
}

// Asks the context, not closing_, since the context is what the operations' own waits end on.
bool Controller::Closing() const { return app_->ctx().Done(); }

State Controller::Snapshot() { return app_->Snapshot(); }

void Controller::Observe(std::function<void(uint64_t, const State&)> fn) {
  app_->published().Observe(std::move(fn));
}

app::Settings Controller::Settings() { return app_->SettingsView(); }

base::Error Controller::Start() {
  std::lock_guard op(operation_);
  if (Closing()) return ErrClientClosed;
  base::Error err = app_->Start();
  // A close that begins during the start is reported as such, not as whatever failure it caused.
  if (err && Closing()) return ErrClientClosed;
  return err;
}

base::Result<account::Device> Controller::BeginLogin(const base::Context& ctx) {
  if (Closing()) return ErrClientClosed;
  return app_->BeginLogin(ctx);
}

base::Result<AccountInfo> Controller::FinishLogin(const base::Context& ctx,
                                                  const account::Device& device,
                                                  base::Error* save_err) {
  if (Closing()) return ErrClientClosed;
  // Ends with either the caller's context or the controller's, so a close does not have to wait
  // for the player.
  auto [wait_ctx, cancel] = base::Merge(ctx, app_->ctx());
  base::Result<AccountInfo> info = app_->FinishLogin(wait_ctx, device, save_err);
  cancel();
  return info;
}

base::Error Controller::Logout(const base::Context& ctx) {
  std::lock_guard op(operation_);
  return app_->Logout(ctx);
}

void Controller::Stop() { app_->Stop(); }

base::Error Controller::UpdateSettings(std::string_view address, std::string_view fingerprint,
                                       std::string_view token, std::string_view game_dir) {
  std::lock_guard op(operation_);
  if (Closing()) return ErrClientClosed;
  return app_->UpdateSettings(address, fingerprint, token, game_dir);
}

base::Error Controller::SearchLobby(const base::Context& ctx, lobby::Query q, lobby::Result* out) {
  *out = lobby::Result{};
  if (Closing()) return ErrClientClosed;
  if (app_->lobby() == nullptr) return app_->lobby_error();
  app_->RoomAddress(&q.current_ip, &q.current_ports);
  auto [search_ctx, cancel] = base::Merge(ctx, app_->ctx());
  base::Error err = app_->lobby()->Search(search_ctx, q, out);
  cancel();
  return err;
}

base::Error Controller::Close(const base::Context& ctx) {
  BeginClose();
  // Checked before ctx, so a finished close gives its result even to a caller whose ctx has
  // already ended.
  if (closed_.Done()) return CloseResult();
  auto [either, cancel] = base::Merge(ctx, closed_);
  either.Wait();
  cancel();
  // When both have ended by now, the close's result wins over ctx's error.
  if (closed_.Done()) return CloseResult();
  return ctx.Err();
}

base::Error Controller::EndSession(const base::Context& ctx) {
  BeginClose();
  if (std::function<base::Error()> abort = app_->AbortTunnel()) {
    auto [aborted, mark] = base::WithCancel(base::Context::Background());
    // Runs as a task so that this call can give up when ctx ends; abort and mark are captured by
    // value because the task may outlast this frame.
    closer_.Go([abort, mark = mark](const base::Context&) {
      (void)abort();
      mark();
      return base::Error();
    });
    auto [either, cancel] = base::Merge(ctx, aborted);
    either.Wait();
    cancel();
    if (!aborted.Done()) return ctx.Err();
  }
  return Close(ctx);
}

const base::Logger& Controller::logger() const { return app_->logger(); }

}  // namespace pellmora::app

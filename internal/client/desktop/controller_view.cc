/*
 * Adapts the client controller to the interface the window works with, and opens the window on it.
 * The adapter owns its controller and forwards each call; the two login steps also turn a returned
 * result into an error plus an out parameter. Run gives the window a factory, so the controller is
 * created when the window calls it, under the context passed in that call.
 */
#include "internal/client/desktop/window.h"

namespace pellmora::desktop {

namespace {

// The window's view of the client controller.
class AppController : public Controller {
 public:
  explicit AppController(std::unique_ptr<app::Controller> c) : c_(std::move(c)) {}

  // *device is written only on success; on failure the caller's value stays as it was.
  base::Error BeginLogin(const base::Context& ctx, account::Device* device) override {
    base::Result<account::Device> r = c_->BeginLogin(ctx);
    if (!r.ok()) return r.error();
    *device = std::move(*r);
    return {};
  }
  base::Error Close(const base::Context& ctx) override { return c_->Close(ctx); }
  base::Error FinishLogin(const base::Context& ctx, const account::Device& device,
                          app::AccountInfo* account) override {
    base::Result<app::AccountInfo> r = c_->FinishLogin(ctx, device);
    if (!r.ok()) return r.error();
    *account = std::move(*r);
    return {};
  }
  base::Error Logout(const base::Context& ctx) override { return c_->Logout(ctx); }
  base::Error SearchLobby(const base::Context& ctx, const lobby::Query& query,
                          lobby::Result* out) override {
    return c_->SearchLobby(ctx, query, out);
  }
  app::Settings Settings() override { return c_->Settings(); }
  app::State Snapshot() override { return c_->Snapshot(); }
  base::Error Start() override { return c_->Start(); }
  void Stop() override { c_->Stop(); }

 private:
  std::unique_ptr<app::Controller> c_;
};

}  // namespace

std::shared_ptr<Controller> NewAppController(const base::Context& ctx, app::Config cfg) {
  // Overrides whatever the caller set in cfg.
  cfg.require_account = true;
  return std::make_shared<AppController>(app::Controller::New(ctx, std::move(cfg)));
}

base::Error Run(const base::Context& ctx, app::Config cfg) {
  // Copied first, because the lambda's capture below moves cfg away.
  const std::string recovered = cfg.recovered;
  return RunWindow(
      ctx, recovered,
      [cfg = std::move(cfg)](const base::Context& window_ctx) mutable {
        // Moves the captured configuration out, so the factory is meant for a single call.
        return NewAppController(window_ctx, std::move(cfg));
      },
      Options{.update = DefaultUpdateHooks()});
}

}  // namespace pellmora::desktop

// A scripted controller for the window's tests.
#ifndef PELLMORA_INTERNAL_CLIENT_DESKTOP_FAKE_CONTROLLER_TEST_UTIL_H_
#define PELLMORA_INTERNAL_CLIENT_DESKTOP_FAKE_CONTROLLER_TEST_UTIL_H_

#include <atomic>
#include <functional>
#include <mutex>

#include "internal/client/desktop/tasks.h"

namespace pellmora::desktop {

// Stands in for the real controller so that tests can count the calls a window makes and choose
// their results. BeginLogin, Close, Logout and Start bump a counter, then return what their hook
// gives, or a default error, which means success, when the hook is empty. FinishLogin has a hook
// but no counter, while SearchLobby and Stop only count. Tasks may call in while the test reads,
// so the counters are atomic and the state sits behind a mutex.
class FakeController : public Controller {
 public:
  base::Error BeginLogin(const base::Context& ctx, account::Device* device) override {
    ++begins;
    if (begin_login_hook) return begin_login_hook(ctx, device);
    return {};
  }
  base::Error Close(const base::Context& ctx) override {
    ++closes;
    if (close_hook) return close_hook(ctx);
    return {};
  }
  base::Error FinishLogin(const base::Context& ctx, const account::Device& device,
                          app::AccountInfo* account) override {
    if (finish_login_hook) return finish_login_hook(ctx, device, account);
    // Without a hook the login succeeds and account stays as the caller made it.
    return {};
  }
  base::Error Logout(const base::Context&) override {
    ++logouts;
    if (logout_hook) return logout_hook();
    return {};
  }
  base::Error SearchLobby(const base::Context& ctx, const lobby::Query& q,
                          lobby::Result* out) override {
    ++searches;
    return {};
  }
  app::Settings Settings() override {
    app::Settings s;
    // Reports a configured setup; the other settings keep their defaults.
    s.configured = true;
    return s;
  }
  app::State Snapshot() override {
    // Copies the state out under the lock, so a caller never sees half of a SetState.
    std::lock_guard lock(mu);
    return state;
  }
  base::Error Start() override {
    ++starts;
    if (start_hook) return start_hook();
    return {};
  }
  void Stop() override { ++stops; }

  void SetState(const app::State& s) {
    std::lock_guard lock(mu);
    state = s;
  }

  std::mutex mu;
  app::State state;  // guarded by mu
  std::atomic<int> closes{0}, starts{0}, stops{0}, searches{0}, begins{0}, logouts{0};
  // Set before the window starts; called from tasks.
  std::function<base::Error(const base::Context&)> close_hook;
  std::function<base::Error()> start_hook;
  std::function<base::Error(const base::Context&, account::Device*)> begin_login_hook;
  std::function<base::Error(const base::Context&, const account::Device&, app::AccountInfo*)>
      finish_login_hook;
  std::function<base::Error()> logout_hook;
};

}  // namespace pellmora::desktop

#endif  // PELLMORA_INTERNAL_CLIENT_DESKTOP_FAKE_CONTROLLER_TEST_UTIL_H_

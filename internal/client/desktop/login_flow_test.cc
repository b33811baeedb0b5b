#include "internal/client/desktop/login_flow.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/client/account/account.h"
#include "internal/client/app/controller.h"
#include "internal/client/desktop/fake_controller_test_util.h"
#include "internal/client/desktop/ui.h"
#include "internal/shared/services/services.h"

namespace pellmora::desktop {
namespace {

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

TEST(LoginFailure, FirstMatchingRuleDecides) {
  const std::string general = "暂时无法登录，请检查网络后重试。";
  struct Case {
    std::string name;
    base::Error err;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"denied, wrapped", base::Errorf("finish login: %w", account::ErrAccessDenied),
       "你在网页上拒绝了授权。"},
      {"expired, wrapped twice",
       base::Errorf("a: %w", base::Errorf("b: %w", account::ErrCodeExpired)),
       "授权码已过期，请重新登录。"},
      {"client closing", base::Errorf("begin login: %w", app::ErrClientClosed), "客户端正在退出。"},
      {"60 Chinese characters pass", base::NewError(Repeat("错", 60)), Repeat("错", 60)},
      {"61 Chinese characters do not", base::NewError(Repeat("错", 61)), general},
      {"mixed short text passes", base::NewError("账号服务 503"), "账号服务 503"},
      {"short English", base::NewError("connection refused"), general},
      {"empty text", base::NewError(""), general},
  };
  for (const Case& c : cases) EXPECT_EQ(LoginFailure(c.err), c.want) << c.name;
}

TEST(LoginTexts, AddressesAndConnectCommand) {
  EXPECT_EQ(AccountPage(), std::string(services::kAccountWebsite) + "/account");
  EXPECT_EQ(ConnectCommand("203.0.113.7", 10999), "c_connect(\"203.0.113.7\", 10999)");
}

TEST(LoginTexts, ShownName) {
  EXPECT_EQ(ShownName({.public_id = "p1", .display_name = "阿明"}), "阿明");
  EXPECT_EQ(ShownName({.public_id = "p1"}), "p1");
  EXPECT_EQ(ShownName({}), "corvyn 用户");
}

// Outcomes of the controller's login waits by device code. A wait without an outcome blocks
// until its context ends (as the controller's does), unless it ignores cancellation.
class LoginScript {
 public:
  struct Outcome {
    base::Error err;
    app::AccountInfo account;
  };
  void Post(const std::string& device_code, Outcome o) {
    std::lock_guard lock(mu_);
    outcomes_[device_code].push_back(std::move(o));
    cv_.notify_all();
  }
  base::Error Wait(const base::Context& ctx, const std::string& device_code,
                   app::AccountInfo* account, bool ignore_cancel) {
    std::unique_lock lock(mu_);
    std::deque<Outcome>& q = outcomes_[device_code];
    while (q.empty()) {
      if (!ignore_cancel && ctx.Done()) return ctx.Err();
      cv_.wait_for(lock, std::chrono::milliseconds(5));
    }
    Outcome o = std::move(q.front());
    q.pop_front();
    *account = o.account;
    ++answered_;
    return o.err;
  }
  int answered() {
    std::lock_guard lock(mu_);
    return answered_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::deque<Outcome>> outcomes_;
  int answered_ = 0;
};

// A logged-out, configured window whose frames are driven by hand, with recording hooks.
class LoginFlowTest : public ::testing::Test {
 protected:
  LoginFlowTest()
      : fake_(std::make_shared<FakeController>()), g_(base::Context::Background(), fake_) {
    g_.configuration_loaded = true;
    g_.configured = true;
    g_.state.phase = app::Phase::kIdle;
    fake_->SetState(g_.state);
    g_.open_browser = [this](const std::string& url) {
      opened_.push_back(url);
      return browser_err_;
    };
    g_.copy_text = [this](const std::string& text) {
      copied_.push_back(text);
      return copy_err_;
    };
    fake_->begin_login_hook = [this](const base::Context&, account::Device* d) {
      const int n = ++devices_;
      d->device_code = "dc" + std::to_string(n);
      d->user_code = n == 1 ? "ABCD-EFGH" : "JKLM-NPQR";
      d->verification_uri = "http://127.0.0.1:1/device";
      // The second device has no complete address: the plain one is opened and copied.
      if (n == 1) d->verification_uri_complete = "http://127.0.0.1:1/device?user_code=ABCD-EFGH";
      return base::Error{};
    };
    fake_->finish_login_hook = [this](const base::Context& ctx, const account::Device& d,
                                      app::AccountInfo* a) {
      return script_.Wait(ctx, d.device_code, a, ignore_cancel_ && d.device_code == "dc1");
    };
  }

  // Runs frames until cond holds (10 s at most).
  bool Pump(const std::function<bool()>& cond) {
    for (int i = 0; i < 5000; ++i) {
      g_.Update(gfx::Input{});
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  bool Phase(LoginPhase p) {
    return Pump([&] { return g_.login && g_.login->phase == p; });
  }
  // Runs the action of the current control id.
  void Press(const std::string& id) {
    if (!g_.Activate(id)) ADD_FAILURE() << "no enabled control " << id;
  }

  // What the hooks reach outlives the window, whose end joins its tasks.
  LoginScript script_;
  std::atomic<int> devices_{0};
  std::atomic<bool> ignore_cancel_{false};
  std::vector<std::string> opened_, copied_;
  base::Error browser_err_, copy_err_;
  std::shared_ptr<FakeController> fake_;
  Ui g_;
};

TEST_F(LoginFlowTest, DeviceWaitAndSuccess) {
  Press("account");
  ASSERT_TRUE(g_.login);
  EXPECT_EQ(g_.login->phase, LoginPhase::kRequesting);
  EXPECT_EQ(g_.key_focus, "login-cancel");
  ASSERT_TRUE(Phase(LoginPhase::kWaiting));
  EXPECT_EQ(g_.login->device.user_code, "ABCD-EFGH");
  EXPECT_TRUE(g_.login->opened);
  EXPECT_EQ(g_.key_focus, "login-open");
  ASSERT_EQ(opened_, std::vector<std::string>{"http://127.0.0.1:1/device?user_code=ABCD-EFGH"});

  // The browser refuses: the flow stays waiting, the player is told to copy the link.
  browser_err_ = base::NewError("no browser");
  Press("login-open");
  EXPECT_EQ(g_.toast, "无法打开浏览器，请复制链接手动打开");
  browser_err_ = {};
  Press("login-copy");
  EXPECT_EQ(g_.toast, "授权链接已复制");
  copy_err_ = base::NewError("clipboard refused");
  Press("login-copy");
  EXPECT_EQ(g_.toast, "复制失败，请稍后重试");
  EXPECT_EQ(copied_.back(), "http://127.0.0.1:1/device?user_code=ABCD-EFGH");

  const base::Context login_ctx = g_.login->ctx;
  script_.Post("dc1", {{}, {.logged_in = true, .public_id = "p-7"}});
  ASSERT_TRUE(Pump([&] { return !g_.login; }));
  EXPECT_EQ(g_.toast, "已登录：p-7");
  EXPECT_TRUE(g_.state.account.logged_in);
  EXPECT_EQ(g_.key_focus, "");
  // The login context ends with the dialog, also after a success.
  EXPECT_TRUE(login_ctx.Done());
}

TEST_F(LoginFlowTest, FailuresRetryAndLateResults) {
  browser_err_ = base::NewError("no browser");
  g_.StartLogin();
  ASSERT_TRUE(Phase(LoginPhase::kWaiting));
  EXPECT_FALSE(g_.login->opened);
  script_.Post("dc1", {base::Errorf("poll: %w", account::ErrAccessDenied), {}});
  ASSERT_TRUE(Phase(LoginPhase::kError));
  EXPECT_EQ(g_.login->message, "你在网页上拒绝了授权。");
  EXPECT_EQ(g_.key_focus, "login-retry");

  // Retry: a new dialog with the plain address of the second device.
  browser_err_ = {};
  const uint64_t old_gen = g_.login->gen;
  Press("login-retry");
  ASSERT_TRUE(g_.login);
  EXPECT_GT(g_.login->gen, old_gen);
  ASSERT_TRUE(Phase(LoginPhase::kWaiting));
  EXPECT_EQ(opened_.back(), "http://127.0.0.1:1/device");
  script_.Post("dc2", {base::Errorf("poll: %w", account::ErrCodeExpired), {}});
  ASSERT_TRUE(Phase(LoginPhase::kError));
  EXPECT_EQ(g_.login->message, "授权码已过期，请重新登录。");
  Press("login-cancel");
  EXPECT_FALSE(g_.login);
}

TEST_F(LoginFlowTest, ACancelledWaitsResultIsIgnored) {
  ignore_cancel_ = true;  // the first wait answers even after its dialog was cancelled
  g_.StartLogin();
  ASSERT_TRUE(Phase(LoginPhase::kWaiting));
  g_.Update(gfx::Input{.escape = true});
  EXPECT_FALSE(g_.login);
  g_.StartLogin();
  ASSERT_TRUE(Phase(LoginPhase::kWaiting));
  EXPECT_EQ(g_.login->device.user_code, "JKLM-NPQR");
  // The old wait's success arrives with the old generation: nothing changes.
  script_.Post("dc1", {{}, {.logged_in = true, .display_name = "旧的"}});
  // The old wait's task ends once its result is queued, leaving only the current wait; the frame
  // after that has taken the result.
  ASSERT_TRUE(Pump([&] { return g_.shared()->tasks.running() == 1; }));
  g_.Update(gfx::Input{});
  EXPECT_EQ(script_.answered(), 1);
  ASSERT_TRUE(g_.login);
  EXPECT_EQ(g_.login->phase, LoginPhase::kWaiting);
  EXPECT_TRUE(g_.toast.empty());
  // A cancellation of the current wait shows no error either (the window closes here).
  g_.BeginClose();
  EXPECT_FALSE(g_.login);
}

TEST_F(LoginFlowTest, LogoutAndSite) {
  g_.state.account = {.logged_in = true, .public_id = "p-7", .service_ready = true};
  g_.state.running = true;
  g_.Logout();
  EXPECT_EQ(g_.toast, "请先停止转发，再退出登录");
  EXPECT_EQ(g_.busy, Busy::kNone);
  g_.state.running = false;

  fake_->logout_hook = [] { return base::NewError("无法连接账号服务"); };
  g_.Logout();
  EXPECT_EQ(g_.busy, Busy::kLogout);
  ASSERT_TRUE(Pump([&] { return g_.busy == Busy::kNone; }));
  EXPECT_EQ(g_.toast, "无法连接账号服务");
  EXPECT_TRUE(g_.state.account.logged_in);
  fake_->logout_hook = nullptr;
  g_.Logout();
  ASSERT_TRUE(Pump([&] { return g_.busy == Busy::kNone; }));
  EXPECT_EQ(g_.toast, "已退出登录");
  EXPECT_FALSE(g_.state.account.logged_in);
  EXPECT_TRUE(g_.state.account.public_id.empty());
  EXPECT_TRUE(g_.state.account.service_ready);
  EXPECT_EQ(fake_->logouts, 2);

  g_.open_browser = [this](const std::string& url) {
    opened_.push_back(url);
    return base::NewError("no browser");
  };
  g_.OpenSite();
  EXPECT_EQ(opened_.back(), AccountPage());
  EXPECT_EQ(g_.toast, "无法打开浏览器");
}

}  // namespace
}  // namespace pellmora::desktop

#include "internal/client/desktop/login_flow.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/client/account/account.h"
#include "internal/client/app/controller.h"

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
  EXPECT_EQ(AccountPage(), std::string(PELLMORA_ACCOUNT_SITE) + "/account");
  EXPECT_EQ(ConnectCommand("203.0.113.7", 10999), "c_connect(\"203.0.113.7\", 10999)");
}

}  // namespace
}  // namespace pellmora::desktop

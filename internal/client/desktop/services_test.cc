// The service addresses of a build that names none of its own, read through the code that uses
// them: the lobby's addresses, the window's footer and web pages, the update check, the account
// client. The update check and the lobby go through a proxy of the test's that only notes where
// they were headed, so nothing leaves this machine.
#include "internal/shared/services/services.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <thread>

#include "internal/client/account/account.h"
#include "internal/client/desktop/fake_controller_test_util.h"
#include "internal/client/desktop/login_flow.h"
#include "internal/client/desktop/ui.h"
#include "internal/client/desktop/update_flow.h"
#include "internal/client/lobby/lobby.h"

namespace pellmora::desktop {
namespace {

using namespace std::chrono_literals;

// Whether this build left every service option at its default.
bool DefaultBuild() {
  const std::pair<std::string_view, std::string_view> options[] = {
      {services::kAccountURL, "https://account.corvyn.com"},
      {services::kCoordinator, "account.corvyn.com:40001"},
      {services::kAccountWebsite, "https://account.corvyn.com"},
      {services::kUpdateURL, "https://account.corvyn.com"},
      {services::kUpdateWebsite, "https://account.corvyn.com"},
      {services::kLobbyHost, "lobby-v2-cdn.klei.com"},
  };
  for (const auto& [value, fallback] : options) {
    if (value != fallback) return false;
  }
  return true;
}

// Sets or unsets an environment variable for its lifetime.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Runs request with HTTPS_PROXY naming a loopback listener that reads one request head, refuses
// it and returns its first line (empty when none came within 10 s).
std::string ProxiedRequestLine(const std::function<void()>& request) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd, 1) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) close(fd);
    return "";
  }
  std::string line;
  std::thread proxy([&] {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10'000) != 1) return;
    const int conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    timeval limit{10, 0};
    setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string head;
    char buf[512];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
      const ssize_t n = recv(conn, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    line = head.substr(0, head.find("\r\n"));
    const std::string refusal = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
    (void)send(conn, refusal.data(), refusal.size(), MSG_NOSIGNAL);
    close(conn);
  });
  {
    ScopedEnv proxy_env("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
    ScopedEnv no_proxy("NO_PROXY", std::nullopt), lower_no_proxy("no_proxy", std::nullopt);
    request();
  }
  proxy.join();
  close(fd);
  return line;
}

TEST(BuiltInServices, DefaultsReachTheCodeThatUsesThem) {
  if (!DefaultBuild()) GTEST_SKIP() << "this build names services of its own";

  // The lobby: its file server's addresses, and where its service goes for the discovery file.
  const lobby::Origin origin;
  EXPECT_EQ(origin.Address(lobby::kDiscoveryFile),
            "https://lobby-v2-cdn.klei.com/regioncapabilities-v2.json");
  EXPECT_EQ(origin.Address(lobby::ListingFile("us-east-1")),
            "https://lobby-v2-cdn.klei.com/us-east-1-Steam.json.gz");
  lobby::Result found;
  const std::string lobby_line = ProxiedRequestLine([&] {
    auto service = lobby::Service::New(lobby::Service::Options{});
    ASSERT_TRUE(service.ok()) << service.error().Message();
    base::Error err = (*service)->Search(base::Context::Background(), {}, &found);
    EXPECT_TRUE(base::Is(err, lobby::ErrLobbyUnavailable)) << err.Message();
  });
  EXPECT_EQ(lobby_line, "CONNECT lobby-v2-cdn.klei.com:443 HTTP/1.1");
  ASSERT_EQ(found.regions.size(), 1u);
  EXPECT_EQ(found.regions[0].source, "https://lobby-v2-cdn.klei.com/regioncapabilities-v2.json");

  // The account website: the footer's host, the page of 打开官网 and 打开用户中心, the default
  // download page.
  Ui g(base::Context::Background(), std::make_shared<FakeController>());
  EXPECT_EQ(g.FooterText(), "account.corvyn.com · v0.8.1");
  g.state.account.logged_in = true;
  g.state.account.public_id = "p-7";
  EXPECT_EQ(g.FooterText(), "account.corvyn.com · v0.8.1 · p-7");
  EXPECT_EQ(AccountPage(), "https://account.corvyn.com/account");
  EXPECT_EQ(UpdatePage(""), "https://account.corvyn.com/download");

  // The update check asks the account service's host.
  const std::string update_line = ProxiedRequestLine([] {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
    EXPECT_FALSE(DefaultUpdateHooks().check_for_update(ctx).ok());
    cancel();
  });
  EXPECT_EQ(update_line, "CONNECT account.corvyn.com:443 HTTP/1.1");

  // The account client: the service, the coordinator on its host, the coordinator's pin.
  const account::Config none;
  EXPECT_EQ(none.BaseURL(), "https://account.corvyn.com");
  EXPECT_EQ(none.Coordinator(), "account.corvyn.com:40001");
  EXPECT_TRUE(none.ServiceReady());
}

}  // namespace
}  // namespace pellmora::desktop

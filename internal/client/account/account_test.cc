#include "internal/client/account/account.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <random>
#include <span>

#include "internal/base/crypto.h"
#include "internal/base/json.h"
#include "internal/https/client.h"
#include "internal/https/server.h"
#include "internal/server/coord/coord.h"
#include "internal/server/relay/server.h"
#include "internal/shared/fleet/http.h"
#include "internal/shared/fleet/pin.h"
#include "internal/shared/services/services.h"
#include "internal/shared/ticket/ticket.h"
#include "testing/fakeaccount/fakeaccount.h"
#include "testing/fakeaccount/testcert.h"
#include "testing/relayclient/relay_client.h"
#include "testing/relayclient/test_cert.h"

namespace pellmora::account {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::DeviceFlow;
using testing::FakeAccount;

// Has no deadline and is not cancelled, so where a test passes it, an early end comes from the
// client or from the wait function.
const base::Context kBg = base::Context::Background();

// The usual HTTP date form, as in "Wed, 16 Dec 2026 18:05:01 GMT". It carries whole seconds only,
// so a test that expects an exact delay must pass a time without a fraction.
std::string HTTPDate(std::chrono::system_clock::time_point t) {
  time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// The older form with the full weekday and a two-digit year, as in "Wednesday, 16-Dec-26 18:05:01
// GMT". The reader has to work out the century.
std::string RFC850(std::chrono::system_clock::time_point t) {
  time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  strftime(buf, sizeof(buf), "%A, %d-%b-%y %H:%M:%S GMT", &tm);
  return buf;
}

// The C asctime form, which names no zone and is read as GMT. %e pads the day with a space, so the
// 5th gives two spaces in "Sat Dec  5".
std::string Asctime(std::chrono::system_clock::time_point t) {
  time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  strftime(buf, sizeof(buf), "%a %b %e %H:%M:%S %Y", &tm);
  return buf;
}

// A loopback port on which nothing listens.
int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in sa is zero, so the system picks a free one. As listen is never called, a later
  // connection to it is refused.
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  socklen_t len = sizeof(sa);
  // Reads back which port the system chose; sa still holds zero until then.
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

// ---------------------------------------------------------------------------------------------
// Failure texts and the Retry-After rule.

TEST(FriendlyTest, Table) {
  // Wrapped in a further error, so the row shows that Friendly searches the chain and returns the
  // outer error, not the inner one.
  const base::Error canceled = base::Errorf("post: %w", base::ErrCanceled);
  const base::Error other = base::NewError("connection refused");
  struct Case {
    const char* name;
    base::Error in;
    std::string text;        // "" when the result must be empty
    base::Error same;        // when set: the result is this value
    std::string code = "-";  // ProblemCode of the result, "-" to skip
  };
  // Puts the Problem behind an "exchange:" layer. Friendly has to find it with base::As, since the
  // outermost error is not a Problem.
  auto problem = [](int status, std::string code, std::string title = "") {
    return base::Errorf("exchange: %w", fleet::Problem(status, code, title).Err());
  };
  // The order of the rules shows in the rows: 401 wins over a title, and a title wins over the
  // fixed text of its code. The last row guards the difference between a deadline and a
  // cancellation.
  const Case cases[] = {
      {"none", base::Error(), "", base::Error()},
      {"401", problem(401, "whatever", "t"), "", ErrLoginExpired},
      {"invalid_token on 403", problem(403, "invalid_token"), "", ErrLoginExpired},
      {"title wins",
       problem(409, "too_many_sessions", "每个账号同时只能开 2 个房间"),
       "每个账号同时只能开 2 个房间",
       {},
       "too_many_sessions"},
      {"too_many_sessions",
       problem(409, "too_many_sessions"),
       "每个账号同时只能开 1 个房间，请先停止其他设备上的转发",
       {},
       "too_many_sessions"},
      {"no_capacity",
       problem(503, "no_capacity"),
       "暂无可用中转节点，请稍后再试",
       {},
       "no_capacity"},
      {"rate_limited code",
       problem(400, "rate_limited"),
       "请求过于频繁，请稍后再试",
       {},
       "rate_limited"},
      {"429 without code", problem(429, ""), "请求过于频繁，请稍后再试", {}, "rate_limited"},
      {"404", problem(404, "not_found"), "账号服务暂未开放客户端登录", {}, "not_found"},
      {"other status", problem(502, ""), "账号服务暂时不可用，请稍后再试", {}, ""},
      {"other 4xx", problem(400, "bogus"), "账号服务暂时不可用，请稍后再试", {}, "bogus"},
      {"cancellation passes", canceled, "post: context canceled", canceled},
      {"pin mismatch",
       base::NewError("Post \"https://x\": server certificate fingerprint mismatch"),
       "中转调度证书已更换，请更新客户端"},
      {"certificate expired",
       base::NewError("Post \"https://x\": server certificate is not currently valid"),
       "中转调度证书已更换，请更新客户端"},
      {"network", other, "无法连接账号服务，请检查网络"},
      {"deadline is not cancellation", base::Errorf("post: %w", base::ErrDeadlineExceeded),
       "无法连接账号服务，请检查网络"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error got = Friendly(c.in);
    // Rows that expect a given value are compared by identity and skip the text check. The "none"
    // row has no such value, so it is recognised by its empty input.
    if (c.same || !c.in) {
      EXPECT_TRUE(got == c.same) << got.Message();
      continue;
    }
    EXPECT_EQ(got.Message(), c.text);
    // The "-" default marks rows whose result must not be a ProblemError, which the else branch
    // asserts.
    if (c.code != "-") {
      EXPECT_EQ(ProblemCode(got), c.code);
      // The problem stays reachable through the player's text.
      const auto* p = base::As<fleet::Problem>(got);
      ASSERT_NE(p, nullptr);
      // A further layer on top must not hide the code, since callers may wrap the error before
      // they ask for it.
      EXPECT_EQ(ProblemCode(base::Errorf("retry: %w", got)), c.code);
    } else {
      EXPECT_EQ(base::As<ProblemError>(got), nullptr);
    }
  }
  EXPECT_TRUE(IsNoCapacity(Friendly(problem(503, "no_capacity"))));
  EXPECT_TRUE(IsRateLimited(Friendly(problem(429, ""))));
  EXPECT_TRUE(IsTooManySessions(Friendly(problem(409, "too_many_sessions"))));
  // An error that never went through Friendly has no problem attached: predicates are false, the
  // code is empty and the delay zero.
  EXPECT_FALSE(IsRateLimited(other));
  EXPECT_EQ(ProblemCode(other), "");
  EXPECT_EQ(RetryAfter(other), 0ms);
}

TEST(RetryAfterTest, Table) {
  const auto now = std::chrono::system_clock::now();
  // The next full second after now. With now at 100.4 s, whole is 101 s and to_whole 600 ms, so a
  // date at whole + 44s must give 44600 ms exactly.
  const auto whole = std::chrono::floor<seconds>(now) + 1s;  // dates carry whole seconds
  const milliseconds to_whole = std::chrono::duration_cast<milliseconds>(whole - now);
  struct Case {
    std::string value;
    milliseconds want;
  };
  // The long run of nines would overflow an integer if it were read to its end. "601" is the first
  // number to be capped, and the year 9999 lies outside the range of a nanosecond clock.
  const Case cases[] = {
      {"", 0ms},
      {"   ", 0ms},
      {"30", 30s},
      {" 30 ", 30s},
      {"+30", 30s},
      {"0", 0ms},
      {"-5", 0ms},
      {"600", 600s},
      {"601", 600s},
      {"7200", 600s},
      {"99999999999999999999999999999999", 600s},
      {"3.5", 0ms},
      {"soon", 0ms},
      {HTTPDate(whole + 44s), to_whole + 44s},
      {RFC850(whole + 44s), to_whole + 44s},
      {Asctime(whole + 44s), to_whole + 44s},
      {HTTPDate(whole - 3600s), 0ms},
      {HTTPDate(whole + 86400s * 365), 600s},
      {"Fri, 31 Dec 9999 23:59:59 GMT", 600s},
  };
  for (const auto& c : cases) {
    // now is passed as the receipt time, so the results do not shift while the table runs.
    EXPECT_EQ(ParseRetryAfter(c.value, now), c.want) << "value " << base::Quote(c.value);
  }
}

TEST(ConfigTest, DefaultsChecksAndFile) {
  Config c;
  EXPECT_FALSE(c.LoggedIn());
  EXPECT_EQ(c.BaseURL(), services::kAccountURL);
  EXPECT_EQ(c.Coordinator(), services::kCoordinator);
  EXPECT_TRUE(c.ServiceReady());  // the built-in pin
  // Empty keys are left out, so an untouched configuration encodes as an empty object.
  EXPECT_EQ(base::EncodeJson(c), "{}");

  c.token = "t";
  // Two slashes, to show that all of them go and not just the last. The encoded configuration
  // further down still holds the address as it was typed.
  c.base_url = "https://acct.example//";
  c.coordinator = "coord.example:1";
  // Upper case with a prefix is one of the accepted spellings of a pin; SessionTest uses the
  // lower-case and the bare ones.
  c.coordinator_fingerprint = "SHA256:" + std::string(64, 'A');
  c.last_ports = {10998, 10999};
  EXPECT_TRUE(c.LoggedIn());
  EXPECT_EQ(c.BaseURL(), "https://acct.example");
  EXPECT_EQ(c.Coordinator(), "coord.example:1");
  EXPECT_TRUE(c.ServiceReady());
  EXPECT_EQ(base::EncodeJson(c),
            "{\"token\":\"t\",\"base_url\":\"https://acct.example//\",\"coordinator\":"
            "\"coord.example:1\",\"coordinator_fingerprint\":\"SHA256:" +
                std::string(64, 'A') + "\",\"last_ports\":[10998,10999]}");
  // A configured pin that does not parse makes the service not ready. It does not fall back to the
  // built-in pin, which is for an empty value only.
  c.coordinator_fingerprint = "abc";
  EXPECT_FALSE(c.ServiceReady());
  c.base_url = "///";
  EXPECT_EQ(c.BaseURL(), services::kAccountURL);

  Device d;
  d.verification_uri = "https://a/device";
  EXPECT_EQ(d.BrowserURL(), "https://a/device");
  d.verification_uri_complete = "https://a/device?c=1";
  EXPECT_EQ(d.BrowserURL(), "https://a/device?c=1");

  // Tokens never travel in clear: http only toward this computer.
  struct URLCase {
    std::string url;
    std::string want;  // "" when refused
  };
  // The accepted rows keep the case and the port as given and lose only the trailing slash.
  const URLCase urls[] = {
      {"https://account.example", "https://account.example"},
      {"HTTPS://account.example:8443/", "HTTPS://account.example:8443"},
      {"http://localhost:8080/", "http://localhost:8080"},
      {"http://127.0.0.1:9", "http://127.0.0.1:9"},
      {"http://[::1]:9", "http://[::1]:9"},
      {"http://account.example", ""},
      {"http://127.0.0.2", ""},
      {"http://localhost.example", ""},
      {"ftp://account.example", ""},
      {"account.example", ""},
      {"https://", ""},
  };
  for (const auto& u : urls) {
    auto got = CheckBaseURL(u.url);
    if (u.want.empty()) {
      // Compared by identity, so a refusal with some other error fails the row too.
      EXPECT_TRUE(!got.ok() && got.error() == ErrInsecureBaseURL) << u.url;
    } else {
      EXPECT_TRUE(got.ok() && *got == u.want) << u.url;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Device login against the account-service stand-in.

// A wait function that returns at once, records the intervals asked for, and lets a test act
// on the n-th wait (1-based) or end the wait with an error.
class Waits {
 public:
  // Runs after the wait is recorded, so n counts the current wait as well. Its result becomes the
  // result of the wait.
  std::function<base::Error(int n, const base::Context& ctx)> on_wait;

  WaitFunc Func() {
    // Captures this, so the Waits object must outlive every Client that was given the function.
    return [this](const base::Context& ctx, milliseconds d) -> base::Error {
      int n;
      {
        std::lock_guard lock(mu_);
        // Poll passes whole seconds, so nothing is lost by the cast.
        seen_.push_back(std::chrono::duration_cast<seconds>(d));
        n = static_cast<int>(seen_.size());
      }
      // Called with mu_ released, because a callback may itself call Total or Seen, which take the
      // same lock.
      if (on_wait) return on_wait(n, ctx);
      return ctx.Err();
    };
  }
  std::vector<seconds> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Seconds waited so far.
  seconds Total() {
    // Called from on_wait, the sum already includes the wait in progress.
    std::lock_guard lock(mu_);
    seconds t{0};
    for (auto s : seen_) t += s;
    return t;
  }

 private:
  std::mutex mu_;
  std::vector<seconds> seen_;
};

class DeviceTest : public ::testing::Test {
 protected:
  // Each test gets a FakeAccount of its own, so scripts and counters do not carry over from one
  // test to the next.
  void SetUp() override {
    auto f = FakeAccount::Start();
    ASSERT_TRUE(f.ok()) << f.error().Message();
    fake_ = std::move(*f);
  }
  DeviceFlow& flow() { return fake_->device(); }

  std::unique_ptr<Client> NewClient(std::string token = "") {
    Config cfg;
    // The added slash sends every request of these tests through the stripping of BaseURL; without
    // it the paths would start with "//".
    cfg.base_url = fake_->BaseURL() + "/";
    cfg.token = std::move(token);
    // The client's waits go to the fixture's waits_. A test that wants a fresh record builds
    // another client from config() with its own Waits.
    return Client::New(cfg, waits_.Func());
  }
  Device Start(Client& c) {
    auto d = c.StartDevice(kBg, "studio-mac", "0.8.1");
    // EXPECT and not ASSERT, because the fatal form returns without a value and cannot stand in a
    // function that returns a Device.
    EXPECT_TRUE(d.ok()) << d.error().Message();
    return d.ok() ? *d : Device{};
  }

  std::unique_ptr<FakeAccount> fake_;
  Waits waits_;
};

TEST_F(DeviceTest, LoginConfirmRevoke) {
  auto client = NewClient();
  Device d = Start(*client);
  EXPECT_EQ(flow().LastDeviceRequest(),
            "{\"client_id\":\"pellmora\",\"client_version\":\"0.8.1\",\"device_name\":"
            "\"studio-mac\"}");
  EXPECT_EQ(d.user_code, flow().LastUserCode());
  EXPECT_EQ(d.BrowserURL(), fake_->BaseURL() + "/device?user_code=" + d.user_code);

  // Pending, then slow_down (+5 s), then approval.
  waits_.on_wait = [&](int n, const base::Context&) -> base::Error {
    // Set during the second wait, so it answers the second request, and the longer interval first
    // shows in the third wait.
    if (n == 2) flow().SlowDown(d.user_code);
    if (n == 3) {
      flow().Approve(d.user_code, "app-token-0123456789",
                     R"({"public_id":"p-7","display_name":"小明"})");
    }
    return {};
  };
  auto token = client->Poll(kBg, d);
  ASSERT_TRUE(token.ok()) << token.error().Message();
  EXPECT_EQ(token->access_token, "app-token-0123456789");
  EXPECT_EQ(token->token_type, "Bearer");
  EXPECT_EQ(token->user.public_id, "p-7");
  EXPECT_EQ(token->user.display_name, "小明");
  // The first request is answered as pending and leaves 5 s, slow_down then raises it to 10 s, and
  // the approval made during the third wait is found by the third request.
  EXPECT_EQ(waits_.Seen(), (std::vector<seconds>{5s, 5s, 10s}));
  EXPECT_EQ(flow().Polls(), 3);

  // Poll hands the token over without storing it in its client, so a second client is built with
  // the token in its configuration.
  auto signed_in = NewClient(token->access_token);
  auto me = signed_in->Me(kBg);
  ASSERT_TRUE(me.ok()) << me.error().Message();
  EXPECT_EQ(me->public_id, "p-7");
  EXPECT_EQ(me->display_name, "小明");

  // An empty error means success, hence the FALSE.
  ASSERT_FALSE(signed_in->Revoke(kBg));
  EXPECT_EQ(flow().Revoked(), std::vector<std::string>{"app-token-0123456789"});
  EXPECT_TRUE(signed_in->Me(kBg).error() == ErrLoginExpired);

  // Without a token, nothing is sent.
  EXPECT_FALSE(NewClient()->Revoke(kBg));
  // Still one entry, so the call without a token did not reach the service.
  EXPECT_EQ(flow().Revoked().size(), 1u);
}

TEST_F(DeviceTest, PollOutcomes) {
  struct Case {
    const char* name;
    // Acts on the stand-in before the poll; the poll's first wait approves when approve is set.
    std::function<void(DeviceFlow&, const std::string& user_code)> script;
    bool approve_on_third_wait;
    std::string want;  // the error's text; "" for a token
    int polls;         // token requests sent
  };
  using S = DeviceFlow::Scripted;
  // The stopping rows expect exactly one request. The rows that keep polling expect three: two
  // failures and the one that finds the approval.
  const Case cases[] = {
      {"denied", [](DeviceFlow& f, const std::string& u) { f.Deny(u); }, false,
       "已在网页上拒绝授权", 1},
      {"expired", [](DeviceFlow& f, const std::string& u) { f.Expire(u); }, false,
       "授权码已过期，请重新登录", 1},
      {"404 stops",
       [](DeviceFlow& f, const std::string&) {
         f.Script("token", S{404, ""});
       },
       false, "账号服务暂未开放客户端登录", 1},
      {"400 with unknown code stops",
       [](DeviceFlow& f, const std::string&) {
         f.Script("token", S{400, "mystery"});
       },
       false, "账号服务暂时不可用，请稍后再试", 1},
      {"400 with a title stops with the title",
       [](DeviceFlow& f, const std::string&) {
         f.Script("token", S{400, "mystery", "", "设备已被禁用"});
       },
       false, "设备已被禁用", 1},
      {"401 ends the login",
       [](DeviceFlow& f, const std::string&) {
         f.Script("token", S{401, "invalid_client"});
       },
       false, "登录已失效，请重新登录", 1},
      {"429 keeps polling",
       [](DeviceFlow& f, const std::string&) {
         // The two scripted failures answer the first two requests; the approval comes during the
         // third wait. The rate limit must not end the login.
         f.Script("token", S{429, "rate_limited", "30"});
         f.Script("token", S{429, ""});
       },
       true, "", 3},
      {"5xx keeps polling",
       [](DeviceFlow& f, const std::string&) {
         f.Script("token", S{503, "unavailable"});
         f.Script("token", S{500, ""});
       },
       true, "", 3},
      {"unknown device code", [](DeviceFlow& f, const std::string&) {}, false,
       "账号服务暂时不可用，请稍后再试", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = NewClient();
    Device d = Start(*client);
    if (std::string(c.name) == "unknown device code") d.device_code = "no-such-code";
    c.script(flow(), d.user_code);
    // The counter runs on across all rows of the table, so each row is judged by the difference.
    const int before = flow().Polls();
    Waits waits;
    waits.on_wait = [&](int n, const base::Context&) -> base::Error {
      if (c.approve_on_third_wait && n == 3)
        flow().Approve(d.user_code, "tok-" + d.user_code, "{}");
      if (n > 5) return base::ErrCanceled;  // a fault: stop instead of polling on
      return {};
    };
    // Same address as the first client, but its waits are recorded in this row's own object and
    // start counting at 1.
    auto polling = Client::New(client->config(), waits.Func());
    auto token = polling->Poll(kBg, d);
    if (c.want.empty()) {
      ASSERT_TRUE(token.ok()) << token.error().Message();
      // The token is made from the user code, which ties the answer to this row's device and not
      // to one approved earlier.
      EXPECT_EQ(token->access_token, "tok-" + d.user_code);
    } else {
      ASSERT_FALSE(token.ok());
      EXPECT_EQ(token.error().Message(), c.want);
    }
    EXPECT_EQ(flow().Polls() - before, c.polls);
  }
}

TEST_F(DeviceTest, ErrorsIdentityAndCancellation) {
  auto client = NewClient();
  Device d = Start(*client);
  flow().Deny(d.user_code);
  EXPECT_TRUE(base::Is(client->Poll(kBg, d).error(), ErrAccessDenied));

  d = Start(*client);
  flow().Expire(d.user_code);
  EXPECT_TRUE(base::Is(client->Poll(kBg, d).error(), ErrCodeExpired));

  // The caller's cancellation during a wait comes back unchanged.
  d = Start(*client);
  auto [ctx, cancel] = base::WithCancel(kBg);
  // The init capture gives the lambda a copy of its own, since C++17 does not let a lambda capture
  // a structured binding.
  waits_.on_wait = [&, cancel = cancel](int, const base::Context& c) -> base::Error {
    cancel();
    // c is the polling context that Poll derived from ctx. Cancelling the caller's context must
    // reach it, and its error must not be taken for an expired code.
    return c.Err();
  };
  EXPECT_TRUE(NewClient()->Poll(ctx, d).error() == base::ErrCanceled);

  // Cancelled while the request runs: the token request sees it, the poll returns it.
  auto [ctx2, cancel2] = base::WithCancel(kBg);
  cancel2();
  // This wait ignores the context and reports success, so the poll goes on to the request with a
  // context that has already ended. The cancellation is then noticed after the request, not in the
  // wait.
  waits_.on_wait = [](int, const base::Context&) -> base::Error { return {}; };
  EXPECT_TRUE(base::Is(NewClient()->Poll(ctx2, d).error(), base::ErrCanceled));
}

TEST_F(DeviceTest, IntervalsAndWindow) {
  struct IntervalCase {
    int64_t interval;
    int slow_downs;
    std::vector<seconds> want;
  };
  // Below 5 gives 5, a value in range stays, a huge one gives 1800. The last row has two slow_down
  // answers, each adding 5 s to what came before.
  const IntervalCase intervals[] = {
      {0, 0, {5s, 5s}},
      {3, 0, {5s, 5s}},
      {7, 0, {7s, 7s}},
      {-4, 0, {5s, 5s}},
      {int64_t{1} << 62, 0, {1800s, 1800s}},  // no overflow: bounded like the window
      {5, 2, {5s, 10s, 15s}},
  };
  for (const auto& c : intervals) {
    SCOPED_TRACE(c.interval);
    auto client = NewClient();
    Device d = Start(*client);
    d.interval = c.interval;
    Waits waits;
    // The length of the expected list also decides when the approval comes: with three entries the
    // third wait approves, and the poll ends right after it.
    const int total = static_cast<int>(c.want.size());
    waits.on_wait = [&](int n, const base::Context&) -> base::Error {
      if (n <= c.slow_downs) flow().SlowDown(d.user_code);
      if (n == total) flow().Approve(d.user_code, "t-interval", "{}");
      return {};
    };
    auto token = Client::New(client->config(), waits.Func())->Poll(kBg, d);
    ASSERT_TRUE(token.ok()) << token.error().Message();
    EXPECT_EQ(waits.Seen(), c.want);
  }

  // The polling window, read from the deadline the waits run under.
  struct WindowCase {
    int64_t expires_in;
    seconds want;
  };
  // Both ends of the accepted range, 1 and 1800, are kept. Everything outside it gets the 600 s
  // default, including 1801, which is not cut down to 1800.
  const WindowCase windows[] = {
      {0, 600s}, {1, 1s}, {1800, 1800s}, {1801, 600s}, {-1, 600s}, {INT64_MAX, 600s},
  };
  for (const auto& c : windows) {
    SCOPED_TRACE(c.expires_in);
    Device d;
    // Any code will do: the wait below ends the poll before a request is sent.
    d.device_code = "x";
    d.expires_in = c.expires_in;
    // Stays at -1 when the context has no deadline, which then fails the comparison instead of
    // passing by chance.
    seconds seen{-1};
    Waits waits;
    waits.on_wait = [&](int, const base::Context& ctx) -> base::Error {
      auto dl = ctx.Deadline();
      if (dl) {
        // A little time passes between setting the deadline and reading it, so 599.99 s has to be
        // rounded to 600; cutting off the fraction would give 599.
        seen = std::chrono::round<seconds>(*dl - base::Clock::now());
      }
      // Ends the poll in its first wait. Poll must translate the error even though its own context
      // has not run out.
      return base::ErrDeadlineExceeded;
    };
    auto token = Client::New(NewClient()->config(), waits.Func())->Poll(kBg, d);
    EXPECT_TRUE(token.error() == ErrCodeExpired) << token.error().Message();
    EXPECT_EQ(seen, c.want);
  }
}

TEST_F(DeviceTest, PollingWindowEndsRetries) {
  // Failures that keep polling until the window (simulated by the waits) runs out.
  struct Case {
    const char* name;
    bool closed_port;
  };
  for (const Case& c : {Case{"503 answers", false}, Case{"network errors", true}}) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.base_url =
        c.closed_port ? "http://127.0.0.1:" + std::to_string(ClosedPort()) : fake_->BaseURL();
    Device d;
    // With the closed port there is no service to ask, so the device stays empty and the next line
    // fills in a code.
    if (!c.closed_port) d = Start(*NewClient());
    d.device_code = d.device_code.empty() ? "x" : d.device_code;
    d.expires_in = 30;
    d.interval = 5;
    // More answers than the six requests that follow, so the script cannot run dry in the middle
    // of the poll.
    for (int i = 0; i < 20; ++i) flow().Script("token", DeviceFlow::Scripted{503, ""});
    const int before = flow().Polls();
    Waits waits;
    waits.on_wait = [&](int, const base::Context&) -> base::Error {
      // The sixth wait brings the sum to 30, which is not above the limit, and its request is
      // still sent. The seventh brings it to 35 and ends the poll: seven waits, six requests.
      return waits.Total() > 30s ? base::ErrDeadlineExceeded : base::Error();
    };
    auto token = Client::New(cfg, waits.Func())->Poll(kBg, d);
    EXPECT_TRUE(token.error() == ErrCodeExpired) << token.error().Message();
    EXPECT_EQ(waits.Seen().size(), 7u);  // six polls fit into 30 s
    EXPECT_EQ(flow().Polls() - before, c.closed_port ? 0 : 6);
  }
}

TEST_F(DeviceTest, StartDeviceAnswers) {
  struct Case {
    const char* name;
    std::string body;  // device answer; "" for the stand-in's own
    std::optional<DeviceFlow::Scripted> scripted;
    std::string want;  // error text; "" for success
  };
  // An answer may come bare or inside a "data" object. The malformed row has a number where text
  // belongs; that is no Problem from the service, so it gets the network text.
  const Case cases[] = {
      {"wrapped in data",
       R"({"data":{"device_code":"d","user_code":"U","verification_uri":"https://a/d"}})",
       {},
       ""},
      {"only the plain address",
       R"({"device_code":"d","user_code":"U","verification_uri":"http://a/d"})",
       {},
       ""},
      {"no user code",
       R"({"device_code":"d","verification_uri":"https://a/d"})",
       {},
       "账号服务返回了不完整的授权信息"},
      {"no address",
       R"({"device_code":"d","user_code":"U"})",
       {},
       "账号服务返回了不完整的授权信息"},
      {"ftp address",
       R"({"device_code":"d","user_code":"U","verification_uri_complete":"ftp://a/d"})",
       {},
       "账号服务返回了无效的授权地址"},
      {"not an address",
       R"({"device_code":"d","user_code":"U","verification_uri_complete":"https://a b"})",
       {},
       "账号服务返回了无效的授权地址"},
      {"malformed answer", R"({"device_code":7})", {}, "无法连接账号服务，请检查网络"},
      {"404", "", DeviceFlow::Scripted{404, ""}, "账号服务暂未开放客户端登录"},
      {"429", "", DeviceFlow::Scripted{429, "", "10"}, "请求过于频繁，请稍后再试"},
      {"503", "", DeviceFlow::Scripted{503, "down"}, "账号服务暂时不可用，请稍后再试"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set in every round, so a body from the previous row does not leak into a row that leaves it
    // empty.
    flow().SetDeviceBody(c.body);
    if (c.scripted) flow().Script("device", *c.scripted);
    auto d = NewClient()->StartDevice(kBg, "mac", "0.8.1");
    if (c.want.empty()) {
      EXPECT_TRUE(d.ok()) << d.error().Message();
    } else {
      ASSERT_FALSE(d.ok());
      EXPECT_EQ(d.error().Message(), c.want);
      EXPECT_EQ(RetryAfter(d.error()), 0ms);  // delays come from the coordinator only
    }
  }
  flow().SetDeviceBody("");

  // An account service on plain HTTP elsewhere is refused before anything is sent.
  Config cfg;
  cfg.base_url = "http://account.example";
  cfg.token = "secret-token";
  auto insecure = Client::New(cfg);
  // Refused by ServiceURL, whose errors are returned as they are. Sent through Friendly, this one
  // would come out as the network text.
  EXPECT_TRUE(insecure->StartDevice(kBg, "mac", "0.8.1").error() == ErrInsecureBaseURL);
  EXPECT_TRUE(insecure->Me(kBg).error() == ErrInsecureBaseURL);
  EXPECT_TRUE(insecure->Revoke(kBg) == ErrInsecureBaseURL);

  // Me and Revoke pass their failures through the same table.
  flow().Script("me", DeviceFlow::Scripted{503, ""});
  EXPECT_EQ(NewClient("tok")->Me(kBg).error().Message(), "账号服务暂时不可用，请稍后再试");
  flow().Script("revoke", DeviceFlow::Scripted{404, ""});
  EXPECT_EQ(NewClient("tok")->Revoke(kBg).Message(), "账号服务暂未开放客户端登录");
  Config closed;
  // The loopback host passes the address check, so the failure comes from the connection itself.
  closed.base_url = "http://127.0.0.1:" + std::to_string(ClosedPort());
  closed.token = "tok";
  EXPECT_EQ(Client::New(closed)->Me(kBg).error().Message(), "无法连接账号服务，请检查网络");
}

// ---------------------------------------------------------------------------------------------
// Session requests.

// A coordinator stand-in on loopback HTTPS answering POST /v1/session as scripted.
class SessionStandIn {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::string retry_after;
  };
  explicit SessionStandIn(const testing::TestCert& cert) {
    https::Router router;
    router.Handle("POST", "/v1/session", 65536,
                  [this](https::ServerRequest& r, https::ResponseWriter& w) {
                    // Read before the lock is taken, so a slow request does not hold up a test
                    // that reads the counters.
                    auto body = r.ReadBody();
                    std::lock_guard lock(mu_);
                    ++calls_;
                    last_body_ = body.ok() ? *body : "";
                    last_auth_ = r.headers().Get("Authorization");
                    if (!answer_.retry_after.empty()) {
                      // Headers have to be set before WriteHeader, which sends them along with the
                      // status.
                      w.headers().Set("Retry-After", answer_.retry_after);
                    }
                    w.headers().Set("Content-Type", "application/json");
                    w.WriteHeader(answer_.status);
                    w.Write(answer_.body);
                  });
    https::ServerOptions opts;
    // Port 0 lets the system choose a free one; Address() tells which.
    opts.listen = "127.0.0.1:0";
    opts.tls = *https::ParseKeyPair(cert.cert_pem, cert.key_pem);
    server_ = std::move(*https::Server::Listen(std::move(opts), std::move(router)));
    // Computed from the same certificate the server presents, so a client pinned to fingerprint()
    // accepts it.
    fingerprint_ = fleet::CertFingerprint(
        std::span(reinterpret_cast<const uint8_t*>(cert.der.data()), cert.der.size()));
  }
  // Stops the server while the lock and the answer that its handler uses still exist.
  ~SessionStandIn() { server_->Shutdown(); }

  // The answer stays in force for all later requests until it is replaced.
  void Set(Answer a) {
    std::lock_guard lock(mu_);
    answer_ = std::move(a);
  }
  int Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::string LastBody() {
    std::lock_guard lock(mu_);
    return last_body_;
  }
  std::string LastAuth() {
    std::lock_guard lock(mu_);
    return last_auth_;
  }
  std::string Address() const { return server_->Address(); }
  const std::string& fingerprint() const { return fingerprint_; }

 private:
  std::mutex mu_;
  Answer answer_;
  int calls_ = 0;
  std::string last_body_, last_auth_;
  std::string fingerprint_;
  std::unique_ptr<https::Server> server_;
};

const testing::TestCert& GoodCert() {
  static const auto cert = testing::MakeCert({"127.0.0.1"});
  return cert;
}

// Adjacent literals join into one JSON object; the fingerprint stands as a literal of its own
// between two raw strings.
const char kAssignment[] =
    R"({"node":"n1","region":"eu","address":"198.51.100.1:40000","fingerprint":")"
    "0000000000000000000000000000000000000000000000000000000000000000"
    R"(","public_ip":"198.51.100.9","ticket":"v1.x.y","expires_at":"2026-12-16T10:00:00Z",)"
    R"("plan":"free","rate_kbps":800})";

TEST(SessionTest, AnswersAndRetryAfter) {
  SessionStandIn coord(GoodCert());
  Config cfg;
  cfg.token = "app-token";
  cfg.coordinator = coord.Address();
  cfg.coordinator_fingerprint = "sha256:" + coord.fingerprint();
  auto client = Client::New(cfg);

  coord.Set({200, kAssignment});
  auto a = client->RequestSessionFor(kBg, "eu", "n1", "198.51.100.9");
  ASSERT_TRUE(a.ok()) << a.error().Message();
  EXPECT_EQ(a->node, "n1");
  EXPECT_EQ(a->ticket, "v1.x.y");
  EXPECT_EQ(a->rate_kbps, 800);
  EXPECT_EQ(coord.LastBody(), R"({"region":"eu","node":"n1","public_ip":"198.51.100.9"})");
  EXPECT_EQ(coord.LastAuth(), "Bearer app-token");
  ASSERT_TRUE(client->RequestSession(kBg).ok());
  // RequestSession passes three empty strings, and empty fields are left out of the body.
  EXPECT_EQ(coord.LastBody(), "{}");

  const auto now = std::chrono::system_clock::now();
  struct Case {
    const char* name;
    SessionStandIn::Answer answer;
    std::string want;
    std::string code;        // ProblemCode
    // A range, because a dated Retry-After shrinks while the rows before it run and loses its
    // fraction of a second. For now + 62s, anything from 55 s to 62 s passes.
    milliseconds min_delay;  // RetryAfter lies in [min_delay, max_delay]
    milliseconds max_delay;
    bool login_expired = false;
  };
  // The body may be empty or HTML and the status still decides the text. A 200 that cannot be
  // parsed counts as a network failure, while one that lacks the ticket has a text of its own.
  const Case cases[] = {
      {"429 with 30",
       {429, R"({"status":429,"code":"rate_limited"})", "30"},
       "请求过于频繁，请稍后再试",
       "rate_limited",
       30s,
       30s},
      {"429 without body",
       {429, "", "7200"},
       "请求过于频繁，请稍后再试",
       "rate_limited",
       600s,
       600s},
      {"429 with a past date",
       {429, "", HTTPDate(now - 3600s)},
       "请求过于频繁，请稍后再试",
       "rate_limited",
       0ms,
       0ms},
      {"503 with a date",
       {503, R"({"code":"no_capacity"})", HTTPDate(now + 62s)},
       "暂无可用中转节点，请稍后再试",
       "no_capacity",
       55s,
       62s},
      {"409 with title",
       {409,
        R"({"code":"too_many_sessions","title":"每个账号同时只能开 2 个房间，请先停止其他设备上的转发"})",
        "5"},
       "每个账号同时只能开 2 个房间，请先停止其他设备上的转发",
       "too_many_sessions",
       5s,
       5s},
      {"500 without hint",
       {500, "<html>oops</html>"},
       "账号服务暂时不可用，请稍后再试",
       "",
       0ms,
       0ms},
      {"401",
       {401, R"({"code":"invalid_token"})", "30"},
       "登录已失效，请重新登录",
       "",
       0ms,
       0ms,
       true},
      {"incomplete assignment",
       {200, R"({"node":"n1","address":"a:1","fingerprint":"f"})"},
       "中转调度返回了不完整的分配",
       "",
       0ms,
       0ms},
      {"not JSON", {200, "hello"}, "无法连接账号服务，请检查网络", "", 0ms, 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    coord.Set(c.answer);
    auto got = client->RequestSession(kBg);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.want);
    EXPECT_EQ(ProblemCode(got.error()), c.code);
    EXPECT_GE(RetryAfter(got.error()), c.min_delay);
    EXPECT_LE(RetryAfter(got.error()), c.max_delay);
    // Checked in both directions: only the 401 row may give the shared value. Its Retry-After of
    // 30 is dropped, as that value carries no delay.
    EXPECT_EQ(got.error() == ErrLoginExpired, c.login_expired);
  }
}

TEST(SessionTest, PinsAndToken) {
  SessionStandIn coord(GoodCert());
  coord.Set({200, kAssignment});
  Config cfg;
  cfg.token = "app-token";
  cfg.coordinator = coord.Address();
  cfg.coordinator_fingerprint = coord.fingerprint();

  // An empty token gives the expiry at once.
  Config no_token = cfg;
  no_token.token.clear();
  EXPECT_TRUE(Client::New(no_token)->RequestSession(kBg).error() == ErrLoginExpired);
  // Zero calls show that the missing token was noticed before anything was sent.
  EXPECT_EQ(coord.Calls(), 0);

  Config bad_pin = cfg;
  // Too short to parse, so the request fails while the pinned client is being set up and no
  // connection is tried.
  bad_pin.coordinator_fingerprint = "12:34";
  EXPECT_EQ(Client::New(bad_pin)->RequestSession(kBg).error().Message(),
            "客户端缺少中转调度证书，请更新客户端");

  Config other_pin = cfg;
  // Well formed but wrong, so this one fails in the TLS handshake. The count below stays at zero:
  // the bearer token never left the client.
  other_pin.coordinator_fingerprint = std::string(64, 'b');
  EXPECT_EQ(Client::New(other_pin)->RequestSession(kBg).error().Message(),
            "中转调度证书已更换，请更新客户端");
  EXPECT_EQ(coord.Calls(), 0);

  // The right pin on a certificate that has expired.
  const auto expired = testing::MakeCert({"127.0.0.1"}, -48h, -24h);
  SessionStandIn old(expired);
  old.Set({200, kAssignment});
  Config old_cfg = cfg;
  old_cfg.coordinator = old.Address();
  old_cfg.coordinator_fingerprint = old.fingerprint();
  EXPECT_EQ(Client::New(old_cfg)->RequestSession(kBg).error().Message(),
            "中转调度证书已更换，请更新客户端");
  EXPECT_EQ(old.Calls(), 0);

  // Nothing listening: a network failure.
  Config closed = cfg;
  closed.coordinator = "127.0.0.1:" + std::to_string(ClosedPort());
  EXPECT_EQ(Client::New(closed)->RequestSession(kBg).error().Message(),
            "无法连接账号服务，请检查网络");

  // The caller's cancellation passes unchanged.
  auto [ctx, cancel] = base::WithCancel(kBg);
  // Cancelled before the call, so the request starts with a context that has already ended.
  cancel();
  EXPECT_TRUE(base::Is(Client::New(cfg)->RequestSession(ctx).error(), base::ErrCanceled));

  ASSERT_TRUE(Client::New(cfg)->RequestSession(kBg).ok());
  // Exactly one call in the whole test: none of the failures above, the cancelled request
  // included, got as far as the handler.
  EXPECT_EQ(coord.Calls(), 1);
}

// The real coordinator (with the account stand-in behind it) hands out a ticket that the real
// relay admits.
TEST(SessionTest, TicketAdmittedByRelay) {
  // Account service with one signed-in player.
  auto account = FakeAccount::Start();
  ASSERT_TRUE(account.ok()) << account.error().Message();
  const std::string token = "player-token-0123456789";
  (*account)->Set(token, FakeAccount::Mode::kUser,
                  R"({"public_id":"p-42","display_name":"阿明","plan":"plus"})");

  // Ticket keys shared by coordinator and relay.
  auto keys = base::Ed25519GenerateKey();
  // The coordinator signs tickets with the private key and the relay checks them with the public
  // one, so both configurations must come from this one pair.
  ASSERT_TRUE(keys.ok());

  // The relay.
  char dir_template[] = "/tmp/account-relay-XXXXXX";
  // mkdtemp writes the final name into the array, which is why it is a writable char array. From
  // here on it names the directory.
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  relayclient::TestCert relay_cert;
  ASSERT_FALSE(relayclient::WriteTestCert(dir_template, 24h, &relay_cert));
  relay::Config rc;
  rc.listen = "127.0.0.1:0";
  rc.public_ips = {{"127.0.0.1", "127.0.0.1"}};
  rc.cert_file = relay_cert.cert_file;
  rc.key_file = relay_cert.key_file;
  rc.node_id = "node-a";
  rc.ticket_public_key = ticket::EncodeKey(keys->public_key);
  std::random_device rd;
  // The lower end is an even number from 20000 to 30998, so the range of 1000 ports ends at 31997
  // at most. That stays below 32768, where Linux by default begins to hand out ports for outgoing
  // connections.
  rc.port_min = static_cast<uint16_t>(20000 + (rd() % 5500) * 2);
  rc.port_max = static_cast<uint16_t>(rc.port_min + 999);
  auto relay = relay::Server::Start(kBg, base::Logger(), rc);
  ASSERT_TRUE(relay.ok()) << relay.error().Message();

  // The coordinator.
  const std::string secret(40, 's');
  // The heartbeat below sends the same secret; a different one would keep the relay's report out.
  coord::Config cc;
  cc.ticket_private_key = ticket::EncodeKey(keys->private_key.substr(0, 32));
  cc.relay_secret = secret;
  // The coordinator turns to this service to find out whom a player's token belongs to.
  cc.identity.base_url = (*account)->BaseURL();
  auto coordinator = coord::Server::New(cc, nullptr, base::Logger());
  ASSERT_TRUE(coordinator.ok()) << coordinator.error().Message();
  https::ServerOptions opts;
  opts.listen = "127.0.0.1:0";
  opts.tls = *https::ParseKeyPair(GoodCert().cert_pem, GoodCert().key_pem);
  auto http = https::Server::Listen(std::move(opts), (*coordinator)->Handler());
  ASSERT_TRUE(http.ok()) << http.error().Message();
  const std::string coord_fp = fleet::CertFingerprint(
      std::span(reinterpret_cast<const uint8_t*>(GoodCert().der.data()), GoodCert().der.size()));

  // The relay's report, as its heartbeat sends it.
  fleet::NodeReport report;
  // The coordinator learns of the relay through this report, so it has to arrive before the
  // session request. Address and fingerprint are what the player's client will later dial with.
  report.node = "node-a";
  report.address = (*relay)->Addr();
  report.fingerprint = relay_cert.fingerprint;
  report.max_sessions = 10;
  report.ips = {{"127.0.0.1", 0, 100}};
  report.redeemed = std::vector<std::string>{};
  auto pinned = fleet::PinnedClient(coord_fp, 10s);
  ASSERT_TRUE(pinned.ok());
  ASSERT_FALSE(fleet::Do(kBg, **pinned, "POST",
                         "https://" + (*http)->Address() + "/v1/relay/heartbeat", secret, &report,
                         fleet::kNoAnswer));

  Config cfg;
  cfg.token = token;
  cfg.coordinator = (*http)->Address();
  cfg.coordinator_fingerprint = coord_fp;
  auto assignment = Client::New(cfg)->RequestSession(kBg);
  ASSERT_TRUE(assignment.ok()) << assignment.error().Message();
  EXPECT_EQ(assignment->node, "node-a");
  EXPECT_EQ(assignment->public_ip, "127.0.0.1");
  // The plan stands only in the account's record, so seeing it here shows that the coordinator
  // looked the token up.
  EXPECT_EQ(assignment->plan, "plus");

  // Dials with nothing but what the assignment says, so a wrong address or fingerprint in it would
  // fail here.
  auto relay_client = relayclient::Client::Dial(assignment->address, assignment->fingerprint);
  ASSERT_TRUE(relay_client.ok()) << relay_client.error().Message();
  wire::Hello hello;
  hello.ticket = assignment->ticket;
  // Two shards ask for two ports, which the size check below confirms.
  hello.shards = std::vector<std::string>{"Master", "Caves"};
  auto welcome = (*relay_client)->Hello(hello);
  ASSERT_TRUE(welcome.ok()) << welcome.error().Message();
  // The relay can refuse inside a well-formed welcome, so ok() alone does not prove that the
  // ticket was admitted.
  EXPECT_EQ(welcome->error, "");
  EXPECT_EQ(welcome->public_ip, "127.0.0.1");
  ASSERT_TRUE(welcome->ports.has_value());
  EXPECT_EQ(welcome->ports->size(), 2u);

  // A token the account service refuses ends the login.
  Config refused = cfg;
  refused.token = "refused-token-0123456789";
  EXPECT_TRUE(Client::New(refused)->RequestSession(kBg).error() == ErrLoginExpired);

  (*relay_client)->Close();
  (*relay)->Close();
  (*http)->Shutdown();
  // Comes last, after the relay that was given its certificate and key files from this directory
  // has been closed.
  std::filesystem::remove_all(dir_template);
}

}  // namespace
}  // namespace pellmora::account

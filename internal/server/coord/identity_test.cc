/*
 * Checks the account-token lookup against a fake account service on loopback, with a wall clock
 * that the tests move by hand so that cache lifetimes pass without waiting. The usual course is to
 * set the fake's answer for a token, call Verify, move the clock or change the answer, and call
 * again. The fake's count of calls per token then tells a cached answer from a fresh request. The
 * URL rules and the static development tokens are checked without a service.
 */
#include "internal/server/coord/identity.h"

#include <gtest/gtest.h>

#include <atomic>

#include "internal/shared/services/services.h"
#include "testing/fakeaccount/fakeaccount.h"
#include "testing/fakeaccount/testcert.h"

namespace pellmora::coord {
namespace {

using namespace std::chrono_literals;
using pellmora::testing::FakeAccount;
using SysTime = std::chrono::system_clock::time_point;

const std::string kToken = "token-0123456789abcdef";
const std::string kUserJson = R"({"public_id":"u1","display_name":"Ann","plan":"pro"})";

struct Fixture {
  Fixture() {
    fake = std::move(*FakeAccount::Start());
    CorvynOptions opts;
    opts.clock = [this] { return now.load(); };
    // The added slash and the empty path go through the URL clean-up too: the slash is dropped and
    // kDefaultMePath is filled in.
    identity = std::move(*NewCorvynIdentity(fake->BaseURL() + "/", "", opts));
  }
  base::Result<User> Verify(const std::string& token = kToken) {
    return identity->Verify(base::Context::Background(), token);
  }
  // Declared before identity, so it is destroyed after it: the clock given to identity reads this
  // field through the fixture's address.
  std::atomic<SysTime> now{SysTime(std::chrono::seconds(1'800'000'000))};
  std::unique_ptr<FakeAccount> fake;
  std::shared_ptr<Identity> identity;
};

TEST(CorvynIdentityTest, FreshAnswersComeFromTheCache) {
  Fixture f;
  f.fake->Set(kToken, FakeAccount::Mode::kUser, kUserJson);
  auto u = f.Verify();
  ASSERT_TRUE(u.ok()) << u.error().Message();
  EXPECT_EQ(u->public_id, "u1");
  EXPECT_EQ(u->plan, "pro");
  // 59 s lies inside the 60 s lifetime, so the count stays at 1.
  f.now = f.now.load() + 59s;
  ASSERT_TRUE(f.Verify().ok());
  EXPECT_EQ(f.fake->Calls(kToken), 1);
  // Now exactly 60 s old, the entry no longer counts as fresh and the service is asked a second
  // time.
  f.now = f.now.load() + 1s;
  ASSERT_TRUE(f.Verify().ok());
  EXPECT_EQ(f.fake->Calls(kToken), 2);
}

TEST(CorvynIdentityTest, StaleSuccessStandsInForAFailingServiceForTenMinutes) {
  Fixture f;
  f.fake->Set(kToken, FakeAccount::Mode::kWrappedUser, kUserJson);
  const SysTime t0 = f.now;
  ASSERT_TRUE(f.Verify().ok());
  f.fake->Set(kToken, FakeAccount::Mode::kServerError);
  // Past the 60 s of freshness the service is asked again and fails, so the success stored at t0
  // is returned in its place.
  f.now = t0 + 9min;
  auto stale = f.Verify();
  ASSERT_TRUE(stale.ok()) << stale.error().Message();
  EXPECT_EQ(stale->public_id, "u1");
  // 11 minutes is past the 10 minute limit counted from t0, so the service's own failure comes
  // through; the failed call at 9 minutes did not extend it.
  f.now = t0 + 11min;
  auto gone = f.Verify();
  ASSERT_FALSE(gone.ok());
  EXPECT_FALSE(base::Is(gone.error(), ErrTokenRejected));
  EXPECT_EQ(gone.error().Message(), "internal");
}

TEST(CorvynIdentityTest, RefusalsAreCachedBrieflyOtherFailuresNot) {
  Fixture f;
  const SysTime t0 = f.now;
  f.fake->Set(kToken, FakeAccount::Mode::kForbidden);
  EXPECT_TRUE(base::Is(f.Verify().error(), ErrTokenRejected));
  // The service would accept the token from here on, so a refusal at 14 s can only come from the
  // cache.
  f.fake->Set(kToken, FakeAccount::Mode::kUser, kUserJson);
  f.now = t0 + 14s;
  EXPECT_TRUE(base::Is(f.Verify().error(), ErrTokenRejected));
  EXPECT_EQ(f.fake->Calls(kToken), 1);
  // At exactly 15 s the refusal has expired and the new answer is fetched.
  f.now = t0 + 15s;
  EXPECT_TRUE(f.Verify().ok());

  // 404 and 500 are passed on each time and never turn into a refusal.
  const std::string other = "other-token-0123456789";
  // Each pass first caches a refusal and lets it expire, which shows that an old refusal does not
  // stand in for a failing service as an old success does.
  for (auto mode : {FakeAccount::Mode::kNotFound, FakeAccount::Mode::kServerError}) {
    f.fake->Set(other, FakeAccount::Mode::kUnauthorized);
    f.now = f.now.load() + 1h;
    EXPECT_TRUE(base::Is(f.Verify(other).error(), ErrTokenRejected));
    f.now = f.now.load() + 16s;
    f.fake->Set(other, mode);
    // Read after the refused call, so that only the two calls below are counted; a cached failure
    // would give before + 1.
    int before = f.fake->Calls(other);
    auto a = f.Verify(other);
    auto b = f.Verify(other);
    EXPECT_FALSE(base::Is(a.error(), ErrTokenRejected));
    EXPECT_FALSE(base::Is(b.error(), ErrTokenRejected));
    EXPECT_EQ(f.fake->Calls(other), before + 2);
  }
}

TEST(CorvynIdentityTest, AnswerWithoutPublicIdIsAFailureAndNotCached) {
  Fixture f;
  f.fake->Set(kToken, FakeAccount::Mode::kNoPublicId);
  auto u = f.Verify();
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error().Message(), "identity response lacks public_id");
  // Called only for its effect on the count: the clock has not moved, so a cached failure would
  // leave it at 1.
  f.Verify().error();
  EXPECT_EQ(f.fake->Calls(kToken), 2);
}

TEST(CorvynIdentityTest, HttpsServiceWithItsOwnRoot) {
  auto cert = pellmora::testing::MakeCert();
  auto fake = std::move(*FakeAccount::Start(cert.cert_pem, cert.key_pem));
  fake->Set(kToken, FakeAccount::Mode::kUser, kUserJson);
  CorvynOptions opts;
  // The certificate the fake serves is itself passed as the extra trust root.
  opts.ca_pem = cert.cert_pem;
  std::string url = fake->BaseURL();
  url.replace(url.find("127.0.0.1"), 9, "localhost");
  auto id = NewCorvynIdentity(url, "/api/v1/app-auth/me", opts);
  ASSERT_TRUE(id.ok()) << id.error().Message();
  auto u = (*id)->Verify(base::Context::Background(), kToken);
  ASSERT_TRUE(u.ok()) << u.error().Message();
  EXPECT_EQ(u->display_name, "Ann");
}

TEST(CorvynIdentityTest, StallEndsWithTheContext) {
  Fixture f;
  f.fake->Set(kToken, FakeAccount::Mode::kStall);
  // The service never answers in time, so the 200 ms deadline has to end the call. The 2 s bound
  // below leaves room for a slow machine.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
  auto start = std::chrono::steady_clock::now();
  auto u = f.identity->Verify(ctx, kToken);
  // Called before the assertions, since a failing ASSERT returns from the test at once.
  cancel();
  ASSERT_FALSE(u.ok());
  EXPECT_TRUE(base::Is(u.error(), base::ErrDeadlineExceeded)) << u.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(CorvynMeURLTest, BaseURLRules) {
  // want holds the URL on success and the error message on failure. The loopback exception for
  // http matches the whole host, so localhost.example.com is refused, and an empty base falls back
  // to the account service's own URL.
  struct Case {
    std::string base, path, want;
  } cases[] = {
      {"http://localhost:8080/", "", "http://localhost:8080/api/v1/app-auth/me"},
      {"http://127.0.0.1:9", "/me", "http://127.0.0.1:9/me"},
      {"http://[::1]:9//", "", "http://[::1]:9/api/v1/app-auth/me"},
      {"https://id.example.com", "", "https://id.example.com/api/v1/app-auth/me"},
      {"", "", std::string(services::kAccountURL) + "/api/v1/app-auth/me"},
      {"http://id.example.com", "", "identity.base_url must be an https URL"},
      {"http://localhost.example.com", "", "identity.base_url must be an https URL"},
      {"ftp://id.example.com", "", "identity.base_url must be an https URL"},
      {"https://", "", "identity.base_url must be an https URL"},
      {"id.example.com", "", "identity.base_url must be an https URL"},
      {"https://id.example.com", "me", "identity.me_path must begin with \"/\""},
  };
  for (const auto& c : cases) {
    auto got = CorvynMeURL(c.base, c.path);
    EXPECT_EQ(got.ok() ? *got : got.error().Message(), c.want) << c.base << " " << c.path;
  }
}

// Puts "next:" before the token in public_id, so the result itself shows that the lookup was
// passed on.
class CountingIdentity : public Identity {
 public:
  base::Result<User> Verify(const base::Context&, std::string_view token) override {
    ++calls;
    return User{"next:" + std::string(token), "", false, "", std::nullopt};
  }
  std::atomic<int> calls{0};
};

TEST(DevIdentityTest, OnlyLongKeysMatchExactly) {
  // k31 is registered but one character short of the minimum, so it must reach next instead of
  // giving "short".
  const std::string k31(31, 'a'), k32(32, 'b');
  auto next = std::make_shared<CountingIdentity>();
  auto dev = NewDevIdentity({{k31, User{"short", "", false, "", std::nullopt}},
                             {k32, User{"dev", "", true, "", std::nullopt}}},
                            next);
  // The tokens one character longer and one shorter than k32 show that a prefix match in either
  // direction is not enough.
  struct Case {
    std::string token, want;
  } cases[] = {
      {k31, "next:" + k31},
      {k32, "dev"},
      {k32 + "b", "next:" + k32 + "b"},
      {std::string(31, 'b'), "next:" + std::string(31, 'b')},
  };
  for (const auto& c : cases) {
    auto u = dev->Verify(base::Context::Background(), c.token);
    ASSERT_TRUE(u.ok());
    EXPECT_EQ(u->public_id, c.want);
  }
  // A disabled dev user is still returned; the caller refuses it.
  EXPECT_TRUE(dev->Verify(base::Context::Background(), k32)->disabled);
}

}  // namespace
}  // namespace pellmora::coord

/*
 * Table-driven checks of how a failure steers the next try. Small builders at the top make
 * coordinator problems, relay refusals and wrapped errors; the tables feed them, bare, wrapped or
 * joined, to the retry decision, the delay calculation, the lease's wait budget and the rule that
 * ends reconnecting. Wrapped and joined entries are there because a lookup that stopped at the
 * outermost error would miss the cause. The last test covers the texts of the two port errors and
 * finding them by kind inside a nested error.
 */
#include "internal/client/app/retry.h"

#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/client/account/account.h"
#include "internal/client/tunnel/tunnel.h"

namespace pellmora::app {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// With retry_after left at 0ms the problem carries no wait hint, so the delay comes from the
// attempt number alone.
base::Error Problem(int status, std::string code, milliseconds retry_after = 0ms) {
  return base::MakeError<account::ProblemError>(fleet::Problem(status, code, "title"),
                                                "player text", retry_after);
}

base::Error Reject(std::string code) { return base::MakeError<tunnel::RejectError>(code); }

// %w keeps err reachable in the chain, so the code and the Retry-After inside it still count after
// wrapping.
base::Error Coordinator(const base::Error& err) {
  return base::Errorf("申请中转节点失败：%w", err);
}

// The expected texts are spelled out here, so a change of wording in the tested code needs the
// same change in these constants.
constexpr char kReleasing[] = "上一次会话正在释放（最多约 1 分钟）…";
constexpr char kFull[] = "中转节点暂时已满，正在等待空位…";
constexpr char kTooOften[] = "请求过于频繁，稍后自动重试…";

// The joined entries pin the precedence. A cancellation or an expired login beats a retryable code
// beside it, and a problem beats a relay refusal: capacity joined with a bare 429 must give
// kTooOften, not kFull. Status alone is enough for 429 but not for 503, which needs the
// no_capacity code.
TEST(RetryTest, ClassificationInOrder) {
  const base::Error other = base::NewError("boom");
  struct Case {
    const char* name;
    base::Error err;
    const char* message;  // nullptr: not retryable
  };
  const Case cases[] = {
      {"none", {}, nullptr},
      {"cancellation", base::ErrCanceled, nullptr},
      {"wrapped cancellation", base::Errorf("start tunnel: %w", base::ErrCanceled), nullptr},
      {"expired deadline", base::ErrDeadlineExceeded, nullptr},
      {"cancellation before a retryable code", base::Join(base::ErrCanceled, Problem(429, "")),
       nullptr},
      {"login expired", account::ErrLoginExpired, nullptr},
      {"login expired before a retryable code",
       base::Join(account::ErrLoginExpired, Problem(503, "no_capacity")), nullptr},
      {"too_many_sessions", Problem(429, "too_many_sessions"), kReleasing},
      {"no_capacity", Problem(503, "no_capacity"), kFull},
      {"rate_limited", Problem(429, "rate_limited"), kTooOften},
      {"bare 429", Problem(429, ""), kTooOften},
      {"bare 503", Problem(503, ""), nullptr},
      {"other problem code", Problem(400, "bad_request"), nullptr},
      {"wrapped problem", Coordinator(Problem(429, "too_many_sessions")), kReleasing},
      {"joined problem", base::Join(other, Coordinator(Problem(503, "no_capacity"))), kFull},
      {"problem before relay refusal", base::Join(Reject("capacity"), Problem(429, "")), kTooOften},
      {"account_limit", Reject("account_limit"), kReleasing},
      {"capacity", Reject("capacity"), kFull},
      {"wrapped capacity", Coordinator(Reject("capacity")), kFull},
      {"auth", Reject("auth"), nullptr},
      {"bad_request", Reject("bad_request"), nullptr},
      {"ports_exhausted", Coordinator(Reject("ports_exhausted")), nullptr},
      {"unknown refusal", Reject("later"), nullptr},
      {"plain failure", other, nullptr},
  };
  for (const Case& c : cases) {
    RetryVerdict v = RetryableAllocation(c.err);
    EXPECT_EQ(v.retryable, c.message != nullptr) << c.name;
    // A verdict against retrying must also leave the message empty; nullptr is turned into ""
    // because a null pointer cannot be compared as text.
    EXPECT_EQ(v.message, c.message ? c.message : "") << c.name;
  }
}

// The base delay is 2s doubled per attempt and limited by the cap: attempt 4 gives 32s, cut to 20s
// for a lease and 30s for a reconnect. A larger Retry-After replaces it even above the cap, so 60s
// stays 60s, but an hour is cut to 10 minutes. A smaller one loses: 5s at attempt 2 still waits
// 8s. The attempts from 15 up guard the doubling against overflow.
TEST(RetryTest, Delays) {
  struct Case {
    const char* name;
    base::Error err;
    int attempt;
    milliseconds cap;
    milliseconds want;
  };
  const base::Error plain = Problem(429, "too_many_sessions");
  const Case cases[] = {
      {"first", plain, 0, kLeaseDelayCap, 2s},
      {"second", plain, 1, kLeaseDelayCap, 4s},
      {"third", plain, 2, kLeaseDelayCap, 8s},
      {"fourth", plain, 3, kLeaseDelayCap, 16s},
      {"lease cap", plain, 4, kLeaseDelayCap, 20s},
      {"reconnect cap", plain, 4, kReconnectDelayCap, 30s},
      {"last doubling", plain, 15, kReconnectDelayCap, 30s},
      {"cap from 16 on", plain, 16, kReconnectDelayCap, 30s},
      {"far attempt", plain, 1000, kLeaseDelayCap, 20s},
      {"no error", {}, 2, kLeaseDelayCap, 8s},
      {"larger Retry-After", Problem(429, "too_many_sessions", 5s), 0, kLeaseDelayCap, 5s},
      {"Retry-After above the cap", Problem(429, "", 60s), 0, kLeaseDelayCap, 60s},
      {"smaller Retry-After", Problem(429, "", 5s), 2, kLeaseDelayCap, 8s},
      {"wrapped Retry-After", Coordinator(Problem(429, "", 7s)), 1, kLeaseDelayCap, 7s},
      {"Retry-After cut to 10 min", Problem(429, "", 1h), 0, kReconnectDelayCap, 10min},
      {"relay refusal has none", Reject("capacity"), 0, kLeaseDelayCap, 2s},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RetryDelay(c.err, c.attempt, c.cap), c.want) << c.name;
  }
}

// The first case is granted 2+4+8+16+20+20 = 70s and then refused another 20s. After a 60s wait,
// 4s more fits but 30s does not, so the cases place the budget between 70s and 90s.
TEST(RetryTest, LeaseBudget) {
  struct Step {
    base::Error err;
    milliseconds delay;  // 0: not granted
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const base::Error busy = Coordinator(Problem(429, "too_many_sessions"));
  const Case cases[] = {
      {"six waits then the budget ends",
       {{busy, 2s}, {busy, 4s}, {busy, 8s}, {busy, 16s}, {busy, 20s}, {busy, 20s}, {busy, 0s}}},
      {"long Retry-After then a base delay",
       {{Problem(429, "", 60s), 60s}, {Problem(429, ""), 4s}}},
      {"long Retry-After then one that does not fit",
       {{Problem(429, "", 60s), 60s}, {Problem(429, "", 30s), 0s}, {Problem(429, ""), 4s}}},
      {"an hour is cut but still too long", {{Problem(429, "", 1h), 0s}, {busy, 2s}}},
      {"not retryable", {{Reject("ports_exhausted"), 0s}, {Reject("capacity"), 2s}}},
      {"cancellation", {{base::ErrCanceled, 0s}}},
  };
  for (const Case& c : cases) {
    // One AllocationRetry serves the whole step list, because the attempt number and the time
    // waited carry over from one step to the next.
    AllocationRetry retry;
    milliseconds waited{0};
    int attempts = 0;
    for (size_t i = 0; i < c.steps.size(); i++) {
      const Step& s = c.steps[i];
      AllocationRetry::Grant g = retry.Next(s.err);
      // For a refused step just the flag is compared; its delay and message are not looked at.
      EXPECT_EQ(g.granted, s.delay > 0ms) << c.name << " step " << i;
      if (g.granted) {
        EXPECT_EQ(g.delay, s.delay) << c.name << " step " << i;
        EXPECT_EQ(g.message, RetryableAllocation(s.err).message) << c.name << " step " << i;
        waited += s.delay;
        attempts++;
      }
      // Checked after refusals too, which must use up neither time nor an attempt. In the third
      // case the refused 30s leaves 60s and one attempt on the books, so the next error gets the
      // second base delay, 4s.
      EXPECT_EQ(retry.waited(), waited) << c.name << " step " << i;
      EXPECT_EQ(retry.attempts(), attempts) << c.name << " step " << i;
    }
  }
}

// Different ports on the same IP and an expired login end the reconnecting. Another public IP does
// not, and it outweighs an expired login joined to it.
TEST(RetryTest, ReconnectFinal) {
  const base::Error same = base::MakeError<AddressChangedError>(
      "11.22.33.44", std::vector<uint16_t>{12000, 12001}, true);
  const base::Error other_ip =
      base::MakeError<AddressChangedError>("11.22.33.45", std::vector<uint16_t>{}, false);
  struct Case {
    const char* name;
    base::Error err;
    bool final;
  };
  const Case cases[] = {
      {"none", {}, false},
      {"other ports on the same IP", same, true},
      {"wrapped and joined", base::Join(base::NewError("x"), base::Errorf("reconnect: %w", same)),
       true},
      {"another public IP", other_ip, false},
      {"another IP beside an expired login", base::Join(account::ErrLoginExpired, other_ip), false},
      {"login expired", base::Errorf("申请中转节点失败：%w", account::ErrLoginExpired), true},
      {"retryable refusal", Problem(503, "no_capacity"), false},
      {"lost tunnel", tunnel::ErrRelayLost, false},
  };
  for (const Case& c : cases) EXPECT_EQ(ReconnectFinal(c.err), c.final) << c.name;
}

TEST(RetryTest, PortErrorsTextsAndKinds) {
  const base::Error busy = base::MakeError<BusyPortsError>(std::vector<uint16_t>{12001, 12002});
  // The text names just the first busy port, while ports() below must still return both.
  EXPECT_EQ(busy.Message(), "local UDP port 12001 is already in use");
  const base::Error changed = base::MakeError<AddressChangedError>(
      "11.22.33.44", std::vector<uint16_t>{12000, 12001}, true);
  EXPECT_EQ(changed.Message(),
            "relay offered 11.22.33.44 [12000 12001] instead of the previous address");
  const base::Error no_ports =
      base::MakeError<AddressChangedError>("11.22.33.45", std::vector<uint16_t>{}, false);
  // An empty port list is printed as [] and does not change the rest of the sentence.
  EXPECT_EQ(no_ports.Message(), "relay offered 11.22.33.45 [] instead of the previous address");

  // Found by kind through wrapping and joining.
  const base::Error deep =
      base::Errorf("claim: %w", base::Join(base::NewError("bind: address in use"), busy, no_ports));
  // Both port errors sit side by side in one join under a wrapper, so finding the second kind
  // means searching past the siblings before it.
  const auto* b = base::As<BusyPortsError>(deep);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->ports(), (std::vector<uint16_t>{12001, 12002}));
  const auto* a = base::As<AddressChangedError>(deep);
  // ASSERT rather than EXPECT, since the lines below dereference the pointer.
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->public_ip(), "11.22.33.45");
  EXPECT_FALSE(a->same_ip());
}

}  // namespace
}  // namespace pellmora::app

/*
 * Turns a failed lease into a wait with a line for the player, or into a refusal.
 * AllocationRetry::Next classifies the error, derives a delay from the grants so far and checks it
 * against the budget; its two counters carry over between failures. ReconnectFinal is a separate
 * stop test without state.
 */
#include "internal/client/app/retry.h"

#include <algorithm>

#include "internal/base/context.h"
#include "internal/client/account/account.h"
#include "internal/client/tunnel/tunnel.h"

namespace pellmora::app {

using std::chrono::milliseconds;

namespace {

constexpr char kReleasing[] = "上一次会话正在释放（最多约 1 分钟）…";
constexpr char kFull[] = "中转节点暂时已满，正在等待空位…";
constexpr char kTooOften[] = "请求过于频繁，稍后自动重试…";

}  // namespace

std::string BusyPortsError::Message() const {
  return base::Sprintf("local UDP port %d is already in use", ports_.empty() ? 0 : ports_[0]);
}

std::string AddressChangedError::Message() const {
  return base::Sprintf("relay offered %s %s instead of the previous address", public_ip_,
                       PortsText(ports_));
}

RetryVerdict RetryableAllocation(const base::Error& err) {
  if (!err) return {};
  // Both exclusions precede the codes, so they win when an error also carries a retryable code.
  if (base::Is(err, base::ErrCanceled)) return {};
  if (base::Is(err, account::ErrLoginExpired)) return {};
  const std::string code = account::ProblemCode(err);
  if (code == "too_many_sessions") return {kReleasing, true};
  if (code == "no_capacity") return {kFull, true};
  if (code == "rate_limited") return {kTooOften, true};
  if (const auto* reject = base::As<tunnel::RejectError>(err)) {
    if (reject->Code() == "account_limit") return {kReleasing, true};
    if (reject->Code() == "capacity") return {kFull, true};
  }
  return {};
}

milliseconds RetryDelay(const base::Error& err, int attempt, milliseconds cap) {
  milliseconds delay = cap;
  if (attempt < 0) attempt = 0;
  // The bound keeps the shift from overflowing int; later attempts wait cap.
  if (attempt < 16) delay = std::min(milliseconds(std::chrono::seconds(2)) * (1 << attempt), cap);
  const milliseconds asked = account::RetryAfter(err);
  // This may exceed cap: 60 s asked against 20 s gives 60 s.
  if (asked > milliseconds(0) && asked > delay) delay = std::min(asked, kMaxRetryAfter);
  return delay;
}

bool ReconnectFinal(const base::Error& err) {
  // An address change decides alone, even with an expired login joined to it.
  if (const auto* changed = base::As<AddressChangedError>(err)) return changed->same_ip();
  return base::Is(err, account::ErrLoginExpired);
}

AllocationRetry::Grant AllocationRetry::Next(const base::Error& err) {
  RetryVerdict verdict = RetryableAllocation(err);
  if (!verdict.retryable) return {};
  const milliseconds delay = RetryDelay(err, attempts_, kLeaseDelayCap);
  // Without a Retry-After, waits of 2, 4, 8, 16, 20 and 20 s total 70 s; the seventh is refused.
  if (waited_ + delay > kLeaseWaitBudget) return {};
  attempts_++;
  waited_ += delay;
  return {delay, std::move(verdict.message), true};
}

}  // namespace pellmora::app

// Which failures of a relay lease are worth waiting for, how long to wait, and how much waiting
// one lease may cost; the same delays pace reconnection. Also the two failure kinds that carry
// port information between the lease, the reconnection and this policy.
#ifndef PELLMORA_INTERNAL_CLIENT_APP_RETRY_H_
#define PELLMORA_INTERNAL_CLIENT_APP_RETRY_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/shared/wire/messages.h"

namespace pellmora::app {

// Cap of one wait between leases.
inline constexpr std::chrono::milliseconds kLeaseDelayCap{std::chrono::seconds(20)};
// Cap of one wait between reconnection attempts.
inline constexpr std::chrono::milliseconds kReconnectDelayCap{std::chrono::seconds(30)};
// Sum of the waits one lease may be granted.
inline constexpr std::chrono::milliseconds kLeaseWaitBudget{std::chrono::seconds(75)};
// The longest coordinator Retry-After honoured.
inline constexpr std::chrono::milliseconds kMaxRetryAfter{std::chrono::minutes(10)};

// Room ports found in use on this computer (a non-empty list). Found by kind (base::As) through
// any wrapping or joining. Text: "local UDP port <first> is already in use".
class BusyPortsError : public base::ErrorDetail {
 public:
  explicit BusyPortsError(std::vector<uint16_t> ports) : ports_(std::move(ports)) {}
  const std::vector<uint16_t>& ports() const { return ports_; }
  std::string Message() const override;

 private:
  std::vector<uint16_t> ports_;
};

// The relay offered another room address than the one being restored. ports may be empty (the
// coordinator offered another public IP); same_ip: the offered public IP is the room's. Found by
// kind through any wrapping or joining. Text: "relay offered <ip> [p1 p2] instead of the previous
// address".
class AddressChangedError : public base::ErrorDetail {
 public:
  AddressChangedError(std::string public_ip, std::vector<uint16_t> ports, bool same_ip)
      : public_ip_(std::move(public_ip)), ports_(std::move(ports)), same_ip_(same_ip) {}
  const std::string& public_ip() const { return public_ip_; }
  const std::vector<uint16_t>& ports() const { return ports_; }
  bool same_ip() const { return same_ip_; }
  std::string Message() const override;

 private:
  std::string public_ip_;
  std::vector<uint16_t> ports_;
  bool same_ip_;
};

// Ports as "[p1 p2]", the form of the failure texts and log lines.
using wire::PortsText;

// Whether a failed lease may succeed by waiting, and the player's line while waiting.
struct RetryVerdict {
  std::string message;  // empty when not retryable
  bool retryable = false;
};

// Classifies a lease failure: retryable are the coordinator's "too_many_sessions", "no_capacity"
// and "rate_limited" (also a bare 429) and the relay's refusals "account_limit" and "capacity".
// Never a cancellation (an expired deadline is no cancellation) nor an expired login.
RetryVerdict RetryableAllocation(const base::Error& err);

// The wait before attempt number `attempt` (0 first): 2 s doubling up to cap, or the
// coordinator's larger Retry-After carried by err, at most kMaxRetryAfter.
std::chrono::milliseconds RetryDelay(const base::Error& err, int attempt,
                                     std::chrono::milliseconds cap);

// Reconnection must stop: the relay offered other ports on the room's own IP, or (without such an
// offer) the login has expired. Another public IP is not final.
bool ReconnectFinal(const base::Error& err);

// The waits granted to one lease: at most kLeaseWaitBudget in all, counting granted delays only.
// Not thread-safe; one value serves one lease on one thread.
class AllocationRetry {
 public:
  struct Grant {
    std::chrono::milliseconds delay{0};
    std::string message;
    bool granted = false;
  };
  // Grants a wait for a retryable err within the budget and counts it; otherwise not granted and
  // nothing changes.
  Grant Next(const base::Error& err);

  int attempts() const { return attempts_; }
  std::chrono::milliseconds waited() const { return waited_; }

 private:
  int attempts_ = 0;
  std::chrono::milliseconds waited_{0};
};

}  // namespace pellmora::app

#endif  // PELLMORA_INTERNAL_CLIENT_APP_RETRY_H_

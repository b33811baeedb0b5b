// The account-token check of the coordinator: the account service's "me" route behind a small
// cache, and static development tokens in front of it.
#ifndef PELLMORA_INTERNAL_SERVER_COORD_IDENTITY_H_
#define PELLMORA_INTERNAL_SERVER_COORD_IDENTITY_H_

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/https/client.h"
#include "internal/server/coord/config.h"

namespace pellmora::coord {

// "app token rejected": the account service refused the token (HTTP 401 or 403).
extern const base::Error ErrTokenRejected;

inline constexpr std::string_view kDefaultMePath = "/api/v1/app-auth/me";

// Turns an app token into an account.
class Identity {
 public:
  virtual ~Identity() = default;
  // The account of token, ErrTokenRejected, or another failure (service unreachable, odd answer).
  // Ends early with the context's error. Thread-safe.
  virtual base::Result<User> Verify(const base::Context& ctx, std::string_view token) = 0;
};

using WallClock = std::function<std::chrono::system_clock::time_point()>;

struct CorvynOptions {
  // Defaults to the system clock.
  WallClock clock;
  // Extra trust roots for the account service's certificate (tests and private services).
  std::string ca_pem;
};

// The account-service check with its cache: successes answer from the cache for 60 s and stand in
// for a failing service for 10 minutes; refusals are cached for 15 s. Fails at construction with
// "identity.base_url must be an https URL" (http only for 127.0.0.1, localhost and ::1) or when
// me_path does not begin with "/".
base::Result<std::shared_ptr<Identity>> NewCorvynIdentity(std::string_view base_url,
                                                          std::string_view me_path,
                                                          CorvynOptions options = {});

// The route URL that NewCorvynIdentity would ask, or its construction failure.
base::Result<std::string> CorvynMeURL(std::string_view base_url, std::string_view me_path);

// Static tokens (keys of at least 32 characters, compared in constant time) checked before next.
std::shared_ptr<Identity> NewDevIdentity(std::map<std::string, User> users,
                                         std::shared_ptr<Identity> next);

}  // namespace pellmora::coord

#endif  // PELLMORA_INTERNAL_SERVER_COORD_IDENTITY_H_

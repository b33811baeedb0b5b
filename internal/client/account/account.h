// The client's link to the corvyn account service and to the coordinator: device login, token
// check and revocation, relay session requests, and the player-facing texts of their failures.
#ifndef PELLMORA_INTERNAL_CLIENT_ACCOUNT_ACCOUNT_H_
#define PELLMORA_INTERNAL_CLIENT_ACCOUNT_ACCOUNT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_fields.h"
#include "internal/base/lookup.h"
#include "internal/base/result.h"
#include "internal/shared/fleet/records.h"

namespace pellmora::https {
class Client;
}

namespace pellmora::account {

// Time limit of every request to the account service and the coordinator.
inline constexpr std::chrono::seconds kRequestLimit{15};

// "已在网页上拒绝授权": the player refused the device login on the web page.
extern const base::Error ErrAccessDenied;
// "授权码已过期，请重新登录": the device code expired before approval.
extern const base::Error ErrCodeExpired;
// "登录已失效，请重新登录": the app token is missing or no longer accepted.
extern const base::Error ErrLoginExpired;
// "账号服务地址必须使用 https": base_url is neither https nor http on a loopback host, so a token
// would travel in clear.
extern const base::Error ErrInsecureBaseURL;

// The account section of the client configuration; every key is left out when empty.
struct Config {
  std::string token;  // the app token; a secret, never logged
  std::string public_id;
  std::string display_name;
  std::string base_url;                 // account service origin; empty: the build's
  std::string coordinator;              // host:port; empty: the build's
  std::string coordinator_fingerprint;  // SHA-256 pin in any accepted form; empty: the build's
  std::string last_node;
  std::string last_public_ip;
  std::vector<uint16_t> last_ports;

  // A token is stored.
  bool LoggedIn() const { return !token.empty(); }
  // The pin in use (configured or built-in) parses as a fingerprint.
  bool ServiceReady() const;
  // base_url without trailing "/", or the build's account service.
  std::string BaseURL() const;
  // coordinator, or the build's coordinator.
  std::string Coordinator() const;

  static auto JsonFields() {
    using base::JsonField, base::kOmitEmpty;
    return std::make_tuple(
        JsonField("token", &Config::token, kOmitEmpty),
        JsonField("public_id", &Config::public_id, kOmitEmpty),
        JsonField("display_name", &Config::display_name, kOmitEmpty),
        JsonField("base_url", &Config::base_url, kOmitEmpty),
        JsonField("coordinator", &Config::coordinator, kOmitEmpty),
        JsonField("coordinator_fingerprint", &Config::coordinator_fingerprint, kOmitEmpty),
        JsonField("last_node", &Config::last_node, kOmitEmpty),
        JsonField("last_public_ip", &Config::last_public_ip, kOmitEmpty),
        JsonField("last_ports", &Config::last_ports, kOmitEmpty));
  }
};

// The account service's answer to a device login request.
struct Device {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::string verification_uri_complete;
  int64_t expires_in = 0;  // seconds
  int64_t interval = 0;    // seconds

  // verification_uri_complete when not empty, else verification_uri.
  std::string BrowserURL() const;

  static auto JsonFields() {
    using base::JsonField;
    return std::make_tuple(
        JsonField("device_code", &Device::device_code), JsonField("user_code", &Device::user_code),
        JsonField("verification_uri", &Device::verification_uri),
        JsonField("verification_uri_complete", &Device::verification_uri_complete),
        JsonField("expires_in", &Device::expires_in), JsonField("interval", &Device::interval));
  }
};

// The signed-in account.
struct User {
  std::string public_id;
  std::string display_name;

  static auto JsonFields() {
    using base::JsonField;
    return std::make_tuple(JsonField("public_id", &User::public_id),
                           JsonField("display_name", &User::display_name));
  }
};

// The app token that ends a device login.
struct Token {
  std::string access_token;
  std::string token_type;
  int64_t expires_in = 0;  // seconds
  User user;

  static auto JsonFields() {
    using base::JsonField;
    return std::make_tuple(JsonField("access_token", &Token::access_token),
                           JsonField("token_type", &Token::token_type),
                           JsonField("expires_in", &Token::expires_in),
                           JsonField("user", &Token::user));
  }
};

// The body of a session request (the coordinator reads the same record).
using SessionRequest = fleet::SessionRequest;

// A failure answered by the account service or the coordinator, with the player's text. Its text
// is message; it wraps the service's Problem. Find it with base::As<ProblemError>.
class ProblemError : public base::ErrorDetail {
 public:
  ProblemError(fleet::Problem problem, std::string message,
               std::chrono::milliseconds retry_after = {});

  const fleet::Problem& problem() const { return problem_; }
  const std::string& message() const { return message_; }
  // The coordinator's Retry-After hint (0 to 600 s; zero when none or not a coordinator request).
  std::chrono::milliseconds retry_after() const { return retry_after_; }
  // The problem's code, or "rate_limited" for a 429 without code.
  std::string Code() const;

  std::string Message() const override { return message_; }
  std::vector<base::Error> Unwrap() const override { return {problem_err_}; }

 private:
  fleet::Problem problem_;
  base::Error problem_err_;
  std::string message_;
  std::chrono::milliseconds retry_after_;
};

// Waits d or until ctx ends; returns ctx's error when it ended first.
using WaitFunc = std::function<base::Error(const base::Context& ctx, std::chrono::milliseconds d)>;

// The default WaitFunc.
base::Error Sleep(const base::Context& ctx, std::chrono::milliseconds d);

// The account client. Holds a copy of the configuration and an HTTP client; every call blocks its
// thread until done, the context ends, or the 15 s request limit passes. Thread-safe.
class Client {
 public:
  // wait: used between device-login polls (Sleep when empty); coordinator_lookup: the
  // coordinator's name lookup (the system's when empty). Never fails; a client that cannot be
  // built reports its failure from each call.
  static std::unique_ptr<Client> New(Config cfg, WaitFunc wait = {},
                                     base::HostLookup coordinator_lookup = {});
  ~Client();

  // Asks the account service for a device code. Fails with a friendly text,
  // "账号服务返回了不完整的授权信息" or "账号服务返回了无效的授权地址".
  base::Result<Device> StartDevice(const base::Context& ctx, std::string_view device_name,
                                   std::string_view client_version);
  // Polls until the player approved the device code (the Token), refused (ErrAccessDenied), the
  // code expired (ErrCodeExpired, also at the end of the polling window) or the service failed
  // with a 4xx other than 429 (friendly text). Network failures, 429 and 5xx keep polling. The
  // caller's cancellation comes back unchanged.
  base::Result<Token> Poll(const base::Context& ctx, const Device& device);
  // The stored token's account; failures come through friendly (ErrLoginExpired on 401).
  base::Result<User> Me(const base::Context& ctx);
  // Revokes the stored token; nothing is sent without one.
  base::Error Revoke(const base::Context& ctx);
  // Asks the coordinator for a relay assignment, pinned to its certificate. An empty token gives
  // ErrLoginExpired without any request. Failures come through friendly; a ProblemError carries
  // the coordinator's Retry-After. An assignment without ticket, address or fingerprint fails with
  // "中转调度返回了不完整的分配".
  base::Result<fleet::Assignment> RequestSessionFor(const base::Context& ctx,
                                                    std::string_view region, std::string_view node,
                                                    std::string_view public_ip);
  base::Result<fleet::Assignment> RequestSession(const base::Context& ctx) {
    return RequestSessionFor(ctx, "", "", "");
  }

  const Config& config() const { return cfg_; }

 private:
  Client() = default;
  base::Result<std::string> ServiceURL(std::string_view path) const;

  Config cfg_;
  WaitFunc wait_;
  base::HostLookup coordinator_lookup_;
  std::shared_ptr<https::Client> http_;
  base::Error http_err_;
};

// The player-facing form of a failure of the account service or the coordinator (see the table
// in account.cc). Empty for success; the caller's cancellation passes unchanged.
base::Error Friendly(const base::Error& err);

// The code of the first ProblemError in err's chain, or "".
std::string ProblemCode(const base::Error& err);
bool IsNoCapacity(const base::Error& err);
bool IsRateLimited(const base::Error& err);
bool IsTooManySessions(const base::Error& err);
// The Retry-After of the first ProblemError in err's chain, or zero.
std::chrono::milliseconds RetryAfter(const base::Error& err);

// The delay a Retry-After value asks for, measured from when the answer arrived: whole seconds or
// an HTTP date; empty, unparsable or past values give zero, anything above 600 s gives 600 s.
std::chrono::milliseconds ParseRetryAfter(std::string_view value,
                                          std::chrono::system_clock::time_point received);

// The checks of a device answer: device code, user code and browser address present
// ("账号服务返回了不完整的授权信息"), the address an http or https URL
// ("账号服务返回了无效的授权地址").
base::Error CheckDevice(const Device& device);

// base_url must be https, or http on 127.0.0.1, localhost or ::1. Returns the URL without
// trailing "/" or ErrInsecureBaseURL.
base::Result<std::string> CheckBaseURL(std::string_view base_url);

}  // namespace pellmora::account

#endif  // PELLMORA_INTERNAL_CLIENT_ACCOUNT_ACCOUNT_H_

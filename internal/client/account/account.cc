/*
 * Runs the device login, the token calls and the relay session request, and turns their failures
 * into texts for the player. Calls to the account service get their address from ServiceURL, which
 * also reports a client that could not be built, and send through one HTTP client shared by all
 * Client objects. A session request builds its own HTTP client, pinned to the coordinator's
 * fingerprint. Failures pass through FriendlyWith, which wraps the service's problem so that its
 * code and delay can still be read from the result.
 */
#include "internal/client/account/account.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <mutex>

#include "internal/base/httpdate.h"
#include "internal/https/client.h"
#include "internal/shared/fleet/http.h"
#include "internal/shared/fleet/pin.h"
#include "internal/shared/services/services.h"

namespace pellmora::account {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Callers compare results with these values by == or base::Is, so code that reports one of these
// cases must return the value itself, not a new error with the same text.
const base::Error ErrAccessDenied = base::NewError("已在网页上拒绝授权");
const base::Error ErrCodeExpired = base::NewError("授权码已过期，请重新登录");
const base::Error ErrLoginExpired = base::NewError("登录已失效，请重新登录");
const base::Error ErrInsecureBaseURL = base::NewError("账号服务地址必须使用 https");

namespace {

const base::Error ErrIncompleteDevice = base::NewError("账号服务返回了不完整的授权信息");
const base::Error ErrBadVerificationURL = base::NewError("账号服务返回了无效的授权地址");
const base::Error ErrNoCredential = base::NewError("账号服务没有返回登录凭据");
const base::Error ErrNoPin = base::NewError("客户端缺少中转调度证书，请更新客户端");
const base::Error ErrIncompleteAssignment = base::NewError("中转调度返回了不完整的分配");
const base::Error ErrPinChanged = base::NewError("中转调度证书已更换，请更新客户端");
const base::Error ErrUnreachable = base::NewError("无法连接账号服务，请检查网络");

constexpr std::string_view kClientID = "pellmora";
constexpr std::string_view kDevicePath = "/api/v1/app-auth/device";
constexpr std::string_view kTokenPath = "/api/v1/app-auth/token";
constexpr std::string_view kMePath = "/api/v1/app-auth/me";
constexpr std::string_view kRevokePath = "/api/v1/app-auth/revoke";

// Stands in for an expires_in outside 1 to 1800. Such a value is replaced, not clamped: 1801 gives
// 600 s.
constexpr seconds kDefaultWindow{600};
constexpr seconds kMaxWindow{1800};
constexpr seconds kMinInterval{5};
constexpr seconds kSlowDownStep{5};
constexpr seconds kMaxRetryAfter{600};

struct DeviceRequest {
  std::string client_id;
  std::string client_version;
  std::string device_name;
  static auto JsonFields() {
    using base::JsonField;
    return std::make_tuple(JsonField("client_id", &DeviceRequest::client_id),
                           JsonField("client_version", &DeviceRequest::client_version),
                           JsonField("device_name", &DeviceRequest::device_name));
  }
};

struct TokenRequest {
  std::string client_id;
  std::string device_code;
  std::string grant_type;
  static auto JsonFields() {
    using base::JsonField;
    return std::make_tuple(JsonField("client_id", &TokenRequest::client_id),
                           JsonField("device_code", &TokenRequest::device_code),
                           JsonField("grant_type", &TokenRequest::grant_type));
  }
};

// Changes ASCII letters only, independent of the locale, which is enough for comparing URL schemes
// and the fixed loopback names.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Searches the whole message because the phrase follows other context, as in "Post ...: server
// certificate fingerprint mismatch". If the wording of the TLS error changes, pin failures turn
// into ErrUnreachable.
bool HasPhrase(const base::Error& err, std::string_view phrase) {
  return err.Message().find(phrase) != std::string::npos;
}

// The friendly table with the coordinator's delay attached to a ProblemError.
base::Error FriendlyWith(const base::Error& err, milliseconds retry_after) {
  // Success passes through empty, so a caller can hand over a result without testing it first, as
  // Revoke does.
  if (!err) return err;
  if (const auto* p = base::As<fleet::Problem>(err)) {
    // Decided before the title is looked at. The result is the bare ErrLoginExpired, so it carries
    // neither a problem code nor a delay.
    if (p->status == 401 || p->code == "invalid_token") return ErrLoginExpired;
    auto problem = [&](std::string_view message) {
      return base::MakeError<ProblemError>(*p, std::string(message), retry_after);
    };
    // The service's own text wins over the fixed ones below: a title that speaks of 2 rooms
    // replaces the text that says 1.
    if (!p->title.empty()) return problem(p->title);
    if (p->code == "too_many_sessions")
      return problem("每个账号同时只能开 1 个房间，请先停止其他设备上的转发");
    if (p->code == "no_capacity") return problem("暂无可用中转节点，请稍后再试");
    // Tested after the codes above, so a 429 with code no_capacity keeps the capacity text.
    if (p->code == "rate_limited" || p->status == 429) return problem("请求过于频繁，请稍后再试");
    if (p->status == 404) return problem("账号服务暂未开放客户端登录");
    return problem("账号服务暂时不可用，请稍后再试");
  }
  // Only cancellation passes unchanged. An exceeded deadline falls through to ErrUnreachable.
  if (base::Is(err, base::ErrCanceled)) return err;
  if (HasPhrase(err, "certificate fingerprint mismatch") ||
      HasPhrase(err, "certificate is not currently valid")) {
    return ErrPinChanged;
  }
  return ErrUnreachable;
}

// Keeps the Retry-After value and the receipt time of the last answer a client received.
class RetryAfterRecorder {
 public:
  // The clock is read before the lock is taken, so waiting for the lock does not move the receipt
  // time. A later answer overwrites an earlier one.
  void Record(const https::Response& res) {
    auto now = std::chrono::system_clock::now();
    std::lock_guard lock(mu_);
    value_ = res.headers.Get("Retry-After");
    received_ = now;
  }
  // Measured from the stored receipt time, so the result does not depend on when this is called.
  milliseconds Delay() const {
    std::lock_guard lock(mu_);
    return ParseRetryAfter(value_, received_);
  }

 private:
  mutable std::mutex mu_;
  std::string value_;
  std::chrono::system_clock::time_point received_{};
};

// The HTTP client of the account service, shared by every Client: its settings never vary, and
// building one (loading the trust store) costs far more than a request. Thread-safe.
base::Result<std::shared_ptr<https::Client>> ServiceClient() {
  static std::mutex mu;
  static std::shared_ptr<https::Client> shared;
  // Held while the client is built, so that concurrent first callers end up with one client
  // between them.
  std::lock_guard lock(mu);
  if (shared) return shared;
  https::ClientOptions opts;
  opts.timeout = kRequestLimit;
  opts.proxy_from_environment = true;
  opts.max_redirects = 10;
  auto http = https::Client::New(std::move(opts));
  // A failure is not stored: the next call tries to build the client again.
  if (!http.ok()) return http.error();
  shared = *http;
  return shared;
}

bool IsLoopbackHost(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1" || host == "[::1]";
}

}  // namespace

// --- configuration and records ---

bool Config::ServiceReady() const {
  // RequestSessionFor makes the same choice between the configured and the built-in pin. Keep the
  // two in step, or ServiceReady will answer for a pin that is not the one used.
  std::string_view pin =
      coordinator_fingerprint.empty() ? services::kCoordinatorPin : coordinator_fingerprint;
  return fleet::ParseFingerprint(pin).ok();
}

std::string Config::BaseURL() const {
  std::string url = base_url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  // Tested after the slashes are gone, so a base_url of "///" also falls back to the built-in
  // address.
  return url.empty() ? std::string(services::kAccountURL) : url;
}

std::string Config::Coordinator() const {
  return coordinator.empty() ? std::string(services::kCoordinator) : coordinator;
}

std::string Device::BrowserURL() const {
  return verification_uri_complete.empty() ? verification_uri : verification_uri_complete;
}

// Judges the one address BrowserURL picks: with verification_uri_complete set, the plain
// verification_uri is not examined. Presence comes first, so a missing address reports
// ErrIncompleteDevice rather than ErrBadVerificationURL.
base::Error CheckDevice(const Device& device) {
  const std::string browser = device.BrowserURL();
  if (device.device_code.empty() || device.user_code.empty() || browser.empty()) {
    return ErrIncompleteDevice;
  }
  auto parsed = boost::urls::parse_uri(browser);
  if (!parsed) return ErrBadVerificationURL;
  const std::string scheme = Lower(std::string_view(parsed->scheme()));
  if (scheme != "https" && scheme != "http") return ErrBadVerificationURL;
  return {};
}

base::Result<std::string> CheckBaseURL(std::string_view base_url) {
  std::string url(base_url);
  while (!url.empty() && url.back() == '/') url.pop_back();
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) {
    return ErrInsecureBaseURL;
  }
  const std::string scheme = Lower(std::string_view(parsed->scheme()));
  const std::string host = Lower(std::string_view(parsed->encoded_host()));
  if (scheme == "https" || (scheme == "http" && IsLoopbackHost(host))) return url;
  return ErrInsecureBaseURL;
}

// --- errors ---

ProblemError::ProblemError(fleet::Problem problem, std::string message, milliseconds retry_after)
    : problem_(std::move(problem)),
      problem_err_(problem_.Err()),
      message_(std::move(message)),
      retry_after_(retry_after) {}

std::string ProblemError::Code() const {
  if (problem_.code.empty() && problem_.status == 429) return "rate_limited";
  return problem_.code;
}

base::Error Friendly(const base::Error& err) { return FriendlyWith(err, milliseconds(0)); }

// Errors that are no ProblemError, such as ErrLoginExpired or ErrUnreachable, give "", which makes
// the three predicates below false for them.
std::string ProblemCode(const base::Error& err) {
  const auto* p = base::As<ProblemError>(err);
  return p ? p->Code() : std::string();
}

bool IsNoCapacity(const base::Error& err) { return ProblemCode(err) == "no_capacity"; }
bool IsRateLimited(const base::Error& err) { return ProblemCode(err) == "rate_limited"; }
bool IsTooManySessions(const base::Error& err) { return ProblemCode(err) == "too_many_sessions"; }

milliseconds RetryAfter(const base::Error& err) {
  const auto* p = base::As<ProblemError>(err);
  return p ? p->retry_after() : milliseconds(0);
}

// Tries a signed whole number first and an HTTP date second. A value that is neither, such as
// "3.5", gives zero.
milliseconds ParseRetryAfter(std::string_view value,
                             std::chrono::system_clock::time_point received) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!value.empty() && blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && blank(value.back())) value.remove_suffix(1);
  if (value.empty()) return milliseconds(0);

  // Whole seconds, optionally signed. Counted with saturation so that no value can overflow.
  std::string_view digits = value;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // all_of holds for an empty range, so without the empty() test a lone "+" would count as a
  // number.
  if (!digits.empty() &&
      std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    int64_t n = 0;
    for (char c : digits) {
      n = n * 10 + (c - '0');
      // Stops at the first value above 600. As n is at most 600 before a step, it can reach no
      // more than 600 * 10 + 9 = 6009, however many digits follow.
      if (n > kMaxRetryAfter.count()) break;
    }
    if (negative || n == 0) return milliseconds(0);
    return std::min<milliseconds>(seconds(n), kMaxRetryAfter);
  }

  // Dates may lie far outside the clock's range (year 9999): compare whole seconds first, and
  // subtract clock times only for dates near the receipt.
  auto date = base::ParseHTTPDateUnix(value);
  if (!date) return milliseconds(0);
  const int64_t received_s = std::chrono::floor<seconds>(received.time_since_epoch()).count();
  if (*date - received_s > kMaxRetryAfter.count()) return kMaxRetryAfter;
  if (*date < received_s) return milliseconds(0);
  // Uses the exact receipt time: a date at second 130 and a receipt at 100.4 s give 29600 ms. A
  // date in the same second as the receipt can come out negative (100 - 100.4), which the next
  // check turns into zero.
  const auto delay = std::chrono::duration_cast<milliseconds>(
      std::chrono::system_clock::time_point(seconds(*date)) - received);
  if (delay <= milliseconds(0)) return milliseconds(0);
  return std::min<milliseconds>(delay, kMaxRetryAfter);
}

base::Error Sleep(const base::Context& ctx, milliseconds d) {
  // A true result from WaitFor means the context ended before d had passed.
  if (ctx.WaitFor(d)) return ctx.Err();
  return {};
}

// --- client ---

std::unique_ptr<Client> Client::New(Config cfg, WaitFunc wait,
                                    base::HostLookup coordinator_lookup) {
  std::unique_ptr<Client> c(new Client());
  c->cfg_ = std::move(cfg);
  c->wait_ = wait ? std::move(wait) : WaitFunc(Sleep);
  c->coordinator_lookup_ = std::move(coordinator_lookup);
  auto http = ServiceClient();
  // New returns no error. The failure is kept for the life of this Client and comes back from
  // ServiceURL.
  if (http.ok()) {
    c->http_ = std::move(*http);
  } else {
    c->http_err_ = http.error();
  }
  return c;
}

Client::~Client() = default;

base::Result<std::string> Client::ServiceURL(std::string_view path) const {
  // http_ is set exactly when http_err_ is empty, so a method must get past this check before it
  // dereferences http_.
  if (http_err_) return http_err_;
  auto base = CheckBaseURL(cfg_.BaseURL());
  if (!base.ok()) return base.error();
  return *base + std::string(path);
}

base::Result<Device> Client::StartDevice(const base::Context& ctx, std::string_view device_name,
                                         std::string_view client_version) {
  auto url = ServiceURL(kDevicePath);
  if (!url.ok()) return url.error();
  DeviceRequest body{std::string(kClientID), std::string(client_version), std::string(device_name)};
  Device device;
  if (base::Error err = fleet::Do(ctx, *http_, "POST", *url, "", &body, &device)) {
    return Friendly(err);
  }
  // Returned without Friendly, which would not recognise these errors and would turn them into
  // ErrUnreachable.
  if (base::Error err = CheckDevice(device)) return err;
  return device;
}

base::Result<Token> Client::Poll(const base::Context& ctx, const Device& device) {
  auto url = ServiceURL(kTokenPath);
  if (!url.ok()) return url.error();
  // Both values come from the service: bound them before any arithmetic.
  const seconds window = device.expires_in >= 1 && device.expires_in <= kMaxWindow.count()
                             ? seconds(device.expires_in)
                             : kDefaultWindow;
  // The inner clamp bounds the service's number while it is still a plain integer; the outer one
  // lifts it to at least 5 s. So 3 gives 5, 7 stays 7 and 2^62 gives 1800, where wait_'s
  // conversion to milliseconds would otherwise overflow.
  seconds interval =
      std::clamp(seconds(std::clamp<int64_t>(device.interval, 0, kMaxWindow.count())), kMinInterval,
                 kMaxWindow);
  // One deadline covers all waits and requests of this poll together.
  auto limit = base::WithTimeout(ctx, window);
  const base::Context limited = limit.first;
  // Runs the cancel function on every way out of Poll, so the timeout context does not linger
  // after an early return.
  struct Cancel {
    base::CancelFunc f;
    ~Cancel() { f(); }
  } cancel_on_exit{limit.second};

  // Tells the two ends of the limited context apart: the deadline means the code has expired,
  // anything else is the caller's cancellation and is returned as it is.
  const auto ended = [&]() -> base::Error {
    base::Error end = limited.Err();
    return base::Is(end, base::ErrDeadlineExceeded) ? ErrCodeExpired : end;
  };

  TokenRequest body{std::string(kClientID), device.device_code,
                    "urn:ietf:params:oauth:grant-type:device_code"};
  for (;;) {
    // The wait comes before the first request too.
    if (base::Error err = wait_(limited, interval)) {
      return base::Is(err, base::ErrDeadlineExceeded) ? ErrCodeExpired : err;
    }
    Token token;
    base::Error err = fleet::Do(limited, *http_, "POST", *url, "", &body, &token);
    if (!err) {
      // An answer without a token ends the login instead of being polled again.
      if (token.access_token.empty()) return ErrNoCredential;
      return token;
    }
    // Works on the raw error: Friendly has no entry for authorization_pending or slow_down and
    // would make them look like service failures.
    const auto* p = base::As<fleet::Problem>(err);
    if (p && p->code == "authorization_pending") continue;
    if (p && p->code == "slow_down") {
      // The longer interval stays for the rest of the poll: two slow_down answers take 5 s to 10 s
      // and then 15 s.
      interval = std::min(interval + kSlowDownStep, kMaxWindow);
      continue;
    }
    if (p && p->code == "access_denied") return ErrAccessDenied;
    if (p && p->code == "expired_token") return ErrCodeExpired;
    // Comes before the status rule and the next round, so a request cut short by the deadline
    // reports an expired code and not a network failure.
    if (limited.Done()) return ended();
    // What is left, namely 429, 5xx and errors without a Problem, goes round again at the same
    // interval.
    if (p && p->status >= 400 && p->status <= 499 && p->status != 429) return Friendly(err);
  }
}

base::Result<User> Client::Me(const base::Context& ctx) {
  auto url = ServiceURL(kMePath);
  if (!url.ok()) return url.error();
  User user;
  if (base::Error err = fleet::Do(ctx, *http_, "GET", *url, cfg_.token, fleet::kNoBody, &user)) {
    return Friendly(err);
  }
  return user;
}

base::Error Client::Revoke(const base::Context& ctx) {
  if (cfg_.token.empty()) return {};
  auto url = ServiceURL(kRevokePath);
  if (!url.ok()) return url.error();
  return Friendly(
      fleet::Do(ctx, *http_, "POST", *url, cfg_.token, fleet::kNoBody, fleet::kNoAnswer));
}

base::Result<fleet::Assignment> Client::RequestSessionFor(const base::Context& ctx,
                                                          std::string_view region,
                                                          std::string_view node,
                                                          std::string_view public_ip) {
  if (cfg_.token.empty()) return ErrLoginExpired;
  std::string_view pin = cfg_.coordinator_fingerprint.empty()
                             ? services::kCoordinatorPin
                             : std::string_view(cfg_.coordinator_fingerprint);
  // Fails when the pin does not parse, which is reported before any connection is made.
  auto opts = fleet::PinnedClientOptions(pin, kRequestLimit);
  if (!opts.ok()) return ErrNoPin;
  // The callback holds its own share of the recorder, so the recorder lives as long as the HTTP
  // client keeps the callback.
  auto recorder = std::make_shared<RetryAfterRecorder>();
  opts->on_response = [recorder](const https::Response& res) { recorder->Record(res); };
  opts->lookup = coordinator_lookup_;
  auto client = https::Client::New(std::move(*opts));
  if (!client.ok()) return Friendly(client.error());

  SessionRequest body{std::string(region), std::string(node), std::string(public_ip)};
  fleet::Assignment assignment;
  const std::string url = "https://" + cfg_.Coordinator() + "/v1/session";
  base::Error err = fleet::Do(ctx, **client, "POST", url, cfg_.token, &body, &assignment);
  (*client)->CloseIdleConnections();
  // The one place that attaches a delay; Friendly passes zero, so account service failures carry
  // none.
  if (err) return FriendlyWith(err, recorder->Delay());
  // A successful status alone is not enough: reaching the relay takes its address, the fingerprint
  // to check it by and the ticket to be admitted.
  if (assignment.ticket.empty() || assignment.address.empty() || assignment.fingerprint.empty()) {
    return ErrIncompleteAssignment;
  }
  return assignment;
}

}  // namespace pellmora::account

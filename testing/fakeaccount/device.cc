/*
 * Plays the server side of an OAuth device login for tests. A device request issues a pair of
 * codes, token polls report the state of that pair, and an approval lets one poll collect the
 * token. Tests move the state through direct calls or the /control routes, which end in the same
 * methods. Scripted answers, queued per route, take precedence over the normal logic of the
 * device, token and revoke handlers. One mutex guards the shared state, and the token hook is
 * called outside it.
 */
#include "testing/fakeaccount/device.h"

#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>

namespace pellmora::testing {
namespace {

// Some of these answers carry tokens, hence no-store, which tells caches not to keep them.
void WriteJSON(https::ResponseWriter& w, int status, const boost::json::value& v) {
  w.headers().Set("Content-Type", "application/json");
  w.headers().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  w.Write(boost::json::serialize(v) + "\n");
}

// An OAuth error answer: 400 {"error": code}.
void OAuthError(https::ResponseWriter& w, const char* code) {
  WriteJSON(w, 400, boost::json::object{{"error", code}});
}

// Returns -1 for a character that is not a hex digit, so Unescape can test both digits before it
// decodes.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes form-style text: '+' is a space and "%4a" is 4 * 16 + 10 = 74, the letter J. A malformed
// or cut-off escape such as "%4" or "%zz" is copied through unchanged.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && Hex(s[i + 1]) >= 0 && Hex(s[i + 2]) >= 0) {
      out += static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits at '&' first and decodes afterwards, so an escaped '&' or '=' stays inside its key or
// value. A key without '=' maps to the empty string, and the last of several equal keys wins.
std::map<std::string, std::string> Query(std::string_view q) {
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) {
      out[Unescape(pair)] = "";
    } else {
      out[Unescape(pair.substr(0, eq))] = Unescape(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

// A missing field and one of another JSON type both read as "", so callers reject them with the
// same comparison.
std::string Field(const boost::json::object& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return "";
  return std::string(it->value().get_string());
}

}  // namespace

DeviceFlow::DeviceFlow(TokenHook hook) : hook_(std::move(hook)) {}

void DeviceFlow::SetBaseURL(std::string base_url) {
  std::lock_guard lock(mu_);
  base_url_ = std::move(base_url);
}

// The handlers capture this, so the object must stay alive and in place for as long as the router
// can call them.
void DeviceFlow::Register(https::Router& router) {
  auto bind = [this](void (DeviceFlow::*fn)(https::ServerRequest&, https::ResponseWriter&)) {
    return [this, fn](https::ServerRequest& r, https::ResponseWriter& w) { (this->*fn)(r, w); };
  };
  router.Handle("POST", "/api/v1/app-auth/device", 65536, bind(&DeviceFlow::HandleDevice));
  router.Handle("POST", "/api/v1/app-auth/token", 65536, bind(&DeviceFlow::HandleToken));
  router.Handle("POST", "/api/v1/app-auth/revoke", 65536, bind(&DeviceFlow::HandleRevoke));
  for (const char* path :
       {"/control/device/approve", "/control/device/deny", "/control/device/expire",
        "/control/device/slow_down", "/control/script"}) {
    router.Handle("POST", path, 65536, bind(&DeviceFlow::HandleControl));
  }
}

// Applies to codes issued from now on; a code already handed out keeps the deadline computed when
// it was issued.
void DeviceFlow::SetTiming(int64_t expires_in, int64_t interval) {
  std::lock_guard lock(mu_);
  expires_in_ = expires_in;
  interval_ = interval;
}

void DeviceFlow::SetDeviceBody(std::string json) {
  std::lock_guard lock(mu_);
  device_body_ = std::move(json);
}

void DeviceFlow::SetCompleteURI(bool on) {
  std::lock_guard lock(mu_);
  complete_uri_ = on;
}

// Answers for one route are used up in the order they were added, one per request. The handlers
// look up "device", "token" and "revoke"; an answer under another name stays queued.
void DeviceFlow::Script(const std::string& route, Scripted answer) {
  std::lock_guard lock(mu_);
  scripts_[route].push_back(std::move(answer));
}

// Returns false, with w untouched, when nothing is queued, and the handler then goes on as usual.
// The answer is moved out under the lock and written after it is released. Without a code the
// reply is a bare status; with one it is a problem+json body, with a title only if set.
bool DeviceFlow::TakeScripted(const std::string& route, https::ResponseWriter& w) {
  Scripted s;
  {
    std::lock_guard lock(mu_);
    auto it = scripts_.find(route);
    if (it == scripts_.end() || it->second.empty()) return false;
    s = std::move(it->second.front());
    it->second.pop_front();
  }
  if (!s.retry_after.empty()) w.headers().Set("Retry-After", s.retry_after);
  if (s.code.empty()) {
    w.WriteHeader(s.status);
    return true;
  }
  w.headers().Set("Content-Type", "application/problem+json");
  w.WriteHeader(s.status);
  boost::json::object o{{"status", s.status}, {"code", s.code}};
  if (!s.title.empty()) o["title"] = s.title;
  w.Write(boost::json::serialize(o) + "\n");
  return true;
}

// The caller must hold mu_ and keep it while using the result, which points into codes_. An empty
// user_code selects the newest code. Otherwise it scans, because the map is keyed by device code.
DeviceFlow::Code* DeviceFlow::FindLocked(const std::string& user_code) {
  if (user_code.empty()) {
    auto it = codes_.find(newest_device_code_);
    return it == codes_.end() ? nullptr : &it->second;
  }
  for (auto& [device_code, c] : codes_) {
    if (c.user_code == user_code) return &c;
  }
  return nullptr;
}

// Only a pending code can be approved, so a second approval, or one after a denial, returns false
// and leaves the stored token alone.
bool DeviceFlow::Approve(const std::string& user_code, const std::string& token,
                         const std::string& user_json) {
  {
    std::lock_guard lock(mu_);
    Code* c = FindLocked(user_code);
    if (!c || c->state != State::kPending) return false;
    c->state = State::kApproved;
    c->token = token;
    c->user_json = user_json;
  }
  // Runs after the lock is released, so the hook can call back into this object without
  // deadlocking.
  if (hook_) hook_(token, user_json);
  return true;
}

bool DeviceFlow::Deny(const std::string& user_code) {
  std::lock_guard lock(mu_);
  Code* c = FindLocked(user_code);
  if (!c || c->state != State::kPending) return false;
  c->state = State::kDenied;
  return true;
}

bool DeviceFlow::Expire(const std::string& user_code) {
  std::lock_guard lock(mu_);
  Code* c = FindLocked(user_code);
  if (!c || c->state != State::kPending) return false;
  c->state = State::kExpired;
  return true;
}

// The code stays pending; the flag changes the answer to one poll, and HandleToken clears it as it
// answers.
bool DeviceFlow::SlowDown(const std::string& user_code) {
  std::lock_guard lock(mu_);
  Code* c = FindLocked(user_code);
  if (!c || c->state != State::kPending) return false;
  c->slow_down = true;
  return true;
}

std::string DeviceFlow::LastUserCode() const {
  std::lock_guard lock(mu_);
  auto it = codes_.find(newest_device_code_);
  return it == codes_.end() ? "" : it->second.user_code;
}

std::string DeviceFlow::LastDeviceRequest() const {
  std::lock_guard lock(mu_);
  return last_device_request_;
}

int DeviceFlow::Polls() const {
  std::lock_guard lock(mu_);
  return polls_;
}

std::vector<std::string> DeviceFlow::Revoked() const {
  std::lock_guard lock(mu_);
  return revoked_;
}

void DeviceFlow::HandleDevice(https::ServerRequest& r, https::ResponseWriter& w) {
  auto body = r.ReadBody();
  {
    // Recorded before scripts and validation, so tests can see requests that were refused too. An
    // unreadable body is recorded as empty.
    std::lock_guard lock(mu_);
    last_device_request_ = body.ok() ? *body : "";
  }
  if (TakeScripted("device", w)) return;
  boost::system::error_code ec;
  auto parsed = boost::json::parse(body.ok() ? *body : "", ec);
  if (ec || !parsed.is_object() || Field(parsed.get_object(), "client_id") != "pellmora") {
    return OAuthError(w, "invalid_client");
  }
  std::lock_guard lock(mu_);
  // A fixed body is sent as it stands and registers no code, so the newest code stays the one
  // issued before.
  if (!device_body_.empty()) {
    w.headers().Set("Content-Type", "application/json");
    w.Write(device_body_);
    return;
  }
  ++next_;
  // When next_ becomes 7, the pair is PELL-0007 and device-code-7.
  char user_code[24];
  std::snprintf(user_code, sizeof(user_code), "PELL-%04d", next_);
  const std::string device_code = "device-code-" + std::to_string(next_);
  Code c;
  c.user_code = user_code;
  // With expires_in_ at 0 or less the code itself lives 600 seconds, while the answer still
  // reports the configured value.
  c.expires =
      std::chrono::steady_clock::now() + std::chrono::seconds(expires_in_ > 0 ? expires_in_ : 600);
  codes_[device_code] = c;
  newest_device_code_ = device_code;
  boost::json::object answer{
      {"device_code", device_code},
      {"user_code", c.user_code},
      {"verification_uri", base_url_ + "/device"},
      {"verification_uri_complete", base_url_ + "/device?user_code=" + c.user_code},
      {"expires_in", expires_in_},
      {"interval", interval_},
  };
  if (!complete_uri_) answer.erase("verification_uri_complete");
  WriteJSON(w, 200, answer);
}

void DeviceFlow::HandleToken(https::ServerRequest& r, https::ResponseWriter& w) {
  auto body = r.ReadBody();
  {
    // Counts each poll, including those answered by a script or refused below.
    std::lock_guard lock(mu_);
    ++polls_;
  }
  if (TakeScripted("token", w)) return;
  boost::system::error_code ec;
  auto parsed = boost::json::parse(body.ok() ? *body : "", ec);
  if (ec || !parsed.is_object()) return OAuthError(w, "invalid_request");
  const auto& o = parsed.get_object();
  if (Field(o, "client_id") != "pellmora") return OAuthError(w, "invalid_client");
  if (Field(o, "grant_type") != "urn:ietf:params:oauth:grant-type:device_code") {
    return OAuthError(w, "unsupported_grant_type");
  }
  // Held until the answer is written, because c refers to an entry of codes_ and its state changes
  // on the way.
  std::lock_guard lock(mu_);
  auto it = codes_.find(Field(o, "device_code"));
  if (it == codes_.end()) return OAuthError(w, "invalid_grant");
  Code& c = it->second;
  // No timer runs; a code past its deadline turns expired when a poll finds it still pending. An
  // approved code is not affected by the deadline.
  if (c.state == State::kPending && std::chrono::steady_clock::now() >= c.expires) {
    c.state = State::kExpired;
  }
  switch (c.state) {
    case State::kPending:
      if (c.slow_down) {
        c.slow_down = false;
        return OAuthError(w, "slow_down");
      }
      return OAuthError(w, "authorization_pending");
    case State::kDenied:
      return OAuthError(w, "access_denied");
    case State::kExpired:
      return OAuthError(w, "expired_token");
    case State::kDelivered:
      return OAuthError(w, "invalid_grant");
    case State::kApproved:
      break;
  }
  // The token is handed out once: the next poll with this device code finds kDelivered and gets
  // invalid_grant.
  c.state = State::kDelivered;
  boost::json::value user = boost::json::parse(c.user_json, ec);
  // User text that does not parse becomes an empty object, so the token is still delivered.
  if (ec) user = boost::json::object{};
  WriteJSON(w, 200,
            boost::json::object{{"access_token", c.token},
                                {"token_type", "Bearer"},
                                {"expires_in", 30 * 24 * 3600},
                                {"user", user}});
}

void DeviceFlow::HandleRevoke(https::ServerRequest& r, https::ResponseWriter& w) {
  if (TakeScripted("revoke", w)) return;
  std::string auth = r.headers().Get("Authorization");
  // The scheme must match exactly, with one space: "Bearer abc" gives "abc". Another scheme or a
  // missing token ends in the 401 below.
  std::string token = auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : std::string();
  if (token.empty()) {
    w.headers().Set("Content-Type", "application/problem+json");
    w.WriteHeader(401);
    w.Write("{\"status\":401,\"code\":\"invalid_token\"}\n");
    return;
  }
  {
    std::lock_guard lock(mu_);
    // The token is not compared with those issued, and repeats are kept, so the list shows the
    // revocations as they came in.
    revoked_.push_back(token);
  }
  // Empty user text tells the hook this is a revocation; approvals through HandleControl pass a
  // serialized object.
  if (hook_) hook_(token, "");
  w.WriteHeader(204);
}

void DeviceFlow::HandleControl(https::ServerRequest& r, https::ResponseWriter& w) {
  // Indexing q yields "" for an absent parameter, so a control request without user_code acts on
  // the newest code.
  auto q = Query(r.query());
  const std::string& path = r.path();
  bool ok = false;
  if (path == "/control/device/approve") {
    boost::json::object user{{"public_id", q["public_id"].empty() ? "p-1" : q["public_id"]},
                             {"display_name", q["display_name"]}};
    ok = Approve(q["user_code"], q["token"], boost::json::serialize(user));
  } else if (path == "/control/device/deny") {
    ok = Deny(q["user_code"]);
  } else if (path == "/control/device/expire") {
    ok = Expire(q["user_code"]);
  } else if (path == "/control/device/slow_down") {
    ok = SlowDown(q["user_code"]);
  } else if (path == "/control/script") {
    Scripted s;
    s.status = std::atoi(q["status"].c_str());
    s.code = q["code"];
    s.retry_after = q["retry_after"];
    s.title = q["title"];
    // A missing or non-numeric status becomes 0 through atoi and fails the range check, so nothing
    // is queued.
    ok = s.status >= 100 && s.status <= 599 && !q["route"].empty();
    if (ok) Script(q["route"], s);
  }
  // 404 also covers a known path whose action was refused, such as denying a code that is no
  // longer pending.
  w.WriteHeader(ok ? 204 : 404);
}

}  // namespace pellmora::testing

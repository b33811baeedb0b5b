/*
 * Turns an app token into a User, either by asking the account service with that token or by
 * matching a fixed table that can hand unknown tokens on to another Identity. Answers from the
 * service are cached under a mutex, refusals included. A refused token yields ErrTokenRejected,
 * while other failures keep their own error, so callers can tell a bad token from an outage.
 */
#include "internal/server/coord/identity.h"

#include <boost/url.hpp>
#include <mutex>
#include <unordered_map>

#include "internal/base/crypto.h"
#include "internal/shared/fleet/http.h"
#include "internal/shared/services/services.h"

namespace pellmora::coord {

const base::Error ErrTokenRejected = base::NewError("app token rejected");

namespace {

using SysTime = std::chrono::system_clock::time_point;

// A user stored at 12:00:00 is served without a request until 12:01:00, and until 12:10:00 only if
// asking the service fails. A refusal is repeated from the cache for 15 seconds.
constexpr auto kFresh = std::chrono::seconds(60);
constexpr auto kStale = std::chrono::minutes(10);
constexpr auto kRefused = std::chrono::seconds(15);
// A threshold for cleaning up, not a cap: entries still in use stay, so the cache can grow past
// it.
constexpr size_t kSweepAbove = 10000;

struct Cached {
  User user;
  base::Error err;  // empty or ErrTokenRejected
  SysTime expires;
  SysTime stale;
};

class CorvynIdentity final : public Identity {
 public:
  CorvynIdentity(std::string url, std::shared_ptr<https::Client> client, WallClock clock)
      : url_(std::move(url)), client_(std::move(client)), clock_(std::move(clock)) {}

  base::Result<User> Verify(const base::Context& ctx, std::string_view token) override {
    // Keyed by digest, so the cache does not hold the tokens themselves.
    const std::string key = base::Sha256Bytes(token);
    const SysTime now = clock_();
    std::optional<Cached> found;
    {
      // Held for the lookup only, not during the request, so a slow service does not block other
      // callers. Two simultaneous misses on one token both ask, and the later Store wins.
      std::lock_guard lock(mu_);
      auto it = cache_.find(key);
      if (it != cache_.end()) {
        if (now < it->second.expires) {
          if (it->second.err) return it->second.err;
          return it->second.user;
        }
        // Copied because another thread may replace or erase the entry once the lock is released.
        found = it->second;
      }
      if (cache_.size() > kSweepAbove) {
        std::erase_if(cache_, [&](const auto& e) {
          return e.second.expires <= now && e.second.stale <= now;
        });
      }
    }
    User user;
    base::Error err = fleet::Do(ctx, *client_, "GET", url_, token, fleet::kNoBody, &user);
    if (err) {
      if (const auto* p = base::As<fleet::Problem>(err);
          p && (p->status == 401 || p->status == 403)) {
        // Replaces any earlier good entry, so a token refused now cannot fall back on its stale
        // user during a later outage.
        Store(key, Cached{User{}, ErrTokenRejected, now + kRefused, now + kStale});
        return ErrTokenRejected;
      }
      // The error check matters: a cached refusal also has a stale time but holds only an empty
      // User. Nothing is stored here, so the next call asks the service again.
      if (found && !found->err && now < found->stale) return found->user;
      return err;
    }
    // Neither cached nor covered by the stale user.
    if (user.public_id.empty()) return base::NewError("identity response lacks public_id");
    Store(key, Cached{user, base::Error(), now + kFresh, now + kStale});
    return user;
  }

 private:
  void Store(const std::string& key, Cached entry) {
    std::lock_guard lock(mu_);
    cache_[key] = std::move(entry);
  }

  const std::string url_;
  std::shared_ptr<https::Client> client_;
  WallClock clock_;
  std::mutex mu_;
  std::unordered_map<std::string, Cached> cache_;
};

class DevIdentity final : public Identity {
 public:
  DevIdentity(std::map<std::string, User> users, std::shared_ptr<Identity> next)
      : users_(std::move(users)), next_(std::move(next)) {}

  base::Result<User> Verify(const base::Context& ctx, std::string_view token) override {
    for (const auto& [key, user] : users_) {
      // A configured key under 32 bytes never matches, even when the token equals it.
      if (key.size() < 32 || key.size() != token.size()) continue;
      if (base::ConstantTimeEqual(key, token)) return user;
    }
    if (!next_) return ErrTokenRejected;
    return next_->Verify(ctx, token);
  }

 private:
  const std::map<std::string, User> users_;
  std::shared_ptr<Identity> next_;
};

}  // namespace

base::Result<std::string> CorvynMeURL(std::string_view base_url, std::string_view me_path) {
  std::string base(base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  // A base made only of slashes is empty by now and gets the default too.
  if (base.empty()) base = std::string(services::kAccountURL);
  const base::Error bad = base::NewError("identity.base_url must be an https URL");
  auto parsed = boost::urls::parse_uri(base);
  if (!parsed || parsed->host().empty()) return bad;
  std::string scheme(parsed->scheme());
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // host_address drops the brackets of an IPv6 literal, so [::1] compares equal to ::1.
  const std::string host = parsed->host_address();
  const bool loopback = host == "127.0.0.1" || host == "localhost" || host == "::1";
  // The token travels with the request, so unencrypted http is limited to this machine.
  if (scheme != "https" && !(scheme == "http" && loopback)) return bad;
  if (!me_path.empty() && me_path.front() != '/') {
    return base::NewError("identity.me_path must begin with \"/\"");
  }
  // The base has lost its trailing slashes and a given path starts with one, so "/v1/" and "/me"
  // join as "/v1/me".
  return base + std::string(me_path.empty() ? kDefaultMePath : me_path);
}

base::Result<std::shared_ptr<Identity>> NewCorvynIdentity(std::string_view base_url,
                                                          std::string_view me_path,
                                                          CorvynOptions options) {
  auto url = CorvynMeURL(base_url, me_path);
  if (!url.ok()) return url.error();
  https::ClientOptions copts;
  copts.timeout = std::chrono::seconds(10);
  copts.proxy_from_environment = true;
  copts.ca_pem = options.ca_pem;
  auto client = https::Client::New(std::move(copts));
  if (!client.ok()) return client.error();
  WallClock clock = options.clock ? options.clock : [] { return std::chrono::system_clock::now(); };
  return std::shared_ptr<Identity>(
      std::make_shared<CorvynIdentity>(std::move(*url), std::move(*client), std::move(clock)));
}

// A null next makes the table the only source: tokens not in it are rejected.
std::shared_ptr<Identity> NewDevIdentity(std::map<std::string, User> users,
                                         std::shared_ptr<Identity> next) {
  return std::make_shared<DevIdentity>(std::move(users), std::move(next));
}

}  // namespace pellmora::coord

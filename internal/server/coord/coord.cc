/*
 * Sends accounts to relay nodes with short-lived signed tickets, choosing by the load that the
 * relays report. HandleHeartbeat fills nodes_; Assign chooses from it through Pick, which records
 * the ticket as pending until a heartbeat, its expiry or a new request of the same account removes
 * it. nodes_ and the pending maps are guarded by mu_: the private helpers that touch them expect
 * the caller to hold it, and the handlers write their answers after releasing it. Close orders of
 * the administration routes wait on the node and travel back in the answer to its heartbeat.
 */
#include "internal/server/coord/coord.h"

#include <arpa/inet.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cstdio>
#include <span>
#include <unordered_set>

#include "internal/base/abandon.h"
#include "internal/base/crypto.h"
#include "internal/base/hostport.h"
#include "internal/base/json.h"
#include "internal/base/lookup.h"
#include "internal/server/coord/answers.h"
#include "internal/shared/fleet/http.h"
#include "internal/shared/fleet/pin.h"
#include "internal/shared/ticket/ticket.h"

namespace pellmora::coord {

namespace {

using SysTime = std::chrono::system_clock::time_point;
using std::chrono::seconds;

// Body limits in bytes that Handler gives to the router: 64 KiB for ordinary routes and 8 << 20 =
// 8388608 (8 MiB) for heartbeats, which carry the node's rooms and redeemed tickets.
constexpr int64_t kSmallBody = 65536;
constexpr int64_t kHeartbeatBody = 8 << 20;
// Bound on the close orders waiting on one node.
constexpr size_t kMaxCloseQueue = 256;

// Shared by the three 429 answers in CheckUser and HandleSession.
const char kRateLimitedTitle[] = "请求过于频繁，请稍后再试";

// 16 to 512 printable ASCII characters other than the space.
bool PlausibleToken(std::string_view t) {
  if (t.size() < 16 || t.size() > 512) return false;
  // The range 33 to 126 leaves out the space (32), control characters and DEL (127). Bytes above
  // 127 fail whether char is signed or not.
  return std::all_of(t.begin(), t.end(), [](char c) { return c >= 33 && c <= 126; });
}

// An IPv4 address, also in its IPv4-mapped IPv6 form.
bool IsIPv4(const std::string& s) {
  // Sixteen bytes hold either form; inet_pton writes 4 for AF_INET and 16 for AF_INET6.
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return true;
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    static const unsigned char kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::equal(kPrefix, kPrefix + 12, buf);
  }
  return false;
}

// The system's lookup of a listen host, as the HTTPS server makes it: the first address found.
base::Result<std::string> SystemLookup(const std::string& host) {
  auto addresses = base::SystemLookup(host);
  if (!addresses.ok()) return addresses.error();
  // front() below needs at least one entry, so an empty result becomes an error.
  if (addresses->empty()) return base::NewError("no address");
  return addresses->front();
}

// Only parses the text and makes no lookup; the error_code overload reports a host name through ec
// instead of throwing.
bool IsIPLiteral(const std::string& host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  return !ec;
}

// Checks a decoded report before it can touch nodes_. The first failing check decides the message,
// which HandleHeartbeat puts into its 400 answer.
base::Error ValidReport(const fleet::NodeReport& r) {
  if (base::Error err = fleet::CheckNodeID(r.node)) return err;
  auto hp = base::SplitHostPort(r.address);
  if (!hp.ok() || hp->host.empty() || hp->port.empty()) {
    return base::NewError("invalid advertised address");
  }
  if (auto fp = fleet::ParseFingerprint(r.fingerprint); !fp.ok()) return fp.error();
  if (r.ips.empty() || r.ips.size() > 64) return base::NewError("1..64 public IPs required");
  // The list may be absent altogether, which HandleHeartbeat treats differently from an empty one.
  if (r.redeemed && r.redeemed->size() > 4096) return base::NewError("too many redeemed tickets");
  for (const auto& ip : r.ips) {
    if (!IsIPv4(ip.public_ip)) return base::NewError("invalid public IP");
  }
  return {};
}

// Compares the parsed values rather than the text. A fingerprint that does not parse equals
// nothing, not even itself.
bool SameFingerprint(const std::string& a, const std::string& b) {
  auto x = fleet::ParseFingerprint(a);
  auto y = fleet::ParseFingerprint(b);
  return x.ok() && y.ok() && *x == *y;
}

std::string BearerOf(const https::ServerRequest& r) {
  return fleet::Bearer(r.headers().Get("Authorization"));
}

// want_digest must be in the form Sha256Bytes returns, as New stores it. Comparing digests keeps
// both sides the same length whatever the length of the token.
bool SecretMatches(const std::string& want_digest, const std::string& token) {
  return base::ConstantTimeEqual(want_digest, base::Sha256Bytes(token));
}

}  // namespace

// Counts in fixed windows shared by all keys. The call that finds the window over clears every
// count and starts the next one, so the map holds only keys seen in the current window.
bool Limiter::Allow(const std::string& key, SysTime now) {
  std::lock_guard lock(mu_);
  if (now - start_ >= window_) {
    counts_.clear();
    start_ = now;
  }
  // The call is counted before the comparison, refused calls included: with a limit of 30 the 30th
  // call passes and the 31st does not.
  return ++counts_[key] <= limit_;
}

// Checks cfg and fills in defaults in place, so later code can use the limits and lifetimes
// without testing for 0. signing_key is written only when every check has passed.
base::Error ApplyConfig(Config& cfg, std::string* signing_key) {
  auto key = ticket::ParsePrivateKey(cfg.ticket_private_key);
  if (!key.ok()) return key.error();
  // A 64-byte key carries its public half; one that does not belong to the seed would sign
  // tickets that no relay accepts.
  auto pair = base::Ed25519FromSeed(std::string_view(*key).substr(0, 32));
  // Building the pair again from the first 32 bytes must give the same private key.
  if (!pair.ok() || pair->private_key != *key) {
    return base::NewError("ticket_private_key does not match its seed");
  }
  if (cfg.relay_secret.size() < 32) {
    return base::NewError("relay_secret must contain at least 32 characters");
  }
  // Below zero every account would be refused as having too many sessions.
  if (cfg.max_sessions_per_user < 0) {
    return base::NewError("max_sessions_per_user must not be negative (0 means 1)");
  }
  if (cfg.max_sessions_per_user == 0) cfg.max_sessions_per_user = 1;
  // The default is set before the upper bound is tested: 0 becomes 60, 120 passes and 121 is
  // refused.
  if (cfg.ticket_ttl <= 0) cfg.ticket_ttl = 60;
  if (cfg.ticket_ttl > 120) return base::NewError("ticket_ttl must not exceed 120 seconds");
  if (cfg.node_ttl <= 0) cfg.node_ttl = 20;
  *signing_key = std::move(*key);
  return {};
}

// Takes cfg by value, so the defaults ApplyConfig fills in stay in this copy. Beyond those checks
// it only parses the account service URL and the listen address; it opens no certificate file and
// no socket.
base::Error CheckConfig(Config cfg) {
  std::string key;
  if (base::Error err = ApplyConfig(cfg, &key)) return err;
  if (auto url = CorvynMeURL(cfg.identity.base_url, cfg.identity.me_path); !url.ok()) {
    return url.error();
  }
  std::string host;
  uint16_t port = 0;
  const std::string listen = cfg.listen.empty() ? std::string(kDefaultListen) : cfg.listen;
  return https::ParseListenAddress(listen, &host, &port);
}

// Uses the given identity, or builds the account service check from cfg when it is null.
// Everything derived from cfg has to be made before cfg is moved into the server.
base::Result<std::unique_ptr<Server>> Server::New(Config cfg, std::shared_ptr<Identity> identity,
                                                  std::optional<base::Logger> logger) {
  std::string key;
  if (base::Error err = ApplyConfig(cfg, &key)) return err;

  std::unique_ptr<Server> s(new Server());
  s->log_ = logger ? *logger : base::Logger::Text(stderr);
  if (!identity) {
    auto corvyn = NewCorvynIdentity(cfg.identity.base_url, cfg.identity.me_path);
    if (!corvyn.ok()) return corvyn.error();
    identity = *corvyn;
  }
  // The static users wrap whichever identity was chosen above, a caller's own included.
  if (!cfg.dev_users.empty()) identity = NewDevIdentity(cfg.dev_users, std::move(identity));
  s->identity_ = std::move(identity);
  s->signing_key_ = std::move(key);
  s->relay_secret_digest_ = base::Sha256Bytes(cfg.relay_secret);
  s->cfg_ = std::move(cfg);
  // Three separate allowances per 60 s: session requests by client address, token checks by client
  // address, and session requests by account. A session request draws on all three as it gets
  // further.
  s->limiter_ = std::make_unique<Limiter>(240, seconds(60));
  s->lookups_ = std::make_unique<Limiter>(240, seconds(60));
  s->per_user_ = std::make_unique<Limiter>(30, seconds(60));
  s->clock_ = [] { return std::chrono::system_clock::now(); };
  s->lookup_ = SystemLookup;
  return s;
}

// The routes keep a plain pointer to this server, which therefore has to outlive the returned
// router.
https::Router Server::Handler() {
  https::Router r;
  auto bind = [this](void (Server::*fn)(https::ServerRequest&, https::ResponseWriter&)) {
    return [this, fn](https::ServerRequest& req, https::ResponseWriter& w) { (this->*fn)(req, w); };
  };
  r.Handle("POST", "/v1/session", kSmallBody, bind(&Server::HandleSession));
  r.Handle("GET", "/v1/me", kSmallBody, bind(&Server::HandleMe));
  r.Handle("POST", "/v1/relay/heartbeat", kHeartbeatBody, bind(&Server::HandleHeartbeat));
  r.Handle("GET", "/v1/status", kSmallBody, bind(&Server::HandleStatus));
  r.Handle("GET", "/v1/admin/rooms", kSmallBody, bind(&Server::HandleAdminRooms));
  r.Handle("POST", "/v1/admin/rooms/close", kSmallBody, bind(&Server::HandleAdminClose));
  r.Handle("GET", "/healthz", -1, [](https::ServerRequest&, https::ResponseWriter& w) {
    w.headers().Set("Content-Type", "text/plain; charset=utf-8");
    w.Write("ok\n");
  });
  return r;
}

// Serves until ctx is stopped. A failure to load, resolve or listen is returned as an error; a
// stop, even during the start, returns success.
base::Error Server::ListenAndServe(const base::Context& ctx) {
  auto kp = https::LoadKeyPair(cfg_.cert_file, cfg_.key_file);
  if (!kp.ok()) return kp.error();
  // Copied now because the key pair is moved into opts.tls before the fingerprint is logged.
  const std::string leaf = kp->leaf_der;
  const std::string listen = cfg_.listen.empty() ? std::string(kDefaultListen) : cfg_.listen;
  std::string host;
  uint16_t port = 0;
  if (base::Error err = https::ParseListenAddress(listen, &host, &port)) return err;
  https::ServerOptions opts;
  opts.listen = listen;
  // An empty host or a literal address needs no lookup. The closure holds copies of lookup_ and
  // host, since an abandoned lookup can outlast this call.
  if (!host.empty() && !IsIPLiteral(host)) {
    // The name lookup may wait; a stop asked meanwhile ends the start at once and leaves only the
    // lookup behind. The listener is made here, so nothing serves for a coordinator that is gone.
    auto ip = base::RunAbandonable<std::string>(
        ctx, [lookup = lookup_, host]() -> base::Result<std::string> { return lookup(host); });
    if (!ip.ok()) {
      // After a stop the lookup's error is only a consequence of the stop and is not reported.
      return ctx.Done() ? base::Error() : base::Errorf("listen tcp %s: %w", listen, ip.error());
    }
    // An IPv6 address needs brackets to keep its colons apart from the port: "::1" with port 40001
    // becomes "[::1]:40001".
    opts.listen =
        (ip->find(':') == std::string::npos ? *ip : "[" + *ip + "]") + ":" + std::to_string(port);
  }
  if (ctx.Done()) return {};
  opts.tls = std::move(*kp);
  opts.header_timeout = seconds(10);
  opts.read_timeout = seconds(20);
  opts.write_timeout = seconds(30);
  opts.idle_timeout = seconds(90);
  // Running requests get the rest of the 5 s stop budget; the margin covers ending the ones
  // still running and closing their connections.
  opts.shutdown_grace = std::chrono::milliseconds(4500);
  // The callback holds its own copy of the logger instead of a pointer to this server.
  base::Logger log = log_;
  opts.error_log = [log](const std::string& line) { log.Warn(line); };
  auto server = https::Server::Listen(std::move(opts), Handler());
  if (!server.ok()) return server.error();
  log_.Info(
      "coordinator listening",
      {{"address", (*server)->Address()},
       {"certificate_sha256", fleet::CertFingerprint(std::span<const uint8_t>(
                                  reinterpret_cast<const uint8_t*>(leaf.data()), leaf.size()))}});
  // Blocks here while the server answers requests; Shutdown follows once ctx is stopped.
  ctx.Wait();
  (*server)->Shutdown();
  return {};
}

// Finds the account behind the request's bearer token. When it returns nullopt the problem answer
// is already written, so the caller must return without writing anything more.
std::optional<User> Server::CheckUser(https::ServerRequest& r, https::ResponseWriter& w) {
  const std::string token = BearerOf(r);
  if (token.empty()) {
    fleet::WriteProblem(w, 401, "invalid_token", "请先登录 corvyn 账号");
    return std::nullopt;
  }
  // A request without a token has left above and uses none of the allowance; a malformed token
  // does use it, as this comes before the format check.
  if (!lookups_->Allow(https::HostOf(r.remote_addr()), clock_())) {
    w.headers().Set("Retry-After", "30");
    fleet::WriteProblem(w, 429, "rate_limited", kRateLimitedTitle);
    return std::nullopt;
  }
  if (!PlausibleToken(token)) {
    fleet::WriteProblem(w, 401, "invalid_token", "登录已失效，请重新登录");
    return std::nullopt;
  }
  // The timeout derives from the request's context, so the account service can hold up a request
  // for 10 s at most.
  auto [ctx, cancel] = base::WithTimeout(r.context(), seconds(10));
  auto user = identity_->Verify(ctx, token);
  cancel();
  if (!user.ok()) {
    // Only an explicit rejection tells the client to sign in again. Other failures, a timeout
    // included, become 502, as they say nothing about the token.
    if (base::Is(user.error(), ErrTokenRejected)) {
      fleet::WriteProblem(w, 401, "invalid_token", "登录已失效，请重新登录");
    } else {
      log_.Warn("identity check failed", {{"error", user.error()}});
      fleet::WriteProblem(w, 502, "identity_unavailable", "账号服务暂时不可用，请稍后再试");
    }
    return std::nullopt;
  }
  if (user->disabled) {
    fleet::WriteProblem(w, 403, "account_disabled", "账号已停用");
    return std::nullopt;
  }
  return std::move(*user);
}

void Server::HandleMe(https::ServerRequest& r, https::ResponseWriter& w) {
  auto user = CheckUser(r, w);
  if (user) fleet::WriteJSON(w, 200, *user);
}

void Server::HandleSession(https::ServerRequest& r, https::ResponseWriter& w) {
  // Checked by address before the token, so requests over the limit cause no account lookup.
  if (!limiter_->Allow(https::HostOf(r.remote_addr()), clock_())) {
    w.headers().Set("Retry-After", "30");
    fleet::WriteProblem(w, 429, "rate_limited", kRateLimitedTitle);
    return;
  }
  auto user = CheckUser(r, w);
  if (!user) return;
  // Keyed by account, so requests from several addresses share one allowance. This has to follow
  // CheckUser, which supplies public_id.
  if (!per_user_->Allow(user->public_id, clock_())) {
    w.headers().Set("Retry-After", "20");
    fleet::WriteProblem(w, 429, "rate_limited", kRateLimitedTitle);
    return;
  }
  fleet::SessionRequest want;
  // content_length is optional: only a declared length of 0 skips the read, while an unknown
  // length is still read.
  if (r.content_length() != std::optional<uint64_t>(0)) {
    auto body = r.ReadBody();
    if (body.ok()) {
      // Whatever could be read is used; a broken body just asks for nothing in particular.
      (void)base::DecodeJson(*body, &want, base::JsonDecodeOptions{.first_value_only = true});
    }
  }
  auto a = Assign(*user, want);
  if (!a.ok()) {
    // Pick reports refusals as fleet::Problem with their own status and texts. Errors of any other
    // type come from making the ticket id or signing, and become 500.
    if (const auto* p = base::As<fleet::Problem>(a.error())) {
      if (p->status == 409 || p->status == 503) w.headers().Set("Retry-After", "5");
      fleet::WriteProblem(w, p->status, p->code, p->title);
    } else {
      log_.Warn("ticket signing failed", {{"error", a.error()}});
      fleet::WriteProblem(w, 500, "internal", "分配中转失败");
    }
    return;
  }
  log_.Info("session assigned",
            {{"user", user->public_id}, {"node", a->node}, {"public_ip", a->public_ip}});
  fleet::WriteJSON(w, 200, *a);
}

// The limit is inclusive: with node_ttl 20, a heartbeat exactly 20 s old still counts.
bool Server::Fresh(const Node& n, SysTime now) const {
  return now - n.seen <= seconds(cfg_.node_ttl);
}

// A node can be fresh yet closed to new sessions by reporting max_sessions 0. Pick relies on this
// test before it divides by max_sessions.
bool Server::Online(const Node& n, SysTime now) const {
  return Fresh(n, now) && n.report.max_sessions > 0;
}

// Walks issued_by_expiry_ from its earliest entry and stops at the first ticket still valid, so
// the cost follows the number of expired tickets. A ticket expiring exactly now is removed.
void Server::ExpirePending(SysTime now) {
  while (!issued_by_expiry_.empty() && issued_by_expiry_.begin()->first <= now) {
    // The id is copied because RemovePending erases this map entry and goes on using the id.
    RemovePending(std::string(issued_by_expiry_.begin()->second));
  }
}

// Enters one ticket in issued_ and its four indexes, which RemovePending must undo together. The
// caller holds mu_, and the account must have no other pending ticket, as issued_by_user_ keeps
// one id per account.
void Server::AddPending(const std::string& id, Issued t) {
  issued_by_expiry_.emplace(t.expires, id);
  issued_by_user_[t.user] = id;
  ++pending_by_node_[t.node];
  ++pending_by_addr_[t.node + "\n" + t.ip];
  // Has to come last: the lines above still read t.
  issued_[id] = std::move(t);
}

// Takes the ticket out of issued_ and every index. An unknown id changes nothing, so ids that have
// already expired may be passed.
void Server::RemovePending(const std::string& id) {
  auto it = issued_.find(id);
  if (it == issued_.end()) return;
  const Issued& t = it->second;
  // Several tickets can share one expiry time, so the range is searched for this id.
  auto [lo, hi] = issued_by_expiry_.equal_range(t.expires);
  for (auto e = lo; e != hi; ++e) {
    if (e->second == id) {
      issued_by_expiry_.erase(e);
      break;
    }
  }
  if (auto u = issued_by_user_.find(t.user); u != issued_by_user_.end() && u->second == id) {
    issued_by_user_.erase(u);
  }
  // Counters that reach 0 are erased, so the maps hold only nodes and addresses with pending
  // tickets.
  if (--pending_by_node_[t.node] == 0) pending_by_node_.erase(t.node);
  const std::string addr = t.node + "\n" + t.ip;
  if (--pending_by_addr_[addr] == 0) pending_by_addr_.erase(addr);
  // t refers into this entry, so it is erased after its last use.
  issued_.erase(it);
}

// Replaces the account's pending ticket, if any, with a new one. mu_ is held from the expiry to
// the new entry, so two requests cannot both take a node's last place.
base::Result<fleet::Assignment> Server::Assign(const User& user,
                                               const fleet::SessionRequest& want) {
  const SysTime now = clock_();
  std::lock_guard lock(mu_);
  ExpirePending(now);
  std::string sticky;
  if (auto it = issued_by_user_.find(user.public_id); it != issued_by_user_.end()) {
    const std::string id = it->second;
    // The node of the earlier ticket is preferred. That ticket is removed before Pick runs, so it
    // counts neither against the account's limit nor as load on the node.
    sticky = issued_.at(id).node;
    RemovePending(id);
  }
  auto a = Pick(user, want, sticky, now);
  // With the preferred node full or offline, the search is repeated over all nodes. Other
  // refusals, such as too_many_sessions, would come out the same and are returned at once.
  if (!a.ok() && !sticky.empty()) {
    if (const auto* p = base::As<fleet::Problem>(a.error()); p && p->code == "no_capacity") {
      a = Pick(user, want, "", now);
    }
  }
  return a;
}

// Checks the account's limit, finds the least loaded address and signs a ticket for it. The caller
// holds mu_ throughout, which also keeps the pointer to the chosen node valid. A non-empty sticky
// restricts the search to that node.
base::Result<fleet::Assignment> Server::Pick(const User& user, const fleet::SessionRequest& want,
                                             const std::string& sticky, SysTime now) {
  // Looks up without operator[], which would add a zero entry for each key asked.
  auto count = [](const std::unordered_map<std::string, int>& m, const std::string& key) {
    auto it = m.find(key);
    return it == m.end() ? 0 : it->second;
  };
  int account = issued_by_user_.count(user.public_id) ? 1 : 0;
  for (const auto& [id, n] : nodes_) {
    // Fresh rather than Online: a node that takes no new sessions may still run some for this
    // account.
    if (!Fresh(n, now)) continue;
    if (auto it = n.report.users.find(user.public_id); it != n.report.users.end()) {
      account += it->second;
    }
  }
  int limit = cfg_.max_sessions_per_user;
  // A negative configured rate counts as 0, no limit.
  int64_t rate_kbps = std::max<int64_t>(cfg_.rate_kbps, 0);
  if (user.entitlements) {
    // Each override applies on its own from 1 upwards. Over a configured limit of 1, an
    // entitlement of 3 gives 3, while 0 leaves 1 in force.
    if (user.entitlements->max_sessions >= 1) limit = user.entitlements->max_sessions;
    if (user.entitlements->rate_kbps >= 1) rate_kbps = user.entitlements->rate_kbps;
  }
  // The session asked for would come on top: with a limit of 2, an account with 1 session passes
  // and one with 2 is refused.
  if (account >= limit) {
    return fleet::Problem(
               409, "too_many_sessions",
               base::Sprintf("每个账号同时只能开 %d 个房间，请先停止其他设备上的转发", limit))
        .Err();
  }

  struct Choice {
    const Node* node = nullptr;
    std::string ip;
    double score = 0;
    int load = 0;
  } best;
  for (const auto& [id, n] : nodes_) {
    if (!Online(n, now)) continue;
    const auto& rep = n.report;
    // A node that reports no region matches any wanted region.
    if (!want.region.empty() && !rep.region.empty() && rep.region != want.region) continue;
    if (!sticky.empty() && id != sticky) continue;
    // Pending tickets count as sessions, so a burst of requests between two heartbeats is spread
    // out instead of landing on one node.
    const int node_load = rep.sessions + count(pending_by_node_, id);
    if (node_load >= rep.max_sessions) continue;
    // The share of capacity in use: 3 sessions and 1 pending ticket with max_sessions 10 give 0.4,
    // which loses to a larger node at 30 of 100, or 0.3.
    const double node_score = static_cast<double>(node_load) / rep.max_sessions;
    for (const auto& ip : rep.ips) {
      if (ip.free_ports < 2) continue;
      double score = node_score;
      int load = ip.sessions;
      if (!pending_by_addr_.empty()) load += count(pending_by_addr_, id + "\n" + ip.public_ip);
      // The address asked for by node and IP gets -1, below the 0 of an idle node, and so wins. It
      // is a preference only: the region, sticky, capacity and port tests above apply first.
      if (!want.node.empty() && !want.public_ip.empty() && want.node == id &&
          want.public_ip == ip.public_ip) {
        score = -1;
        load = -1;
      }
      // The lower node score wins; equal scores, as for addresses of one node, are decided by the
      // load of the address. On a full tie the first one met stays.
      if (!best.node || score < best.score || (score == best.score && load < best.load)) {
        best = Choice{&n, ip.public_ip, score, load};
      }
    }
  }
  if (!best.node) {
    return fleet::Problem(503, "no_capacity", "暂无可用中转节点，请稍后再试").Err();
  }

  const SysTime expiry = now + seconds(cfg_.ticket_ttl);
  auto jti = ticket::NewID();
  if (!jti.ok()) return jti.error();
  ticket::Claims claims;
  claims.sub = user.public_id;
  claims.name = user.display_name;
  claims.node = best.node->report.node;
  claims.ip = best.ip;
  // The cast drops fractions of a second, so the signed time can be slightly earlier than the
  // expiry kept in the pending entry.
  claims.exp = std::chrono::duration_cast<seconds>(expiry.time_since_epoch()).count();
  claims.jti = *jti;
  claims.lim = limit;
  // From kilobits to bytes per second: 8000 becomes 1000000. 0 stays 0.
  claims.rate = rate_kbps * 1000 / 8;
  auto text = ticket::Sign(signing_key_, claims);
  if (!text.ok()) return text.error();
  // Recorded only after signing has succeeded, so a failure above leaves no pending entry behind.
  AddPending(*jti, Issued{user.public_id, claims.node, best.ip, expiry});

  fleet::Assignment a;
  a.node = claims.node;
  a.region = best.node->report.region;
  a.address = best.node->report.address;
  a.fingerprint = best.node->report.fingerprint;
  a.public_ip = best.ip;
  a.ticket = std::move(*text);
  a.expires_at = fleet::FormatTime(expiry);
  a.plan = user.plan;
  a.rate_kbps = rate_kbps;
  return a;
}

// Returns the rooms the node is to close now and keeps the orders not yet confirmed. n.report must
// already be the new report. An order for a listed room is handed out with each heartbeat until
// the room is gone; one for a room not listed is handed out once and then forgotten.
std::vector<std::string> Server::TakeCloses(Node& n) {
  std::vector<std::string> hand;
  if (n.close.empty()) return hand;
  std::unordered_set<std::string_view> listed;
  // The views point into n.report.rooms, which must not change while listed is in use.
  for (const auto& room : n.report.rooms) listed.insert(room.id);
  std::vector<CloseOrder> keep;
  for (CloseOrder& o : n.close) {
    const bool open = listed.count(o.room) > 0;
    // Handed before and no longer listed: the room has closed.
    if (o.handed && !open) continue;
    hand.push_back(o.room);
    // A room still listed keeps its order until a report shows it gone, so an answer lost on
    // its way is made good by the next heartbeat; the relay takes a repeat for a closed room
    // as done.
    if (open) keep.push_back({std::move(o.room), true});
  }
  n.close = std::move(keep);
  return hand;
}

// Takes a relay's report: checks the secret, then the report, then updates the node and its
// pending tickets under mu_. The response is written after the lock is released, so a slow relay
// does not hold up other requests.
void Server::HandleHeartbeat(https::ServerRequest& r, https::ResponseWriter& w) {
  if (!SecretMatches(relay_secret_digest_, BearerOf(r))) {
    fleet::WriteProblem(w, 401, "invalid_relay_secret", "relay secret mismatch");
    return;
  }
  auto body = r.ReadBody();
  fleet::NodeReport rep;
  if (!body.ok() ||
      base::DecodeJson(*body, &rep, base::JsonDecodeOptions{.first_value_only = true})) {
    fleet::WriteProblem(w, 400, "bad_report", "invalid report");
    return;
  }
  if (auto err = ValidReport(rep)) {
    fleet::WriteProblem(w, 400, "bad_report", err.Message());
    return;
  }
  const SysTime now = clock_();
  // Carries the decision out of the locked block to the switch that writes the answer.
  enum class Outcome { kAccepted, kRegistryFull, kConflict } outcome = Outcome::kAccepted;
  std::vector<std::string> close;
  {
    std::lock_guard lock(mu_);
    auto it = nodes_.find(rep.node);
    const bool known = it != nodes_.end();
    // The bound applies to new ids only; a node already in the registry keeps reporting when it is
    // full.
    if (!known && nodes_.size() >= kMaxNodes) {
      outcome = Outcome::kRegistryFull;
      // Logged at most once a minute, however many unknown relays keep trying.
      if (now - registry_full_logged_ >= std::chrono::minutes(1)) {
        registry_full_logged_ = now;
        log_.Warn("relay registry full",
                  {{"node", rep.node}, {"limit", static_cast<int64_t>(kMaxNodes)}});
      }
    } else if (known && Online(it->second, now) &&
               (it->second.report.address != rep.address ||
                !SameFingerprint(it->second.report.fingerprint, rep.fingerprint))) {
      // Another relay claiming an online node's id would take over its players.
      outcome = Outcome::kConflict;
    } else {
      // Reached by new nodes, by known ones with the same address and certificate, and by a
      // changed address or certificate once the old entry is no longer online.
      if (!known) {
        it = nodes_.emplace(rep.node, Node{}).first;
        log_.Info("relay registered", {{"node", rep.node},
                                       {"address", rep.address},
                                       {"ips", static_cast<int64_t>(rep.ips.size())}});
      }
      ExpirePending(now);
      // Redeemed tickets leave the pending counts in the same locked step that stores the new
      // session counts, so Pick never sees the one without the other. An empty list clears
      // nothing; with no list at all, every pending ticket of a known node is dropped.
      if (rep.redeemed) {
        for (const auto& id : *rep.redeemed) {
          auto t = issued_.find(id);
          // A relay can clear only tickets issued for its own node id; unknown or expired ids are
          // passed over.
          if (t != issued_.end() && t->second.node == rep.node) RemovePending(id);
        }
      } else if (known) {
        // Ids are collected first because RemovePending erases from issued_, which would
        // invalidate the loop's iterator.
        std::vector<std::string> drop;
        for (const auto& [id, t] : issued_) {
          if (t.node == rep.node) drop.push_back(id);
        }
        for (const auto& id : drop) RemovePending(id);
      }
      Node& n = it->second;
      n.report = std::move(rep);
      n.seen = now;
      // Has to follow the new report, as TakeCloses compares the orders with the rooms it lists.
      close = TakeCloses(n);
    }
  }
  switch (outcome) {
    case Outcome::kRegistryFull:
      fleet::WriteProblem(w, 503, "registry_full", "relay registry full");
      return;
    case Outcome::kConflict:
      fleet::WriteProblem(w, 409, "node_conflict",
                          "node id is online with another address or certificate");
      return;
    case Outcome::kAccepted:
      break;
  }
  // The usual heartbeat has nothing to hand back and gets 204 without a body.
  if (close.empty()) {
    w.WriteHeader(204);
    return;
  }
  fleet::WriteJSON(w, 200, fleet::HeartbeatReply{std::move(close)});
}

// Copies what it needs under mu_ and writes the JSON after releasing it. Offline nodes stay in the
// list, with the figures of their last report.
void Server::HandleStatus(https::ServerRequest&, https::ResponseWriter& w) {
  const SysTime now = clock_();
  StatusAnswer out;
  {
    std::lock_guard lock(mu_);
    out.nodes.reserve(nodes_.size());
    for (const auto& [id, n] : nodes_) {
      out.nodes.push_back(StatusNode{id, n.report.region, Online(n, now), n.report.sessions,
                                     n.report.max_sessions, static_cast<int>(n.report.ips.size())});
    }
  }
  fleet::WriteJSON(w, 200, out);
}

// Guards the administration routes. On false the answer is already written and the handler must
// return.
bool Server::Admin(https::ServerRequest& r, https::ResponseWriter& w) {
  // Without a configured token the routes answer with a plain 404, as if they did not exist. This
  // comes before the comparison, since an absent bearer token would equal an empty admin_token.
  if (cfg_.admin_token.empty()) {
    w.headers().Set("Content-Type", "text/plain; charset=utf-8");
    w.headers().Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(404);
    w.Write("404 page not found\n");
    return false;
  }
  if (base::ConstantTimeEqual(base::Sha256Bytes(cfg_.admin_token),
                              base::Sha256Bytes(BearerOf(r)))) {
    return true;
  }
  fleet::WriteProblem(w, 401, "invalid_admin_token", "admin token mismatch");
  return false;
}

void Server::HandleAdminRooms(https::ServerRequest& r, https::ResponseWriter& w) {
  if (!Admin(r, w)) return;
  const SysTime now = clock_();
  AdminAnswer out;
  {
    std::lock_guard lock(mu_);
    // Expired tickets are removed first, so pending_tickets does not count them.
    ExpirePending(now);
    for (const auto& [id, n] : nodes_) {
      AdminNode a;
      a.node = id;
      a.region = n.report.region;
      a.address = n.report.address;
      a.online = Online(n, now);
      a.seen = fleet::FormatTime(n.seen);
      a.sessions = n.report.sessions;
      a.max_sessions = n.report.max_sessions;
      a.port_min = n.report.port_min;
      a.port_max = n.report.port_max;
      a.ips = n.report.ips;
      a.rooms = n.report.rooms;
      // A node without pending tickets has no entry in this map, which reads as 0.
      auto p = pending_by_node_.find(id);
      a.pending_tickets = p == pending_by_node_.end() ? 0 : p->second;
      out.nodes.push_back(std::move(a));
    }
  }
  fleet::WriteJSON(w, 200, out);
}

// Orders wait in the node's close list until its next accepted heartbeat, where TakeCloses hands
// them out. The room is not checked against the last report, so an order may name a room the
// coordinator has not seen yet.
void Server::HandleAdminClose(https::ServerRequest& r, https::ResponseWriter& w) {
  if (!Admin(r, w)) return;
  CloseRequest req;
  auto body = r.ReadBody();
  if (!body.ok() ||
      base::DecodeJson(*body, &req, base::JsonDecodeOptions{.first_value_only = true}) ||
      req.node.empty() || req.room.empty() || req.room.size() > 64) {
    fleet::WriteProblem(w, 400, "bad_request", "node and room are required");
    return;
  }
  // Carried out of the locked block, so that the answer and the log line are written without
  // holding mu_.
  bool known = false;
  {
    std::lock_guard lock(mu_);
    auto it = nodes_.find(req.node);
    if (it != nodes_.end()) {
      known = true;
      if (it->second.close.size() < kMaxCloseQueue) it->second.close.push_back({req.room});
    }
  }
  if (!known) {
    fleet::WriteProblem(w, 404, "unknown_node", "unknown node");
    return;
  }
  log_.Info("room close requested", {{"node", req.node}, {"room", req.room}});
  // 202 rather than 200, because closing a room is left to the relay and has not happened yet.
  w.WriteHeader(202);
}

}  // namespace pellmora::coord

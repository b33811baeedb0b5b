/*
 * Exercises the coordinator from outside, through HTTPS requests on loopback, and checks its
 * configuration rules by direct calls. A fixture wires a server to a table of fake accounts, a log
 * held in memory and a clock moved by hand, so expiry and rate windows need no waiting. Relays
 * exist only through heartbeats, so a test that wants a session first posts a report and then
 * reads the assignment, the ticket's claims or the admin listing. The last group runs the blocking
 * serve call on a thread of its own and stops it through its context, with a stalled account
 * service or an unanswered host lookup.
 */
#include "internal/server/coord/coord.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <span>
#include <thread>

#include "internal/base/crypto.h"
#include "internal/base/json.h"
#include "internal/https/client.h"
#include "internal/shared/fleet/http.h"
#include "internal/shared/fleet/pin.h"
#include "internal/shared/ticket/ticket.h"
#include "testing/fakeaccount/fakeaccount.h"
#include "testing/fakeaccount/testcert.h"

namespace pellmora::coord {
namespace {

using namespace std::chrono_literals;
using SysTime = std::chrono::system_clock::time_point;

// Forty characters, above the 32 that New demands of a relay secret.
const std::string kSecret(40, 's');
const std::string kAdmin = "admin-token-0123456789";
// Sixty hex digits and four more make the 64 that heartbeat validation requires; the letter
// matters too, since a later test sends it in upper case.
const std::string kFp(64, 'a');

// Tokens map to accounts; "bad…" tokens are refused, "down…" tokens fail.
class TableIdentity : public Identity {
 public:
  base::Result<User> Verify(const base::Context&, std::string_view token) override {
    // Counted before any token is judged, so a test can tell a refusal made by the coordinator
    // itself (count unchanged) from one that came out of Verify.
    ++calls;
    std::string t(token);
    // rfind with position 0 matches only at the start of the string, so this is a prefix test.
    if (t.rfind("bad", 0) == 0) return ErrTokenRejected;
    if (t.rfind("down", 0) == 0) return base::NewError("service down");
    User u;
    // The account is the part before the first dash: "u1-0123456789abcdef" and
    // "u1-lim2-0123456789abcdef" are both account u1, which lets one account appear with different
    // entitlements. A token without a dash is the account name as a whole.
    u.public_id = t.substr(0, t.find('-'));
    u.display_name = "name-" + u.public_id;
    // A disabled account still verifies successfully; turning it into a 403 is left to the
    // coordinator.
    u.disabled = t.rfind("off", 0) == 0;
    // The first value is the session limit and the second the rate in kbps; the zero leaves that
    // one to the coordinator's own setting.
    if (t.find("-lim2") != std::string::npos) u.entitlements = Entitlements{2, 0};
    if (t.find("-rate") != std::string::npos) u.entitlements = Entitlements{0, 800};
    return u;
  }
  // Atomic because request handlers raise it on the server's threads while the test thread reads
  // it.
  std::atomic<int> calls{0};
};

// Records the messages logged.
class MemorySink : public base::LogSink {
 public:
  // Flattens a record to "message key=value ...", keeping string attributes only, so a test can
  // search for text such as "error=service down". Attributes of other types leave no trace in the
  // line.
  void Write(const base::Record& r) override {
    std::string line(r.msg);
    for (const auto& a : *r.attrs) {
      if (auto* s = std::get_if<std::string>(&a.value)) line += " " + a.key + "=" + *s;
    }
    std::lock_guard lock(mu);
    lines.push_back(line);
  }
  // Returns a copy made under the lock, so a caller can walk it while server threads go on
  // logging.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// A ticket key pair: the private half in the text form the configuration takes, the public half
// for verifying tickets as a relay would.
struct Ticketing {
  Ticketing() {
    auto pair = base::Ed25519GenerateKey();
    public_key = pair->public_key;
    // The first 32 bytes of the private key are the Ed25519 seed, and the seed alone is an
    // accepted form of the key. The configuration test covers the full 64-byte form.
    private_text = ticket::EncodeKey(pair->private_key.substr(0, 32));
  }
  std::string public_key, private_text;
};

// Built once per process, so a ticket signed under any BaseConfig verifies with the same public
// key.
const Ticketing& Keys() {
  static const Ticketing keys;
  return keys;
}

// A configuration New accepts as it stands, so a test changes only the field it is about. The
// admin token is optional, but without it the admin routes answer 404.
Config BaseConfig() {
  Config cfg;
  cfg.ticket_private_key = Keys().private_text;
  cfg.relay_secret = kSecret;
  cfg.admin_token = kAdmin;
  return cfg;
}

// A valid report for a node with one public address and 100 free ports. Tests alter single fields
// of it; max 0 stands for a node that is leaving.
fleet::NodeReport Report(std::string node, int sessions, int max,
                         std::vector<fleet::IPLoad> ips = {{"203.0.113.1", 0, 100}}) {
  fleet::NodeReport r;
  r.node = std::move(node);
  r.address = "relay-" + r.node + ".example:40000";
  r.fingerprint = kFp;
  r.max_sessions = max;
  r.sessions = sessions;
  r.ips = std::move(ips);
  // An empty list, not an absent one: a report without the list makes the coordinator drop the
  // node's pending tickets, which would disturb tests that count them.
  r.redeemed = std::vector<std::string>{};
  return r;
}

// A coordinator behind a real HTTPS listener, with a client that trusts its certificate. Each
// instance has its own registry, rate counters and clock, so tests and cases that build a new one
// cannot affect each other.
class Coord {
 public:
  explicit Coord(Config cfg = BaseConfig()) {
    auto s = Server::New(std::move(cfg), identity, base::Logger(sink, base::Level::kInfo));
    EXPECT_TRUE(s.ok()) << s.error().Message();
    server = std::move(*s);
    // The clock reads the fixture's atomic on every call, so a test moves time by storing to now
    // while the server runs. The lambda holds this, so the fixture must stay where it was built.
    server->SetClock([this] { return now.load(); });
    https::ServerOptions opts;
    // Port 0 lets the system choose a free port; Url reads the chosen one back from the listener.
    opts.listen = "127.0.0.1:0";
    opts.tls = *https::ParseKeyPair(Cert().cert_pem, Cert().key_pem);
    http = std::move(*https::Server::Listen(std::move(opts), server->Handler()));
    https::ClientOptions copts;
    copts.ca_pem = Cert().cert_pem;
    client = *https::Client::New(copts);
  }

  // One certificate for the whole process. It is also what ServingConfig writes to disk, so
  // clients trust either kind of server with the same PEM.
  static const pellmora::testing::TestCert& Cert() {
    static const auto cert = pellmora::testing::MakeCert();
    return cert;
  }

  std::string Url(const std::string& path) const {
    return "https://localhost:" + http->Address().substr(http->Address().rfind(':') + 1) + path;
  }

  // Sends one request and waits for the answer. An empty token sends no Authorization header at
  // all. A body that is absent differs from an empty one: only a given body, even "", sets
  // has_body.
  https::Response Call(const std::string& method, const std::string& path,
                       const std::string& token = "", std::optional<std::string> body = {}) {
    https::Request req;
    req.method = method;
    req.url = Url(path);
    if (!token.empty()) req.headers.Set("Authorization", "Bearer " + token);
    if (body) {
      req.body = *body;
      req.has_body = true;
    }
    auto res = client->Do(base::Context::Background(), req);
    EXPECT_TRUE(res.ok()) << res.error().Message();
    // A transport failure has already been recorded by the check above; the default response lets
    // the caller run on instead of dereferencing an error.
    return res.ok() ? *res : https::Response{};
  }

  // The relay secret travels as the bearer token, in the same header that carries account and
  // admin tokens on other routes.
  https::Response Heartbeat(const fleet::NodeReport& r, const std::string& secret = kSecret) {
    return Call("POST", "/v1/relay/heartbeat", secret, base::EncodeJson(r));
  }

  https::Response Session(const std::string& token, const fleet::SessionRequest& want = {}) {
    return Call("POST", "/v1/session", token, base::EncodeJson(want));
  }

  fleet::Assignment Assigned(const https::Response& res) {
    fleet::Assignment a;
    EXPECT_EQ(res.status, 200) << res.body;
    // DecodeJson returns an error value that tests true on failure, hence EXPECT_FALSE for
    // success.
    EXPECT_FALSE(base::DecodeJson(res.body, &a));
    return a;
  }

  std::shared_ptr<TableIdentity> identity = std::make_shared<TableIdentity>();
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  // The starting time is 2027-01-15T08:00:00Z, which the admin listing test expects as the node's
  // "seen" text. Declared before server, so it outlives the clock lambda that reads it.
  std::atomic<SysTime> now{SysTime(std::chrono::seconds(1'800'000'000))};
  std::unique_ptr<Server> server;
  // Declared after server, so it is destroyed first: the router made by Handler must not be used
  // once the server is gone.
  std::unique_ptr<https::Server> http;
  std::shared_ptr<https::Client> client;
};

// Decodes an error answer and checks what every problem body must satisfy: its content type, and a
// status field equal to the HTTP status.
fleet::Problem ProblemOf(const https::Response& res) {
  fleet::Problem p;
  EXPECT_EQ(res.headers.Get("Content-Type"), "application/problem+json") << res.body;
  EXPECT_FALSE(base::DecodeJson(res.body, &p)) << res.body;
  EXPECT_EQ(p.status, res.status);
  return p;
}

TEST(CoordNewTest, ConfigurationChecks) {
  // Despite its name this is the whole 64-byte private key, seed followed by public key; the "key
  // 64 ok" case encodes it unchanged.
  auto seed = base::Ed25519GenerateKey()->private_key;
  // The seed of one key with the public half of another: the right length, so only the comparison
  // of the two halves can refuse it.
  std::string mismatched = seed.substr(0, 32) + base::Ed25519GenerateKey()->public_key;
  struct Case {
    std::string name;
    std::function<void(Config&)> edit;
    std::string want;
    // Refused only by the start: New leaves the listen address to ListenAndServe.
    bool at_start = false;
  } cases[] = {
      {"ok", [](Config&) {}, ""},
      {"ttl 121", [](Config& c) { c.ticket_ttl = 121; }, "ticket_ttl must not exceed 120 seconds"},
      {"ttl 120", [](Config& c) { c.ticket_ttl = 120; }, ""},
      {"secret 31", [](Config& c) { c.relay_secret = std::string(31, 'x'); },
       "relay_secret must contain at least 32 characters"},
      {"key not base64", [](Config& c) { c.ticket_private_key = "!!"; },
       "ticket private key must be base64"},
      {"key 64 mismatched",
       [&](Config& c) { c.ticket_private_key = ticket::EncodeKey(mismatched); },
       "ticket_private_key does not match its seed"},
      {"key 64 ok", [&](Config& c) { c.ticket_private_key = ticket::EncodeKey(seed); }, ""},
      {"identity http", [](Config& c) { c.identity.base_url = "http://id.example.com"; },
       "identity.base_url must be an https URL"},
      {"identity path", [](Config& c) { c.identity.me_path = "me"; },
       "identity.me_path must begin with \"/\""},
      {"sessions -1", [](Config& c) { c.max_sessions_per_user = -1; },
       "max_sessions_per_user must not be negative (0 means 1)"},
      {"sessions 0", [](Config& c) { c.max_sessions_per_user = 0; }, ""},
      {"listen port with a sign", [](Config& c) { c.listen = ":+80"; },
       "listen tcp :+80: invalid port", true},
      {"listen port after a blank", [](Config& c) { c.listen = ": 80"; },
       "listen tcp : 80: invalid port", true},
      {"listen IPv6 host without brackets", [](Config& c) { c.listen = "::1:40002"; },
       "listen tcp: address \"::1:40002\": too many colons in address", true},
      {"listen port minus zero", [](Config& c) { c.listen = "127.0.0.1:-0"; },
       "listen tcp 127.0.0.1:-0: invalid port", true},
      {"listen without port", [](Config& c) { c.listen = "abc"; },
       "listen tcp abc: missing port in address", true},
      {"listen any free port", [](Config& c) { c.listen = "127.0.0.1:0"; }, ""},
      {"listen every address", [](Config& c) { c.listen = ":40001"; }, ""},
      {"listen IPv6 host in brackets", [](Config& c) { c.listen = "[::1]:40002"; }, ""},
      {"listen host name not looked up", [](Config& c) { c.listen = "coord.invalid:40001"; }, ""},
  };
  // Limits are tried on both sides where it matters: a lifetime of 120 passes and 121 fails.
  // Listen address faults carry at_start, so New must accept them while CheckConfig reports them.
  for (const auto& c : cases) {
    Config cfg = BaseConfig();
    c.edit(cfg);
    // The null identity makes New build the account client from cfg.identity; with a ready one the
    // base_url and me_path cases would not be reached.
    auto s = Server::New(cfg, nullptr, base::Logger());
    EXPECT_EQ(s.ok() ? "" : s.error().Message(), c.at_start ? "" : c.want) << c.name;
    // What the provisioning command checks is what New and the start refuse.
    EXPECT_EQ(CheckConfig(cfg).Message(), c.want) << c.name;
  }
}

TEST(CoordRoutesTest, SmallEndpointsAndRouterAnswers) {
  Coord c;
  auto health = c.Call("GET", "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok\n");
  auto status = c.Call("GET", "/v1/status");
  EXPECT_EQ(status.status, 200);
  // An empty registry still gives an empty array, so readers of the status need no special case
  // for a missing field.
  EXPECT_EQ(status.body, "{\"nodes\":[]}\n");
  EXPECT_EQ(status.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(status.headers.Get("Cache-Control"), "no-store");
  auto me405 = c.Call("POST", "/v1/me", "", std::string());
  EXPECT_EQ(me405.status, 405);
  // A route registered for GET serves HEAD as well, and the 405 answer lists both.
  EXPECT_EQ(me405.headers.Get("Allow"), "GET, HEAD");
  auto unknown = c.Call("GET", "/v1/nothing");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "404 page not found\n");
  EXPECT_EQ(c.Call("HEAD", "/v1/status").body, "");
}

TEST(CoordRoutesTest, AccountCheck) {
  Coord c;
  struct Case {
    std::string token;
    int status;
    std::string code, title;
    bool asks_service;
  } cases[] = {
      {"", 401, "invalid_token", "请先登录 corvyn 账号", false},
      {"u1-short-15ch..", 401, "invalid_token", "登录已失效，请重新登录", false},
      {"u1-has a space-0123", 401, "invalid_token", "登录已失效，请重新登录", false},
      {"u1-非ascii-0123456789", 401, "invalid_token", "登录已失效，请重新登录", false},
      {"bad-0123456789abcdef", 401, "invalid_token", "登录已失效，请重新登录", true},
      {"down-0123456789abcdef", 502, "identity_unavailable", "账号服务暂时不可用，请稍后再试",
       true},
      {"off-0123456789abcdef", 403, "account_disabled", "账号已停用", true},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.token);
    // All cases share one coordinator, so the calls made for this token are the difference from
    // here. The first four tokens (missing, 15 characters long, with a space, with non-ASCII
    // letters) must be refused on form alone, without asking the account service.
    int before = c.identity->calls;
    auto res = c.Call("GET", "/v1/me", cs.token);
    ASSERT_EQ(res.status, cs.status);
    auto p = ProblemOf(res);
    EXPECT_EQ(p.code, cs.code);
    EXPECT_EQ(p.title, cs.title);
    EXPECT_EQ(c.identity->calls - before, cs.asks_service ? 1 : 0);
  }
  auto ok = c.Call("GET", "/v1/me", "u1-0123456789abcdef");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"public_id\":\"u1\",\"display_name\":\"name-u1\"}\n");
  EXPECT_EQ(ok.headers.Get("Cache-Control"), "no-store");
  bool warned = false;
  // The cause of the 502 goes to the log; the client sees only the general title checked above.
  for (const auto& l : c.sink->Lines()) warned |= l == "identity check failed error=service down";
  EXPECT_TRUE(warned);
}

TEST(CoordRoutesTest, Limiters) {
  {
    // Account checks per client address: short tokens count too.
    Coord c;
    // The clock stands still, so all 240 requests fall into one window. The next is refused even
    // though its token is good, because the count is by client address and not by account.
    for (int i = 0; i < 240; ++i) ASSERT_EQ(c.Call("GET", "/v1/me", "short").status, 401);
    auto over = c.Call("GET", "/v1/me", "u1-0123456789abcdef");
    EXPECT_EQ(over.status, 429);
    EXPECT_EQ(over.headers.Get("Retry-After"), "30");
    EXPECT_EQ(ProblemOf(over).title, "请求过于频繁，请稍后再试");
    // A full window later counting starts afresh, and the token that was just refused is accepted.
    c.now = c.now.load() + 60s;
    EXPECT_EQ(c.Call("GET", "/v1/me", "u1-0123456789abcdef").status, 200);
  }
  {
    // Session requests per client address, counted before the token is looked at.
    Coord c;
    for (int i = 0; i < 240; ++i) ASSERT_EQ(c.Call("POST", "/v1/session", "", "").status, 401);
    auto over = c.Call("POST", "/v1/session", "", "");
    EXPECT_EQ(over.status, 429);
    EXPECT_EQ(over.headers.Get("Retry-After"), "30");
  }
  {
    // Session requests per account.
    Coord c;
    c.Heartbeat(Report("a", 0, 100));
    // One account may hold only one room here, yet 30 requests in a row succeed: a repeat replaces
    // the account's unredeemed ticket instead of adding to it. The 31st fails on the rate limit,
    // not on the session limit.
    for (int i = 0; i < 30; ++i) ASSERT_EQ(c.Session("u1-0123456789abcdef").status, 200);
    auto over = c.Session("u1-0123456789abcdef");
    EXPECT_EQ(over.status, 429);
    EXPECT_EQ(over.headers.Get("Retry-After"), "20");
    EXPECT_EQ(ProblemOf(over).code, "rate_limited");
    // Another account at the same client address still gets through, so this limit is kept per
    // account. The address has used 32 of its 240 requests by now.
    EXPECT_EQ(c.Session("u2-0123456789abcdef").status, 200);
  }
}

TEST(CoordAssignTest, PicksByLoad) {
  using IPs = std::vector<fleet::IPLoad>;
  // Load is the ratio of sessions to the maximum: 3/10 = 0.3 loses to 1/5 = 0.2, and equal ratios
  // go to the lower id. Within a node the address with fewer sessions wins, but an idle one with a
  // single free port loses to one with 5 sessions and 2 free ports. A wish counts only when it
  // names both node and address; then b is chosen at 8/10 although a is empty.
  struct Case {
    std::string name;
    std::vector<fleet::NodeReport> reports;
    fleet::SessionRequest want;
    std::string node, ip;  // empty node: 503 no_capacity
  } cases[] = {
      {"equal load, lower id", {Report("b", 0, 10), Report("a", 0, 10)}, {}, "a", "203.0.113.1"},
      {"lower ratio wins", {Report("a", 3, 10), Report("b", 1, 5)}, {}, "b", "203.0.113.1"},
      {"address with less load",
       {Report("a", 2, 10, IPs{{"198.51.100.1", 2, 50}, {"198.51.100.2", 0, 50}})},
       {},
       "a",
       "198.51.100.2"},
      {"one free port is never enough",
       {Report("a", 0, 10, IPs{{"198.51.100.1", 0, 1}, {"198.51.100.2", 5, 2}})},
       {},
       "a",
       "198.51.100.2"},
      {"wanted node and address win",
       {Report("a", 0, 10), Report("b", 8, 10, IPs{{"198.51.100.7", 8, 2}})},
       {"", "b", "198.51.100.7"},
       "b",
       "198.51.100.7"},
      {"wanted node alone is ignored",
       {Report("a", 0, 10), Report("b", 8, 10, IPs{{"198.51.100.7", 8, 2}})},
       {"", "b", ""},
       "a",
       "203.0.113.1"},
      {"full node", {Report("a", 10, 10)}, {}, "", ""},
      {"leaving node", {Report("a", 0, 0)}, {}, "", ""},
  };
  for (auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    // A new coordinator per case, so that the registry holds only the nodes of that row.
    Coord c;
    for (const auto& r : cs.reports) ASSERT_EQ(c.Heartbeat(r).status, 204);
    auto res = c.Session("u1-0123456789abcdef", cs.want);
    if (cs.node.empty()) {
      EXPECT_EQ(res.status, 503);
      // Having no capacity is treated as temporary, so the answer tells the client when to try
      // again.
      EXPECT_EQ(res.headers.Get("Retry-After"), "5");
      auto p = ProblemOf(res);
      EXPECT_EQ(p.code, "no_capacity");
      EXPECT_EQ(p.title, "暂无可用中转节点，请稍后再试");
      continue;
    }
    auto a = c.Assigned(res);
    EXPECT_EQ(a.node, cs.node);
    EXPECT_EQ(a.public_ip, cs.ip);
  }
}

TEST(CoordAssignTest, RegionsAndOnlineRule) {
  Coord c;
  // Three nodes: a labelled eu, b without a region and c labelled us. Both a and c are empty while
  // b is half full, so load alone would not choose b.
  auto eu = Report("a", 0, 10);
  eu.region = "eu";
  auto any = Report("b", 5, 10);
  auto us = Report("c", 0, 10);
  us.region = "us";
  for (const auto& r : {eu, any, us}) ASSERT_EQ(c.Heartbeat(r).status, 204);
  // a is just as empty and has the lower id, so only the region can lead to c. The requests use
  // different accounts, which keeps an earlier ticket from influencing the pick.
  EXPECT_EQ(c.Assigned(c.Session("u1-0123456789abcdef", {"us", "", ""})).node, "c");
  EXPECT_EQ(c.Assigned(c.Session("u2-0123456789abcdef", {"eu", "", ""})).node, "a");
  // After node_ttl without heartbeat only b is fresh again; the region asks for a node labelled
  // otherwise, so b (no region) takes it.
  c.now = c.now.load() + 21s;
  ASSERT_EQ(c.Heartbeat(any).status, 204);
  EXPECT_EQ(c.Assigned(c.Session("u3-0123456789abcdef", {"us", "", ""})).node, "b");
  // Nodes that stopped reporting remain listed with online false, in order of id. The region field
  // is left out for b, which has none.
  auto status = c.Call("GET", "/v1/status");
  EXPECT_EQ(status.body,
            "{\"nodes\":[{\"node\":\"a\",\"region\":\"eu\",\"online\":false,\"sessions\":0,"
            "\"max_sessions\":10,\"ips\":1},{\"node\":\"b\",\"online\":true,\"sessions\":5,"
            "\"max_sessions\":10,\"ips\":1},{\"node\":\"c\",\"region\":\"us\",\"online\":false,"
            "\"sessions\":0,\"max_sessions\":10,\"ips\":1}]}\n");
}

TEST(CoordAssignTest, SessionLimitAndTicket) {
  Coord c;
  auto r = Report("a", 1, 10);
  // The relay reports one running session of u1. With the default limit of one, that alone refuses
  // the request; no ticket is pending yet.
  r.users = {{"u1", 1}};
  ASSERT_EQ(c.Heartbeat(r).status, 204);
  auto refused = c.Session("u1-0123456789abcdef");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.headers.Get("Retry-After"), "5");
  auto p = ProblemOf(refused);
  EXPECT_EQ(p.code, "too_many_sessions");
  EXPECT_EQ(p.title, "每个账号同时只能开 1 个房间，请先停止其他设备上的转发");

  // An entitlement of 2 lifts the limit; the ticket carries it and the account's rate.
  auto a = c.Assigned(c.Session("u1-lim2-0123456789abcdef"));
  EXPECT_EQ(a.address, "relay-a.example:40000");
  EXPECT_EQ(a.fingerprint, kFp);
  auto expires = fleet::ParseTime(a.expires_at);
  ASSERT_TRUE(expires.ok());
  // The configuration sets no ticket_ttl, so the default lifetime of 60 seconds applies.
  EXPECT_EQ(*expires, c.now.load() + 60s);
  // Verified at the fixture's time, since the ticket's expiry was computed from that clock and not
  // from the system's.
  auto claims = ticket::Verify(Keys().public_key, a.ticket, c.now);
  ASSERT_TRUE(claims.ok()) << claims.error().Message();
  EXPECT_EQ(claims->sub, "u1");
  EXPECT_EQ(claims->name, "name-u1");
  EXPECT_EQ(claims->node, "a");
  EXPECT_EQ(claims->ip, "203.0.113.1");
  EXPECT_EQ(claims->lim, 2);
  EXPECT_EQ(claims->rate, 0);
  // The claim counts whole seconds since the epoch and names the same instant as expires_at.
  EXPECT_EQ(claims->exp,
            std::chrono::duration_cast<std::chrono::seconds>(expires->time_since_epoch()).count());

  auto rated = c.Assigned(c.Session("u9-rate-0123456789abcdef"));
  EXPECT_EQ(rated.rate_kbps, 800);
  // The answer states the rate in kilobits and the ticket in bytes per second: 800 * 1000 / 8 =
  // 100000.
  EXPECT_EQ(ticket::Verify(Keys().public_key, rated.ticket, c.now)->rate, 100000);
}

TEST(CoordAssignTest, TicketLifetimeRateAndFractions) {
  Config cfg = BaseConfig();
  // A lifetime that is not positive falls back to the default of 60 seconds instead of producing
  // tickets that have already expired.
  cfg.ticket_ttl = -5;
  cfg.rate_kbps = -100;  // a negative default means no limit
  Coord c(cfg);
  // Three quarters of a second past a whole second, to show how each form of the expiry treats
  // fractions.
  c.now = SysTime(std::chrono::milliseconds(1'800'000'000'750));
  ASSERT_EQ(c.Heartbeat(Report("a", 0, 10)).status, 204);
  auto a = c.Assigned(c.Session("u1-0123456789abcdef"));
  // expires_at keeps the fraction: 1800000000.750 plus 60 is 1800000060.750.
  EXPECT_EQ(*fleet::ParseTime(a.expires_at), c.now.load() + 60s);
  EXPECT_EQ(a.rate_kbps, 0);
  auto claims = ticket::Verify(Keys().public_key, a.ticket, c.now);
  ASSERT_TRUE(claims.ok());
  // The claim drops the fraction, so the ticket ends up to a second earlier than expires_at says,
  // not later.
  EXPECT_EQ(claims->exp, 1'800'000'060);
  EXPECT_EQ(claims->rate, 0);
}

TEST(CoordAssignTest, RepeatedRequestsStickToTheWithdrawnTicketsNode) {
  Coord c;
  // Room for only two sessions, so that a later report of 2 of 2 fills the node.
  ASSERT_EQ(c.Heartbeat(Report("a", 0, 2)).status, 204);
  ASSERT_EQ(c.Heartbeat(Report("b", 0, 10)).status, 204);
  // b is emptier (0/10 vs a after one pending ticket), but u1's first ticket went to a.
  auto first = c.Assigned(c.Session("u1-0123456789abcdef", {"", "a", "203.0.113.1"}));
  ASSERT_EQ(first.node, "a");
  EXPECT_EQ(c.Assigned(c.Session("u1-0123456789abcdef")).node, "a");
  // a fills up; the next repeat goes elsewhere instead of failing.
  ASSERT_EQ(c.Heartbeat(Report("a", 2, 2)).status, 204);
  // Staying with the earlier node is a preference, not a condition: a stands at 2/2 and cannot
  // take the session, so the ordinary choice by load gives b.
  EXPECT_EQ(c.Assigned(c.Session("u1-0123456789abcdef")).node, "b");
}

TEST(CoordHeartbeatTest, RefusalsAndValidation) {
  Coord c;
  auto bad_secret = c.Heartbeat(Report("a", 0, 10), "wrong");
  EXPECT_EQ(bad_secret.status, 401);
  EXPECT_EQ(ProblemOf(bad_secret).code, "invalid_relay_secret");
  EXPECT_EQ(ProblemOf(bad_secret).title, "relay secret mismatch");
  // The body "{}" would fail validation with 400; getting 401 shows that the secret is checked
  // before the report is read.
  EXPECT_EQ(c.Call("POST", "/v1/relay/heartbeat", "", "{}").status, 401);

  // Starts from a valid report and applies one edit, so the title in the answer can come only from
  // that edit.
  auto with = [](std::function<void(fleet::NodeReport&)> f) {
    auto r = Report("a", 0, 10);
    f(r);
    return base::EncodeJson(r);
  };
  struct Case {
    std::string body, title;
  } cases[] = {
      {"not json", "invalid report"},
      {"{\"node\":5}", "invalid report"},
      {with([](auto& r) { r.node = ""; }), "invalid node id"},
      {with([](auto& r) { r.node = std::string(65, 'n'); }), "invalid node id"},
      {with([](auto& r) { r.node = "a/b"; }), "invalid node id"},
      {with([](auto& r) { r.address = "relay.example"; }), "invalid advertised address"},
      {with([](auto& r) { r.address = ":40000"; }), "invalid advertised address"},
      {with([](auto& r) { r.fingerprint = "abc"; }),
       "certificate fingerprint must be 64 hex digits"},
      {with([](auto& r) { r.ips.clear(); }), "1..64 public IPs required"},
      {with([](auto& r) {
         r.ips.assign(65, fleet::IPLoad{"203.0.113.1", 0, 9});
       }),
       "1..64 public IPs required"},
      {with([](auto& r) { r.redeemed = std::vector<std::string>(4097, "t"); }),
       "too many redeemed tickets"},
      {with([](auto& r) { r.ips[0].public_ip = "2001:db8::1"; }), "invalid public IP"},
  };
  for (const auto& cs : cases) {
    auto res = c.Call("POST", "/v1/relay/heartbeat", kSecret, cs.body);
    EXPECT_EQ(res.status, 400) << cs.title;
    auto p = ProblemOf(res);
    EXPECT_EQ(p.code, "bad_report");
    EXPECT_EQ(p.title, cs.title);
  }
  // A plain IPv6 public address is refused above, but an IPv4 address in its mapped IPv6 form is
  // accepted. The advertised address may be IPv6 when the host is in brackets.
  auto mapped = Report("m", 0, 10, {{"::ffff:203.0.113.9", 0, 9}});
  mapped.address = "[2001:db8::5]:40000";
  EXPECT_EQ(c.Heartbeat(mapped).status, 204);
}

TEST(CoordHeartbeatTest, OnlineNodeCannotBeTakenOver) {
  Coord c;
  ASSERT_EQ(c.Heartbeat(Report("a", 0, 10)).status, 204);
  auto moved = Report("a", 0, 10);
  // The same id with another address looks like a second relay. While the first is online,
  // accepting the report would send players to the wrong place.
  moved.address = "elsewhere.example:40000";
  auto res = c.Heartbeat(moved);
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(ProblemOf(res).code, "node_conflict");
  auto upper = Report("a", 1, 10);
  // Hex digits compare without regard to case, so this is still the same certificate and no
  // conflict.
  upper.fingerprint = std::string(64, 'A');
  EXPECT_EQ(c.Heartbeat(upper).status, 204);
  // Once the node has left (max_sessions 0) a new relay may take the id.
  ASSERT_EQ(c.Heartbeat(Report("a", 0, 0)).status, 204);
  EXPECT_EQ(c.Heartbeat(moved).status, 204);
}

TEST(CoordHeartbeatTest, RedeemedTicketsAndCloseQueue) {
  Coord c;
  ASSERT_EQ(c.Heartbeat(Report("a", 0, 10)).status, 204);
  // b reports 5/10, so while a stays at 0/10 or 1/10 the tickets below go to a.
  ASSERT_EQ(c.Heartbeat(Report("b", 5, 10)).status, 204);
  auto t1 = c.Assigned(c.Session("u1-0123456789abcdef"));
  ASSERT_EQ(t1.node, "a");
  // The ticket's id is a claim inside the signed ticket; a relay reports this id when the ticket
  // is used.
  auto jti = ticket::Verify(Keys().public_key, t1.ticket, c.now)->jti;
  // Reads a node's pending count from the admin listing; -1 means the node is not listed, which
  // keeps that apart from a count of zero.
  auto pending = [&](const std::string& node) {
    auto res = c.Call("GET", "/v1/admin/rooms", kAdmin);
    boost::json::value v = *base::ParseJson(res.body);
    for (const auto& n : v.at("nodes").as_array()) {
      if (n.at("node").as_string() == node) return n.at("pending_tickets").as_int64();
    }
    return int64_t{-1};
  };
  EXPECT_EQ(pending("a"), 1);
  // Reported by another node: stays pending.
  auto rb = Report("b", 5, 10);
  // The id is real but was issued for a, so b's word must not release it.
  rb.redeemed = std::vector<std::string>{jti};
  ASSERT_EQ(c.Heartbeat(rb).status, 204);
  EXPECT_EQ(pending("a"), 1);
  auto ra = Report("a", 1, 10);
  ra.redeemed = std::vector<std::string>{jti};
  ASSERT_EQ(c.Heartbeat(ra).status, 204);
  EXPECT_EQ(pending("a"), 0);
  // A report without any redeemed list drops the node's pending tickets.
  c.Assigned(c.Session("u2-0123456789abcdef"));
  EXPECT_EQ(pending("a"), 1);
  auto none = Report("a", 1, 10);
  // Removes the list itself, unlike Report's empty one, which says that nothing was redeemed and
  // leaves tickets pending.
  none.redeemed.reset();
  ASSERT_EQ(c.Heartbeat(none).status, 204);
  EXPECT_EQ(pending("a"), 0);
  // Expiry also ends a pending ticket.
  c.Assigned(c.Session("u3-0123456789abcdef"));
  EXPECT_EQ(pending("a"), 1);
  // Exactly the ticket's lifetime: a ticket ends at its expiry instant, not after it. The node has
  // also gone without a heartbeat for 60 seconds, yet it stays listed and can still be given close
  // requests.
  c.now = c.now.load() + 60s;
  EXPECT_EQ(pending("a"), 0);

  // Close requests ride on the next heartbeat answer once.
  for (auto room : {"r1", "r2"}) {
    EXPECT_EQ(c.Call("POST", "/v1/admin/rooms/close", kAdmin,
                     std::string("{\"node\":\"a\",\"room\":\"") + room + "\"}")
                  .status,
              202);
  }
  auto reply = c.Heartbeat(Report("a", 1, 10));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "{\"close\":[\"r1\",\"r2\"]}\n");
  // The previous report listed neither room, so both requests were finished with once handed and
  // the answer is empty again.
  EXPECT_EQ(c.Heartbeat(Report("a", 1, 10)).status, 204);
}

// A close stays queued while the node's reports list its room, so an answer lost on its way to
// the relay is made good by the next heartbeat; a room the reports do not list is handed once.
TEST(CoordHeartbeatTest, CloseQueueKeepsListedRoomsUntilTheyAreGone) {
  std::vector<std::string> full;  // as many rooms as the queue holds
  for (int i = 0; i < 256; ++i) full.push_back("q" + std::to_string(i));
  // One heartbeat: the close requests made before it, the rooms its report lists and the ids
  // its answer must hand (none: 204).
  struct Beat {
    // Heartbeats of a case build on each other. For "asked again once handed, then gone": the
    // first hands r1 and keeps it because it is listed; then r1 is asked again and no longer
    // listed, so the old entry is dropped and the new one handed once; the third hands nothing.
    std::vector<std::string> asked, listed, handed;
  };
  struct Case {
    std::string name;
    std::vector<Beat> beats;
  } cases[] = {
      {"an answer lost while the room is listed is handed again",
       {{{"r1"}, {"r1"}, {"r1"}}, {{}, {"r1"}, {"r1"}}, {{}, {}, {}}}},
      {"a handed room no longer listed is dropped", {{{"r1"}, {"r1"}, {"r1"}}, {{}, {}, {}}}},
      {"a room never listed is handed once", {{{"r1", "r2"}, {}, {"r1", "r2"}}, {{}, {"r1"}, {}}}},
      {"listed and unlisted rooms in queued order",
       {{{"x", "open", "y"}, {"open"}, {"x", "open", "y"}},
        {{}, {"open"}, {"open"}},
        {{}, {}, {}}}},
      {"the same room asked twice", {{{"r1", "r1"}, {"r1"}, {"r1", "r1"}}, {{}, {}, {}}}},
      {"asked again once handed, then gone",
       {{{"r1"}, {"r1"}, {"r1"}}, {{"r1"}, {}, {"r1"}}, {{}, {}, {}}}},
      {"kept rooms count toward the bound; the 257th is left out",
       {{full, full, full}, {{"late"}, full, full}, {{}, {}, {}}, {{"late"}, {}, {"late"}}}},
  };
  Coord c;
  int n = 0;
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    // Every case uses its own node id on the shared coordinator, so no queue carries over to the
    // next case.
    const std::string node = "n" + std::to_string(n++);
    // Registers the node first, because a close request for an unknown node is answered 404.
    ASSERT_EQ(c.Heartbeat(Report(node, 0, 10)).status, 204);
    int i = 0;
    for (const auto& beat : cs.beats) {
      SCOPED_TRACE("heartbeat " + std::to_string(++i));
      for (const auto& room : beat.asked) {
        // Also 202 for the request that finds 256 rooms queued: "late" is accepted but left out,
        // and is handed only after a report without rooms has emptied the queue and it is asked
        // again.
        ASSERT_EQ(c.Call("POST", "/v1/admin/rooms/close", kAdmin,
                         base::JsonText(boost::json::object{{"node", node}, {"room", room}}))
                      .status,
                  202);
      }
      // The maximum of 1000 leaves room for the 256 listed sessions, so the report stays
      // plausible.
      auto r = Report(node, static_cast<int>(beat.listed.size()), 1000);
      for (const auto& id : beat.listed) {
        fleet::Room room;
        room.id = id;
        r.rooms.push_back(room);
      }
      auto res = c.Heartbeat(r);
      EXPECT_EQ(res.status, beat.handed.empty() ? 204 : 200);
      fleet::HeartbeatReply reply;
      if (res.status == 200) {
        EXPECT_FALSE(base::DecodeJson(res.body, &reply)) << res.body;
      } else {
        EXPECT_EQ(res.body, "");
      }
      // After a 204 the reply is still default-built and its list empty, so one comparison covers
      // both kinds of answer, including the order of the rooms.
      EXPECT_EQ(reply.close, beat.handed);
    }
  }
}

TEST(CoordAdminTest, TokenRoomsAndCloseRequests) {
  {
    Config cfg = BaseConfig();
    // Without a configured token the admin routes must look like paths that do not exist, even to
    // a caller who presents a token.
    cfg.admin_token.clear();
    Coord c(cfg);
    for (auto [m, p] : {std::pair{"GET", "/v1/admin/rooms"}, {"POST", "/v1/admin/rooms/close"}}) {
      auto res = c.Call(m, p, kAdmin, std::string("{}"));
      EXPECT_EQ(res.status, 404);
      EXPECT_EQ(res.body, "404 page not found\n");
    }
  }
  Coord c;
  auto wrong = c.Call("GET", "/v1/admin/rooms", "nope");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(ProblemOf(wrong).code, "invalid_admin_token");
  EXPECT_EQ(ProblemOf(wrong).title, "admin token mismatch");
  EXPECT_EQ(c.Call("GET", "/v1/admin/rooms", kAdmin).body, "{\"nodes\":[]}\n");

  auto r = Report("a", 0, 10);
  // Port bounds are optional in a report; they are set here so that the listing below shows them.
  r.port_min = 40004;
  r.port_max = 49151;
  ASSERT_EQ(c.Heartbeat(r).status, 204);
  auto listing = c.Call("GET", "/v1/admin/rooms", kAdmin);
  EXPECT_EQ(listing.body,
            "{\"nodes\":[{\"node\":\"a\",\"address\":\"relay-a.example:40000\",\"online\":true,"
            "\"seen\":\"2027-01-15T08:00:00Z\",\"sessions\":0,\"max_sessions\":10,"
            "\"port_min\":40004,\"port_max\":49151,\"ips\":[{\"public\":\"203.0.113.1\","
            "\"sessions\":0,\"free_ports\":100}],\"rooms\":[],\"pending_tickets\":0}]}\n");

  auto close = [&](const std::string& node, const std::string& room) {
    return c.Call("POST", "/v1/admin/rooms/close", kAdmin,
                  base::JsonText(boost::json::object{{"node", node}, {"room", room}}));
  };
  // A room id may have 1 to 64 characters. The one accepted row also puts the first entry into a's
  // queue, which the count at the end of this test relies on.
  struct Case {
    std::string node, room;
    int status;
    std::string code;
  } cases[] = {
      {"a", std::string(64, 'r'), 202, ""}, {"a", std::string(65, 'r'), 400, "bad_request"},
      {"a", "", 400, "bad_request"},        {"", "r", 400, "bad_request"},
      {"zz", "r", 404, "unknown_node"},
  };
  for (const auto& cs : cases) {
    auto res = close(cs.node, cs.room);
    EXPECT_EQ(res.status, cs.status) << cs.room.size();
    if (!cs.code.empty()) {
      EXPECT_EQ(ProblemOf(res).code, cs.code);
    }
  }
  EXPECT_EQ(c.Call("POST", "/v1/admin/rooms/close", kAdmin, "not json").status, 400);
  // 255 more fill the queue to 256; the next is accepted but not queued.
  for (int i = 0; i < 256; ++i) ASSERT_EQ(close("a", "q" + std::to_string(i)).status, 202);
  fleet::HeartbeatReply reply;
  // r lists no rooms, so this single answer hands over the entire queue.
  ASSERT_FALSE(base::DecodeJson(c.Heartbeat(r).body, &reply));
  ASSERT_EQ(reply.close.size(), 256u);
  EXPECT_EQ(reply.close.front(), std::string(64, 'r'));
  // The 64-character room came first, and q0 to q254 are the 255 that fill the queue to 256; q255
  // was answered 202 but left out.
  EXPECT_EQ(reply.close.back(), "q254");
}

// A folder of this run's own, removed at exit: another suite on the machine writes the same
// file names.
const std::string& RunDir() {
  // A function's static object is built on first use and destroyed at normal exit, which is when
  // the folder is removed.
  static const struct Dir {
    Dir() {
      std::string tmpl = ::testing::TempDir() + "pellmora-coord-XXXXXX";
      // mkdtemp replaces the X characters in tmpl itself. If it fails, path stays empty, which
      // ServingConfig reports.
      if (::mkdtemp(tmpl.data()) != nullptr) path = tmpl;
    }
    ~Dir() {
      std::error_code ec;
      // The overload with an error code does not throw, as a destructor must not. The check for an
      // empty path skips the removal when no folder was made.
      if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    std::string path;
  } dir;
  return dir.path;
}

// A configuration for ListenAndServe on listen, with the test certificate's files.
Config ServingConfig(const std::string& listen) {
  const std::string& dir = RunDir();
  EXPECT_FALSE(dir.empty()) << "no folder of its own under " << ::testing::TempDir();
  // ListenAndServe loads its certificate and key from files, unlike the Coord fixture, which hands
  // over parsed PEM text.
  pellmora::testing::WriteFile(dir + "/coord-cert.pem", Coord::Cert().cert_pem);
  pellmora::testing::WriteFile(dir + "/coord-key.pem", Coord::Cert().key_pem);
  Config cfg = BaseConfig();
  cfg.listen = listen;
  cfg.cert_file = dir + "/coord-cert.pem";
  cfg.key_file = dir + "/coord-key.pem";
  return cfg;
}

TEST(CoordServeTest, ListenAndServeStopsWithinTheGraceWhileTheAccountServiceStalls) {
  auto fake = std::move(*pellmora::testing::FakeAccount::Start());
  const std::string stall = "stall-0123456789abcdef";
  fake->Set(stall, pellmora::testing::FakeAccount::Mode::kStall);
  Config cfg = ServingConfig("127.0.0.1:0");
  cfg.identity.base_url = fake->BaseURL();
  auto sink = std::make_shared<MemorySink>();
  // With no identity given, New builds the real account client for the fake service, so the
  // stalled request below is a genuine outgoing call.
  auto server = Server::New(cfg, nullptr, base::Logger(sink, base::Level::kInfo));
  ASSERT_TRUE(server.ok()) << server.error().Message();

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Starts as an error, so the check after the join passes only if ListenAndServe has returned and
  // replaced it.
  base::Error served = base::NewError("still running");
  // ctx is copied into the thread's function; served and server are used by reference, so the
  // thread must be joined before they go.
  std::thread serve([&, ctx = ctx] { served = (*server)->ListenAndServe(ctx); });
  std::string address;
  // The port is chosen at bind time and known only from the log line, so the test polls for it,
  // with at least 2 seconds of patience.
  for (int i = 0; i < 200 && address.empty(); ++i) {
    for (const auto& l : sink->Lines()) {
      auto at = l.find("address=");
      if (l.rfind("coordinator listening", 0) == 0 && at != std::string::npos) {
        address = l.substr(at + 8, l.find(' ', at) - at - 8);
        EXPECT_NE(l.find("certificate_sha256=" +
                         fleet::CertFingerprint(std::span<const uint8_t>(
                             reinterpret_cast<const uint8_t*>(Coord::Cert().der.data()),
                             Coord::Cert().der.size()))),
                  std::string::npos);
      }
    }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(address.empty());
  https::ClientOptions copts;
  copts.ca_pem = Coord::Cert().cert_pem;
  auto client = *https::Client::New(copts);
  const std::string base = "https://localhost:" + address.substr(address.rfind(':') + 1);
  https::Request health;
  health.url = base + "/healthz";
  EXPECT_EQ(client->Do(base::Context::Background(), health)->body, "ok\n");

  https::Request me;
  me.url = base + "/v1/me";
  me.headers.Set("Authorization", "Bearer " + stall);
  // Runs on its own thread because the account service does not answer; the outcome is ignored,
  // since the shutdown may cut the request off.
  std::thread caller([&] { (void)client->Do(base::Context::Background(), me); });
  while (fake->Calls(stall) == 0) std::this_thread::sleep_for(10ms);
  // Measured only once the fake has seen the call, so a request is certainly in progress when the
  // stop arrives.
  auto start = std::chrono::steady_clock::now();
  cancel();
  serve.join();
  // Five seconds is the grace for running requests; staying below it shows that the stop also ends
  // the wait for the account service.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(served) << served.Message();
  caller.join();
  fake->Shutdown();

  Config busy = cfg;
  busy.cert_file = RunDir() + "/missing.pem";
  // ctx has already ended, yet an error is expected: the certificate is loaded before the end of
  // the context can count as a normal stop.
  EXPECT_TRUE((*Server::New(busy, nullptr, base::Logger()))->ListenAndServe(ctx));
}

// A loopback port that was free when asked.
uint16_t FreePort() {
  // Binding to port 0 makes the system choose a port, getsockname tells which, and closing frees
  // it. The test needs the number in advance, for both the listen address and the probe's URL.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  close(fd);
  return ntohs(sa.sin_port);
}

// A listen host's lookup held until the test lets it answer.
struct HeldLookup {
  // Guards asked and answer. The one condition variable serves both directions: the lookup
  // announces that it was asked, and the test announces that it may answer.
  std::mutex mu;
  std::condition_variable cv;
  std::string asked;  // the host, once asked
  bool answer = false;
};

// What the probe found on the port.
struct Probed {
  // Set after answered, so a reader that sees done as true also sees the final result.
  std::atomic<bool> done{false};
  std::atomic<bool> answered{false};
};

// Asks url once, when it is destroyed.
class PortProbe {
 public:
  PortProbe(std::string url, std::shared_ptr<Probed> out)
      : url_(std::move(url)), out_(std::move(out)) {}
  ~PortProbe() {
    https::ClientOptions copts;
    copts.ca_pem = Coord::Cert().cert_pem;
    // Shorter than the 30 seconds the test waits for done, so a connection that hangs still ends
    // in a result.
    copts.timeout = 10s;
    auto client = https::Client::New(copts);
    https::Request req;
    req.url = url_;
    // Any HTTP response counts as answered, whatever its status; only a failed connection or
    // exchange leaves it false.
    out_->answered = client.ok() && (*client)->Do(base::Context::Background(), req).ok();
    out_->done = true;
  }

 private:
  std::string url_;
  std::shared_ptr<Probed> out_;
};

// A stop while the listen host is being looked up ends the start at once; the lookup's answer,
// arriving after the coordinator is gone, brings nothing up. The probe rides on the lookup and asks
// the port when the abandoned lookup lets go of it, the last moment anything the abandoned work
// brought up could still serve; under the sanitizer a request routed to the freed coordinator is
// caught there.
TEST(CoordServeTest, ALookupAnsweredAfterTheStopBringsNothingUp) {
  const std::string port = std::to_string(FreePort());
  auto sink = std::make_shared<MemorySink>();
  auto server =
      Server::New(ServingConfig("coord.lookup.test:" + port), std::make_shared<TableIdentity>(),
                  base::Logger(sink, base::Level::kInfo));
  ASSERT_TRUE(server.ok()) << server.error().Message();
  auto held = std::make_shared<HeldLookup>();
  auto probed = std::make_shared<Probed>();
  {
    // The block ends this pointer's life, leaving the lookup function and its copies as the
    // probe's only owners. Its destructor, and so the request, then runs when the last of them is
    // released.
    auto probe = std::make_shared<PortProbe>("https://127.0.0.1:" + port + "/v1/status", probed);
    (*server)->SetHostLookup([held, probe](const std::string& host) -> base::Result<std::string> {
      std::unique_lock lock(held->mu);
      held->asked = host;
      held->cv.notify_all();
      // Holds the lookup's thread until the test sets answer; wait releases the mutex meanwhile,
      // so the test can lock it.
      held->cv.wait(lock, [&] { return held->answer; });
      return std::string("127.0.0.1");
    });
  }

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Error served = base::NewError("still running");
  std::thread serve([&, ctx = ctx] { served = (*server)->ListenAndServe(ctx); });
  {
    std::unique_lock lock(held->mu);
    // The stop must arrive during the lookup, so the test waits until the lookup has begun before
    // it cancels.
    EXPECT_TRUE(held->cv.wait_for(lock, 30s, [&] { return !held->asked.empty(); }));
    EXPECT_EQ(held->asked, "coord.lookup.test");
  }
  const auto stopped = std::chrono::steady_clock::now();
  cancel();
  serve.join();
  // Far less than the lookup would take, as it is still held: the start must not wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 1s);
  EXPECT_FALSE(served) << served.Message();
  // Destroys the coordinator together with its own copy of the lookup function, so that only the
  // abandoned thread still keeps the probe alive.
  server->reset();

  {
    std::lock_guard lock(held->mu);
    held->answer = true;
    held->cv.notify_all();
  }
  // Gives up the test's share after the lock above is released, since the mutex lives inside this
  // object; the abandoned lookup holds its own share.
  held.reset();
  // The probe runs on a thread the test cannot join, so it polls, for 3000 * 10 ms = 30 seconds or
  // more.
  for (int i = 0; i < 3000 && !probed->done; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(probed->done);
  EXPECT_FALSE(probed->answered);
  for (const auto& line : sink->Lines()) EXPECT_NE(line.rfind("coordinator listening", 0), 0u);
}

// The listen host's address is the lookup's answer; a failed lookup ends the start with its reason.
TEST(CoordServeTest, ListenHostLookup) {
  struct Case {
    const char* name;
    // Holds either an address or an error, and the lookup set below returns it unchanged.
    base::Result<std::string> answer;
    std::string want_error;  // empty: serves on the answer's address
  };
  const Case cases[] = {
      {"answered", std::string("127.0.0.1"), ""},
      {"failed", base::NewError("no such host"), "listen tcp coord.lookup.test:0: no such host"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto sink = std::make_shared<MemorySink>();
    auto server =
        Server::New(ServingConfig("coord.lookup.test:0"), std::make_shared<TableIdentity>(),
                    base::Logger(sink, base::Level::kInfo));
    ASSERT_TRUE(server.ok()) << server.error().Message();
    (*server)->SetHostLookup([answer = tc.answer](const std::string&) { return answer; });
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    base::Error served = base::NewError("still running");
    std::thread serve([&, ctx = ctx] { served = (*server)->ListenAndServe(ctx); });
    // Only a start that succeeds needs stopping; a failed lookup makes ListenAndServe return by
    // itself, which the join below relies on.
    if (tc.want_error.empty()) {
      bool listening = false;
      for (int i = 0; i < 1000 && !listening; ++i) {
        for (const auto& line : sink->Lines()) {
          // Compares only up to the colon, because port 0 leaves the actual port to the system.
          listening |= line.rfind("coordinator listening address=127.0.0.1:", 0) == 0;
        }
        if (!listening) std::this_thread::sleep_for(10ms);
      }
      EXPECT_TRUE(listening);
      cancel();
    }
    serve.join();
    cancel();
    // An empty text means a regular stop. The initial "still running" matches neither case, so a
    // result that was not replaced would show here.
    EXPECT_EQ(served.Message(), tc.want_error);
  }
}

}  // namespace
}  // namespace pellmora::coord

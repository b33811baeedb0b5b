// Session assignments per second on one core: the POST /v1/session handler with a warm identity
// cache (the account service answered each token once beforehand), pick over 20 relays with 8
// addresses each, ticket signing and the JSON answer. No TLS or sockets: the handler is called
// directly from one thread.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/base/json.h"
#include "internal/server/coord/coord.h"
#include "internal/shared/ticket/ticket.h"
#include "testing/fakeaccount/fakeaccount.h"

using namespace pellmora;

namespace {

// An in-memory request for calling a handler without a connection.
class MemRequest : public https::ServerRequest {
 public:
  MemRequest(std::string method, std::string path, std::string remote, std::string token,
             std::string body)
      : method_(std::move(method)),
        path_(std::move(path)),
        remote_(std::move(remote)),
        body_(std::move(body)) {
    if (!token.empty()) headers_.Set("Authorization", "Bearer " + token);
  }
  const std::string& method() const override { return method_; }
  const std::string& path() const override { return path_; }
  const std::string& query() const override { return query_; }
  const std::string& proto() const override { return proto_; }
  const https::Headers& headers() const override { return headers_; }
  const std::string& remote_addr() const override { return remote_; }
  std::optional<uint64_t> content_length() const override { return body_.size(); }
  const base::Context& context() const override { return ctx_; }
  base::Result<std::string> ReadBody() override { return body_; }

 private:
  std::string method_, path_, query_, remote_, body_, proto_ = "HTTP/1.1";
  https::Headers headers_;
  base::Context ctx_ = base::Context::Background();
};

}  // namespace

int main() {
  constexpr int kAccounts = 4000;
  constexpr int kRounds = 20;  // stays under the per-account limit of 30 a minute

  auto fake = testing::FakeAccount::Start();
  if (!fake.ok()) return std::fprintf(stderr, "%s\n", fake.error().Message().c_str()), 1;
  std::vector<std::string> tokens;
  for (int i = 0; i < kAccounts; ++i) {
    tokens.push_back("bench-token-" + std::to_string(i) + "-0123456789");
    (*fake)->Set(tokens.back(), testing::FakeAccount::Mode::kUser,
                 "{\"public_id\":\"acct" + std::to_string(i) + "\",\"display_name\":\"B\"}");
  }
  coord::Config cfg;
  cfg.ticket_private_key = ticket::EncodeKey(base::Ed25519GenerateKey()->private_key);
  cfg.relay_secret = std::string(40, 's');
  cfg.identity.base_url = (*fake)->BaseURL();
  cfg.rate_kbps = 4000;
  auto server = coord::Server::New(cfg, nullptr, base::Logger());
  if (!server.ok()) return std::fprintf(stderr, "%s\n", server.error().Message().c_str()), 1;
  https::Router router = (*server)->Handler();
  const auto* session = router.Find("POST", "/v1/session", nullptr);
  const auto* heartbeat = router.Find("POST", "/v1/relay/heartbeat", nullptr);
  const auto* me = router.Find("GET", "/v1/me", nullptr);

  // Relays report again every round so they stay online however long the run takes.
  auto report_all = [&] {
    for (int n = 0; n < 20; ++n) {
      fleet::NodeReport r;
      r.node = "relay-" + std::to_string(n);
      r.address = r.node + ".example:40000";
      r.fingerprint = std::string(64, 'a');
      r.max_sessions = 1'000'000;
      for (int i = 0; i < 8; ++i) {
        r.ips.push_back({"198.51." + std::to_string(n) + "." + std::to_string(i + 1), 0, 5000});
      }
      r.redeemed = std::vector<std::string>{};
      MemRequest req("POST", "/v1/relay/heartbeat", "10.0.0.1:1", cfg.relay_secret,
                     base::EncodeJson(r));
      https::ResponseWriter w;
      heartbeat->handler(req, w);
      if (w.status() != 204) std::fprintf(stderr, "heartbeat: %d\n", w.status());
    }
  };
  report_all();
  // Warm the identity cache: one call of the account service per token.
  for (int i = 0; i < kAccounts; ++i) {
    MemRequest req("GET", "/v1/me", "10.1." + std::to_string(i / 200) + ".1:1", tokens[i], "");
    https::ResponseWriter w;
    me->handler(req, w);
    if (w.status() != 200)
      return std::fprintf(stderr, "warm-up: %d %s\n", w.status(), w.body().c_str()), 1;
  }
  const int calls_before = (*fake)->Calls();

  int ok = 0;
  int failures = 0;
  size_t bytes = 0;
  auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < kRounds; ++round) {
    report_all();
    for (int i = 0; i < kAccounts; ++i) {
      const int n = round * kAccounts + i;
      // A client address per 100 requests keeps every address under its 240-a-minute limits.
      std::string remote = "10." + std::to_string(2 + n / 65536) + "." +
                           std::to_string((n / 256) % 256) + "." + std::to_string(n % 256) + ":1";
      MemRequest req("POST", "/v1/session", remote, tokens[i], "{}");
      https::ResponseWriter w;
      session->handler(req, w);
      if (w.status() == 200) {
        ++ok;
      } else if (failures++ < 3) {
        std::fprintf(stderr, "session: %d %s", w.status(), w.body().c_str());
      }
      bytes += w.body().size();
    }
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const int total = kRounds * kAccounts;
  std::printf(
      "coord session assignment: %d requests, %d assigned, %.0f assignments/s on one core "
      "(%.1f us each, %.0f answer bytes avg), account service calls during run: %d\n",
      total, ok, ok / secs, secs * 1e6 / total, static_cast<double>(bytes) / total,
      (*fake)->Calls() - calls_before);
  (*fake)->Shutdown();
  return ok == total ? 0 : 1;
}

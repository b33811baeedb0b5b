/*
 * Answers each input from one in-memory server that is built on first use and kept for the life of
 * the process. Every request is a POST carrying the credential meant for its route, so that inputs
 * exercise the handlers behind the bearer check. The server is not reset between inputs, so an
 * answer may depend on those that ran before.
 */
#include "internal/server/coord/fuzz_bodies.h"

#include <cstdlib>
#include <string>

#include "internal/base/crypto.h"
#include "internal/base/json.h"
#include "internal/server/coord/coord.h"
#include "internal/shared/fleet/records.h"
#include "internal/shared/ticket/ticket.h"

namespace pellmora::coord::fuzz {
namespace {

const std::string kSecret(40, 's');
// DevIdentity skips keys shorter than 32 bytes, so the length matters here.
const std::string kDevToken(40, 'd');
const std::string kAdmin(24, 'a');

class MemRequest : public https::ServerRequest {
 public:
  MemRequest(std::string method, std::string path, std::string token, std::string body)
      : method_(std::move(method)), path_(std::move(path)), body_(std::move(body)) {
    headers_.Set("Authorization", "Bearer " + token);
  }
  const std::string& method() const override { return method_; }
  const std::string& path() const override { return path_; }
  const std::string& query() const override { return empty_; }
  const std::string& proto() const override { return proto_; }
  const https::Headers& headers() const override { return headers_; }
  const std::string& remote_addr() const override { return remote_; }
  std::optional<uint64_t> content_length() const override { return body_.size(); }
  const base::Context& context() const override { return ctx_; }
  base::Result<std::string> ReadBody() override { return body_; }

 private:
  std::string method_, path_, body_, empty_, remote_ = "192.0.2.1:5000", proto_ = "HTTP/1.1";
  https::Headers headers_;
  base::Context ctx_ = base::Context::Background();
};

struct Harness {
  Harness() {
    Config cfg;
    cfg.ticket_private_key = ticket::EncodeKey(std::string(32, 'k'));
    cfg.relay_secret = kSecret;
    cfg.admin_token = kAdmin;
    // CorvynMeURL accepts plain http only for a loopback host such as this one.
    cfg.identity.base_url = "http://127.0.0.1:9";
    cfg.dev_users[kDevToken] = User{"dev", "Dev", false, "", std::nullopt};
    server = std::move(*Server::New(cfg, nullptr, base::Logger()));
    // Limits would end the run's interest after a few hundred inputs; a moving clock keeps
    // every window fresh.
    server->SetClock(
        [this] { return std::chrono::system_clock::time_point(std::chrono::minutes(++ticks)); });
    router = server->Handler();
  }
  // Minutes since the Unix epoch, starting in March 2023; each clock reading adds one, whatever
  // the real time.
  int64_t ticks = 28'000'000;
  std::unique_ptr<Server> server;
  https::Router router;
};

}  // namespace

int Bodies(const uint8_t* data, size_t size) {
  // Never deleted, so the `this` captured by the clock stays valid.
  static Harness* h = new Harness();
  // No byte to pick a route; 0 is not an HTTP status, so the replay test does not count it as
  // accepted.
  if (size == 0) return 0;
  std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const char* path;
  const std::string* token;
  // Seeds may start with a readable digit: '0' is 48 and gives 0, '1' gives 1, '2' gives 2.
  switch (data[0] % 3) {
    case 0:
      path = "/v1/relay/heartbeat";
      token = &kSecret;
      break;
    case 1:
      path = "/v1/session";
      token = &kDevToken;
      break;
    default:
      path = "/v1/admin/rooms/close";
      token = &kAdmin;
      break;
  }
  const auto* route = h->router.Find("POST", path, nullptr);
  MemRequest req("POST", path, *token, body);
  https::ResponseWriter w;
  route->handler(req, w);
  const int status = w.status();
  if (status < 200 || status > 599) std::abort();
  if (status >= 400) {
    fleet::Problem p;
    // DecodeJson yields an error when parsing fails. The document must also repeat the response's
    // status and carry a code.
    if (base::DecodeJson(w.body(), &p) || p.status != status || p.code.empty()) std::abort();
  }
  return status;
}

}  // namespace pellmora::coord::fuzz

// GET /v1/status requests per second over keep-alive TLS: a live coordinator on loopback with 20
// registered relays, loaded by wrk (Debian's HTTP load tool) for 5 seconds.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <unistd.h>

#include "internal/base/crypto.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/server/coord/coord.h"
#include "internal/shared/fleet/http.h"
#include "internal/shared/ticket/ticket.h"
#include "testing/fakeaccount/testcert.h"

using namespace pellmora;

namespace {

// Captures the listening address from the coordinator's start record.
class AddressSink : public base::LogSink {
 public:
  void Write(const base::Record& r) override {
    if (r.msg != "coordinator listening") return;
    for (const auto& a : *r.attrs) {
      if (a.key == "address") address = std::get<std::string>(a.value);
    }
  }
  std::string address;
};

}  // namespace

int main() {
  auto cert = testing::MakeCert({"localhost", "127.0.0.1"});
  const std::string dir = "/tmp/pellmora-coord-bench-" + std::to_string(getpid());
  std::system(("mkdir -p " + dir).c_str());
  testing::WriteFile(dir + "/cert.pem", cert.cert_pem);
  testing::WriteFile(dir + "/key.pem", cert.key_pem);

  coord::Config cfg;
  cfg.listen = "127.0.0.1:0";
  cfg.cert_file = dir + "/cert.pem";
  cfg.key_file = dir + "/key.pem";
  cfg.ticket_private_key = ticket::EncodeKey(base::Ed25519GenerateKey()->private_key);
  cfg.relay_secret = std::string(40, 's');
  cfg.identity.base_url = "http://127.0.0.1:9";
  auto sink = std::make_shared<AddressSink>();
  auto server = coord::Server::New(cfg, nullptr, base::Logger(sink, base::Level::kInfo));
  if (!server.ok()) return std::fprintf(stderr, "%s\n", server.error().Message().c_str()), 1;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread serve([&, c = ctx] { (void)(*server)->ListenAndServe(c); });
  for (int i = 0; i < 500 && sink->address.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (sink->address.empty()) return std::fprintf(stderr, "coordinator did not start\n"), 1;
  const std::string base = "https://" + sink->address;

  https::ClientOptions copts;
  copts.ca_pem = cert.cert_pem;
  auto client = *https::Client::New(copts);
  for (int n = 0; n < 20; ++n) {
    fleet::NodeReport r;
    r.node = "relay-" + std::to_string(n);
    r.address = r.node + ".example:40000";
    r.fingerprint = std::string(64, 'a');
    r.max_sessions = 100;
    r.ips.push_back({"198.51.100." + std::to_string(n + 1), 0, 5000});
    r.redeemed = std::vector<std::string>{};
    if (auto err = fleet::Do(ctx, *client, "POST", base + "/v1/relay/heartbeat", cfg.relay_secret,
                             &r, fleet::kNoAnswer)) {
      return std::fprintf(stderr, "heartbeat: %s\n", err.Message().c_str()), 1;
    }
  }

  const std::string out = dir + "/wrk.out";
  std::string cmd = "wrk -t2 -c32 -d5s " + base + "/v1/status > " + out + " 2>&1";
  int rc = std::system(cmd.c_str());
  FILE* f = std::fopen(out.c_str(), "r");
  std::string text;
  char buf[4096];
  size_t n;
  while (f && (n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  if (f) std::fclose(f);
  cancel();
  serve.join();
  std::system(("rm -rf " + dir).c_str());
  auto at = text.find("Requests/sec:");
  if (rc != 0 || at == std::string::npos) {
    std::fprintf(stderr, "wrk failed:\n%s\n", text.c_str());
    return 1;
  }
  double rps = std::atof(text.c_str() + at + 13);
  auto lat = text.find("Latency");
  std::string latency =
      lat == std::string::npos ? "" : text.substr(lat, text.find('\n', lat) - lat);
  std::printf(
      "coord GET /v1/status over keep-alive TLS (wrk -t2 -c32 -d5s, 20 relays): %.0f "
      "requests/s; %s\n",
      rps, latency.c_str());
  return 0;
}

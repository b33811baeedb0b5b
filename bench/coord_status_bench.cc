// GET /v1/status requests per second over TLS: a live coordinator on loopback with 20 registered
// relays, loaded by h2load (Debian's nghttp2-client) for 5 seconds over HTTP/2 (one connection,
// 32 streams) and over HTTP/1.1 (32 keep-alive connections); then the coordinator's resident
// memory under floods of silent connections and per handshaking connection, and the heap held per
// idle connection on each side (the clients in a child process) and per client object.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/server/coord/coord.h"
#include "internal/shared/fleet/http.h"
#include "internal/shared/fleet/pin.h"
#include "internal/shared/ticket/ticket.h"
#include "testing/fakeaccount/testcert.h"

using namespace pellmora;

namespace {

// Heap bytes in use by this process.
long HeapInUse() {
  struct mallinfo2 m = mallinfo2();
  return static_cast<long>(m.uordblks + m.hblkhd);
}

// Resident memory of this process in bytes.
long Resident() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  long pages = 0, resident = 0;
  if (f && std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  if (f) std::fclose(f);
  return resident * sysconf(_SC_PAGESIZE);
}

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

// Child mode: makes `count` clients that trust the system's roots (as the lobby and update
// clients do) and `count` pinned clients (as relays and players reach the coordinator), each
// pinned one with one idle connection to base_url; prints "ready <pid> <heap bytes per trusting
// client> <heap bytes per pinned client> <heap bytes per connection>" and waits to be ended.
int HoldClients(const std::string& base_url, const std::string& fingerprint, int count, bool h2) {
  auto opts = fleet::PinnedClientOptions(fingerprint, std::chrono::seconds(10));
  if (!opts.ok()) return 1;
  opts->http2 = h2;
  opts->max_idle_connections = 1;
  const long start = HeapInUse();
  std::vector<std::shared_ptr<https::Client>> trusting, pinned;
  for (int i = 0; i < count; ++i) trusting.push_back(*https::Client::New({}));
  const long trusted = HeapInUse();
  for (int i = 0; i < count; ++i) pinned.push_back(*https::Client::New(*opts));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long made = HeapInUse();
  for (auto& c : pinned) {
    https::Request r;
    r.url = base_url + "/healthz";
    auto res = c->Do(base::Context::Background(), r);
    if (!res.ok() || res->proto != (h2 ? "HTTP/2.0" : "HTTP/1.1")) return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const long connected = HeapInUse();
  std::printf("ready %d %ld %ld %ld\n", getpid(), (trusted - start) / count,
              (made - trusted) / count, (connected - made) / count);
  std::fflush(stdout);
  pause();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--hold") {
    return HoldClients(argv[2], argv[3], std::atoi(argv[4]), std::string(argv[5]) == "h2");
  }
  // Both ends of every flood connection live in this process.
  rlimit nofile{};
  getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  setrlimit(RLIMIT_NOFILE, &nofile);
  auto cert = testing::MakeCert({"localhost", "127.0.0.1"});
  const std::string fingerprint = fleet::CertFingerprint(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(cert.der.data()), cert.der.size()));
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

  // Runs a command and returns what it printed.
  auto run = [&](const std::string& cmd, int* rc) {
    const std::string out = dir + "/cmd.out";
    *rc = std::system((cmd + " > " + out + " 2>&1").c_str());
    FILE* f = std::fopen(out.c_str(), "r");
    std::string text;
    char buf[4096];
    size_t n;
    while (f && (n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    if (f) std::fclose(f);
    return text;
  };
  // h2load drives both protocols, so the two figures differ only in the framing.
  struct Mode {
    const char* label;
    const char* flags;
  } modes[] = {
      {"HTTP/2, 1 connection x 32 streams", "-c1 -m32"},
      {"HTTP/1.1, 32 keep-alive connections", "--h1 -c32 -m1"},
  };
  for (const auto& m : modes) {
    int rc = 0;
    std::string text =
        run(std::string("h2load -D5 -t1 ") + m.flags + " " + base + "/v1/status", &rc);
    auto at = text.find("finished in");
    auto ok = text.find("succeeded");
    if (rc != 0 || at == std::string::npos || ok == std::string::npos) {
      std::fprintf(stderr, "h2load failed:\n%s\n", text.c_str());
      return 1;
    }
    auto comma = text.find(',', at);
    double rps = std::atof(text.c_str() + comma + 1);
    std::printf("coord GET /v1/status (20 relays), %s: %.0f requests/s\n", m.label, rps);
  }

  // Resident memory per connection: silent TCP connections (before any byte), connections in
  // the TLS handshake (ClientHello sent, never finished) and idle kept-alive connections.
  auto rss = Resident;
  const std::string host = sink->address.substr(0, sink->address.rfind(':'));
  const int port = std::atoi(sink->address.substr(sink->address.rfind(':') + 1).c_str());
  auto connect_many = [&](int n) {
    std::vector<int> fds;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
    for (int i = 0; i < n; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        if (fd >= 0) close(fd);
        break;
      }
      fds.push_back(fd);
    }
    return fds;
  };
  auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1000)); };
  // Clang 14 cannot capture a structured binding such as ctx, hence the copy.
  auto healthz = [&, c = ctx] {
    https::Request r;
    r.url = base + "/healthz";
    auto res = client->Do(c, r);
    return res.ok() && res->status == 200;
  };
  constexpr int kFlood = 4000;
  std::vector<long> rounds;
  const long base_rss = rss();
  for (int round = 1; round <= 5; ++round) {
    auto fds = connect_many(kFlood);
    settle();
    const long held = rss();
    for (int fd : fds) close(fd);
    settle();
    rounds.push_back(rss());
    if (round == 1) {
      std::printf("silent TCP connections: %zu held, %.0f bytes each\n", fds.size(),
                  double(held - base_rss) / std::max<size_t>(fds.size(), 1));
    }
    if (!healthz()) return std::fprintf(stderr, "healthz failed after round %d\n", round), 1;
  }
  std::printf("flood of %d silent connections, five rounds: RSS after each round", kFlood);
  for (long r : rounds) std::printf(" %.1f", r / 1048576.0);
  std::printf(" MB; round 5 is %+.1f %% of round 1; /healthz answered between rounds\n",
              100.0 * (rounds.back() - rounds.front()) / rounds.front());

  // Handshaking: the start of a ClientHello, then silence.
  {
    const long before = rss();
    auto fds = connect_many(1000);
    // A record header and the start of a ClientHello that never completes.
    static const char kHello[] = "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03";
    for (int fd : fds) (void)!write(fd, kHello, sizeof kHello - 1);
    settle();
    const long held = rss();
    std::printf("connections in the TLS handshake: %zu, %.0f bytes each\n", fds.size(),
                double(held - before) / std::max<size_t>(fds.size(), 1));
    for (int fd : fds) close(fd);
    settle();
  }
  // Idle kept-alive connections after one request each, over both protocols. The clients live
  // in a child process, so each side's figure is its own: this process holds only the server.
  for (bool h2 : {true, false}) {
    constexpr int kIdle = 500;
    const long before = HeapInUse();
    const std::string cmd = std::string("/proc/") + std::to_string(getpid()) + "/exe --hold " +
                            base + " " + fingerprint + " " + std::to_string(kIdle) + " " +
                            (h2 ? "h2" : "h1");
    FILE* child = popen(cmd.c_str(), "r");
    char line[256] = {};
    int child_pid = 0;
    long per_trusting = 0, per_pinned = 0, per_conn = 0;
    if (!child || !std::fgets(line, sizeof line, child) ||
        std::sscanf(line, "ready %d %ld %ld %ld", &child_pid, &per_trusting, &per_pinned,
                    &per_conn) != 4) {
      return std::fprintf(stderr, "client holder failed: %s\n", line), 1;
    }
    settle();
    const long held = HeapInUse();
    std::printf(
        "idle kept-alive %s connections: %d; heap held by the server %.0f bytes each, by the "
        "pinned client %ld bytes each\n",
        h2 ? "HTTP/2" : "HTTP/1.1", kIdle, double(held - before) / kIdle, per_conn);
    if (h2) {
      std::printf(
          "heap per client object: %ld bytes trusting the system's roots, %ld bytes pinned\n",
          per_trusting, per_pinned);
    }
    kill(child_pid, SIGTERM);
    pclose(child);
    settle();
  }
  cancel();
  serve.join();
  std::system(("rm -rf " + dir).c_str());
  return 0;
}

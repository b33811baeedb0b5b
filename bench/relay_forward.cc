// Forwarding through a relay node on loopback: player sockets offer fixed loads to room ports,
// the relay fragments them toward test clients. Prints the ceiling in forwarded datagrams per
// second per relay core, loss and added latency at 25, 50 and 90 % of the ceiling, and the
// relay's resident memory with 128 sessions. The relay runs in a child process so its CPU time
// and memory are its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/server/relay/server.h"
#include "testing/relayclient/relay_client.h"
#include "testing/relayclient/test_cert.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using pellmora::relayclient::Client;

const std::string kToken(32, 'b');
constexpr size_t kPayload = 500;

// Drops every record: the relay's session lines would drown the figures.
class DiscardSink : public pellmora::base::LogSink {
 public:
  void Write(const pellmora::base::Record&) override {}
};

struct Relay {
  pid_t pid = -1;
  int stop_fd = -1;
  std::string addr;
  std::string fingerprint;
};

// Starts the relay in a child process; the child stops when stop_fd closes.
Relay StartRelay(const std::string& dir) {
  pellmora::relayclient::TestCert cert;
  if (pellmora::relayclient::WriteTestCert(dir, 24h, &cert)) std::exit(1);
  int ready[2], stop[2];
  if (pipe(ready) != 0 || pipe(stop) != 0) std::exit(1);
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    close(stop[1]);
    pellmora::relay::Config c;
    c.listen = "127.0.0.1:0";
    c.token = kToken;
    c.public_ips = {{"127.0.0.1", "127.0.0.1"}};
    c.cert_file = cert.cert_file;
    c.key_file = cert.key_file;
    c.port_min = 30000;
    c.port_max = 32000;
    c.max_sessions = 256;
    auto s = pellmora::relay::Server::Start(
        pellmora::base::Context::Background(),
        pellmora::base::Logger(std::make_shared<DiscardSink>(), pellmora::base::Level::kError), c);
    if (!s.ok()) {
      std::fprintf(stderr, "relay: %s\n", s.error().Message().c_str());
      _exit(1);
    }
    std::string a = (*s)->Addr() + "\n";
    (void)!write(ready[1], a.data(), a.size());
    char b;
    while (read(stop[0], &b, 1) > 0) {
    }
    (*s)->Close();
    _exit(0);
  }
  close(ready[1]);
  close(stop[0]);
  char buf[128] = {};
  ssize_t n = read(ready[0], buf, sizeof(buf) - 1);
  close(ready[0]);
  if (n <= 0) std::exit(1);
  Relay r;
  r.pid = pid;
  r.stop_fd = stop[1];
  r.addr = std::string(buf, n - 1);
  r.fingerprint = cert.fingerprint;
  return r;
}

// CPU seconds (user + system) of a process.
double CpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  auto close_paren = s.rfind(')');
  std::istringstream in(s.substr(close_paren + 2));
  std::string field;
  std::vector<std::string> fields;
  while (in >> field) fields.push_back(field);
  // Fields after the name: state is index 0; utime 11, stime 12.
  return (std::stod(fields[11]) + std::stod(fields[12])) / sysconf(_SC_CLK_TCK);
}

long RssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

struct Session {
  std::unique_ptr<Client> client;
  uint16_t port = 0;
  int fd = -1;
  std::atomic<uint64_t> received{0};
  std::mutex mu;
  std::vector<int64_t> latencies_ns;
};

std::unique_ptr<Session> Open(const Relay& r) {
  auto s = std::make_unique<Session>();
  auto c = Client::Dial(r.addr, r.fingerprint);
  if (!c.ok()) {
    std::fprintf(stderr, "dial: %s\n", c.error().Message().c_str());
    std::exit(1);
  }
  s->client = std::move(*c);
  pellmora::wire::Hello h;
  h.token = kToken;
  h.shards = std::vector<std::string>{"Master"};
  auto w = s->client->Hello(h);
  if (!w.ok() || !w->error.empty()) std::exit(1);
  s->port = (*w->ports)[0];
  s->fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  bind(s->fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  // The host answers the player once, as a game does, so the relay stops limiting it.
  sa.sin_port = htons(s->port);
  std::vector<uint8_t> hello(16, 0);
  sendto(s->fd, hello.data(), hello.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  auto m = s->client->Receive(5000ms);
  if (!m) std::exit(1);
  (void)s->client->Send(m->route, m->peer, hello);
  std::this_thread::sleep_for(50ms);
  return s;
}

struct Result {
  double offered = 0, delivered = 0, loss = 0, cores = 0;
  double p50_us = 0, p99_us = 0, p999_us = 0;
};

// Offers rate datagrams per second per session (0: as fast as possible) for the duration.
Result Run(const Relay& relay, std::vector<std::unique_ptr<Session>>& sessions, double rate,
           std::chrono::milliseconds duration) {
  for (auto& s : sessions) {
    s->received = 0;
    s->latencies_ns.clear();
  }
  std::atomic<bool> sending{true}, receiving{true};
  std::atomic<uint64_t> sent{0};
  std::vector<std::thread> threads;
  for (auto& sp : sessions) {
    Session* s = sp.get();
    threads.emplace_back([s, &receiving] {
      while (receiving) {
        auto m = s->client->Receive(50ms);
        if (!m) continue;
        int64_t t0;
        std::memcpy(&t0, m->data.data(), sizeof(t0));
        int64_t now = Clock::now().time_since_epoch().count();
        s->received++;
        std::lock_guard lock(s->mu);
        s->latencies_ns.push_back(now - t0);
      }
    });
    threads.emplace_back([s, rate, &sending, &sent] {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(s->port);
      inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
      std::vector<uint8_t> buf(kPayload, 0x5a);
      const auto start = Clock::now();
      uint64_t n = 0;
      while (sending) {
        if (rate > 0) {
          double due = std::chrono::duration<double>(Clock::now() - start).count() * rate;
          if (n >= due) {
            std::this_thread::sleep_for(100us);
            continue;
          }
        }
        int64_t t0 = Clock::now().time_since_epoch().count();
        std::memcpy(buf.data(), &t0, sizeof(t0));
        if (sendto(s->fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) >
            0) {
          n++;
        }
      }
      sent += n;
    });
  }
  const double cpu0 = CpuSeconds(relay.pid);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(duration);
  sending = false;
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = CpuSeconds(relay.pid) - cpu0;
  std::this_thread::sleep_for(300ms);  // let the tail arrive
  receiving = false;
  for (auto& t : threads) t.join();

  Result r;
  uint64_t got = 0;
  std::vector<int64_t> all;
  for (auto& s : sessions) {
    got += s->received;
    all.insert(all.end(), s->latencies_ns.begin(), s->latencies_ns.end());
  }
  r.offered = sent / wall;
  r.delivered = got / wall;
  r.loss = sent ? 1.0 - static_cast<double>(got) / sent : 0;
  r.cores = cpu / wall;
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) {
    return all.empty() ? 0.0 : all[std::min(all.size() - 1, size_t(p * all.size()))] / 1000.0;
  };
  r.p50_us = pct(0.50);
  r.p99_us = pct(0.99);
  r.p999_us = pct(0.999);
  return r;
}

}  // namespace

int main() {
  auto dir = std::filesystem::temp_directory_path() / ("relay-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  Relay relay = StartRelay(dir.string());

  const int kSessions = 4;
  std::vector<std::unique_ptr<Session>> sessions;
  for (int i = 0; i < kSessions; i++) sessions.push_back(Open(relay));
  std::printf("relay_forward: %d sessions, %zu-byte datagrams, public -> client\n", kSessions,
              kPayload);

  Result ceiling = Run(relay, sessions, 0, 3000ms);
  std::printf(
      "ceiling: offered %.0f/s, forwarded %.0f datagrams/s, relay CPU %.2f cores, %.0f "
      "datagrams/s per relay core, loss %.2f%%\n",
      ceiling.offered, ceiling.delivered, ceiling.cores,
      ceiling.cores > 0 ? ceiling.delivered / ceiling.cores : 0, ceiling.loss * 100);

  for (double frac : {0.25, 0.50, 0.90}) {
    double per_session = ceiling.delivered * frac / kSessions;
    Result r = Run(relay, sessions, per_session, 3000ms);
    std::printf(
        "load %2.0f%%: offered %.0f/s, forwarded %.0f/s, loss %.3f%%, relay CPU %.2f cores, "
        "added latency p50 %.0f us, p99 %.0f us, p999 %.0f us\n",
        frac * 100, r.offered, r.delivered, r.loss * 100, r.cores, r.p50_us, r.p99_us, r.p999_us);
  }

  const long rss_before = RssKiB(relay.pid);
  std::vector<std::unique_ptr<Session>> more;
  for (int i = kSessions; i < 128; i++) more.push_back(Open(relay));
  std::this_thread::sleep_for(500ms);
  const long rss_after = RssKiB(relay.pid);
  std::printf("resident memory: %ld KiB with %d sessions, %ld KiB with 128 sessions\n", rss_before,
              kSessions, rss_after);

  for (auto& s : more) close(s->fd);
  for (auto& s : sessions) close(s->fd);
  more.clear();
  sessions.clear();
  close(relay.stop_fd);
  int status = 0;
  waitpid(relay.pid, &status, 0);
  std::filesystem::remove_all(dir);
  return 0;
}

// Wall time of `pellmora doctor` and `pellmora probe` run on the client side of a network lab,
// and the round trip of one datagram through a relay's public room port per payload size.
// Usage: diagnostics_bench [pellmora executable]; by default the one of this build.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/paths.h"
#include "internal/client/tunnel/tunnel.h"
#include "testing/netlab/netlab.h"

using namespace std::chrono_literals;
using pellmora::netlab::Lab;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRuns = 5;
constexpr int kTrips = 200;
constexpr int kSizes[] = {32, 1024, 1200, 1400};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Runs the command kRuns times and prints the median and the extremes of its wall time.
bool TimeCommand(Lab& lab, const std::string& command, const std::string& config) {
  std::vector<double> ms;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = Clock::now();
    auto o = lab.RunClient({lab.pellmora(), command, "--config", config},
                           command + std::to_string(i), 90s);
    const auto took = Clock::now() - start;
    if (!o.ok() || o->code != 0) {
      std::fprintf(stderr, "%s failed: %s\n", command.c_str(),
                   o.ok() ? o->err.c_str() : o.error().Message().c_str());
      return false;
    }
    ms.push_back(Ms(took));
    // The relay frees the room once the session has ended; the next run needs it.
    auto freed = Lab::WaitFor(10s, "room freed", [&]() -> pellmora::base::Result<bool> {
      auto bound = lab.UdpBound(lab.fleet(), lab.room_ports()[0]);
      if (!bound.ok()) return bound;
      return !*bound;
    });
    if (freed) return false;
  }
  std::printf("%-6s wall time: p50 %7.1f ms  min %7.1f ms  max %7.1f ms  (%d runs)\n",
              command.c_str(), Median(ms), *std::min_element(ms.begin(), ms.end()),
              *std::max_element(ms.begin(), ms.end()), kRuns);
  return true;
}

int UdpSocket() { return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

sockaddr_in Addr(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// One tunnel session opened from the client side, an echo in the game's place, and timed
// datagrams through the first room port. Runs on a thread inside the client's network.
void RoundTrips(Lab& lab) {
  pellmora::tunnel::Config cfg;
  cfg.address = lab.relay_address();
  cfg.token = lab.relay_token();
  cfg.fingerprint = lab.relay_fingerprint();
  cfg.shards = {"Master", "Caves"};
  auto session = pellmora::tunnel::Start(pellmora::base::Context::Background(), {}, cfg);
  if (!session.ok()) {
    std::fprintf(stderr, "tunnel: %s\n", session.error().Message().c_str());
    return;
  }
  const uint16_t port = (*session)->Ports()[0];
  int echo = UdpSocket();
  sockaddr_in local = Addr("127.0.0.1", port);
  if (bind(echo, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    std::perror("bind echo");
    return;
  }
  std::thread echoer([echo] {
    std::vector<char> buf(65535);
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n =
          recvfrom(echo, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) return;
      sendto(echo, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });
  int pub = UdpSocket();
  sockaddr_in relay = Addr((*session)->PublicIP().c_str(), port);
  connect(pub, reinterpret_cast<sockaddr*>(&relay), sizeof relay);
  timeval tv{3, 0};
  setsockopt(pub, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::vector<char> buf(65535);
  for (int size : kSizes) {
    std::vector<char> payload(static_cast<size_t>(size), 'p');
    std::vector<double> ms;
    int lost = 0;
    for (int i = 0; i < kTrips; ++i) {
      payload[0] = static_cast<char>(i);
      const auto start = Clock::now();
      send(pub, payload.data(), payload.size(), 0);
      ssize_t n;
      do {
        n = recv(pub, buf.data(), buf.size(), 0);
      } while (n > 0 && buf[0] != payload[0]);  // a late answer of an earlier try
      if (n != size) {
        ++lost;
        continue;
      }
      ms.push_back(Ms(Clock::now() - start));
    }
    std::printf("round trip %4d bytes: p50 %6.3f ms  (%d trips, %d lost)\n", size, Median(ms),
                kTrips, lost);
  }
  shutdown(echo, SHUT_RDWR);
  close(echo);
  echoer.join();
  close(pub);
  (void)(*session)->Close();
}

}  // namespace

int main(int argc, char** argv) {
  pellmora::netlab::Options options;
  if (argc > 1) {
    options.pellmora = argv[1];
  } else {
    auto self = pellmora::base::ExecutablePath();
    if (!self.ok()) return 1;
    options.pellmora = self->substr(0, self->find_last_of('/') + 1) + "../cmd/pellmora/pellmora";
  }
  auto lab = Lab::Start(options);
  if (!lab.ok()) {
    std::printf("skipped: %s\n", lab.error().Message().c_str());
    return 0;
  }
  auto config = (*lab)->WriteClientConfig({});
  if (!config.ok()) return 1;
  if (!TimeCommand(**lab, "doctor", *config) || !TimeCommand(**lab, "probe", *config)) return 1;
  (void)(*lab)->client().InNetwork([&] { RoundTrips(**lab); });
  return 0;
}

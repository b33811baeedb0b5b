// End-to-end forwarding: player -> relay public port -> QUIC -> tunnel -> loopback game echo ->
// back the same way. Prints, at fixed loads with one and with eight players, loss, corrupt and
// misrouted datagrams and round-trip percentiles, and where a lossy row's datagrams were dropped; a
// corrupt or misrouted datagram fails the run. The same loads run through two anchors: "plain"
// rows pass two bare UDP forwarders in the relay's and the tunnel's places (the same hops, threads
// and cores, none of the work), "direct" rows go to the game echo itself.
// The relay runs on cores 0-3, everything else on 4-7 (8 cores or more).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <span>
#include <thread>
#include <vector>

#include "bench/drops.h"
#include "bench/processes.h"
#include "internal/client/tunnel/tunnel.h"
#include "internal/server/relay/server.h"
#include "testing/loadcheck/load_check.h"
#include "testing/relayclient/test_cert.h"

using namespace pellmora;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

int UdpSocket(const char* ip, uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, ip, &sa.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) return -1;
  int big = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
  return fd;
}

// Drops at the queues a datagram passes in this process: the relay's own queues and the kernel's
// socket queues of the players, the relay's room sockets, the game, the sockets that take the
// game's replies (the tunnel's, one per player) and the rest (the QUIC sockets of both ends).
struct Drops {
  bench::RelayCounters relay;
  uint64_t players = 0, rooms = 0, game = 0, toward_game = 0, other = 0;
  uint64_t backlog = 0;  // the whole machine's

  Drops operator-(const Drops& o) const {
    return {relay - o.relay,    players - o.players,         rooms - o.rooms,
            game - o.game,      toward_game - o.toward_game, other - o.other,
            backlog - o.backlog};
  }
  uint64_t Counted() const {
    return relay.send_queue + relay.quic_send + relay.quic_receive + relay.quic_lost +
           relay.public_send + players + rooms + game + toward_game;
  }
};

Drops MeasureDrops(relay::Server& server, const std::vector<uint16_t>& player_ports,
                   uint16_t game_port) {
  Drops d;
  d.relay = bench::Count(server);
  in_addr loopback{}, room_ip{};
  inet_pton(AF_INET, "127.0.0.1", &loopback);
  inet_pton(AF_INET, "127.0.0.2", &room_ip);
  for (const auto& sd : bench::SocketDrops(getpid())) {
    if (sd.ip == room_ip.s_addr) {
      d.rooms += sd.drops;
    } else if (sd.ip == loopback.s_addr && sd.port == game_port) {
      d.game += sd.drops;
    } else if (sd.remote_port == game_port) {
      d.toward_game += sd.drops;  // the tunnel's socket of a player, or the plain path's
    } else if (std::find(player_ports.begin(), player_ports.end(), sd.port) != player_ports.end()) {
      d.players += sd.drops;
    } else {
      d.other += sd.drops;
    }
  }
  d.backlog = bench::BacklogDrops();
  return d;
}

// Two bare forwarders with the relay's and the tunnel's hops: players -> the near one (on the
// relay's cores) -> the far one (on the rest) -> one socket per player toward the game, and back.
// Between them each datagram carries its player's address in 6 bytes; nothing else is done to it.
class PlainPath {
 public:
  explicit PlainPath(uint16_t game_port) : game_port_(game_port) {
    public_ = UdpSocket("127.0.0.1", 0);
    near_ = UdpSocket("127.0.0.1", 0);
    far_ = UdpSocket("127.0.0.1", 0);
    near_thread_ = std::thread([this] { RunNear(); });
    far_thread_ = std::thread([this] { RunFar(); });
  }
  ~PlainPath() {
    stop_ = true;
    near_thread_.join();
    far_thread_.join();
    for (int fd : {public_, near_, far_}) close(fd);
  }
  // Where players send.
  sockaddr_in Address() const { return Loopback(bench::PortOf(public_)); }

 private:
  static constexpr size_t kHeader = 6;

  static sockaddr_in Loopback(uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sa;
  }
  static void SendTo(int fd, const uint8_t* p, size_t n, const sockaddr_in& to) {
    sendto(fd, p, n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  }

  void RunNear() {
    bench::PinTo(bench::RelayCores());
    const sockaddr_in far = Loopback(bench::PortOf(far_));
    std::vector<uint8_t> buf(65536);
    pollfd p[2] = {{public_, POLLIN, 0}, {near_, POLLIN, 0}};
    while (!stop_) {
      if (poll(p, 2, 50) <= 0) continue;
      for (;;) {  // players -> far, with the player's address in front
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        ssize_t n = recvfrom(public_, buf.data() + kHeader, buf.size() - kHeader, MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) break;
        std::memcpy(buf.data(), &from.sin_addr, 4);
        std::memcpy(buf.data() + 4, &from.sin_port, 2);
        SendTo(near_, buf.data(), static_cast<size_t>(n) + kHeader, far);
      }
      for (;;) {  // far -> the player named in front
        ssize_t n = recv(near_, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0) break;
        if (n < static_cast<ssize_t>(kHeader)) continue;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        std::memcpy(&to.sin_addr, buf.data(), 4);
        std::memcpy(&to.sin_port, buf.data() + 4, 2);
        SendTo(public_, buf.data() + kHeader, static_cast<size_t>(n) - kHeader, to);
      }
    }
  }

  void RunFar() {
    const sockaddr_in near = Loopback(bench::PortOf(near_));
    const sockaddr_in game = Loopback(game_port_);
    std::vector<uint8_t> buf(65536);
    std::map<uint64_t, int> sockets;  // player -> its socket toward the game
    std::vector<pollfd> p = {{far_, POLLIN, 0}};
    while (!stop_) {
      if (poll(p.data(), p.size(), 50) <= 0) continue;
      for (;;) {  // near -> the game, from the player's own socket
        ssize_t n = recv(far_, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0) break;
        if (n < static_cast<ssize_t>(kHeader)) continue;
        uint64_t key = 0;
        std::memcpy(&key, buf.data(), kHeader);
        auto it = sockets.find(key);
        if (it == sockets.end()) {
          int fd = UdpSocket("127.0.0.1", 0);
          it = sockets.emplace(key, fd).first;
          p.push_back({fd, POLLIN, 0});
        }
        SendTo(it->second, buf.data() + kHeader, static_cast<size_t>(n) - kHeader, game);
      }
      for (const auto& [key, fd] : sockets) {  // the game -> near, with the player in front
        for (;;) {
          ssize_t n = recv(fd, buf.data() + kHeader, buf.size() - kHeader, MSG_DONTWAIT);
          if (n < 0) break;
          std::memcpy(buf.data(), &key, kHeader);
          SendTo(far_, buf.data(), static_cast<size_t>(n) + kHeader, near);
        }
      }
    }
    for (const auto& [key, fd] : sockets) close(fd);
  }

  const uint16_t game_port_;
  int public_ = -1, near_ = -1, far_ = -1;
  std::atomic<bool> stop_{false};
  std::thread near_thread_, far_thread_;
};

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

}  // namespace

int main() {
  auto dir = std::filesystem::temp_directory_path() / ("tunnel-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  relayclient::TestCert cert;
  if (relayclient::WriteTestCert(dir.string(), 24h, &cert)) return 1;
  relay::Config rc;
  rc.listen = "127.0.0.1:0";
  rc.token = std::string(32, 'b');
  rc.public_ips = {{"127.0.0.2", "127.0.0.2"}};
  rc.cert_file = cert.cert_file;
  rc.key_file = cert.key_file;
  rc.port_min = 31000;
  rc.port_max = 31999;
  // The relay's threads start pinned to the relay's cores; the tunnel, the game and the players
  // run on the others.
  bench::PinTo(bench::RelayCores());
  auto server = relay::Server::Start(base::Context::Background(), {}, rc);
  bench::PinTo(bench::LoadCores());
  if (!server.ok()) {
    std::fprintf(stderr, "relay: %s\n", server.error().Message().c_str());
    return 1;
  }
  tunnel::Config tc;
  tc.address = (*server)->Addr();
  tc.token = rc.token;
  tc.fingerprint = cert.fingerprint;
  tc.shards = {"Master"};
  auto session = tunnel::Start(base::Context::Background(), {}, tc);
  if (!session.ok()) {
    std::fprintf(stderr, "tunnel: %s\n", session.error().Message().c_str());
    return 1;
  }
  const uint16_t port = (*session)->Ports()[0];

  // The game: echoes every datagram.
  std::atomic<bool> stop{false};
  int game = UdpSocket("127.0.0.1", port);
  std::thread echo([&] {
    std::vector<uint8_t> buf(65536);
    while (!stop) {
      pollfd p{game, POLLIN, 0};
      if (poll(&p, 1, 50) != 1) continue;
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      ssize_t n =
          recvfrom(game, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n >= 0) sendto(game, buf.data(), n, 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });

  sockaddr_in room{};
  room.sin_family = AF_INET;
  room.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.2", &room.sin_addr);
  PlainPath plain(port);
  // The same echo reached straight, for what this machine gives a plain loopback round trip.
  sockaddr_in direct{};
  direct.sin_family = AF_INET;
  direct.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &direct.sin_addr);

  std::printf(
      "tunnel end to end (player -> relay -> tunnel -> game echo -> back); every payload carries "
      "its player, sequence and checksum; \"plain\" rows pass two bare UDP forwarders on the "
      "relay's and the tunnel's cores instead, \"direct\" rows send to the game echo itself; relay "
      "on "
      "%s, the rest on %s; load average %s\n",
      bench::RelayCores().ToString().c_str(), bench::LoadCores().ToString().c_str(),
      bench::LoadAverage().c_str());
  std::printf("%8s %8s %8s %8s %10s %10s %8s %8s %8s %9s %9s %9s\n", "path", "players", "bytes",
              "rate/s", "sent", "received", "loss%", "corrupt", "misrte", "p50 us", "p99 us",
              "p999 us");
  struct Load {
    size_t bytes;
    int rate;
  };
  const Load loads[] = {{100, 1000},   {100, 10000}, {100, 30000},  {1000, 10000},
                        {1000, 30000}, {1200, 5000}, {1200, 20000}, {4000, 5000}};
  bool clean = true;
  // The same player sockets throughout: the relay admits at most 8 players per address.
  std::vector<int> all_fds;
  for (int i = 0; i < 8; i++) all_fds.push_back(UdpSocket("127.0.0.1", 0));
  std::vector<uint64_t> seq(all_fds.size());
  std::vector<uint16_t> player_ports;
  for (int fd : all_fds) player_ports.push_back(bench::PortOf(fd));
  for (const auto& [path, to] : {std::pair{"tunnel", room}, std::pair{"plain", plain.Address()},
                                 std::pair{"direct", direct}}) {
    for (int players : {1, 8}) {
      for (const Load& load : loads) {
        std::vector<int> fds(all_fds.begin(), all_fds.begin() + players);
        std::vector<uint8_t> scratch(65536);
        for (int fd : fds) {
          while (recv(fd, scratch.data(), scratch.size(), MSG_DONTWAIT) >= 0) {
          }
        }
        // Touched before the row: a page fault in the receiver would count as latency.
        std::vector<int64_t> rtts(static_cast<size_t>(load.rate) * 3);
        rtts.clear();
        loadcheck::Tally tally;
        std::atomic<bool> sending{true};
        std::thread receiver([&] {
          std::vector<uint8_t> buf(65536);
          std::vector<pollfd> p(fds.size());
          for (size_t i = 0; i < fds.size(); i++) p[i] = {fds[i], POLLIN, 0};
          for (;;) {
            if (poll(p.data(), p.size(), 300) <= 0) {
              if (!sending) break;
              continue;
            }
            for (size_t i = 0; i < p.size(); i++) {
              if (!(p[i].revents & POLLIN)) continue;
              ssize_t n = recv(fds[i], buf.data(), buf.size(), MSG_DONTWAIT);
              if (n < 0) continue;
              auto st = tally.Note(static_cast<uint32_t>(i),
                                   std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
              if (st) rtts.push_back(Now() - st->sent_ns);
            }
          }
        });
        const Drops drops_before = MeasureDrops(**server, player_ports, port);
        std::vector<uint8_t> payload(load.bytes);
        const auto duration = 2s;
        const auto start = Clock::now();
        const auto gap = std::chrono::nanoseconds(1000000000LL / load.rate);
        uint64_t sent = 0;
        for (auto next = start; Clock::now() - start < duration; next += gap) {
          while (Clock::now() < next) {
          }
          size_t i = sent % fds.size();
          loadcheck::Fill(payload, {static_cast<uint32_t>(i), seq[i]++, Now()});
          sendto(fds[i], payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                 sizeof(to));
          sent++;
        }
        sending = false;
        receiver.join();
        std::sort(rtts.begin(), rtts.end());
        auto pct = [&](double q) -> double {
          if (rtts.empty()) return 0;
          return rtts[std::min(rtts.size() - 1, static_cast<size_t>(q * rtts.size()))] / 1000.0;
        };
        double loss = sent ? 100.0 * static_cast<double>(tally.Lost(sent)) / sent : 0;
        std::printf("%8s %8d %8zu %8d %10llu %10llu %8.2f %8llu %8llu %9.1f %9.1f %9.1f\n", path,
                    players, load.bytes, load.rate, static_cast<unsigned long long>(sent),
                    static_cast<unsigned long long>(tally.received()), loss,
                    static_cast<unsigned long long>(tally.corrupt()),
                    static_cast<unsigned long long>(tally.misrouted()), pct(0.5), pct(0.99),
                    pct(0.999));
        const Drops d = MeasureDrops(**server, player_ports, port) - drops_before;
        const uint64_t lost = tally.Lost(sent);
        if (lost > 0 || d.Counted() + d.other + d.relay.quic_socket_send > 0) {
          std::printf(
              "  drops: player sockets %llu, relay room sockets %llu, relay send queue %llu, relay "
              "QUIC send queue %llu, relay QUIC receive queue %llu, declared lost by the relay "
              "%llu, refused toward players %llu, game socket %llu, the replies' sockets toward "
              "the game %llu; "
              "QUIC sockets %llu packets, relay QUIC socket refused %llu, loopback backlog (whole "
              "machine) %llu; "
              "lost "
              "datagrams no queue here counted %lld (the tunnel's QUIC queues are not counted)\n",
              static_cast<unsigned long long>(d.players), static_cast<unsigned long long>(d.rooms),
              static_cast<unsigned long long>(d.relay.send_queue),
              static_cast<unsigned long long>(d.relay.quic_send),
              static_cast<unsigned long long>(d.relay.quic_receive),
              static_cast<unsigned long long>(d.relay.quic_lost),
              static_cast<unsigned long long>(d.relay.public_send),
              static_cast<unsigned long long>(d.game),
              static_cast<unsigned long long>(d.toward_game),
              static_cast<unsigned long long>(d.other),
              static_cast<unsigned long long>(d.relay.quic_socket_send),
              static_cast<unsigned long long>(d.backlog),
              static_cast<long long>(lost) - static_cast<long long>(d.Counted()));
        }
        std::fflush(stdout);
        clean &= tally.corrupt() == 0 && tally.misrouted() == 0;
      }
    }
  }
  for (int fd : all_fds) close(fd);
  stop = true;
  echo.join();
  close(game);
  (*session)->Close();
  (*server)->Close();
  std::filesystem::remove_all(dir);
  std::printf("load average at the end %s\n", bench::LoadAverage().c_str());
  if (!clean) std::fprintf(stderr, "tunnel_e2e_bench: corrupt or misrouted datagrams\n");
  return clean ? 0 : 1;
}

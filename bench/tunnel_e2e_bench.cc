// End-to-end forwarding: player -> relay public port -> QUIC -> tunnel -> loopback game echo ->
// back the same way. Prints, at fixed loads with one and with eight players, loss, corrupt and
// misrouted datagrams and round-trip percentiles, and where a lossy row's datagrams were dropped; a
// corrupt or misrouted datagram fails the run. The same loads run through two anchors: "plain"
// rows pass two bare UDP forwarders in the relay's and the tunnel's places (the same hops, threads
// and cores, none of the work), "direct" rows go to the game echo itself.
// Game-rate rows: 8 players each send 30 datagrams a second at a phase of its own, echoed by the
// game, with the CPU the tunnel's and the relay's own threads spend per datagram they forward.
// The relay runs on cores 0-3, everything else on 4-7 (8 cores or more).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <random>
#include <span>
#include <string>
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

// Where a row's datagrams were dropped, when any were lost or a queue here dropped one.
void PrintDrops(const Drops& d, uint64_t lost) {
  if (lost == 0 && d.Counted() + d.other + d.relay.quic_socket_send == 0) return;
  std::printf(
      "  drops: player sockets %llu, relay room sockets %llu, relay send queue %llu, relay "
      "QUIC send queue %llu, relay QUIC receive queue %llu, declared lost by the relay "
      "%llu, refused toward players %llu, game socket %llu, the replies' sockets toward "
      "the game %llu; QUIC sockets %llu packets, relay QUIC socket refused %llu, loopback "
      "backlog (whole machine) %llu; lost datagrams no queue here counted %lld (the tunnel's QUIC "
      "queues are not counted)\n",
      static_cast<unsigned long long>(d.players), static_cast<unsigned long long>(d.rooms),
      static_cast<unsigned long long>(d.relay.send_queue),
      static_cast<unsigned long long>(d.relay.quic_send),
      static_cast<unsigned long long>(d.relay.quic_receive),
      static_cast<unsigned long long>(d.relay.quic_lost),
      static_cast<unsigned long long>(d.relay.public_send), static_cast<unsigned long long>(d.game),
      static_cast<unsigned long long>(d.toward_game), static_cast<unsigned long long>(d.other),
      static_cast<unsigned long long>(d.relay.quic_socket_send),
      static_cast<unsigned long long>(d.backlog),
      static_cast<long long>(lost) - static_cast<long long>(d.Counted()));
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

// Takes the players' replies until sending has ended and nothing came for 300 ms: each is tallied
// and its round trip noted; noted() runs after each.
template <typename Noted>
void Receive(const std::vector<int>& fds, const std::atomic<bool>& sending, loadcheck::Tally& tally,
             std::vector<int64_t>& rtts, Noted noted) {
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
      noted();
    }
  }
}

// Sleeps until the steady clock reads ns (Now's reading).
void SleepUntil(int64_t ns) {
  const timespec at{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
  }
}

// The game-rate rows: every player sends kGameRate datagrams a second for kGameDuration.
constexpr int kGameRate = 30;
constexpr size_t kGamePayloads[] = {200, 1000};
constexpr auto kGameDuration = 5s;

// What the game-rate rows drive and measure: the players' sockets (one per player), the room
// they send to, the tunnel, and the threads the tunnel and the relay started.
struct GameRig {
  relay::Server* server;
  tunnel::Session* session;
  std::vector<int> fds;
  std::vector<uint16_t> player_ports;
  std::vector<uint64_t>* seq;  // per player, shared with the other rows
  sockaddr_in room;
  uint16_t game_port;
  std::vector<pid_t> tunnel_threads, relay_threads;
};

struct GameRow {
  uint64_t sent = 0, received = 0, corrupt = 0, misrouted = 0;
  double loss = 0;  // percent
  double p50_us = 0, p99_us = 0;
  // CPU per datagram forwarded, each way counted, of the tunnel's and the relay's threads.
  double tunnel_us = 0, relay_us = 0;
};

// One game-rate row at `bytes`: every player sends on one schedule, each at a random phase of its
// own within the period, as players of one game room do; the sender sleeps between sends, so it
// takes no core from the threads being measured.
GameRow RunGame(const GameRig& rig, size_t bytes) {
  const pid_t self = getpid();
  // Wakes when a send is due, not up to the default slack of 50 us later.
  prctl(PR_SET_TIMERSLACK, 1UL);
  std::vector<uint8_t> scratch(65536);
  for (int fd : rig.fds) {
    while (recv(fd, scratch.data(), scratch.size(), MSG_DONTWAIT) >= 0) {
    }
  }
  const int64_t period_ns = 1000000000 / kGameRate;
  std::mt19937 random(1);
  std::uniform_int_distribution<int64_t> phase(0, period_ns - 1);
  std::vector<std::pair<int64_t, uint32_t>> slots;  // phase, player; in the order they send
  for (uint32_t i = 0; i < rig.fds.size(); i++) slots.emplace_back(phase(random), i);
  std::sort(slots.begin(), slots.end());

  const size_t expected = rig.fds.size() * kGameRate * (kGameDuration / 1s);
  std::vector<int64_t> rtts(expected + rig.fds.size());  // touched before the row
  rtts.clear();
  loadcheck::Tally tally;
  std::atomic<uint64_t> arrived{0};
  std::atomic<bool> sending{true};
  std::thread receiver(
      [&] { Receive(rig.fds, sending, tally, rtts, [&] { arrived = tally.received(); }); });

  const Drops drops_before = MeasureDrops(*rig.server, rig.player_ports, rig.game_port);
  const tunnel::Stats stats_before = rig.session->Stats();
  const double tunnel_before = bench::CpuSeconds(self, rig.tunnel_threads);
  const double relay_before = bench::CpuSeconds(self, rig.relay_threads);
  std::vector<uint8_t> payload(bytes);
  GameRow r;
  const int64_t start = Now();
  const int64_t end = start + std::chrono::nanoseconds(kGameDuration).count();
  for (size_t k = 0;; k++) {
    const auto& [at, player] = slots[k % slots.size()];
    const int64_t due = start + static_cast<int64_t>(k / slots.size()) * period_ns + at;
    if (due >= end) break;
    SleepUntil(due);
    loadcheck::Fill(payload, {player, (*rig.seq)[player]++, Now()});
    sendto(rig.fds[player], payload.data(), payload.size(), 0,
           reinterpret_cast<const sockaddr*>(&rig.room), sizeof(rig.room));
    r.sent++;
  }
  // The tail: until every echo is back, or a second passed.
  for (const auto limit = Clock::now() + 1s;
       arrived.load(std::memory_order_relaxed) < r.sent && Clock::now() < limit;) {
    std::this_thread::sleep_for(1ms);
  }
  const double tunnel_cpu = bench::CpuSeconds(self, rig.tunnel_threads) - tunnel_before;
  const double relay_cpu = bench::CpuSeconds(self, rig.relay_threads) - relay_before;
  const tunnel::Stats stats = rig.session->Stats();
  sending = false;
  receiver.join();

  r.received = tally.received();
  r.corrupt = tally.corrupt();
  r.misrouted = tally.misrouted();
  r.loss = r.sent ? 100.0 * static_cast<double>(tally.Lost(r.sent)) / r.sent : 0;
  std::sort(rtts.begin(), rtts.end());
  if (!rtts.empty()) {
    r.p50_us = rtts[rtts.size() / 2] / 1000.0;
    r.p99_us = rtts[rtts.size() * 99 / 100] / 1000.0;
  }
  // The tunnel's count of what it wrote to the game and sent back toward the relay; the relay
  // relayed the former toward the tunnel and the echoes that reached the players.
  const uint64_t toward_game = stats.packets_in - stats_before.packets_in;
  const uint64_t forwarded = toward_game + (stats.packets_out - stats_before.packets_out);
  const uint64_t relayed = toward_game + r.received;
  if (forwarded > 0) r.tunnel_us = tunnel_cpu * 1e6 / static_cast<double>(forwarded);
  if (relayed > 0) r.relay_us = relay_cpu * 1e6 / static_cast<double>(relayed);
  std::printf("%8s %8zu %8zu %8zu %10llu %10llu %8.2f %8llu %8llu %9.1f %9.1f %10.2f %10.2f\n",
              "game", rig.fds.size(), bytes, rig.fds.size() * kGameRate,
              static_cast<unsigned long long>(r.sent), static_cast<unsigned long long>(r.received),
              r.loss, static_cast<unsigned long long>(r.corrupt),
              static_cast<unsigned long long>(r.misrouted), r.p50_us, r.p99_us, r.tunnel_us,
              r.relay_us);
  PrintDrops(MeasureDrops(*rig.server, rig.player_ports, rig.game_port) - drops_before,
             tally.Lost(r.sent));
  std::fflush(stdout);
  return r;
}

// "LABEL LOW-HIGH" of one figure over the rounds.
std::string Range(const char* label, const std::vector<double>& v, const char* format) {
  auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  char lo_text[32], hi_text[32];
  std::snprintf(lo_text, sizeof lo_text, format, *lo);
  std::snprintf(hi_text, sizeof hi_text, format, *hi);
  return std::string(label) + " " + lo_text + "-" + hi_text;
}

// The game-rate rows, `rounds` times over, then (for more than one) each figure's range. False
// when a datagram arrived corrupt or misrouted.
bool GameRounds(const GameRig& rig, int rounds) {
  std::printf(
      "game rate: %zu players each send %d datagrams a second at a phase of its own, the game "
      "echoes them (%zu a second each way), %lld s a row; tunnel us and relay us: CPU "
      "microseconds per datagram forwarded, each way counted, of the threads the tunnel started "
      "(%zu) and those the relay did (%zu); relay on %s, the rest on %s; load average %s\n",
      rig.fds.size(), kGameRate, rig.fds.size() * kGameRate,
      static_cast<long long>(kGameDuration / 1s), rig.tunnel_threads.size(),
      rig.relay_threads.size(), bench::RelayCores().ToString().c_str(),
      bench::LoadCores().ToString().c_str(), bench::LoadAverage().c_str());
  std::printf("%8s %8s %8s %8s %10s %10s %8s %8s %8s %9s %9s %10s %10s\n", "path", "players",
              "bytes", "rate/s", "sent", "received", "loss%", "corrupt", "misrte", "p50 us",
              "p99 us", "tunnel us", "relay us");
  bool clean = true;
  std::vector<std::vector<GameRow>> rows(std::size(kGamePayloads));
  for (int round = 0; round < rounds; round++) {
    for (size_t i = 0; i < std::size(kGamePayloads); i++) {
      rows[i].push_back(RunGame(rig, kGamePayloads[i]));
      clean &= rows[i].back().corrupt == 0 && rows[i].back().misrouted == 0;
    }
  }
  if (rounds < 2) return clean;
  for (size_t i = 0; i < std::size(kGamePayloads); i++) {
    auto figure = [&](double GameRow::*f) {
      std::vector<double> v;
      for (const GameRow& r : rows[i]) v.push_back(r.*f);
      return v;
    };
    std::printf("game rate, %zu bytes, over %d rounds: %s, %s us per datagram; %s, %s us; %s%%\n",
                kGamePayloads[i], rounds,
                Range("tunnel", figure(&GameRow::tunnel_us), "%.2f").c_str(),
                Range("relay", figure(&GameRow::relay_us), "%.2f").c_str(),
                Range("round trip p50", figure(&GameRow::p50_us), "%.1f").c_str(),
                Range("p99", figure(&GameRow::p99_us), "%.1f").c_str(),
                Range("loss", figure(&GameRow::loss), "%.2f").c_str());
  }
  return clean;
}

}  // namespace

// Arguments: none for every row; "--game [ROUNDS]" for only the game-rate rows, ROUNDS times over
// (once by default), then each figure's range.
int main(int argc, char** argv) {
  int game_rounds = 0;
  if (argc >= 2) {
    if (std::string(argv[1]) != "--game" || argc > 3) {
      std::fprintf(stderr, "usage: tunnel_e2e_bench [--game [ROUNDS]]\n");
      return 2;
    }
    game_rounds = argc == 3 ? std::max(1, std::atoi(argv[2])) : 1;
  }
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
  // The process's deadline thread starts on first use: started here, it is neither the relay's
  // nor the tunnel's.
  base::WithTimeout(base::Context::Background(), 1h).second();
  const pid_t self = getpid();
  auto started_since = [self](const std::vector<pid_t>& before) {
    std::vector<pid_t> now = bench::Threads(self), added;
    std::set_difference(now.begin(), now.end(), before.begin(), before.end(),
                        std::back_inserter(added));
    return added;
  };
  // The relay's threads start pinned to the relay's cores; the tunnel, the game and the players
  // run on the others.
  bench::PinTo(bench::RelayCores());
  std::vector<pid_t> before = bench::Threads(self);
  auto server = relay::Server::Start(base::Context::Background(), {}, rc);
  const std::vector<pid_t> relay_threads = started_since(before);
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
  before = bench::Threads(self);
  auto session = tunnel::Start(base::Context::Background(), {}, tc);
  const std::vector<pid_t> tunnel_threads = started_since(before);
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
  bool clean = true;
  // The same player sockets throughout: the relay admits at most 8 players per address.
  std::vector<int> all_fds;
  for (int i = 0; i < 8; i++) all_fds.push_back(UdpSocket("127.0.0.1", 0));
  std::vector<uint64_t> seq(all_fds.size());
  std::vector<uint16_t> player_ports;
  for (int fd : all_fds) player_ports.push_back(bench::PortOf(fd));
  if (game_rounds == 0) {
    PlainPath plain(port);
    // The same echo reached straight, for what this machine gives a plain loopback round trip.
    sockaddr_in direct{};
    direct.sin_family = AF_INET;
    direct.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &direct.sin_addr);

    std::printf(
        "tunnel end to end (player -> relay -> tunnel -> game echo -> back); every payload carries "
        "its player, sequence and checksum; \"plain\" rows pass two bare UDP forwarders on the "
        "relay's and the tunnel's cores instead, \"direct\" rows send to the game echo itself; "
        "relay on %s, the rest on %s; load average %s\n",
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
          std::thread receiver([&] { Receive(fds, sending, tally, rtts, [] {}); });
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
            sendto(fds[i], payload.data(), payload.size(), 0,
                   reinterpret_cast<const sockaddr*>(&to), sizeof(to));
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
          PrintDrops(MeasureDrops(**server, player_ports, port) - drops_before, tally.Lost(sent));
          std::fflush(stdout);
          clean &= tally.corrupt() == 0 && tally.misrouted() == 0;
        }
      }
    }
  }
  const GameRig rig{.server = server->get(),
                    .session = session->get(),
                    .fds = all_fds,
                    .player_ports = player_ports,
                    .seq = &seq,
                    .room = room,
                    .game_port = port,
                    .tunnel_threads = tunnel_threads,
                    .relay_threads = relay_threads};
  clean &= GameRounds(rig, std::max(1, game_rounds));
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

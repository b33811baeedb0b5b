// Forwarding through a relay node on loopback in the shape of real rooms: each session has one
// hosting client (the test client) and 8 player sockets, and datagrams flow both ways at once.
// Prints, per offered load, the relay's CPU per relayed datagram, loss, corrupt, misrouted and
// duplicated datagrams, the added latency and the drops at every queue a datagram passes (when
// there are any). The table's loads are of 1000-byte datagrams through 4 sessions; at 10,000 and
// 30,000 each way through one room (one host and 8 players), the same load relayed by coturn over
// TURN channels and the ratio of the two CPU figures; at game rate, 16 sessions whose every
// player exchanges 30 datagrams a second each way with its host, at 200 and 1000 bytes, hosted
// once by the project's client and once by rfchost (acknowledging as its QUIC library does by
// default), then coturn relaying 16 rooms of the same shape on the same schedule, each player
// holding an allocation with a channel bound toward its host's plain UDP socket, the ratios, and
// for both relays the system calls and wake-ups per relayed datagram; the ceiling in relayed
// datagrams per second per relay core; the relay's resident memory with 128 sessions; and, for
// reference, the fixed loads through a classic unencrypted UDP relay. Every payload carries its
// player, sequence number and a checksum; a corrupt or misrouted datagram fails the run. The relays
// run in child processes so their CPU time and memory are their own, on cores 0-3, and everything
// that loads them on cores 4-7 (8 cores or more).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/drops.h"
#include "bench/processes.h"
#include "bench/turn_anchor.h"
#include "bench/turn_client.h"
#include "internal/base/context.h"
#include "internal/server/relay/server.h"
#include "testing/loadcheck/load_check.h"
#include "testing/relayclient/relay_client.h"
#include "testing/relayclient/test_cert.h"
#include "testing/rfchost/rfchost.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using pellmora::relayclient::Client;

const std::string kToken(32, 'b');
constexpr size_t kPayload = 1000;
constexpr int kSessions = 4;  // the rooms of the table's loads
constexpr int kPlayers = 8;
// The game-rate rows: every player of kGameRooms rooms exchanges kGameRate datagrams a second
// each way with its host.
constexpr int kGameRooms = 16;
constexpr double kGameRate = 30;
constexpr size_t kGamePayloads[] = {200, 1000};

// Drops every record: the relay's session lines would drown the figures.
class DiscardSink : public pellmora::base::LogSink {
 public:
  void Write(const pellmora::base::Record&) override {}
};

struct Relay {
  pid_t pid = -1;
  int stop_fd = -1;    // a byte asks for the counters; the end stops the relay
  int report_fd = -1;  // the counters come back here, one line each (-1: none)
  std::string addr;
  std::string fingerprint;
};

// Asks the relay's child for its counters; the child is a fork of this program, so the record
// travels as it is.
pellmora::bench::RelayCounters AskCounters(const Relay& r) {
  pellmora::bench::RelayCounters c;
  if (r.report_fd < 0 || write(r.stop_fd, "r", 1) != 1) return c;
  if (read(r.report_fd, &c, sizeof c) != sizeof c) return pellmora::bench::RelayCounters{};
  return c;
}

// Starts the relay in a child process; the child stops when stop_fd closes.
Relay StartRelay(const std::string& dir) {
  pellmora::relayclient::TestCert cert;
  if (pellmora::relayclient::WriteTestCert(dir, 24h, &cert)) std::exit(1);
  int ready[2], stop[2];
  if (pipe(ready) != 0 || pipe(stop) != 0) std::exit(1);
  pid_t pid = fork();
  if (pid == 0) {
    pellmora::bench::PinTo(pellmora::bench::RelayCores());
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
      pellmora::bench::RelayCounters c = pellmora::bench::Count(**s);
      (void)!write(ready[1], &c, sizeof c);
    }
    (*s)->Close();
    _exit(0);
  }
  close(ready[1]);
  close(stop[0]);
  char buf[128] = {};
  ssize_t n = read(ready[0], buf, sizeof(buf) - 1);
  if (n <= 0) std::exit(1);
  Relay r;
  r.pid = pid;
  r.stop_fd = stop[1];
  r.report_fd = ready[0];
  r.addr = std::string(buf, n - 1);
  r.fingerprint = cert.fingerprint;
  return r;
}

long RssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

int64_t NowNs() { return Clock::now().time_since_epoch().count(); }

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  return sa;
}

int BoundSocket() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa = Loopback(0);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  int big = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
  return fd;
}

// The hosting side of a room.
class Host {
 public:
  virtual ~Host() = default;
  virtual void Send(uint64_t peer, std::span<const uint8_t> data) = 0;
  virtual std::optional<pellmora::relayclient::Message> Receive(
      std::chrono::milliseconds timeout) = 0;
  // Datagrams the host's side dropped or found lost so far (QUIC hosts only).
  virtual uint64_t Dropped() const { return 0; }
  virtual uint64_t Lost() const { return 0; }
  // Packets the host's socket refused to send (QUIC hosts only).
  virtual uint64_t SendErrors() const { return 0; }
};

// A hosting client of the relay node.
class QuicHost : public Host {
 public:
  explicit QuicHost(std::unique_ptr<Client> c) : c_(std::move(c)) {}
  void Send(uint64_t peer, std::span<const uint8_t> data) override {
    (void)c_->Send(0, peer, data);
  }
  std::optional<pellmora::relayclient::Message> Receive(
      std::chrono::milliseconds timeout) override {
    return c_->Receive(timeout);
  }
  uint64_t Dropped() const override {
    auto st = c_->Stats();
    return st.datagrams_send_dropped + st.datagrams_receive_dropped + c_->ReceiveDropped();
  }
  uint64_t Lost() const override { return c_->Stats().datagrams_lost; }
  uint64_t SendErrors() const override { return c_->TransportStats().send_errors; }

 private:
  std::unique_ptr<Client> c_;
};

// A hosting client of the relay node on ngtcp2 and GnuTLS apart from the project's QUIC,
// acknowledging as the library does by default. Like QuicHost, it has a socket and an I/O thread
// of its own.
class RfcHost : public Host {
 public:
  explicit RfcHost(std::unique_ptr<pellmora::rfchost::Client> c) : c_(std::move(c)) {}
  void Send(uint64_t peer, std::span<const uint8_t> data) override {
    (void)c_->Send(0, peer, data);
  }
  std::optional<pellmora::relayclient::Message> Receive(
      std::chrono::milliseconds timeout) override {
    auto m = c_->Receive(timeout);
    if (!m) return std::nullopt;
    return pellmora::relayclient::Message{m->route, m->peer, std::move(m->data)};
  }
  uint64_t Dropped() const override {
    auto st = c_->Stats();
    return st.datagrams_send_dropped + st.datagrams_receive_dropped;
  }
  uint64_t Lost() const override { return c_->Stats().datagrams_lost; }
  uint64_t SendErrors() const override { return c_->TransportStats().send_errors; }

 private:
  std::unique_ptr<pellmora::rfchost::Client> c_;
};

// The hosting side of a room relayed by a TURN server: a plain UDP socket at the peer address
// every player's channel is bound to. It reaches player n at the address the server relays for
// n's allocation, and knows the player by the address a datagram comes from.
class TurnHost : public Host {
 public:
  TurnHost() : fd_(BoundSocket()) {}
  ~TurnHost() override { close(fd_); }
  sockaddr_in Address() const { return Loopback(pellmora::bench::PortOf(fd_)); }
  // The next player's relayed address; it is peer number (players so far).
  void AddPlayer(const sockaddr_in& relayed) { relayed_.push_back(relayed); }

  void Send(uint64_t peer, std::span<const uint8_t> data) override {
    if (peer >= relayed_.size()) return;
    (void)!sendto(fd_, data.data(), data.size(), 0,
                  reinterpret_cast<const sockaddr*>(&relayed_[peer]), sizeof(sockaddr_in));
  }
  // A datagram from an address no player holds comes from peer UINT64_MAX.
  std::optional<pellmora::relayclient::Message> Receive(
      std::chrono::milliseconds timeout) override {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    uint8_t buf[2048];
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    ssize_t n =
        recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) return std::nullopt;
    pellmora::relayclient::Message m;
    m.peer = UINT64_MAX;
    for (size_t i = 0; i < relayed_.size(); i++) {
      if (relayed_[i].sin_port == from.sin_port &&
          relayed_[i].sin_addr.s_addr == from.sin_addr.s_addr) {
        m.peer = i;
        break;
      }
    }
    m.data.assign(buf, buf + n);
    return m;
  }

 private:
  int fd_;
  std::vector<sockaddr_in> relayed_;
};

// The reference: a classic unencrypted UDP relay. Each room has a public socket for the players
// and a socket for its host; a datagram to the host carries the player's 8-byte number first.
// One thread, batched reads and writes.
constexpr size_t kPeerPrefix = 8;

[[noreturn]] void RunClassicRelay(const std::vector<std::pair<int, int>>& rooms, int stop_fd) {
  int ep = epoll_create1(0);
  for (size_t i = 0; i < rooms.size(); i++) {
    for (int side = 0; side < 2; side++) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = i * 2 + side;
      epoll_ctl(ep, EPOLL_CTL_ADD, side == 0 ? rooms[i].first : rooms[i].second, &ev);
    }
  }
  epoll_event stop_ev{};
  stop_ev.events = EPOLLIN;
  stop_ev.data.u64 = UINT64_MAX;
  epoll_ctl(ep, EPOLL_CTL_ADD, stop_fd, &stop_ev);
  struct State {
    std::vector<sockaddr_in> players;
    sockaddr_in host{};
    bool host_known = false;
  };
  std::vector<State> st(rooms.size());
  constexpr int kBatch = 32;
  static uint8_t in[kBatch][2048], out[kBatch][2048];
  mmsghdr rmsg[kBatch], smsg[kBatch];
  iovec riov[kBatch], siov[kBatch];
  sockaddr_in from[kBatch], to[kBatch];
  for (;;) {
    epoll_event evs[16];
    int n = epoll_wait(ep, evs, 16, -1);
    for (int e = 0; e < n; e++) {
      if (evs[e].data.u64 == UINT64_MAX) _exit(0);
      const size_t room = evs[e].data.u64 / 2;
      const bool from_players = evs[e].data.u64 % 2 == 0;
      const int rfd = from_players ? rooms[room].first : rooms[room].second;
      const int sfd = from_players ? rooms[room].second : rooms[room].first;
      State& s = st[room];
      for (;;) {
        for (int k = 0; k < kBatch; k++) {
          riov[k] = {in[k], sizeof(in[k])};
          rmsg[k] = {};
          rmsg[k].msg_hdr.msg_iov = &riov[k];
          rmsg[k].msg_hdr.msg_iovlen = 1;
          rmsg[k].msg_hdr.msg_name = &from[k];
          rmsg[k].msg_hdr.msg_namelen = sizeof(from[k]);
        }
        int got = recvmmsg(rfd, rmsg, kBatch, MSG_DONTWAIT, nullptr);
        if (got <= 0) break;
        int m = 0;
        for (int k = 0; k < got; k++) {
          size_t len = rmsg[k].msg_len;
          if (from_players) {
            if (!s.host_known) continue;
            uint64_t peer = 0;
            while (peer < s.players.size() &&
                   std::memcmp(&s.players[peer], &from[k], sizeof(sockaddr_in)) != 0) {
              peer++;
            }
            if (peer == s.players.size()) s.players.push_back(from[k]);
            std::memcpy(out[m], &peer, kPeerPrefix);
            std::memcpy(out[m] + kPeerPrefix, in[k], len);
            siov[m] = {out[m], len + kPeerPrefix};
            to[m] = s.host;
          } else {
            s.host = from[k];
            s.host_known = true;
            uint64_t peer;
            if (len < kPeerPrefix) continue;
            std::memcpy(&peer, in[k], kPeerPrefix);
            if (peer >= s.players.size()) continue;
            siov[m] = {in[k] + kPeerPrefix, len - kPeerPrefix};
            to[m] = s.players[peer];
          }
          smsg[m] = {};
          smsg[m].msg_hdr.msg_iov = &siov[m];
          smsg[m].msg_hdr.msg_iovlen = 1;
          smsg[m].msg_hdr.msg_name = &to[m];
          smsg[m].msg_hdr.msg_namelen = sizeof(to[m]);
          m++;
        }
        if (m > 0) sendmmsg(sfd, smsg, m, MSG_DONTWAIT);
        if (got < kBatch) break;
      }
    }
  }
}

// The host of a room on the classic relay.
class PlainHost : public Host {
 public:
  explicit PlainHost(uint16_t relay_port) : fd_(BoundSocket()) {
    sockaddr_in to = Loopback(relay_port);
    connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    // Tells the relay where the host is.
    (void)!send(fd_, "", 0, 0);
  }
  ~PlainHost() override { close(fd_); }
  void Send(uint64_t peer, std::span<const uint8_t> data) override {
    uint8_t buf[2048];
    std::memcpy(buf, &peer, kPeerPrefix);
    std::memcpy(buf + kPeerPrefix, data.data(), data.size());
    (void)!send(fd_, buf, data.size() + kPeerPrefix, 0);
  }
  std::optional<pellmora::relayclient::Message> Receive(
      std::chrono::milliseconds timeout) override {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    uint8_t buf[2048];
    ssize_t n = recv(fd_, buf, sizeof(buf), MSG_DONTWAIT);
    if (n < static_cast<ssize_t>(kPeerPrefix)) return std::nullopt;
    pellmora::relayclient::Message m;
    std::memcpy(&m.peer, buf, kPeerPrefix);
    m.data.assign(buf + kPeerPrefix, buf + n);
    return m;
  }

 private:
  int fd_;
};

// Starts the classic relay with `rooms` rooms in a child process; returns its ports (public,
// host) per room. The child stops when stop_fd closes.
Relay StartClassicRelay(int rooms, std::vector<std::pair<uint16_t, uint16_t>>* ports) {
  std::vector<std::pair<int, int>> fds;
  for (int i = 0; i < rooms; i++) {
    fds.emplace_back(BoundSocket(), BoundSocket());
    ports->emplace_back(pellmora::bench::PortOf(fds.back().first),
                        pellmora::bench::PortOf(fds.back().second));
  }
  int stop[2];
  if (pipe(stop) != 0) std::exit(1);
  pid_t pid = fork();
  if (pid == 0) {
    pellmora::bench::PinTo(pellmora::bench::RelayCores());
    close(stop[1]);
    RunClassicRelay(fds, stop[0]);
  }
  close(stop[0]);
  for (auto& [a, b] : fds) {
    close(a);
    close(b);
  }
  Relay r;
  r.pid = pid;
  r.stop_fd = stop[1];
  return r;
}

// One room: the hosting client and its players.
struct Room {
  std::unique_ptr<Host> client;
  uint16_t port = 0;  // where the players send
  // Through a TURN server the players send and receive ChannelData on this channel (0: plain).
  uint16_t channel = 0;
  // Payloads carry the player's number over all rooms, so one arriving in another room shows.
  uint32_t first_player = 0;
  std::array<int, kPlayers> fds{};
  std::array<uint64_t, kPlayers> peer{};
  std::unordered_map<uint64_t, uint32_t> player_of_peer;
  std::array<uint64_t, kPlayers> seq_up{}, seq_down{};
};

// The rooms a run loads.
using Rooms = std::span<std::unique_ptr<Room>>;

// Each player of the room says hello and the host answers, so the relay knows every player;
// false when a hello or an answer went astray.
bool MeetPlayers(Room* room);

// Which client hosts a room on the relay node.
enum class HostKind { kProject, kRfc };

// Dials the relay with a client of that kind and opens a session; exits when it fails.
template <typename C, typename H>
std::unique_ptr<Host> Dial(const Relay& r, Room* room) {
  auto c = C::Dial(r.addr, r.fingerprint);
  if (!c.ok()) {
    std::fprintf(stderr, "dial: %s\n", c.error().Message().c_str());
    std::exit(1);
  }
  pellmora::wire::Hello h;
  h.token = kToken;
  h.shards = std::vector<std::string>{"Master"};
  auto w = (*c)->Hello(h);
  if (!w.ok() || !w->error.empty()) std::exit(1);
  room->port = (*w->ports)[0];
  return std::make_unique<H>(std::move(*c));
}

std::unique_ptr<Room> Open(const Relay& r, int number, HostKind kind = HostKind::kProject) {
  auto room = std::make_unique<Room>();
  room->first_player = static_cast<uint32_t>(number * kPlayers);
  room->client = kind == HostKind::kProject
                     ? Dial<Client, QuicHost>(r, room.get())
                     : Dial<pellmora::rfchost::Client, RfcHost>(r, room.get());
  if (!MeetPlayers(room.get())) std::exit(1);
  return room;
}

// A room relayed by a TURN server: every player allocates with its own socket and binds a channel
// toward the host's socket. nullptr, with why printed, when the server refuses.
std::unique_ptr<Room> OpenTurn(const pellmora::bench::TurnAnchor::Server& server, int number) {
  namespace turn = pellmora::bench::turn;
  auto room = std::make_unique<Room>();
  room->first_player = static_cast<uint32_t>(number * kPlayers);
  room->port = server.port;
  room->channel = turn::kFirstChannel;
  auto host = std::make_unique<TurnHost>();
  for (int i = 0; i < kPlayers; i++) {
    room->fds[i] = BoundSocket();
    turn::Client c(room->fds[i], Loopback(server.port), server.credentials);
    auto relayed = c.Allocate();
    pellmora::base::Error err =
        relayed.ok() ? c.BindChannel(room->channel, host->Address()) : relayed.error();
    if (err) {
      std::printf("coturn: %s\n", err.Message().c_str());
      for (int j = 0; j <= i; j++) close(room->fds[j]);
      return nullptr;
    }
    host->AddPlayer(*relayed);
  }
  room->client = std::move(host);
  if (!MeetPlayers(room.get())) {
    std::printf("coturn: a player's hello or its answer went astray\n");
    for (int fd : room->fds) close(fd);
    return nullptr;
  }
  return room;
}

std::unique_ptr<Room> OpenClassic(std::pair<uint16_t, uint16_t> ports, int number) {
  auto room = std::make_unique<Room>();
  room->first_player = static_cast<uint32_t>(number * kPlayers);
  room->port = ports.first;
  room->client = std::make_unique<PlainHost>(ports.second);
  if (!MeetPlayers(room.get())) std::exit(1);
  return room;
}

// Sends data from player i of the room to the relay; false when the socket refused it.
bool SendFromPlayer(Room* room, uint32_t i, std::span<const uint8_t> data) {
  sockaddr_in to = Loopback(room->port);
  uint8_t framed[2048];
  if (room->channel != 0) {
    const size_t n = pellmora::bench::turn::FrameChannelData(room->channel, data, framed);
    data = std::span<const uint8_t>(framed, n);
  }
  return sendto(room->fds[i], data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to),
                sizeof(to)) > 0;
}

// What a datagram that arrived at a player of the room carries: through a TURN server, the
// payload of its ChannelData. One that is not ChannelData on the room's channel is taken whole,
// so that it shows as corrupt.
std::span<const uint8_t> AtPlayer(const Room& room, std::span<const uint8_t> datagram) {
  if (room.channel == 0) return datagram;
  return pellmora::bench::turn::ChannelPayload(room.channel, datagram).value_or(datagram);
}

bool MeetPlayers(Room* room) {
  for (int i = 0; i < kPlayers; i++) {
    // Players of a TURN room hold their sockets already, bound to their allocations.
    if (room->channel == 0) room->fds[i] = BoundSocket();
    const int fd = room->fds[i];
    // Each player says hello; the host answers once, as a game does, so the relay stops
    // limiting the player, and learns which peer the player is.
    uint8_t hello = static_cast<uint8_t>(i);
    std::optional<pellmora::relayclient::Message> m;
    for (int attempt = 0; attempt < 5 && !m; attempt++) {
      SendFromPlayer(room, static_cast<uint32_t>(i), std::span(&hello, 1));
      m = room->client->Receive(1000ms);
    }
    if (!m || m->data.size() != 1 || m->data[0] != i) return false;
    room->peer[i] = m->peer;
    room->player_of_peer[m->peer] = static_cast<uint32_t>(i);
    room->client->Send(m->peer, m->data);
    pollfd p{fd, POLLIN, 0};
    uint8_t b[16];
    if (poll(&p, 1, 5000) <= 0) return false;
    const ssize_t n = recv(fd, b, sizeof b, 0);
    auto answer = AtPlayer(*room, std::span<const uint8_t>(b, n > 0 ? static_cast<size_t>(n) : 0));
    if (answer.size() != 1 || answer[0] != i) return false;
  }
  return true;
}

// Drops at every queue a datagram passes: the kernel's socket queues (from /proc/net/udp, by the
// sockets each process holds) and loopback's backlog, the relay's own queues and sends, and the
// hosts' QUIC.
struct Drops {
  uint64_t room_sockets = 0, relay_socket = 0;  // the relay's sockets, receiving
  pellmora::bench::RelayCounters relay;
  uint64_t host_quic = 0, host_lost = 0;  // the hosts' QUIC queues; declared lost by them
  uint64_t host_send = 0;                 // packets the hosts' sockets refused
  uint64_t host_sockets = 0, player_sockets = 0;
  // Packets loopback's per-core backlog dropped, on the whole machine: other programs' too.
  uint64_t backlog = 0;

  Drops operator-(const Drops& o) const {
    Drops d;
    d.room_sockets = room_sockets - o.room_sockets;
    d.relay_socket = relay_socket - o.relay_socket;
    d.relay = relay - o.relay;
    d.host_quic = host_quic - o.host_quic;
    d.host_lost = host_lost - o.host_lost;
    d.host_send = host_send - o.host_send;
    d.host_sockets = host_sockets - o.host_sockets;
    d.player_sockets = player_sockets - o.player_sockets;
    d.backlog = backlog - o.backlog;
    return d;
  }

  // Datagrams lost at a queue of their own: a packet dropped by a QUIC socket, by the backlog or
  // refused by a QUIC sender shows as declared lost instead (or not at all when it held only
  // acknowledgements), so those are left out.
  uint64_t Datagrams() const {
    return room_sockets + relay.send_queue + relay.quic_send + relay.quic_receive +
           relay.quic_lost + relay.public_send + host_quic + host_lost + player_sockets;
  }
  bool Any() const {
    return Datagrams() + relay_socket + relay.quic_socket_send + host_send + host_sockets +
               backlog >
           0;
  }
};

Drops MeasureDrops(const Relay& relay, Rooms rooms) {
  Drops d;
  const uint16_t relay_port =
      relay.addr.empty()
          ? 0
          : static_cast<uint16_t>(std::stoul(relay.addr.substr(relay.addr.rfind(':') + 1)));
  for (const auto& sd : pellmora::bench::SocketDrops(relay.pid))
    (sd.port == relay_port ? d.relay_socket : d.room_sockets) += sd.drops;
  std::unordered_map<uint16_t, bool> players;
  for (auto& room : rooms) {
    for (int fd : room->fds) players[pellmora::bench::PortOf(fd)] = true;
    d.host_quic += room->client->Dropped();
    d.host_lost += room->client->Lost();
    d.host_send += room->client->SendErrors();
  }
  for (const auto& sd : pellmora::bench::SocketDrops(getpid()))
    (players.count(sd.port) ? d.player_sockets : d.host_sockets) += sd.drops;
  d.relay = AskCounters(relay);
  d.backlog = pellmora::bench::BacklogDrops();
  return d;
}

struct Result {
  double offered = 0, relayed = 0, loss = 0, cores = 0;
  uint64_t lost = 0, corrupt = 0, misrouted = 0, duplicated = 0;
  double p50_us = 0, p99_us = 0, p999_us = 0;
  double seconds = 0;  // from the first send to the last receive counted
  Drops drops;
  // Per relayed datagram, of all the relay's threads, where a row measures them: voluntary
  // context switches (-1: not measured) and system calls (-1: not counted).
  double wakeups = -1, system_calls = -1;
  // How late the scheduled sends left (game-rate rows; -1: unscheduled): on a busy machine the
  // load bunches and the relay's figures are not those of independent players.
  double late_p50_us = -1, late_p99_us = -1;
};

// What one receiving thread saw: its tally and the latency of every intact datagram.
struct Received {
  pellmora::loadcheck::Tally tally;
  std::vector<int64_t> latency_ns;

  void Note(uint32_t expected, std::span<const uint8_t> data) {
    if (auto st = tally.Note(expected, data)) latency_ns.push_back(NowNs() - st->sent_ns);
  }
};

// The host of a room receiving until stop.
void ReceiveAtHost(Room* room, const std::atomic<bool>& stop, Received* got) {
  while (!stop) {
    auto m = room->client->Receive(50ms);
    if (!m) continue;
    auto it = room->player_of_peer.find(m->peer);
    got->Note(it == room->player_of_peer.end() ? UINT32_MAX : room->first_player + it->second,
              m->data);
  }
}

// The figures of a run from what its receivers saw of `sent` datagrams offered over `wall`
// seconds, and the relay's CPU.
Result Assemble(const std::vector<Received>& got, uint64_t sent, double wall, double cores,
                const Drops& drops) {
  Result r;
  pellmora::loadcheck::Tally all;
  std::vector<int64_t> lats;
  for (const Received& g : got) {
    all.Add(g.tally);
    lats.insert(lats.end(), g.latency_ns.begin(), g.latency_ns.end());
  }
  r.offered = sent / wall;
  r.relayed = all.received() / wall;
  r.seconds = wall;
  r.lost = all.Lost(sent);
  r.loss = sent ? static_cast<double>(r.lost) / sent : 0;
  r.cores = cores;
  r.corrupt = all.corrupt();
  r.misrouted = all.misrouted();
  r.duplicated = all.duplicated();
  std::sort(lats.begin(), lats.end());
  auto pct = [&](double p) {
    return lats.empty() ? 0.0 : lats[std::min(lats.size() - 1, size_t(p * lats.size()))] / 1000.0;
  };
  r.p50_us = pct(0.50);
  r.p99_us = pct(0.99);
  r.p999_us = pct(0.999);
  r.drops = drops;
  return r;
}

// Paces `rate` sends a second (0: as fast as it can) until stop; send(i) sends the i-th.
template <typename Send>
uint64_t Paced(double rate, const std::atomic<bool>& stop, Send send) {
  const auto start = Clock::now();
  uint64_t n = 0;
  while (!stop) {
    if (rate > 0) {
      double due = std::chrono::duration<double>(Clock::now() - start).count() * rate;
      if (n >= due) {
        std::this_thread::sleep_for(50us);
        continue;
      }
    }
    if (send(n)) n++;
  }
  return n;
}

// Lets what an earlier run left in flight arrive and throws it away, so a run measures only
// its own datagrams.
void Drain(Rooms rooms) {
  uint8_t buf[65536];
  // Until nothing has arrived for 300 ms (at most 10 s).
  auto quiet_since = Clock::now();
  const auto limit = quiet_since + 10s;
  while (Clock::now() - quiet_since < 300ms && Clock::now() < limit) {
    bool any = false;
    for (auto& room : rooms) {
      while (room->client->Receive(0ms)) any = true;
      for (int fd : room->fds) {
        while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) >= 0) any = true;
      }
    }
    if (any) quiet_since = Clock::now();
    std::this_thread::sleep_for(10ms);
  }
}

// Offers each_way datagrams of `payload` bytes per second in each direction across all rooms
// (0: as fast as possible) for the duration. Each room has a thread sending each way, a thread
// receiving at the host and one at the players.
Result Run(const Relay& relay, Rooms rooms, double each_way, std::chrono::milliseconds duration,
           size_t payload = kPayload) {
  Drain(rooms);
  const Drops drops0 = MeasureDrops(relay, rooms);
  const double per_room = each_way / rooms.size();
  std::atomic<bool> sending_stop{false}, receiving_stop{false};
  std::atomic<uint64_t> sent{0};
  std::vector<Received> got(rooms.size() * 2);
  std::vector<std::thread> threads;
  for (size_t ri = 0; ri < rooms.size(); ri++) {
    Room* room = rooms[ri].get();
    // Players toward the host.
    threads.emplace_back([room, per_room, payload, &sending_stop, &sent] {
      sockaddr_in to = Loopback(room->port);
      std::vector<uint8_t> buf(payload);
      sent += Paced(per_room, sending_stop, [&](uint64_t n) {
        uint32_t i = static_cast<uint32_t>(n % kPlayers);
        pellmora::loadcheck::Fill(buf, {room->first_player + i, room->seq_up[i], NowNs()});
        if (sendto(room->fds[i], buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&to),
                   sizeof(to)) <= 0) {
          return false;
        }
        room->seq_up[i]++;
        return true;
      });
    });
    // The host toward its players.
    threads.emplace_back([room, per_room, payload, &sending_stop, &sent] {
      std::vector<uint8_t> buf(payload);
      sent += Paced(per_room, sending_stop, [&](uint64_t n) {
        uint32_t i = static_cast<uint32_t>(n % kPlayers);
        pellmora::loadcheck::Fill(buf, {room->first_player + i, room->seq_down[i]++, NowNs()});
        room->client->Send(room->peer[i], buf);
        return true;
      });
    });
    threads.emplace_back(ReceiveAtHost, room, std::cref(receiving_stop), &got[2 * ri]);
    // The players receiving.
    threads.emplace_back([room, &receiving_stop, g = &got[2 * ri + 1]] {
      std::vector<uint8_t> buf(65536);
      std::array<pollfd, kPlayers> p{};
      for (int i = 0; i < kPlayers; i++) p[i] = {room->fds[i], POLLIN, 0};
      while (!receiving_stop) {
        if (poll(p.data(), kPlayers, 50) <= 0) continue;
        for (int i = 0; i < kPlayers; i++) {
          if (!(p[i].revents & POLLIN)) continue;
          for (;;) {
            ssize_t n = recv(room->fds[i], buf.data(), buf.size(), MSG_DONTWAIT);
            if (n < 0) break;
            g->Note(room->first_player + i,
                    std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
          }
        }
      }
    });
  }
  const double cpu0 = pellmora::bench::CpuSeconds(relay.pid);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(duration);
  sending_stop = true;
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = pellmora::bench::CpuSeconds(relay.pid) - cpu0;
  std::this_thread::sleep_for(300ms);  // let the tail arrive
  receiving_stop = true;
  for (auto& t : threads) t.join();
  return Assemble(got, sent, wall, cpu / wall, MeasureDrops(relay, rooms) - drops0);
}

// Sleeps until the steady clock reads ns.
void SleepUntil(int64_t ns) {
  const timespec at{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
  }
}

// The game-rate load: every player of the rooms sends `rate` datagrams of `payload` bytes a
// second to its host and the host as many to the player. Each of these flows keeps a phase of
// its own, the phases spread evenly over the period in shuffled order, so the relay sees
// datagrams one at a time as independent players send them. One thread sends them all, sleeping
// until the next is due; one thread reads every player's socket and one each host's client.
// Measures the relay's CPU and wake-ups over `duration`, then its system calls with perf over
// syscall_window more of the same load: counting them costs the relay's threads time the CPU
// figure should not include.
Result RunGame(const Relay& relay, Rooms rooms, double rate, size_t payload,
               std::chrono::milliseconds duration, std::chrono::milliseconds syscall_window) {
  std::string no_syscalls;
  auto syscalls = pellmora::bench::SyscallCounter::Attach(relay.pid, &no_syscalls);
  Drain(rooms);
  const Drops drops0 = MeasureDrops(relay, rooms);
  struct Flow {
    Room* room;
    uint32_t player;  // in the room
    bool up;          // toward the host
  };
  std::vector<Flow> flows;
  for (auto& room : rooms) {
    for (uint32_t i = 0; i < kPlayers; i++) {
      flows.push_back({room.get(), i, true});
      flows.push_back({room.get(), i, false});
    }
  }
  std::mt19937 random(1);
  std::shuffle(flows.begin(), flows.end(), random);
  const auto period_ns = static_cast<int64_t>(1e9 / rate);
  std::atomic<bool> sending_stop{false}, receiving_stop{false};
  uint64_t sent = 0;
  std::vector<int64_t> late_ns;
  std::vector<Received> got(rooms.size() + 1);
  const double cpu0 = pellmora::bench::CpuSeconds(relay.pid);
  const uint64_t wakeups0 = pellmora::bench::Wakeups(relay.pid);
  const auto t0 = Clock::now();
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    // Wakes when a send is due, not up to the default slack of 50 us later.
    prctl(PR_SET_TIMERSLACK, 1UL);
    std::vector<uint8_t> buf(payload);
    const int64_t start = NowNs();
    const auto n = static_cast<int64_t>(flows.size());
    late_ns.reserve(
        static_cast<size_t>(rate * flows.size() * ((duration + syscall_window) / 1.0s + 1)));
    for (int64_t k = 0;; k++) {
      const int64_t due = start + k / n * period_ns + k % n * period_ns / n;
      SleepUntil(due);
      if (sending_stop) break;
      late_ns.push_back(NowNs() - due);
      const Flow& f = flows[k % n];
      Room* room = f.room;
      if (f.up) {
        pellmora::loadcheck::Fill(buf,
                                  {room->first_player + f.player, room->seq_up[f.player], NowNs()});
        if (!SendFromPlayer(room, f.player, buf)) continue;
        room->seq_up[f.player]++;
      } else {
        pellmora::loadcheck::Fill(
            buf, {room->first_player + f.player, room->seq_down[f.player]++, NowNs()});
        room->client->Send(room->peer[f.player], buf);
      }
      sent++;
    }
  });
  for (size_t ri = 0; ri < rooms.size(); ri++) {
    threads.emplace_back(ReceiveAtHost, rooms[ri].get(), std::cref(receiving_stop), &got[ri]);
  }
  // Every player's socket.
  threads.emplace_back([&, players = &got.back()] {
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    struct Socket {
      int fd;
      uint32_t player;  // over all rooms
      const Room* room;
    };
    std::vector<Socket> sockets;
    for (auto& room : rooms) {
      for (uint32_t i = 0; i < kPlayers; i++) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = sockets.size();
        sockets.push_back({room->fds[i], room->first_player + i, room.get()});
        epoll_ctl(ep, EPOLL_CTL_ADD, room->fds[i], &ev);
      }
    }
    std::vector<uint8_t> buf(65536);
    std::array<epoll_event, 64> evs;
    while (!receiving_stop) {
      const int ready = epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 50);
      for (int e = 0; e < ready; e++) {
        const Socket& s = sockets[evs[e].data.u64];
        for (;;) {
          ssize_t len = recv(s.fd, buf.data(), buf.size(), MSG_DONTWAIT);
          if (len < 0) break;
          players->Note(s.player,
                        AtPlayer(*s.room, std::span<const uint8_t>(buf.data(), size_t(len))));
        }
      }
    }
    close(ep);
  });
  std::this_thread::sleep_for(duration);
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = pellmora::bench::CpuSeconds(relay.pid) - cpu0;
  const uint64_t wakeups = pellmora::bench::Wakeups(relay.pid) - wakeups0;
  // perf's first answer waits for it to have attached.
  double counted_seconds = 0;
  if (syscalls && syscalls->Enable()) {
    const auto t1 = Clock::now();
    std::this_thread::sleep_for(syscall_window);
    if (syscalls->Disable()) {
      counted_seconds = std::chrono::duration<double>(Clock::now() - t1).count();
    }
  }
  sending_stop = true;
  const double sending = std::chrono::duration<double>(Clock::now() - t0).count();
  std::this_thread::sleep_for(300ms);  // let the tail arrive
  receiving_stop = true;
  for (auto& t : threads) t.join();
  Result r = Assemble(got, sent, sending, cpu / wall, MeasureDrops(relay, rooms) - drops0);
  if (r.relayed > 0) r.wakeups = wakeups / (r.relayed * wall);
  std::sort(late_ns.begin(), late_ns.end());
  if (!late_ns.empty()) {
    r.late_p50_us = late_ns[late_ns.size() / 2] / 1000.0;
    r.late_p99_us = late_ns[late_ns.size() * 99 / 100] / 1000.0;
  }
  if (syscalls && counted_seconds > 0 && r.relayed > 0) {
    if (auto n = syscalls->Finish()) r.system_calls = *n / (r.relayed * counted_seconds);
  } else if (!syscalls) {
    std::printf("  (the relay's system calls not counted: %s)\n", no_syscalls.c_str());
  }
  return r;
}

double PerDatagramUs(double cores, double relayed) {
  return relayed > 0 ? cores * 1e6 / relayed : 0;
}

// Where a relay's time went, per relayed datagram (system_calls < 0: not counted).
void PrintPerDatagram(double system_calls, double wakeups) {
  if (system_calls >= 0) {
    std::printf("  per relayed datagram: %.2f system calls, %.2f wake-ups\n", system_calls,
                wakeups);
  } else {
    std::printf("  per relayed datagram: %.2f wake-ups (system calls not counted)\n", wakeups);
  }
}

bool Print(const char* name, const Result& r) {
  std::printf(
      "%-15s offered %7.0f/s relayed %7.0f/s  CPU %5.2f us/datagram (%4.2f cores)  loss %6.3f%%  "
      "corrupt %llu misrouted %llu duplicated %llu  added latency p50 %6.0f p99 %6.0f p999 %6.0f "
      "us\n",
      name, r.offered, r.relayed, PerDatagramUs(r.cores, r.relayed), r.cores, r.loss * 100,
      static_cast<unsigned long long>(r.corrupt), static_cast<unsigned long long>(r.misrouted),
      static_cast<unsigned long long>(r.duplicated), r.p50_us, r.p99_us, r.p999_us);
  if (r.late_p50_us >= 0) {
    std::printf("  the load's sends left late by p50 %.0f p99 %.0f us\n", r.late_p50_us,
                r.late_p99_us);
  }
  if (r.wakeups >= 0) PrintPerDatagram(r.system_calls, r.wakeups);
  const Drops& d = r.drops;
  if (d.relay.packets_sent > 0 && r.relayed > 0) {
    const double n = r.relayed * r.seconds;
    std::printf(
        "  relay QUIC socket per relayed datagram: %.2f packets sent in %.3f system calls, %.2f "
        "received in %.3f; %.3f turns of its thread\n",
        d.relay.packets_sent / n, d.relay.send_calls / n, d.relay.packets_received / n,
        d.relay.receive_calls / n, d.relay.turns / n);
  }
  if (d.Any() || r.lost > 0) {
    auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    std::printf(
        "  drops: relay room sockets %llu in, %llu out; relay QUIC socket %llu in, %llu out; relay "
        "send queue %llu, relay QUIC send queue %llu, relay QUIC receive queue %llu, declared "
        "lost by the relay %llu; host QUIC queues %llu, declared lost by the hosts %llu, host "
        "sockets %llu in, %llu out; player sockets %llu; loopback backlog (whole machine) %llu; "
        "lost datagrams no queue counted %llu\n",
        u(d.room_sockets), u(d.relay.public_send), u(d.relay_socket), u(d.relay.quic_socket_send),
        u(d.relay.send_queue), u(d.relay.quic_send), u(d.relay.quic_receive), u(d.relay.quic_lost),
        u(d.host_quic), u(d.host_lost), u(d.host_sockets), u(d.host_send), u(d.player_sockets),
        u(d.backlog), u(r.lost > d.Datagrams() ? r.lost - d.Datagrams() : 0));
  }
  std::fflush(stdout);
  return r.corrupt == 0 && r.misrouted == 0;
}

using pellmora::bench::TurnAnchor;

// The load each way at which the relay is compared with coturn.
constexpr double kAnchorLoads[] = {10000.0, 30000.0};
constexpr auto kAnchorWindow = std::chrono::seconds(4);
// The game-rate rows count system calls over this much more of the load.
constexpr auto kSyscallWindow = std::chrono::seconds(2);

void PrintTurn(const char* name, const TurnAnchor::Result& t) {
  std::printf(
      "%-15s offered %7.0f/s relayed %7.0f/s  CPU %5.2f us/datagram (%4.2f cores)  loss %6.3f%%\n",
      name, t.offered, t.relayed, PerDatagramUs(t.cores, t.relayed), t.cores, t.loss * 100);
}

// The relay with one room (one host and its 8 players, the shape of the measurement the
// comparison answers) and then coturn at each_way, and the relay's CPU per relayed datagram as a
// ratio of coturn's; the ratio (0 when coturn gave no figure). *clean turns false on corrupt or
// misrouted datagrams.
double CompareWithTurn(const Relay& relay, Rooms rooms, TurnAnchor& turn, double each_way,
                       bool* clean) {
  char name[32];
  std::snprintf(name, sizeof name, "%.0f, 1 room", each_way);
  const Result r = Run(relay, rooms.first(1), each_way, kAnchorWindow);
  *clean &= Print(name, r);
  TurnAnchor::Load load;
  // One payload per client every millisecond.
  load.clients = std::max(1, static_cast<int>(std::lround(each_way / 1000)));
  load.interval = std::chrono::milliseconds(1);
  load.bytes = kPayload;
  auto t = turn.Run(load, kAnchorWindow, std::chrono::seconds(0));
  if (!t) return 0;
  std::snprintf(name, sizeof name, "coturn %.0f", each_way);
  PrintTurn(name, *t);
  const double ratio = PerDatagramUs(r.cores, r.relayed) / PerDatagramUs(t->cores, t->relayed);
  std::printf("ratio to coturn at %.0f each way: %.2fx\n", each_way, ratio);
  std::fflush(stdout);
  return ratio;
}

// coturn relaying kGameRooms rooms at game rate with `payload` bytes: a fresh turnserver, where
// every player holds an allocation with a channel bound toward its room's host, loaded by the
// same schedule as the relay; nullopt when turnserver did not start or refused the rooms.
std::optional<Result> RunGameOnTurn(TurnAnchor& turn, size_t payload) {
  auto server = turn.Fresh();
  if (!server) return std::nullopt;
  std::vector<std::unique_ptr<Room>> rooms;
  for (int i = 0; i < kGameRooms; i++) {
    auto room = OpenTurn(*server, i);
    if (!room) break;
    rooms.push_back(std::move(room));
  }
  std::optional<Result> r;
  if (rooms.size() == kGameRooms) {
    Relay relay;
    relay.pid = server->pid;
    relay.addr = "127.0.0.1:" + std::to_string(server->port);
    r = RunGame(relay, rooms, kGameRate, payload, kAnchorWindow, kSyscallWindow);
  }
  turn.Idle();
  for (auto& room : rooms) {
    for (int fd : room->fds) close(fd);
  }
  return r;
}

// The relay's CPU per relayed datagram at game rate as a ratio of coturn's, with each kind of
// host (0 when coturn gave no figure).
struct GameRatios {
  double project = 0;
  double rfc = 0;
};

// The game-rate rows at `payload` bytes: the relay with kGameRooms rooms hosted by the project's
// client and as many hosted by rfchost's, and then coturn (when it runs) with an allocation for
// each of the players of as many rooms sending on the same schedule, and the ratios. *clean turns
// false on corrupt or misrouted datagrams.
GameRatios CompareAtGameRate(const Relay& relay, Rooms rooms, Rooms rfc_rooms, TurnAnchor* turn,
                             size_t payload, bool* clean) {
  char name[32];
  std::snprintf(name, sizeof name, "game, %zu B", payload);
  const Result r =
      RunGame(relay, rooms.first(kGameRooms), kGameRate, payload, kAnchorWindow, kSyscallWindow);
  *clean &= Print(name, r);
  std::snprintf(name, sizeof name, "rfchost, %zu B", payload);
  const Result rfc = RunGame(relay, rfc_rooms, kGameRate, payload, kAnchorWindow, kSyscallWindow);
  *clean &= Print(name, rfc);
  if (turn == nullptr) return {};
  auto t = RunGameOnTurn(*turn, payload);
  if (!t) return {};
  std::snprintf(name, sizeof name, "coturn, %zu B", payload);
  *clean &= Print(name, *t);
  const double turn_us = PerDatagramUs(t->cores, t->relayed);
  GameRatios ratios{PerDatagramUs(r.cores, r.relayed) / turn_us,
                    PerDatagramUs(rfc.cores, rfc.relayed) / turn_us};
  std::printf("ratio to coturn at game rate, %zu bytes: %.2fx; with rfchost hosts %.2fx\n", payload,
              ratios.project, ratios.rfc);
  std::fflush(stdout);
  return ratios;
}

// Every offered load of the table, the comparisons with coturn when it runs, the ceiling and
// the memory with 128 sessions; false on corrupt or misrouted datagrams.
bool Table(const Relay& relay, Rooms rooms, Rooms rfc_rooms, TurnAnchor* turn) {
  bool clean = true;
  const Rooms table = rooms.first(kSessions);
  for (double each_way : {1000.0, 10000.0, 30000.0}) {
    char name[32];
    std::snprintf(name, sizeof name, "%.0f each way", each_way);
    clean &= Print(name, Run(relay, table, each_way, 3000ms));
  }
  if (turn != nullptr) {
    for (double each_way : kAnchorLoads) CompareWithTurn(relay, rooms, *turn, each_way, &clean);
  }
  for (size_t payload : kGamePayloads) {
    CompareAtGameRate(relay, rooms, rfc_rooms, turn, payload, &clean);
  }
  // The ceiling: paced loads rising by a quarter until the relay stops keeping up. Senders going
  // flat out would take the machine's cores from the relay and measure the harness instead.
  Result ceiling;
  for (double each_way = 40000; each_way < 1e6; each_way *= 1.25) {
    char name[32];
    std::snprintf(name, sizeof name, "%.0f each way", each_way);
    Result r = Run(relay, table, each_way, 2000ms);
    clean &= Print(name, r);
    if (r.relayed > ceiling.relayed) ceiling = r;
    if (r.relayed < 0.97 * r.offered) break;
  }
  std::printf("ceiling: %.0f relayed datagrams/s, %.0f per relay core\n", ceiling.relayed,
              ceiling.cores > 0 ? ceiling.relayed / ceiling.cores : 0);
  for (double frac : {0.25, 0.50, 0.90, 2.0}) {
    char name[32];
    std::snprintf(name, sizeof name, "%.0f%% ceiling", frac * 100);
    clean &= Print(name, Run(relay, table, ceiling.relayed * frac / 2, 3000ms));
  }

  const long rss_before = RssKiB(relay.pid);
  const int sessions = static_cast<int>(rooms.size() + rfc_rooms.size());
  std::vector<std::unique_ptr<Room>> more;
  for (int i = sessions; i < 128; i++) more.push_back(Open(relay, i));
  std::this_thread::sleep_for(500ms);
  const long rss_after = RssKiB(relay.pid);
  std::printf("resident memory: %ld KiB with %d sessions, %ld KiB with 128 sessions\n", rss_before,
              sessions, rss_after);
  for (auto& r : more) {
    for (int fd : r->fds) close(fd);
  }
  return clean;
}

// "LABEL over N rounds: LOW-HIGHx" for the ratios a repeated comparison gave.
void PrintRange(const char* label, const std::vector<double>& ratios) {
  if (ratios.empty()) return;
  auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
  std::printf("%s over %zu rounds: %.2f-%.2fx\n", label, ratios.size(), *lo, *hi);
}

// Only the comparison with coturn, `rounds` times over, then the range of each ratio.
bool AnchorRounds(const Relay& relay, Rooms rooms, TurnAnchor& turn, int rounds) {
  bool clean = true;
  std::vector<std::vector<double>> ratios(std::size(kAnchorLoads));
  for (int round = 0; round < rounds; round++) {
    for (size_t i = 0; i < std::size(kAnchorLoads); i++) {
      if (double r = CompareWithTurn(relay, rooms, turn, kAnchorLoads[i], &clean); r > 0) {
        ratios[i].push_back(r);
      }
    }
  }
  for (size_t i = 0; i < std::size(kAnchorLoads); i++) {
    char label[64];
    std::snprintf(label, sizeof label, "ratio to coturn at %.0f each way", kAnchorLoads[i]);
    PrintRange(label, ratios[i]);
  }
  return clean;
}

// Only the game-rate rows (with coturn when it runs), `rounds` times over, then the range of
// each ratio.
bool GameRounds(const Relay& relay, Rooms rooms, Rooms rfc_rooms, TurnAnchor* turn, int rounds) {
  bool clean = true;
  std::vector<std::vector<double>> project(std::size(kGamePayloads)), rfc(project.size());
  for (int round = 0; round < rounds; round++) {
    for (size_t i = 0; i < std::size(kGamePayloads); i++) {
      auto r = CompareAtGameRate(relay, rooms, rfc_rooms, turn, kGamePayloads[i], &clean);
      if (r.project > 0) project[i].push_back(r.project);
      if (r.rfc > 0) rfc[i].push_back(r.rfc);
    }
  }
  for (size_t i = 0; i < std::size(kGamePayloads); i++) {
    char label[80];
    std::snprintf(label, sizeof label, "ratio to coturn at game rate, %zu bytes", kGamePayloads[i]);
    PrintRange(label, project[i]);
    std::snprintf(label, sizeof label, "ratio to coturn at game rate, %zu bytes, rfchost hosts",
                  kGamePayloads[i]);
    PrintRange(label, rfc[i]);
  }
  return clean;
}

}  // namespace

// Arguments: none for the whole table; "--anchor ROUNDS" for only the comparison with coturn at
// 10,000 and 30,000 each way, repeated; "--game ROUNDS" for only the game-rate rows and coturn's,
// repeated; "EACH_WAY SECONDS [ROOMS]" for only that load through the first ROOMS rooms (4 by
// default), after the relay's process id is printed (to profile it).
int main(int argc, char** argv) {
  using pellmora::bench::LoadCores;
  using pellmora::bench::RelayCores;
  pellmora::bench::PinTo(LoadCores());
  const std::string mode = argc >= 2 ? argv[1] : "";
  const bool anchor_only = argc == 3 && mode == "--anchor";
  const bool game_only = argc == 3 && mode == "--game";
  const bool one_load = (argc == 3 && !anchor_only && !game_only) || argc == 4;
  auto dir = std::filesystem::temp_directory_path() / ("relay-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  Relay relay = StartRelay(dir.string());

  std::vector<std::unique_ptr<Room>> rooms, rfc_rooms;
  for (int i = 0; i < kGameRooms; i++) rooms.push_back(Open(relay, i));
  // The game-rate rows' rooms hosted by rfchost, numbered after the others.
  if (!one_load && !anchor_only) {
    for (int i = 0; i < kGameRooms; i++) {
      rfc_rooms.push_back(Open(relay, kGameRooms + i, HostKind::kRfc));
    }
  }
  std::printf(
      "relay_forward: %d sessions of 1 host + %d players, %zu-byte datagrams both ways; game-rate "
      "rows: %d sessions, every player %.0f datagrams a second each way; figures count both "
      "directions; relays on %s, load on %s; load average %s\n",
      kSessions, kPlayers, kPayload, kGameRooms, kGameRate, RelayCores().ToString().c_str(),
      LoadCores().ToString().c_str(), pellmora::bench::LoadAverage().c_str());
  std::unique_ptr<TurnAnchor> turn;
  if (!one_load) turn = TurnAnchor::Start(PELLMORA_SOURCE_DIR);
  bool clean;
  if (one_load) {
    std::printf("relay pid %d\n", static_cast<int>(relay.pid));
    std::fflush(stdout);
    const size_t n = argc == 4 ? std::clamp<size_t>(std::atoi(argv[3]), 1, rooms.size())
                               : static_cast<size_t>(kSessions);
    clean = Print(argv[1], Run(relay, Rooms(rooms).first(n), std::atof(argv[1]),
                               std::chrono::milliseconds(std::atoi(argv[2]) * 1000)));
  } else if (anchor_only) {
    clean = turn == nullptr || AnchorRounds(relay, rooms, *turn, std::max(1, std::atoi(argv[2])));
  } else if (game_only) {
    clean = GameRounds(relay, rooms, rfc_rooms, turn.get(), std::max(1, std::atoi(argv[2])));
  } else {
    clean = Table(relay, rooms, rfc_rooms, turn.get());
  }
  turn.reset();
  auto stop = [](const Relay& r, std::vector<std::unique_ptr<Room>>& rooms) {
    for (auto& room : rooms) {
      for (int fd : room->fds) close(fd);
    }
    rooms.clear();
    close(r.stop_fd);
    if (r.report_fd >= 0) close(r.report_fd);
    int status = 0;
    waitpid(r.pid, &status, 0);
  };
  for (auto& room : rfc_rooms) {
    for (int fd : room->fds) close(fd);
  }
  rfc_rooms.clear();
  stop(relay, rooms);
  std::filesystem::remove_all(dir);

  if (!one_load && !anchor_only && !game_only) {
    // The same rooms and loads through a classic unencrypted relay: what the machine itself
    // charges for moving these datagrams.
    std::vector<std::pair<uint16_t, uint16_t>> ports;
    Relay classic = StartClassicRelay(kSessions, &ports);
    for (size_t i = 0; i < ports.size(); i++) {
      rooms.push_back(OpenClassic(ports[i], static_cast<int>(i)));
    }
    std::printf("classic unencrypted UDP relay, one thread, the same rooms:\n");
    for (double each_way : {1000.0, 10000.0, 30000.0}) {
      char name[32];
      std::snprintf(name, sizeof name, "%.0f each way", each_way);
      clean &= Print(name, Run(classic, rooms, each_way, 3000ms));
    }
    stop(classic, rooms);
  }
  std::printf("load average at the end %s\n", pellmora::bench::LoadAverage().c_str());
  if (!clean) std::fprintf(stderr, "relay_forward: corrupt or misrouted datagrams\n");
  return clean ? 0 : 1;
}

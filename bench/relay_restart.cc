// How long a hosting client takes to notice that its relay was killed (SIGKILL) and started
// again on the same address with the same key. The relay runs as a child process (this program
// started again with --relay); the client is the real tunnel with a game socket behind it, once
// with the game sending a datagram every 20 ms toward a player and once idle.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/client/tunnel/tunnel.h"
#include "internal/server/relay/server.h"
#include "testing/relayclient/test_cert.h"

// Each measurement spawns a relay child, learns its address from the child's stdout, opens a
// tunnel to it and passes a datagram from a player socket to the game socket, which shows the game
// where to reply. The child is then killed and respawned on the address it had, and the steady
// clock times the wait until the session reports its end. main writes the certificate before the
// first spawn and removes it after the last, because both relays of both runs are given its path.
extern char** environ;

using namespace pellmora;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kToken(32, 'r');

// Returns only when the start fails; otherwise the endless pause keeps the server in scope until a
// signal kills the process.
int RunRelay(const std::string& dir, const std::string& listen) {
  relay::Config c;
  c.listen = listen;
  c.token = kToken;
  c.public_ips = {{"127.0.0.2", "127.0.0.2"}};
  c.cert_file = dir + "/cert.pem";
  c.key_file = dir + "/key.pem";
  c.port_min = 33000;
  c.port_max = 33099;
  auto s = relay::Server::Start(base::Context::Background(), {}, c);
  if (!s.ok()) {
    std::fprintf(stderr, "relay: %s\n", s.error().Message().c_str());
    return 1;
  }
  std::printf("%s\n", (*s)->Addr().c_str());
  // Stdout is a pipe here and so fully buffered: without the flush the address would stay in the
  // buffer and the parent's read would block.
  std::fflush(stdout);
  for (;;) pause();
}

struct Child {
  pid_t pid = -1;
  std::string addr;
};

Child Spawn(const std::string& self, const std::string& dir, const std::string& listen) {
  int out[2];
  if (pipe(out) != 0) std::exit(1);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::vector<std::string> args = {self, "--relay", dir, listen};
  std::vector<char*> argv;
  // These pointers reach into args, so args must stay unchanged until posix_spawn returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Child c;
  if (posix_spawn(&c.pid, self.c_str(), &fa, nullptr, argv.data(), environ) != 0) std::exit(1);
  posix_spawn_file_actions_destroy(&fa);
  // The parent's write end must be closed before the read, so that a child that exits without
  // printing gives end of file (n = 0) instead of a read that never returns.
  close(out[1]);
  char buf[128] = {};
  ssize_t n = read(out[0], buf, sizeof buf - 1);
  close(out[0]);
  if (n <= 1) std::exit(1);
  c.addr.assign(buf, static_cast<size_t>(n - 1));
  return c;
}

int UdpSocket(const char* ip, uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, ip, &sa.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) return -1;
  // Bounds each receive at 2 s, so the five tries in Measure end after about 10 s even if nothing
  // arrives.
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

void Measure(const std::string& self, const std::string& dir, const std::string& fingerprint,
             bool game_ticks) {
  Child relay = Spawn(self, dir, "127.0.0.1:0");
  tunnel::Config tc;
  tc.address = relay.addr;
  tc.token = kToken;
  tc.fingerprint = fingerprint;
  tc.shards = {"Master"};
  auto session = tunnel::Start(base::Context::Background(), {}, tc);
  if (!session.ok()) {
    std::fprintf(stderr, "tunnel: %s\n", session.error().Message().c_str());
    std::exit(1);
  }
  const uint16_t port = (*session)->Ports()[0];
  int game = UdpSocket("127.0.0.1", port);
  int player = UdpSocket("127.0.0.1", 0);
  sockaddr_in room{};
  room.sin_family = AF_INET;
  room.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.2", &room.sin_addr);
  uint8_t b[64] = {1};
  sockaddr_in peer{};
  socklen_t plen = sizeof peer;
  for (int i = 0; i < 5; i++) {
    sendto(player, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&room), sizeof room);
    if (recvfrom(game, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&peer), &plen) > 0) break;
  }
  std::atomic<bool> stop{false};
  std::thread ticks([&] {
    // For the idle run this loop ends at once, and the thread can still be joined.
    while (game_ticks && !stop) {
      sendto(game, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&peer), plen);
      std::this_thread::sleep_for(20ms);
    }
  });
  // At one send every 20 ms, about 25 datagrams leave the game before the kill.
  std::this_thread::sleep_for(500ms);
  const auto killed = Clock::now();
  kill(relay.pid, SIGKILL);
  // Waits until the old process is gone and its sockets are closed, so the new relay can bind the
  // same address.
  waitpid(relay.pid, nullptr, 0);
  Child again = Spawn(self, dir, relay.addr);
  const auto back = Clock::now();
  // If the session ended during the respawn this returns at once, so the noticed time is never
  // below the relay's return. Back at 40 ms plus 1000 ms of waiting prints 1040.
  bool ended = (*session)->Done().WaitFor(120s);
  const auto noticed = Clock::now();
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::printf("%-24s relay back after %6.1f ms; client noticed after %8.1f ms (%s)\n",
              game_ticks ? "game sending every 20 ms" : "idle session", ms(back - killed),
              ended ? ms(noticed - killed) : -1.0,
              ended ? (*session)->Err().Message().c_str() : "not within 120 s");
  std::fflush(stdout);
  stop = true;
  // The thread uses game, b and peer by reference, so it must end before the socket closes.
  ticks.join();
  (*session)->Close();
  close(game);
  close(player);
  kill(again.pid, SIGKILL);
  waitpid(again.pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  // Must come first: a child that went past it would start measuring and spawn relays of its own.
  if (argc == 4 && std::string(argv[1]) == "--relay") return RunRelay(argv[2], argv[3]);
  auto dir = std::filesystem::temp_directory_path() / ("relay-restart-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  relayclient::TestCert cert;
  if (relayclient::WriteTestCert(dir.string(), 24h, &cert)) return 1;
  std::printf("relay_restart: SIGKILL the relay, start it again on the same address and key\n");
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  Measure(self, dir.string(), cert.fingerprint, true);
  Measure(self, dir.string(), cert.fingerprint, false);
  std::filesystem::remove_all(dir);
  return 0;
}

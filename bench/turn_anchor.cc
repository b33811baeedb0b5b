#include "bench/turn_anchor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "bench/processes.h"

namespace pellmora::bench {
namespace {

using Clock = std::chrono::steady_clock;

// The load tool starts each client between 1 and 6 s after it has connected them all.
constexpr auto kAllSending = std::chrono::milliseconds(6500);

const turn::Credentials kCredentials{"bench", "pellmora-bench"};

// A port free on loopback now, with the one after it (the echo listens on both), for both UDP
// and TCP (turnserver listens on both and exits when either is taken), below the range the kernel
// gives outgoing connections, so that none takes it before the program binds it.
uint16_t FreePort() {
  static int next = 0;
  for (int attempt = 0; attempt < 5000; attempt++) {
    const auto port = static_cast<uint16_t>(20000 + (getpid() * 38 + 2 * next++) % 10000);
    bool free = true;
    for (uint16_t p : {port, static_cast<uint16_t>(port + 1)}) {
      for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
        int fd = socket(AF_INET, type, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(p);
        free = free && bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
        close(fd);
      }
    }
    if (free) return port;
  }
  return 0;
}

// Whether a UDP socket is bound to 127.0.0.1:port, read from the kernel's table so that looking
// never takes the port from the program about to bind it.
bool Bound(uint16_t port) {
  char want[32];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  std::ifstream f("/proc/net/udp");
  std::string line;
  while (std::getline(f, line)) {
    if (line.find(want) != std::string::npos) return true;
  }
  return false;
}

bool WaitBound(uint16_t port, pid_t pid) {
  const auto limit = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < limit) {
    if (Bound(port)) return true;
    if (kill(pid, 0) != 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The counters of one of the load tool's once-a-second lines ("... tot_send_msgs=N,
// tot_recv_msgs=N, ..."); false for other lines.
bool ParseTotals(const std::string& line, double* sent, double* received) {
  auto field = [&](const char* key, double* out) {
    size_t at = line.find(key);
    if (at == std::string::npos) return false;
    *out = std::atof(line.c_str() + at + std::strlen(key));
    return true;
  };
  return line.find("msz=") != std::string::npos && field("tot_send_msgs=", sent) &&
         field("tot_recv_msgs=", received);
}

}  // namespace

std::unique_ptr<TurnAnchor> TurnAnchor::Start(const std::filesystem::path& source_dir) {
  const char* tools[] = {"turnserver", "turnutils_uclient", "turnutils_peer"};
  auto have_all = [&] {
    for (const char* t : tools) {
      if (!OnPath(t)) return false;
    }
    return true;
  };
  if (!have_all()) {
    std::string cmd = "bash '" + (source_dir / "scripts/install-deps").string() + "' --bench";
    if (std::system(cmd.c_str()) != 0 || !have_all()) {
      std::printf("coturn: not installed and could not be installed; no comparison\n");
      return nullptr;
    }
  }
  std::unique_ptr<TurnAnchor> a(new TurnAnchor);
  a->dir_ = std::filesystem::temp_directory_path() / ("turn-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(a->dir_);
  a->peer_port_ = FreePort();
  a->peer_ = Spawn({"turnutils_peer", "-L", "127.0.0.1", "-p", std::to_string(a->peer_port_)},
                   LoadCores(), -1);
  if (!a->StartServer(false) || !WaitBound(a->peer_port_, a->peer_)) {
    std::printf("coturn: turnserver or its echo did not start; no comparison\n");
    return nullptr;
  }
  return a;
}

bool TurnAnchor::StartServer(bool credentials) {
  port_ = FreePort();
  // Relay ports from a range of its own per run; turnserver tries others in it when one is busy.
  const int min_port = 40000 + static_cast<int>(getpid() % 20) * 1000;
  std::vector<std::string> argv{"turnserver",
                                "-n",
                                "--listening-ip=127.0.0.1",
                                "--relay-ip=127.0.0.1",
                                "--listening-port=" + std::to_string(port_),
                                "--min-port=" + std::to_string(min_port),
                                "--max-port=" + std::to_string(min_port + 999),
                                "--no-tls",
                                "--no-dtls",
                                "--no-cli",
                                credentials ? "--lt-cred-mech" : "--no-auth",
                                "--allow-loopback-peers",
                                "--realm=pellmora-bench",
                                "--no-stdout-log",
                                "--simple-log",
                                "--log-file=" + (dir_ / "turn.log").string(),
                                "--pidfile=" + (dir_ / "turn.pid").string(),
                                "--db=" + (dir_ / "turndb").string()};
  if (credentials) argv.push_back("--user=" + kCredentials.user + ":" + kCredentials.password);
  server_ = Spawn(argv, RelayCores(), -1);
  fresh_ = !credentials;
  return WaitBound(port_, server_);
}

std::optional<TurnAnchor::Server> TurnAnchor::Fresh() {
  Stop(server_);
  if (!StartServer(true)) {
    std::printf("coturn: turnserver did not start again\n");
    return std::nullopt;
  }
  return Server{server_, port_, kCredentials};
}

void TurnAnchor::Idle() {
  Stop(server_);
  server_ = -1;
  fresh_ = false;
}

TurnAnchor::~TurnAnchor() {
  Stop(server_);
  Stop(peer_);
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::optional<TurnAnchor::Result> TurnAnchor::Run(const Load& load, std::chrono::seconds window,
                                                  std::chrono::seconds syscall_window) {
  if (!fresh_) {
    Stop(server_);
    if (!StartServer(false)) {
      std::printf("coturn: turnserver did not start again\n");
      return std::nullopt;
    }
  }
  fresh_ = false;
  const bool count_syscalls = syscall_window.count() > 0;
  // Enough payloads per client to keep every client sending through the windows: each ends
  // within a second of the line that closes it.
  const auto busy =
      kAllSending + window + std::chrono::seconds(3) +
      (count_syscalls ? syscall_window + std::chrono::seconds(1) : std::chrono::seconds(0));
  const long messages = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(busy) / load.interval + 1);
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  pid_t tool =
      Spawn({"turnutils_uclient", "-c", "-X", "-e", "127.0.0.1", "-r", std::to_string(peer_port_),
             "-p", std::to_string(port_), "-l", std::to_string(load.bytes), "-n",
             std::to_string(messages), "-m", std::to_string(load.clients), "-z",
             std::to_string(load.interval.count()), "127.0.0.1"},
            LoadCores(), fds[1]);
  close(fds[1]);

  // CPU time, wake-ups and the load tool's counters, read together as a line arrives.
  struct Sample {
    Clock::time_point t;
    double cpu = 0, sent = 0, received = 0;
    uint64_t wakeups = 0;
  };
  std::optional<Sample> begin, end, counted;  // counted: the end of the system calls' window
  std::optional<Clock::time_point> connected;
  std::unique_ptr<SyscallCounter> syscalls;
  std::string no_syscalls;
  auto done = [&] { return end && (!syscalls || counted); };
  std::string pending, last;  // last: the tool's last line, to say why it failed
  // Connecting a hundred clients takes the tool seconds.
  const auto limit = Clock::now() + busy + std::chrono::seconds(60);
  while (!done() && Clock::now() < limit) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
      const std::string line = pending.substr(0, nl);
      last = line;
      if (!connected && line.find("Total connect time") != std::string::npos) {
        connected = Clock::now();
        // Every thread of turnserver runs by now; perf attaches, counting nothing, while the
        // clients start.
        if (count_syscalls) syscalls = SyscallCounter::Attach(server_, &no_syscalls);
      }
      Sample s;
      if (!connected || done() || !ParseTotals(line, &s.sent, &s.received)) continue;
      s.t = Clock::now();
      if (!begin) {
        if (s.t - *connected < kAllSending) continue;
        s.cpu = CpuSeconds(server_);
        s.wakeups = Wakeups(server_);
        begin = s;
      } else if (!end) {
        if (s.t - begin->t < window) continue;
        s.cpu = CpuSeconds(server_);
        s.wakeups = Wakeups(server_);
        end = s;
        if (syscalls && !syscalls->Enable()) syscalls.reset();
      } else {
        if (s.t - end->t < syscall_window) continue;
        counted = s;
        if (!syscalls->Disable()) syscalls.reset();
      }
    }
  }
  close(fds[0]);
  Stop(tool);
  if (!begin || !end) {
    std::printf("coturn: the load tool gave no steady window; its last line: %s\n", last.c_str());
    return std::nullopt;
  }
  const double wall = std::chrono::duration<double>(end->t - begin->t).count();
  const double sent = end->sent - begin->sent;
  const double received = end->received - begin->received;
  Result r;
  r.offered = 2 * sent / wall;
  r.relayed = (sent + received) / wall;
  r.cores = (end->cpu - begin->cpu) / wall;
  r.loss = sent > 0 ? std::max(0.0, 1 - received / sent) : 0;
  if (sent + received > 0) r.wakeups = (end->wakeups - begin->wakeups) / (sent + received);
  if (syscalls && counted) {
    const double relayed = counted->sent - end->sent + counted->received - end->received;
    auto n = syscalls->Finish();
    if (n && relayed > 0) r.system_calls = *n / relayed;
  }
  return r;
}

}  // namespace pellmora::bench

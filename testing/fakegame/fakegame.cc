// Stand-in for the game client, started as the game of a private copy: argv[0] names the game's
// (patched) executable, from which the room ports are read. While hosting it listens on UDP at
// 127.0.0.1 on both room ports, the Caves port in a child process of the same group as the real
// game's shards do, and echoes every datagram back to its sender.
//
// Options come from the arguments and from PELLMORA_FAKEGAME (comma-separated), so a test can set
// them either through the game's extra arguments or through the inherited environment:
//   -fake_report=PATH   write a JSON report of the inherited process state (and later the ports)
//   -fake_host          host at once (SIGUSR1 starts hosting, SIGUSR2 ends it)
//   -fake_ports=M,C     room ports when argv[0] holds none (default 10999,10998)
//   -fake_save=PATH     on SIGTERM, write "saved" there before exiting with status 0
//   -fake_save_ms=N     take N ms to save
//   -fake_ignore_term   ignore SIGTERM
//   -fake_exit=N        exit with status N right after start-up
//   -fake_orphan        leave a child in the group that ignores SIGTERM, then exit with status 0
//   -fake_escape        leave a child that moves to a session of its own (pid in the report)
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/gamefixture/gamefixture.h"

namespace {

struct Options {
  std::string report;
  std::string save;
  long save_ms = 0;
  bool host = false;
  bool ignore_term = false;
  bool orphan = false;
  bool escape = false;
  std::optional<int> exit_code;
  uint16_t ports[2] = {10999, 10998};
  bool ports_given = false;
};

void ParseOption(const std::string& opt, Options* o) {
  auto value = [&](const char* key) -> std::optional<std::string> {
    std::string prefix = std::string(key) + "=";
    if (opt.rfind(prefix, 0) == 0) return opt.substr(prefix.size());
    return std::nullopt;
  };
  if (auto v = value("-fake_report")) o->report = *v;
  if (auto v = value("-fake_save")) o->save = *v;
  if (auto v = value("-fake_save_ms")) o->save_ms = std::strtol(v->c_str(), nullptr, 10);
  if (auto v = value("-fake_exit"))
    o->exit_code = static_cast<int>(std::strtol(v->c_str(), nullptr, 10));
  if (auto v = value("-fake_ports")) {
    unsigned m = 0, c = 0;
    if (std::sscanf(v->c_str(), "%u,%u", &m, &c) == 2 && m < 65536 && c < 65536) {
      o->ports[0] = static_cast<uint16_t>(m);
      o->ports[1] = static_cast<uint16_t>(c);
      o->ports_given = true;
    }
  }
  if (opt == "-fake_host") o->host = true;
  if (opt == "-fake_ignore_term") o->ignore_term = true;
  if (opt == "-fake_orphan") o->orphan = true;
  if (opt == "-fake_escape") o->escape = true;
}

int g_signal_pipe[2] = {-1, -1};

void OnSignal(int sig) {
  int saved = errno;
  char c = static_cast<char>(sig);
  [[maybe_unused]] ssize_t n = write(g_signal_pipe[1], &c, 1);
  errno = saved;
}

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof(buf), "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

struct Inherited {
  std::vector<int> fds;
  bool term_blocked = false;
  bool term_ignored = false;
  std::string cwd;
};

Inherited CaptureInherited() {
  Inherited h;
  DIR* d = opendir("/proc/self/fd");
  if (d != nullptr) {
    int own = dirfd(d);
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      int fd = std::atoi(e->d_name);
      if (fd != own) h.fds.push_back(fd);
    }
    closedir(d);
  }
  std::sort(h.fds.begin(), h.fds.end());
  sigset_t mask;
  sigemptyset(&mask);
  sigprocmask(SIG_BLOCK, nullptr, &mask);
  h.term_blocked = sigismember(&mask, SIGTERM) == 1;
  struct sigaction sa {};
  sigaction(SIGTERM, nullptr, &sa);
  h.term_ignored = sa.sa_handler == SIG_IGN;
  char buf[4096];
  if (getcwd(buf, sizeof(buf)) != nullptr) h.cwd = buf;
  return h;
}

void WriteReport(const Options& o, const Inherited& h, const std::string& argv0, bool hosting,
                 pid_t escaped) {
  if (o.report.empty()) return;
  std::string j = "{";
  j += "\"pid\":" + std::to_string(getpid());
  j += ",\"pgid\":" + std::to_string(getpgrp());
  j += ",\"sid\":" + std::to_string(getsid(0));
  j += ",\"fds\":[";
  for (size_t i = 0; i < h.fds.size(); ++i) j += (i ? "," : "") + std::to_string(h.fds[i]);
  j += "]";
  j += std::string(",\"sigterm_blocked\":") + (h.term_blocked ? "true" : "false");
  j += std::string(",\"sigterm_ignored\":") + (h.term_ignored ? "true" : "false");
  j += ",\"argv0\":" + JsonString(argv0);
  j += ",\"cwd\":" + JsonString(h.cwd);
  j += ",\"ports\":[" + std::to_string(o.ports[0]) + "," + std::to_string(o.ports[1]) + "]";
  j += std::string(",\"hosting\":") + (hosting ? "true" : "false");
  j += ",\"escaped_pid\":" + std::to_string(escaped);
  j += ",\"env\":{";
  const char* keys[] = {"https_proxy", "HTTPS_PROXY", "http_proxy",
                        "no_proxy",    "SteamAppId",  "SteamGameId"};
  bool first = true;
  for (const char* k : keys) {
    if (const char* v = std::getenv(k)) {
      j += (first ? "" : ",") + JsonString(k) + ":" + JsonString(v);
      first = false;
    }
  }
  j += "}}\n";
  std::string tmp = o.report + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (f == nullptr) return;
  std::fwrite(j.data(), 1, j.size(), f);
  std::fclose(f);
  std::rename(tmp.c_str(), o.report.c_str());
}

int BindUdp(uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void Echo(int fd) {
  char buf[65536];
  sockaddr_storage from{};
  socklen_t len = sizeof(from);
  ssize_t n =
      recvfrom(fd, buf, sizeof(buf), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
  if (n >= 0) sendto(fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
}

// The Caves shard: a child of the game in its process group; ends with the group's SIGTERM.
pid_t StartCaves(uint16_t port) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  signal(SIGTERM, SIG_DFL);
  signal(SIGUSR1, SIG_DFL);
  signal(SIGUSR2, SIG_DFL);
  int fd = BindUdp(port);
  if (fd < 0) _exit(3);
  pid_t parent = getppid();
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) > 0) Echo(fd);
    if (getppid() != parent) _exit(0);  // the Master shard is gone
  }
}

void Sleep(long ms) {
  struct timespec ts {
    ms / 1000, (ms % 1000) * 1000000
  };
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  Inherited inherited = CaptureInherited();
  Options o;
  if (const char* env = std::getenv("PELLMORA_FAKEGAME")) {
    std::string list = env;
    size_t start = 0;
    while (start <= list.size()) {
      size_t comma = list.find(',', start);
      if (comma == std::string::npos) comma = list.size();
      ParseOption(list.substr(start, comma - start), &o);
      start = comma + 1;
    }
  }
  for (int i = 1; i < argc; ++i) ParseOption(argv[i], &o);
  std::string argv0 = argc > 0 ? argv[0] : "";
  // The room ports live in the (patched) game executable that argv[0] names.
  if (auto ports = pellmora::gamefixture::ReadRoomPortsFile(argv0); ports.ok()) {
    o.ports[0] = ports->first;
    o.ports[1] = ports->second;
  }

  // Handlers first: the report tells a test that the game is ready for its signals.
  if (pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return 2;
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGUSR1, &sa, nullptr);
  sigaction(SIGUSR2, &sa, nullptr);
  if (o.ignore_term) {
    signal(SIGTERM, SIG_IGN);
  } else {
    sigaction(SIGTERM, &sa, nullptr);
  }
  signal(SIGPIPE, SIG_IGN);

  pid_t escaped = 0;
  if (o.escape) {
    escaped = fork();
    if (escaped == 0) {
      setsid();
      Sleep(60000);
      _exit(0);
    }
  }
  WriteReport(o, inherited, argv0, false, escaped);
  if (o.exit_code) return *o.exit_code;
  if (o.orphan) {
    if (fork() == 0) {
      signal(SIGTERM, SIG_IGN);
      Sleep(60000);
      _exit(0);
    }
    return 0;
  }

  int master = -1;
  pid_t caves = 0;
  auto start_hosting = [&] {
    if (master >= 0) return;
    master = BindUdp(o.ports[0]);
    if (master < 0) return;
    caves = StartCaves(o.ports[1]);
    WriteReport(o, inherited, argv0, true, escaped);
  };
  auto stop_hosting = [&] {
    if (master < 0) return;
    close(master);
    master = -1;
    if (caves > 0) {
      kill(caves, SIGKILL);
      waitpid(caves, nullptr, 0);
      caves = 0;
    }
    WriteReport(o, inherited, argv0, false, escaped);
  };
  if (o.host) start_hosting();

  for (;;) {
    pollfd fds[2] = {{g_signal_pipe[0], POLLIN, 0}, {master, POLLIN, 0}};
    int n = poll(fds, master >= 0 ? 2 : 1, 1000);
    if (n < 0 && errno != EINTR) return 2;
    if (master >= 0 && (fds[1].revents & POLLIN)) Echo(master);
    if (fds[0].revents & POLLIN) {
      char sig = 0;
      while (read(g_signal_pipe[0], &sig, 1) == 1) {
        if (sig == SIGUSR1) start_hosting();
        if (sig == SIGUSR2) stop_hosting();
        if (sig == SIGTERM) {
          if (o.save_ms > 0) Sleep(o.save_ms);
          if (!o.save.empty()) {
            if (FILE* f = std::fopen(o.save.c_str(), "w")) {
              std::fputs("saved\n", f);
              std::fclose(f);
            }
          }
          stop_hosting();
          return 0;
        }
      }
    }
  }
}

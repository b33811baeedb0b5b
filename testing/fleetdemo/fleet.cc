/*
 * Provisions and runs a coordinator and its relays as child processes on loopback, and calls the
 * coordinator's HTTP interface. Provision comes first: it creates the temporary folder, the
 * configuration, the tokens and the client pinned to the coordinator's certificate, which all
 * later calls share. StartCoordinator must precede StartRelay, since a relay counts as started
 * only when the coordinator lists it online. Process ids kept in the Fleet tell what still runs;
 * the stop methods clear them, and the destructor kills the rest and removes the folder unless it
 * is to be kept.
 */
#include "testing/fleetdemo/fleet.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/server/coord/config.h"
#include "internal/server/relay/config.h"
#include "internal/shared/fleet/http.h"

extern char** environ;

namespace pellmora::fleetdemo {
namespace {

using namespace std::chrono_literals;

// Limits one HTTP call, while the two below limit a whole start or stop. A start may make many
// calls within its limit.
constexpr auto kCallLimit = 5s;
constexpr auto kStartLimit = 10s;
constexpr auto kStopLimit = 10s;

// A port the kernel just handed out on 127.0.0.1 (free unless someone takes it meanwhile).
base::Result<int> FreePort(int type) {
  // The type matters because TCP and UDP ports are separate: the coordinator needs a free stream
  // port, a relay a free datagram port.
  int fd = socket(AF_INET, type, 0);
  if (fd < 0) return base::Errorf("socket: %v", base::ErrnoText(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    close(fd);
    return base::Errorf("bind: %v", base::ErrnoText(e));
  }
  close(fd);
  return static_cast<int>(ntohs(a.sin_port));
}

// 16 random bytes become 32 hex digits.
base::Result<std::string> RandomToken() {
  auto bytes = base::RandomBytes(16);
  if (!bytes.ok()) return bytes.error();
  return base::HexEncode(*bytes);
}

// The last lines of a log, for error texts.
std::string Tail(const std::string& path) {
  // A log that cannot be read gives an empty string, so the caller's own error still gets through.
  auto text = base::ReadFileUpTo(path, 1 << 20);
  if (!text.ok()) return "";
  std::string t = Trim(*text);
  if (t.size() > 600) t = "…" + t.substr(t.size() - 600);
  return t;
}

// Runs one provisioning command to its end; its output goes to log_path.
base::Error RunCommand(const std::vector<std::string>& argv, const std::string& log_path) {
  // The command needs at least two arguments, as the error text prints argv[1], the subcommand.
  // Passing signal 0 to Stop makes it merely wait, killing the command after 20 s.
  auto pid = Spawn(argv, log_path);
  if (!pid.ok()) return pid.error();
  auto code = Stop(*pid, 0, 20s);
  if (!code.ok()) return code.error();
  if (*code != 0) {
    return base::Errorf("%v %v exited with %d: %v", argv[0], argv[1], *code, Tail(log_path));
  }
  return {};
}

}  // namespace

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

base::Result<std::string> ReadTrimmed(const std::string& path) {
  auto text = base::ReadFileUpTo(path, 64 * 1024);
  if (!text.ok()) return text.error();
  return Trim(*text);
}

base::Result<pid_t> Spawn(const std::vector<std::string>& argv, const std::string& log_path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Without O_CLOEXEC: the file is opened straight onto descriptor 1, which would then close at
  // the exec and leave the program's standard output to whatever it opens first.
  posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  // Must follow the open above: actions run in the order added, and this one copies descriptor 1,
  // so that both output streams land in the same log.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // argv[0] must be a path, since posix_spawn does not search PATH. It returns the error number
  // instead of setting errno, hence the use of rc below.
  int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return base::Errorf("start %v: %v", argv[0], base::ErrnoText(rc));
  return pid;
}

// Sends sig (0 sends nothing) and polls for the exit, as waitpid has no timeout of its own. The
// result is the exit code. On a timeout the child is killed and reaped and an error is returned,
// so its id must not be used again.
base::Result<int> Stop(pid_t pid, int sig, std::chrono::milliseconds timeout) {
  if (sig != 0) kill(pid, sig);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    // An interrupted wait is no failure; the loop tries again.
    if (r < 0 && errno != EINTR) return base::Errorf("wait: %v", base::ErrnoText(errno));
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      // Blocks, but only briefly as a rule, since SIGKILL cannot be caught; without it the child
      // would remain as a zombie.
      waitpid(pid, &status, 0);
      return base::Errorf("process %d did not exit within %v ms", static_cast<int64_t>(pid),
                          static_cast<int64_t>(timeout.count()));
    }
    std::this_thread::sleep_for(20ms);
  }
  // Follows the shell's convention: a child ended by SIGKILL (9) reports 137, so death by a signal
  // never reads as success.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

base::Result<std::unique_ptr<Fleet>> Fleet::Provision(const std::string& pellmora,
                                                      const ProvisionOptions& options) {
  std::unique_ptr<Fleet> f(new Fleet());
  f->pellmora_ = pellmora;
  char tmpl[] = "/tmp/pellmora-fleet-XXXXXX";
  // mkdtemp writes the final name into tmpl, which therefore has to be a writable array. Once dir_
  // is set, any failing return below destroys f and with it the folder, so errors carry the log's
  // tail instead.
  if (!mkdtemp(tmpl)) return base::Errorf("temporary folder: %v", base::ErrnoText(errno));
  f->dir_ = tmpl;
  f->coord_dir_ = f->dir_ + "/coordinator";

  auto port = FreePort(SOCK_STREAM);
  if (!port.ok()) return port.error();
  const std::string listen = "127.0.0.1:" + std::to_string(*port);
  std::vector<std::string> init = {pellmora,    "init-coordinator", "--public-ip",
                                   "127.0.0.1", "--listen",         listen,
                                   "--dir",     f->coord_dir_};
  if (!options.identity.empty()) {
    init.push_back("--identity");
    init.push_back(options.identity);
  }
  if (base::Error e = RunCommand(init, f->dir_ + "/init-coordinator.log")) {
    return e;
  }
  auto fp = ReadTrimmed(f->coord_dir_ + "/cert.sha256");
  if (!fp.ok()) return fp.error();
  f->fingerprint_ = *fp;
  f->url_ = "https://" + listen;

  auto admin = RandomToken();
  if (!admin.ok()) return admin.error();
  f->admin_token_ = *admin;
  for (int i = 1; i <= options.users; i++) {
    auto token = RandomToken();
    if (!token.ok()) return token.error();
    f->users_.push_back({*token, "player-" + std::to_string(i)});
  }
  if (base::Error e =
          EditJson<coord::Config>(f->coord_dir_ + "/coordinator.json", [&](coord::Config& c) {
            for (size_t i = 0; i < f->users_.size(); i++) {
              const DevUser& u = f->users_[i];
              coord::User& user = c.dev_users[u.token];
              // Skips the 7 characters of "player-", so "player-1" gets the name "Player 1".
              // Changing the prefix above means changing this offset.
              user = coord::User{u.public_id, "Player " + u.public_id.substr(7)};
              // Limits match users by position. A user beyond the end of the list, or with a limit
              // of 0 or less, gets no entitlements entry.
              if (i < options.max_sessions.size() && options.max_sessions[i] > 0) {
                user.entitlements = coord::Entitlements{options.max_sessions[i], 0};
              }
            }
            c.admin_token = f->admin_token_;
          })) {
    return e;
  }
  auto client = fleet::PinnedClient(f->fingerprint_, kCallLimit);
  if (!client.ok()) return client.error();
  f->client_ = *client;
  return f;
}

Fleet::~Fleet() {
  for (auto& [id, r] : relays_) {
    // The check for a positive id is essential: kill with -1 would signal every process that the
    // caller may signal.
    if (r.pid > 0) (void)Stop(r.pid, SIGKILL, 5s);
  }
  if (coord_pid_ > 0) (void)Stop(coord_pid_, SIGKILL, 5s);
  if (!keep_ && !dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

base::Error Fleet::StartCoordinator() {
  auto pid = Spawn({pellmora_, "coordinator", "--config", coord_dir_ + "/coordinator.json"},
                   dir_ + "/coordinator.log");
  if (!pid.ok()) return pid.error();
  // Stored before the wait, so that a coordinator that never answers is still killed by the
  // destructor.
  coord_pid_ = *pid;
  base::Error err = WaitFor(kStartLimit, "coordinator answers", [&]() -> base::Result<bool> {
    if (waitpid(coord_pid_, nullptr, WNOHANG) == coord_pid_) {
      coord_pid_ = -1;
      return base::Errorf("coordinator exited: %v", Tail(dir_ + "/coordinator.log"));
    }
    auto s = Status();
    if (!s.ok()) return s.error();
    return true;
  });
  return err;
}

base::Error Fleet::StopCoordinator() {
  if (coord_pid_ <= 0) return base::NewError("coordinator not running");
  auto code = Stop(coord_pid_, SIGTERM, kStopLimit);
  // Cleared whatever the outcome, so the destructor cannot signal an id that the system has since
  // given to another process.
  coord_pid_ = -1;
  if (!code.ok()) return code.error();
  if (*code != 0) {
    return base::Errorf("coordinator exited with %d: %v", *code, Tail(dir_ + "/coordinator.log"));
  }
  return {};
}

base::Result<Relay> Fleet::StartRelay(const std::string& node_id) {
  Relay r;
  r.node_id = node_id;
  r.dir = dir_ + "/relay-" + node_id;
  auto port = FreePort(SOCK_DGRAM);
  if (!port.ok()) return port.error();
  r.address = "127.0.0.1:" + std::to_string(*port);
  auto ticket_key = ReadTrimmed(coord_dir_ + "/ticket.pub");
  if (!ticket_key.ok()) return ticket_key.error();
  if (base::Error e =
          RunCommand({pellmora_, "init-server", "--public-ip", "127.0.0.1=127.0.0.1", "--listen",
                      r.address, "--dir", r.dir, "--node-id", node_id, "--ticket-public-key",
                      *ticket_key, "--coordinator-url", url_, "--coordinator-fingerprint",
                      fingerprint_, "--relay-secret-file", coord_dir_ + "/relay-secret"},
                     dir_ + "/init-server-" + node_id + ".log")) {
    return e;
  }
  // A one-second heartbeat lets rooms and closes reach the coordinator quickly.
  if (base::Error e = EditJson<relay::Config>(r.dir + "/server.json", [](relay::Config& c) {
        // A configuration without a coordinator section is left as it is.
        if (c.coordinator) c.coordinator->interval = 1;
      })) {
    return e;
  }
  const std::string log = dir_ + "/relay-" + node_id + ".log";
  auto pid = Spawn({pellmora_, "server", "--config", r.dir + "/server.json"}, log);
  if (!pid.ok()) return pid.error();
  r.pid = *pid;
  // Recorded before the wait so that the destructor can find the process if the relay never comes
  // online. The map holds a copy: the Relay returned to the caller keeps its pid even after
  // StopRelay.
  relays_[node_id] = r;
  base::Error err =
      WaitFor(kStartLimit, "relay " + node_id + " online", [&]() -> base::Result<bool> {
        if (waitpid(r.pid, nullptr, WNOHANG) == r.pid) {
          relays_[node_id].pid = -1;
          return base::Errorf("relay exited: %v", Tail(log));
        }
        auto s = Status();
        if (!s.ok()) return s.error();
        for (const StatusNode& n : s->nodes) {
          // A relay that is listed but offline does not count yet; the check runs again.
          if (n.node == node_id && n.online) return true;
        }
        return false;
      });
  if (err) return err;
  return r;
}

base::Error Fleet::StopRelay(const std::string& node_id) {
  auto it = relays_.find(node_id);
  if (it == relays_.end() || it->second.pid <= 0) {
    return base::Errorf("relay %v not running", node_id);
  }
  auto code = Stop(it->second.pid, SIGTERM, kStopLimit);
  // The entry stays in the map with its id cleared, so a second stop reports "not running".
  it->second.pid = -1;
  if (!code.ok()) return code.error();
  if (*code != 0) {
    return base::Errorf("relay %v exited with %d: %v", node_id, *code,
                        Tail(dir_ + "/relay-" + node_id + ".log"));
  }
  return {};
}

base::Result<StatusAnswer> Fleet::Status() {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kCallLimit);
  StatusAnswer answer;
  // The empty string stands where the other calls pass a token: status is asked for without one.
  base::Error e = fleet::Do(ctx, *client_, "GET", url_ + "/v1/status", "", fleet::kNoBody, &answer);
  cancel();
  if (e) return e;
  return answer;
}

base::Result<AdminAnswer> Fleet::AdminRooms() {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kCallLimit);
  AdminAnswer answer;
  base::Error e = fleet::Do(ctx, *client_, "GET", url_ + "/v1/admin/rooms", admin_token_,
                            fleet::kNoBody, &answer);
  cancel();
  if (e) return e;
  return answer;
}

base::Result<fleet::Assignment> Fleet::Session(const std::string& token,
                                               const fleet::SessionRequest& request) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kCallLimit);
  fleet::Assignment answer;
  base::Error e = fleet::Do(ctx, *client_, "POST", url_ + "/v1/session", token, &request, &answer);
  cancel();
  if (e) return e;
  return answer;
}

base::Error Fleet::AdminClose(const std::string& node, const std::string& room) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kCallLimit);
  coord::CloseRequest body{node, room};
  base::Error e = fleet::Do(ctx, *client_, "POST", url_ + "/v1/admin/rooms/close", admin_token_,
                            &body, fleet::kNoAnswer);
  cancel();
  return e;
}

// Runs check at least once, even with a zero timeout, then every 100 ms until it returns true. An
// error from check does not end the wait. The deadline is looked at only between checks, so a slow
// check can overrun it: a 10 s start whose last call takes 5 s may last about 15 s.
base::Error Fleet::WaitFor(std::chrono::milliseconds timeout, const std::string& what,
                           const std::function<base::Result<bool>()>& check) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  base::Error last;
  for (;;) {
    auto r = check();
    if (r.ok() && *r) return {};
    // Only the latest outcome counts: a plain false clears an earlier error, so the final text
    // does not blame a problem that has passed.
    last = r.ok() ? base::Error() : r.error();
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(100ms);
  }
  if (last)
    return base::Errorf("%v: not within %v ms: %w", what, static_cast<int64_t>(timeout.count()),
                        last);
  return base::Errorf("%v: not within %v ms", what, static_cast<int64_t>(timeout.count()));
}

}  // namespace pellmora::fleetdemo

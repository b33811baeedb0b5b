// Runs the built executable's roles on files and in places where a start used to hang or eat
// memory: each must fail at once within bounded memory, or end promptly on a signal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/pellmora/config_files.h"
#include "cmd/pellmora/provision.h"
#include "cmd/pellmora/test_util.h"
#include "internal/base/json.h"
#include "internal/server/coord/config.h"
#include "internal/server/relay/config.h"

namespace pellmora::cmd {
namespace {

using testutil::Executable;
using testutil::Slurp;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Resident memory of a running process in KiB (0 once it is gone).
long ResidentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// One run of a command: its exit status (128 + signal; -1 while it runs), standard error, how
// long it ran and its peak resident memory.
struct Ran {
  int status = -1;
  std::string err;
  Clock::duration took{};
  long peak_kib = 0;
};

// A started command with its standard error in a file; killed at the end if still running.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
        const std::string& dir)
      : err_path_(dir + "/err-" + std::to_string(++serial_)) {
    std::vector<char*> a, e;
    for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (const std::string& s : env) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    started_ = Clock::now();
    if (posix_spawn(&pid_, a[0], &fa, nullptr, a.data(), e.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() {
    if (pid_ > 0 && ran_.status < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }
  void Signal(int sig) const { ::kill(pid_, sig); }

  // Waits up to limit for the end, polling; kills the command past limit or once its resident
  // memory passes memory_kib (so a regression cannot take the machine's memory meanwhile).
  Ran Finish(Clock::duration limit, long memory_kib) {
    const Clock::time_point from = Clock::now();
    while (pid_ > 0 && ran_.status < 0) {
      int st = 0;
      rusage ru{};
      if (::wait4(pid_, &st, WNOHANG, &ru) == pid_) {
        ran_.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        ran_.peak_kib = ru.ru_maxrss;
        ran_.took = Clock::now() - started_;
        break;
      }
      if (Clock::now() - from > limit || ResidentKiB(pid_) > memory_kib) {
        ran_.peak_kib = std::max(ran_.peak_kib, ResidentKiB(pid_));
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        ran_.status = -2;
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    ran_.err = Slurp(err_path_);
    return ran_;
  }

 private:
  static inline int serial_ = 0;
  std::string err_path_;
  pid_t pid_ = -1;
  Clock::time_point started_;
  Ran ran_;
};

// A scratch home with a relay and a coordinator folder made by the provisioning commands.
class StartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pellmora-start-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::ostringstream out, err;
    ASSERT_FALSE(InitServer(
        {"--public-ip", "203.0.113.7", "--dir", dir_ + "/relay", "--listen", "127.0.0.1:0"}, out,
        err));
    ASSERT_FALSE(InitCoordinator(
        {"--public-ip", "203.0.113.1", "--dir", dir_ + "/coord", "--listen", "127.0.0.1:0"}, out,
        err));
    env_ = {"HOME=" + dir_, "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
            "XDG_CONFIG_HOME=" + dir_ + "/config", "XDG_CACHE_HOME=" + dir_ + "/cache"};
    // What the executable costs doing nothing, in this sitting: the bounds below come on top.
    Child idle({Executable(), "version"}, env_, dir_);
    idle_ = idle.Finish(60s, 4L << 20);
    ASSERT_EQ(idle_.status, 0) << idle_.err;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A copy of a provisioned configuration with one member changed; returns its path.
  template <typename Config>
  std::string Edited(const std::string& from, const std::string& name,
                     const std::function<void(Config&)>& edit) {
    Config cfg;
    EXPECT_FALSE(ReadJSON(from, &cfg));
    edit(cfg);
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << base::EncodeJsonIndent(cfg);
    return path;
  }

  std::string dir_;
  std::vector<std::string> env_;
  Ran idle_;
};

// Every file a role reads at start, given as /dev/zero, a FIFO nobody writes and a 2 MiB file:
// the role fails with one error naming it, in about the time of its own idle start and within
// 100 MB of memory. A blocked open or an endless read never ends, so the time bound keeps slack for
// a loaded machine, where one start alone may take several times its idle figure.
TEST_F(StartTest, UnreadableFilesFailFastInBoundedMemory) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = dir_ + "/big";
  std::ofstream(big) << std::string(2 << 20, 'x');
  const std::string relay_json = dir_ + "/relay/server.json";
  const std::string coord_json = dir_ + "/coord/coordinator.json";

  struct Kind {
    std::string path;
    std::string file_error;  // of a certificate or key
    std::string config_error;
    std::string client_error;  // of the client configuration
  };
  const Kind kinds[] = {
      {"/dev/zero", "read /dev/zero: not a regular file", "read /dev/zero: not a regular file",
       "read /dev/zero: not a regular file"},
      {fifo, "read " + fifo + ": not a regular file", "read " + fifo + ": not a regular file",
       "read " + fifo + ": not a regular file"},
      // Configuration files keep their reading: the first 64 KiB, which are no JSON here.
      {big, "read " + big + ": larger than the 1 MiB limit", "invalid JSON: syntax error",
       "client config exceeds 64 KiB"},
  };
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string want;  // standard error's last line after "Pellmora: "
  };
  std::vector<Case> cases;
  for (const Kind& k : kinds) {
    const std::string n = fs::path(k.path).filename().string();
    auto relay_with = [&](const std::string& member) {
      return Edited<relay::Config>(
          relay_json, "relay-" + member + "-" + n + ".json",
          [&](relay::Config& c) { (member == "cert" ? c.cert_file : c.key_file) = k.path; });
    };
    auto coord_with = [&](const std::string& member) {
      return Edited<coord::Config>(
          coord_json, "coord-" + member + "-" + n + ".json",
          [&](coord::Config& c) { (member == "cert" ? c.cert_file : c.key_file) = k.path; });
    };
    cases.push_back({"server certificate " + n,
                     {"server", "--config", relay_with("cert")},
                     "TLS certificate: " + k.file_error});
    cases.push_back({"server key " + n,
                     {"server", "--config", relay_with("key")},
                     "TLS certificate: " + k.file_error});
    cases.push_back({"server configuration " + n, {"server", "--config", k.path}, k.config_error});
    cases.push_back({"coordinator certificate " + n,
                     {"coordinator", "--config", coord_with("cert")},
                     k.file_error});
    cases.push_back(
        {"coordinator key " + n, {"coordinator", "--config", coord_with("key")}, k.file_error});
    cases.push_back(
        {"coordinator configuration " + n, {"coordinator", "--config", k.path}, k.config_error});
    for (const char* client : {"gui", "doctor", "login"}) {
      cases.push_back({std::string(client) + " configuration " + n,
                       {client, "--config", k.path},
                       "读取客户端配置失败：" + k.client_error});
    }
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {Executable()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Child child(argv, env_, dir_);
    const Ran ran = child.Finish(2 * idle_.took + 2s, idle_.peak_kib + 100 * 1024);
    EXPECT_EQ(ran.status, 1) << "took " << (ran.took / 1ms) << " ms, " << ran.peak_kib << " KiB";
    EXPECT_EQ(ran.err.substr(ran.err.rfind("Pellmora: ") == std::string::npos
                                 ? 0
                                 : ran.err.rfind("Pellmora: ")),
              "Pellmora: " + c.want + "\n");
    EXPECT_LT(ran.peak_kib - idle_.peak_kib, 100 * 1024);
  }
}

// The namespaces of a start whose name lookups wait for a name server that never answers: a
// network of its own where the only server address leads into a link nobody listens on.
std::vector<std::string> BlockedLookups(const testutil::Unshare& unshare,
                                        const std::string& resolv) {
  const std::string setup =
      "ip link set lo up && ip link add v0 type veth peer name v1 && "
      "ip addr add 10.9.9.1/24 dev v0 && ip link set v0 up && ip link set v1 up && "
      "ip neigh add 10.9.9.9 lladdr 02:00:00:00:00:09 dev v0 nud permanent && "
      "mount --bind " +
      resolv + " /etc/resolv.conf && exec \"$0\" \"$@\"";
  std::vector<std::string> argv = unshare.argv;
  argv.insert(argv.end(), {"--", "/bin/sh", "-c", setup});
  return argv;
}

// Whether a process has a UDP socket talking to a name server (port 53), as its namespace's
// table shows.
bool AsksNameServer(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/net/udp");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote;
    fields >> slot >> local >> remote;
    if (remote.size() > 5 && remote.substr(remote.size() - 5) == ":0035") return true;
  }
  return false;
}

// A signal while a server's start waits on the name lookup of its listen host ends the role at
// once, with the status of a stop.
TEST_F(StartTest, SignalEndsAStartWaitingOnANameLookup) {
  const testutil::Unshare unshare =
      testutil::FindUnshare({"--net", "--mount"}, "ip link add v0 type veth peer name v1");
  if (unshare.argv.empty()) {
    GTEST_SKIP() << "SKIPPED LOUDLY: network namespaces with links cannot be made here: "
                 << unshare.why_not;
  }
  const std::string resolv = dir_ + "/resolv.conf";
  std::ofstream(resolv) << "nameserver 10.9.9.9\noptions timeout:30 attempts:1\n";
  const std::string host = "relay.lookup.test";
  const std::pair<std::string, std::string> roles[] = {
      {"server", Edited<relay::Config>(dir_ + "/relay/server.json", "server.json",
                                       [&](relay::Config& c) { c.listen = host + ":40002"; })},
      {"coordinator", Edited<coord::Config>(dir_ + "/coord/coordinator.json", "coordinator.json",
                                            [&](coord::Config& c) { c.listen = host + ":40001"; })},
  };
  for (const auto& [role, config] : roles) {
    SCOPED_TRACE(role);
    std::vector<std::string> argv = BlockedLookups(unshare, resolv);
    argv.insert(argv.end(), {Executable(), role, "--config", config});
    Child child(argv, env_, dir_);
    const Clock::time_point limit = Clock::now() + 60s;
    while (!AsksNameServer(child.pid()) && Clock::now() < limit) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(AsksNameServer(child.pid())) << "the start never asked the name server";
    const Clock::time_point signalled = Clock::now();
    child.Signal(SIGTERM);
    const Ran ran = child.Finish(1s, idle_.peak_kib + 100 * 1024);
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_LT(Clock::now() - signalled, 1s);
    EXPECT_EQ(ran.err, "");
  }
}

}  // namespace
}  // namespace pellmora::cmd

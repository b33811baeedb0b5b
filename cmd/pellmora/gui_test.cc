// Runs the built "pellmora gui" with the real controller in a real window under Xvfb, in a network
// namespace of its own that holds only loopback and the account-service stand-in, so no service
// the build names can be reached.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cmd/pellmora/test_util.h"
#include "internal/base/paths.h"
#include "internal/client/app/config.h"
#include "testing/windowprobe/windowprobe.h"

namespace pellmora::cmd {
namespace {

using testutil::Slurp;

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace wp = windowprobe;

constexpr char kLockText[] = "Pellmora: Pellmora 已在运行，请使用已打开的客户端窗口\n";

std::string BuiltProgram(const std::string& relative) {
  const char* bin = std::getenv("PELLMORA_BINARY_DIR");
  return bin ? std::string(bin) + "/" + relative : relative;
}

// The lines of a window's standard error other than the update check's log line: the update
// service's address is built in and cannot be reached from the test's namespace.
std::string Unexpected(const std::string& err) {
  std::string out;
  size_t from = 0;
  while (from < err.size()) {
    size_t end = err.find('\n', from);
    if (end == std::string::npos) end = err.size();
    const std::string line = err.substr(from, end - from);
    if (line.find(" desktop update check failed: ") == std::string::npos) out += line + "\n";
    from = end + 1;
  }
  return out;
}

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A child with its own environment and its output in files; killed if still running at the end.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::vector<std::string>& env,
        const std::string& out, const std::string& err, const std::string& cwd) {
    std::vector<char*> argv, envp;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }
  bool Running() {
    if (pid_ <= 0 || status_ >= 0) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
    return status_ < 0;
  }
  // The exit status once the child ended within limit; -1 while it still runs.
  int Wait(std::chrono::milliseconds limit) {
    wp::Poll([&] { return !Running(); }, limit);
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// Network namespaces as this machine makes them (a user namespace around them without root).
const testutil::Unshare& NetworkNamespaces() {
  static const testutil::Unshare unshare = testutil::FindUnshare({"--net"}, "ip link set lo up");
  return unshare;
}

// A home of its own: HOME and XDG_* inside it, and the network namespace of the account-service
// stand-in, which this fixture starts.
class GuiHome {
 public:
  GuiHome() {
    char tmpl[] = "/tmp/pellmora-gui-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    fs::create_directories(dir_ + "/run");
    ::chmod((dir_ + "/run").c_str(), 0700);
  }
  ~GuiHome() {
    account_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Starts the stand-in in a fresh network namespace with loopback up; its base URL, or empty.
  std::string StartAccount(const std::string& user_arg) {
    std::vector<std::string> argv = NetworkNamespaces().argv;
    argv.insert(argv.end(), {"--", "/bin/sh", "-c", "ip link set lo up && exec \"$0\" \"$@\"",
                             BuiltProgram("testing/fakeaccount/fakeaccount"), "--user", user_arg});
    account_ = std::make_unique<Child>(
        argv, std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, dir_ + "/account.out",
        dir_ + "/account.err", dir_);
    std::string url;
    wp::Poll([&] {
      const std::string out = Slurp(dir_ + "/account.out");
      if (out.find('\n') == std::string::npos) return !account_->Running();
      url = out.substr(0, out.find('\n'));
      return true;
    });
    return url;
  }

  // "pellmora gui" in the stand-in's namespace; name picks its output files. display holds the
  // display variables; empty: this process's DISPLAY.
  std::unique_ptr<Child> Gui(const std::string& name, std::vector<std::string> display = {}) {
    if (display.empty()) display = {"DISPLAY=" + std::string(std::getenv("DISPLAY"))};
    std::vector<std::string> env = {
        "HOME=" + dir_, "XDG_CONFIG_HOME=" + dir_ + "/config", "XDG_CACHE_HOME=" + dir_ + "/cache",
        "XDG_DATA_HOME=" + dir_ + "/data", "XDG_RUNTIME_DIR=" + dir_ + "/run", "PATH=/usr/bin:/bin",
        // No session bus: the machine's is not the test's, and without one named SDL has libdbus
        // start one for the display and wait for its address with no limit.
        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir_ + "/no-session-bus",
        // The alert's toolkit would otherwise look for an accessibility bus.
        "NO_AT_BRIDGE=1"};
    env.insert(env.end(), display.begin(), display.end());
    std::vector<std::string> argv = NetworkNamespaces().EnterNetwork(account_->pid());
    argv.insert(argv.end(), {"--", BuiltProgram("cmd/pellmora/pellmora"), "gui"});
    return std::make_unique<Child>(argv, env, dir_ + "/" + name + ".out",
                                   dir_ + "/" + name + ".err", dir_);
  }

  std::string Err(const std::string& name) const { return Slurp(dir_ + "/" + name + ".err"); }
  std::string Folder() const { return dir_ + "/config/Pellmora"; }
  std::string ConfigPath() const { return Folder() + "/client.json"; }

 private:
  std::string dir_;
  std::unique_ptr<Child> account_;
};

// An X display number whose socket is ours: one that refuses every connection (nothing serves
// there), or one that takes connections and never answers (a stuck or unreachable server). The
// socket file lives in the machine's X socket folder, which every network namespace sees.
class FakeDisplay {
 public:
  explicit FakeDisplay(bool answers_never) {
    // The mode as X servers leave it, whatever the umask.
    if (::mkdir("/tmp/.X11-unix", 01777) == 0) ::chmod("/tmp/.X11-unix", 01777);
    for (int n = 640; n < 700 && fd_ < 0; ++n) {
      const std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
      if (::access(path.c_str(), F_OK) == 0) continue;
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        continue;
      }
      // Bound without listening, connections are refused.
      if (answers_never) ::listen(fd, 16);
      fd_ = fd;
      path_ = path;
      name_ = ":" + std::to_string(n);
    }
  }
  ~FakeDisplay() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  // ":N", empty when no number was free.
  const std::string& name() const { return name_; }
  // Whether a client has connected and now waits for the answer.
  bool Connected() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

 private:
  int fd_ = -1;
  std::string path_, name_;
};

std::string Skip() {
  const std::string missing = wp::MissingTools();
  if (!missing.empty()) return "missing X tools: " + missing;
  if (wp::Sh("command -v zenity >/dev/null 2>&1") != 0) return "zenity is not installed";
  if (NetworkNamespaces().argv.empty()) {
    return "SKIPPED LOUDLY: network namespaces cannot be made here: " + NetworkNamespaces().why_not;
  }
  return {};
}

// The first window named "Pellmora" of a child of parent (the start-up alert).
wp::Window AlertOf(pid_t parent) {
  wp::Window found;
  wp::Poll([&] {
    const std::string kids = wp::Output("pgrep -P " + std::to_string(parent) + " zenity");
    if (kids.empty()) return false;
    found = wp::Window::Find("Pellmora", std::atoi(kids.c_str()), 200ms);
    return !found.empty();
  });
  return found;
}

TEST(Gui, StartsWithoutConfigurationSignsInAndHoldsOneWindow) {
  if (const std::string why = Skip(); !why.empty()) GTEST_SKIP() << why;
  wp::XServer x;
  ASSERT_TRUE(x.Start()) << "Xvfb with openbox did not start";
  GuiHome home;
  const std::string base_url =
      home.StartAccount("tok-gui={\"public_id\":\"p-777\",\"display_name\":\"小明\"}");
  ASSERT_FALSE(base_url.empty()) << "the account stand-in did not start";
  wp::Patches patches;

  // No configuration anywhere: the window opens on a fresh one, logged out.
  {
    auto gui = home.Gui("fresh");
    const wp::Window w = wp::Window::Find("Pellmora", gui->pid(), 30s);
    ASSERT_FALSE(w.empty()) << home.Err("fresh");
    ASSERT_TRUE(w.WaitPainted());
    EXPECT_TRUE(wp::Poll([&] {
      return patches.Diff(wp::Shot(w.Origin()), "登录后开始", 26, toolkit::kInk, toolkit::kSurface,
                          wp::kTitleX, wp::kTitleY) < wp::kTextBound;
    })) << "the logged-out page";
    EXPECT_EQ(ModeOf(home.Folder()), 0700u);
    EXPECT_EQ(ModeOf(home.Folder() + "/client.lock"), 0600u);
    // SIGTERM closes the window like a confirmed exit.
    ::kill(gui->pid(), SIGTERM);
    EXPECT_EQ(gui->Wait(50s), 0) << home.Err("fresh");
    EXPECT_EQ(Unexpected(home.Err("fresh")), "");
  }

  // Signed in: the controller confirms the token with the account service, which renames the
  // player, and the window shows the new name.
  app::Config cfg;
  cfg.path = home.ConfigPath();
  cfg.network.shards = {"Master", "Caves"};
  cfg.account.base_url = base_url;
  cfg.account.coordinator = "127.0.0.1:9";
  cfg.account.token = "tok-gui";
  cfg.account.public_id = "p-777";
  cfg.account.display_name = "旧名";
  ASSERT_FALSE(app::SaveConfig(cfg));
  auto first = home.Gui("first");
  const wp::Window w = wp::Window::Find("Pellmora", first->pid(), 30s);
  ASSERT_FALSE(w.empty()) << home.Err("first");
  ASSERT_TRUE(w.WaitPainted());
  EXPECT_TRUE(
      wp::Poll([&] { return Slurp(home.ConfigPath()).find("小明") != std::string::npos; }, 30s))
      << "the confirmed name is saved";
  auto name_shown = [&] {
    return patches.Diff(wp::Shot(w.Origin()), "小明", 14, toolkit::kInk, toolkit::kSurface, 600,
                        23 + (36 - 20.3) / 2) < wp::kTextBound;
  };
  EXPECT_TRUE(wp::Poll(name_shown, 10s)) << "the account button shows the confirmed name";

  // A second start fails on the lock: the text on standard error, then the alert, which it waits
  // for before it exits.
  auto second = home.Gui("second");
  EXPECT_TRUE(wp::Poll([&] { return home.Err("second") == kLockText; }, 30s)) << home.Err("second");
  const wp::Window alert = AlertOf(second->pid());
  ASSERT_FALSE(alert.empty()) << "no alert for the second start";
  EXPECT_TRUE(second->Running()) << "the second start waits for its alert";
  ASSERT_NE(alert.id(), w.id());
  wp::Sh("wmctrl -i -c " + alert.id());
  EXPECT_EQ(second->Wait(10s), 1);
  EXPECT_EQ(home.Err("second"), kLockText);

  // The first window is untouched: the same window of a running process, showing the same page.
  EXPECT_TRUE(first->Running()) << "exit " << first->Wait(0ms) << ": " << home.Err("first");
  EXPECT_EQ(wp::Window::Find("Pellmora", first->pid(), 5s).id(), w.id());
  w.Focus();
  EXPECT_TRUE(wp::Poll(name_shown, 10s)) << "the first window's page after the alert";

  ::kill(first->pid(), SIGTERM);
  EXPECT_EQ(first->Wait(50s), 0) << home.Err("first");
  EXPECT_EQ(Unexpected(home.Err("first")), "");
}

// A display that cannot take the window ends the start within seconds with the cause, shows no
// alert (it would need that display), and leaves the lock free for the next start; a signal while
// the display is being asked ends the start at once, like a close.
TEST(Gui, DisplayThatCannotTakeTheWindowEndsTheStart) {
  if (const std::string why = Skip(); !why.empty()) GTEST_SKIP() << why;
  wp::XServer x;
  ASSERT_TRUE(x.Start()) << "Xvfb with openbox did not start";
  GuiHome home;
  ASSERT_FALSE(
      home.StartAccount("tok-gui={\"public_id\":\"p-1\",\"display_name\":\"甲\"}").empty());
  FakeDisplay dead(false), silent(true);
  ASSERT_FALSE(dead.name().empty() || silent.name().empty()) << "no free X display number";

  struct Case {
    std::string name;
    std::vector<std::string> display;
    std::string cause;
  };
  const Case cases[] = {
      {"dead",
       {"DISPLAY=" + dead.name()},
       "cannot connect to the X server of DISPLAY \"" + dead.name() + "\""},
      {"garbage", {"DISPLAY=garbage"}, "DISPLAY \"garbage\" is not a display name"},
      {"wayland",
       {"WAYLAND_DISPLAY=wayland-pellmora-none"},
       "no Wayland compositor at WAYLAND_DISPLAY \"wayland-pellmora-none\": no such file or "
       "directory"},
      {"silent",
       {"DISPLAY=" + silent.name()},
       "the X server of DISPLAY \"" + silent.name() + "\" did not answer within 3 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto gui = home.Gui(c.name, c.display);
    // The bound only keeps a hung start from holding the test: the cause names the program's own
    // limit, and a busy machine may take long to start it.
    EXPECT_EQ(gui->Wait(60s), 1) << home.Err(c.name);
    EXPECT_EQ(home.Err(c.name), "Pellmora: 无法打开客户端窗口：" + c.cause + "\n");
  }

  {
    FakeDisplay stuck(true);
    auto gui = home.Gui("signalled", {"DISPLAY=" + stuck.name()});
    ASSERT_TRUE(wp::Poll([&] { return stuck.Connected(); }, 30s)) << home.Err("signalled");
    ::kill(gui->pid(), SIGTERM);
    // Ended by the signal, not by giving up on the display: status 0 and no cause.
    EXPECT_EQ(gui->Wait(60s), 0) << home.Err("signalled");
    EXPECT_EQ(Unexpected(home.Err("signalled")), "");
  }

  // The lock is free: the next start on a working display opens its window.
  auto working = home.Gui("working");
  EXPECT_FALSE(wp::Window::Find("Pellmora", working->pid(), 30s).empty()) << home.Err("working");
  ::kill(working->pid(), SIGTERM);
  EXPECT_EQ(working->Wait(50s), 0) << home.Err("working");
  EXPECT_EQ(Unexpected(home.Err("working")), "");
}

}  // namespace
}  // namespace pellmora::cmd

// Runs the built "pellmora login" against the account-service stand-in on loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "cmd/pellmora/test_util.h"
#include "internal/client/app/config.h"
#include "testing/fakeaccount/fakeaccount.h"

extern char** environ;

namespace pellmora::cmd {
namespace {

using testutil::Executable;
using testutil::Slurp;

using namespace std::chrono_literals;
using ::pellmora::testing::FakeAccount;

// Returns the permission bits with the file type masked off: a regular file whose st_mode is
// 0100600 gives 0600. A path that cannot be read gives 0, which matches none of the modes the test
// expects.
unsigned ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Tries pred roughly every 20 ms. The predicate comes before the look at the clock, so it runs at
// least once even with a limit of zero, and once more between the last sleep and giving up.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The exit status of the shell command line cmd, and what it wrote.
std::pair<int, std::string> Shell(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen((cmd + " 2>&1").c_str(), "r");
  if (f == nullptr) return {-1, "popen failed"};
  char buf[512];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  // pclose reaps the shell and returns a wait status rather than the exit code, so it has to be
  // unpacked. A shell killed by a signal gives -1, which cannot be mistaken for the probe's 3.
  const int st = ::pclose(f);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

// How to start a program that a read-only folder keeps out: as it is where permissions bind this
// process, else (root) through setpriv without any capability, keeping the user.
struct Unprivileged {
  std::vector<std::string> prefix;  // before the program's own arguments
  // True with an empty prefix means that the program can be started directly, with no wrapper.
  bool ok = false;
  std::string why_not;
};

const Unprivileged& HowToRunUnprivileged() {
  // The probe runs on the first call; the function-local static keeps its answer for later ones,
  // so calling this for every case costs nothing more.
  static const Unprivileged how = [] {
    Unprivileged u;
    char tmpl[] = "/tmp/pellmora-login-probe-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so tmpl must be a writable array. Mode 0555
    // still lets the folder be entered but allows no new entries, which is what the probe's touch
    // runs into.
    if (::mkdtemp(tmpl) == nullptr || ::chmod(tmpl, 0555) != 0) {
      u.why_not = "no probe folder";
      return u;
    }
    const std::string dir = tmpl;
    // Status 3: the folder kept the command out.
    const std::string probe = "/bin/sh -c 'touch " + dir + "/probe 2>/dev/null && exit 0; exit 3'";
    const std::vector<std::string> setpriv = {"/usr/bin/setpriv", "--inh-caps=-all",
                                              "--bounding-set=-all", "--"};
    if (Shell(probe).first == 3) {
      u.ok = true;
    } else {
      ::unlink((dir + "/probe").c_str());
      // The first probe's file has to be gone by now: touch on an existing file needs access to
      // the file, not to the folder, so a leftover would give 0 even without capabilities.
      const auto [status, out] =
          Shell(setpriv[0] + " " + setpriv[1] + " " + setpriv[2] + " -- " + probe);
      // Anything but 3 is a failure. If setpriv is not installed, for example, the shell answers
      // 127, and that status goes into why_not with the output.
      u.ok = status == 3;
      if (u.ok) {
        u.prefix = setpriv;
      } else {
        u.why_not =
            "a read-only folder keeps out neither this process nor setpriv without "
            "capabilities (status " +
            std::to_string(status) + "): " + out;
      }
    }
    ::chmod(tmpl, 0700);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return u;
  }();
  return how;
}

// One "pellmora login" in a home of its own whose configuration names the stand-in. With
// read_only, its configuration folder is read-only and the program starts behind that prefix.
class LoginRun {
 public:
  // Lays out the home, saves the configuration and starts the program. A null read_only leaves the
  // folder writable; a pointer to an empty vector still makes it read-only but starts the program
  // without a prefix.
  LoginRun(const std::string& base_url, const std::vector<std::string>* read_only) {
    char tmpl[] = "/tmp/pellmora-login-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    config_ = dir_ + "/config/Pellmora/client.json";
    app::Config cfg;
    cfg.path = config_;
    cfg.network.shards = {"Master", "Caves"};
    cfg.account.base_url = base_url;
    cfg.account.coordinator = "127.0.0.1:9";
    EXPECT_FALSE(app::SaveConfig(cfg));
    // Has to follow SaveConfig, which writes into this folder.
    if (read_only) ::chmod(Folder().c_str(), 0555);

    // The child gets these variables and none of the test's own environment. XDG_CONFIG_HOME
    // agrees with the path in config_, since the login is started without a configuration flag and
    // must find the file itself.
    std::vector<std::string> env = {"HOME=" + dir_, "PATH=/usr/bin:/bin",
                                    "XDG_CONFIG_HOME=" + dir_ + "/config",
                                    "XDG_CACHE_HOME=" + dir_ + "/cache"};
    std::vector<std::string> args;
    if (read_only) args = *read_only;
    args.insert(args.end(), {Executable(), "login"});
    // posix_spawn wants arrays ended by a null pointer. The entries point into the strings of env
    // and args, so neither vector may change before the spawn.
    std::vector<char*> envp, argv;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (dir_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&fa, 2, (dir_ + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
    // posix_spawn does not search PATH, so args[0] must be a path; behind a prefix it is setpriv.
    // setpriv replaces itself with the program by exec, so pid_ is the login process either way
    // and can be signalled directly.
    if (posix_spawn(&pid_, args[0].c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&fa);
  }

  ~LoginRun() {
    // A negative status_ means that Wait has not reaped the child. After reaping, the pid may
    // belong to another process and must not be signalled.
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::chmod(Folder().c_str(), 0700);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string out() const { return Slurp(dir_ + "/out"); }
  std::string err() const { return Slurp(dir_ + "/err"); }
  const std::string& config() const { return config_; }
  std::string Folder() const { return dir_ + "/config/Pellmora"; }
  pid_t pid() const { return pid_; }

  // The user code once both lines are printed; empty when they do not come.
  std::string UserCode() {
    const std::string marker = "授权码： ";
    std::string code;
    // The newline after the code is awaited too, so a line that is only partly written does not
    // yield a shortened code.
    WaitUntil(
        [&] {
          const std::string o = out();
          const size_t at = o.find(marker);
          const size_t nl = at == std::string::npos ? at : o.find('\n', at);
          if (nl == std::string::npos) return false;
          code = o.substr(at + marker.size(), nl - at - marker.size());
          return true;
        },
        20s);
    return code;
  }

  // The exit status, or -1 when the process has not ended within limit.
  int Wait(std::chrono::milliseconds limit) {
    WaitUntil(
        [&] {
          int st = 0;
          if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
          // Death by a signal is kept apart from an ordinary exit: an unhandled SIGINT would give
          // 128 + 2 = 130, while the interrupted case expects 1.
          status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
          return true;
        },
        limit);
    return status_;
  }

 private:
  std::string dir_;
  std::string config_;
  pid_t pid_ = -1;
  int status_ = -1;
};

TEST(LoginCommand, DeviceLoginEndToEnd) {
  auto fake = FakeAccount::Start();
  ASSERT_TRUE(fake.ok()) << fake.error().Message();
  FakeAccount& account = **fake;
  const std::string base = account.BaseURL();
  enum class Act { kApprove, kDeny, kExpire, kInterrupt };
  struct Case {
    std::string name;
    bool complete_uri;
    Act act;
    bool read_only;  // the configuration folder
    int status;
    std::string err;  // exact, or a prefix when it ends with "："
  };
  const std::vector<Case> cases = {
      {"approved", true, Act::kApprove, false, 0, ""},
      {"denied, plain address", false, Act::kDeny, false, 1, "Pellmora: 已在网页上拒绝授权\n"},
      {"code expired", true, Act::kExpire, false, 1, "Pellmora: 授权码已过期，请重新登录\n"},
      {"folder not writable", true, Act::kApprove, true, 1,
       "Pellmora: 无法保存本机配置，请检查目录写入权限："},
      {"interrupted while waiting", true, Act::kInterrupt, false, 1,
       "Pellmora: context canceled\n"},
  };
  std::string skipped;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Unprivileged& unprivileged = HowToRunUnprivileged();
    // A case that cannot be set up here is noted and passed over so that the others still run.
    // GTEST_SKIP returns from the test at once, hence its place after the loop.
    if (c.read_only && !unprivileged.ok) {
      skipped += "SKIPPED LOUDLY: " + c.name + ": " + unprivileged.why_not + "\n";
      continue;
    }
    // Must precede LoginRun, whose constructor already starts the login.
    account.device().SetCompleteURI(c.complete_uri);
    // The interrupted login's next poll is ten minutes away, so only the interrupt ends it
    // within the wait's bound.
    account.device().SetTiming(600, c.act == Act::kInterrupt ? 600 : 5);
    LoginRun run(base, c.read_only ? &unprivileged.prefix : nullptr);
    ASSERT_GT(run.pid(), 0);
    const std::string code = run.UserCode();
    ASSERT_FALSE(code.empty()) << run.out() << run.err();
    const std::string url = c.complete_uri ? base + "/device?user_code=" + code : base + "/device";
    const std::string printed =
        "请在浏览器打开并点击「授权登录」： " + url + "\n授权码： " + code + "\n";

    switch (c.act) {
      case Act::kApprove:
        ASSERT_TRUE(account.device().Approve(code, "app-token-" + code,
                                             R"({"public_id":"p-42","display_name":"阿明"})"));
        break;
      case Act::kDeny:
        ASSERT_TRUE(account.device().Deny(code));
        break;
      case Act::kExpire:
        ASSERT_TRUE(account.device().Expire(code));
        break;
      case Act::kInterrupt:
        ::kill(run.pid(), SIGINT);
        break;
    }
    // A poll comes every 5 s, the interrupted login's in ten minutes; the bound only keeps a
    // hung login from holding the test.
    EXPECT_EQ(run.Wait(60s), c.status);
    const std::string err = run.err();
    // The text after the full-width colon comes from the underlying write error, so only the part
    // before it is compared. An empty expectation takes the exact branch and demands an empty
    // error stream.
    if (!c.err.empty() && c.err.ends_with("：")) {
      EXPECT_TRUE(err.starts_with(c.err)) << err;
    } else {
      EXPECT_EQ(err, c.err);
    }
    app::Config saved;
    if (auto loaded = app::LoadConfig(run.config()); loaded.ok()) saved = *loaded;
    if (c.status == 0) {
      EXPECT_EQ(run.out(), printed + "已登录：阿明 (p-42)，保存到 " + run.config() + "\n");
      EXPECT_EQ(saved.account.token, "app-token-" + code);
      EXPECT_EQ(ModeOf(run.config()), 0600u);
      EXPECT_EQ(ModeOf(std::filesystem::path(run.config()).parent_path()), 0700u);
    } else {
      // Exact equality also proves that no success line followed the two login lines.
      EXPECT_EQ(run.out(), printed);
      EXPECT_TRUE(saved.account.token.empty());
      // If the file could not be loaded, saved would be a default Config and its empty token would
      // prove nothing; finding the address here shows that the original configuration was really
      // read back.
      EXPECT_EQ(saved.account.base_url, base);
    }
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

}  // namespace
}  // namespace pellmora::cmd

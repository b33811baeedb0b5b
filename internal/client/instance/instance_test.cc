// The lock between real processes. The test program doubles as the other client: with
// PELLMORA_INSTANCE_TEST_ROLE set it takes the lock itself instead of running the tests.
#include "internal/client/instance/instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testing/gtestmain/skips.h"

extern char** environ;

namespace pellmora::instance {
namespace {

namespace fs = std::filesystem;

constexpr char kRole[] = "PELLMORA_INSTANCE_TEST_ROLE";
constexpr uid_t kNobody = 65534;

// The roles of the test program when started by a test:
//   "hold"          takes the lock, writes "held" on standard output and waits to be killed;
//   "acquire"       takes the lock once and writes "ok" or the failure's text;
//   "acquire-user"  the same as an unprivileged user, so folder permissions apply under root.
int RunRole(const std::string& role) {
  if (role == "acquire-user" && ::geteuid() == 0 &&
      (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
    std::perror("setuid");
    return 2;
  }
  base::Result<std::unique_ptr<Guard>> guard = Acquire();
  std::string out = guard.ok() ? (role == "hold" ? "held" : "ok") : guard.error().Message();
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  if (role == "hold" && guard.ok()) {
    for (;;) ::pause();
  }
  return 0;
}

// A started process with its standard output on a pipe.
struct Child {
  pid_t pid = -1;
  int out = -1;
};

// Starts argv with the test's environment plus extra (NAME=value entries).
Child Start(const std::vector<std::string>& argv, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra.begin(), extra.end());
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  args.push_back(nullptr);
  envp.push_back(nullptr);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  Child child;
  if (posix_spawn(&child.pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) {
    child.pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  child.out = fds[0];
  return child;
}

Child StartSelf(const std::string& role) {
  return Start({"/proc/self/exe"}, {std::string(kRole) + "=" + role});
}

// Reads the child's output until it has want bytes, it closes its end, or ten seconds pass.
std::string ReadOutput(const Child& child, size_t want) {
  std::string out;
  char buf[256];
  while (out.size() < want) {
    pollfd p{child.out, POLLIN, 0};
    if (::poll(&p, 1, 10'000) <= 0) break;
    ssize_t n = ::read(child.out, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Waits for the child's end and returns its wait status.
int Reap(Child& child) {
  int status = 0;
  if (child.pid > 0) ::waitpid(child.pid, &status, 0);
  if (child.out >= 0) ::close(child.out);
  child = {};
  return status;
}

std::string RunSelf(const std::string& role) {
  Child child = StartSelf(role);
  std::string out = ReadOutput(child, SIZE_MAX);
  Reap(child);
  return out;
}

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Each test gets its own configuration folder below the test program's private home.
class InstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    config_ = fs::path(std::getenv("HOME")) / info->name() / "config";
    ::setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
  }
  fs::path LockPath() const { return config_ / "Pellmora" / "client.lock"; }

  fs::path config_;
};

TEST_F(InstanceTest, CreatesFolderAndFileWithPrivateModesAndKeepsContent) {
  {
    base::Result<std::unique_ptr<Guard>> guard = Acquire();
    ASSERT_TRUE(guard.ok()) << guard.error().Message();
    EXPECT_EQ(ModeOf(config_ / "Pellmora"), 0700u);
    EXPECT_EQ(ModeOf(LockPath()), 0600u);
    EXPECT_TRUE((*guard)->Close().ok());
  }
  // An existing lock file is reused as it is, never truncated.
  std::ofstream(LockPath()) << "left by someone";
  base::Result<std::unique_ptr<Guard>> again = Acquire();
  ASSERT_TRUE(again.ok()) << again.error().Message();
  std::ifstream in(LockPath());
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "left by someone");
}

TEST_F(InstanceTest, SecondClientFailsUntilTheFirstIsKilled) {
  Child holder = StartSelf("hold");
  ASSERT_GT(holder.pid, 0);
  ASSERT_EQ(ReadOutput(holder, 4), "held");

  base::Result<std::unique_ptr<Guard>> here = Acquire();
  ASSERT_FALSE(here.ok());
  EXPECT_EQ(here.error().Message(), "Pellmora 已在运行，请使用已打开的客户端窗口");
  EXPECT_EQ(here.error(), ErrAlreadyRunning);
  EXPECT_EQ(RunSelf("acquire"), "Pellmora 已在运行，请使用已打开的客户端窗口");

  ::kill(holder.pid, SIGKILL);
  int status = Reap(holder);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_TRUE(fs::exists(LockPath()));
  EXPECT_EQ(RunSelf("acquire"), "ok");
  base::Result<std::unique_ptr<Guard>> after = Acquire();
  EXPECT_TRUE(after.ok()) << after.error().Message();
}

// A program started while the lock is held (the game, a relaunched client) must not inherit it.
TEST_F(InstanceTest, ProgramStartedWhileHeldDoesNotKeepTheLock) {
  base::Result<std::unique_ptr<Guard>> guard = Acquire();
  ASSERT_TRUE(guard.ok()) << guard.error().Message();
  Child sleeper = Start({"/bin/sleep", "60"});
  ASSERT_GT(sleeper.pid, 0);
  ASSERT_TRUE((*guard)->Close().ok());

  EXPECT_EQ(RunSelf("acquire"), "ok");
  ::kill(sleeper.pid, SIGKILL);
  Reap(sleeper);
}

TEST_F(InstanceTest, FolderThatCannotBeMadeFails) {
  const std::string prefix = "无法创建客户端运行目录：";
  struct Case {
    const char* name;
    const char* role;
    void (*prepare)(const fs::path& config);
  };
  const Case cases[] = {
      {"configuration folder read-only", "acquire-user",
       [](const fs::path& config) {
         fs::create_directories(config);
         ::chmod(config.c_str(), 0555);
       }},
      {"configuration folder is a file", "acquire",
       [](const fs::path& config) {
         fs::create_directories(config.parent_path());
         std::ofstream(config) << "";
       }},
  };
  const fs::path base = config_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config_ = base / c.name;
    ::setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
    c.prepare(config_);
    std::string out = RunSelf(c.role);
    EXPECT_EQ(out.substr(0, prefix.size()), prefix) << out;
    EXPECT_GT(out.size(), prefix.size()) << "the cause follows the colon";
    EXPECT_FALSE(fs::exists(LockPath()));
  }
}

TEST_F(InstanceTest, CloseTwiceGivesTheSameResultAndClosesOnce) {
  base::Result<std::unique_ptr<Guard>> guard = Acquire();
  ASSERT_TRUE(guard.ok()) << guard.error().Message();
  base::Error first = (*guard)->Close();
  EXPECT_TRUE(first.ok()) << first.Message();
  // The freed descriptor number is likely reused; a second close must not reach the new file.
  int other = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  EXPECT_EQ((*guard)->Close(), first);
  EXPECT_NE(::fcntl(other, F_GETFD), -1);
  ::close(other);

  Guard empty;
  base::Error err = empty.Close();
  EXPECT_EQ(err.Message(), "invalid argument");
  EXPECT_EQ(empty.Close(), err);
}

}  // namespace
}  // namespace pellmora::instance

int main(int argc, char** argv) {
  if (const char* role = std::getenv(pellmora::instance::kRole)) {
    return pellmora::instance::RunRole(role);
  }
  // Everything the tests and their children touch lives in one private home.
  char tmpl[] = "/tmp/pellmora-instance-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 2;
  ::chmod(tmpl, 0755);
  const std::string home = tmpl;
  ::setenv("HOME", home.c_str(), 1);
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME",
                           "XDG_RUNTIME_DIR"}) {
    ::setenv(name, (home + "/" + name).c_str(), 1);
  }
  ::testing::InitGoogleTest(&argc, argv);
  int result = pellmora::gtestmain::ExitCode(RUN_ALL_TESTS());
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(home, ec)) {
    std::filesystem::permissions(e.path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(home, ec);
  return result;
}

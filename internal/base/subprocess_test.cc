/*
 * Starts real programs through Spawn and checks what they inherit, how failed starts are reported
 * and how WaitExit ends. Direct and detached starts run through the same cases, since they take
 * different paths but must look alike to the child. A detached child cannot be waited for, so the
 * script reports through a file in the fixture's temporary folder, which AwaitFile polls for.
 */
#include "internal/base/subprocess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace pellmora::base {
namespace {

using namespace std::chrono_literals;

class SubprocessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pellmora-subprocess-XXXXXX";
    // mkdtemp replaces the X's in place, so tmpl must be a writable array and is copied to dir_
    // only afterwards.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // What the child wrote to path once it has renamed its ".tmp" into place, or "" after 10 s.
  static std::string AwaitFile(const std::string& path) {
    const Clock::time_point until = Clock::now() + 10s;
    while (Clock::now() < until) {
      std::ifstream in(path, std::ios::binary);
      // The rename puts a finished file in place, so one successful open is enough to read all of
      // it.
      if (in) return std::string(std::istreambuf_iterator<char>(in), {});
      std::this_thread::sleep_for(5ms);
    }
    return "";
  }

  std::string dir_;
};

// A child sees only what its options give it, whether it is ours to reap or detached.
TEST_F(SubprocessTest, ChildGetsExactlyItsOptions) {
  // A descriptor this process leaves inheritable: no child may receive it unlisted.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ::close(pipe_fds[0]);
  // The "sh" after the script in argv becomes $0, so $1 is the output path and $2 is "one two".
  // Standard input is /dev/null, so read meets end of file and line stays empty.
  const std::string script =
      "{ read line; echo \"stdin=[$line]\"; echo \"A=$A\"; echo \"dir=$(pwd)\";"
      "  [ -e /proc/self/fd/" +
      std::to_string(leaked) +
      " ] && echo leaked;"
      "  [ -e /proc/self/fd/7 ] && echo seven; echo \"args=$2\"; } > \"$1.tmp\" && "
      "mv \"$1.tmp\" \"$1\"";
  for (bool detached : {false, true}) {
    SCOPED_TRACE(detached ? "detached" : "ours");
    const std::string out = dir_ + (detached ? "/detached" : "/ours");
    SpawnOptions opts;
    opts.path = "/bin/sh";
    opts.argv = {"sh", "-c", script, "sh", out, "one two"};
    opts.env = {"A=b", "PATH=/usr/bin:/bin"};
    opts.dir = dir_;
    // Child number 7 leaves a gap at 3 to 6, which Spawn must close one by one because its bulk
    // closing starts at 8.
    opts.fds = {{7, pipe_fds[1]}};
    opts.detached = detached;
    Result<pid_t> pid = Spawn(opts);
    ASSERT_TRUE(pid.ok()) << pid.error().Message();
    if (detached) {
      EXPECT_EQ(*pid, 0);
    } else {
      int status = -1;
      ASSERT_TRUE(WaitExit(*pid, Clock::time_point::max(), &status));
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_EQ(AwaitFile(out), "stdin=[]\nA=b\ndir=" + dir_ + "\nseven\nargs=one two\n");
    // A detached child is never ours: nothing is left to reap, not even the middle process.
    int status = 0;
    // ECHILD means no child exists at all; a child still running would give 0 instead.
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
  ::close(pipe_fds[1]);
  ::close(leaked);
}

TEST_F(SubprocessTest, StartFailuresNameTheProgram) {
  struct Case {
    std::string name;
    std::string path;
    std::string dir;
    std::string want;
  };
  // In the second case the program exists and changing the folder fails, yet the message still
  // names the program.
  const std::vector<Case> cases = {
      {"missing program", "/nonexistent/tool", "",
       "fork/exec /nonexistent/tool: no such file or directory"},
      {"missing folder", "/bin/true", "/nonexistent/dir",
       "fork/exec /bin/true: no such file or directory"},
  };
  for (const Case& c : cases) {
    // A direct start gets the error from posix_spawn, a detached one through the report pipe; both
    // must give the same text.
    for (bool detached : {false, true}) {
      SCOPED_TRACE(c.name + (detached ? ", detached" : ""));
      SpawnOptions opts;
      opts.path = c.path;
      opts.argv = {c.path};
      opts.dir = c.dir;
      opts.detached = detached;
      Result<pid_t> pid = Spawn(opts);
      ASSERT_FALSE(pid.ok());
      EXPECT_EQ(pid.error().Message(), c.want);
    }
  }
}

TEST_F(SubprocessTest, WaitExitTimesOutAndLeavesTheChildRunning) {
  SpawnOptions opts;
  opts.path = "/bin/sleep";
  opts.argv = {"sleep", "30"};
  Result<pid_t> pid = Spawn(opts);
  ASSERT_TRUE(pid.ok()) << pid.error().Message();
  int status = -1;
  EXPECT_FALSE(WaitExit(*pid, Clock::now() + 50ms, &status));
  EXPECT_EQ(::kill(*pid, 0), 0);  // still there, not reaped
  ASSERT_EQ(::kill(*pid, SIGKILL), 0);
  ASSERT_TRUE(WaitExit(*pid, Clock::now() + 10s, &status));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  // Already reaped: nothing to wait for.
  EXPECT_TRUE(WaitExit(*pid, Clock::now() + 10s, &status));
  // status still held the SIGKILL result, so 0 shows that WaitExit reset it.
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace pellmora::base

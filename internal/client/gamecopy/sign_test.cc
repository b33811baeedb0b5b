/*
 * Tests the tool runner with real shell commands and the signing step with a small made-up bundle.
 * The cancellation test uses a second thread that watches the process table, so that it cancels
 * only once the child has reached the wanted state.
 */
#include "internal/client/gamecopy/sign.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "internal/client/gamecopy/test_util.h"

namespace pellmora::gamecopy {
namespace {

using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;

const base::Context kBg = base::Context::Background();

TEST(RunTool, OutcomesAndOutput) {
  std::string out;
  EXPECT_FALSE(RunTool(kBg, "/bin/sh", {"-c", "echo out; echo err >&2"}, &out));
  // Both streams land in one string, in the order the shell wrote them.
  EXPECT_EQ(out, "out\nerr\n");
  out.clear();
  EXPECT_EQ(RunTool(kBg, "/bin/sh", {"-c", "exit 3"}, &out).Message(), "exit status 3");
  // The shell kills itself, so the result comes from the signal branch and not from an exit code.
  EXPECT_EQ(RunTool(kBg, "/bin/sh", {"-c", "kill -9 $$"}, &out).Message(), "signal: killed");
  EXPECT_TRUE(RunTool(kBg, "/nonexistent/tool", {}, &out));
}

// Whether a child of this process runs the program called name.
bool ChildRuns(const std::string& name) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), {});
    // The name stands in parentheses and may itself contain spaces or parentheses, so it ends at
    // the last closing one. The state and the parent's id follow it.
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    if (rest >> state >> parent && parent == getpid() &&
        stat.substr(open + 1, close - open - 1) == name) {
      return true;
    }
  }
  return false;
}

TEST(RunTool, CancelKillsTheToolEvenWhenAHelperHoldsItsOutput) {
  auto [ctx, cancel] = base::WithCancel(kBg);
  // Cancelled once the shell has started its helper and become the tool.
  std::thread canceller([c = cancel] {
    // After ten seconds it cancels anyway, so the join below cannot hang if the child is never
    // seen.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The background sleep is the shell's child, not this process's. A match therefore means that
    // the shell itself has been replaced through exec.
    while (!ChildRuns("sleep") && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    c();
  });
  auto t0 = std::chrono::steady_clock::now();
  std::string out;
  base::Error err = RunTool(ctx, "/bin/sh", {"-c", "sleep 5 & exec sleep 30"}, &out);
  canceller.join();
  EXPECT_EQ(err, base::ErrCanceled);
  // The helper holds the pipe for five seconds, so a runner that waited for end of file after the
  // kill would miss this four-second bound.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
}

TEST(SignMac, SignsThenCatchesLaterChanges) {
  TempDir tmp;
  std::string bundle = tmp / "Game.app";
  WriteAll(bundle + "/Contents/MacOS/game", "binary");
  WriteAll(bundle + "/Contents/Info.plist", "<plist/>");
  ASSERT_FALSE(SignMac(kBg, bundle));
  // Signing must have changed the executable's own bytes.
  EXPECT_NE(ReadAll(bundle + "/Contents/MacOS/game"), "binary");
  ASSERT_FALSE(SignMac(kBg, bundle));  // signing again replaces the signature

  std::string out;
  WriteAll(bundle + "/Contents/Info.plist", "<plist>changed</plist>");
  // Calls the tool directly, because SignMac would sign the changed bundle again before verifying
  // it.
  EXPECT_TRUE(RunTool(kBg, CodesignPath(), {"--verify", "--deep", "--strict", bundle}, &out));
  base::Error err = SignMac(kBg, tmp / "Missing.app");
  EXPECT_EQ(err.Message().rfind("sign private app: exit status 1: ", 0), 0u) << err.Message();
}

}  // namespace
}  // namespace pellmora::gamecopy

/*
 * Calls the entry functions and the signal, alert and tool helpers directly inside the test
 * process. The crash guard and presenter are checked through returned errors and captured output,
 * the alerts through the argument lists they build, without opening a window. Signal handlers and
 * environment variables belong to the whole process, so the tests that touch them compare or
 * restore the earlier values. The zenity case is skipped where that program is not installed.
 */
#include "cmd/pellmora/entry.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>

#include "cmd/pellmora/alert.h"
#include "cmd/pellmora/signal_watch.h"
#include "internal/base/context.h"
#include "testing/gtestmain/skips.h"

namespace pellmora::cmd {
namespace {

TEST(RunSafelyTest, CrashesBecomeTheFixedFailure) {
  const base::Error own = base::NewError("own failure");
  EXPECT_FALSE(RunSafely([] { return base::Error(); }));
  EXPECT_EQ(RunSafely([&] { return own; }), own);
  const std::function<base::Error()> crashing[] = {
      []() -> base::Error { throw std::runtime_error("boom"); },
      []() -> base::Error { throw 42; },
      []() -> base::Error {
        (void)std::vector<int>().at(3);  // a library failure deep inside the work
        return {};
      },
  };
  for (const auto& fn : crashing) {
    base::Error err = RunSafely(fn);
    EXPECT_TRUE(base::Is(err, ErrCommandCrashed));
    EXPECT_EQ(err.Message(), "客户端发生异常，已结束本次操作。请重新启动 Pellmora");
  }
}

TEST(RunWithPresenterTest, PresentsFailuresOnly) {
  std::vector<std::string> presented;
  auto presenter = [&](const base::Error& e) { presented.push_back(e.Message()); };
  testing::internal::CaptureStdout();
  EXPECT_FALSE(RunWithPresenter({"version"}, presenter));
  // The version is spelled out here and has to change together with app::kClientVersion.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Pellmora 0.8.1\n");
  EXPECT_TRUE(presented.empty());
  base::Error err = RunWithPresenter({"nope"}, presenter);
  EXPECT_EQ(err.Message(), "unknown command \"nope\"; use help");
  // The list was empty after the successful run, so exactly one entry proves the presenter was
  // called once.
  EXPECT_EQ(presented, std::vector<std::string>{"unknown command \"nope\"; use help"});
  // No presenter: the failure is only returned.
  EXPECT_TRUE(RunWithPresenter({"nope"}, nullptr));
}

TEST(SignalWatchTest, SignalsCancelTheContextOnly) {
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &before), 0);
  for (int sig : {SIGINT, SIGTERM}) {
    // Each signal needs a fresh context: one already canceled by SIGINT would let the SIGTERM
    // round pass without a signal.
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    {
      SignalWatch watch(cancel);
      // Without the watch's handler, the default action of either signal would end the test
      // process here.
      ASSERT_EQ(::raise(sig), 0);  // the process survives
      EXPECT_TRUE(ctx.WaitFor(std::chrono::seconds(5))) << sig;
      EXPECT_TRUE(base::Is(ctx.Err(), base::ErrCanceled));
    }
    cancel();
  }
  struct sigaction after {};
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, before.sa_handler);  // the watch's handler is gone
}

TEST(AlertTest, TextTravelsOnlyAsAnArgument) {
  // The quote would close an AppleScript string and the line break would start a new statement if
  // this text were pasted into the script, so it must arrive unchanged as argv[3].
  const std::string hostile = "x\" & (do shell script \"touch /tmp/p\") & \"\n-e 'end run'";
  const auto argv = MacAlertArgv(hostile);
  ASSERT_EQ(argv.size(), 4u);
  EXPECT_EQ(argv[0], "/usr/bin/osascript");
  EXPECT_EQ(argv[1], "-e");
  EXPECT_EQ(argv[2],
            "on run argv\n"
            "display alert \"Pellmora\" message (item 1 of argv) as critical buttons {\"关闭\"} "
            "default button \"关闭\" giving up after 30\n"
            "end run");
  EXPECT_EQ(argv[3], hostile);
}

TEST(AlertTest, LinuxAlertReadsItsTextsAsUtf8) {
  if (::access("/usr/bin/zenity", X_OK) != 0) GTEST_SKIP() << "zenity is not installed";
  struct Case {
    const char *lc_all, *lc_ctype, *lang;
    bool wrapped;  // run under LC_ALL=C.UTF-8
  };
  // The first non-empty value of LC_ALL, LC_CTYPE and LANG decides, and anything but UTF-8 is
  // wrapped. "C" in LC_ALL therefore beats a UTF-8 LANG, while an empty LC_ALL is passed over and
  // the same LANG counts.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, true},
      {nullptr, nullptr, "zh_CN.UTF-8", false},
      {nullptr, nullptr, "C", true},
      {nullptr, "en_US.utf8", "C", false},
      {"C", nullptr, "zh_CN.UTF-8", true},
      {"", nullptr, "zh_CN.UTF-8", false},
      {nullptr, nullptr, "zh_CN.GB18030", true},
  };
  // The first three follow the order of values below, which the loop to 3 relies on; DISPLAY is
  // just saved and restored.
  const char* names[] = {"LC_ALL", "LC_CTYPE", "LANG", "DISPLAY"};
  std::vector<std::optional<std::string>> saved;
  for (const char* n : names) {
    const char* v = std::getenv(n);
    // Copied into a string, because a later setenv may invalidate the pointer from getenv. nullopt
    // keeps unset apart from empty.
    saved.push_back(v ? std::optional<std::string>(v) : std::nullopt);
  }
  ::setenv("DISPLAY", ":99", 1);
  for (const Case& c : cases) {
    const char* values[] = {c.lc_all, c.lc_ctype, c.lang};
    for (int i = 0; i < 3; ++i) {
      values[i] ? ::setenv(names[i], values[i], 1) : ::unsetenv(names[i]);
    }
    const std::vector<std::string> argv = LinuxAlertArgv("出错了");
    const std::string where = std::string("LC_ALL=") + (c.lc_all ? c.lc_all : "-") +
                              " LC_CTYPE=" + (c.lc_ctype ? c.lc_ctype : "-") +
                              " LANG=" + (c.lang ? c.lang : "-");
    ASSERT_FALSE(argv.empty()) << where;
    // The wrapper puts two arguments in front, /usr/bin/env and the LC_ALL setting, so zenity
    // moves from index 0 to 2.
    const size_t at = c.wrapped ? 2 : 0;
    if (c.wrapped) {
      EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 2),
                (std::vector<std::string>{"/usr/bin/env", "LC_ALL=C.UTF-8"}))
          << where;
    }
    EXPECT_EQ(argv[at], "/usr/bin/zenity") << where;
    EXPECT_EQ(argv.back(), "--text=出错了") << where;
  }
  for (size_t i = 0; i < saved.size(); ++i) {
    saved[i] ? ::setenv(names[i], saved[i]->c_str(), 1) : ::unsetenv(names[i]);
  }
}

TEST(AlertTest, DesktopStartsOnly) {
  // The first argument is matched exactly and later ones are ignored: {"gui", "-h"} is a desktop
  // start, while "GUI" and an empty string are not.
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{}, true},       {{"gui"}, true}, {{"gui", "-h"}, true}, {{"server"}, false},
      {{"GUI"}, false}, {{"-h"}, false}, {{""}, false},         {{"doctor"}, false},
  };
  for (const auto& [args, want] : cases) {
    EXPECT_EQ(IsDesktopStart(args), want) << testing::PrintToString(args);
  }
}

TEST(RunToolTest, BoundedAndNoShell) {
  using std::chrono::milliseconds;
  EXPECT_TRUE(RunTool({"/bin/true"}, milliseconds(5000), milliseconds(1000)));
  EXPECT_FALSE(RunTool({"/nonexistent/tool"}, milliseconds(5000), milliseconds(1000)));
  // An empty argument list has no program to start and must give false.
  EXPECT_FALSE(RunTool({}, milliseconds(5000), milliseconds(1000)));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(RunTool({"/bin/sleep", "30"}, milliseconds(100), milliseconds(1000)));
  // The limit and grace add up to 1.1 seconds. Ten seconds leaves room for a busy machine, yet
  // stays well below the 30 that sleep would take if it were waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace pellmora::cmd

// The folder's library also holds the executable's main; this one runs the tests.
int main(int argc, char** argv) {
  // Must run before RUN_ALL_TESTS, since it reads the gtest flags and removes them from argv.
  testing::InitGoogleTest(&argc, argv);
  return pellmora::gtestmain::ExitCode(RUN_ALL_TESTS());
}

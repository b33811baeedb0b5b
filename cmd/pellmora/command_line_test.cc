// Runs the built executable and checks what each command line prints and returns.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "cmd/pellmora/entry.h"
#include "cmd/pellmora/test_util.h"

extern char** environ;

namespace pellmora::cmd {
namespace {

using testutil::Executable;
using testutil::Slurp;

// What one run left behind. status stays -1 if the executable could not be started, which no exit
// code equals.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the executable with args in a scratch home (so no real configuration is found and no
// alert can appear), capturing both streams in files.
Outcome RunPellmora(const std::vector<std::string>& args) {
  // mkdtemp writes the unique name into this array, so it must be writable, and every run gets its
  // own directory.
  char tmpl[] = "/tmp/pellmora-cmd-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string out_path = dir + "/out", err_path = dir + "/err";
  // This is the child's whole environment; nothing is inherited from the test's own. Without
  // DISPLAY or WAYLAND_DISPLAY a gui start stops at the "no display" error the tests expect.
  std::vector<std::string> env_strings = {"HOME=" + dir, "PATH=/usr/bin:/bin",
                                          "XDG_CONFIG_HOME=" + dir + "/config"};
  // These pointers refer into env_strings, which must not change until the spawn is done.
  // posix_spawn needs the closing null, here and in argv.
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string exe = Executable();
  // By convention argv[0] is the program itself; the words under test start at argv[1].
  std::vector<std::string> argv_strings = {exe};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_strings) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard input is at end of file from the start, so a command that reads it cannot hang the
  // test.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Relative names such as a.json or the default server.json are looked up in the empty scratch
  // directory, not where the test was started.
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  pid_t pid;
  Outcome o;
  // posix_spawn returns an error number directly, with 0 for success, and does not search PATH.
  if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data()) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A death by signal becomes 128 plus its number, for example 139 for signal 11, so a crash
    // cannot pass for the 0 or 1 the cases expect.
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&fa);
  // Read only after waitpid, when the child has finished writing, and before the directory is
  // removed.
  o.out = Slurp(out_path);
  o.err = Slurp(err_path);
  std::system(("rm -rf '" + dir + "'").c_str());
  return o;
}

// The full expected text, compared byte for byte with both HelpText() and the executable's output.
// A change to the wording or version has to be made here as well; the version also appears in the
// cases below.
const char kHelp[] =
    "Pellmora 0.8.1 — 原生桌面内置开房公网转发\n"
    "\n"
    "  pellmora [gui] --config client.local.json\n"
    "  pellmora doctor --config client.local.json\n"
    "  pellmora probe --config client.local.json\n"
    "  pellmora init-server --public-ip <IPv4> --dir <directory>\n"
    "  pellmora server --config <directory>/server.json\n"
    "  pellmora init-coordinator --public-ip <IPv4> --dir <directory>\n"
    "  pellmora coordinator --config <directory>/coordinator.json\n"
    "\n"
    "Windows/macOS GUI 直接打开客户端窗口，不打开浏览器。请先登录 Steam，再从客户端启动正常游戏。"
    "中转节点动态分配成对的房间端口（客户端接受 10000–65535，新建中转默认 40004–49151），"
    "一个公网 IP 支持多个独立房间。\n";

// Calls the function directly; the next test checks that the executable prints the same text.
TEST(CommandLineTest, HelpTextIsExact) { EXPECT_EQ(HelpText(), kHelp); }

// The first word picks the command and must match exactly, including case. Words after help and
// version are ignored. Successful words write only to standard output, refused ones only to
// standard error with status 1.
TEST(CommandLineTest, WordsStatusesAndStreams) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;  // exact standard error
  };
  const Case cases[] = {
      {{"help"}, 0, kHelp, ""},
      {{"-h"}, 0, kHelp, ""},
      {{"--help"}, 0, kHelp, ""},
      {{"help", "me", "--now"}, 0, kHelp, ""},
      {{"version"}, 0, "Pellmora 0.8.1\n", ""},
      {{"version", "extra", "words"}, 0, "Pellmora 0.8.1\n", ""},
      {{"x"}, 1, "", "Pellmora: unknown command \"x\"; use help\n"},
      {{""}, 1, "", "Pellmora: unknown command \"\"; use help\n"},
      {{"-help"}, 1, "", "Pellmora: unknown command \"-help\"; use help\n"},
      {{"Help"}, 1, "", "Pellmora: unknown command \"Help\"; use help\n"},
      {{"--version"}, 1, "", "Pellmora: unknown command \"--version\"; use help\n"},
      {{"GUI"}, 1, "", "Pellmora: unknown command \"GUI\"; use help\n"},
      {{"服务器"}, 1, "", "Pellmora: unknown command \"服务器\"; use help\n"},
      {{"init-server"}, 1, "", "Pellmora: --public-ip requires the VPS public IPv4\n"},
  };
  for (const Case& c : cases) {
    // EXPECT failures do not stop the loop, so the label tells which command line failed.
    const std::string label = ::testing::PrintToString(c.args);
    const Outcome o = RunPellmora(c.args);
    EXPECT_EQ(o.status, c.status) << label;
    EXPECT_EQ(o.out, c.out) << label;
    EXPECT_EQ(o.err, c.err) << label;
  }
}

TEST(CommandLineTest, NoArgumentIsGui) {
  const Outcome none = RunPellmora({});
  const Outcome gui = RunPellmora({"gui"});
  // Fixed expectations come first; comparing the two runs alone would also pass if both failed in
  // some other, identical way.
  EXPECT_EQ(none.status, 1);
  // The test's environment has no display.
  EXPECT_EQ(none.err, "Pellmora: 无法打开客户端窗口：no display\n");
  // Each run has its own scratch directory, so the outputs can only be equal because the message
  // names no path.
  EXPECT_EQ(none.status, gui.status);
  EXPECT_EQ(none.out, gui.out);
  EXPECT_EQ(none.err, gui.err);
}

// Every command with a flag set: accepted forms reach the command, refused forms end in the
// parser's message, the flag summary and status 1.
TEST(CommandLineTest, FlagForms) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // what follows "Pellmora: " on the last line
    bool usage;           // the flag summary is printed first
  };
  // The test's environment has no display, so a gui start that got past its flags ends here.
  const std::string gui_na = "无法打开客户端窗口：no display";
  // The "--" and "extra" cases show that parsing stops at "--" or at the first word that is no
  // flag, so -bogus after it is not refused. The server case has its path in the error, which
  // proves that the flag's value arrived. Messages name a flag with one dash however it was typed.
  const Case cases[] = {
      {{"gui", "-config", "a.json"}, gui_na, false},
      {{"gui", "--config", "a.json"}, gui_na, false},
      {{"gui", "-config=a.json"}, gui_na, false},
      {{"gui", "--config=a.json"}, gui_na, false},
      {{"gui", "--", "-bogus"}, gui_na, false},
      {{"gui", "extra", "-bogus"}, gui_na, false},
      {{"server", "--config", "/x/server.json", "rest"},
       "open /x/server.json: no such file or directory",
       false},
      {{"gui", "-h"}, "flag: help requested", true},
      {{"gui", "--help"}, "flag: help requested", true},
      {{"gui", "-config", "a.json", "-h"}, "flag: help requested", true},
      {{"doctor", "-bogus"}, "flag provided but not defined: -bogus", true},
      {{"probe", "--config"}, "flag needs an argument: -config", true},
      {{"login", "---config=x"}, "bad flag syntax: ---config=x", true},
      {{"server", "-h"}, "flag: help requested", true},
      {{"coordinator", "-x"}, "flag provided but not defined: -x", true},
  };
  for (const Case& c : cases) {
    const std::string label = ::testing::PrintToString(c.args);
    const Outcome o = RunPellmora(c.args);
    EXPECT_EQ(o.status, 1) << label;
    EXPECT_EQ(o.out, "") << label;
    const std::string last = "Pellmora: " + c.message + "\n";
    // Without this the subtraction below could wrap around and substr would throw. ASSERT leaves
    // the whole test, so later cases are not run.
    ASSERT_GE(o.err.size(), last.size()) << label << o.err;
    EXPECT_EQ(o.err.substr(o.err.size() - last.size()), last) << label;
    const std::string usage = o.err.substr(0, o.err.size() - last.size());
    // With no summary expected, the message must be the entire standard error.
    if (!c.usage) {
      EXPECT_EQ(usage, "") << label;
      continue;
    }
    // The parser's message (none for a help request), then the command's flag summary.
    const std::string head = (c.message == "flag: help requested" ? "" : c.message + "\n") +
                             "Usage of " + c.args[0] + ":\n  -config string\n    \t";
    // Only the beginning is compared, because the description and default after the tab differ by
    // command. For doctor -bogus the parser's message therefore appears twice: ahead of the
    // summary and again on the last line.
    EXPECT_EQ(usage.substr(0, head.size()), head) << label;
  }
}

TEST(CommandLineTest, FlagSummariesShowDefaults) {
  // The gui entry holds only the end of its path, as the scratch directory in front of it has a
  // random name.
  const std::pair<std::string, std::string> cases[] = {
      {"server", "    \tserver configuration (default \"server.json\")\n"},
      {"coordinator", "    \tcoordinator configuration (default \"coordinator.json\")\n"},
      // In the scratch home no client configuration exists, so the default is the per-user path.
      {"gui", "/config/Pellmora/client.json\")\n"},
  };
  for (const auto& [cmd, tail] : cases) {
    const Outcome o = RunPellmora({cmd, "-h"});
    // Searched for anywhere in the output, since the "Pellmora: flag: help requested" line follows
    // the summary.
    EXPECT_NE(o.err.find(tail), std::string::npos) << cmd << ":\n" << o.err;
  }
}

}  // namespace
}  // namespace pellmora::cmd

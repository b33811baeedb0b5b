// The owned process tree and its guardian, run for real: this test program is the guardian and
// the stand-in game is the owned process.
#include "internal/client/launcher/tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>

#include "internal/base/json.h"
#include "internal/client/launcher/internal.h"
#include "internal/client/launcher/process.h"
#include "internal/client/launcher/test_util.h"

namespace pellmora::launcher {
namespace {

using namespace std::chrono_literals;
using testutil::TempDir;

// ProcessDescription counts in nanoseconds, so a grace of kSecond / 2 is 500'000'000 ns, half a
// second.
constexpr int64_t kSecond = 1'000'000'000;

ProcessDescription GamePlan(const TempDir& dir, std::vector<std::string> args, int64_t grace_ns,
                            int64_t force_ns = kSecond) {
  ProcessDescription desc;
  desc.path = testutil::FakeGamePath();
  desc.args = std::move(args);
  desc.dir = dir.path();
  desc.env = {"PATH=/usr/bin:/bin"};
  desc.grace_ns = grace_ns;
  desc.force_ns = force_ns;
  return desc;
}

// Keeps the messages of the records logged at WARN or above.
class WarnSink : public base::LogSink {
 public:
  void Write(const base::Record& r) override {
    std::lock_guard<std::mutex> lock(mu_);
    messages_.emplace_back(r.msg);
  }
  std::vector<std::string> messages() {
    std::lock_guard<std::mutex> lock(mu_);
    return messages_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> messages_;
};

// The process group of pid as /proc shows it; 0 when it cannot be read.
int GroupOf(int pid) {
  const std::string stat = testutil::ReadText("/proc/" + std::to_string(pid) + "/stat");
  // The line reads "pid (name) state parent group ...". The name may itself hold spaces and
  // parentheses, so parsing starts after the last ")": "7 (a) b) S 1 7" yields group 7.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  char state = 0;
  int parent = 0, group = 0;
  if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &parent, &group) != 3) return 0;
  return group;
}

// A function that returns a value cannot use ASSERT, so a failed start is recorded here and
// returned as null; callers must check the pointer before using it.
std::unique_ptr<OwnedTree> Start(const ProcessDescription& desc,
                                 base::Logger logger = base::Logger()) {
  auto tree = StartProcessTree(logger, desc);
  EXPECT_TRUE(tree.ok()) << tree.error().Message();
  if (!tree.ok()) return nullptr;
  return std::move(*tree);
}

// A stop within the grace: the game has 5 s to save, and Stop must return well before that without
// an error, which shows that it waits for the game to end and not for the grace to pass.
TEST(OwnedTree, GracefulStopLeavesCleanGameState) {
  TempDir dir;
  auto tree = Start(GamePlan(
      dir,
      {"-fake_report=" + dir / "report.json", "-fake_save=" + dir / "saved", "-fake_save_ms=100"},
      5 * kSecond));
  ASSERT_TRUE(tree);
  boost::json::object report = testutil::ReadReport(dir / "report.json");

  // The game inherits nothing but its standard descriptors, leads its own group, and may be
  // stopped by SIGTERM.
  EXPECT_EQ(boost::json::serialize(report["fds"]), "[0,1,2]");
  EXPECT_FALSE(report["sigterm_blocked"].as_bool());
  EXPECT_FALSE(report["sigterm_ignored"].as_bool());
  EXPECT_EQ(report["pid"].as_int64(), tree->PID());
  EXPECT_EQ(report["pgid"].as_int64(), tree->PID());
  EXPECT_NE(report["sid"].as_int64(), ::getsid(0));
  EXPECT_EQ(report["cwd"].as_string(), dir.path());
  auto pids = tree->PIDs();
  ASSERT_TRUE(pids.ok());
  EXPECT_TRUE(pids->contains(tree->PID()));

  auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(tree->Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
  EXPECT_FALSE(tree->Wait());
  EXPECT_EQ(testutil::ReadText(dir / "saved"), "saved\n");
  EXPECT_FALSE(testutil::Alive(tree->PID()));
  auto after = tree->PIDs();
  ASSERT_TRUE(after.ok());
  EXPECT_TRUE(after->empty());

  // A second stop returns the stored result at once.
  begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(tree->Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 100ms);
}

struct EndingCase {
  const char* name;
  std::vector<std::string> args;
  bool call_stop;
  bool stop_forced;       // Stop returns ErrForcedCleanup (else nothing)
  bool wait_forced;       // Wait's result holds ErrForcedCleanup
  const char* wait_text;  // Wait's text when not forced ("" for success)
};

// Runs each ending with a grace of 0.5 s and a force time of 1 s. In the orphan case nobody asks
// for a stop: the root's exit makes the guardian clear the group, and the child left behind turns
// the end into a forced one.
TEST(OwnedTree, Endings) {
  const EndingCase cases[] = {
      {"ignores SIGTERM, killed after the grace", {"-fake_ignore_term"}, true, true, true, ""},
      {"exits with status 3 by itself",
       {"-fake_exit=3"},
       false,
       false,
       false,
       "owned game root exited with status 3"},
      {"root exits, a child ignoring SIGTERM stays", {"-fake_orphan"}, false, false, true, ""},
      {"exits with status 0 by itself", {"-fake_exit=0"}, false, false, false, ""},
  };
  for (const EndingCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<std::string> args = c.args;
    args.push_back("-fake_report=" + dir / "report.json");
    auto sink = std::make_shared<WarnSink>();
    auto tree = Start(GamePlan(dir, args, kSecond / 2), base::Logger(sink, base::Level::kWarn));
    ASSERT_TRUE(tree);
    if (c.call_stop) {
      // Gets the game's report first, as a SIGTERM that arrived before the game ignores it would
      // end the game normally and no kill would follow.
      testutil::ReadReport(dir / "report.json");
      auto begin = std::chrono::steady_clock::now();
      base::Error stop = tree->Stop();
      EXPECT_EQ(base::Is(stop, ErrForcedCleanup), c.stop_forced) << stop.Message();
      // The kill is due after 0.5 s, so 2 s leaves room without hiding a Stop that runs to its own
      // deadline of 0.5 + 0.25 + 1 + 1 = 2.75 s.
      EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
    }
    base::Error wait = tree->Wait();
    if (c.wait_forced) {
      EXPECT_TRUE(base::Is(wait, ErrForcedCleanup)) << wait.Message();
      // A forced end suppresses the exit status.
      EXPECT_EQ(wait.Message(), ErrForcedCleanup.Message());
    } else {
      EXPECT_EQ(wait.Message(), c.wait_text);
    }
    // A forced end is logged once for the operator.
    std::vector<std::string> warned;
    if (c.wait_forced) {
      warned.push_back(
          "normal save grace expired; the owned game process group was forcibly reclaimed");
    }
    EXPECT_EQ(sink->messages(), warned);
    // Once finished, Stop answers the cleanup result without waiting.
    base::Error again = tree->Stop();
    EXPECT_EQ(again.Message(), c.wait_forced ? ErrForcedCleanup.Message() : "");
    auto pids = tree->PIDs();
    ASSERT_TRUE(pids.ok());
    EXPECT_TRUE(pids->empty());
  }
}

// Membership follows the process group, not ancestry: a child that moved to another group is
// missing from PIDs, survives Stop and does not turn the result into a forced end.
TEST(OwnedTree, ProcessThatEscapesItsGroupIsNotAMember) {
  TempDir dir;
  auto tree =
      Start(GamePlan(dir, {"-fake_escape", "-fake_report=" + dir / "report.json"}, 5 * kSecond));
  ASSERT_TRUE(tree);
  boost::json::object report = testutil::ReadReport(dir / "report.json");
  int escaped = static_cast<int>(report["escaped_pid"].as_int64());
  // Guards the kill at the end: signalling 0 would hit this test's own group, and -1 every process
  // it may signal.
  ASSERT_GT(escaped, 1);
  // The game reports once the child is forked, which may not have left the group yet.
  ASSERT_TRUE(testutil::WaitUntil(
      [&] {
        // GroupOf gives 0 for a process it cannot read, which must not pass for having left the
        // group.
        const int group = GroupOf(escaped);
        return group > 0 && group != tree->PID();
      },
      10s))
      << "the child is still in the game's group";
  auto pids = tree->PIDs();
  ASSERT_TRUE(pids.ok());
  EXPECT_FALSE(pids->contains(escaped));
  EXPECT_FALSE(tree->Stop());
  EXPECT_FALSE(tree->Wait());
  EXPECT_TRUE(testutil::Alive(escaped));
  ::kill(escaped, SIGKILL);
}

// A second copy of this test plays the client and starts the game. SIGKILL leaves that client no
// chance to clean up, so the game's end has to come from the guardian.
TEST(OwnedTree, GameIsReclaimedWhenTheClientIsKilled) {
  TempDir dir;
  base::SpawnOptions opts;
  auto self = OwnExecutable();
  ASSERT_TRUE(self.ok());
  opts.path = *self;
  opts.argv = {*self};
  opts.env = base::CurrentEnvironment();
  opts.env.push_back(std::string(testutil::kRoleVariable) + "=client:" + dir.path());
  auto client = base::Spawn(opts);
  ASSERT_TRUE(client.ok()) << client.error().Message();
  // The pid file comes from the client copy and tells which game to watch. That game is no child
  // of this test, so its end is polled for and not waited on.
  ASSERT_TRUE(testutil::WaitUntil([&] { return std::filesystem::exists(dir / "pid"); }, 10s));
  int game = std::stoi(testutil::ReadText(dir / "pid"));
  ASSERT_TRUE(testutil::Alive(game));

  ::kill(*client, SIGKILL);
  ::waitpid(*client, nullptr, 0);
  // The guardian sees its command pipe end and stops the game with its save grace.
  EXPECT_TRUE(testutil::WaitUntil([&] { return !testutil::Alive(game); }, 8s));
  // The text is there only if the game got to save, so the guardian began with the normal stop and
  // not with the kill.
  EXPECT_EQ(testutil::ReadText(dir / "saved"), "saved\n");
}

// Each case spoils one thing in a start that would otherwise work. The messages tell how far the
// start got, from a guardian that cannot be run to one that is ready but never names a valid game
// process.
TEST(OwnedTree, StartFailures) {
  TempDir dir;
  ProcessDescription desc = GamePlan(dir, {}, kSecond);
  auto self = OwnExecutable();
  ASSERT_TRUE(self.ok());
  struct Case {
    const char* name;
    std::string guardian;
    const char* role;
    ProcessDescription desc;
    const char* want;
  } cases[] = {
      {"guardian program missing", dir / "missing", nullptr, desc,
       "could not start the private process guardian"},
      {"guardian reports process 1", *self, "fake-guardian-pid1", desc,
       "private process guardian did not confirm startup"},
      {"guardian refuses a relative game path", *self, nullptr,
       [&] {
         ProcessDescription s = desc;
         s.path = "pellmora-fakegame";
         return s;
       }(),
       "private process guardian did not become ready"},
      {"guardian cannot start the game", *self, nullptr,
       [&] {
         ProcessDescription s = desc;
         // Still an absolute path, so the guardian accepts the description and reports ready; only
         // launching the game fails, hence the later message.
         s.path = dir / "no-such-game";
         return s;
       }(),
       "private process guardian did not confirm startup"},
      {"description too large", *self, nullptr,
       [&] {
         ProcessDescription s = desc;
         // The value alone takes up the whole limit of 524288 bytes, so the name in front of it
         // already pushes the description over.
         s.env.push_back("BIG=" + std::string(kMaxDescriptionBytes, 'x'));
         return s;
       }(),
       "owned-process configuration exceeds its limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The override and the role apply to the whole process, so both are set just around the start
    // and put back before the ASSERT, which may leave the test.
    SetGuardianExecutableForTesting(c.guardian);
    if (c.role != nullptr) ::setenv(testutil::kRoleVariable, c.role, 1);
    auto tree = StartProcessTree(base::Logger(), c.desc);
    ::unsetenv(testutil::kRoleVariable);
    SetGuardianExecutableForTesting(testutil::GuardianProgram());
    ASSERT_FALSE(tree.ok());
    EXPECT_EQ(tree.error().Message(), c.want);
  }
}

TEST(OwnedTree, GuardianThatMisbehavesAfterStart) {
  TempDir dir;
  auto self = OwnExecutable();
  ASSERT_TRUE(self.ok());
  struct Case {
    const char* role;
    bool call_stop;
    const char* stop_text;
    const char* wait_text;
  } cases[] = {
      // Commands go unanswered: the stop gives up after grace + 250 ms + force + 1 s.
      {"fake-guardian-deaf", true, "private process guardian cleanup exceeded its deadline",
       "guardian did not confirm that its owned process group is empty"},
      {"fake-guardian-crash", false, nullptr,
       "private process guardian exited unexpectedly\n"
       "guardian did not confirm that its owned process group is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role);
    SetGuardianExecutableForTesting(*self);
    ::setenv(testutil::kRoleVariable, c.role, 1);
    auto tree = StartProcessTree(base::Logger(), GamePlan(dir, {}, kSecond / 10, kSecond / 10));
    ::unsetenv(testutil::kRoleVariable);
    SetGuardianExecutableForTesting(testutil::GuardianProgram());
    ASSERT_TRUE(tree.ok()) << tree.error().Message();
    if (c.call_stop) {
      auto begin = std::chrono::steady_clock::now();
      EXPECT_EQ((*tree)->Stop().Message(), c.stop_text);
      auto took = std::chrono::steady_clock::now() - begin;
      // Grace and force are 100 ms each, so 100 + 250 + 100 + 1000 = 1450 ms must pass before Stop
      // gives up.
      EXPECT_GE(took, 1450ms);
      EXPECT_LT(took, 3s);
    }
    EXPECT_EQ((*tree)->Wait().Message(), c.wait_text);
  }
}

// ---- the guardian on its own, driven through its pipes ----

// Pipes for one guardian run; the child's ends are placed on 3, 4 and 5 in the forked child.
struct GuardianPipes {
  // The client's side writes the description to config and single-letter commands to command; the
  // guardian writes its records to status.
  UniqueFd config_r, config_w, command_r, command_w, status_r, status_w;
  GuardianPipes() {
    EXPECT_FALSE(MakePipe(&config_r, &config_w));
    EXPECT_FALSE(MakePipe(&command_r, &command_w));
    EXPECT_FALSE(MakePipe(&status_r, &status_w));
  }
};

// What the guardian finds on 3 to 5: nothing, /dev/null, or pipes. The last two values differ only
// in the setsid call, so the session check can be tested by itself.
enum class FdSetup { kClosed, kFiles, kPipesNoSession, kPipes };

// Forks a child that arranges descriptors 3 to 5 as told and runs the guardian; drive talks to
// it from this side. Returns the guardian's error text.
std::string RunGuardianChild(FdSetup setup, const std::function<void(GuardianPipes&)>& drive) {
  GuardianPipes p;
  UniqueFd result_r, result_w;
  EXPECT_FALSE(MakePipe(&result_r, &result_w));
  pid_t child = ::fork();
  if (child == 0) {
    // F_DUPFD returns the lowest free descriptor from the given number up. The pipe ends may
    // already sit on 3 to 5, where the loop below would overwrite them, so it works from copies at
    // 50 and above.
    int result = ::fcntl(result_w.get(), F_DUPFD, 50);
    int ends[3] = {::fcntl(p.config_r.get(), F_DUPFD, 51), ::fcntl(p.command_r.get(), F_DUPFD, 51),
                   ::fcntl(p.status_w.get(), F_DUPFD, 51)};
    for (int fd = 3; fd <= 5; ++fd) {
      switch (setup) {
        case FdSetup::kClosed:
          ::close(fd);
          break;
        case FdSetup::kFiles:
          ::dup2(::open("/dev/null", O_RDWR), fd);
          break;
        case FdSetup::kPipesNoSession:
        case FdSetup::kPipes:
          ::dup2(ends[fd - 3], fd);
          break;
      }
    }
    // Nothing else of this process may stay open in the guardian: a copy of a pipe's write end
    // would hide the client's end of file.
    ::dup2(result, 6);
    ::closefrom(7);
    // closefrom has closed the copy made at 50 or above; descriptor 6 is the one left.
    result = 6;
    if (setup == FdSetup::kPipes) ::setsid();
    // An empty text means success. The _exit below keeps the child from going on with the
    // remaining tests or running the parent's exit handlers.
    std::string text = RunGuardian().Message();
    (void)!::write(result, text.data(), text.size());
    ::_exit(0);
  }
  p.config_r.Close();
  p.command_r.Close();
  p.status_w.Close();
  // Unless this side drops its copy of the write end, the read below never meets the end of file
  // and runs to its deadline.
  result_w.Close();
  // p lives until this function returns, so an end that drive leaves open stays open while the
  // guardian runs on.
  drive(p);
  std::string text;
  EXPECT_FALSE(ReadAllBefore(result_r.get(), 4096, base::Clock::now() + 15s, &text));
  ::waitpid(child, nullptr, 0);
  return text;
}

std::string Encode(const ProcessDescription& desc) { return base::EncodeJson(desc); }

// Writes the description; a guardian that refuses it may close the pipe early, so the write's
// outcome is not checked.
void SendConfig(GuardianPipes& p, const std::string& text) {
  (void)WriteAllBefore(p.config_w.get(), text, base::Clock::now() + 5s);
  p.config_w.Close();
}

// Status records as the guardian writes them, one JSON object per line.
struct StatusRecords {
  std::vector<GuardianStatus> list;
  // One read may bring several records or part of one; what follows the last used newline is kept
  // for the next call.
  std::string buf;
  void Read(UniqueFd& fd, int n) {
    for (int i = 0; i < n; ++i) {
      size_t nl;
      while ((nl = buf.find('\n')) == std::string::npos) {
        char chunk[512];
        // The 5 s start anew with each read. A failed ASSERT leaves only Read and not the test, so
        // the number of records must be checked before they are indexed.
        ASSERT_TRUE(WaitReadable(fd.get(), base::Clock::now() + 5s));
        ssize_t got = ::read(fd.get(), chunk, sizeof(chunk));
        ASSERT_GT(got, 0);
        buf.append(chunk, static_cast<size_t>(got));
      }
      GuardianStatus status;
      EXPECT_FALSE(base::DecodeJson(buf.substr(0, nl), &status));
      buf.erase(0, nl + 1);
      list.push_back(status);
    }
  }
};

// Each case is valid up to the one thing it names, so the error text tells which check refused.
// Two limits are probed just past the edge: a grace of 20 s plus 1 ns, and a configuration of
// 524288 + 1 bytes.
TEST(Guardian, RefusesWhatItCannotTrust) {
  TempDir dir;
  ProcessDescription good = GamePlan(dir, {}, kSecond);
  auto with = [&](auto change) {
    ProcessDescription s = good;
    change(s);
    return Encode(s);
  };
  struct Case {
    const char* name;
    FdSetup setup;
    std::string config;
    const char* command;  // written after the configuration; nullptr: nothing
    const char* want;
  } cases[] = {
      {"descriptors closed", FdSetup::kClosed, "", nullptr, "guardian pipe is unavailable"},
      {"descriptors not pipes", FdSetup::kFiles, "", nullptr,
       "guardian requires inherited private pipes"},
      {"no session of its own", FdSetup::kPipesNoSession, Encode(good), nullptr,
       "guardian requires an isolated process session"},
      {"not JSON", FdSetup::kPipes, "{", nullptr, "invalid guardian process policy"},
      {"relative path", FdSetup::kPipes, with([](ProcessDescription& s) { s.path = "game"; }),
       nullptr, "invalid guardian process policy"},
      {"relative dir", FdSetup::kPipes, with([](ProcessDescription& s) { s.dir = "tmp"; }), nullptr,
       "invalid guardian process policy"},
      {"zero grace", FdSetup::kPipes, with([](ProcessDescription& s) { s.grace_ns = 0; }), nullptr,
       "invalid guardian process policy"},
      {"grace over 20 s", FdSetup::kPipes,
       with([](ProcessDescription& s) { s.grace_ns = 20 * kSecond + 1; }), nullptr,
       "invalid guardian process policy"},
      {"force of 6 s", FdSetup::kPipes,
       with([](ProcessDescription& s) { s.force_ns = 6 * kSecond; }), nullptr,
       "invalid guardian process policy"},
      {"configuration over its limit", FdSetup::kPipes, std::string(kMaxDescriptionBytes + 1, ' '),
       nullptr, "invalid guardian configuration"},
      {"wrong acknowledgement", FdSetup::kPipes, Encode(good), "B",
       "guardian startup was not acknowledged"},
      {"client gone right after the acknowledgement", FdSetup::kPipes, Encode(good), "A",
       "guardian parent ended before startup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = RunGuardianChild(c.setup, [&](GuardianPipes& p) {
      // These guardians hold no pipe to read from, so a write from here would meet a pipe without
      // a reader.
      if (c.setup == FdSetup::kClosed || c.setup == FdSetup::kFiles) return;
      SendConfig(p, c.config);
      if (c.command != nullptr) {
        EXPECT_FALSE(WriteAllBefore(p.command_w.get(), c.command, base::Clock::now() + 1s));
        // With "A", closing right after the byte makes the guardian read a valid acknowledgement
        // and then the end of file: the client is already gone, and no game may be started for it.
        p.command_w.Close();
      }
    });
    EXPECT_EQ(got, c.want);
  }
}

// The command pipe stays open and silent, as nothing here writes to it or closes it, so the
// guardian runs into its time limit and not into a lost client.
TEST(Guardian, WaitsFiveSecondsForTheAcknowledgement) {
  TempDir dir;
  auto begin = std::chrono::steady_clock::now();
  std::string got = RunGuardianChild(FdSetup::kPipes, [&](GuardianPipes& p) {
    SendConfig(p, Encode(GamePlan(dir, {"-fake_report=" + dir / "report.json"}, kSecond)));
  });
  EXPECT_EQ(got, "guardian startup was not acknowledged");
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 5s);
  EXPECT_FALSE(std::filesystem::exists(dir / "report.json"));  // the game never started
}

// Follows the protocol by hand: description, "ready", "A", "started", then "K" in place of a
// normal stop. The grace is 10 s, so an end within 2 s cannot come from the grace running out, and
// the missing save file rules out a normal stop.
TEST(Guardian, KillFirstSkipsTheSaveGrace) {
  TempDir dir;
  StatusRecords records;
  std::string got = RunGuardianChild(FdSetup::kPipes, [&](GuardianPipes& p) {
    SendConfig(p, Encode(GamePlan(
                      dir, {"-fake_save=" + dir / "saved", "-fake_report=" + dir / "report.json"},
                      10 * kSecond)));
    records.Read(p.status_r, 1);
    EXPECT_FALSE(WriteAllBefore(p.command_w.get(), "A", base::Clock::now() + 1s));
    records.Read(p.status_r, 1);
    testutil::ReadReport(dir / "report.json");
    auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(WriteAllBefore(p.command_w.get(), "K", base::Clock::now() + 1s));
    records.Read(p.status_r, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
  });
  EXPECT_EQ(got, "");
  ASSERT_EQ(records.list.size(), 3u);
  EXPECT_EQ(records.list[0].kind, "ready");
  EXPECT_EQ(records.list[1].kind, "started");
  EXPECT_GT(records.list[1].pid, 1);
  EXPECT_EQ(records.list[2].kind, "finished");
  EXPECT_TRUE(records.list[2].forced);
  EXPECT_FALSE(records.list[2].cleanup_failed);
  // The killed root has no exit status of its own, and the record carries -1 in its place.
  EXPECT_EQ(records.list[2].exit_code, -1);
  EXPECT_FALSE(std::filesystem::exists(dir / "saved"));  // no SIGTERM came first
}

TEST(Guardian, InvocationWithExtraArgumentsIsRefusedSilently) {
  char prog[] = "pellmora";
  // Written out and not taken from kGuardianFlag, so a changed constant fails this test. The array
  // is writable because argv holds char*.
  char flag[] = "--pellmora-owned-process-guardian-v1";
  char extra[] = "x";
  char* with_extra[] = {prog, flag, extra, nullptr};
  GuardianOutcome out = RunGuardianIfRequested(3, with_extra);
  // A refusal still counts as handled, so that a malformed guardian call does not fall through to
  // the normal program.
  EXPECT_TRUE(out.handled);
  EXPECT_EQ(out.err.Message(), "invalid guardian invocation");

  char other[] = "gui";
  char* normal[] = {prog, other, nullptr};
  out = RunGuardianIfRequested(2, normal);
  EXPECT_FALSE(out.handled);
  EXPECT_FALSE(out.err);
  char* bare[] = {prog, nullptr};
  EXPECT_FALSE(RunGuardianIfRequested(1, bare).handled);

  // As a process: status 1 and not a byte of output.
  std::string program = testutil::GuardianProgram();
  if (program.empty()) program = *OwnExecutable();
  ToolRun run = RunTool(program, {flag, "x"}, 5s);
  const ExitError* exit = base::As<ExitError>(run.error);
  ASSERT_NE(exit, nullptr) << run.error.Message();
  EXPECT_EQ(exit->code(), 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
}

}  // namespace
}  // namespace pellmora::launcher

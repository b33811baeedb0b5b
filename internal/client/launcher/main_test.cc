// The launcher's test program. Like the real program it lets the guardian claim the process
// first, so trees started by the tests use this binary as their guardian. It also plays two
// helper roles, chosen by PELLMORA_LAUNCHER_TEST_ROLE, for the tests that need another process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/base/json.h"
#include "internal/client/launcher/launcher.h"
#include "internal/client/launcher/process.h"
#include "internal/client/launcher/test_util.h"
#include "internal/client/launcher/tree.h"
#include "testing/gtestmain/skips.h"

namespace {

using namespace pellmora::launcher;

Deadline In(int seconds) { return pellmora::base::Clock::now() + std::chrono::seconds(seconds); }

// Guardians that follow the hand-shake and then misbehave:
//   "fake-guardian-pid1"  reports the game root as process 1;
//   "fake-guardian-deaf"  reports itself as the game, ignores commands and ends without a
//                         "finished" record once its command pipe closes;
//   "fake-guardian-crash" reports itself as the game and then exits with status 1.
int FakeGuardian(const std::string& role) {
  std::string config;
  (void)ReadAllBefore(3, kMaxDescriptionBytes, In(5), &config);
  (void)WriteAllBefore(5, pellmora::base::EncodeJson(GuardianStatus{.kind = "ready"}) + "\n",
                       In(1));
  WaitReadable(4, In(5));
  char byte;
  (void)::read(4, &byte, 1);
  const int64_t pid = role == "fake-guardian-pid1" ? 1 : ::getpid();
  (void)WriteAllBefore(
      5, pellmora::base::EncodeJson(GuardianStatus{.kind = "started", .pid = pid}) + "\n", In(1));
  if (role == "fake-guardian-crash") return 1;
  // Until the client closes its end.
  while (WaitReadable(4, In(30)) && ::read(4, &byte, 1) > 0) {
  }
  return 0;
}

// A client that starts a tree of the stand-in game in dir, writes the game's pid to dir/pid and
// then waits to be killed.
int Client(const std::string& dir) {
  ProcessDescription desc;
  desc.path = testutil::FakeGamePath();
  desc.args = {"-fake_save=" + dir + "/saved", "-fake_report=" + dir + "/report.json"};
  desc.dir = dir;
  desc.env = {"PATH=/usr/bin:/bin"};
  desc.grace_ns = 5'000'000'000;
  desc.force_ns = 1'000'000'000;
  auto tree = StartProcessTree(pellmora::base::Logger(), desc);
  if (!tree.ok()) return 2;
  testutil::ReadReport(dir + "/report.json");
  testutil::WriteText(dir + "/pid.tmp", std::to_string((*tree)->PID()));
  ::rename((dir + "/pid.tmp").c_str(), (dir + "/pid").c_str());
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  // Roles are inherited by the guardians their trees start, so only the fake guardian's role
  // comes before the guardian check.
  const char* role_env = std::getenv(pellmora::launcher::testutil::kRoleVariable);
  std::string role = role_env != nullptr ? role_env : "";
  if (role.rfind("fake-guardian-", 0) == 0) return FakeGuardian(role);
  pellmora::launcher::GuardianOutcome guardian =
      pellmora::launcher::RunGuardianIfRequested(argc, argv);
  if (guardian.handled) return guardian.err ? 1 : 0;
  pellmora::launcher::SetGuardianExecutableForTesting(
      pellmora::launcher::testutil::GuardianProgram());
  if (role.rfind("client:", 0) == 0) return Client(role.substr(7));
  pellmora::launcher::IgnoreSigpipe();
  ::testing::InitGoogleTest(&argc, argv);
  return pellmora::gtestmain::ExitCode(RUN_ALL_TESTS());
}

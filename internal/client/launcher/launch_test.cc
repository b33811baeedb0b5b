// Launch of the stand-in game from a prepared private copy, through the guardian.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

#include "internal/client/gamecopy/gamecopy.h"
#include "internal/client/launcher/internal.h"
#include "internal/client/launcher/test_util.h"
#include "testing/gamefixture/gamefixture.h"

namespace pellmora::launcher {
namespace {

using namespace std::chrono_literals;
using testutil::TempDir;

// A UDP socket on 127.0.0.1; port 0 picks a free one.
class UdpSocket {
 public:
  // Port 0 lets the kernel choose, so the real number is read back with getsockname after the
  // bind.
  explicit UdpSocket(uint16_t port = 0) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~UdpSocket() { ::close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Three distinct free ports, all valid room ports.
std::vector<uint16_t> FreePorts() {
  for (;;) {
    // All three sockets are open at once, so their ports differ. A draw such as 41000, 9500, 41002
    // fails the range check, and three new sockets are bound. On success they close on return,
    // which leaves the ports free for the game.
    UdpSocket a, b, c;
    if (a.port() >= 10000 && b.port() >= 10000 && c.port() >= 10000) {
      return {a.port(), b.port(), c.port()};
    }
  }
}

struct Copy {
  TempDir dir;
  gamecopy::Prepared prepared;
};

// A stand-in installation and its private copy patched to ports.
std::unique_ptr<Copy> PrepareCopy(const std::vector<uint16_t>& ports) {
  auto copy = std::make_unique<Copy>();
  EXPECT_FALSE(gamefixture::Generate(gamefixture::InstallPlan{}, copy->dir / "game"));
  auto prepared = gamecopy::Prepare(base::Context::Background(), copy->dir / "game",
                                    copy->dir / "cache", ports, nullptr);
  EXPECT_TRUE(prepared.ok()) << prepared.error().Message();
  // ASSERT macros need a void function, so a failure is recorded with EXPECT and passed on as
  // null, which callers check with ASSERT_TRUE.
  if (!prepared.ok()) return nullptr;
  copy->prepared = *prepared;
  return copy;
}

TEST(Launch, FromPreparedCopyHostsOnItsRoomPorts) {
  std::vector<uint16_t> ports = FreePorts();
  // Only the first two ports are patched into the copy; the third is left for the outsider below.
  auto copy = PrepareCopy({ports[0], ports[1]});
  ASSERT_TRUE(copy);
  TempDir out;
  Config cfg;
  cfg.game_dir = copy->prepared.game_dir;
  cfg.extra_args = {"-fake_host", "-fake_report=" + out / "report.json",
                    "-fake_save=" + out / "saved"};
  // The third expected port is held by a process outside the game's group.
  cfg.game_ports = ports;
  // This test process holds the port, so it is both expected and bound. ListeningPorts must
  // therefore filter by owner: a check by port number alone would report three ports.
  UdpSocket outsider(ports[2]);

  ASSERT_FALSE(Check(cfg));
  auto launched =
      Launch(base::Context::Background(), "http://127.0.0.1:18080/", base::Logger(), cfg);
  ASSERT_TRUE(launched.ok()) << launched.error().Message();
  std::shared_ptr<Process> game = *launched;

  boost::json::object report = testutil::ReadReport(out / "report.json");
  EXPECT_EQ(report["argv0"].as_string(), copy->prepared.executable);
  EXPECT_EQ(report["cwd"].as_string(),
            std::filesystem::path(copy->prepared.executable).parent_path().string());
  boost::json::object env = report["env"].as_object();
  EXPECT_EQ(env["https_proxy"].as_string(), "http://127.0.0.1:18080/");
  EXPECT_EQ(env["HTTPS_PROXY"].as_string(), "http://127.0.0.1:18080/");
  EXPECT_EQ(env["SteamAppId"].as_string(), "322330");
  EXPECT_EQ(env["SteamGameId"].as_string(), "322330");

  // Master in the game root, Caves in its child: both found, the outsider's port not.
  std::vector<uint16_t> listening;
  EXPECT_TRUE(testutil::WaitUntil(
      [&] {
        // The two processes may bind at different moments, so the answer can grow from none to two
        // ports. The last good answer stays in listening for the comparison after the wait. Three
        // ports would never meet the condition.
        auto got = game->ListeningPorts();
        EXPECT_TRUE(got.ok()) << got.error().Message();
        if (got.ok()) listening = *got;
        return listening.size() == 2;
      },
      10s));
  EXPECT_EQ(listening, (std::vector<uint16_t>{ports[0], ports[1]}));
  auto hosting = game->Hosting();
  ASSERT_TRUE(hosting.ok());
  EXPECT_TRUE(*hosting);

  // While it runs, a second start is refused.
  EXPECT_EQ(Check(cfg).Message(),
            "DST is already running; close the game and its hosted rooms normally, then start it "
            "with the forwarding button so proxy settings are inherited");
  auto running = GameRunning();
  ASSERT_TRUE(running.ok());
  EXPECT_TRUE(*running);

  auto begin = std::chrono::steady_clock::now();
  // A group that had to be killed would give ErrForcedCleanup, so no error means that the game
  // quit on SIGTERM.
  EXPECT_FALSE(game->Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);  // well within the 20 s grace
  EXPECT_FALSE(game->Wait());
  EXPECT_EQ(testutil::ReadText(out / "saved"), "saved\n");
  // An ended game gives an empty list, not an error, although the outsider still holds its port.
  // Stop may be repeated and keeps the clean result.
  auto after = game->ListeningPorts();
  ASSERT_TRUE(after.ok());
  EXPECT_TRUE(after->empty());
  EXPECT_FALSE(game->Stop());
}

// Whether nothing on this computer holds UDP port on 127.0.0.1.
bool PortFree(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The bind is the probe: it fails when the port is taken, and also when no socket could be made,
  // which then counts as busy. The socket is closed at once so that the game can take the port.
  bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return free;
}

TEST(Launch, InstalledGameExpectsDefaultPortsAndStopsWithItsContext) {
  // The installed (unpatched) game keeps 10999 and 10998, and a configuration without room ports
  // expects exactly those, Master first.
  TempDir dir;
  ASSERT_FALSE(gamefixture::Generate(gamefixture::InstallPlan{}, dir / "game"));
  // Probed before the launch, since afterwards the game itself would hold the ports. When either
  // is busy the test goes on without hosting and still checks the stop.
  const bool host = PortFree(10999) && PortFree(10998);
  Config cfg;
  cfg.game_dir = dir / "game";
  cfg.extra_args = {"-fake_report=" + dir / "report.json", "-fake_save=" + dir / "saved"};
  if (host) cfg.extra_args.push_back("-fake_host");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto launched = Launch(ctx, "http://localhost:18080", base::Logger(), cfg);
  ASSERT_TRUE(launched.ok()) << launched.error().Message();
  // The result is not used; the call keeps the cancel below from coming before the game has
  // written its report.
  testutil::ReadReport(dir / "report.json");
  if (host) {
    std::vector<uint16_t> listening;
    EXPECT_TRUE(testutil::WaitUntil(
        [&] {
          auto got = (*launched)->ListeningPorts();
          if (got.ok()) listening = *got;
          return listening.size() == 2;
        },
        10s));
    EXPECT_EQ(listening, (std::vector<uint16_t>{10999, 10998}));
  }
  // Stop is not called in this test, so the end of the context alone must bring the game down,
  // with its save and without an error.
  cancel();
  auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE((*launched)->Wait());
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  EXPECT_EQ(testutil::ReadText(dir / "saved"), "saved\n");
  // Skipping comes last so that the stop and save checks have run by then.
  if (!host) GTEST_SKIP() << "UDP 10999 or 10998 is busy here; default ports not observed";
}

// The processes whose parent is this one, running or not yet reaped.
std::set<pid_t> Children() {
  std::set<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), {});
    const size_t name_end = stat.rfind(')');  // the command name may hold blanks and parentheses
    // A process that ended after the listing gives empty text, which has no parenthesis, and is
    // left out.
    if (name_end == std::string::npos) continue;
    std::istringstream rest(stat.substr(name_end + 1));
    char state = 0;
    pid_t parent = 0;
    // For "42 (a) b) S 7 ..." the text after the last parenthesis yields state S and parent 7.
    if (rest >> state >> parent && parent == getpid()) out.insert(std::stoi(name));
  }
  return out;
}

TEST(Launch, RefusalsStartNothing) {
  auto copy = PrepareCopy({FreePorts()[0], FreePorts()[1]});
  ASSERT_TRUE(copy);
  TempDir out;
  Config good;
  good.game_dir = copy->prepared.game_dir;
  good.extra_args = {"-fake_report=" + out / "report.json"};
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // Each case spoils one thing and takes the rest from good, so the expected message points at
  // that one refusal.
  struct Case {
    const char* name;
    base::Context ctx;
    std::string proxy;
    Config cfg;
    std::string want;
  } cases[] = {
      {"context already ended", ended, "http://127.0.0.1:1", good, "context canceled"},
      {"proxy not on loopback", base::Context::Background(), "http://10.0.0.1:8080", good,
       "proxy must listen on a loopback address with an explicit port"},
      {"forbidden argument", base::Context::Background(), "http://127.0.0.1:1",
       [&] {
         Config c = good;
         c.extra_args.push_back("-lan");
         return c;
       }(),
       "extra_args cannot override -lan in built-in Host Game mode"},
      {"no game", base::Context::Background(), "http://127.0.0.1:1",
       [&] {
         Config c = good;
         c.game_dir = out.path();
         return c;
       }(),
       "normal DST game executable not found; set game_dir or executable to the installed game "
       "(no dedicated-server download is required)"},
  };
  // The later checks compare with this baseline and not with an empty set, since the test process
  // may already have children.
  const std::set<pid_t> before = Children();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto launched = Launch(c.ctx, c.proxy, base::Logger(), c.cfg);
    ASSERT_FALSE(launched.ok());
    EXPECT_EQ(launched.error().Message(), c.want);
    // A game started anyway would still be a child of this process, or would have reported.
    EXPECT_EQ(Children(), before);
    EXPECT_FALSE(std::filesystem::exists(out / "report.json"));
  }
}

TEST(Launch, ManagedStartRefusesBadShutdownPolicy) {
  ProcessDescription desc;
  desc.path = testutil::FakeGamePath();
  desc.dir = "/";
  // One value is out of range in each pair: a grace of 0, a grace one nanosecond above 20 s, a
  // force time of 0, and a force time one nanosecond above 5 s. The other value stays at 1.
  for (auto [grace, force] :
       {std::pair<int64_t, int64_t>{0, 1}, {20'000'000'001, 1}, {1, 0}, {1, 5'000'000'001}}) {
    desc.grace_ns = grace;
    desc.force_ns = force;
    auto got = StartManaged(base::Context::Background(), base::Logger(), desc, {});
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), "invalid owned-process shutdown policy");
  }
}

}  // namespace
}  // namespace pellmora::launcher

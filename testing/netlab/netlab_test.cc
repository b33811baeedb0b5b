// The lab's own promises: the stub's names resolve inside the fleet and the lobby host on the
// client side, the client side sees only its own processes, reaches only the fleet and gets the
// lab's environment values over inherited ones, and nothing outlives the lab.
#include "testing/netlab/netlab.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <thread>

#include "internal/base/files.h"
#include "internal/shared/services/services.h"

namespace pellmora::netlab {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<Lab> StartOrSkip(Options options = {}) {
  auto lab = Lab::Start(std::move(options));
  if (!lab.ok() && base::Is(lab.error(), ErrNoNamespaces)) return nullptr;
  EXPECT_TRUE(lab.ok()) << lab.error().Message();
  return lab.ok() ? std::move(*lab) : nullptr;
}

#define START_LAB(var, ...)            \
  auto var = StartOrSkip(__VA_ARGS__); \
  if (!var) GTEST_SKIP() << "SKIPPED LOUDLY: network namespaces cannot be made here"

TEST(Lab, SidesSeeOnlyWhatTheyShould) {
  START_LAB(lab, Options{.hosts = {"game.example"}});
  struct Case {
    const char* name;
    bool client;
    std::string script;
    int code;
    std::string out;
  };
  const std::string host(services::kWhatIsMyIPHost), lobby(services::kLobbyHost);
  const Case cases[] = {
      {"fleet resolves the stub's hosts", false,
       "getent hosts " + host + " game.example | cut -d' ' -f1 | sort -u", 0, "11.22.33.44\n"},
      // The namespace's holder and this pipeline, not the machine's processes.
      {"client sees only its processes", true,
       "test $(ls /proc | grep -c '^[0-9]') -le 6 && echo few", 0, "few\n"},
      {"client has no way out", true, "ip route get 1.1.1.1 >/dev/null 2>&1 || echo none", 0,
       "none\n"},
      {"client reaches the fleet", true, "ip route get 11.22.33.44 | grep -c 'via 10.201.0.1'", 0,
       "1\n"},
      {"client has no proxy", true, "env | grep -ci _proxy || true", 0, "0\n"},
      {"client finds the lobby host in the lab", true,
       "curl -sS --max-time 5 --cacert \"$SSL_CERT_FILE\" https://" + lobby +
           "/regioncapabilities-v2.json",
       0, R"({"LobbyRegions":[{"Region":"us-east-1"}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o;
    if (c.client) {
      auto r = lab->RunClient({"/bin/sh", "-c", c.script}, "case", 10s);
      ASSERT_TRUE(r.ok()) << r.error().Message();
      o = *r;
    } else {
      auto p = lab->SpawnFleet({"/bin/sh", "-c", c.script}, "fleet-case");
      ASSERT_TRUE(p.ok()) << p.error().Message();
      auto code = p->Wait(10s);
      ASSERT_TRUE(code.ok());
      o.code = *code;
      auto text = base::ReadFileUpTo(lab->OutPath("fleet-case"), 1 << 16);
      o.out = text.ok() ? *text : "";
      std::remove(lab->OutPath("fleet-case").c_str());
    }
    std::remove(lab->OutPath("case").c_str());
    EXPECT_EQ(o.code, c.code) << o.err;
    EXPECT_EQ(o.out, c.out);
  }
}

// A variable of this process for the scope, as the environment the lab is started from.
class OuterVariable {
 public:
  OuterVariable(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    setenv(name_.c_str(), value.c_str(), 1);
  }
  ~OuterVariable() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The lab's values win over inherited ones: an outer display would take the window elsewhere, an
// outer session bus would be one the window waits for.
TEST(Lab, ClientGetsTheLabsValuesOverInheritedOnes) {
  const char* p = std::getenv("PATH");
  const std::string path = p ? p : "/usr/bin:/bin";
  struct Case {
    std::string name;
    std::string outer;
    std::optional<std::string> extra;  // given to RunClient
    std::string want;                  // "{lab}" stands for the lab folder
  };
  const Case cases[] = {
      {"DISPLAY", ":77", ":5", ":5"},
      {"PATH", "/outer/bin:" + path, path, path},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/outer/bus", std::nullopt,
       "unix:path={lab}/no-session-bus"},
      {"NETLAB_TEST_OUTER", "kept", std::nullopt, "kept"},
  };
  std::vector<std::unique_ptr<OuterVariable>> outer;
  for (const Case& c : cases) outer.push_back(std::make_unique<OuterVariable>(c.name, c.outer));
  START_LAB(lab);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> extra;
    if (c.extra) extra.push_back(c.name + "=" + *c.extra);
    // printenv lists every entry of the name, so an inherited one left before the lab's shows; a
    // shell in between would keep only the last.
    auto o = lab->RunClient({"printenv", c.name}, "env-" + c.name, 10s, extra);
    ASSERT_TRUE(o.ok()) << o.error().Message();
    std::string want = c.want;
    if (size_t at = want.find("{lab}"); at != std::string::npos) want.replace(at, 5, lab->dir());
    EXPECT_EQ(o->out, want + "\n") << o->err;
  }
}

// A UDP answerer on the fleet side at kPublicIP:port, answering through `reply` (or not at all
// when it is null) from the socket bound to reply_port.
class Answerer {
 public:
  Answerer(Lab& lab, uint16_t port, uint16_t reply_port, std::function<void(std::string&)> change)
      : change_(std::move(change)) {
    EXPECT_FALSE(lab.fleet().InNetwork([&] {
      in_ = Bind(port);
      out_ = reply_port == port ? -1 : Bind(reply_port);
    }));
    thread_ = std::thread([this] { Serve(); });
  }
  ~Answerer() {
    stop_ = true;
    thread_.join();
    close(in_);
    if (out_ >= 0) close(out_);
  }

 private:
  static int Bind(uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, std::string(kPublicIP).c_str(), &a.sin_addr);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  }
  void Serve() {
    std::string buf(65536, '\0');
    while (!stop_) {
      pollfd pfd{in_, POLLIN, 0};
      if (poll(&pfd, 1, 20) != 1) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n =
          recvfrom(in_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0 || !change_) continue;
      std::string answer = buf.substr(0, static_cast<size_t>(n));
      change_(answer);
      sendto(out_ >= 0 ? out_ : in_, answer.data(), answer.size(), 0,
             reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  std::function<void(std::string&)> change_;
  int in_ = -1, out_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(Lab, FriendsEchoChecksEveryAnswer) {
  START_LAB(lab);
  const auto same = [](std::string&) {};
  struct Case {
    const char* name;
    uint16_t reply_port;
    std::function<void(std::string&)> change;
    int answered;
    std::string problem;
  };
  const Case cases[] = {
      {"echo", 41000, same, 8, ""},
      {"silence", 41000, nullptr, 0, "friend 1, port 41000, 1 bytes: no answer"},
      {"other contents", 41000, [](std::string& s) { s[0] = static_cast<char>(s[0] ^ 1); }, 0,
       "friend 1, port 41000, 1 bytes: answer of 1 bytes with other contents"},
      {"other port", 41001, same, 0,
       "friend 1, port 41000, 1 bytes: answer from 11.22.33.44:41001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answerer answerer(*lab, 41000, c.reply_port, c.change);
    auto r = lab->FriendsEcho(2, {41000}, {1, 1000, 1001, 65507}, c.answered ? 2s : 200ms);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->sent, 8);
    EXPECT_EQ(r->answered, c.answered);
    EXPECT_EQ(r->round_trips.size(), static_cast<size_t>(c.answered));
    EXPECT_EQ(r->problem, c.problem);
  }
}

TEST(Lab, NothingOutlivesIt) {
  pid_t fleet_holder = -1, client_holder = -1;
  std::string dir;
  Process sleeper;
  {
    START_LAB(lab);
    fleet_holder = lab->fleet().holder();
    client_holder = lab->client().holder();
    dir = lab->dir();
    // A command left running on the client side ends with the lab.
    auto p = lab->SpawnClient({"/bin/sleep", "600"}, "sleeper");
    ASSERT_TRUE(p.ok());
    sleeper = std::move(*p);
    const std::string children = "/proc/" + std::to_string(sleeper.pid()) + "/task/" +
                                 std::to_string(sleeper.pid()) + "/children";
    ASSERT_FALSE(Lab::WaitFor(5s, "sleeper started", [&]() -> base::Result<bool> {
      auto text = base::ReadFileUpTo(children, 4096);
      return text.ok() && !text->empty();
    }));
  }
  auto code = sleeper.Wait(5s);
  ASSERT_TRUE(code.ok()) << code.error().Message();
  EXPECT_EQ(*code, 128 + SIGKILL);
  EXPECT_NE(kill(fleet_holder, 0), 0);
  EXPECT_NE(kill(client_holder, 0), 0);
  struct stat st;
  EXPECT_NE(stat(dir.c_str(), &st), 0);
}

}  // namespace
}  // namespace pellmora::netlab

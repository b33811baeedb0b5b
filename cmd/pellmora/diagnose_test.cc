// doctor and probe run as the built executable on the client side of a network lab, against a
// real coordinator, relay, account-service stand-in and what-is-my-IP stub on the fleet side.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/shared/services/services.h"
#include "testing/fakeaccount/fakeaccount.h"
#include "testing/netlab/netlab.h"

namespace pellmora::cmd {
namespace {

using namespace std::chrono_literals;
using netlab::ClientSettings;
using netlab::Lab;
using netlab::Outcome;

constexpr auto kRunLimit = 90s;
const std::string kDevToken(Lab::kDevToken);

// One lab per suite: every run ends its session, and each run waits for its room to go.
template <uint16_t kPortMax>
class LabSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = Lab::Start({.port_max = kPortMax});
    if (!started.ok()) {
      skip_ = started.error().Message();
      if (!base::Is(started.error(), netlab::ErrNoNamespaces)) failed_ = true;
      return;
    }
    lab_ = std::move(*started).release();
  }
  static void TearDownTestSuite() {
    delete lab_;
    lab_ = nullptr;
  }
  void SetUp() override {
    if (failed_) FAIL() << "lab did not start: " << skip_;
    if (!lab_) GTEST_SKIP() << "SKIPPED LOUDLY: network namespaces cannot be made here: " << skip_;
  }
  void TearDown() override {
    if (lab_ && HasFailure()) lab_->Keep();
  }

  // Runs pellmora with args on the client side.
  static Outcome Run(const std::vector<std::string>& args, const std::string& name) {
    std::vector<std::string> argv = {lab_->pellmora()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto o = lab_->RunClient(argv, name, kRunLimit);
    EXPECT_TRUE(o.ok()) << o.error().Message();
    return o.ok() ? *o : Outcome{};
  }

  static std::string Config(const ClientSettings& settings, const std::string& name) {
    auto path = lab_->WriteClientConfig(settings, name + ".json");
    EXPECT_TRUE(path.ok()) << path.error().Message();
    return path.ok() ? *path : "";
  }

  // The relay frees the room ports once the session has ended, and tells the coordinator.
  static void ExpectRoomGone() {
    EXPECT_FALSE(Lab::WaitFor(10s, "room ports free", []() -> base::Result<bool> {
      for (uint16_t port : lab_->room_ports()) {
        auto bound = lab_->UdpBound(lab_->fleet(), port);
        if (!bound.ok() || *bound) return bound;
      }
      return true;
    }));
    EXPECT_FALSE(lab_->WaitRelayIdle(10s));
  }

  static inline Lab* lab_ = nullptr;

 public:
  static netlab::Lab* lab() { return lab_; }

 protected:
  static inline std::string skip_;
  static inline bool failed_ = false;
};

// One room: its ports are known. Operator-token runs reuse it at once.
using Diagnostics = LabSuite<40011>;
// A relay keeps a released room for its last user for a minute and offers the coordinator only
// the others, so each run of the table gets a room of its own.
using DiagnosticsReports = LabSuite<40015>;

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) {
    s.replace(at, from.size(), to);
  }
  return s;
}

TEST_F(DiagnosticsReports, MembersPresentExactlyAsTheRunAsks) {
  struct Case {
    std::string name;
    std::string command;
    ClientSettings settings;
    // The whole report, compact, members in key order; %P% and %Q% stand for the room's ports.
    std::string report;
  };
  // With a token the assigned relay is dialled with its ticket, so the configured relay is a
  // dead address here.
  const ClientSettings account{.relay_address = "11.22.33.44:9", .account_token = kDevToken};
  const std::string common =
      R"("certificate_and_auth":"passed","https_exit_matches_public_ip":true,)";
  const std::string tail = R"("ports":[%P%,%Q%],"public_ip":"11.22.33.44",)"
                           R"("relay":"11.22.33.44:40002")";
  const std::string who = R"("account":"netlab-player","assigned_ip":"11.22.33.44",)";
  const Case cases[] = {
      {"doctor without token", "doctor", {}, "{" + common + tail + "}"},
      {"doctor with token", "doctor", account,
       "{" + who + common + R"("node":"lab-relay",)" + tail + "}"},
      {"probe with token", "probe", account,
       "{" + who + common +
           R"("large_datagrams":"Use a relay-local injector to isolate tunnel fragmentation )"
           R"(from Internet IP-fragment loss.","largest_public_udp_payload_bytes":1400,)"
           R"("node":"lab-relay","pause_resume_acknowledged":true,)" +
           tail + R"(,"udp_public_roundtrips":{"%P%":4,"%Q%":4}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.command + "-" + std::to_string(&c - cases);
    Outcome o = Run({c.command, "--config", Config(c.settings, name)}, name);
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.err, "");
    // The room is one of the relay's pairs.
    uint16_t first = 0;
    for (uint16_t p : {40010, 40012, 40014}) {
      if (o.out.find("\n    " + std::to_string(p) + ",\n") != std::string::npos) first = p;
    }
    ASSERT_NE(first, 0) << o.out;
    auto want = base::ParseJson(
        Replace(Replace(c.report, "%P%", std::to_string(first)), "%Q%", std::to_string(first + 1)));
    ASSERT_TRUE(want.ok()) << c.report;
    // Members in key order, two-space indent and one final newline, exactly.
    EXPECT_EQ(o.out, base::JsonTextIndent(*want));
    ExpectRoomGone();
  }
}

// Runs a shell command on the fleet side; it must succeed.
void FleetShell(const std::string& script) {
  Lab* lab = Diagnostics::lab();
  std::remove(lab->OutPath("shell").c_str());
  auto p = lab->SpawnFleet({"/bin/sh", "-c", script}, "shell");
  ASSERT_TRUE(p.ok()) << p.error().Message();
  auto code = p->Wait(10s);
  ASSERT_TRUE(code.ok()) << code.error().Message();
  auto out = base::ReadFileUpTo(lab->OutPath("shell"), 1 << 16);
  ASSERT_EQ(*code, 0) << script << ": " << (out.ok() ? *out : "");
}

TEST_F(Diagnostics, FailuresExitOneWithTheTextOnStandardError) {
  struct Case {
    std::string name;
    std::vector<std::string> args;  // {{config}} stands for the row's configuration path
    ClientSettings settings;
    std::string text;  // the whole text after "Pellmora: " or, ending in "…", its beginning
    std::function<std::function<void()>()> arrange;  // returns the undo
  };
  const std::string stub_host(services::kWhatIsMyIPHost);
  const Case cases[] = {
      {"no configuration anywhere", {"doctor"}, {}, "读取客户端配置失败：…", nullptr},
      {"configuration file missing",
       {"probe", "--config", lab_->dir() + "/absent.json"},
       {},
       "读取客户端配置失败：…",
       nullptr},
      {"token refused by the account service",
       {"doctor", "--config", "{{config}}"},
       {.account_token = "refused-token-0123456789abcdef0123"},
       "登录已失效，请重新运行 pellmora login",
       nullptr},
      {"stub answers another address",
       {"doctor", "--config", "{{config}}"},
       {},
       "HTTPS exit mismatch: expected 11.22.33.44, received \"203.0.113.9\" (status 200)",
       [] {
         lab_->SetStubAnswer(" 203.0.113.9\n");
         return std::function<void()>([] { lab_->SetStubAnswer(""); });
       }},
      {"room port taken on the client",
       {"probe", "--config", "{{config}}"},
       {},
       "probe requires game to be closed: …",
       [] {
         auto port =
             std::make_shared<netlab::HeldUdpPort>(lab_->client(), lab_->room_ports()[0], true);
         EXPECT_TRUE(port->bound());
         return std::function<void()>([port]() mutable { port.reset(); });
       }},
      // The way to the room ports drops IPv4 packets above 1228 bytes: 1200 payload bytes pass.
      {"large datagrams dropped on the way",
       {"probe", "--config", "{{config}}"},
       {},
       "public UDP echo failed: port 40010, payload 1400",
       [] {
         const std::string rule =
             "INPUT -p udp --dport 40010:40011 -m length --length 1229:65535 -j DROP";
         FleetShell("iptables -A " + rule);
         return std::function<void()>([rule] { FleetShell("iptables -D " + rule); });
       }},
      // Forwarding stays off, so all five tries of the first size time out (the slow row).
      {"forwarding paused",
       {"probe", "--config", "{{config}}"},
       {.start_paused = true},
       "public UDP echo failed: port 40010, payload 32",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "failure-" + std::to_string(&c - cases);
    std::vector<std::string> args = c.args;
    for (std::string& a : args) {
      if (a == "{{config}}") a = Config(c.settings, name);
    }
    std::function<void()> undo = c.arrange ? c.arrange() : nullptr;
    Outcome o = Run(args, name);
    if (undo) undo();
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    if (c.text.size() > 3 && c.text.ends_with("…")) {
      const std::string head = "Pellmora: " + c.text.substr(0, c.text.size() - 3);
      EXPECT_EQ(o.err.substr(0, head.size()), head) << o.err;
      EXPECT_GT(o.err.size(), head.size() + 1) << "the cause follows";
    } else {
      EXPECT_EQ(o.err, "Pellmora: " + c.text + "\n");
    }
    ExpectRoomGone();
  }
  // The missing configuration was not created.
  struct stat st;
  EXPECT_NE(stat((lab_->dir() + "/home/.config/Pellmora").c_str(), &st), 0);
  EXPECT_NE(stat((lab_->dir() + "/absent.json").c_str(), &st), 0);
}

TEST_F(Diagnostics, InterruptDuringEchoesEndsAtOnceAndFreesTheRoom) {
  const uint16_t first = lab_->room_ports()[0];
  auto p = lab_->SpawnClient(
      {lab_->pellmora(), "probe", "--config", Config({.start_paused = true}, "interrupt")},
      "interrupt");
  ASSERT_TRUE(p.ok()) << p.error().Message();
  // The echo socket in the game's place is bound only during the echoes.
  ASSERT_FALSE(Lab::WaitFor(30s, "echo socket bound",
                            [&] { return lab_->UdpBound(lab_->client(), first); }));
  p->Signal(SIGINT);
  auto code = p->Wait(5s);
  ASSERT_TRUE(code.ok()) << code.error().Message();
  EXPECT_EQ(*code, 1);
  auto out = base::ReadFileUpTo(lab_->OutPath("interrupt"), 1 << 16);
  auto err = base::ReadFileUpTo(lab_->ErrPath("interrupt"), 1 << 16);
  EXPECT_EQ(out.ok() ? *out : "?", "");
  EXPECT_TRUE(err.ok() && err->starts_with("Pellmora: ")) << (err.ok() ? *err : "");
  ExpectRoomGone();
}

TEST(DiagnosticsRelay, ExitTestNamesTheHostMissingFromProxySuffixes) {
  auto lab = Lab::Start({.proxy_suffixes = {"example.org"}});
  if (!lab.ok() && base::Is(lab.error(), netlab::ErrNoNamespaces)) {
    GTEST_SKIP() << "SKIPPED LOUDLY: network namespaces cannot be made here";
  }
  ASSERT_TRUE(lab.ok()) << lab.error().Message();
  auto config = (*lab)->WriteClientConfig({});
  ASSERT_TRUE(config.ok());
  auto o =
      (*lab)->RunClient({(*lab)->pellmora(), "doctor", "--config", *config}, "doctor", kRunLimit);
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_EQ(o->code, 1);
  EXPECT_EQ(o->out, "");
  const std::string head = "Pellmora: HTTPS exit test failed (" +
                           std::string(services::kWhatIsMyIPHost) +
                           " must be in relay proxy_suffixes): ";
  EXPECT_EQ(o->err.substr(0, head.size()), head) << o->err;
}

}  // namespace
}  // namespace pellmora::cmd

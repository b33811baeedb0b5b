// The lab's own promises: names resolve only inside the fleet, the client side sees only its own
// processes and reaches only the fleet, and nothing outlives the lab.
#include "testing/netlab/netlab.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>

#include "cmd/pellmora/provision.h"
#include "internal/base/files.h"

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
  const std::string host(cmd::kWhatIsMyIPHost);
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

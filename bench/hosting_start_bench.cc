// Time from Start to "forwarding" of whole hosting runs on this computer, split by phase: a
// scripted self-hosted relay on loopback, a small generated installation, the stand-in game run
// from the private copy with the built pellmora program as its guardian. The first run builds
// the copy from nothing; the later ones reuse the same cache folder, as a player's next run does.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/paths.h"
#include "internal/client/app/controller.h"
#include "internal/client/launcher/tree.h"
#include "testing/gamefixture/gamefixture.h"
#include "testing/scriptrelay/scriptrelay.h"

namespace {

using namespace pellmora;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 6;
const char* const kPhases[] = {"connecting", "preparing", "ready", "forwarding"};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Milliseconds from Start to the first sight of each phase, or an empty map on failure.
std::map<std::string, double> OneRun(const std::string& home, scriptrelay::StandIn& relay) {
  app::Config cfg;
  cfg.network.address = relay.Addr();
  cfg.network.token = "operator-token";
  cfg.network.fingerprint = relay.Fingerprint();
  cfg.network.shards = {"Master", "Caves"};
  cfg.game.game_dir = home + "/game";
  cfg.cache_dir = home + "/copies";
  cfg.path = home + "/client.json";
  app::Options opts;
  lobby::Service::Options lo;
  lo.origin = {"127.0.0.1", 1};  // never contacted beyond this computer
  opts.lobby = lo;
  auto c = app::Controller::New(base::Context::Background(), cfg, std::move(opts));

  std::map<std::string, double> seen;
  const Clock::time_point t0 = Clock::now();
  if (base::Error err = c->Start()) {
    std::fprintf(stderr, "start: %s\n", err.Message().c_str());
    return {};
  }
  while (Clock::now() - t0 < std::chrono::seconds(60)) {
    app::State s = c->Snapshot();
    const std::string phase(app::PhaseName(s.phase));
    if (!seen.contains(phase)) seen[phase] = Ms(Clock::now() - t0);
    if (s.phase == app::Phase::kForwarding || s.phase == app::Phase::kError ||
        s.phase == app::Phase::kStopped) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  const std::string last(app::PhaseName(c->Snapshot().phase));
  if (last != "forwarding") {
    std::fprintf(stderr, "run ended in %s: %s\n", last.c_str(), c->Snapshot().message.c_str());
    seen.clear();
  }
  c->Stop();
  (void)c->Close(base::Context::Background());
  return seen;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  base::Result<std::string> self = base::ExecutablePath();
  if (!self.ok()) return 1;
  const std::string build = std::filesystem::path(*self).parent_path().parent_path().string();
  launcher::SetGuardianExecutableForTesting(build + "/cmd/pellmora/pellmora");

  char tmpl[] = "/tmp/pellmora-hosting-bench-XXXXXX";
  const std::string home = ::mkdtemp(tmpl);
  ::setenv("HOME", (home + "/home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
  ::setenv("PELLMORA_FAKEGAME", "-fake_host", 1);
  if (base::Error err = gamefixture::Generate(gamefixture::InstallPlan{}, home + "/game")) {
    std::fprintf(stderr, "fixture: %s\n", err.Message().c_str());
    return 1;
  }

  wire::Welcome w;
  w.public_ip = "203.0.113.7";
  w.ports = std::vector<uint16_t>{11000, 11001};
  scriptrelay::StandIn relay(scriptrelay::Script{.welcome = w});

  std::printf("hosting run, Start to first sight of each phase (ms), small fixture, loopback\n");
  std::map<std::string, std::vector<double>> later;
  for (int i = 0; i < kRuns; i++) {
    std::map<std::string, double> seen = OneRun(home, relay);
    if (seen.empty()) return 1;
    if (i == 0) {
      std::printf("  first run (copy built):");
      for (const char* p : kPhases) std::printf("  %s %.1f", p, seen[p]);
      std::printf("\n");
      continue;
    }
    for (const char* p : kPhases) later[p].push_back(seen[p]);
  }
  std::printf("  later runs, p50 of %d:   ", kRuns - 1);
  for (const char* p : kPhases) std::printf("  %s %.1f", p, Median(later[p]));
  std::printf("\n");
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return 0;
}

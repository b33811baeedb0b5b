// Hosting runs in the network lab, driven like the window (hostdriver on the client side, the
// real coordinator and relay on the fleet side), with the Steam stand-in already running and a
// small generated installation (each run builds its copy from nothing):
//   - Start to "forwarding" split by phase (the game hosts a world at once);
//   - a relay restart (SIGTERM, start again) to "forwarding" again on the same ports, counted
//     from the moment the relay listens again and the coordinator lists it.
// Targets: under 3 s for each.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "testing/hostdriver/hostrun.h"

namespace {

using namespace pellmora;
using namespace std::chrono_literals;
using hostrun::Clock;
using hostrun::Seen;

constexpr int kRuns = 5;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The first state from `from` on that satisfies pred, or nullptr.
const Seen* First(const hostrun::Run& run, size_t from,
                  const std::function<bool(const Seen&)>& pred) {
  for (size_t i = from; i < run.seen().size(); ++i) {
    if (pred(run.seen()[i])) return &run.seen()[i];
  }
  return nullptr;
}

struct Figures {
  std::map<std::string, std::vector<double>> start;  // phase step -> ms
  std::vector<double> restored, forwarding_again;    // ms from the relay listed again
  std::vector<double> attempt;  // ms from the successful attempt's assignment to forwarding
};

// Milliseconds of a controller log line's "time=" (UTC, millisecond precision), or -1.
double LogTime(const std::string& line) {
  const auto at = line.find("time=");
  if (at == std::string::npos) return -1;
  std::tm tm{};
  int ms = 0;
  if (std::sscanf(line.c_str() + at + 5, "%d-%d-%dT%d:%d:%d.%dZ", &tm.tm_year, &tm.tm_mon,
                  &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms) != 7) {
    return -1;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<double>(timegm(&tm)) * 1000 + ms;
}

// From the run's log: the assignment of the attempt that replaced the tunnel to forwarding on
// the replacement.
double AttemptToForwarding(const Seen& s) {
  std::vector<std::string> lines;
  for (const auto& l : s.state.at("logs").as_array()) lines.emplace_back(l.as_string());
  double assigned = -1;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("msg=\"relay assigned\"") != std::string::npos) assigned = LogTime(lines[i]);
    if (lines[i].find("msg=\"tunnel replaced") == std::string::npos) continue;
    for (size_t j = i + 1; j < lines.size(); ++j) {
      if (lines[j].find("msg=\"game hosting state\" active=true") != std::string::npos) {
        return assigned < 0 ? -1 : LogTime(lines[j]) - assigned;
      }
    }
  }
  return -1;
}

bool OneRun(netlab::Lab& lab, int n, Figures* f) {
  auto made = hostrun::Run::Begin(
      lab, {.name = "bench-" + std::to_string(n), .game_options = "-fake_host"});
  if (!made.ok()) {
    std::fprintf(stderr, "run: %s\n", made.error().Message().c_str());
    return false;
  }
  hostrun::Run& run = **made;
  // The idle state first, so the start is timed alone.
  if (!run.Await(
              "idle", [](const Seen& s) { return s.phase() == "idle"; }, 30s)
           .ok())
    return false;
  const size_t from = run.seen().size();
  const Clock::time_point t0 = Clock::now();
  if (run.Send("start")) return false;
  auto fwd = run.Await(
      "forwarding", [](const Seen& s) { return s.phase() == "forwarding"; }, 60s, from);
  if (!fwd.ok()) {
    std::fprintf(stderr, "%s\n", fwd.error().Message().c_str());
    return false;
  }
  auto at = [&](const std::function<bool(const Seen&)>& pred) {
    const Seen* s = First(run, from, pred);
    return s ? s->at : Clock::time_point{};
  };
  const auto lease = at([](const Seen& s) { return s.message() == "正在连接中转节点…"; });
  const auto preparing = at([](const Seen& s) { return s.phase() == "preparing"; });
  const auto ready = at([](const Seen& s) { return s.phase() == "ready"; });
  const auto forwarding = run.seen()[*fwd].at;
  f->start["check and Steam"].push_back(Ms(lease - t0));
  f->start["lease"].push_back(Ms(preparing - lease));
  f->start["copy and launch"].push_back(Ms(ready - preparing));
  f->start["world seen"].push_back(Ms(forwarding - ready));
  f->start["total"].push_back(Ms(forwarding - t0));
  const std::vector<uint16_t> ports = run.seen()[*fwd].ports();

  // The relay restarts under the hosted world.
  if (lab.StopRelay()) return false;
  auto lost = run.Await(
      "disconnected", [](const Seen& s) { return s.phase() == "disconnected"; }, 30s, *fwd);
  if (!lost.ok() || lab.StartRelay()) return false;
  const Clock::time_point online = Clock::now();
  auto again = run.Await(
      "forwarding again",
      [&](const Seen& s) { return s.phase() == "forwarding" && s.ports() == ports; }, 60s, *lost);
  if (!again.ok()) {
    std::fprintf(stderr, "%s\n", again.error().Message().c_str());
    return false;
  }
  const auto restored =
      at([&](const Seen& s) { return s.message() == "公网连接已恢复，地址和端口不变。"; });
  f->restored.push_back(Ms(restored - online));
  f->forwarding_again.push_back(Ms(run.seen()[*again].at - online));
  // The hosting state's log line can follow the state by a poll.
  for (int i = 0; i < 100 && AttemptToForwarding(run.last()) < 0; ++i) {
    run.Poll();
    usleep(10000);
  }
  f->attempt.push_back(AttemptToForwarding(run.last()));

  if (run.Send("close") || !run.Exit(60s).ok()) return false;
  return true;
}

}  // namespace

int main() {
  if (!std::getenv("PELLMORA_BINARY_DIR")) {
    // bench/<this program> inside the build folder.
    auto self = std::filesystem::read_symlink("/proc/self/exe");
    setenv("PELLMORA_BINARY_DIR", self.parent_path().parent_path().c_str(), 1);
  }
  auto lab = netlab::Lab::Start({.hosts = {"api.klei.com"}, .port_min = 40010, .port_max = 40019});
  if (!lab.ok()) {
    std::printf("hosting_netlab_bench: SKIPPED: %s\n", lab.error().Message().c_str());
    return 0;
  }
  const std::string steam =
      std::string(std::getenv("PELLMORA_BINARY_DIR")) + "/testing/fakesteam/steam";
  auto steam_process = (*lab)->SpawnClient({steam}, "steam");
  if (!steam_process.ok()) return 1;

  Figures f;
  int done = 0;
  for (int n = 1; n <= kRuns; ++n) {
    if (!OneRun(**lab, n, &f)) {
      std::fprintf(stderr, "run %d failed; logs in %s\n", n, (*lab)->dir().c_str());
      break;
    }
    ++done;
  }
  std::printf(
      "hosting runs in the network lab, Steam running, small installation (%d runs, "
      "median ms)\n",
      done);
  for (const char* step : {"check and Steam", "lease", "copy and launch", "world seen", "total"}) {
    std::printf("  Start: %-16s %8.1f\n", step, Median(f.start[step]));
  }
  std::printf("  relay restart, from listed again: restored %8.1f, forwarding %8.1f\n",
              Median(f.restored), Median(f.forwarding_again));
  std::printf(
      "  relay restart, from the assignment of the attempt that reconnected: forwarding "
      "%8.1f\n",
      Median(f.attempt));
  std::printf("  targets: Start to forwarding < 3000 ms, restart to forwarding < 3000 ms\n");
  return done == kRuns ? 0 : 1;
}

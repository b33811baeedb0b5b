// Frame costs of the desktop window: Draw of the whole page offscreen at 1x and 2x for three
// pages (logged out; forwarding with a room and a full chart; closing), then, when a display is
// available, the CPU share and memory of an idle windowdemo over 30 s with only observations.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/client/brand/brand.h"
#include "internal/client/desktop/assets/font.h"
#include "internal/client/desktop/page.h"
#include "internal/gfx/canvas.h"

namespace pellmora {
namespace {

using Clock = std::chrono::steady_clock;

// Each override returns at once with an empty result and leaves its output parameters untouched,
// so the Ui has a controller to hold while no network or login work can enter the measured times.
class NullController : public desktop::Controller {
 public:
  base::Error BeginLogin(const base::Context&, account::Device*) override { return {}; }
  base::Error Close(const base::Context&) override { return {}; }
  base::Error FinishLogin(const base::Context&, const account::Device&,
                          app::AccountInfo*) override {
    return {};
  }
  base::Error Logout(const base::Context&) override { return {}; }
  base::Error SearchLobby(const base::Context&, const lobby::Query&, lobby::Result*) override {
    return {};
  }
  app::Settings Settings() override { return {}; }
  app::State Snapshot() override { return {}; }
  base::Error Start() override { return {}; }
  void Stop() override {}
};

struct Stats {
  double p50, p95;  // milliseconds
};

// Times each call of fn on its own, sorts the samples and picks by rank: with 100 runs p50 is
// index 50 and p95 is index 95, which leaves four slower samples above it. runs must be at least
// 1, since an empty vector has no element to pick.
Stats Time(int runs, const std::function<void()>& fn) {
  std::vector<double> ms;
  for (int i = 0; i < runs; i++) {
    const auto start = Clock::now();
    fn();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[ms.size() * 95 / 100]};
}

void LoggedOut(desktop::Ui& g) { g.configuration_loaded = true; }

// Writes the state straight into g instead of going through the controller. Times are offsets from
// g.now, so the session's age, the room list's expiry and the chart look the same whenever the
// benchmark runs.
void Forwarding(desktop::Ui& g) {
  g.configuration_loaded = true;
  g.configured = true;
  app::State& s = g.state;
  s.account.logged_in = true;
  s.account.display_name = "小明";
  s.account.public_id = "p-123456";
  s.running = s.hosting = true;
  s.phase = app::Phase::kForwarding;
  s.started_at = g.now - std::chrono::minutes(5);
  s.public_ip = "203.0.113.7";
  s.ports = {10999, 10998};
  s.active_ports = {10999, 10998};
  s.node = "tokyo-1";
  s.plan = "pro";
  s.rate_kbps = 20000;
  s.stats.bytes_in = 123456789;
  s.stats.bytes_out = 23456789;
  lobby::Room room;
  room.name = "我们的饥荒世界";
  room.ip = s.public_ip;
  room.port = 10999;
  room.caves = {{s.public_ip, 10998}};
  room.players = 3;
  room.max_players = 6;
  g.rooms = {room};
  g.rooms_until = g.now + std::chrono::seconds(60);
  // A full chart: 65 s of samples, two a second.
  for (int i = 130; i > 0; --i) {
    // Counting i down pushes the oldest sample first: i = 130 lies 65 s before g.now, i = 1 half a
    // second. The remainders make the two curves repeat every 7 and 5 samples; at i = 130 the
    // values are 160000 (130 % 7 is 4) and 12000.
    g.history.push_back({g.now - std::chrono::milliseconds(500 * i), 40000.0 + 30000 * (i % 7),
                         12000.0 + 9000 * (i % 5)});
  }
}

void Closing(desktop::Ui& g) {
  Forwarding(g);
  g.closing = true;
}

void DrawFigures() {
  gfx::KeepFrameMemory();  // as the window does
  auto font = gfx::Font::Load(assets::NotoSansSC());
  auto logo = brand::Icon(128);
  const struct {
    const char* name;
    void (*setup)(desktop::Ui&);
  } pages[] = {{"logged out", LoggedOut},
               {"forwarding, room, full chart", Forwarding},
               {"closing", Closing}};
  for (const auto& p : pages) {
    for (double scale : {1.0, 2.0}) {
      // A new Ui and Page for each page and scale keep one case's state out of the next.
      desktop::Ui g(base::Context::Background(), std::make_shared<NullController>());
      p.setup(g);
      desktop::Page page(g, **font, *logo);
      gfx::Surface surface(g.width, g.height, scale);
      page.Draw(surface.canvas());  // faces made once, as in the window
      const Stats s = Time(100, [&] { page.Draw(surface.canvas()); });
      const double target = scale == 1 ? 5 : 15;
      std::printf("Draw %-30s %.0fx  p50 %6.2f ms  p95 %6.2f ms  target p95 <= %.0f ms %s\n",
                  p.name, scale, s.p50, s.p95, target, s.p95 <= target ? "met" : "MISSED");
    }
  }
}

// User plus system CPU time the process has used so far, in clock ticks, or 0 if its stat line
// can't be read. A single value includes start-up, so callers subtract two readings.
long Ticks(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(f, line);
  // The program name stands in parentheses and may itself hold spaces or ')', so splitting starts
  // after the last one; close + 2 also skips the space. The first token is then field 3 of the
  // line, and field 14 lands at index 11.
  const size_t close = line.rfind(')');
  std::vector<std::string> fields;
  std::string tok;
  for (size_t i = close + 2; i <= line.size(); ++i) {
    if (i == line.size() || line[i] == ' ') {
      fields.push_back(tok);
      tok.clear();
    } else {
      tok.push_back(line[i]);
    }
  }
  // utime and stime are fields 14 and 15 of the whole line, 12 and 13 after the name.
  return fields.size() > 12 ? std::stol(fields[11]) + std::stol(fields[12]) : 0;
}

std::string Rss(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);) {
    // Cuts off the six characters of the label and keeps the padding and unit, which is why the
    // caller prints no space after its own colon.
    if (line.rfind("VmRSS:", 0) == 0) return line.substr(6);
  }
  return "?";
}

void IdleFigures(const char* demo) {
  if (!std::getenv("DISPLAY")) {
    std::printf("idle window: skipped, no display (run under Xvfb with DISPLAY set)\n");
    return;
  }
  int in[2];
  if (pipe(in) != 0) return;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    // With the child's copy closed, the parent holds the only write end, so closing it there
    // really ends the demo's input.
    close(in[1]);
    execl(demo, demo, static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit skips the stdio flush, so figures still buffered from the
    // parent are not printed a second time.
    _exit(127);
  }
  close(in[0]);
  const std::string login = "login 1\n";
  (void)!write(in[1], login.data(), login.size());
  std::this_thread::sleep_for(std::chrono::seconds(3));  // start-up is not idle time
  const long t0 = Ticks(pid);
  const auto w0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(30));
  // Ticks divided by ticks per second give CPU seconds. At 100 ticks per second, 60 ticks are 0.6
  // s, which over 30 s of wall time is 2 % of one core, just within the target.
  const double cpu = double(Ticks(pid) - t0) / sysconf(_SC_CLK_TCK);
  const double wall = std::chrono::duration<double>(Clock::now() - w0).count();
  const double share = 100 * cpu / wall;
  std::printf("idle window, observations only, 30 s: %.2f %% of a core  target <= 2 %% %s\n", share,
              share <= 2 ? "met" : "MISSED");
  std::printf("idle window RSS:%s\n", Rss(pid).c_str());
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  // The pipe stays open until the demo has been reaped, so it sees no end of input while it is
  // being measured.
  close(in[1]);
}

}  // namespace
}  // namespace pellmora

int main(int argc, char** argv) {
  pellmora::DrawFigures();
  // The demo program sits beside this one's build folder: build/bench and build/testing.
  std::string self = argv[0];
  // Keeps the trailing slash: "build/bench/desktop_frame" gives "build/bench/". With no slash in
  // argv[0], npos + 1 wraps to 0, dir is empty and the demo is looked up relative to the working
  // directory.
  const std::string dir = self.substr(0, self.rfind('/') + 1);
  const std::string demo = dir + "../testing/windowdemo/windowdemo";
  pellmora::IdleFigures(demo.c_str());
  return 0;
}

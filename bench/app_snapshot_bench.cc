// The controller's published state under load: Snapshot with a full 100-line log while another
// thread logs 1,000 lines a second (the window takes one every 500 ms), and the time of writing
// the configuration file with its flush to disk. Every folder is a private temporary one and no
// service is contacted.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/client/app/config.h"
#include "internal/client/app/controller.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Sorts its own copy, so the caller's vector keeps its order. It needs at least one sample: with
// none, size() - 1 wraps around and back() has no element to return.
void Report(const char* what, std::vector<double> us) {
  std::sort(us.begin(), us.end());
  // Truncates q * n to an index and clamps it to the last element: with 200 samples p50 reads
  // index 100 and p99 index 198.
  auto at = [&](double q) { return us[std::min(us.size() - 1, size_t(q * double(us.size())))]; };
  std::printf("%-44s n=%zu p50=%.1f us p99=%.1f us max=%.1f us\n", what, us.size(), at(0.50),
              at(0.99), us.back());
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/pellmora-app-bench-XXXXXX";
  // mkdtemp fills in the X's in place, so tmpl has to be a writable array rather than a pointer to
  // a literal.
  const std::string dir = ::mkdtemp(tmpl);
  ::setenv("HOME", dir.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (dir + "/cache").c_str(), 1);

  using namespace pellmora;
  app::Config cfg;
  cfg.path = dir + "/config/Pellmora/client.json";
  cfg.network.shards = {"Master", "Caves"};
  cfg.network.token = std::string(48, 'r');
  cfg.account.token = std::string(64, 'a');
  cfg.account.base_url = "http://127.0.0.1:9";
  cfg.account.coordinator = "127.0.0.1:9";
  cfg.account.public_id = "p-1";
  cfg.account.display_name = "玩家";
  cfg.account.last_ports = {40004, 40005};
  app::Options opts;
  lobby::Service::Options lobby;
  lobby.origin = lobby::Origin{"127.0.0.1", 9};
  opts.lobby = lobby;
  auto controller = app::Controller::New(base::Context::Background(), cfg, opts);

  // A full log of lines as long as the controller's own.
  for (int i = 0; i < 100; ++i) {
    controller->logger().Info("relay allocation refused; retrying",
                              {{"error", "申请中转节点失败：中转节点暂时已满"}, {"delay", 2s}});
  }

  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // Each deadline is counted from the previous one, not from the return of the log call, so the
    // cost of logging does not lower the rate. After a delay the sleeps return at once until the
    // schedule is caught up.
    auto next = Clock::now();
    for (int i = 0; !stop; ++i) {
      controller->logger().Info("game hosting state",
                                {{"active", i % 2 == 0}, {"ports", "[40004 40005]"}});
      next += 1ms;
      std::this_thread::sleep_until(next);
    }
  });

  std::vector<double> snapshot_us;
  const auto end = Clock::now() + 3s;
  size_t lines = 0;
  while (Clock::now() < end) {
    const auto t0 = Clock::now();
    app::State s = controller->Snapshot();
    // The clock is read again before s leaves its scope, so freeing the snapshot is not part of
    // the figure.
    snapshot_us.push_back(Micros(Clock::now() - t0));
    lines += s.logs.size();
    std::this_thread::sleep_for(200us);
  }
  // The writer uses stop and controller by reference, so it is joined before controller is reset
  // below.
  stop = true;
  writer.join();
  Report("Snapshot, full log, 1000 lines/s beside", snapshot_us);

  std::vector<double> save_us;
  for (int i = 0; i < 200; ++i) {
    // A new value each pass, so the configuration differs from one save to the next.
    cfg.account.last_node = "node-" + std::to_string(i);
    const auto t0 = Clock::now();
    if (base::Error err = app::SaveConfig(cfg)) {
      std::fprintf(stderr, "SaveConfig: %s\n", err.Message().c_str());
      return 1;
    }
    save_us.push_back(Micros(Clock::now() - t0));
  }
  Report("SaveConfig with flush", save_us);

  (void)controller->Close(base::Context::Background());
  controller.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  // The run fails if no snapshot carried a log line, since the timings would then not describe a
  // full log.
  return lines == 0 ? 1 : 0;
}

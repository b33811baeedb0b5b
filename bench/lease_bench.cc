// The relay lease against a local fleet (the built coordinator and relay on loopback): time of one
// lease from the call to a paused session with its ports claimed, p50/p99, and the added cost of
// a lease given up for busy local ports. Then, with the provisioned limit of one session per
// account and the bind path (client and relay share this computer's ports), how far eight busy
// leases get before the wait budget ends.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "internal/client/app/application.h"
#include "testing/fleetdemo/fleet.h"

using namespace pellmora;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Ports = std::vector<uint16_t>;

namespace {

constexpr int kUsers = 20;
// Leases of each kind: 180 session requests in all, below the coordinator's 240 per address and
// 30 per account a minute.
constexpr int kLeases = 60;

std::string PellmoraPath() {
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  return (self.parent_path().parent_path() / "cmd" / "pellmora" / "pellmora").string();
}

app::Config AccountConfig(const fleetdemo::Fleet& f, const std::string& token) {
  app::Config cfg;
  cfg.network.shards = {"Master", "Caves"};
  cfg.account.token = token;
  cfg.account.coordinator = f.coordinator_url().substr(std::string("https://").size());
  cfg.account.coordinator_fingerprint = f.coordinator_fingerprint();
  cfg.account.base_url = "http://127.0.0.1:9";
  return cfg;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

// Times kLeases leases; busy_first: the first lease of each call finds its ports busy.
bool TimeLeases(fleetdemo::Fleet& f, bool busy_first, std::vector<double>* ms, int* waits) {
  for (int i = 0; i < kLeases; i++) {
    const app::Config cfg = AccountConfig(f, f.users()[i % kUsers].token);
    app::Options o;
    o.hooks.bound_udp_ports = [busy_first,
                               n = 0](const Ports& asked) mutable -> base::Result<Ports> {
      return busy_first && n++ == 0 ? asked : Ports{};
    };
    app::Application a(base::Context::Background(), cfg, o);
    const auto t0 = Clock::now();
    auto lease = a.lease().Allocate(base::Context::Background(), base::Context::Background(), cfg);
    const auto t1 = Clock::now();
    if (!lease.ok()) {
      std::fprintf(stderr, "lease %d: %s\n", i, lease.error().Message().c_str());
      return false;
    }
    ms->push_back(Ms(t1 - t0));
    for (const std::string& line : a.Snapshot().logs) {
      *waits += line.find("relay allocation refused; retrying") != std::string::npos;
    }
    (void)app::CloseReservations(&lease->reservations);
    (void)lease->session->Close();
  }
  return true;
}

void LimitOfOne(fleetdemo::Fleet& f) {
  const app::Config cfg = AccountConfig(f, f.users()[kUsers].token);
  auto waits = std::make_shared<std::vector<std::chrono::nanoseconds>>();
  app::Options o;
  // Real waits, recorded: the relay's heartbeat must pass for the coordinator to count a room
  // as gone.
  o.hooks.retry_wait = [waits](const base::Context& ctx, std::chrono::nanoseconds d) {
    waits->push_back(d);
    return ctx.WaitFor(d) ? ctx.Err() : base::Error();
  };
  app::Application a(base::Context::Background(), cfg, o);
  const auto t0 = Clock::now();
  auto lease = a.lease().Allocate(base::Context::Background(), base::Context::Background(), cfg);
  const auto t1 = Clock::now();
  int busy = 0;
  for (const std::string& line : a.Snapshot().logs) {
    busy += line.find("local port conflict; requesting another lease") != std::string::npos;
  }
  double waited = 0;
  for (auto d : *waits) waited += std::chrono::duration<double>(d).count();
  std::printf(
      "limit of one session, bind path: %d busy leases, %zu waits (%.0f s of 75 s), "
      "%.1f s in all, ended with: %s\n",
      busy, waits->size(), waited, Ms(t1 - t0) / 1000,
      lease.ok() ? "a lease" : lease.error().Message().c_str());
  if (lease.ok()) {
    (void)app::CloseReservations(&lease->reservations);
    (void)lease->session->Close();
  }
}

}  // namespace

int main() {
  std::vector<int> limits(kUsers, 4);  // the last user keeps the provisioned limit of one
  auto f =
      fleetdemo::Fleet::Provision(PellmoraPath(), {.users = kUsers + 1, .max_sessions = limits});
  if (!f.ok()) {
    std::fprintf(stderr, "provision: %s\n", f.error().Message().c_str());
    return 1;
  }
  if (base::Error e = (*f)->StartCoordinator()) {
    std::fprintf(stderr, "coordinator: %s\n", e.Message().c_str());
    return 1;
  }
  if (auto r = (*f)->StartRelay("relay-a"); !r.ok()) {
    std::fprintf(stderr, "relay: %s\n", r.error().Message().c_str());
    return 1;
  }
  std::vector<double> plain, busy;
  int plain_waits = 0, busy_waits = 0;
  if (!TimeLeases(**f, false, &plain, &plain_waits) || !TimeLeases(**f, true, &busy, &busy_waits)) {
    return 1;
  }
  std::printf(
      "lease to a paused session with claimed ports: p50 %.1f ms, p99 %.1f ms "
      "(%d leases, %d refusals waited out)\n",
      Percentile(plain, 0.5), Percentile(plain, 0.99), kLeases, plain_waits);
  std::printf(
      "with one busy lease first: p50 %.1f ms, p99 %.1f ms; added p50 %.1f ms "
      "(%d refusals waited out)\n",
      Percentile(busy, 0.5), Percentile(busy, 0.99), Percentile(busy, 0.5) - Percentile(plain, 0.5),
      busy_waits);
  LimitOfOne(**f);
  return 0;
}

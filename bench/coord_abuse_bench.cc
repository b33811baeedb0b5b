// What the known HTTP/2 attacks cost a live coordinator on loopback: for each attack, one
// connection attacking for a while (opened again each time the coordinator ends it), with the
// coordinator's CPU seconds per second and its most threads; then 50 connections mixing every
// attack while a separate client asks for /healthz every 20 ms over its kept connection, with that
// client's p50, p99 and worst answer times, beside the same client's times with no attack.
//
//   coord_abuse_bench [--pellmora PATH] [--coordinator-cpus LIST] [--seconds N]
//                     [--mixed-seconds N] [--connections N]
//
// --pellmora runs another build's program (a build from before a change, for a comparison in
// one sitting); by default this build's. --coordinator-cpus pins the coordinator (taskset).
//
// The coordinator and the /healthz client each run in a session of their own, as a service and
// a remote client would: the kernel shares the processor between sessions first, so the 50
// attackers in this process do not starve them by their own number.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/flags.h"
#include "internal/https/client.h"
#include "internal/shared/fleet/http.h"
#include "testing/fleetdemo/fleet.h"
#include "testing/h2abuse/h2abuse.h"

using namespace pellmora;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

std::string OwnPellmora() {
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  return (self.parent_path().parent_path() / "cmd" / "pellmora" / "pellmora").string();
}

// User and system CPU seconds the process has used.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command's closing parenthesis: state is field 3, utime 14, stime 15.
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  size_t pos = close + 2;
  while (pos < text.size() && fields.size() < 13) {
    size_t end = text.find(' ', pos);
    fields.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  if (fields.size() < 13) return 0;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  return (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
}

int Threads(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return 0;
}

double LoadAverage() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

// Samples the coordinator's thread count every 20 ms until stopped; keeps the most.
class ThreadWatch {
 public:
  explicit ThreadWatch(pid_t pid)
      : thread_([this, pid] {
          while (!stop_) {
            most_ = std::max(most_.load(), Threads(pid));
            std::this_thread::sleep_for(20ms);
          }
        }) {}
  int Stop() {
    stop_ = true;
    thread_.join();
    return most_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> most_{0};
  std::thread thread_;
};

struct Tally {
  std::mutex mu;
  int connections = 0;
  int ended = 0;
  std::map<std::string, int> endings;  // "GOAWAY 0xb", "closed", "held"
  std::vector<double> end_ms;
  std::string error;

  void Add(const h2abuse::Outcome& o) {
    std::lock_guard lock(mu);
    if (!o.error.empty()) {
      error = o.error;
      return;
    }
    ++connections;
    char code[32];
    if (o.goaway) std::snprintf(code, sizeof code, "GOAWAY 0x%x", *o.goaway);
    ++endings[o.goaway ? code : (o.ended ? "closed" : "held")];
    if (o.ended) {
      ++ended;
      end_ms.push_back(static_cast<double>(o.elapsed.count()));
    }
  }
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Runs `attacks` (one per connection slot, each slot opening a new connection when the last one
// ended) until `until`.
void Attack(const h2abuse::Target& target, const std::vector<h2abuse::Attack>& attacks,
            Clock::time_point until, Tally& tally) {
  std::vector<std::thread> slots;
  for (auto attack : attacks) {
    slots.emplace_back([&, attack] {
      for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left <= 0ms) break;
        tally.Add(h2abuse::Run(target, attack, left));
      }
    });
  }
  for (auto& t : slots) t.join();
}

// Asks for /healthz every 20 ms until `until`; the answer times in milliseconds.
std::vector<double> Probe(https::Client& client, const std::string& url, Clock::time_point until,
                          int* failures) {
  std::vector<double> ms;
  while (Clock::now() < until) {
    https::Request req;
    req.url = url;
    const auto start = Clock::now();
    auto res = client.Do(base::Context::Background(), req);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!res.ok() || res->status != 200) ++*failures;
    std::this_thread::sleep_until(start + 20ms);
  }
  return ms;
}

struct ProbeResult {
  int asked = 0;
  double p50 = 0, p99 = 0, worst = 0;
  int failed = 0;
};

// Runs this program in probe mode for `seconds` in a session of its own and reads its figures.
ProbeResult ProbeApart(const std::string& url, const std::string& fingerprint, int seconds) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string cmd = "exec '" + self + "' --probe-url '" + url + "' --probe-fingerprint " +
                          fingerprint + " --probe-seconds " + std::to_string(seconds);
  ProbeResult r;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  if (std::fscanf(p, "%d %lf %lf %lf %d", &r.asked, &r.p50, &r.p99, &r.worst, &r.failed) != 5) {
    r = ProbeResult{};
  }
  pclose(p);
  return r;
}

// Probe mode: asks url + "/healthz" every 20 ms for `seconds` over one pinned client and prints
// "asked p50 p99 worst failed".
int ProbeMain(const std::string& url, const std::string& fingerprint, int seconds) {
  setsid();
  auto client = fleet::PinnedClient(fingerprint, 10s);
  if (!client.ok()) return 1;
  int failures = 0;
  auto ms =
      Probe(**client, url + "/healthz", Clock::now() + std::chrono::seconds(seconds), &failures);
  std::printf("%zu %.2f %.2f %.2f %d\n", ms.size(), Percentile(ms, 0.5), Percentile(ms, 0.99),
              Percentile(ms, 1), failures);
  return 0;
}

// A program that runs pellmora in a session of its own, pinned to cpus when given.
std::string SessionWrapper(const std::string& pellmora, const std::string& cpus) {
  char dir[] = "/tmp/coord-abuse-bench-XXXXXX";
  if (!mkdtemp(dir)) return pellmora;
  const std::string path = std::string(dir) + "/pellmora";
  std::ofstream out(path);
  out << "#!/bin/sh\nexec /usr/bin/setsid "
      << (cpus.empty() ? "" : "/usr/bin/taskset -c " + cpus + " ") << "'" << pellmora
      << "' \"$@\"\n";
  out.close();
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  std::string pellmora, cpus, probe_url, probe_fingerprint;
  int seconds = 3, mixed_seconds = 10, connections = 50, probe_seconds = 0;
  base::FlagSet flags("coord_abuse_bench");
  flags.String(&pellmora, "pellmora", OwnPellmora(), "the pellmora program to run");
  flags.String(&cpus, "coordinator-cpus", "", "CPUs to pin the coordinator to (taskset list)");
  flags.Int(&seconds, "seconds", 3, "seconds of each single attack");
  flags.Int(&mixed_seconds, "mixed-seconds", 10, "seconds of the mixed attack");
  flags.Int(&connections, "connections", 50, "connections of the mixed attack");
  flags.String(&probe_url, "probe-url", "", "probe mode: the coordinator's URL");
  flags.String(&probe_fingerprint, "probe-fingerprint", "", "probe mode: its certificate pin");
  flags.Int(&probe_seconds, "probe-seconds", 3, "probe mode: seconds");
  if (flags.Parse(std::vector<std::string>(argv + 1, argv + argc))) return 2;
  if (!probe_url.empty()) return ProbeMain(probe_url, probe_fingerprint, probe_seconds);

  const std::string wrapper = SessionWrapper(pellmora, cpus);
  struct RemoveWrapper {
    std::string path, pellmora;
    ~RemoveWrapper() {
      std::error_code ec;
      if (path != pellmora)
        std::filesystem::remove_all(std::filesystem::path(path).parent_path(), ec);
    }
  } remove_wrapper{wrapper, pellmora};
  auto fleet = fleetdemo::Fleet::Provision(wrapper);
  if (!fleet.ok()) {
    std::fprintf(stderr, "provision: %s\n", fleet.error().Message().c_str());
    return 1;
  }
  if (base::Error e = (*fleet)->StartCoordinator()) {
    std::fprintf(stderr, "start coordinator: %s\n", e.Message().c_str());
    return 1;
  }
  const pid_t pid = (*fleet)->coordinator_pid();
  const std::string url = (*fleet)->coordinator_url();
  h2abuse::Target target;
  target.port = static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  auto client = fleet::PinnedClient((*fleet)->coordinator_fingerprint(), 10s);
  if (!client.ok()) {
    std::fprintf(stderr, "client: %s\n", client.error().Message().c_str());
    return 1;
  }

  std::printf("coordinator %s, %u cores, load %.1f\n", pellmora.c_str(),
              std::thread::hardware_concurrency(), LoadAverage());
  // CPU-s/s: the coordinator's CPU seconds per second of attack, the attacker opening a new
  // connection as soon as one ends; ms/conn: the coordinator's CPU per connection; attacker: this
  // process's CPU seconds per second meanwhile (TLS handshakes cost both sides alike).
  std::printf("%-20s %6s %6s %8s %8s %8s %9s %8s  %s\n", "one connection", "conns", "ended",
              "end p50", "CPU-s/s", "ms/conn", "attacker", "threads", "endings");
  for (auto attack : h2abuse::kAttacks) {
    Tally tally;
    ThreadWatch watch(pid);
    const double cpu0 = CpuSeconds(pid), own0 = CpuSeconds(getpid());
    const auto start = Clock::now();
    Attack(target, {attack}, start + std::chrono::seconds(seconds), tally);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = CpuSeconds(pid) - cpu0, own = CpuSeconds(getpid()) - own0;
    const int threads = watch.Stop();
    std::string endings;
    for (const auto& [name, n] : tally.endings) endings += name + " ×" + std::to_string(n) + "  ";
    if (!tally.error.empty()) endings += "error: " + tally.error;
    std::printf("%-20s %6d %6d %6.0fms %8.2f %8.2f %9.2f %8d  %s\n",
                std::string(h2abuse::Name(attack)).c_str(), tally.connections, tally.ended,
                Percentile(tally.end_ms, 0.5), cpu / elapsed,
                1000 * cpu / std::max(1, tally.connections), own / elapsed, threads,
                endings.c_str());
    std::fflush(stdout);
    // Held connections and their answers settle before the next attack.
    std::this_thread::sleep_for(500ms);
  }

  const std::string fingerprint = (*fleet)->coordinator_fingerprint();
  {
    // The floor of the rows above: a well-behaved client that connects, asks /healthz once and
    // leaves, again as soon as it has its answer. Every new connection costs a TLS handshake.
    ThreadWatch watch(pid);
    int conns = 0, failed = 0;
    const double cpu0 = CpuSeconds(pid), own0 = CpuSeconds(getpid());
    const auto start = Clock::now();
    while (Clock::now() < start + std::chrono::seconds(seconds)) {
      auto fresh = fleet::PinnedClient(fingerprint, 10s);
      if (!fresh.ok()) {
        ++failed;
        continue;
      }
      https::Request req;
      req.url = url + "/healthz";
      auto res = (*fresh)->Do(base::Context::Background(), req);
      if (!res.ok() || res->status != 200) ++failed;
      ++conns;
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = CpuSeconds(pid) - cpu0, own = CpuSeconds(getpid()) - own0;
    const int threads = watch.Stop();
    std::printf("%-20s %6d %6d %6.0fms %8.2f %8.2f %9.2f %8d  answered ×%d  failed ×%d\n",
                "new conn per request", conns, conns, 0.0, cpu / elapsed,
                1000 * cpu / std::max(1, conns), own / elapsed, threads, conns - failed, failed);
    std::fflush(stdout);
  }
  const ProbeResult quiet = ProbeApart(url, fingerprint, 3);

  std::vector<h2abuse::Attack> mix;
  for (int i = 0; i < connections; ++i) {
    mix.push_back(h2abuse::kAttacks[static_cast<size_t>(i) % std::size(h2abuse::kAttacks)]);
  }
  Tally tally;
  ThreadWatch watch(pid);
  const double cpu0 = CpuSeconds(pid);
  const auto start = Clock::now();
  const auto until = start + std::chrono::seconds(mixed_seconds);
  std::thread attackers([&] { Attack(target, mix, until, tally); });
  // The attackers are under way before the probe starts and go on after it ends.
  std::this_thread::sleep_for(500ms);
  const ProbeResult busy = ProbeApart(url, fingerprint, std::max(1, mixed_seconds - 1));
  attackers.join();
  const double cpu =
      (CpuSeconds(pid) - cpu0) / std::chrono::duration<double>(Clock::now() - start).count();
  const int threads = watch.Stop();

  std::printf("/healthz every 20 ms   %6s %8s %8s %8s %8s\n", "asked", "p50", "p99", "worst",
              "failed");
  for (const auto& [name, r] : {std::pair{"no attack", quiet}, {"mixed attackers", busy}}) {
    std::printf("  %-20s %6d %6.1fms %6.1fms %6.1fms %8d\n", name, r.asked, r.p50, r.p99, r.worst,
                r.failed);
  }
  std::printf(
      "  mixed: %d attackers, %d connections, %.2f CPU-s/s, %d threads at most, load %.1f\n",
      connections, tally.connections, cpu, threads, LoadAverage());
  const std::string log = (*fleet)->dir() + "/coordinator.log";
  std::error_code ec;
  std::printf("  coordinator log: %ju bytes\n",
              static_cast<uintmax_t>(std::filesystem::file_size(log, ec)));
  if (base::Error e = (*fleet)->StopCoordinator()) {
    std::fprintf(stderr, "stop coordinator: %s\n", e.Message().c_str());
  }
  return 0;
}

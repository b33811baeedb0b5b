// Costs behind the launcher's polling: the guardian reads the whole process table every 20 ms,
// and the controller asks for the game's listening ports (lsof) every 300 ms and lists processes
// (ps) to find games and Steam. Prints the time of one process-table scan against the 20 ms
// budget, of one ps and one lsof run, and the parse throughput of large listings.
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "internal/client/launcher/internal.h"
#include "internal/client/launcher/process.h"

namespace {

using Clock = std::chrono::steady_clock;

// CPU time of this process (user and system), which the machine's load does not inflate.
double CpuMicros() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

double MicrosPer(Clock::duration total, int n) {
  return std::chrono::duration<double, std::micro>(total).count() / n;
}

}  // namespace

int main() {
  using namespace pellmora::launcher;

  // One process-table scan, as the guardian does every 20 ms.
  const int scans = 500;
  size_t members = 0;
  auto begin = Clock::now();
  double cpu_begin = CpuMicros();
  for (int i = 0; i < scans; ++i) {
    auto pids = ProcessGroupPIDs(::getpgrp());
    if (pids.ok()) members = pids->size();
  }
  double scan_us = MicrosPer(Clock::now() - begin, scans);
  double scan_cpu_us = (CpuMicros() - cpu_begin) / scans;
  auto listing = ProcessList();
  size_t processes = listing.ok() ? listing->size() : 0;
  std::printf(
      "process-table scan: %.1f us wall, %.1f us CPU over %zu processes (%zu in group); guardian "
      "CPU load at one scan per 20 ms: %.2f%%\n",
      scan_us, scan_cpu_us, processes, members, scan_cpu_us / 200.0);

  // The guardian's usual poll while the game root runs: its own entry only.
  const int probes = 5000;
  cpu_begin = CpuMicros();
  bool live = false;
  for (int i = 0; i < probes; ++i) live = IsLiveGroupMember(::getpid(), ::getpgrp());
  double probe_cpu_us = (CpuMicros() - cpu_begin) / probes;
  std::printf(
      "root-entry check: %.1f us CPU (live %d); guardian CPU load at one check per 20 ms: %.3f%%\n",
      probe_cpu_us, live, probe_cpu_us / 200.0);

  // ps and lsof runs, as the controller's polls make them.
  const int runs = 20;
  begin = Clock::now();
  for (int i = 0; i < runs; ++i) (void)ProcessList();
  std::printf("ps listing run: %.2f ms\n", MicrosPer(Clock::now() - begin, runs) / 1000);
  begin = Clock::now();
  for (int i = 0; i < runs; ++i)
    (void)ListeningPortsOf({static_cast<int>(::getpid())}, {10999, 10998});
  std::printf("lsof port run: %.2f ms (of the 300 ms poll)\n",
              MicrosPer(Clock::now() - begin, runs) / 1000);

  // Parsing large listings.
  std::string ps;
  for (int i = 1; i <= 20000; ++i) {
    ps += std::to_string(i) + " 1 /Applications/Some Application.app/Contents/MacOS/helper_" +
          std::to_string(i) + "\n";
  }
  const int parses = 50;
  begin = Clock::now();
  size_t parsed = 0;
  for (int i = 0; i < parses; ++i) parsed += ParsePS(ps).size();
  auto took = Clock::now() - begin;
  std::printf("ps parse: %.1f MB/s (%zu lines per listing)\n",
              ps.size() * parses / std::chrono::duration<double>(took).count() / 1e6,
              parsed / parses);

  std::string lsof;
  std::set<int> group;
  for (int p = 1; p <= 64; ++p) {
    group.insert(p);
    lsof += "p" + std::to_string(p) + "\n";
    for (int s = 0; s < 200; ++s)
      lsof += "n127.0.0.1:" + std::to_string(20000 + p * 200 + s) + "\n";
  }
  begin = Clock::now();
  size_t found = 0;
  for (int i = 0; i < parses; ++i)
    found += ParseLSOFPorts(lsof, group, {20200, 20201, 10999}).size();
  took = Clock::now() - begin;
  std::printf("lsof parse: %.1f MB/s (%zu expected ports found)\n",
              lsof.size() * parses / std::chrono::duration<double>(took).count() / 1e6,
              found / parses);
  return 0;
}

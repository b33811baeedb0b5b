// Child processes for benchmarks: started pinned to a set of cores, stopped on every way out, and
// their CPU time read from the kernel's scheduler statistics.
#ifndef PELLMORA_BENCH_PROCESSES_H_
#define PELLMORA_BENCH_PROCESSES_H_

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pellmora::bench {

// A range of cores, both ends included; empty (first < 0) means no pinning.
struct Cores {
  int first = -1;
  int last = -1;
  bool empty() const { return first < 0; }
  std::string ToString() const;
};

// The relay under test (and any relay it is compared with) and the load that drives it get
// separate halves of a machine with 8 or more cores: 0-3 and 4-7. Smaller machines pin nothing.
Cores RelayCores();
Cores LoadCores();

// Pins the calling thread, and so every thread and process it starts later, to cores. False
// when the system refuses.
bool PinTo(Cores cores);

// CPU seconds (user and system) the live threads of a process have used, to the nanosecond.
double CpuSeconds(pid_t pid);

// The ids of a process's live threads, and the CPU seconds those of them still alive have used
// (to the nanosecond): a diff of Threads around a call that starts threads names them.
std::vector<pid_t> Threads(pid_t pid);
double CpuSeconds(pid_t pid, const std::vector<pid_t>& threads);

// Voluntary context switches of the live threads of a process: how often its threads went to
// sleep, and so how often something had to wake them.
uint64_t Wakeups(pid_t pid);

// Counts the system calls of a process's threads over the windows the caller opens, with perf
// counting the raw_syscalls:sys_enter tracepoint per thread. The threads are those the process
// has when Attach runs.
class SyscallCounter {
 public:
  // Starts perf on pid with nothing counted yet; nullptr, with why in *why, when perf is missing
  // or refuses here.
  static std::unique_ptr<SyscallCounter> Attach(pid_t pid, std::string* why);
  // Stops perf when Finish did not.
  ~SyscallCounter();
  SyscallCounter(const SyscallCounter&) = delete;
  SyscallCounter& operator=(const SyscallCounter&) = delete;

  // Opens and closes a window; each returns once perf has done it (false when it did not within
  // seconds). The first Enable waits for perf to attach.
  bool Enable();
  bool Disable();
  // Stops perf and returns the system calls over the windows; nullopt when perf gave no count.
  std::optional<uint64_t> Finish();

 private:
  SyscallCounter() = default;
  bool Command(const char* cmd);

  std::filesystem::path dir_;
  pid_t perf_ = -1;
  int control_fd_ = -1, ack_fd_ = -1;
};

// Starts argv[0] (looked up in PATH) pinned to cores, with its standard output and error going
// to out_fd (or /dev/null when out_fd < 0). The child dies with the thread that started it, so
// it cannot outlive the benchmark. Returns -1 when it cannot be started.
pid_t Spawn(const std::vector<std::string>& argv, Cores cores, int out_fd);

// Ends a child started by Spawn: SIGTERM, up to a second to exit, then SIGKILL; reaps it.
void Stop(pid_t pid);

// The system's load averages over 1, 5 and 15 minutes, as the kernel shows them.
std::string LoadAverage();

// Whether an executable of that name is in PATH.
bool OnPath(const std::string& name);

}  // namespace pellmora::bench

#endif  // PELLMORA_BENCH_PROCESSES_H_

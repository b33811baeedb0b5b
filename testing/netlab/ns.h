// Anonymous Linux namespaces for end-to-end tests: a holder process that owns a network, mount and
// PID namespace (with /proc remounted and optionally a private /etc/hosts), and commands started
// inside such namespaces with their signals passed on.
//
// Nothing is named in the machine: the namespaces die with their holder, and the holder ends when
// the Namespaces object is destroyed or its owning process dies for any reason (its lifeline is a
// pipe whose only writer is the owner). Everything still running inside is then killed by the
// kernel, since the holder is the PID namespace's first process.
#ifndef PELLMORA_TESTING_NETLAB_NS_H_
#define PELLMORA_TESTING_NETLAB_NS_H_

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace pellmora::netlab {

// Which namespaces of a holder a command joins.
enum NsSet : int {
  kNoNamespaces = 0,
  kNetwork = 1,
  kMount = 2,
  kPids = 4,
  kAll = kNetwork | kMount | kPids,
};

// A started command. Not thread-safe. The destructor kills the command (SIGKILL) when it still
// runs and reaps it.
class Process {
 public:
  Process() = default;
  explicit Process(pid_t pid) : pid_(pid) {}
  Process(Process&& o) noexcept : pid_(o.pid_), status_(o.status_) { o.pid_ = -1; }
  Process& operator=(Process&& o) noexcept;
  ~Process();

  // Sends sig; the starter passes it on to the command.
  void Signal(int sig) const;
  // The exit code (128 + signal number when a signal ended it), waiting at most timeout; on
  // time-out the command is killed and the wait fails.
  base::Result<int> Wait(std::chrono::milliseconds timeout);
  // Whether the command has ended (reaps it then); the code is kept for Wait.
  bool Exited();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int status_ = -1;  // exit code once reaped
};

// How to start a command.
struct SpawnPlan {
  std::vector<std::string> argv;  // argv[0] is searched in PATH unless it holds a "/"
  std::vector<std::string> env;   // the whole environment, "NAME=value"
  std::string dir;                // working directory; empty: "/"
  std::string stdout_path;        // appended to; empty: inherited
  std::string stderr_path;        // appended to; empty: inherited (stdout_path when "=stdout")
  std::string stdin_path;         // empty: /dev/null
};

// Starts plan in the namespaces `set` of the process holder (any pid; ignored for
// kNoNamespaces). The returned process is an outside starter that joins the namespaces, starts the
// command as its child, passes SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1 and SIGUSR2 on to it and
// exits like it did. Safe to call from any thread of a multithreaded program (the starter does
// only system calls between fork and exec).
base::Result<Process> Spawn(pid_t holder, int set, const SpawnPlan& plan);

// Joins the namespaces and runs argv there as a child of this process, passing signals on; returns
// the code to exit with. For a single-threaded program (a shell helper).
int RunInside(pid_t holder, int set, const SpawnPlan& plan);

// One set of namespaces. Not thread-safe.
class Namespaces {
 public:
  // Makes a network, mount and PID namespace held by a new process; with hosts_file, that file is
  // bind-mounted on /etc/hosts inside. The loopback device stays down (addresses come later).
  // Fails (with ErrNoNamespaces in the chain) where namespaces cannot be made here.
  static base::Result<std::unique_ptr<Namespaces>> Make(const std::string& hosts_file = {});
  // Ends the holder and with it everything inside; waits for it (bounded).
  ~Namespaces();
  Namespaces(const Namespaces&) = delete;
  Namespaces& operator=(const Namespaces&) = delete;

  // The holder's pid as this process sees it ("nsenter -t <pid>" also works).
  pid_t holder() const { return holder_; }
  // Runs fn on a new thread that has joined the network namespace, and waits for it. Sockets made
  // there stay in the namespace; threads started there inherit it (so do not let fn start
  // process-wide pools that later serve callers outside).
  base::Error InNetwork(const std::function<void()>& fn) const;
  // Local UDP or TCP listening ports ("udp" or "tcp") of the namespace, read from its /proc.
  base::Result<std::vector<std::pair<std::string, uint16_t>>> Bound(const std::string& proto) const;

 private:
  Namespaces() = default;
  pid_t starter_ = -1;  // outside process that made the namespaces; exits with the holder
  pid_t holder_ = -1;
  int lifeline_ = -1;
};

// A UDP port held on one side while the object lives (to see what a program does when its port is
// taken). Binds the loopback address only, or every address.
class HeldUdpPort {
 public:
  HeldUdpPort(const Namespaces& side, uint16_t port, bool loopback_only);
  ~HeldUdpPort();
  HeldUdpPort(const HeldUdpPort&) = delete;
  HeldUdpPort& operator=(const HeldUdpPort&) = delete;

  bool bound() const { return bound_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// "namespaces cannot be made here": found with base::Is when a test must skip.
extern const base::Error ErrNoNamespaces;

}  // namespace pellmora::netlab

#endif  // PELLMORA_TESTING_NETLAB_NS_H_

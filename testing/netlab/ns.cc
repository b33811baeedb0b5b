/*
 * Starts commands inside the network, mount and PID namespaces of a holder process, and creates
 * such holders. For a command, Prepare opens files and builds strings first; then Starter, in a
 * forked child or in the calling process itself, joins the namespaces, forks the command, relays
 * signals and ends with the command's status, which Process turns into an exit code. For a holder,
 * Make forks a starter that unshares and forks again; setup results travel back through pipes as
 * Report structs. The holder then blocks on a lifeline pipe until its writer closes, which is how
 * the Namespaces destructor ends it.
 */
#include "testing/netlab/ns.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/base/files.h"

namespace pellmora::netlab {

const base::Error ErrNoNamespaces = base::NewError("namespaces cannot be made here");

namespace {

using namespace std::chrono_literals;

constexpr int kForwarded[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};

// The starter's child, read by its signal handler.
volatile pid_t g_child = -1;

void PassOn(int sig) {
  // Runs as a signal handler, so it does no more than one system call. The check matters because
  // kill with pid -1 would signal every process this one may signal.
  if (g_child > 0) kill(g_child, sig);
}

// Everything the starter needs, made before fork so that it only makes system calls after.
struct Prepared {
  std::string path;
  std::vector<std::string> argv_store, env_store;
  std::vector<char*> argv, envp;
  std::vector<std::pair<int, int>> ns_fds;  // (fd, CLONE_NEW* type), joined in this order
  int in = -1, out = -1, err = -1;
  std::string dir;

  // Also covers the early error returns of Prepare, which leave some descriptors open and others
  // still -1. In Spawn it closes the parent's copies once the child has its own.
  ~Prepared() {
    for (auto [fd, type] : ns_fds) close(fd);
    for (int fd : {in, out, err}) {
      if (fd >= 0) close(fd);
    }
  }
};

void WriteAll(int fd, const char* text) {
  size_t n = std::strlen(text);
  while (n > 0) {
    ssize_t w = write(fd, text, n);
    if (w <= 0) return;
    text += w;
    n -= static_cast<size_t>(w);
  }
}

// The last PATH entry in env wins over earlier ones and over the built-in list, and an empty
// element means the current directory. Files are checked before the namespaces are joined, so in
// the caller's view of the file system. A name that is not found comes back unchanged, which
// leaves the failure for execve to report.
std::string Lookup(const std::string& name, const std::vector<std::string>& env) {
  if (name.find('/') != std::string::npos) return name;
  std::string path = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  for (const std::string& e : env) {
    if (e.rfind("PATH=", 0) == 0) path = e.substr(5);
  }
  std::stringstream parts(path);
  for (std::string dir; std::getline(parts, dir, ':');) {
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return name;
}

int OpenStd(const std::string& path, int flags) {
  return open(path.c_str(), flags | O_CLOEXEC, 0600);
}

base::Result<std::unique_ptr<Prepared>> Prepare(pid_t holder, int set, const SpawnPlan& plan) {
  if (plan.argv.empty()) return base::NewError("spawn: no command");
  auto p = std::make_unique<Prepared>();
  p->path = Lookup(plan.argv[0], plan.env);
  p->argv_store = plan.argv;
  p->env_store = plan.env;
  // The pointers refer to the strings in argv_store and env_store, so neither vector may change
  // after this. Both arrays end in a null pointer, as execve requires.
  for (std::string& a : p->argv_store) p->argv.push_back(a.data());
  p->argv.push_back(nullptr);
  for (std::string& e : p->env_store) p->envp.push_back(e.data());
  p->envp.push_back(nullptr);
  p->dir = plan.dir.empty() ? "/" : plan.dir;
  // Opened here, so the order of joining does not matter for finding them.
  const std::pair<int, const char*> kinds[] = {{kNetwork, "net"}, {kPids, "pid"}, {kMount, "mnt"}};
  const int types[] = {CLONE_NEWNET, CLONE_NEWPID, CLONE_NEWNS};
  for (int i = 0; i < 3; ++i) {
    // kinds and types run in parallel. With set = 5 (kNetwork | kPids), the net and pid files are
    // opened and mnt is skipped.
    if (!(set & kinds[i].first)) continue;
    std::string path = "/proc/" + std::to_string(holder) + "/ns/" + kinds[i].second;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::PathErrorOf("open", path, errno);
    p->ns_fds.emplace_back(fd, types[i]);
  }
  // The standard streams are opened before joining too, so their paths refer to the caller's file
  // system and a failure reaches the caller as an error instead of a message from the child.
  p->in = OpenStd(plan.stdin_path.empty() ? "/dev/null" : plan.stdin_path, O_RDONLY);
  if (p->in < 0) return base::PathErrorOf("open", plan.stdin_path, errno);
  if (!plan.stdout_path.empty()) {
    p->out = OpenStd(plan.stdout_path, O_WRONLY | O_CREAT | O_APPEND);
    if (p->out < 0) return base::PathErrorOf("open", plan.stdout_path, errno);
  }
  if (plan.stderr_path == "=stdout") {
    // A duplicate shares one open file with stdout, so both streams append to the same place. With
    // stdout inherited, err stays -1 and stderr is inherited as well.
    p->err = p->out >= 0 ? dup(p->out) : -1;
  } else if (!plan.stderr_path.empty()) {
    p->err = OpenStd(plan.stderr_path, O_WRONLY | O_CREAT | O_APPEND);
    if (p->err < 0) return base::PathErrorOf("open", plan.stderr_path, errno);
  }
  return p;
}

// The starter: joins the namespaces, starts the command, passes signals on and ends like the
// command did. Only system calls from here on (it may run in a fork of a threaded program).
[[noreturn]] void Starter(const Prepared& p) {
  // dup2 clears close-on-exec on the copies, so they survive execve. This comes first so that the
  // messages below reach the planned stderr.
  if (p.in >= 0) dup2(p.in, 0);
  if (p.out >= 0) dup2(p.out, 1);
  if (p.err >= 0) dup2(p.err, 2);
  for (auto [fd, type] : p.ns_fds) {
    // Joining a PID namespace affects later children only, not the caller. The starter therefore
    // keeps its outside pid, and the command has to be forked after this loop.
    if (setns(fd, type) != 0) {
      WriteAll(2, "netlab: cannot join namespace: ");
      WriteAll(2, strerror(errno));
      WriteAll(2, "\n");
      _exit(126);
    }
  }
  close_range(3, ~0U, 0);
  // Done after the joins, so the directory is looked up in the joined mount namespace.
  if (chdir(p.dir.c_str()) != 0) {
    WriteAll(2, "netlab: cannot enter working directory\n");
    _exit(126);
  }
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // Signals stay blocked until g_child is set. One that arrives around the fork remains pending
  // and is then passed on, where an earlier delivery would find g_child at -1 and be lost.
  sigprocmask(SIG_SETMASK, &all, nullptr);
  struct sigaction pass {};
  pass.sa_handler = PassOn;
  sigfillset(&pass.sa_mask);
  for (int sig : kForwarded) sigaction(sig, &pass, nullptr);
  pid_t child = fork();
  if (child == 0) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // Default actions must be back before unblocking, or a signal would run PassOn in the child
    // and vanish. The unblocking is needed because execve keeps the signal mask.
    for (int sig : kForwarded) sigaction(sig, &dfl, nullptr);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(p.path.c_str(), p.argv.data(), p.envp.data());
    WriteAll(2, "netlab: cannot run ");
    WriteAll(2, p.path.c_str());
    WriteAll(2, ": ");
    WriteAll(2, strerror(errno));
    WriteAll(2, "\n");
    _exit(127);
  }
  if (child < 0) _exit(126);
  g_child = child;
  sigprocmask(SIG_SETMASK, &none, nullptr);
  int status = 0;
  // The handlers are installed without SA_RESTART, so each forwarded signal can interrupt this
  // wait.
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // Ends by the same signal, so that the parent sees a signal death too. For SIGTERM (15), CodeOf
  // in the parent then gives 128 + 15 = 143; the _exit yields the same number if the signal did
  // not end this process.
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(sig, &dfl, nullptr);
    kill(getpid(), sig);
    _exit(128 + sig);
  }
  _exit(WEXITSTATUS(status));
}

int CodeOf(int status) {
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

// Closes every descriptor from 3 up except keep (sorted, distinct).
void CloseAllBut(std::initializer_list<int> keep) {
  // With keep = {3, 6}, nothing lies before 3, then 4 to 5 are closed, then 7 and up. An unsorted
  // list would close a descriptor that is meant to stay.
  unsigned from = 3;
  for (int k : keep) {
    if (static_cast<unsigned>(k) > from) close_range(from, static_cast<unsigned>(k) - 1, 0);
    from = static_cast<unsigned>(k) + 1;
  }
  close_range(from, ~0U, 0);
}

// What the namespace starter reports: the holder's pid, or -1 with the failing step and errno.
struct Report {
  // Filled in by the starter from fork's result, since the holder would see itself as pid 1.
  pid_t holder = -1;
  int step = 0;
  int err = 0;
};

// Indexed by Report::step, so the order must match the step numbers set in Make.
const char* const kSteps[] = {"",    "unshare", "private mounts", "mount /proc", "bind /etc/hosts",
                              "fork"};

}  // namespace

// Ends and reaps the command held so far before taking over the other one. The source gets pid -1,
// so two objects never wait for the same child.
Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    this->~Process();
    pid_ = o.pid_;
    status_ = o.status_;
    o.pid_ = -1;
  }
  return *this;
}

Process::~Process() {
  // A status of 0 or more means the child was reaped. Its pid may then belong to another process,
  // so it must not be signalled or waited for again.
  if (pid_ > 0 && status_ < 0) {
    kill(pid_, SIGKILL);
    int st = 0;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
}

void Process::Signal(int sig) const {
  if (pid_ > 0 && status_ < 0) kill(pid_, sig);
}

bool Process::Exited() {
  if (pid_ <= 0) return true;
  if (status_ >= 0) return true;
  int st = 0;
  if (waitpid(pid_, &st, WNOHANG) == pid_) {
    // A child can be reaped only once, so the code is stored for later calls. CodeOf never gives a
    // negative number, which keeps -1 free to mean "not reaped".
    status_ = CodeOf(st);
    return true;
  }
  return false;
}

base::Result<int> Process::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return base::NewError("no process");
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Polls every 5 ms and looks at the process before the clock, so a zero timeout still returns
  // the code of a command that has already ended.
  while (!Exited()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      int st = 0;
      waitpid(pid_, &st, 0);
      // Storing the code keeps the destructor from signalling and waiting again, and a later Wait
      // returns it at once.
      status_ = CodeOf(st);
      return base::Errorf("process %d did not exit within %d ms", static_cast<int64_t>(pid_),
                          static_cast<int64_t>(timeout.count()));
    }
    std::this_thread::sleep_for(5ms);
  }
  return status_;
}

base::Result<Process> Spawn(pid_t holder, int set, const SpawnPlan& plan) {
  auto p = Prepare(holder, set, plan);
  if (!p.ok()) return p.error();
  pid_t pid = fork();
  if (pid < 0) return base::Errorf("fork: %v", base::ErrnoText(errno));
  // Starter never returns, so the child cannot run on into the caller's code.
  if (pid == 0) Starter(**p);
  return Process(pid);
}

// No fork here: the calling process itself becomes the starter and ends with the command's status.
// The return is reached only when Prepare fails.
int RunInside(pid_t holder, int set, const SpawnPlan& plan) {
  auto p = Prepare(holder, set, plan);
  if (!p.ok()) {
    std::fprintf(stderr, "netlab: %s\n", p.error().Message().c_str());
    return 126;
  }
  Starter(**p);
}

base::Result<std::unique_ptr<Namespaces>> Namespaces::Make(const std::string& hosts_file) {
  int life[2], report[2];
  if (pipe2(life, O_CLOEXEC) != 0) return base::Errorf("pipe: %v", base::ErrnoText(errno));
  if (pipe2(report, O_CLOEXEC) != 0) {
    close(life[0]);
    close(life[1]);
    return base::Errorf("pipe: %v", base::ErrnoText(errno));
  }
  const char* hosts = hosts_file.empty() ? nullptr : hosts_file.c_str();
  pid_t starter = fork();
  if (starter == 0) {
    // Only system calls from here on.
    const int keep_a = std::min(life[0], report[1]), keep_b = std::max(life[0], report[1]);
    // Drops the child's copy of the lifeline's write end; with it open, the holder would never see
    // end of file when the owner goes away.
    CloseAllBut({keep_a, keep_b});
    Report r;
    if (unshare(CLONE_NEWNET | CLONE_NEWNS | CLONE_NEWPID) != 0) {
      r.step = 1;
      r.err = errno;
      (void)!write(report[1], &r, sizeof r);
      _exit(1);
    }
    int inner[2];
    if (pipe(inner) != 0) _exit(1);
    // unshare moves only later children into the new PID namespace, so this first child becomes
    // its pid 1 and the starter stays outside.
    pid_t holder = fork();
    if (holder == 0) {
      close(inner[0]);
      Report h;
      // Must come before the other mounts, which could otherwise propagate to the machine's own
      // mount namespace. The /proc mount then has to be made by this process, because procfs shows
      // the PID namespace of whoever mounts it.
      if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        h.step = 2;
      } else if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        h.step = 3;
      } else if (hosts && mount(hosts, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
        h.step = 4;
      }
      h.err = h.step ? errno : 0;
      (void)!write(inner[1], &h, sizeof h);
      close(inner[1]);
      if (h.step) _exit(1);
      // Orphans inside are reaped by the kernel, so stand-ins never linger as zombies.
      signal(SIGCHLD, SIG_IGN);
      char b;
      // Blocks until the last write end closes, which the kernel also does when the owner is
      // killed.
      for (;;) {
        ssize_t n = read(life[0], &b, 1);
        if (n == 0 || (n < 0 && errno != EINTR)) break;
      }
      _exit(0);
    }
    // Without this close, the read below would hang if the holder died before reporting.
    close(inner[1]);
    if (holder < 0) {
      r.step = 5;
      r.err = errno;
    } else {
      Report h;
      if (read(inner[0], &h, sizeof h) != sizeof h) h.step = 5;
      r = h;
      r.holder = h.step ? -1 : holder;
    }
    (void)!write(report[1], &r, sizeof r);
    close(report[1]);
    int st = 0;
    if (holder > 0) {
      while (waitpid(holder, &st, 0) < 0 && errno == EINTR) {
      }
    }
    _exit(0);
  }
  // The parent drops its copy of the write end so that its read sees end of file if the starter
  // exits without a report, as it does when the inner pipe fails.
  close(life[0]);
  close(report[1]);
  if (starter < 0) {
    close(life[1]);
    close(report[0]);
    return base::Errorf("fork: %v", base::ErrnoText(errno));
  }
  Report r;
  ssize_t n;
  do {
    n = read(report[0], &r, sizeof r);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  std::unique_ptr<Namespaces> ns(new Namespaces());
  // Set before the report is checked, so that on failure the destructor closes the lifeline and
  // reaps the starter.
  ns->starter_ = starter;
  ns->lifeline_ = life[1];
  if (n != sizeof r || r.holder <= 0) {
    const char* step = r.step > 0 && r.step < 6 ? kSteps[r.step] : "start";
    return base::Errorf("%w: %v: %v", ErrNoNamespaces, step, base::ErrnoText(r.err));
  }
  ns->holder_ = r.holder;
  return ns;
}

Namespaces::~Namespaces() {
  // Closing the lifeline ends the holder's read loop; the holder exits, the starter's waitpid
  // returns, and the starter exits as well. The order matters, since waiting first would run into
  // the 5 s limit.
  if (lifeline_ >= 0) close(lifeline_);
  if (starter_ > 0) {
    Process starter(starter_);
    if (!starter.Wait(5s).ok() && holder_ > 0) kill(holder_, SIGKILL);
  }
}

base::Error Namespaces::InNetwork(const std::function<void()>& fn) const {
  const std::string path = "/proc/" + std::to_string(holder_) + "/ns/net";
  base::Error err;
  // setns changes the network namespace of the calling thread alone. A thread that ends afterwards
  // leaves the caller where it was, and the join keeps the captured references valid.
  std::thread t([&] {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      err = base::PathErrorOf("open", path, errno);
      return;
    }
    int rc = setns(fd, CLONE_NEWNET);
    // Saved before close, which may overwrite errno.
    int e = errno;
    close(fd);
    if (rc != 0) {
      err = base::Errorf("join network namespace: %v", base::ErrnoText(e));
      return;
    }
    fn();
  });
  t.join();
  return err;
}

// The socket belongs to the namespace it was created in, so it stays there after the helper thread
// ends. If joining or creating it fails, fd_ stays -1 and bound_ false.
HeldUdpPort::HeldUdpPort(const Namespaces& side, uint16_t port, bool loopback_only) {
  (void)side.InNetwork([&] {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    // Otherwise the zeroed address means every local address.
    if (loopback_only) a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  });
}

HeldUdpPort::~HeldUdpPort() {
  if (fd_ >= 0) close(fd_);
}

base::Result<std::vector<std::pair<std::string, uint16_t>>> Namespaces::Bound(
    const std::string& proto) const {
  const std::string path = "/proc/" + std::to_string(holder_) + "/net/" + proto;
  auto text = base::ReadFileUpTo(path, 4 << 20);
  if (!text.ok()) return text.error();
  std::vector<std::pair<std::string, uint16_t>> out;
  std::istringstream lines(*text);
  std::string line;
  std::getline(lines, line);  // header
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state;
    f >> slot >> local >> remote >> state;
    auto colon = local.find(':');
    if (colon == std::string::npos) continue;
    if (proto == "tcp" && state != "0A") continue;  // listening sockets only
    // For "0100007F:1F90" on a little-endian machine, the word 0x0100007F read from its low byte
    // up gives 127.0.0.1. The port is printed in host order, so 0x1F90 is 8080 without swapping.
    uint32_t a = static_cast<uint32_t>(std::strtoul(local.substr(0, colon).c_str(), nullptr, 16));
    auto port = static_cast<uint16_t>(std::strtoul(local.substr(colon + 1).c_str(), nullptr, 16));
    // The kernel prints the address as a native-order word of network-order bytes.
    char ip[16];
    std::snprintf(ip, sizeof ip, "%u.%u.%u.%u", a & 0xff, (a >> 8) & 0xff, (a >> 16) & 0xff,
                  a >> 24);
    out.emplace_back(ip, port);
  }
  return out;
}

}  // namespace pellmora::netlab

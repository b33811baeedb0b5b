// ownpids: runs a test program in a PID namespace of its own with /proc mounted for it, so every
// process list the test makes (the product's check through the stand-in ps included) shows the
// test's own processes only, never another suite's game on the same machine.
//
//   ownpids PROGRAM [ARGS...]
//
// As root the namespaces are made directly; otherwise inside a user namespace that maps the
// caller's own user and group, so the test keeps its identity. Where neither can be made the
// program runs in the machine's view, after one line on standard error saying why.
//
// The namespace's first process reaps orphans (so an ended game never lingers as a zombie in a
// list) and ends with the program; the kernel then kills whatever the test left running. Exits
// like the program did; SIGINT, SIGTERM, SIGHUP and SIGQUIT are passed on to it.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr int kForwarded[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

volatile pid_t g_child = -1;

void PassOn(int sig) {
  if (g_child > 0) kill(g_child, sig);
}

void Forward(void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  for (int sig : kForwarded) sigaction(sig, &sa, nullptr);
}

bool WriteFile(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// Makes the PID namespace of the next child (the mount namespace is the child's own, so this
// process keeps the machine's /proc). False with the reason in why when none could be made; exits
// when a user namespace was made but its identity cannot be kept.
bool Unshare(std::string* why) {
  if (unshare(CLONE_NEWPID) == 0) return true;
  const int plain = errno;
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) {
    *why = std::string("unshare: ") + std::strerror(plain) +
           "; with a user namespace: " + std::strerror(errno);
    return false;
  }
  if (!WriteFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") ||
      !WriteFile("/proc/self/setgroups", "deny") ||
      !WriteFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n")) {
    std::fprintf(stderr, "ownpids: user namespace mapping: %s\n", std::strerror(errno));
    _exit(125);
  }
  return true;
}

// The exit code for a wait status: the program's code, or 128 plus the signal that ended it.
int CodeOf(int status) {
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

// The namespace's first process: mounts /proc in a mount namespace of its own, starts the program,
// reaps every process that ends below it, and reports the program's wait status on report.
[[noreturn]] void First(char** argv, int lifeline, int report) {
  // Ends with the launcher, and with it everything inside; the lifeline's writer is the
  // launcher, so a hang-up means it ended before the death signal was set.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  pollfd p{lifeline, POLLIN, 0};
  if (poll(&p, 1, 0) != 0) _exit(125);
  int status = 0;
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    status = -errno;
    (void)!write(report, &status, sizeof status);
    _exit(125);
  }
  Forward(PassOn);
  const pid_t program = fork();
  if (program == 0) {
    close(report);
    Forward(SIG_DFL);
    execvp(argv[0], argv);
    std::fprintf(stderr, "ownpids: cannot run %s: %s\n", argv[0], std::strerror(errno));
    _exit(127);
  }
  if (program < 0) _exit(125);
  g_child = program;
  for (;;) {
    const pid_t ended = wait(&status);
    if (ended == program) break;
    if (ended < 0 && errno != EINTR) _exit(125);
  }
  (void)!write(report, &status, sizeof status);
  _exit(CodeOf(status));
}

// Runs argv as the namespace's first process's child; the code to exit with.
int Run(char** argv) {
  int life[2], report[2];
  if (pipe2(life, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "ownpids: pipe: %s\n", std::strerror(errno));
    return 125;
  }
  Forward(PassOn);
  const pid_t first = fork();
  if (first == 0) {
    close(life[1]);
    close(report[0]);
    First(argv, life[0], report[1]);
  }
  close(life[0]);
  close(report[1]);
  if (first < 0) {
    std::fprintf(stderr, "ownpids: fork: %s\n", std::strerror(errno));
    return 125;
  }
  g_child = first;
  int status = 0;
  ssize_t n;
  do {
    n = read(report[0], &status, sizeof status);
  } while (n < 0 && errno == EINTR);
  int first_status = 0;
  while (waitpid(first, &first_status, 0) < 0 && errno == EINTR) {
  }
  if (n != sizeof status) return CodeOf(first_status) == 0 ? 125 : CodeOf(first_status);
  if (status < 0) {
    std::fprintf(stderr, "ownpids: a /proc of its own: %s\n", std::strerror(-status));
    return 125;
  }
  if (WIFSIGNALED(status)) {
    // Ends the way the program did, so the runner reports the signal.
    const int sig = WTERMSIG(status);
    signal(sig, SIG_DFL);
    kill(getpid(), sig);
  }
  return CodeOf(status);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: ownpids PROGRAM [ARGS...]\n");
    return 2;
  }
  std::string why;
  if (!Unshare(&why)) {
    std::fprintf(stderr,
                 "ownpids: no PID namespace of its own (%s): %s sees every process of this "
                 "machine\n",
                 why.c_str(), argv[1]);
    execvp(argv[1], argv + 1);
    std::fprintf(stderr, "ownpids: cannot run %s: %s\n", argv[1], std::strerror(errno));
    return 127;
  }
  // No thread can be made after the unshare (it would belong to the new namespace), and the leak
  // checker's exit makes one: end without it.
  _exit(Run(argv + 1));
}

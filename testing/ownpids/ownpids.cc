// ownpids: runs a test program in a PID namespace of its own with /proc mounted for it, so every
// process list the test makes (the product's check through the stand-in ps included) shows the
// test's own processes only, never another suite's game on the same machine.
//
//   ownpids PROGRAM [ARGS...]
//
// As root the namespaces are made directly; otherwise inside a user namespace that maps the
// caller's own user and group, so the test keeps its identity. Where neither works the program
// runs in the machine's view, after one line on standard error saying why.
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
#include <sys/syscall.h>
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

bool WriteFile(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// The exit code for a wait status: the program's code, or 128 plus the signal that ended it.
int CodeOf(int status) {
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

// How the namespace's first process set itself up: step 0 when it starts the program.
struct Setup {
  int step = 0;
  int err = 0;
};

const char* const kSteps[] = {"", "user namespace mapping", "private mounts", "mount /proc"};

// The namespace's first process: keeps the caller's ids in a user namespace of its own (when
// user), mounts /proc, starts the program, reaps every process that ends below it, and reports
// its setup and then the program's wait status on report.
[[noreturn]] void First(char** argv, bool user, uid_t uid, gid_t gid, int lifeline, int report) {
  // Ends with the launcher, and with it everything inside; the lifeline's writer is the
  // launcher, so a hang-up means it ended before the death signal was set.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  pollfd p{lifeline, POLLIN, 0};
  if (poll(&p, 1, 0) != 0) _exit(125);
  Setup setup;
  if (user &&
      (!WriteFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") ||
       !WriteFile("/proc/self/setgroups", "deny") ||
       !WriteFile("/proc/self/gid_map",
                  std::to_string(gid) + " " + std::to_string(gid) + " 1\n"))) {
    setup.step = 1;
  } else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    setup.step = 2;
  } else if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    setup.step = 3;
  }
  setup.err = setup.step ? errno : 0;
  (void)!write(report, &setup, sizeof setup);
  if (setup.step) _exit(125);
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
  int status = 0;
  for (;;) {
    const pid_t ended = wait(&status);
    if (ended == program) break;
    if (ended < 0 && errno != EINTR) _exit(125);
  }
  (void)!write(report, &status, sizeof status);
  _exit(CodeOf(status));
}

// Starts the first process of new PID and mount namespaces (this process keeps its own, so it can
// still run the program itself when they fail), in a user namespace of its own where the plain
// ones are refused; its pid, or -1 with why. life and report are pipes: the child keeps their read
// and write ends.
pid_t StartFirst(char** argv, const int life[2], const int report[2], std::string* why) {
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  for (bool user : {false, true}) {
    const long flags = CLONE_NEWPID | CLONE_NEWNS | (user ? CLONE_NEWUSER : 0) | SIGCHLD;
    // A fork into new namespaces.
    const long pid = syscall(SYS_clone, flags, nullptr, nullptr, nullptr, nullptr);
    if (pid == 0) {
      close(life[1]);
      close(report[0]);
      First(argv, user, uid, gid, life[0], report[1]);
    }
    if (pid > 0) return static_cast<pid_t>(pid);
    *why +=
        std::string(user ? "; with a user namespace: " : "new namespaces: ") + std::strerror(errno);
  }
  return -1;
}

// Runs the program in this process's own namespaces, saying why first.
[[noreturn]] void RunShared(char** argv, const std::string& why) {
  std::fprintf(stderr,
               "ownpids: no PID namespace of its own (%s): %s sees every process of this machine\n",
               why.c_str(), argv[0]);
  execvp(argv[0], argv);
  std::fprintf(stderr, "ownpids: cannot run %s: %s\n", argv[0], std::strerror(errno));
  _exit(127);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: ownpids PROGRAM [ARGS...]\n");
    return 2;
  }
  char** program = argv + 1;
  int life[2], report[2];
  if (pipe2(life, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0) {
    RunShared(program, std::string("pipe: ") + std::strerror(errno));
  }
  Forward(PassOn);
  std::string why;
  const pid_t first = StartFirst(program, life, report, &why);
  close(life[0]);
  close(report[1]);
  if (first < 0) RunShared(program, why);
  g_child = first;

  Setup setup;
  ssize_t n;
  do {
    n = read(report[0], &setup, sizeof setup);
  } while (n < 0 && errno == EINTR);
  if (n != sizeof setup || setup.step != 0) {
    g_child = -1;
    while (waitpid(first, nullptr, 0) < 0 && errno == EINTR) {
    }
    Forward(SIG_DFL);
    RunShared(program, n != sizeof setup
                           ? std::string("the namespace's first process ended")
                           : std::string(kSteps[setup.step]) + ": " + std::strerror(setup.err));
  }
  int status = 0;
  do {
    n = read(report[0], &status, sizeof status);
  } while (n < 0 && errno == EINTR);
  int first_status = 0;
  while (waitpid(first, &first_status, 0) < 0 && errno == EINTR) {
  }
  if (n != sizeof status) return CodeOf(first_status) == 0 ? 125 : CodeOf(first_status);
  if (WIFSIGNALED(status)) {
    // Ends the way the program did, so the runner reports the signal.
    const int sig = WTERMSIG(status);
    signal(sig, SIG_DFL);
    kill(getpid(), sig);
  }
  return CodeOf(status);
}

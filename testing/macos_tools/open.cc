// A Linux stand-in for macOS "open" as the launcher uses it: "open -g -a Steam" and
// "open -g steam://open/main" start the stand-in Steam in the background and return at once.
//
// For tests, PELLMORA_FAKEOPEN_FAIL=app makes the "-a" form fail and =all makes both fail;
// PELLMORA_FAKEOPEN_DELAY_MS delays the appearance of the Steam process.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char* Env(const char* key) {
  const char* v = std::getenv(key);
  return v != nullptr ? v : "";
}

int StartSteam() {
  long delay_ms = std::strtol(Env("PELLMORA_FAKEOPEN_DELAY_MS"), nullptr, 10);
  pid_t child = fork();
  if (child < 0) {
    std::perror("open: fork");
    return 1;
  }
  if (child == 0) {
    // Detach like a launched application: own session, no terminal, parent may exit.
    setsid();
    if (fork() != 0) _exit(0);
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      dup2(null_fd, 0);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
      if (null_fd > 2) close(null_fd);
    }
    if (delay_ms > 0) usleep(static_cast<useconds_t>(delay_ms) * 1000);
    const char* path = PELLMORA_FAKESTEAM_PATH;
    char* const args[] = {const_cast<char*>(path), nullptr};
    execv(path, args);
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string fail = Env("PELLMORA_FAKEOPEN_FAIL");
  if (argc == 4 && std::strcmp(argv[1], "-g") == 0 && std::strcmp(argv[2], "-a") == 0 &&
      std::strcmp(argv[3], "Steam") == 0) {
    if (fail == "app" || fail == "all") {
      std::fprintf(stderr, "Unable to find application named 'Steam'\n");
      return 1;
    }
    return StartSteam();
  }
  if (argc == 3 && std::strcmp(argv[1], "-g") == 0 &&
      std::strcmp(argv[2], "steam://open/main") == 0) {
    if (fail == "all") {
      std::fprintf(stderr, "No application knows how to open URL steam://open/main\n");
      return 1;
    }
    return StartSteam();
  }
  std::fprintf(stderr, "usage: open -g -a Steam | open -g steam://open/main\n");
  return 1;
}

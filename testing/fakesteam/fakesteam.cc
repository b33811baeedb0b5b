// Stand-in Steam client: stays listed as ".../steam" until SIGTERM, SIGINT or its lifetime ends
// (PELLMORA_FAKESTEAM_LIFETIME seconds, 600 by default), so a forgotten one does not linger.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

int main() {
  long lifetime = 600;
  if (const char* v = std::getenv("PELLMORA_FAKESTEAM_LIFETIME")) {
    long n = std::strtol(v, nullptr, 10);
    if (n > 0) lifetime = n;
  }
  signal(SIGTERM, SIG_DFL);
  signal(SIGINT, SIG_DFL);
  alarm(static_cast<unsigned>(lifetime));  // default SIGALRM ends the process
  for (;;) pause();
}

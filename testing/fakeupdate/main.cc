// fakeupdate: serves a fixed latest-release answer on loopback until interrupted.
//
//   fakeupdate [answer.json]
// Prints the base URL on the first line of standard output.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "testing/fakeupdate/fakeupdate.h"

int main(int argc, char** argv) {
  std::string body =
      R"({"version":"0.9.0","notes":"stand-in release","page":"https://example.invalid/download",)"
      R"("download":{"url":""}})";
  if (argc > 1) {
    std::ifstream f(argv[1], std::ios::binary);
    if (!f) {
      std::fprintf(stderr, "fakeupdate: cannot read %s\n", argv[1]);
      return 1;
    }
    std::stringstream ss;
    ss << f.rdbuf();
    body = ss.str();
  }
  auto fake = pellmora::testing::FakeUpdate::Start();
  if (!fake.ok()) {
    std::fprintf(stderr, "fakeupdate: %s\n", fake.error().Message().c_str());
    return 1;
  }
  (*fake)->SetAnswer(200, body);
  std::printf("%s\n", (*fake)->BaseURL().c_str());
  std::fflush(stdout);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  (*fake)->Close();
  return 0;
}

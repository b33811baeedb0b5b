// fakelobby: serves the files of a folder as lobby files over HTTPS on loopback.
//
//   fakelobby <folder> <cert-out.pem>
// Writes the server certificate to cert-out.pem, prints the base URL on the first line of
// standard output, and serves until interrupted. Files ending in ".gz" are served as they are.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/fakeaccount/testcert.h"
#include "testing/fakelobby/fakelobby.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  if (argc != 3) {
    std::fprintf(stderr, "usage: fakelobby <folder> <cert-out.pem>\n");
    return 2;
  }
  std::vector<std::pair<std::string, std::string>> files;
  std::error_code ec;
  for (fs::directory_iterator it(argv[1], ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::ifstream f(it->path(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    files.emplace_back("/" + it->path().filename().string(), ss.str());
  }
  if (ec) {
    std::fprintf(stderr, "fakelobby: %s: %s\n", argv[1], ec.message().c_str());
    return 1;
  }
  std::vector<std::string> paths;
  for (auto& [p, body] : files) paths.push_back(p);
  auto fake = pellmora::testing::FakeLobby::Start(paths);
  if (!fake.ok()) {
    std::fprintf(stderr, "fakelobby: %s\n", fake.error().Message().c_str());
    return 1;
  }
  for (auto& [p, body] : files) (*fake)->Set(p, {200, body, {}});
  pellmora::testing::WriteFile(argv[2], (*fake)->CertPem());
  std::printf("https://127.0.0.1:%u/\n", (*fake)->Port());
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

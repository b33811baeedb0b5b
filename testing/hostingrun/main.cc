// hostingrun: the demo of `make demo`. One hosting run as a player sees it, one line per step,
// screenshots of every page the window showed kept in a folder it prints.
//
//   hostingrun [PELLMORA]   (default: $PELLMORA_BINARY_DIR/cmd/pellmora/pellmora)
//
// Exit status: 0 passed, 1 failed (the lab's logs are kept and named), 77 a step cannot run on
// this machine, 130 interrupted (everything stopped and its folder removed).
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>

#include "testing/hostingrun/hostingrun.h"

namespace {

std::atomic<bool> g_interrupted{false};

void Interrupt(int) { g_interrupted = true; }

}  // namespace

int main(int argc, char** argv) {
  using namespace pellmora;
  hostingrun::Options options;
  // The lab runs it from its own folder.
  if (argc > 1) options.pellmora = std::filesystem::absolute(argv[1]).string();
  options.interrupted = &g_interrupted;
  struct sigaction sa {};
  sa.sa_handler = Interrupt;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
  // A closed output (`| head`) must not end the run before it has stopped what it started.
  signal(SIGPIPE, SIG_IGN);

  char tmpl[] = "/tmp/pellmora-demo-XXXXXX";
  if (!mkdtemp(tmpl)) {
    std::perror("hostingrun: temporary folder");
    return 1;
  }
  const std::string folder = tmpl;
  options.shots_dir = folder + "/shots";
  options.line = [](const std::string& line) {
    std::printf("  %s\n", line.c_str());
    std::fflush(stdout);
  };
  std::printf("Pellmora demo: one hosting run as a player sees it (screenshots go to %s)\n",
              options.shots_dir.c_str());
  std::fflush(stdout);

  auto report = hostingrun::Run(options);
  std::error_code ec;
  if (!report.ok()) {
    const std::string why = report.error().Message();
    if (base::Is(report.error(), hostingrun::ErrInterrupted)) {
      std::filesystem::remove_all(folder, ec);
      std::printf("demo interrupted: everything it started is stopped, %s removed\n",
                  folder.c_str());
      return 130;
    }
    if (base::Is(report.error(), hostingrun::ErrUnavailable)) {
      std::filesystem::remove_all(folder, ec);
      std::printf("demo %s\n", why.c_str());
      return 77;
    }
    std::printf("demo failed: %s\nscreenshots so far: %s\n", why.c_str(),
                options.shots_dir.c_str());
    return 1;
  }
  std::string pages;
  for (const hostingrun::Page& p : report->pages) {
    pages += (pages.empty() ? "" : ", ") + std::filesystem::path(p.png).filename().string();
  }
  std::printf("  %-22s total %.1f s; %zu screenshots (one per page seen) in %s: %s\n",
              "summary:", report->total.count() / 1000.0, report->pages.size(),
              report->shots_dir.c_str(), pages.c_str());
  std::printf("demo passed\n");
  return 0;
}

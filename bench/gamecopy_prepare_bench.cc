// Prepare of a 2 GiB generated installation, beside `cp -a` of the same tree in the same run.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "internal/client/gamecopy/gamecopy.h"
#include "testing/gamefixture/gamefixture.h"

namespace {

double Since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  using namespace pellmora;
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/pellmora-prepare-bench-XXXXXX";
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = tmpl;
  auto cleanup = [&] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  };

  gamefixture::InstallPlan plan;
  plan.filler_files = 64;
  plan.filler_bytes = uint64_t{32} << 20;  // 64 x 32 MiB = 2 GiB
  auto t0 = std::chrono::steady_clock::now();
  if (auto err = gamefixture::Generate(plan, dir + "/game")) {
    std::fprintf(stderr, "generate: %s\n", err.Message().c_str());
    cleanup();
    return 1;
  }
  std::printf("generated 2 GiB installation in %.2f s\n", Since(t0));

  // Each timed step starts with clean page cache writeback and ends once its writes reached the
  // disk, so neither step is charged for the other's writes.
  ::sync();
  int progress = 0;
  t0 = std::chrono::steady_clock::now();
  auto r = gamecopy::Prepare(base::Context::Background(), dir + "/game", dir + "/cache",
                             {23456, 23457}, [&](const std::string&) { ++progress; });
  ::sync();
  double prepare_s = Since(t0);
  if (!r.ok()) {
    std::fprintf(stderr, "prepare: %s\n", r.error().Message().c_str());
    cleanup();
    return 1;
  }

  std::string cmd = "cp -a '" + dir + "/game' '" + dir + "/cp-copy'";
  ::sync();
  t0 = std::chrono::steady_clock::now();
  int rc = std::system(cmd.c_str());
  ::sync();
  double cp_s = Since(t0);
  cleanup();

  std::printf("gamecopy Prepare (copy, hash, sign, verify, sync) 2 GiB: %.2f s\n", prepare_s);
  if (rc == 0) {
    std::printf("cp -a of the same tree, then sync             2 GiB: %.2f s\n", cp_s);
  } else {
    std::printf("cp -a failed (status %d)\n", rc);
  }
  return 0;
}

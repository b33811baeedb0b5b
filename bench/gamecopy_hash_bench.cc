// Hashing throughput of the game-copy file hash on a 1 GiB file, beside sha256sum on the same file
// in the same run.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/client/gamecopy/hash.h"

namespace {

// Gives fractional seconds, so 250 ms comes out as 0.25.
double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

int main() {
  using namespace pellmora;
  constexpr uint64_t kSize = uint64_t{1} << 30;
  const char* dir = std::getenv("TMPDIR");
  std::string path = std::string(dir && *dir ? dir : "/tmp") + "/pellmora-hash-bench-XXXXXX";
  int fd = ::mkstemp(path.data());
  if (fd < 0) {
    std::perror("mkstemp");
    return 1;
  }
  std::string chunk(1 << 20, '\0');
  // The xorshift state must not start at zero, because zero maps to itself and the whole file
  // would then be zeros.
  uint64_t x = 88172645463325252ULL;
  // The size is a whole multiple of the chunk, so 1024 writes of 1 MiB end exactly at 1 GiB.
  for (uint64_t written = 0; written < kSize; written += chunk.size()) {
    for (size_t i = 0; i < chunk.size(); i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::memcpy(chunk.data() + i, &x, 8);
    }
    if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
      std::perror("write");
      ::unlink(path.c_str());
      return 1;
    }
  }
  ::close(fd);

  auto ctx = base::Context::Background();
  // One untimed pass so both tools read from the page cache.
  (void)gamecopy::HashFile(ctx, path);

  auto t0 = std::chrono::steady_clock::now();
  auto ours = gamecopy::HashFile(ctx, path);
  double ours_s = Seconds(std::chrono::steady_clock::now() - t0);

  std::string cmd = "sha256sum '" + path + "'";
  // This span also covers starting the shell and the tool, and pclose waiting for them to end,
  // while the span above is a bare call.
  t0 = std::chrono::steady_clock::now();
  FILE* p = ::popen(cmd.c_str(), "r");
  char line[256] = {0};
  bool got = p && std::fgets(line, sizeof line, p) != nullptr;
  int status = p ? ::pclose(p) : -1;
  double tool_s = Seconds(std::chrono::steady_clock::now() - t0);
  ::unlink(path.c_str());

  // Checked only after the unlink, so a failed hash leaves no 1 GiB file behind.
  if (!ours.ok()) {
    std::fprintf(stderr, "hash failed: %s\n", ours.error().Message().c_str());
    return 1;
  }
  // MB here means 10^6 bytes: 1 GiB is about 1073.7 MB, so a pass of 0.5 s prints 2147 MB/s.
  double mb = static_cast<double>(kSize) / 1e6;
  std::printf("gamecopy HashFile   1 GiB: %.3f s  %.0f MB/s\n", ours_s, mb / ours_s);
  if (got && status == 0) {
    // sha256sum prints the digest first and the file name after it, so the line only has to begin
    // with our digest.
    bool same = std::string(line).rfind(*ours, 0) == 0;
    std::printf("sha256sum           1 GiB: %.3f s  %.0f MB/s%s\n", tool_s, mb / tool_s,
                same ? "" : "  (DIGESTS DIFFER)");
  } else {
    std::printf("sha256sum           unavailable\n");
  }
  return 0;
}

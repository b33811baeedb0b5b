// Replays every seed of the ticket fuzzer through its entry function, so the normal test run
// covers the corpus.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "internal/shared/ticket/fuzz_targets.h"

namespace pellmora::ticket {
namespace {

namespace fs = std::filesystem;

TEST(FuzzCorpus, Tickets) {
  // ctest names the source tree; a direct run finds it from this file's path.
  const char* src = std::getenv("PELLMORA_SOURCE_DIR");
  const fs::path dir =
      (src ? fs::path(src) / "internal/shared/ticket" : fs::path(__FILE__).parent_path()) /
      "testdata/ticket_fuzz";
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  int seeds = 0, verified = 0;
  const auto pub = base::Ed25519FromSeed(std::string(32, fuzz::kSeedByte))->public_key;
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(fuzz::kNow));
  for (const auto& file : fs::directory_iterator(dir)) {
    if (!file.is_regular_file()) continue;
    std::ifstream in(file.path(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(file.path().string());
    EXPECT_EQ(fuzz::Tickets(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 0);
    if (Verify(pub, text, now).ok()) ++verified;
    ++seeds;
  }
  EXPECT_GT(seeds, 0);
  // The corpus must hold tickets that pass, or the fuzzer never reaches past the signature.
  EXPECT_GT(verified, 0);
}

}  // namespace
}  // namespace pellmora::ticket

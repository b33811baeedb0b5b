// Replays every seed of the package's fuzzers through the fuzzers' own entry functions, so the
// normal test run covers the corpora.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "internal/shared/wire/fuzz_targets.h"

namespace pellmora::wire {
namespace {

namespace fs = std::filesystem;

void Replay(const char* fuzzer, int (*entry)(const uint8_t*, size_t)) {
  // ctest names the source tree; a direct run finds it from this file's path.
  const char* src = std::getenv("PELLMORA_SOURCE_DIR");
  const fs::path dir =
      (src ? fs::path(src) / "internal/shared/wire" : fs::path(__FILE__).parent_path()) /
      "testdata" / fuzzer;
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  int seeds = 0;
  for (const auto& entry_file : fs::directory_iterator(dir)) {
    if (!entry_file.is_regular_file()) continue;
    std::ifstream in(entry_file.path(), std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry_file.path().string());
    EXPECT_EQ(entry(bytes.data(), bytes.size()), 0);
    ++seeds;
  }
  EXPECT_GT(seeds, 0) << "no seeds in " << dir;
}

TEST(FuzzCorpus, Frames) { Replay("frame_fuzz", fuzz::Frames); }
TEST(FuzzCorpus, Messages) { Replay("message_fuzz", fuzz::Messages); }
TEST(FuzzCorpus, Reassembly) { Replay("reassembly_fuzz", fuzz::Reassembly); }

}  // namespace
}  // namespace pellmora::wire

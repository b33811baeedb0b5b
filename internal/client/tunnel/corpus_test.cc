// Replays the fuzzers' seeds through their entry functions, so the normal test run covers them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "internal/client/tunnel/fuzz_targets.h"

namespace pellmora::tunnel {
namespace {

namespace fs = std::filesystem;

TEST(FuzzCorpus, ProxyHead) {
  // The variable comes first because __FILE__ is fixed at compile time and may not lead to the
  // sources where the test runs.
  const char* src = std::getenv("PELLMORA_SOURCE_DIR");
  const fs::path dir =
      (src ? fs::path(src) / "internal/client/tunnel" : fs::path(__FILE__).parent_path()) /
      "testdata" / "proxy_head_fuzz";
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  // Counted because an empty folder would let the loop pass without testing anything.
  int seeds = 0;
  for (const auto& f : fs::directory_iterator(dir)) {
    std::ifstream in(f.path(), std::ios::binary);
    // The extra parentheses keep this from being read as a function declaration.
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    SCOPED_TRACE(f.path().string());
    EXPECT_EQ(fuzz::ProxyHead(bytes.data(), bytes.size()), 0);
    ++seeds;
  }
  EXPECT_GT(seeds, 0);
}

}  // namespace
}  // namespace pellmora::tunnel

// Replays the seeds of the request-body fuzzer through its entry function.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "internal/server/coord/fuzz_bodies.h"

namespace pellmora::coord {
namespace {

namespace fs = std::filesystem;

TEST(FuzzCorpus, RequestBodies) {
  const char* src = std::getenv("PELLMORA_SOURCE_DIR");
  const fs::path dir =
      (src ? fs::path(src) / "internal/server/coord" : fs::path(__FILE__).parent_path()) /
      "testdata/coord_bodies_fuzz";
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  int seeds = 0, accepted = 0;
  for (const auto& file : fs::directory_iterator(dir)) {
    std::ifstream in(file.path(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(file.path().string());
    int status = fuzz::Bodies(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    if (status >= 200 && status < 300) ++accepted;
    ++seeds;
  }
  EXPECT_GT(seeds, 0);
  // Seeds that pass the checks let the fuzzer reach the registry and the pick.
  EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace pellmora::coord

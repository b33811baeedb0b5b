#include "internal/client/desktop/assets/font.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace pellmora::assets {
namespace {

// The embedded bytes are the committed font, not an older copy the build failed to replace.
TEST(FontTest, EmbedsTheCommittedFile) {
  const char* source = std::getenv("PELLMORA_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  std::ifstream in(std::string(source) + "/internal/client/desktop/assets/NotoSansSC.ttf",
                   std::ios::binary);
  ASSERT_TRUE(in);
  std::vector<unsigned char> file{std::istreambuf_iterator<char>(in), {}};
  std::span<const unsigned char> font = NotoSansSC();
  ASSERT_EQ(font.size(), file.size());
  EXPECT_TRUE(std::equal(font.begin(), font.end(), file.begin()));
}

}  // namespace
}  // namespace pellmora::assets

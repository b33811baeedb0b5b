#include "internal/client/brand/brand.h"

#include <gtest/gtest.h>

#include <string>

namespace pellmora::brand {
namespace {

// Alpha of the pixel at (x, y).
int AlphaAt(const gfx::Image& image, int x, int y) {
  return image.rgba[(static_cast<size_t>(y) * image.width + x) * 4 + 3];
}

// Every built-in size decodes to a square RGBA image of its own size: a mixed-up or stale embed
// shows here. The picture is a rounded square, so its corner is clear and its middle opaque.
TEST(BrandTest, EverySizeDecodesToItsOwnSquare) {
  for (int size : kIconSizes) {
    SCOPED_TRACE(size);
    base::Result<gfx::Image> icon = Icon(size);
    ASSERT_TRUE(icon.ok()) << icon.error().Message();
    EXPECT_EQ(icon->width, size);
    EXPECT_EQ(icon->height, size);
    ASSERT_EQ(icon->rgba.size(), static_cast<size_t>(size) * size * 4);
    EXPECT_EQ(AlphaAt(*icon, 0, 0), 0);
    EXPECT_EQ(AlphaAt(*icon, size / 2, size / 2), 255);
  }
}

TEST(BrandTest, UnsupportedSizesFail) {
  for (int size : {100, 0, -16, 2048, 17}) {
    base::Result<gfx::Image> icon = Icon(size);
    ASSERT_FALSE(icon.ok()) << size;
    EXPECT_EQ(icon.error().Message(), "unsupported application icon size: " + std::to_string(size));
  }
}

TEST(BrandTest, WindowIconsComeInOrder) {
  base::Result<std::vector<gfx::Image>> icons = WindowIcons();
  ASSERT_TRUE(icons.ok()) << icons.error().Message();
  std::vector<int> sizes;
  for (const gfx::Image& icon : *icons) {
    EXPECT_EQ(icon.width, icon.height);
    sizes.push_back(icon.width);
  }
  EXPECT_EQ(sizes, (std::vector<int>{16, 32, 48, 64, 128, 256, 512}));
}

}  // namespace
}  // namespace pellmora::brand

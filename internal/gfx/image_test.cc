/*
 * Checks the PNG decoder against files that are mostly encoded in memory by libpng, so the
 * expected pixels sit beside each case. One test wants exact RGBA output for several source
 * layouts; the other wants an error with the decoder's own prefix.
 */
#include "internal/gfx/image.h"

#include <gtest/gtest.h>
#include <png.h>

#include <string>
#include <vector>

namespace pellmora::gfx {
namespace {

// Encodes pixels of the given libpng format, so each case builds its own file.
std::vector<uint8_t> Encode(int w, int h, uint32_t format, const std::vector<uint8_t>& pixels,
                            const std::vector<uint8_t>& colormap = {}) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = w;
  img.height = h;
  img.format = format;
  // A colour map entry is four bytes here, so the 8 bytes of the palette case make 2 entries.
  if (!colormap.empty()) img.colormap_entries = colormap.size() / 4;
  png_alloc_size_t size = 0;
  const void* cmap = colormap.empty() ? nullptr : colormap.data();
  // With no buffer, libpng only reports in size how many bytes to reserve; the second call writes
  // the file.
  EXPECT_TRUE(png_image_write_to_memory(&img, nullptr, &size, 0, pixels.data(), 0, cmap));
  std::vector<uint8_t> out(size);
  EXPECT_TRUE(png_image_write_to_memory(&img, out.data(), &size, 0, pixels.data(), 0, cmap));
  out.resize(size);
  return out;
}

TEST(DecodePng, ConvertsEveryLayoutToStraightRgba) {
  struct Case {
    std::string name;
    std::vector<uint8_t> file;
    std::vector<uint8_t> want;  // RGBA of the two pixels
  };
  // In the palette case the pixels are indexes: 1 picks the second entry, 183 72 24 100, and 0 the
  // first, so the wanted pixels reverse the map's order.
  const std::vector<Case> cases = {
      {"rgba keeps straight alpha",
       Encode(2, 1, PNG_FORMAT_RGBA, {200, 100, 50, 128, 1, 2, 3, 0}),
       {200, 100, 50, 128, 1, 2, 3, 0}},
      {"rgb gets opaque alpha",
       Encode(2, 1, PNG_FORMAT_RGB, {10, 20, 30, 40, 50, 60}),
       {10, 20, 30, 255, 40, 50, 60, 255}},
      {"gray", Encode(2, 1, PNG_FORMAT_GRAY, {0, 77}), {0, 0, 0, 255, 77, 77, 77, 255}},
      {"palette with alpha",
       Encode(2, 1, PNG_FORMAT_RGBA_COLORMAP, {1, 0}, {9, 8, 7, 255, 183, 72, 24, 100}),
       {183, 72, 24, 100, 9, 8, 7, 255}},
  };
  for (const Case& c : cases) {
    auto img = DecodePng(c.file);
    ASSERT_TRUE(img.ok()) << c.name << ": " << img.error().Message();
    EXPECT_EQ(img->width, 2) << c.name;
    EXPECT_EQ(img->height, 1) << c.name;
    EXPECT_EQ(img->rgba, c.want) << c.name;
  }
}

TEST(DecodePng, RejectsDamagedAndOversizedFiles) {
  std::vector<uint8_t> good = Encode(3, 3, PNG_FORMAT_RGBA, std::vector<uint8_t>(36, 90));
  std::vector<uint8_t> truncated(good.begin(), good.begin() + good.size() / 2);
  std::vector<uint8_t> bad_crc = good;
  bad_crc[40] ^= 0xff;  // inside the image data
  // The last file is valid but 4097 pixels wide, one over the limit, so it reaches the decoder's
  // size check.
  const std::vector<std::pair<std::string, std::vector<uint8_t>>> cases = {
      {"empty", {}},
      {"not a PNG", {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0, 0, 0}},
      {"truncated", truncated},
      {"damaged data", bad_crc},
      {"too wide",
       Encode(kMaxImageSide + 1, 1, PNG_FORMAT_GRAY, std::vector<uint8_t>(kMaxImageSide + 1))},
  };
  for (const auto& [name, file] : cases) {
    auto img = DecodePng(file);
    EXPECT_FALSE(img.ok()) << name;
    // EXPECT lets the loop go on after a failure, so error() is read only where there is one.
    if (!img.ok()) {
      EXPECT_EQ(img.error().Message().rfind("decode PNG: ", 0), 0u) << name;
    }
  }
}

}  // namespace
}  // namespace pellmora::gfx

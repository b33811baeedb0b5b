/*
 * Turns PNG bytes in memory into an Image through libpng's simplified API: the header is read
 * first, the size is checked, and only then is the pixel buffer allocated and filled.
 */
#include "internal/gfx/image.h"

#include <png.h>

#include <string>

namespace pellmora::gfx {

base::Result<Image> DecodePng(std::span<const uint8_t> data) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, data.data(), data.size())) {
    std::string why = img.message;
    png_image_free(&img);
    return base::Errorf("decode PNG: %s", why);
  }
  if (img.width == 0 || img.height == 0 || img.width > kMaxImageSide ||
      img.height > kMaxImageSide) {
    int w = img.width, h = img.height;
    png_image_free(&img);
    return base::Errorf("decode PNG: image of %dx%d pixels is out of range", w, h);
  }
  // The format drives both the buffer size, 4 bytes a pixel, and libpng's conversion, so it is set
  // before either. At 4096x4096 the buffer takes 67108864 bytes.
  img.format = PNG_FORMAT_RGBA;
  Image out;
  out.width = static_cast<int>(img.width);
  out.height = static_cast<int>(img.height);
  out.rgba.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, out.rgba.data(), 0, nullptr)) {
    std::string why = img.message;
    png_image_free(&img);
    return base::Errorf("decode PNG: %s", why);
  }
  return out;
}

}  // namespace pellmora::gfx

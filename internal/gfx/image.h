// Images in memory and the PNG decoder that makes them.
//
// An Image is plain data: rows of straight (not premultiplied) RGBA bytes, top row first. It
// carries no library handle, so any thread may make, copy or read one.
#ifndef PELLMORA_INTERNAL_GFX_IMAGE_H_
#define PELLMORA_INTERNAL_GFX_IMAGE_H_

#include <cstdint>
#include <span>
#include <vector>

#include "internal/base/result.h"

namespace pellmora::gfx {

struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;  // width * height * 4 bytes, straight alpha
};

// Largest side DecodePng accepts; bigger images fail before any pixel memory is taken.
inline constexpr int kMaxImageSide = 4096;

// Decodes a PNG file held in memory into RGBA (any PNG colour type, bit depth and palette is
// converted; gamma is left as stored). Fails on damaged or truncated data and on images wider or
// taller than kMaxImageSide. Thread-safe.
base::Result<Image> DecodePng(std::span<const uint8_t> data);

}  // namespace pellmora::gfx

#endif  // PELLMORA_INTERNAL_GFX_IMAGE_H_

/*
 * Turns embedded PNG bytes into decoded icons. One macro list of sizes expands twice here, into
 * the declarations of the byte bounds and into the lookup table, so a size added to that list gets
 * both. Icon checks the size, finds its bytes in the table and decodes them afresh on each call,
 * caching nothing; WindowIcons repeats this for the window's sizes and gives up at the first
 * failure.
 */
#include "internal/client/brand/brand.h"

#include <span>

#include "internal/base/error.h"

// The images the build draws and embeds, one pair of bounds per size.
#define PELLMORA_DECLARE_ICON(size)                              \
  extern "C" const unsigned char pellmora_icon_##size##_begin[]; \
  extern "C" const unsigned char pellmora_icon_##size##_end[];
PELLMORA_ICON_SIZES(PELLMORA_DECLARE_ICON)

namespace pellmora::brand {
namespace {

struct IconFile {
  int size;
  std::span<const unsigned char> png;
};

#define PELLMORA_ICON_ENTRY(size) \
  IconFile{size, {pellmora_icon_##size##_begin, pellmora_icon_##size##_end}},
const IconFile kIconFiles[] = {PELLMORA_ICON_SIZES(PELLMORA_ICON_ENTRY)};

// The built-in file named assets/icon-<size>.png.
base::Result<std::span<const unsigned char>> ReadIconFile(int size) {
  for (const IconFile& f : kIconFiles) {
    // An empty span counts as missing, so a size whose two bounds coincide fails here and not in
    // the decoder.
    if (f.size == size && !f.png.empty()) return f.png;
  }
  return base::Errorf("open assets/icon-%d.png: file does not exist", size);
}

}  // namespace

base::Result<gfx::Image> Icon(int size) {
  bool known = false;
  for (int s : kIconSizes) known = known || s == size;
  if (!known) return base::Errorf("unsupported application icon size: %d", size);
  base::Result<std::span<const unsigned char>> png = ReadIconFile(size);
  if (!png.ok()) return base::Errorf("read application icon: %w", png.error());
  base::Result<gfx::Image> image = gfx::DecodePng(*png);
  if (!image.ok()) return base::Errorf("decode application icon: %w", image.error());
  return image;
}

base::Result<std::vector<gfx::Image>> WindowIcons() {
  std::vector<gfx::Image> icons;
  for (int size : kWindowIconSizes) {
    base::Result<gfx::Image> icon = Icon(size);
    if (!icon.ok()) return icon.error();
    icons.push_back(std::move(*icon));
  }
  return icons;
}

}  // namespace pellmora::brand

// The client's application icon, built into the executable as one PNG image per size, so the
// window never reads an icon file from disk. The pictures are drawn by the build.
#ifndef PELLMORA_INTERNAL_CLIENT_BRAND_BRAND_H_
#define PELLMORA_INTERNAL_CLIENT_BRAND_BRAND_H_

#include <vector>

#include "internal/base/result.h"
#include "internal/client/brand/icon_sizes.h"
#include "internal/gfx/image.h"

namespace pellmora::brand {

// Every size the icon is built in, in pixels (the build's list).
#define PELLMORA_ICON_SIZE_ITEM(size) size,
inline constexpr int kIconSizes[] = {PELLMORA_ICON_SIZES(PELLMORA_ICON_SIZE_ITEM)};
#undef PELLMORA_ICON_SIZE_ITEM
// The window's icon set, in the order the window takes it.
inline constexpr int kWindowIconSizes[] = {16, 32, 48, 64, 128, 256, 512};

// The icon of size × size pixels, decoded to RGBA. Fails with "unsupported application icon
// size: <size>" for a size not built in, and with "read application icon: …" or "decode
// application icon: …" when the built-in image is broken (a broken build). Thread-safe.
base::Result<gfx::Image> Icon(int size);

// The icons of kWindowIconSizes in that order, or the first failure. Thread-safe.
base::Result<std::vector<gfx::Image>> WindowIcons();

}  // namespace pellmora::brand

#endif  // PELLMORA_INTERNAL_CLIENT_BRAND_BRAND_H_

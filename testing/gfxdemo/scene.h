// The fixed scene of gfxdemo: every toolkit element at a known place, so the window test can
// probe pixels and the benchmark can time a redraw.
#ifndef PELLMORA_TESTING_GFXDEMO_SCENE_H_
#define PELLMORA_TESTING_GFXDEMO_SCENE_H_

#include <string_view>

#include "internal/client/desktop/toolkit/controls.h"
#include "internal/client/desktop/toolkit/text.h"
#include "internal/client/desktop/toolkit/theme.h"

namespace pellmora::gfxdemo {

using toolkit::Rect;

inline constexpr int kWidth = 780, kHeight = 640;

inline constexpr Rect kCard{24, 24, 436, 218};
// Buttons by state; text size 15.
inline constexpr Rect kPrimary{48, 56, 120, 40};
inline constexpr Rect kPrimaryHovered{184, 56, 120, 40};
inline constexpr Rect kPrimaryPressed{320, 56, 120, 40};
inline constexpr Rect kSecondary{48, 116, 120, 40};
inline constexpr Rect kSecondaryHovered{184, 116, 120, 40};
inline constexpr Rect kSecondaryPressed{320, 116, 120, 40};
inline constexpr Rect kDisabled{48, 176, 120, 40};
inline constexpr Rect kStop{184, 176, 120, 40};
// A secondary button holding the keyboard focus.
inline constexpr Rect kFocused{320, 176, 120, 40};
inline constexpr std::string_view kFocusedId = "focused";
// The one button that follows the pointer.
inline constexpr Rect kLive{48, 268, 200, 48};
inline constexpr std::string_view kLiveId = "live";

// A long Chinese label ellipsized to the rectangle's width, drawn at its top-left.
inline constexpr Rect kLongLabel{48, 340, 400, 24};
inline constexpr double kLongLabelSize = 16;
inline constexpr std::string_view kLongText =
    "服务器已经准备好了，朋友们现在可以通过中转节点加入你的世界，无需在路由器上打开任何端口，"
    "也不需要公网地址";

// The veil, as under a dialog, over the gradient only.
inline constexpr Rect kScrimRect{480, 420, 300, 220};

// Draws the scene on a paint pass over a canvas of kWidth x kHeight (larger canvases show more
// gradient).
void DrawScene(toolkit::Frame& f);

}  // namespace pellmora::gfxdemo

#endif  // PELLMORA_TESTING_GFXDEMO_SCENE_H_

#include "testing/gfxdemo/scene.h"

#include "internal/client/desktop/toolkit/controls.h"
#include "internal/client/desktop/toolkit/shapes.h"

namespace pellmora::gfxdemo {

using namespace toolkit;

void DrawScene(Frame& f) {
  Painter& p = *f.painter();
  gfx::Canvas& c = p.canvas;
  Gradient(c, kBackgroundTop, kBackgroundBottom, Rect{0, 0, c.width(), c.height()});
  Card(c, kCard, 16);

  struct Shown {
    Rect r;
    bool primary, enabled, hovered, pressed;
  };
  const Shown states[] = {
      {kPrimary, true, true, false, false},          {kPrimaryHovered, true, true, true, false},
      {kPrimaryPressed, true, true, true, true},     {kSecondary, false, true, false, false},
      {kSecondaryHovered, false, true, true, false}, {kSecondaryPressed, false, true, true, true},
      {kDisabled, true, false, false, false},
  };
  for (const Shown& s : states) {
    PaintButton(p, s.enabled ? "开始" : "不可用", s.enabled, s.pressed, false, s.primary, s.r, 15,
                ButtonColors(s.primary, s.enabled, s.hovered, s.pressed));
  }
  PaintButton(p, "停止", true, false, false, false, kStop, 15, StopColors(true, false, false));
  Button(f, kFocusedId, kFocused, "设置", {.text_size = 15});
  Button(f, kLiveId, kLive, "开始联机", {.kind = ButtonKind::kPrimary, .text_size = 16});

  double x = 480;
  x += Pill(p, "联机中", kSuccessSoft, kSuccess, true, x, 40, 13) + 8;
  Pill(p, "3 名玩家", kNeutralSoft, kMuted, false, x, 40, 13);
  Avatar(p, "pellmora", 500, 110, 16);
  Dot(c, kSuccess, {540, 110}, 5);
  Check(c, kAccent, 570, 110, 20);
  Campfire(c, 600, 84, 52);
  Stroke(c, kLine, {480, 160}, {740, 160}, 1);
  Dashed(c, kMuted, 480, 180, 740);
  p.faces.Label(c, "Pellmora 工具包", kInk, 480, 200, 22);
  p.faces.Label(c, FormatBytes(1536) + "/s", kMuted, 480, 240, 12);

  p.faces.Label(c, p.faces.Ellipsis(kLongText, kLongLabel.w, kLongLabelSize), kInk, kLongLabel.x,
                kLongLabel.y, kLongLabelSize);

  Box(c, Straight(kScrim), std::nullopt, kScrimRect, 0);
}

}  // namespace pellmora::gfxdemo

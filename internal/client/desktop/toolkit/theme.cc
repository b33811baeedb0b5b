#include "internal/client/desktop/toolkit/theme.h"

#include <algorithm>
#include <cmath>

namespace pellmora::toolkit {

Color Straight(Color c) {
  if (c.a == 0) return Color{};
  auto un = [&](uint8_t v) {
    return static_cast<uint8_t>(std::min(255L, std::lround(v * 255.0 / c.a)));
  };
  return Color{un(c.r), un(c.g), un(c.b), c.a};
}

LoginLayout LoginLayoutFor(double width, double height) {
  double x = (width - 492) / 2, y = (height - 306) / 2;
  return LoginLayout{{x, y, 492, 306},
                     {x + 28, y + 118, 436, 70},
                     {x + 28, y + 234, 168, 44},
                     {x + 208, y + 234, 120, 44},
                     {x + 352, y + 234, 112, 44}};
}

PromptLayout PromptLayoutFor(double width, double height) {
  double x = (width - 520) / 2, y = (height - 300) / 2;
  return PromptLayout{{x, y, 520, 300},
                      {x + 28, y + 102, 226, 88},
                      {x + 266, y + 102, 226, 88},
                      {x + 28, y + 206, 280, 30},
                      {x + 392, y + 242, 100, 38}};
}

CloseLayout CloseLayoutFor(double width, double height) {
  double x = (width - 506) / 2, y = (height - 248) / 2;
  return CloseLayout{{x, y, 506, 248}, {x + 27, y + 171, 154, 45}, {x + 215, y + 171, 264, 45}};
}

std::array<Rect, 2> MenuItems(const Rect& menu) {
  return {Rect{menu.x + 12, menu.y + 62, menu.w - 24, 34},
          Rect{menu.x + 12, menu.y + 102, menu.w - 24, 34}};
}

}  // namespace pellmora::toolkit

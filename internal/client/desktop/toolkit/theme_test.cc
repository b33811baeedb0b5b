/*
 * Checks the window's geometry and colour helpers against literal numbers. The layout tests pass a
 * window size to the layout functions and compare the returned rectangles with a table, then test
 * relations between them, such as shared right edges, containment and absence of overlap. The last
 * two tests cover hit testing, growing and shrinking of a rectangle, and the conversion of a
 * premultiplied colour. No window is opened and no state passes from one test to the next.
 */
#include "internal/client/desktop/toolkit/theme.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pellmora::toolkit {

// Gives test failures readable coordinates. It stands outside the unnamed namespace because gtest
// finds it by argument-dependent lookup in the namespace of Rect.
std::ostream& operator<<(std::ostream& os, const Rect& r) {
  return os << "(" << r.x << ", " << r.y << ", " << r.w << ", " << r.h << ")";
}

namespace {

TEST(Theme, MainLayoutFollowsTheWindowSize) {
  struct Case {
    std::string name;
    double w, h;
    Rect header, main_button, chart, site;
  };
  const std::vector<Case> cases = {
      // m = 732, left 24, side = min(220, 248.88) = 220, bottom 606.
      {"default window",
       780,
       640,
       {24, 18, 732, 46},
       {508, 116, 220, 56},
       {24, 362, 732, 234},
       {664, 606, 92, 24}},
      // m = 592, side = 0.34 * 592 = 201.28, bottom 546.
      {"smallest window",
       640,
       580,
       {24, 18, 592, 46},
       {386.72, 116, 201.28, 56},
       {24, 362, 592, 174},
       {524, 546, 92, 24}},
      // Below the minimum the page keeps its 640 x 580 shape.
      {"narrower than the minimum",
       500,
       400,
       {24, 18, 592, 46},
       {386.72, 116, 201.28, 56},
       {24, 362, 592, 174},
       {524, 546, 92, 24}},
      // The content stops growing at 880 and is centred.
      {"wide window",
       1400,
       900,
       {260, 18, 880, 46},
       {892, 116, 220, 56},
       {260, 362, 880, 494},
       {1048, 866, 92, 24}},
  };
  for (const Case& c : cases) {
    MainLayout l = LayoutFor(c.w, c.h);
    EXPECT_EQ(l.header, c.header) << c.name;
    // The button gets a tolerance because its side can be a fraction: at 640 wide, x is 616 - 28 -
    // 201.28 = 386.72, which doubles may miss by a rounding step.
    EXPECT_NEAR(l.main_button.x, c.main_button.x, 1e-9) << c.name;
    EXPECT_NEAR(l.main_button.w, c.main_button.w, 1e-9) << c.name;
    EXPECT_EQ(l.chart, c.chart) << c.name;
    EXPECT_EQ(l.site, c.site) << c.name;
    // The right-aligned pieces end at the content's right edge.
    double right = c.header.x + c.header.w;
    EXPECT_EQ(l.account.x + l.account.w, right) << c.name;
    EXPECT_EQ(l.menu.x + l.menu.w, right) << c.name;
    EXPECT_NEAR(l.main_button.x + l.main_button.w + 28, right, 1e-9) << c.name;
    EXPECT_EQ(l.copy.x + l.copy.w + 20, right) << c.name;
    EXPECT_EQ(l.footer.y, l.site.y) << c.name;
  }
}

// The wanted rectangles follow from centring in 780 x 640: the login dialog is 492 x 306, so x =
// (780 - 492) / 2 = 144 and y = (640 - 306) / 2 = 167.
TEST(Theme, DialogsAreCentredWithTheirControlsInside) {
  struct Case {
    std::string name;
    Rect dialog;
    std::vector<Rect> controls;
    Rect want_dialog;
  };
  LoginLayout login = LoginLayoutFor(780, 640);
  PromptLayout prompt = PromptLayoutFor(780, 640);
  CloseLayout close = CloseLayoutFor(780, 640);
  const std::vector<Case> cases = {
      {"login",
       login.dialog,
       {login.code, login.primary, login.copy, login.cancel},
       {144, 167, 492, 306}},
      {"close prompt",
       prompt.dialog,
       {prompt.hide, prompt.exit, prompt.remember, prompt.cancel},
       {130, 170, 520, 300}},
      {"close confirmation", close.dialog, {close.keep, close.confirm}, {137, 196, 506, 248}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.dialog, c.want_dialog) << c.name;
    for (const Rect& r : c.controls) {
      EXPECT_GE(r.x, c.dialog.x) << c.name << " " << r;
      EXPECT_GE(r.y, c.dialog.y) << c.name << " " << r;
      EXPECT_LE(r.x + r.w, c.dialog.x + c.dialog.w) << c.name << " " << r;
      EXPECT_LE(r.y + r.h, c.dialog.y + c.dialog.h) << c.name << " " << r;
    }
    // A press goes to the last control under the pointer, so none may cover another.
    for (size_t i = 0; i < c.controls.size(); ++i) {
      for (size_t j = i + 1; j < c.controls.size(); ++j) {
        const Rect &a = c.controls[i], &b = c.controls[j];
        // Two controls are apart when one ends before the other begins on either axis. Touching
        // edges pass, since a rectangle does not contain its right and bottom edges.
        EXPECT_TRUE(a.x + a.w <= b.x || b.x + b.w <= a.x || a.y + a.h <= b.y || b.y + b.h <= a.y)
            << c.name << " " << a << " " << b;
      }
    }
  }
  EXPECT_EQ(login.cancel, (Rect{496, 401, 112, 44}));
  EXPECT_EQ(prompt.exit, (Rect{396, 272, 226, 88}));
  EXPECT_EQ(close.confirm, (Rect{352, 367, 264, 45}));
  // The items are inset 12 from the menu's sides, so 236 - 24 leaves a width of 212. The rows
  // start 40 apart and are 34 high, which leaves a gap of 6.
  auto items = MenuItems(Rect{520, 67, 236, 150});
  EXPECT_EQ(items[0], (Rect{532, 129, 212, 34}));
  EXPECT_EQ(items[1], (Rect{532, 169, 212, 34}));
}

TEST(Theme, RectanglesHoldTheirTopLeftEdgesOnly) {
  const Rect r{10, 20, 30, 40};
  struct Case {
    double x, y;
    bool inside;
  };
  // The rectangle spans x from 10 up to 40 and y from 20 up to 60, with the upper ends excluded:
  // 39.99 is inside and 40 is not.
  const std::vector<Case> cases = {{10, 20, true},  {39.99, 59.99, true}, {40, 30, false},
                                   {20, 60, false}, {9.99, 30, false},    {20, 19.99, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(r.Contains(c.x, c.y), c.inside) << c.x << ", " << c.y;
  }
  // Grow moves all four edges, so the size changes by twice the amount: 30 + 2 * 4 = 38. A
  // negative amount shrinks the rectangle about the same centre.
  EXPECT_EQ(r.Grow(4), (Rect{6, 16, 38, 48}));
  EXPECT_EQ(r.Grow(-5), (Rect{15, 25, 20, 30}));
}

// Channels are rounded to the nearest whole number, so the red value of 59.5 becomes 60.
TEST(Theme, ScrimIsDrawnFromItsStraightForm) {
  // Premultiplied (35, 24, 17) at 150/255 is straight (59.5, 40.8, 28.9).
  EXPECT_EQ(Straight(kScrim), (Color{60, 41, 29, 150}));
  EXPECT_EQ(Straight(kAccent), kAccent);
  EXPECT_EQ(Straight(Color{}), Color{});
}

}  // namespace
}  // namespace pellmora::toolkit

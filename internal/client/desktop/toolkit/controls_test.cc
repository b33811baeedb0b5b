/*
 * Checks the drawing helpers and controls by the pixels they leave on an off-screen surface, with
 * no window involved. Draw clears a surface to kPaper, runs a painting callback and returns the
 * image, and At reads single pixels from it. The tests compare whole images, one drawn by the call
 * in question and one by a call that must look the same, or probe chosen points, so no reference
 * pictures are stored. Tests that draw text load the bundled font first, because their Painter
 * needs a FaceCache built on it.
 */
#include "internal/client/desktop/toolkit/controls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "internal/client/desktop/assets/font.h"
#include "internal/client/desktop/toolkit/shapes.h"

namespace pellmora::toolkit {
namespace {

constexpr Color kPaper = Rgb(200, 220, 240);  // a background no theme colour matches

// The scale of 1 makes logical coordinates and image pixels the same, so probes can use the
// numbers of the drawn rectangles.
gfx::Image Draw(int w, int h, const std::function<void(gfx::Canvas&)>& paint) {
  gfx::Surface s(w, h, 1);
  s.canvas().Clear(kPaper);
  paint(s.canvas());
  return s.ToImage();
}

// Four bytes a pixel, rows stored one after another: in an image 100 wide, (11, 2) starts at byte
// (200 + 11) * 4 = 844. The point must lie inside the image.
Color At(const gfx::Image& img, int x, int y) {
  const uint8_t* p = img.rgba.data() + (static_cast<size_t>(y) * img.width + x) * 4;
  return Color{p[0], p[1], p[2], p[3]};
}

TEST(RoundedPath, OversizedRadiusGivesCapsuleOrCircle) {
  struct Case {
    std::string name;
    Rect r;
    // same_as is half the shorter side, the largest radius the rectangle can take: 80 by 30 gives
    // 15, 40 by 40 gives 20.
    double radius, same_as;
    // The outside points lie within the rectangle but in a rounded-off corner. For the circle
    // around (30, 30), pixel (12, 12) is about 25 from the centre, beyond the radius of 20.
    std::vector<std::pair<int, int>> outside, inside;
  };
  const std::vector<Case> cases = {
      {"wide capsule",
       {10, 10, 80, 30},
       500,
       15,
       {{11, 11}, {88, 38}, {10, 39}},
       {{25, 25}, {50, 11}, {88, 25}}},
      {"tall capsule",
       {10, 10, 30, 80},
       40,
       15,
       {{11, 11}, {38, 88}},
       {{25, 12}, {25, 88}, {11, 50}}},
      {"circle",
       {10, 10, 40, 40},
       1000,
       20,
       {{12, 12}, {47, 47}, {13, 46}},
       {{30, 11}, {11, 30}, {30, 30}}},
  };
  for (const Case& c : cases) {
    auto fill = [&](double radius) {
      return Draw(100, 100, [&](gfx::Canvas& canvas) {
        RoundedPath(canvas, c.r, radius);
        canvas.Fill(kInk);
      });
    };
    gfx::Image big = fill(c.radius);
    EXPECT_EQ(big.rgba, fill(c.same_as).rgba) << c.name << ": the radius is clamped";
    for (auto [x, y] : c.outside)
      EXPECT_EQ(At(big, x, y), kPaper) << c.name << " " << x << "," << y;
    for (auto [x, y] : c.inside) EXPECT_EQ(At(big, x, y), kInk) << c.name << " " << x << "," << y;
  }
}

TEST(SoftShadowBehind, MatchesTheFullShadowOnceTheOpaqueBoxIsDrawn) {
  struct Case {
    std::string name;
    Rect shadow;
    double radius;
    // The opaque box painted last. The shadow may start from a larger rectangle, as for the menu,
    // whose 236 by 150 box has a 238 by 152 shadow.
    Rect cover;
    double cover_radius;
  };
  const std::vector<Case> cases = {
      {"card", {24, 20, 300, 120}, 16, {24, 20, 300, 120}, 16},
      {"card off the pixel grid", {24.5, 20.25, 299.3, 119.6}, 18, {24.5, 20.25, 299.3, 119.6}, 18},
      {"button", {40, 30, 154, 45}, 12, {40, 30, 154, 45}, 12},
      {"capsule", {40, 30, 80, 34}, 17, {40, 30, 80, 34}, 17},
      {"menu, shadow grown by 1", {39, 29, 238, 152}, 14, {40, 30, 236, 150}, 14},
      {"dialog, shadow grown by 2", {38, 28, 210, 124}, 20, {40, 30, 206, 120}, 18},
      {"small box, no hole", {50, 50, 20, 10}, 12, {50, 50, 20, 10}, 12},
  };
  for (const Case& c : cases) {
    for (double scale : {1.0, 2.0}) {
      auto paint = [&](bool behind) {
        gfx::Surface s(360, 180, scale);
        s.canvas().Clear(kPaper);
        if (behind) {
          SoftShadowBehind(s.canvas(), c.shadow, c.radius, c.cover, c.cover_radius);
        } else {
          SoftShadow(s.canvas(), c.shadow, c.radius);
        }
        // Drawn in both variants, because they may differ under the box; what stays visible must
        // agree.
        Box(s.canvas(), kSurface, kLine, c.cover, c.cover_radius);
        return s.ToImage();
      };
      const gfx::Image got = paint(true), want = paint(false);
      for (int y = 0; y < got.height; y++) {
        for (int x = 0; x < got.width; x++) {
          // The rasteriser may round a row's edge coverage one level apart once the path has
          // more edges in that row; anything more would show.
          const Color a = At(got, x, y), b = At(want, x, y);
          if (std::abs(a.r - b.r) <= 1 && std::abs(a.g - b.g) <= 1 && std::abs(a.b - b.b) <= 1) {
            continue;
          }
          ADD_FAILURE() << c.name << " at " << scale << "x: pixel " << x << "," << y << " is "
                        << int(a.r) << "," << int(a.g) << "," << int(a.b) << " not " << int(b.r)
                        << "," << int(b.g) << "," << int(b.b);
          // Ends the outer loop too, so a mismatch is reported once per case and scale instead of
          // once per pixel.
          y = got.height;
          break;
        }
      }
    }
  }
}

TEST(Button, DisabledShowsNoHoverPressShadowGlossOrRing) {
  auto font = gfx::Font::Load(assets::NotoSansSC());
  ASSERT_TRUE(font.ok());
  FaceCache faces(**font);
  const Rect r{20, 20, 120, 40};
  struct Held {
    Pointer pointer;
    std::string_view focus, press;
  };
  const Held idle{};
  const Held busy{{80, 40, true}, "go", "go"};  // hovered, held on it, focused
  for (bool primary : {true, false}) {
    auto paint = [&](const Held& st, bool enabled) {
      return Draw(160, 80, [&](gfx::Canvas& canvas) {
        Painter p{canvas, faces};
        Frame f(p, st.pointer, st.focus, st.press);
        Button(f, "go", r, "开始",
               {.kind = primary ? ButtonKind::kPrimary : ButtonKind::kSecondary,
                .text_size = 15,
                .enabled = enabled});
      });
    };
    std::string name = primary ? "primary" : "secondary";
    gfx::Image disabled = paint(busy, false);
    EXPECT_EQ(disabled.rgba, paint(idle, false).rgba)
        << name << ": pointer and focus change nothing";
    EXPECT_EQ(At(disabled, 30, 50), Rgb(234, 221, 203))
        << name << ": disabled fill, no gloss on top";
    // The gloss would fill the upper half of the button, rows 21 to 40, so this probe sits in it
    // and the one at row 50 below it.
    EXPECT_EQ(At(disabled, 30, 26), Rgb(234, 221, 203)) << name << ": no gloss in the upper half";
    EXPECT_EQ(At(disabled, 80, 63), kPaper) << name << ": no shadow below";
    // The ring covers 2 to 4 pixels outside r. With the top edge at 20 that is rows 16 and 17, and
    // likewise columns 16 and 17 on the left.
    EXPECT_EQ(At(disabled, 80, 17), kPaper) << name << ": no ring above";
    EXPECT_EQ(At(disabled, 17, 40), kPaper) << name << ": no ring left";
    // The same button enabled does show them, so the probes look at the right places.
    gfx::Image enabled = paint(busy, true);
    EXPECT_NE(At(enabled, 80, 17), kPaper) << name << ": ring when enabled";
    EXPECT_NE(At(enabled, 30, 50), Rgb(234, 221, 203)) << name;
  }
}

TEST(Avatar, ShowsTheUpperCasedFirstVisibleLetter) {
  auto font = gfx::Font::Load(assets::NotoSansSC());
  ASSERT_TRUE(font.ok());
  FaceCache faces(**font);
  auto avatar = [&](const std::string& name) {
    return Draw(60, 60, [&](gfx::Canvas& canvas) {
      Painter p{canvas, faces};
      Avatar(p, name, 30, 30, 20);
    });
  };
  // Leading white space is skipped, and a name with no visible letter, empty or just a control
  // character, gets the question mark.
  const std::vector<std::pair<std::string, std::string>> same = {
      {"pellmora", "P"}, {"\n\tázsia", "Á"}, {"", "?"}, {"\x01", "?"}, {"玩家", "玩"}};
  for (const auto& [name, letter] : same) {
    EXPECT_EQ(avatar(name).rgba, avatar(letter).rgba) << name;
  }
  // Without this the equalities above would also hold for an avatar that draws no letter.
  EXPECT_NE(avatar("a").rgba, avatar("b").rgba);
}

TEST(Pill, DrawsWithinTheSizeItsNeighboursAreLaidOutBy) {
  auto font = gfx::Font::Load(assets::NotoSansSC());
  ASSERT_TRUE(font.ok());
  FaceCache faces(**font);
  struct Case {
    std::string text;
    bool dot;
    double size;
  };
  const std::vector<Case> cases = {{"房间在线", true, kTextSmall},
                                   {"3/6 人", true, kTextSmall},
                                   {"未登录", false, kTextSmall},
                                   {"Pellmora", false, kTextLabel},
                                   {"转发中", true, kTextSubtitle}};
  // Half-pixel origins make the box edges fall inside pixels, so the bounds below must allow for
  // partly covered ones.
  constexpr double kX = 10.5, kY = 7.5;
  for (const Case& c : cases) {
    double returned = 0;
    const gfx::Image img = Draw(200, 60, [&](gfx::Canvas& canvas) {
      Painter p{canvas, faces};
      returned = Pill(p, c.text, kNeutralSoft, kInk, c.dot, kX, kY, c.size);
    });
    const double w = PillWidth(faces, c.text, c.dot, c.size);
    const double h = PillHeight(c.size);
    EXPECT_EQ(returned, w) << c.text;
    // Every painted pixel is inside the box, and the box is painted out to its edges (its
    // anti-aliased edge pixels included).
    int left = 1000, right = -1, top = 1000, bottom = -1;
    for (int y = 0; y < img.height; y++) {
      for (int x = 0; x < img.width; x++) {
        if (At(img, x, y) == kPaper) continue;
        left = std::min(left, x), right = std::max(right, x);
        top = std::min(top, y), bottom = std::max(bottom, y);
      }
    }
    EXPECT_GE(left, std::floor(kX)) << c.text;
    EXPECT_LE(left, kX + 1) << c.text;
    // With a width of 60 the right edge is at 70.5. The last column it touches is ceil(70.5) - 1 =
    // 70, and the next check accepts 69 or 70.
    EXPECT_LE(right, std::ceil(kX + w) - 1) << c.text;
    EXPECT_GE(right, kX + w - 1.5) << c.text;
    EXPECT_GE(top, std::floor(kY)) << c.text;
    EXPECT_LE(top, kY + 1) << c.text;
    EXPECT_LE(bottom, std::ceil(kY + h) - 1) << c.text;
    EXPECT_GE(bottom, kY + h - 1.5) << c.text;
  }
}

}  // namespace
}  // namespace pellmora::toolkit

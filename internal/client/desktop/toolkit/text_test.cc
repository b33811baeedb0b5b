/*
 * Checks the text helpers in two groups: tables of inputs and expected strings for the pure
 * functions, and FontTest cases that measure and draw with the real font. The ellipsis test mostly
 * checks properties of the result instead of fixed strings, as the cut depends on glyph widths.
 * The drawing tests render to a small surface and look at its pixels.
 */
#include "internal/client/desktop/toolkit/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/utf8.h"
#include "internal/client/desktop/assets/font.h"

namespace pellmora::toolkit {
namespace {

TEST(VisibleText, DropsControlsAndKeepsThreeHundredCharacters) {
  std::string long_text;
  // Mixes one-byte and three-byte characters, so a limit that counted bytes would give a different
  // cut.
  for (int i = 0; i < 500; i++) long_text += i % 2 ? "界" : "a";
  std::string want_long;
  for (int i = 0; i < 300; i++) want_long += i % 2 ? "界" : "a";
  struct Case {
    std::string name, in, want;
  };
  // The NUL case passes its length of 8, since a plain literal would end at the NUL. The no-break
  // space literals are split because the b after \xa0 would otherwise be read as another hex
  // digit.
  const std::vector<Case> cases = {
      {"plain", "Pellmora 已在运行", "Pellmora 已在运行"},
      {"tab, newline and NUL", std::string("a\tb\nc\r\0d", 8), "abcd"},
      {"DEL and C1 controls",
       "x\x7f"
       "y\xc2\x85z\xc2\x9f!",
       "xyz!"},
      {"no-break space stays",
       "a\xc2\xa0"
       "b",
       "a\xc2\xa0"
       "b"},
      {"invalid bytes become replacement characters", "a\xff\xc3(b", "a\xef\xbf\xbd\xef\xbf\xbd(b"},
      {"truncated sequence at the end", "ok\xe7\x95", "ok\xef\xbf\xbd\xef\xbf\xbd"},
      {"only controls", "\x01\x02\n\t", ""},
      {"500 characters", long_text, want_long},
      {"controls do not count towards the limit", std::string(400, '\n') + "end", "end"},
  };
  for (const Case& c : cases) EXPECT_EQ(VisibleText(c.in), c.want) << c.name;
}

TEST(FormatBytes, PicksUnitAndDecimals) {
  struct Case {
    double in;
    std::string want;
  };
  // The values sit on both sides of each rule: the step to the next unit, the loss of the decimal
  // at 100, and the last unit, which has no successor.
  const std::vector<Case> cases = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {99.94 * 1024, "99.9 KiB"},
      // The test against 100 comes before rounding.
      {99.95 * 1024, "100.0 KiB"},
      {102400, "100 KiB"},
      {1048575, "1024 KiB"},
      {1073741824, "1.0 GiB"},
      {5.0 * 1024 * 1024 * 1024 * 1024 * 1024, "5120 TiB"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatBytes(c.in), c.want) << c.in;
}

// Loads the embedded font afresh for each test and builds a cache on it. The font is declared
// before the cache, so it is destroyed after it, as the cache holds a reference to it.
class FontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto font = gfx::Font::Load(assets::NotoSansSC());
    // A failed load ends SetUp here, before the result is dereferenced, and the test body is not
    // run.
    ASSERT_TRUE(font.ok()) << font.error().Message();
    font_ = std::move(*font);
    faces_ = std::make_unique<FaceCache>(*font_);
  }
  std::unique_ptr<gfx::Font> font_;
  std::unique_ptr<FaceCache> faces_;
};

// Counts characters rather than bytes, to check the 300 limit on three-byte text.
size_t Characters(const std::string& s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += base::DecodeRune(s, i).len) n++;
  return n;
}

TEST_F(FontTest, EllipsisKeepsTheLongestPrefixThatFits) {
  const std::string label = "服务器已经准备好了，朋友们可以加入";
  const double size = 14;
  // Widths are derived from measurements, so the cases hold whatever the font's advances are.
  const double full = faces_->Measure(label, size);
  const double dots = faces_->Measure("…", size);
  std::string long_text;
  for (int i = 0; i < 500; i++) long_text += "长";
  struct Case {
    std::string name, text;
    double width;
    std::string want;  // empty: a cut prefix of the visible text checked below
  };
  const std::vector<Case> cases = {
      {"zero width", label, 0, ""},
      {"negative width", label, -5, ""},
      {"narrower than the ellipsis", label, dots / 2, "…"},
      {"exact fit stays whole", label, full, label},
      {"controls are dropped before fitting", "a\nb\tc", 1000, "abc"},
      {"cut in the middle", label, full / 2, ""},
      {"cut just below the full width", label, full - 0.01, ""},
      {"500 characters at most 300 kept", long_text, 1e6, ""},
  };
  for (const Case& c : cases) {
    std::string got = faces_->Ellipsis(c.text, c.width, size);
    // An empty want with a positive width means the result is checked by its properties below
    // instead.
    if (!c.want.empty() || c.width <= 0) {
      EXPECT_EQ(got, c.want) << c.name;
      continue;
    }
    std::string visible = VisibleText(c.text);
    // Reached by the 500-character case: the cleaned text fits, so it comes back without an
    // ellipsis although the limit cut it to 300.
    if (c.width >= faces_->Measure(visible, size)) {
      EXPECT_EQ(got, visible) << c.name;
      EXPECT_EQ(Characters(got), 300u) << c.name;
      continue;
    }
    // The ellipsis is three bytes in UTF-8, hence the 3 here and in the cuts below.
    ASSERT_GE(got.size(), 3u) << c.name;
    ASSERT_EQ(got.substr(got.size() - 3), "…") << c.name;
    std::string kept = got.substr(0, got.size() - 3);
    // rfind from position 0 can match only at the start, so this tests that kept is a prefix.
    EXPECT_EQ(visible.rfind(kept, 0), 0u) << c.name << ": " << got;
    EXPECT_LE(faces_->Measure(got, size), c.width) << c.name;
    // One more character would not fit.
    size_t next = kept.size() + base::DecodeRune(visible, kept.size()).len;
    EXPECT_GT(faces_->Measure(visible.substr(0, next) + "…", size), c.width) << c.name;
  }
}

TEST_F(FontTest, FacesFollowTheWeightRule) {
  const std::string text = "Pellmora 已在运行";
  // 17.5 and 18 lie on either side of kSemiBoldFrom.
  EXPECT_EQ(faces_->Face(17.5).weight(), 400);
  EXPECT_EQ(faces_->Face(18).weight(), 600);
  EXPECT_EQ(&faces_->Face(18), &faces_->Face(18)) << "one face per size";
  // The same size at the two weights measures differently.
  auto regular = font_->MakeFace(20, 400);
  auto semibold = font_->MakeFace(20, 600);
  // Shows that the two weights can be told apart by width; without that, the next check would
  // prove nothing about the weight chosen.
  EXPECT_NE(regular->Measure(text), semibold->Measure(text));
  EXPECT_EQ(faces_->Measure(text, 20), semibold->Measure(text));
  EXPECT_GT(faces_->Measure(text, 20), 0);
  EXPECT_EQ(faces_->Measure("", 20), 0);
}

TEST_F(FontTest, LabelsOfControlsOnlyDrawNothing) {
  gfx::Surface s(100, 40, 1);
  s.canvas().Clear(kSurface);
  gfx::Image before = s.ToImage();
  faces_->Label(s.canvas(), "\n\t\x01\x7f", kInk, 10, 5, 16);
  faces_->Label(s.canvas(), "", kInk, 10, 5, 16);
  EXPECT_EQ(s.ToImage().rgba, before.rgba);
  // The counterpart of the check above: one visible character after a control does change the
  // pixels, so the comparison can detect drawing.
  faces_->Label(s.canvas(), "\nA", kInk, 10, 5, 16);
  EXPECT_NE(s.ToImage().rgba, before.rgba);
}

TEST_F(FontTest, CenteredTextSitsInTheMiddle) {
  const Rect r{20, 10, 200, 40};
  gfx::Surface s(240, 60, 1);
  s.canvas().Clear(kSurface);
  faces_->Centered(s.canvas(), "开始联机", kInk, r, 16);
  // The bounds start inverted. If nothing were drawn, both centres would come out as 500 and fail
  // the checks.
  int left = 1000, right = -1, top = 1000, bottom = -1;
  for (int y = 0; y < 60; y++) {
    for (int x = 0; x < 240; x++) {
      // The surface has red 255 and the ink 52, so the threshold picks the darker part of the
      // glyphs and skips their faint edges.
      if (s.Pixel(x, y).r < 200) {
        left = std::min(left, x), right = std::max(right, x);
        top = std::min(top, y), bottom = std::max(bottom, y);
      }
    }
  }
  // The 1 turns inclusive pixel indices into edges: pixels 100 to 139 have their centre at 120.
  // The vertical tolerance is wider because the line box is centred, not the glyphs themselves.
  EXPECT_NEAR((left + right + 1) / 2.0, r.x + r.w / 2, 1.5);
  EXPECT_NEAR((top + bottom + 1) / 2.0, r.y + r.h / 2, 3);
}

}  // namespace
}  // namespace pellmora::toolkit

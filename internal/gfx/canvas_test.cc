#include "internal/gfx/canvas.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "internal/client/desktop/assets/font.h"

namespace pellmora::gfx {
namespace {

constexpr Color kWhite{255, 255, 255, 255};
constexpr Color kBlack{0, 0, 0, 255};

void ExpectNear(Color got, Color want, int tolerance, const std::string& where) {
  EXPECT_LE(std::abs(got.r - want.r), tolerance) << where;
  EXPECT_LE(std::abs(got.g - want.g), tolerance) << where;
  EXPECT_LE(std::abs(got.b - want.b), tolerance) << where;
  EXPECT_LE(std::abs(got.a - want.a), tolerance) << where;
}

bool Inked(Color c) { return c.r < 128; }

TEST(Canvas, QuadraticCurvesFollowTheTrueParabola) {
  // The region under a quadratic from (0, 100) via (50, 0) to (100, 100); points just inside and
  // just outside the true curve must fall on their sides.
  Surface s(100, 100, 1);
  Canvas& c = s.canvas();
  c.Clear(kWhite);
  c.MoveTo(0, 100);
  c.QuadTo(50, 0, 100, 100);
  c.ClosePath();
  c.Fill(kBlack);
  for (double t : {0.2, 0.35, 0.5, 0.65, 0.8}) {
    double x = 2 * (1 - t) * t * 50 + t * t * 100;
    double y = (1 - t) * (1 - t) * 100 + t * t * 100;
    int px = static_cast<int>(x);
    std::string where = "t=" + std::to_string(t);
    EXPECT_TRUE(Inked(s.Pixel(px, static_cast<int>(y) + 2))) << where << " below the curve";
    EXPECT_FALSE(Inked(s.Pixel(px, static_cast<int>(y) - 2))) << where << " above the curve";
  }
}

TEST(Canvas, DrawsInLogicalPixelsAtTheScale) {
  for (double scale : {1.0, 2.0}) {
    Surface s(40, 40, scale);
    EXPECT_EQ(s.pixel_width(), static_cast<int>(40 * scale));
    Canvas& c = s.canvas();
    c.Clear(kWhite);
    c.MoveTo(10, 10);
    c.LineTo(20, 10);
    c.LineTo(20, 20);
    c.LineTo(10, 20);
    c.ClosePath();
    c.Fill(kBlack);
    std::string where = "scale " + std::to_string(scale);
    auto at = [&](double x, double y) { return s.Pixel(int(x * scale), int(y * scale)); };
    ExpectNear(at(10.2, 10.2), kBlack, 0, where + " inside the corner");
    ExpectNear(at(19.8, 19.8), kBlack, 0, where + " inside the far corner");
    ExpectNear(at(9.4, 15), kWhite, 0, where + " left of the square");
    ExpectNear(at(20.6, 15), kWhite, 0, where + " right of the square");
  }
}

TEST(Canvas, ColoursAreStraightAlpha) {
  Surface s(10, 10, 1);
  Canvas& c = s.canvas();
  c.Clear(kWhite);
  c.Circle(5, 5, 20);
  c.Fill(Color{200, 0, 0, 128});
  // 200 * 128/255 + 255 * 127/255 = 227; 255 * 127/255 = 127.
  ExpectNear(s.Pixel(5, 5), Color{227, 127, 127, 255}, 1, "half red over white");
}

TEST(Canvas, TrianglesBlendVertexColoursWithoutSeams) {
  Surface s(100, 101, 1);
  Canvas& c = s.canvas();
  c.Clear(kWhite);
  const Color top{200, 0, 100, 255}, bottom{0, 200, 100, 255};
  const Vertex v[] = {{0, 0, top}, {100, 0, top}, {0, 101, bottom}, {100, 101, bottom}};
  const uint16_t tri[] = {0, 1, 2, 1, 2, 3};
  c.Triangles(v, tri);
  for (int row : {0, 25, 50, 75, 100}) {
    double t = (row + 0.5) / 101;
    Color want{static_cast<uint8_t>(std::lround(200 * (1 - t))),
               static_cast<uint8_t>(std::lround(200 * t)), 100, 255};
    // Along the shared diagonal and away from it alike.
    for (int col : {2, 100 - row - 1 < 0 ? 0 : 100 - row - 1, 97}) {
      ExpectNear(s.Pixel(col, row), want, 2,
                 "row " + std::to_string(row) + " col " + std::to_string(col));
    }
  }
}

TEST(Canvas, TrianglesWithUnalignedColoursBlendToo) {
  // Red, green and blue corners change along different directions.
  Surface s(90, 90, 1);
  Canvas& c = s.canvas();
  c.Clear(kWhite);
  const Vertex v[] = {
      {0, 0, {255, 0, 0, 255}}, {90, 0, {0, 255, 0, 255}}, {0, 90, {0, 0, 255, 255}}};
  const uint16_t tri[] = {0, 1, 2};
  c.Triangles(v, tri);
  // Barycentric weights at the pixel centres (30.5, 30.5) and (2.5, 2.5).
  ExpectNear(s.Pixel(30, 30), Color{82, 86, 86, 255}, 2, "middle");
  ExpectNear(s.Pixel(2, 2), Color{241, 7, 7, 255}, 2, "red corner");
  ExpectNear(s.Pixel(80, 80), kWhite, 0, "outside");
}

TEST(Canvas, NeighbouringTrianglesOfDifferentGradientsLeaveNoSeam) {
  // A fan of triangles under a zigzag line, each fading from its top edge down, like a chart's
  // area fill: every triangle has its own gradient.
  Surface s(100, 100, 1);
  Canvas& c = s.canvas();
  c.Clear(kWhite);
  const Color top{183, 72, 24, 120}, bottom{183, 72, 24, 120};
  std::vector<Vertex> v;
  std::vector<uint16_t> tri;
  for (int i = 0; i <= 10; i++) {
    v.push_back({i * 10.0, i % 2 ? 20.0 : 35.0, top});
    v.push_back({i * 10.0, 100, bottom});
  }
  for (uint16_t i = 0; i < 10; i++) {
    uint16_t a = 2 * i;
    tri.insert(tri.end(), {a, uint16_t(a + 2), uint16_t(a + 1), uint16_t(a + 2), uint16_t(a + 3),
                           uint16_t(a + 1)});
  }
  c.Triangles(v, tri);
  // Along row 60, crossing every shared edge, the colour is the same everywhere.
  Color want = s.Pixel(5, 60);
  for (int x = 0; x < 100; x++) ExpectNear(s.Pixel(x, 60), want, 1, "x=" + std::to_string(x));
  ExpectNear(want, Color{221, 169, 146, 255}, 2, "120/255 of the colour over white");
}

TEST(Canvas, ChartLikeFansMatchTheirCornerColours) {
  // A fan under a zigzag, two triangles a column, drawn over white. "one gradient": the corners'
  // alpha, rounded to 8 bits, follows one vertical fade (a chart's area), so it is drawn as one
  // gradient. "own gradients": every column fades differently, so each triangle keeps its own.
  // Either way every pixel centre shows the alpha interpolated between its triangle's corners.
  struct Case {
    std::string name;
    std::function<uint8_t(int i, double y)> top_alpha;
  };
  const std::vector<Case> cases = {
      {"one gradient",
       [](int, double y) { return uint8_t(std::lround((0.16 * (100 - y) / 90 + 0.02) * 255)); }},
      {"own gradients",
       [](int i, double) {
         return uint8_t(i % 3 == 0 ? 200 : i % 3 == 1 ? 40 : 120);
       }},
  };
  const Color ink{183, 72, 24, 0};
  for (const Case& c : cases) {
    Surface s(100, 100, 1);
    Canvas& canvas = s.canvas();
    canvas.Clear(kWhite);
    std::vector<Vertex> v;
    std::vector<uint16_t> tri;
    for (int i = 0; i <= 10; i++) {
      const double y = 10 + (i * 37) % 50;
      Color top = ink, bottom = ink;
      top.a = c.top_alpha(i, y);
      bottom.a = 5;
      v.push_back({i * 10.0, y, top});
      v.push_back({i * 10.0, 100, bottom});
    }
    for (uint16_t i = 1; i <= 10; i++) {
      const uint16_t k = 2 * i;
      tri.insert(tri.end(),
                 {uint16_t(k - 2), uint16_t(k - 1), k, uint16_t(k - 1), k, uint16_t(k + 1)});
    }
    canvas.Triangles(v, tri);
    // Pixel centres inside the area, on both triangles of each column, away from edges.
    int checked = 0;
    for (int px = 0; px < 100; px++) {
      for (int py = 0; py < 100; py++) {
        const double x = px + 0.5, y = py + 0.5;
        for (size_t k = 0; k + 2 < tri.size(); k += 3) {
          const Vertex &a = v[tri[k]], &b = v[tri[k + 1]], &d = v[tri[k + 2]];
          const double det = (b.x - a.x) * (d.y - a.y) - (d.x - a.x) * (b.y - a.y);
          const double wb = ((x - a.x) * (d.y - a.y) - (d.x - a.x) * (y - a.y)) / det;
          const double wd = ((b.x - a.x) * (y - a.y) - (x - a.x) * (b.y - a.y)) / det;
          const double wa = 1 - wb - wd;
          // Two pixels' margin from every edge, in barycentric terms of a 10-pixel column.
          if (std::min({wa, wb, wd}) < 0.2) continue;
          const double alpha = (wa * a.color.a + wb * b.color.a + wd * d.color.a) / 255;
          const Color want{uint8_t(std::lround(ink.r * alpha + 255 * (1 - alpha))),
                           uint8_t(std::lround(ink.g * alpha + 255 * (1 - alpha))),
                           uint8_t(std::lround(ink.b * alpha + 255 * (1 - alpha))), 255};
          ExpectNear(s.Pixel(px, py), want, 2,
                     c.name + " at " + std::to_string(px) + "," + std::to_string(py));
          checked++;
        }
      }
    }
    EXPECT_GT(checked, 200) << c.name;
  }
}

TEST(Canvas, ImagesScaleWithLinearFiltering) {
  Image img{2, 1, {0, 0, 0, 255, 255, 255, 255, 255}};
  Surface s(100, 10, 1);
  Canvas& c = s.canvas();
  c.Clear(Color{255, 0, 0, 255});
  c.DrawImage(img, 0, 0, 100, 10);
  ExpectNear(s.Pixel(5, 5), kBlack, 2, "left end");
  ExpectNear(s.Pixel(95, 5), kWhite, 2, "right end");
  int previous = -1;
  for (int x = 30; x <= 70; x += 10) {
    Color p = s.Pixel(x, 5);
    EXPECT_GT(p.r, previous) << "x=" << x << " rises smoothly";
    EXPECT_GT(p.r, 10) << "x=" << x;
    EXPECT_LT(p.r, 245) << "x=" << x;
    previous = p.r;
  }
}

TEST(Font, RejectsBytesThatAreNoFont) {
  std::vector<uint8_t> junk(1000, 7);
  auto font = Font::Load(junk);
  ASSERT_FALSE(font.ok());
  EXPECT_NE(font.error().Message().find("load font"), std::string::npos);
}

TEST(Font, RunsShapedOnceDrawTheSameAfterTheCacheStartsOver) {
  auto font = Font::Load(assets::NotoSansSC());
  ASSERT_TRUE(font.ok()) << font.error().Message();
  auto face = (*font)->MakeFace(20, 400);
  auto draw = [&](const std::string& text) {
    Surface s(300, 40, 1);
    s.canvas().Clear(kWhite);
    s.canvas().Text(*face, text, kBlack, 4, 4);
    return s.ToImage().rgba;
  };
  const std::string text = "饥荒联机 · Pellmora";
  const std::string long_text(3000, 'W');  // past what is kept
  const double width = face->Measure(text), long_width = face->Measure(long_text);
  const auto picture = draw(text);
  // Enough other texts that the kept runs start over, among them runs of the same prefixes.
  for (int i = 0; i < 3000; i++) face->Measure(text.substr(0, i % text.size()) + std::to_string(i));
  EXPECT_EQ(face->Measure(text), width);
  EXPECT_EQ(draw(text), picture);
  EXPECT_EQ(face->Measure(long_text), long_width);
  EXPECT_NEAR(long_width, 3000 * face->Measure("W"), 0.5);
  EXPECT_EQ(draw(text), picture) << "after a run too long to keep";
}

TEST(Font, LabelsSitOnTheLineBoxBaseline) {
  auto font = Font::Load(assets::NotoSansSC());
  ASSERT_TRUE(font.ok()) << font.error().Message();
  auto face = (*font)->MakeFace(50, 400);
  EXPECT_EQ(face->Measure(""), 0);
  double h = face->Measure("H");
  EXPECT_GT(h, 10);
  EXPECT_NEAR(face->Measure("HHHH"), 4 * h, 0.01);

  for (double scale : {1.0, 2.0}) {
    Surface s(200, 120, scale);
    Canvas& c = s.canvas();
    c.Clear(kWhite);
    c.Text(*face, "H", kBlack, 20, 10);
    // The lowest inked row is just above the baseline at 10 + 1.16 * 50 = 68.
    int lowest = -1, leftmost = s.pixel_width();
    for (int y = 0; y < s.pixel_height(); y++) {
      for (int x = 0; x < s.pixel_width(); x++) {
        if (Inked(s.Pixel(x, y))) {
          lowest = y;
          leftmost = std::min(leftmost, x);
        }
      }
    }
    std::string where = "scale " + std::to_string(scale);
    EXPECT_NEAR((lowest + 1) / scale, 10 + Font::kAscent * 50, 1) << where;
    EXPECT_GE(leftmost / scale, 20) << where;
    EXPECT_LT(leftmost / scale, 20 + h / 2) << where;
  }
}

}  // namespace
}  // namespace pellmora::gfx

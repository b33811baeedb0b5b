#include "internal/gfx/canvas.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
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

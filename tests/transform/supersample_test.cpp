// Rotations at angles that are not right angles: rendered on a 2x grid and
// shrunk with Linear.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "transform/pictures.h"
#include "transform/transform.h"

namespace velkori::transform {
namespace {

using raster::PremulImage;
using Px = std::array<uint8_t, 4>;

std::shared_ptr<PremulImage> Uniform(int64_t w, int64_t h, Px px) {
  auto img = PremulImage::Make(raster::Rect(0, 0, w, h));
  for (int64_t i = 0; i < img->pixels.Size(); i += 4) {
    std::copy(px.begin(), px.end(), img->pixels.Data() + i);
  }
  return img;
}

using testpics::Noise;
using testpics::ReferenceMap;

std::vector<uint8_t> Bytes(const raster::Picture& img) {
  return {img.pixels.Data(), img.pixels.Data() + img.pixels.Size()};
}

RotationOptions Bounded() {
  RotationOptions o;
  o.ResizeBounds = true;
  return o;
}

RotationOptions About(int64_t x, int64_t y) {
  RotationOptions o;
  o.Pivot = raster::Point{x, y};
  return o;
}

// Enlarge 2x, map about the doubled pivot, shrink to half.
std::vector<uint8_t> supersampled(const raster::PremulPtr& src, double angle,
                                  std::optional<raster::Point> pivot, bool resizeBounds) {
  const int64_t w = src->bounds.Width();
  const int64_t h = src->bounds.Height();
  const raster::Point p = pivot.value_or(raster::Point{w / 2, h / 2});
  auto fine = Resize(src, 2 * w, 2 * h, NearestNeighbor);
  const auto px = static_cast<double>(p.x);
  const auto py = static_cast<double>(p.y);
  auto mapped = ReferenceMap(*fine, fine->bounds.Width(), fine->bounds.Height(), angle,
                             resizeBounds, px + px, py + py);
  return Bytes(*Resize(mapped, mapped->bounds.Width() / 2, mapped->bounds.Height() / 2, Linear));
}

// ---------------------------------------------------------------- sizes

struct SizeCase {
  int64_t w, h;
  double angle;
  bool resizeBounds;
  int64_t wantW, wantH;
};

std::ostream& operator<<(std::ostream& os, const SizeCase& c) {
  return os << c.w << "x" << c.h << " at " << c.angle << (c.resizeBounds ? " bounded" : "");
}

class SupersampleSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(SupersampleSize, HalfTheFineDestination) {
  const SizeCase& c = GetParam();
  const std::optional<RotationOptions> options =
      c.resizeBounds ? std::optional(Bounded()) : std::nullopt;
  auto out = Rotate(Uniform(c.w, c.h, {10, 20, 30, 40}), c.angle, options);
  EXPECT_EQ(out->bounds, raster::Rect(0, 0, c.wantW, c.wantH));
}

INSTANTIATE_TEST_SUITE_P(
    Table, SupersampleSize,
    ::testing::Values(SizeCase{5, 3, 45, false, 5, 3}, SizeCase{7, 4, 22.5, false, 7, 4},
                      // Bounding boxes of 25, 28 and 223 x 187 fine pixels; on the
                      // unenlarged size the first would be 13 x 13.
                      SizeCase{9, 9, 45, true, 12, 12}, SizeCase{10, 10, 45, true, 14, 14},
                      SizeCase{100, 50, 30, true, 111, 93},
                      // Empty sources stay empty at these angles...
                      SizeCase{0, 5, 45, false, 0, 0}, SizeCase{5, 0, 45, false, 0, 0},
                      SizeCase{0, 0, 30, false, 0, 0}));

TEST(Supersample, RightAnglesKeepAnEmptySourceSize) {
  // ...while the plain mapping gives a picture of the source's own size.
  EXPECT_EQ(Rotate(Uniform(0, 5, {}), 90)->bounds, raster::Rect(0, 0, 0, 5));
}

// ---------------------------------------------------------------- pixels

TEST(Supersample, SinglePixelAt45) {
  // On the fine grid (0, 0), (1, 0) and (0, 1) receive the pixel and (1, 1)
  // stays transparent; the shrink weighs 0.75 and 0.75 on each axis.
  auto out = Rotate(Uniform(1, 1, {200, 100, 50, 255}), 45);
  ASSERT_EQ(out->bounds, raster::Rect(0, 0, 1, 1));
  EXPECT_EQ(out->At(0, 0), (Px{150, 75, 38, 192}));
}

TEST(Supersample, UniformOpaqueSquareAt45) {
  const Px colour = {90, 160, 30, 255};
  auto out = Rotate(Uniform(32, 32, colour), 45);
  ASSERT_EQ(out->bounds, raster::Rect(0, 0, 32, 32));
  for (const auto& [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}}) {
    EXPECT_EQ(out->At(x, y), (Px{0, 0, 0, 0})) << "corner " << x << "," << y;
  }
  int partial = 0;
  for (int64_t y = 0; y < 32; ++y) {
    for (int64_t x = 0; x < 32; ++x) {
      const Px px = out->At(x, y);
      // The turned square holds the disc of radius 16 about the pivot; a
      // result pixel's window reaches about one pixel from its centre.
      const double ex = (static_cast<double>(x) + 0.5) - 16;
      const double ey = (static_cast<double>(y) + 0.5) - 16;
      if (std::sqrt((ex * ex) + (ey * ey)) <= 13) {
        EXPECT_EQ(px, colour) << x << "," << y;
      }
      for (int ch = 0; ch < 3; ++ch) {
        EXPECT_LE(px[ch], px[3]) << x << "," << y;
      }
      partial += px[3] > 0 && px[3] < 255;
    }
  }
  EXPECT_GT(partial, 0) << "the edges are not softened";
  EXPECT_EQ(out->At(16, 16), colour);
}

TEST(Supersample, ColourStaysAtOrBelowAlpha) {
  auto src = Noise(23, 17, 8);
  for (double angle : {30.0, 45.0, 157.5, -10.0}) {
    auto out = Rotate(src, angle, Bounded());
    for (int64_t i = 0; i < out->pixels.Size(); i += 4) {
      for (int ch = 0; ch < 3; ++ch) {
        ASSERT_LE(out->pixels[i + ch], out->pixels[i + 3]) << angle << " byte " << i + ch;
      }
    }
  }
}

// Alpha values of a uniform opaque 4 x 2 picture turned by angle: near 90°
// it keeps a transparent column, whose edge the supersampling blends.
std::vector<int> turnedAlpha(double angle) {
  auto out = Rotate(Uniform(4, 2, {255, 255, 255, 255}), angle);
  std::vector<int> alpha;
  for (int64_t i = 3; i < out->pixels.Size(); i += 4) {
    alpha.push_back(out->pixels[i]);
  }
  return alpha;
}

TEST(Supersample, OnlyAnglesOffTheRightAngleRoundingAreSmoothed) {
  // 89.6 rounds to 90 and is mapped plainly: alpha is 0 or 255.
  const auto plain = turnedAlpha(89.6);
  EXPECT_TRUE(std::ranges::all_of(plain, [](int a) { return a == 0 || a == 255; }));
  EXPECT_TRUE(std::ranges::any_of(plain, [](int a) { return a == 0; }));
  // 89.4 rounds to 89 and is supersampled.
  const auto smooth = turnedAlpha(89.4);
  EXPECT_TRUE(std::ranges::any_of(smooth, [](int a) { return a > 0 && a < 255; }));
}

// ---------------------------------------------------------------- pivot

struct MappingCase {
  const char* name;
  int64_t w, h;
  double angle;
  std::optional<raster::Point> pivot;
  bool resizeBounds;
};

class SupersampleMatches : public ::testing::TestWithParam<MappingCase> {};

// Rotate equals enlarging, mapping about the doubled pivot and shrinking.
TEST_P(SupersampleMatches, EnlargeMapShrink) {
  const MappingCase& c = GetParam();
  auto src = Noise(c.w, c.h, static_cast<uint32_t>(c.w * 31 + c.h));
  RotationOptions options;
  options.Pivot = c.pivot;
  options.ResizeBounds = c.resizeBounds;
  auto out = Rotate(src, c.angle, options);
  EXPECT_EQ(Bytes(*out), supersampled(src, c.angle, c.pivot, c.resizeBounds));
}

INSTANTIATE_TEST_SUITE_P(
    Table, SupersampleMatches,
    ::testing::Values(MappingCase{"DefaultPivotOdd", 7, 5, 45, std::nullopt, false},
                      MappingCase{"DefaultPivotEven", 8, 6, 22.5, std::nullopt, false},
                      MappingCase{"ExplicitPivot", 7, 5, 45, raster::Point{3, 1}, false},
                      MappingCase{"PivotOutside", 9, 6, -30, raster::Point{-4, 9}, false},
                      MappingCase{"PivotIgnoredWhenBounded", 7, 5, 200, raster::Point{3, 1}, true},
                      MappingCase{"Bounded", 9, 9, 45, std::nullopt, true},
                      MappingCase{"Tall", 13, 420, 33, std::nullopt, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Supersample, ExplicitPivotIsDoubled) {
  // About (2, 1) the picture moves; about the default (3, 2) it does not.
  auto src = Noise(7, 5, 3);
  const auto about = Bytes(*Rotate(src, 45, About(2, 1)));
  EXPECT_EQ(about, supersampled(src, 45, raster::Point{2, 1}, false));
  EXPECT_NE(about, Bytes(*Rotate(src, 45)));
  EXPECT_EQ(Bytes(*Rotate(src, 45, About(3, 2))), Bytes(*Rotate(src, 45)));
}

}  // namespace
}  // namespace velkori::transform

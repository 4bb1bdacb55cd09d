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

// Random premultiplied pixels: every colour byte at or below its alpha.
std::shared_ptr<PremulImage> Noise(int64_t w, int64_t h, uint32_t seed) {
  auto img = PremulImage::Make(raster::Rect(0, 0, w, h));
  std::mt19937 rng(seed);
  for (int64_t i = 0; i < img->pixels.Size(); i += 4) {
    const uint8_t a = static_cast<uint8_t>(rng());
    for (int c = 0; c < 3; ++c) {
      img->pixels[i + c] = static_cast<uint8_t>(rng() % (a + 1u));
    }
    img->pixels[i + 3] = a;
  }
  return img;
}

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

// The plain inverse mapping of a picture with bounds from (0, 0), written out
// on one thread: every destination pixel centre turned back about the pivot.
std::shared_ptr<PremulImage> plainMapping(const PremulImage& src, double angle, double pivotX,
                                          double pivotY, bool resizeBounds) {
  const int64_t srcW = src.bounds.Width();
  const int64_t srcH = src.bounds.Height();
  const double angleRadians = (-angle) * 0.017453292519943295;
  const double s = std::sin(angleRadians);
  const double c = std::cos(angleRadians);
  int64_t dstW = srcW;
  int64_t dstH = srcH;
  if (resizeBounds) {
    const auto w = static_cast<double>(srcW);
    const auto h = static_cast<double>(srcH);
    const double fw = (std::fabs(w * c) + std::fabs(h * s)) + 0.5;
    const double fh = (std::fabs(w * s) + std::fabs(h * c)) + 0.5;
    dstW = static_cast<int64_t>(fw);
    dstH = static_cast<int64_t>(fh);
    pivotX = w * 0.5;
    pivotY = h * 0.5;
  }
  auto dst = PremulImage::Make(raster::Rect(0, 0, dstW, dstH));
  const int64_t offsetX = (dstW - srcW) / 2;
  const int64_t offsetY = (dstH - srcH) / 2;
  for (int64_t y = -offsetY; y < dstH - offsetY; ++y) {
    const double dy = (static_cast<double>(y) - pivotY) + 0.5;
    for (int64_t x = -offsetX; x < dstW - offsetX; ++x) {
      const double dx = (static_cast<double>(x) - pivotX) + 0.5;
      const double tx = ((c * dx) - (s * dy)) + pivotX;
      const double ty = ((s * dx) + (c * dy)) + pivotY;
      const auto ix = static_cast<int64_t>(tx);
      const auto iy = static_cast<int64_t>(ty);
      if (ix >= 0 && ix < srcW && iy >= 0 && iy < srcH) {
        dst->Set(x + offsetX, y + offsetY, src.At(ix, iy));
      }
    }
  }
  return dst;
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
  auto mapped = plainMapping(*fine, angle, px + px, py + py, resizeBounds);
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

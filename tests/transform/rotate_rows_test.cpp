// RotateRows gives the rows of Rotate's result, band by band, with the same
// bytes: on every path (plain turns, right angles, supersampled turns with
// and without the bounding box, pictures too small to shrink row by row,
// whole turns), for bands of every height, bands reaching past either end,
// and calls on the pool's threads at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "parallel/parallel.h"
#include "transform/pictures.h"
#include "transform/transform.h"

namespace velkori::transform {
namespace {

using raster::Point;
using raster::PremulImage;
using raster::PremulPtr;
using testpics::Noise;

struct BandCase {
  const char* name;
  int64_t w;
  int64_t h;
  double angle;
  std::optional<RotationOptions> options;
};

void PrintTo(const BandCase& c, std::ostream* os) { *os << c.name; }

// Row y of pic, which must hold it, compared with row y of want.
void ExpectRow(const PremulImage& got, const PremulImage& want, int64_t y, int64_t band) {
  ASSERT_LE(got.bounds.min.y, y);
  ASSERT_GT(got.bounds.max.y, y);
  ASSERT_EQ(got.bounds.min.x, want.bounds.min.x);
  ASSERT_EQ(got.bounds.max.x, want.bounds.max.x);
  const auto bytes = static_cast<size_t>(want.bounds.Width() * 4);
  const uint8_t* a = got.pixels.Data() + got.Offset(got.bounds.min.x, y);
  const uint8_t* b = want.pixels.Data() + want.Offset(want.bounds.min.x, y);
  ASSERT_EQ(std::memcmp(a, b, bytes), 0) << "row " << y << " in bands of " << band;
}

class RotateRowsBands : public ::testing::TestWithParam<BandCase> {};

TEST_P(RotateRowsBands, JoinIntoRotatesPicture) {
  const BandCase& c = GetParam();
  const PremulPtr src = Noise(c.w, c.h, 5);
  const PremulPtr want = Rotate(src, c.angle, c.options);
  const int64_t height = want->bounds.Height();
  for (const int64_t band : {int64_t{1}, int64_t{3}, int64_t{16}, height + 5}) {
    // The first band begins above the picture, the last ends below it.
    for (int64_t y0 = -2; y0 < height; y0 += band) {
      const PremulPtr got = RotateRows(src, c.angle, c.options, y0, y0 + band);
      for (int64_t y = std::max<int64_t>(y0, 0); y < std::min(height, y0 + band); ++y) {
        ExpectRow(*got, *want, y, band);
      }
    }
  }
}

// The bands of several pictures at once, each call on one pool thread.
TEST_P(RotateRowsBands, BandsOnThePoolAtOnce) {
  const BandCase& c = GetParam();
  const PremulPtr src = Noise(c.w, c.h, 9);
  const PremulPtr want = Rotate(src, c.angle, c.options);
  const int64_t height = want->bounds.Height();
  constexpr int64_t kBand = 4;
  const int64_t bands = (height + kBand - 1) / kBand;
  std::vector<PremulPtr> got(static_cast<size_t>(std::max<int64_t>(bands, 0)));
  parallel::Each(bands, [&](int64_t k) {
    got[static_cast<size_t>(k)] = RotateRows(src, c.angle, c.options, k * kBand, (k + 1) * kBand);
  });
  for (int64_t y = 0; y < height; ++y) {
    ExpectRow(*got[static_cast<size_t>(y / kBand)], *want, y, kBand);
  }
}

const RotationOptions kFit{true, std::nullopt};

INSTANTIATE_TEST_SUITE_P(
    Paths, RotateRowsBands,
    ::testing::Values(BandCase{"Supersampled30", 41, 37, 30, std::nullopt},
                      BandCase{"Supersampled45Fit", 40, 24, 45, kFit},
                      BandCase{"Supersampled202_5FitOdd", 23, 31, 202.5, kFit},
                      BandCase{"Right90", 19, 33, 90, std::nullopt},
                      BandCase{"Right270Fit", 30, 12, 270, kFit},
                      BandCase{"Near89_6", 28, 28, 89.6, std::nullopt},
                      BandCase{"PivotOutside", 25, 25, 33, RotationOptions{false, Point{-9, 40}}},
                      BandCase{"TooSmallToShrinkByRows", 1, 9, 45, std::nullopt},
                      BandCase{"SinglePixelFit", 1, 1, 45, kFit},
                      BandCase{"WholeTurn", 13, 7, 360, std::nullopt},
                      BandCase{"NoTurnAtAll", 13, 7, 0.3, kFit}),
    [](const auto& info) { return std::string(info.param.name); });

// A picture without rows gives bands without rows.
TEST(RotateRows, EmptyPicture) {
  const PremulPtr src = PremulImage::Make(raster::Rect(0, 0, 6, 0));
  const PremulPtr got = RotateRows(src, 30, std::nullopt, 0, 4);
  EXPECT_TRUE(got->bounds.Empty());
}

}  // namespace
}  // namespace velkori::transform

// When a frame at a right angle is a permutation of the texture's pixels.
// The mapping truncates turned pixel centres toward zero, so a centre that
// lands less than a pixel before the source's first row or column reads that
// row or column again: whenever the default pivot is not a pixel corner
// shared by the turned and the unturned picture, an edge repeats.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <ostream>

#include "transform/transform.h"

namespace velkori::transform {
namespace {

using raster::PremulImage;
using Px = std::array<uint8_t, 4>;

// Every pixel opaque and different from every other one.
std::shared_ptr<PremulImage> Numbered(int64_t w, int64_t h) {
  auto img = PremulImage::Make(raster::Rect(0, 0, w, h));
  for (int64_t y = 0; y < h; ++y) {
    for (int64_t x = 0; x < w; ++x) {
      const int64_t i = y * w + x;
      img->Set(x, y, {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 1, 255});
    }
  }
  return img;
}

// True when every pixel of `turned` is a pixel of `src` and every pixel of
// `src` appears exactly once.
bool IsPermutation(const PremulImage& src, const PremulImage& turned) {
  if (turned.bounds != src.bounds) {
    return false;
  }
  std::map<Px, int> seen;
  for (int64_t y = src.bounds.min.y; y < src.bounds.max.y; ++y) {
    for (int64_t x = src.bounds.min.x; x < src.bounds.max.x; ++x) {
      seen[src.At(x, y)] += 1;
      seen[turned.At(x, y)] -= 1;
    }
  }
  for (const auto& [px, balance] : seen) {
    if (balance != 0) {
      return false;
    }
  }
  return true;
}

struct Case {
  int64_t w, h;
  double angle;
  bool permutation;
};

std::ostream& operator<<(std::ostream& os, const Case& c) {
  return os << c.w << "x" << c.h << " at " << c.angle;
}

class RightAngle : public testing::TestWithParam<Case> {};

TEST_P(RightAngle, PermutesThePixelsOnlyWhenThePivotIsASharedCorner) {
  const Case& c = GetParam();
  auto src = Numbered(c.w, c.h);
  auto turned = Rotate(src, c.angle);
  EXPECT_EQ(IsPermutation(*src, *turned), c.permutation);
}

// Even sides put the default pivot on a pixel corner. At 180 degrees that is
// enough; at 90 and 270 the turned picture must also cover the frame, which
// only a square does. An odd side puts the pivot half a pixel off the centre,
// and 1 x 1 is the one odd size with nothing to repeat.
INSTANTIATE_TEST_SUITE_P(
    Sizes, RightAngle,
    testing::Values(Case{2, 2, 90, true}, Case{2, 2, 180, true}, Case{2, 2, 270, true},
                    Case{4, 4, 90, true}, Case{4, 4, 180, true}, Case{4, 4, 270, true},
                    Case{6, 6, 90, true}, Case{1, 1, 90, true}, Case{1, 1, 180, true},
                    Case{1, 1, 270, true}, Case{3, 3, 90, false}, Case{3, 3, 180, false},
                    Case{3, 3, 270, false}, Case{5, 5, 90, false}, Case{5, 5, 180, false},
                    Case{4, 2, 90, false}, Case{4, 2, 180, true}, Case{4, 2, 270, false},
                    Case{2, 4, 90, false}, Case{2, 4, 180, true}, Case{6, 4, 180, true},
                    Case{6, 4, 270, false}, Case{3, 2, 90, false}, Case{3, 2, 180, false},
                    Case{4, 3, 180, false}, Case{4, 3, 270, false}, Case{5, 1, 180, false}));

int64_t OpaqueColumns(const PremulImage& img) {
  int64_t columns = 0;
  for (int64_t x = 0; x < img.bounds.Width(); ++x) {
    bool any = false;
    for (int64_t y = 0; y < img.bounds.Height() && !any; ++y) {
      any = img.At(x, y)[3] != 0;
    }
    columns += any ? 1 : 0;
  }
  return columns;
}

bool SameColumn(const PremulImage& img, int64_t a, int64_t b) {
  for (int64_t y = 0; y < img.bounds.Height(); ++y) {
    if (img.At(a, y) != img.At(b, y)) {
      return false;
    }
  }
  return true;
}

// 200 x 100 at 90 degrees: the turned picture is 100 wide and centred on
// column 100, but the column just right of it reads the source's first row
// again, so 101 columns are opaque and the last two are alike.
TEST(RightAngleOblong, RepeatsTheEdgeColumnTheTruncationReaches) {
  auto turned = Rotate(Numbered(200, 100), 90.0);
  EXPECT_EQ(OpaqueColumns(*turned), 101);
  EXPECT_NE(turned->At(150, 0)[3], 0);
  EXPECT_EQ(turned->At(151, 0)[3], 0);
  EXPECT_EQ(turned->At(49, 0)[3], 0);
  EXPECT_TRUE(SameColumn(*turned, 149, 150));
  EXPECT_FALSE(SameColumn(*turned, 148, 149));
}

}  // namespace
}  // namespace velkori::transform

// The cut of a picture's image data into segments, and the level they are
// deflated at. Every deflate byte of the file follows from them, so they may
// depend on the picture's size alone: a sixteenth of the image data in whole
// rows, from 512 KiB to 1 MiB, and at least one row; level 6, or 7 for
// image data of 256 KiB at most.
#include "raster/png_segment.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>

#include "raster/raster.h"

namespace velkori::raster {
namespace {

struct CutCase {
  const char* label;
  int64_t w;
  int64_t h;
  bool translucent;
  int64_t rowsPerSegment;
  int64_t segments;
  int level;
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.label; }

class PngSegmentCut : public ::testing::TestWithParam<CutCase> {};

TEST_P(PngSegmentCut, FollowsTheSizeOfTheImageData) {
  const CutCase& c = GetParam();
  const auto img = StraightImage::Make(Rect(0, 0, c.w, c.h));
  const png::Layout layout = png::layoutFor(*img, c.w, c.h, c.translucent);
  EXPECT_EQ(layout.rowsPerSegment, c.rowsPerSegment);
  EXPECT_EQ(layout.segments, c.segments);
  EXPECT_EQ(layout.SegmentEnd(c.segments - 1), c.h);
  EXPECT_EQ(layout.level, c.level);
}

INSTANTIATE_TEST_SUITE_P(Table, PngSegmentCut,
                         ::testing::Values(
                             // 12000 rows of 1025 bytes: a sixteenth is 750 rows.
                             CutCase{"Sixteenth", 256, 12000, true, 750, 16, 6},
                             // 1 MB of image data: 512 KiB of 1025-byte rows.
                             CutCase{"AtLeast512KiB", 256, 1000, true, 511, 2, 6},
                             // Opaque rows of 300 RGB pixels, 901 bytes each.
                             CutCase{"OpaqueRows", 300, 3000, false, 581, 6, 6},
                             // 18 MB of 16385-byte rows: 1 MiB holds 63 of them.
                             CutCase{"AtMost1MiB", 4096, 1100, true, 63, 18, 6},
                             CutCase{"OneRowLongerThanASegment", 300000, 3, true, 1, 3, 6},
                             // 255 rows of 1025 bytes: 256 KiB at most, deflated harder.
                             CutCase{"SmallAtLevel7", 256, 255, true, 511, 1, 7},
                             CutCase{"OneRowMoreAtLevel6", 256, 256, true, 511, 1, 6},
                             // One 5-byte row: the segment could hold 104857 of them.
                             CutCase{"OnePixel", 1, 1, true, 104857, 1, 7}),
                         [](const ::testing::TestParamInfo<CutCase>& info) {
                           return info.param.label;
                         });

}  // namespace
}  // namespace velkori::raster

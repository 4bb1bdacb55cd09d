// Whole frames: the common size is the largest box Rotate returns with
// ResizeBounds, and every frame sits with the texture's centre on its
// rectangle's centre, frame 0 included.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "sheet/sheet.h"
#include "sheet/turned.h"

namespace velkori::sheet {
namespace {

struct Size {
  int64_t w = 0;
  int64_t h = 0;
};

std::shared_ptr<raster::PremulImage> opaque(int64_t w, int64_t h) {
  auto img = raster::PremulImage::Make(raster::Rect(0, 0, w, h));
  for (int64_t i = 0; i < img->pixels.Size(); ++i) {
    img->pixels[i] = 255;
  }
  return img;
}

LayoutOptions whole() {
  LayoutOptions o;
  o.Whole = true;
  return o;
}

std::string sizeName(const testing::TestParamInfo<Size>& info) {
  return std::to_string(info.param.w) + "x" + std::to_string(info.param.h);
}

class WholeFrames : public testing::TestWithParam<Size> {};

// The size of every frame as Rotate makes it, and the largest of them.
TEST_P(WholeFrames, SizesAreRotates) {
  const Size s = GetParam();
  const auto tex = opaque(s.w, s.h);
  for (const int64_t frames : {1, 7, 16, 64}) {
    const Layout layout = MakeLayout(s.w, s.h, frames, whole()).value();
    int64_t maxW = 0;
    int64_t maxH = 0;
    for (int64_t i = 0; i < frames; ++i) {
      const raster::PremulPtr frame = transform::Rotate(tex, layout.Angle(i), layout.Rotation());
      const TurnedFrame t = turnedFrame(s.w, s.h, layout.Angle(i));
      ASSERT_EQ(frame->bounds, raster::Rect(0, 0, t.width, t.height))
          << frames << " frames, frame " << i;
      maxW = std::max(maxW, t.width);
      maxH = std::max(maxH, t.height);
    }
    EXPECT_EQ(layout.FrameWidth(), maxW) << frames << " frames";
    EXPECT_EQ(layout.FrameHeight(), maxH) << frames << " frames";
  }
}

// Each frame's pivot (the texture's centre, turned about) lies within half
// a pixel of its rectangle's centre, the turned picture inside the
// rectangle; frames of one size and pivot, frame 0 and the half turn among
// them, sit alike.
TEST_P(WholeFrames, PivotsSitOnTheRectangleCentre) {
  const Size s = GetParam();
  for (const int64_t frames : {7, 16, 64}) {
    const Layout layout = MakeLayout(s.w, s.h, frames, whole()).value();
    const auto fw = static_cast<double>(layout.FrameWidth());
    const auto fh = static_cast<double>(layout.FrameHeight());
    for (int64_t i = 0; i < frames; ++i) {
      const Cell cell = layout.CellOf(i);
      const TurnedFrame t = turnedFrame(s.w, s.h, layout.Angle(i));
      const int64_t left = -cell.FramePoint.x;
      const int64_t top = -cell.FramePoint.y;
      EXPECT_LE(std::fabs(static_cast<double>(left) + (t.pivotX2 / 2) - (fw / 2)), 0.5)
          << frames << " frames, frame " << i;
      EXPECT_LE(std::fabs(static_cast<double>(top) + (t.pivotY2 / 2) - (fh / 2)), 0.5)
          << frames << " frames, frame " << i;
      EXPECT_GE(left, 0);
      EXPECT_GE(top, 0);
      EXPECT_LE(left + t.width, layout.FrameWidth());
      EXPECT_LE(top + t.height, layout.FrameHeight());
    }
    if (frames % 2 == 0) {
      EXPECT_EQ(layout.CellOf(0).FramePoint, layout.CellOf(frames / 2).FramePoint);
    }
  }
}

// Drawn into the page, the opaque texture's alpha-weighted centre lies near
// the centre of every frame's rectangle: within the half pixel of the
// placement and what the edges of a turned picture add.
// (A texture a pixel or two thin loses whole rows at right angles, where
// its pivot lies on pixel edges, so it has no such centre to test.)
class DrawnWholeFrames : public testing::TestWithParam<Size> {};

TEST_P(DrawnWholeFrames, AreCentred) {
  const Size s = GetParam();
  const int64_t frames = 16;
  LayoutOptions o = whole();
  o.Padding = 1;
  const Layout layout = MakeLayout(s.w, s.h, frames, o).value();
  auto page = MakePage(layout, 0).value();
  raster::PNGEncoder encoder(page);
  ASSERT_TRUE(RenderPage(layout, 0, opaque(s.w, s.h), *page, encoder));
  for (int64_t i = 0; i < frames; ++i) {
    const raster::Rectangle r = layout.CellOf(i).Frame;
    double sum = 0;
    double sx = 0;
    double sy = 0;
    for (int64_t y = r.min.y; y < r.max.y; ++y) {
      for (int64_t x = r.min.x; x < r.max.x; ++x) {
        const double a = page->At(x, y)[3];
        sum += a;
        sx += a * (static_cast<double>(x - r.min.x) + 0.5);
        sy += a * (static_cast<double>(y - r.min.y) + 0.5);
      }
    }
    ASSERT_GT(sum, 0) << "frame " << i;
    EXPECT_NEAR(sx / sum, static_cast<double>(r.Width()) / 2, 1.0) << "frame " << i;
    EXPECT_NEAR(sy / sum, static_cast<double>(r.Height()) / 2, 1.0) << "frame " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, WholeFrames,
                         testing::Values(Size{1, 1}, Size{5, 3}, Size{9, 9}, Size{10, 10},
                                         Size{7, 1}, Size{1, 8}, Size{100, 50}, Size{33, 64}),
                         sizeName);

INSTANTIATE_TEST_SUITE_P(Sizes, DrawnWholeFrames,
                         testing::Values(Size{6, 5}, Size{9, 9}, Size{10, 10}, Size{100, 50},
                                         Size{33, 64}),
                         sizeName);

// Known boxes: 9 x 9 at 45 degrees is 12 x 12 (the box of the grid twice as
// fine, halved), 100 x 50 at 30 degrees 111 x 93.
TEST(WholeFrames, KnownBoxes) {
  const TurnedFrame a = turnedFrame(9, 9, 45);
  EXPECT_EQ(a.width, 12);
  EXPECT_EQ(a.height, 12);
  const TurnedFrame b = turnedFrame(100, 50, 30);
  EXPECT_EQ(b.width, 111);
  EXPECT_EQ(b.height, 93);
  // A right angle is mapped directly: 4 x 2 at 90 degrees is 2 x 4, the
  // centre at (1, 2).
  const TurnedFrame c = turnedFrame(4, 2, 90);
  EXPECT_EQ(c.width, 2);
  EXPECT_EQ(c.height, 4);
  EXPECT_EQ(c.pivotX2, 2.0);
  EXPECT_EQ(c.pivotY2, 4.0);
}

}  // namespace
}  // namespace velkori::sheet

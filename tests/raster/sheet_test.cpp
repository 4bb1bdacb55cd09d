// The premultiplied to straight conversion and the copy of a frame into the
// sheet.
#include <gtest/gtest.h>

#include "raster/raster.h"

namespace velkori::raster {
namespace {

using Px = std::array<uint8_t, 4>;

struct UnpremulCase {
  uint8_t c, a, want;
};

class Unpremultiply : public ::testing::TestWithParam<UnpremulCase> {};

TEST_P(Unpremultiply, Table) {
  const auto [c, a, want] = GetParam();
  const Px got = raster::Unpremultiply({c, c, c, a});
  EXPECT_EQ(got, (Px{want, want, want, a}));
  // Each channel on its own.
  EXPECT_EQ(raster::Unpremultiply({c, 0, 0, a}), (Px{want, 0, 0, a}));
  EXPECT_EQ(raster::Unpremultiply({0, 0, c, a}), (Px{0, 0, want, a}));
}

INSTANTIATE_TEST_SUITE_P(Rows, Unpremultiply,
                         ::testing::Values(UnpremulCase{0, 0, 0}, UnpremulCase{0, 1, 0},
                                           UnpremulCase{0, 128, 0}, UnpremulCase{0, 255, 0},
                                           UnpremulCase{1, 3, 85}, UnpremulCase{2, 3, 170},
                                           UnpremulCase{1, 2, 127}, UnpremulCase{64, 128, 127},
                                           UnpremulCase{50, 128, 99}, UnpremulCase{127, 128, 253},
                                           UnpremulCase{128, 128, 255}, UnpremulCase{1, 254, 1},
                                           UnpremulCase{200, 255, 200},
                                           // Alpha 0 leaves the colour bytes as they are.
                                           UnpremulCase{7, 0, 7}, UnpremulCase{255, 0, 255}));

// For every colour byte c not above a (1 <= a <= 254) the result is
// floor(65535 * c / (256 * a)); c = a gives 255.
TEST(UnpremultiplyAll, MatchesTheClosedForm) {
  for (int a = 1; a < 255; ++a) {
    for (int c = 0; c <= a; ++c) {
      const auto want = static_cast<uint8_t>(65535 * c / (256 * a));
      const Px got = raster::Unpremultiply(
          {static_cast<uint8_t>(c), static_cast<uint8_t>(a), 0, static_cast<uint8_t>(a)});
      ASSERT_EQ(got[0], want) << "c=" << c << " a=" << a;
      ASSERT_EQ(got[1], 255) << "a=" << a;
      ASSERT_EQ(got[2], 0);
      ASSERT_EQ(got[3], a);
    }
  }
  for (int c = 0; c < 256; ++c) {
    const auto v = static_cast<uint8_t>(c);
    EXPECT_EQ(raster::Unpremultiply({v, v, v, 255}), (Px{v, v, v, 255}));
  }
}

// ------------------------------------------------------------ CopyFrame

constexpr Px kMarker{0xEE, 0xDD, 0xCC, 0xBB};

std::shared_ptr<StraightImage> MarkedSheet(Rectangle r) {
  auto sheet = StraightImage::Make(r);
  for (int64_t y = r.min.y; y < r.max.y; ++y) {
    for (int64_t x = r.min.x; x < r.max.x; ++x) {
      sheet->Set(x, y, kMarker);
    }
  }
  return sheet;
}

// A frame whose every pixel is distinct, with transparent and translucent
// ones among them; pixel values depend on the position relative to the
// frame's own corner.
std::shared_ptr<PremulImage> Frame(Rectangle r) {
  auto frame = PremulImage::Make(r);
  for (int64_t y = r.min.y; y < r.max.y; ++y) {
    for (int64_t x = r.min.x; x < r.max.x; ++x) {
      const auto i = static_cast<uint8_t>((y - r.min.y) * 16 + (x - r.min.x));
      Px px{i, static_cast<uint8_t>(i / 2), 3, static_cast<uint8_t>(i + 100)};
      if ((x + y) % 3 == 0) {
        px = {0, 0, 0, 0};
      } else if ((x + y) % 3 == 1) {
        px[3] = 255;
      }
      frame->Set(x, y, px);
    }
  }
  return frame;
}

// The sheet after a copy: pixels inside `written` hold the converted frame
// pixel at (x + dx, y + dy); all others keep the marker.
void ExpectSheet(const StraightImage& sheet, const PremulImage& frame, Rectangle written, Point d) {
  for (int64_t y = sheet.bounds.min.y; y < sheet.bounds.max.y; ++y) {
    for (int64_t x = sheet.bounds.min.x; x < sheet.bounds.max.x; ++x) {
      const Px want =
          written.Contains(x, y) ? raster::Unpremultiply(frame.At(x + d.x, y + d.y)) : kMarker;
      ASSERT_EQ(sheet.At(x, y), want) << "sheet pixel " << x << "," << y;
    }
  }
}

class CopyFrameBand : public ::testing::TestWithParam<int64_t> {};

// Frame i of four, 3 x 2 pixels, goes into rows 2i and 2i + 1; the rest of
// the sheet, the rows below included, is untouched. Transparent pixels
// replace what was there.
TEST_P(CopyFrameBand, WritesOnlyTheFramesBand) {
  const int64_t i = GetParam();
  const int64_t w = 3;
  const int64_t h = 2;
  const int64_t frames = 4;
  auto sheet = MarkedSheet(Rect(0, 0, w, h * frames));
  auto frame = Frame(Rect(0, 0, w, h));
  CopyFrame(*sheet, Rect(0, h * i, w, h * frames), *frame, {0, 0});
  ExpectSheet(*sheet, *frame, Rect(0, h * i, w, h * i + h), {0, -h * i});
}

INSTANTIATE_TEST_SUITE_P(Frames, CopyFrameBand, ::testing::Values(0, 1, 2, 3));

TEST(CopyFrame, ConvertsToStraightAlpha) {
  auto sheet = MarkedSheet(Rect(0, 0, 4, 1));
  auto frame = PremulImage::Make(Rect(0, 0, 4, 1));
  frame->Set(0, 0, {50, 64, 127, 128});
  frame->Set(1, 0, {1, 2, 0, 3});
  frame->Set(2, 0, {9, 9, 9, 0});
  frame->Set(3, 0, {200, 1, 0, 255});
  CopyFrame(*sheet, Rect(0, 0, 4, 1), *frame, {0, 0});
  EXPECT_EQ(sheet->At(0, 0), (Px{99, 127, 253, 128}));
  EXPECT_EQ(sheet->At(1, 0), (Px{85, 170, 0, 3}));
  EXPECT_EQ(sheet->At(2, 0), (Px{9, 9, 9, 0}));
  EXPECT_EQ(sheet->At(3, 0), (Px{200, 1, 0, 255}));
}

// Every colour byte under every alpha byte, in each channel: the copy's
// conversion is Unpremultiply's.
TEST(CopyFrame, ConvertsEveryByteAsUnpremultiplyDoes) {
  auto sheet = MarkedSheet(Rect(0, 0, 256, 256));
  auto frame = PremulImage::Make(Rect(0, 0, 256, 256));
  for (int a = 0; a < 256; ++a) {
    for (int c = 0; c < 256; ++c) {
      const auto v = static_cast<uint8_t>(c);
      frame->Set(c, a,
                 {v, static_cast<uint8_t>(255 - c), static_cast<uint8_t>(c ^ 0x5A),
                  static_cast<uint8_t>(a)});
    }
  }
  CopyFrame(*sheet, Rect(0, 0, 256, 256), *frame, {0, 0});
  for (int a = 0; a < 256; ++a) {
    for (int c = 0; c < 256; ++c) {
      ASSERT_EQ(sheet->At(c, a), raster::Unpremultiply(frame->At(c, a))) << "c=" << c << " a=" << a;
    }
  }
}

struct ClipCase {
  const char* name;
  Rectangle sheet;
  Rectangle frame;
  Rectangle r;  // as passed, possibly with swapped corners
  Point framePoint;
  Rectangle written;  // empty: nothing changes
  Point d;            // sheet (x, y) receives frame (x + d.x, y + d.y)
};

class CopyFrameClip : public ::testing::TestWithParam<ClipCase> {};

TEST_P(CopyFrameClip, WritesExactlyTheOverlap) {
  const auto& c = GetParam();
  auto sheet = MarkedSheet(c.sheet);
  auto frame = Frame(c.frame);
  CopyFrame(*sheet, c.r, *frame, c.framePoint);
  ExpectSheet(*sheet, *frame, c.written, c.d);
}

INSTANTIATE_TEST_SUITE_P(Cases, CopyFrameClip,
                         ::testing::Values(
                             // A frame larger than the sheet is cut to the sheet.
                             ClipCase{"FrameLargerThanSheet",
                                      Rect(0, 0, 3, 4),
                                      Rect(0, 0, 5, 6),
                                      Rect(0, 2, 3, 4),
                                      {0, 0},
                                      Rect(0, 2, 3, 4),
                                      {0, -2}},
                             // The rectangle reaches past the sheet on every side.
                             ClipCase{"RectanglePastTheSheet",
                                      Rect(0, 0, 4, 4),
                                      Rect(0, 0, 8, 8),
                                      Rect(-2, -2, 6, 6),
                                      {0, 0},
                                      Rect(0, 0, 4, 4),
                                      {2, 2}},
                             // Corners given the wrong way round are put in order first.
                             ClipCase{"SwappedCorners",
                                      Rect(0, 0, 3, 6),
                                      Rect(0, 0, 3, 2),
                                      Rectangle{{3, 6}, {0, 2}},
                                      {0, 0},
                                      Rect(0, 2, 3, 4),
                                      {0, -2}},
                             // Frame bounds away from the origin: placed by where (0, 0) falls.
                             ClipCase{"FrameAwayFromOrigin",
                                      Rect(0, 0, 5, 5),
                                      Rect(1, 1, 3, 4),
                                      Rect(0, 0, 5, 5),
                                      {0, 0},
                                      Rect(1, 1, 3, 4),
                                      {0, 0}},
                             ClipCase{"FramePointMovesTheFrame",
                                      Rect(0, 0, 5, 5),
                                      Rect(0, 0, 4, 4),
                                      Rect(1, 0, 5, 5),
                                      {2, 1},
                                      Rect(1, 0, 3, 3),
                                      {1, 1}},
                             // A sheet of a negative frame count lies above y = 0.
                             ClipCase{"SheetAboveTheOrigin",
                                      Rect(0, -6, 3, 0),
                                      Rect(0, 0, 3, 2),
                                      Rect(0, -4, 3, 0),
                                      {0, 0},
                                      Rect(0, -4, 3, -2),
                                      {0, 4}},
                             ClipCase{"RectangleOutsideTheSheet",
                                      Rect(0, 0, 3, 4),
                                      Rect(0, 0, 3, 2),
                                      Rect(0, 4, 3, 8),
                                      {0, 0},
                                      Rectangle{},
                                      {0, 0}},
                             ClipCase{"FrameMissesTheRectangle",
                                      Rect(0, 0, 6, 6),
                                      Rect(0, 0, 2, 2),
                                      Rect(0, 0, 6, 6),
                                      {4, 4},
                                      Rectangle{},
                                      {0, 0}},
                             ClipCase{"EmptyRectangle",
                                      Rect(0, 0, 3, 4),
                                      Rect(0, 0, 3, 2),
                                      Rect(1, 1, 1, 3),
                                      {0, 0},
                                      Rectangle{},
                                      {0, 0}},
                             ClipCase{"EmptyFrame",
                                      Rect(0, 0, 3, 4),
                                      Rect(0, 0, 0, 0),
                                      Rect(0, 0, 3, 4),
                                      {0, 0},
                                      Rectangle{},
                                      {0, 0}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velkori::raster

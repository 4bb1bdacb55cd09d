/*
 * Checks Rotate against two kinds of expectation. Small pictures are written as strings, turned
 * and spelled back, which shows where each pixel went. Noise pictures are compared byte by byte
 * with ReferenceRotate, which picks a path from the rounded angle and leaves the work to
 * ReferencePath, built on ReferenceMap and Resize. Further tests cover whole turns that hand back
 * the argument, empty pictures, bounds away from the origin, other pixel models, and angles that
 * are huge or not finite.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "clone/clone.h"
#include "parallel/parallel.h"
#include "transform/pictures.h"
#include "transform/transform.h"

namespace velkori::transform {
namespace {

using raster::Point;
using raster::PremulImage;
using raster::PremulPtr;
using Px = std::array<uint8_t, 4>;

// ---------------------------------------------------------------- letters

// A letter is the opaque pixel {letter, 1, 2, 255}; "." is transparent black.
// Rows are separated by "/".
std::shared_ptr<PremulImage> Letters(const std::string& rows, Point at = {}) {
  // Begins with one row already open, so a string without "/" gives a picture one row high.
  std::vector<std::string> lines(1);
  for (char ch : rows) {
    if (ch == '/') {
      lines.emplace_back();
    } else {
      lines.back() += ch;
    }
  }
  // The first row sets the width, so the other rows must be at least as long: the loop below
  // indexes each of them up to w.
  const auto w = static_cast<int64_t>(lines[0].size());
  const auto h = static_cast<int64_t>(lines.size());
  auto img = PremulImage::Make(raster::Rect(at.x, at.y, at.x + w, at.y + h));
  for (int64_t y = 0; y < h; ++y) {
    for (int64_t x = 0; x < w; ++x) {
      const char ch = lines[static_cast<size_t>(y)][static_cast<size_t>(x)];
      if (ch != '.') {
        img->Set(at.x + x, at.y + y, {static_cast<uint8_t>(ch), 1, 2, 255});
      }
    }
  }
  return img;
}

// The picture as letters; "?" marks a pixel that is neither.
std::string Spell(const PremulImage& img) {
  std::string out;
  const raster::Rectangle& b = img.bounds;
  for (int64_t y = b.min.y; y < b.max.y; ++y) {
    if (y != b.min.y) {
      out += '/';
    }
    for (int64_t x = b.min.x; x < b.max.x; ++x) {
      // A letter is known by its last three bytes alone, so a blended pixel normally loses the 1,
      // 2, 255 mark and shows as "?". A matching string therefore also shows that nothing was
      // smoothed.
      const Px p = img.At(x, y);
      if (p == Px{0, 0, 0, 0}) {
        out += '.';
      } else if (p[1] == 1 && p[2] == 2 && p[3] == 255) {
        out += static_cast<char>(p[0]);
      } else {
        out += '?';
      }
    }
  }
  return out;
}

struct LetterCase {
  // Becomes part of the test's name through the lambda in the instantiation, so it must be unique
  // in its table and hold only letters, digits and underscores.
  const char* name;
  const char* in;
  double angle;
  std::optional<RotationOptions> options;
  const char* want;
};

// GoogleTest finds this by overload lookup and prints the case's name in messages in place of the
// raw struct.
void PrintTo(const LetterCase& c, std::ostream* os) { *os << c.name; }

class RotateLetters : public ::testing::TestWithParam<LetterCase> {};

TEST_P(RotateLetters, MapsPixels) {
  const LetterCase& c = GetParam();
  const auto img = Letters(c.in);
  const PremulPtr out = Rotate(img, c.angle, c.options);
  // None of the angles in the table is a whole turn, so the result has to be a new picture and not
  // the argument.
  EXPECT_NE(out.get(), img.get());
  EXPECT_EQ(out->bounds.min, Point{});
  EXPECT_EQ(Spell(*out), c.want);
}

// The fields are ResizeBounds, then Pivot; without a pivot the turn is about half the width and
// height, rounded down.
const RotationOptions kFit{true, std::nullopt};

// Positive angles turn clockwise. Each destination centre is turned back about the pivot and
// truncated toward zero. In Wide90KeepsSize the pivot is (2, 1): the centre (0.5, 0.5) comes from
// (1.5, 2.5), below the source, hence "."; (1.5, 0.5) comes from (1.5, 1.5), which is f; (2.5,
// 0.5) from (1.5, 0.5), which is b; and (3.5, 0.5) from (1.5, -0.5), which truncates to row 0 and
// gives b again.
INSTANTIATE_TEST_SUITE_P(
    Examples, RotateLetters,
    ::testing::Values(LetterCase{"Square90", "ab/cd", 90, std::nullopt, "ca/db"},
                      LetterCase{"Square180", "ab/cd", 180, std::nullopt, "dc/ba"},
                      LetterCase{"Square270", "ab/cd", 270, std::nullopt, "bd/ac"},
                      LetterCase{"SquareMinus90", "ab/cd", -90, std::nullopt, "bd/ac"},
                      LetterCase{"Square450", "ab/cd", 450, std::nullopt, "ca/db"},
                      LetterCase{"Row4At180", "abcd", 180, std::nullopt, "dcba"},
                      // The last column's turned centre lies half a pixel left of the
                      // source and reads column 0; column 2 is never read.
                      LetterCase{"Row3At180", "abc", 180, std::nullopt, "baa"},
                      LetterCase{"Square3At90", "abc/def/ghi", 90, std::nullopt, "daa/ebb/fcc"},
                      LetterCase{"Wide90KeepsSize", "abcd/efgh", 90, std::nullopt, ".fbb/.gcc"},
                      LetterCase{"Wide90Fit", "abcd/efgh", 90, kFit, "ea/fb/gc/hd"},
                      LetterCase{"Wide90FitIgnoresPivot", "abcd/efgh", 90,
                                 RotationOptions{true, Point{7, -3}}, "ea/fb/gc/hd"},
                      LetterCase{"ExplicitPivot", "abc/def/ghi", 90,
                                 RotationOptions{false, Point{1, 1}}, "daa/ebb/fcc"},
                      LetterCase{"PivotAtOrigin", "ab/cd", 90, RotationOptions{false, Point{0, 0}},
                                 "a./b."},
                      LetterCase{"EmptyOptions", "ab/cd", 90, RotationOptions{}, "ca/db"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- reference

using testpics::Noise;
using testpics::ReferenceMap;

// The rotation on one path: with supersample, the enlargement and the shrink
// around the mapping.
PremulPtr ReferencePath(const PremulPtr& src, double angle, const RotationOptions& options,
                        bool supersample) {
  int64_t srcW = src->bounds.Width();
  int64_t srcH = src->bounds.Height();
  // Halved as integers before any doubling: a width of 37 gives pivot 18, which becomes 36 on the
  // fine grid of 74, not its middle, 37. Halving after the enlargement would shift odd-sized
  // pictures.
  const int64_t halfW = srcW / 2;
  const int64_t halfH = srcH / 2;
  double pivotX = static_cast<double>(halfW);
  double pivotY = static_cast<double>(halfH);
  if (options.Pivot) {
    pivotX = static_cast<double>(options.Pivot->x);
    pivotY = static_cast<double>(options.Pivot->y);
  }
  PremulPtr from = src;
  // Size, pixels and pivot have to be doubled together, since ReferenceMap receives all three in
  // the same units.
  if (supersample) {
    srcW *= 2;
    srcH *= 2;
    from = Resize(src, srcW, srcH, NearestNeighbor);
    pivotX *= 2;
    pivotY *= 2;
  }
  auto mapped = ReferenceMap(*from, srcW, srcH, angle, options.ResizeBounds, pivotX, pivotY);
  if (!supersample) {
    return mapped;
  }
  // Integer division drops an odd last column or row: a fine box 25 wide shrinks to 12.
  return Resize(mapped, mapped->bounds.Width() / 2, mapped->bounds.Height() / 2, Linear);
}

// The whole rotation, for angles of moderate size.
PremulPtr ReferenceRotate(const PremulPtr& src, double angle, const RotationOptions& options) {
  // Rounds the magnitude with halves going up: 0.5 gives 1, 359.4 gives 359 and -90.4 gives 90.
  // The cast needs a value that fits 64 bits, so larger angles must go to ReferencePath directly.
  const auto absAngle = static_cast<int64_t>(std::trunc(std::fabs(angle) + 0.5));
  if (absAngle % 360 == 0) {
    return src;
  }
  // The rounded angle only chooses the path; the mapping gets the angle as given. So 89.6 rounds
  // to 90 and is mapped plainly, but by 89.6 degrees.
  return ReferencePath(src, angle, options, absAngle % 90 != 0);
}

// Bounds and sizes are compared first, so the loop can index both pictures with one counter. It
// stops at the first difference and reports it relative to the top left corner: in a picture 5
// wide, byte 46 is pixel 11, so (1, 2) byte 2. A failed ASSERT here returns from this helper only,
// and the calling test goes on.
void ExpectSamePicture(const PremulImage& got, const PremulImage& want) {
  ASSERT_EQ(got.bounds, want.bounds);
  ASSERT_EQ(got.pixels.Size(), want.pixels.Size());
  for (int64_t i = 0; i < got.pixels.Size(); ++i) {
    if (got.pixels[i] != want.pixels[i]) {
      const int64_t px = i / 4;
      const int64_t w = got.bounds.Width();
      FAIL() << "pixel (" << px % w << ", " << px / w << ") byte " << i % 4 << ": "
             << int{got.pixels[i]} << " != " << int{want.pixels[i]};
    }
  }
}

// Tall enough that the plain mapping takes Line's worker path.
int64_t TallRows() {
  // The result depends on the machine: 200 for up to 13 processors, 285 for 16. Expected pictures
  // must therefore be computed at run time, not stored.
  return std::max<int64_t>(200, parallel::Procs() * (parallel::Procs() + 1) + 13);
}

struct RefCase {
  const char* name;
  double angle;
  RotationOptions options;
};

void PrintTo(const RefCase& c, std::ostream* os) { *os << c.name; }

class RotateMatchesReference : public ::testing::TestWithParam<RefCase> {};

TEST_P(RotateMatchesReference, OnATallPicture) {
  const RefCase& c = GetParam();
  const PremulPtr src = Noise(37, TallRows(), 7);
  const PremulPtr got = Rotate(src, c.angle, c.options);
  const PremulPtr want = ReferenceRotate(src, c.angle, c.options);
  ExpectSamePicture(*got, *want);
}

// Wide and turned, most rows reach only part of the destination: the
// columns and rows that no source pixel reaches are left out of the work
// and must still come out transparent black.
TEST_P(RotateMatchesReference, OnAWidePicture) {
  const RefCase& c = GetParam();
  const PremulPtr src = Noise(TallRows(), 29, 3);
  const PremulPtr got = Rotate(src, c.angle, c.options);
  const PremulPtr want = ReferenceRotate(src, c.angle, c.options);
  ExpectSamePicture(*got, *want);
}

// No angle here may round to a whole turn, or both sides would return the source itself and the
// mapping would go untested. At0_5 and At359_4 round to 1 and 359, just inside that limit; At1000
// leaves 10 degrees past a right angle and is supersampled.
INSTANTIATE_TEST_SUITE_P(
    Angles, RotateMatchesReference,
    ::testing::Values(
        RefCase{"At90", 90, {}}, RefCase{"At180", 180, {}}, RefCase{"At270", 270, {}},
        RefCase{"AtMinus90", -90, {}}, RefCase{"At89_6", 89.6, {}},
        RefCase{"AtMinus90_4", -90.4, {}}, RefCase{"At30", 30, {}}, RefCase{"At45", 45, {}},
        RefCase{"At0_5", 0.5, {}}, RefCase{"At359_4", 359.4, {}}, RefCase{"At202_5", 202.5, {}},
        RefCase{"At1000", 1000, {}}, RefCase{"Fit90", 90, {true, std::nullopt}},
        RefCase{"Fit89_6", 89.6, {true, std::nullopt}}, RefCase{"Fit30", 30, {true, std::nullopt}},
        RefCase{"Fit135", 135, {true, std::nullopt}}, RefCase{"Fit45", 45, {true, std::nullopt}},
        RefCase{"Fit337_5", 337.5, {true, std::nullopt}},
        RefCase{"Pivot90", 90, {false, Point{-5, 40}}},
        RefCase{"Pivot33", 33, {false, Point{30, 7}}},
        RefCase{"PivotMinus67", -67.5, {false, Point{0, 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Calls on several threads at once share the pool and only read their
// argument.
TEST(Rotate, ConcurrentCallsAreIndependent) {
  const PremulPtr src = Noise(29, TallRows(), 11);
  const PremulPtr want90 = ReferenceRotate(src, 90, {});
  const PremulPtr want30 = ReferenceRotate(src, 30, {});
  std::vector<std::thread> callers;
  std::vector<PremulPtr> got(8);
  callers.reserve(got.size());
  for (size_t i = 0; i < got.size(); ++i) {
    // The index is captured by value because the loop changes it while earlier threads run. Each
    // thread writes only its own element of got, which is never resized, so no lock is needed.
    callers.emplace_back([&, i] { got[i] = Rotate(src, i % 2 == 0 ? 90 : 30); });
  }
  // Joining comes before the results are read, and before the vector is destroyed, as destroying a
  // joinable std::thread ends the program.
  for (std::thread& t : callers) {
    t.join();
  }
  for (size_t i = 0; i < got.size(); ++i) {
    ExpectSamePicture(*got[i], i % 2 == 0 ? *want90 : *want30);
  }
}

// An angle that rounds to a right angle is not supersampled, yet the picture
// turns by the angle itself. At right angles every destination centre lands
// on a source centre, so the picture must be large enough for 0.4 degrees to
// move a turned centre by more than half a pixel.
TEST(Rotate, NearRightAngleTurnsByItsOwnAngle) {
  // The sine of 0.4 degrees is about 0.007, so a centre 100 pixels from the pivot moves by about
  // 0.7 pixels, enough to read a neighbour.
  const PremulPtr src = Noise(200, 160, 3);
  for (double angle : {89.6, -90.4}) {
    SCOPED_TRACE(angle);
    const PremulPtr got = Rotate(src, angle);
    ExpectSamePicture(*got, *ReferenceMap(*src, 200, 160, angle, false, 100, 80));
    const PremulPtr right = Rotate(src, angle > 0 ? 90 : -90);
    EXPECT_NE(got->pixels.Span().size(), 0u);
    // Shows that the angle was not snapped to the right angle. This form of std::equal takes its
    // length from the first range, so it relies on both results having the same size.
    EXPECT_FALSE(std::equal(got->pixels.Span().begin(), got->pixels.Span().end(),
                            right->pixels.Span().begin()));
  }
}

// ---------------------------------------------------------------- whole turns

class WholeTurn : public ::testing::TestWithParam<double> {};

TEST_P(WholeTurn, ReturnsThePremulArgumentItself) {
  const auto img = Letters("ab/cd");
  EXPECT_EQ(Rotate(img, GetParam()).get(), img.get());
  // Even a bounding box and a pivot change nothing on a whole turn: the same pointer comes back.
  EXPECT_EQ(Rotate(img, GetParam(), RotationOptions{true, Point{9, 9}}).get(), img.get());
}

TEST_P(WholeTurn, ConvertsAnyOtherPicture) {
  auto straight = raster::StraightImage::Make(raster::Rect(3, 4, 5, 5));
  // With alpha 128, straight and premultiplied bytes differ, so a result that merely copied the
  // bytes would fail; the opaque white pixel is the same in both forms.
  straight->Set(3, 4, {200, 100, 50, 128});
  straight->Set(4, 4, {255, 255, 255, 255});
  const PremulPtr out = Rotate(straight, GetParam());
  EXPECT_NE(static_cast<const void*>(out.get()), static_cast<const void*>(straight.get()));
  const auto want = clone::AsRGBA(*straight);
  ExpectSamePicture(*out, *want);
}

// 0.4 and -0.49 round to 0, and 359.5 rounds to 360. The last two are exact multiples of 360 as
// doubles; the first of them still fits a signed 64-bit integer, the second does not.
INSTANTIATE_TEST_SUITE_P(Angles, WholeTurn,
                         ::testing::Values(0, 360, -360, 720, 0.4, -0.49, 359.5, -0.0,
                                           3600000000000000000.0,          // 360 * 10^16
                                           360 * 4611686018427387904.0));  // 360 * 2^62

TEST(Rotate, JustPastAWholeTurnIsTurned) {
  const PremulPtr src = Noise(9, 7, 5);
  for (double angle : {0.5, 359.4, -0.5}) {
    SCOPED_TRACE(angle);
    const PremulPtr got = Rotate(src, angle);
    EXPECT_NE(got.get(), src.get());
    ExpectSamePicture(*got, *ReferenceRotate(src, angle, {}));
  }
}

// ---------------------------------------------------------------- bytes and sizes

TEST(Rotate, FarPivotLeavesEverythingTransparent) {
  // Filled with 255 so that any source pixel that is read would show. With the pivot at (1000,
  // 1000), destination column 0 looks up source row 1999 and column 9 row 1990, all far below the
  // picture.
  auto img = PremulImage::Make(raster::Rect(0, 0, 10, 10));
  for (int64_t i = 0; i < img->pixels.Size(); ++i) {
    img->pixels[i] = 255;
  }
  const PremulPtr out = Rotate(img, 90, RotationOptions{false, Point{1000, 1000}});
  ASSERT_EQ(out->bounds, raster::Rect(0, 0, 10, 10));
  for (uint8_t b : out->pixels.Span()) {
    ASSERT_EQ(b, 0);
  }
}

TEST(Rotate, KeepsExactBytesAtUnsmoothedAngles) {
  auto img = PremulImage::Make(raster::Rect(0, 0, 5, 4));
  for (int64_t y = 0; y < 4; ++y) {
    for (int64_t x = 0; x < 5; ++x) {
      img->Set(x, y, {10, 20, 30, 40});
    }
  }
  for (double angle : {90.0, 180.0, 270.0, 89.6, -90.4}) {
    SCOPED_TRACE(angle);
    const PremulPtr out = Rotate(img, angle);
    // Counts the pixels that arrived, since a wholly transparent result would otherwise pass the
    // checks in the loop.
    int64_t found = 0;
    for (int64_t y = 0; y < 4; ++y) {
      for (int64_t x = 0; x < 5; ++x) {
        const Px p = out->At(x, y);
        if (p == Px{10, 20, 30, 40}) {
          ++found;
        } else {
          EXPECT_EQ(p, (Px{0, 0, 0, 0})) << x << ", " << y;
        }
      }
    }
    EXPECT_GT(found, 0);
  }
}

// A 1 x 1 picture at 45 degrees: three of the four fine pixels receive the
// source (one through truncation toward zero) and the shrink weighs them.
TEST(Rotate, SupersampledSinglePixel) {
  // The pivot is 1 / 2 = 0, so the 2 x 2 fine grid turns about its corner. Fine pixel (1, 0) comes
  // from (1.41, -0.71), truncated to (1, 0), while (1, 1) comes from (2.12, 0), outside. Three
  // quarters of 255 is 191.25; the expected 192 fits rounding on each axis in turn: 127.5 to 128,
  // then 191.5 to 192.
  auto img = PremulImage::Make(raster::Rect(0, 0, 1, 1));
  img->Set(0, 0, {200, 100, 50, 255});
  const PremulPtr out = Rotate(img, 45);
  ASSERT_EQ(out->bounds, raster::Rect(0, 0, 1, 1));
  EXPECT_EQ(out->At(0, 0), (Px{150, 75, 38, 192}));
}

struct SizeCase {
  int64_t w, h;
  double angle;
  bool fit;
  int64_t wantW, wantH;
};

class RotateSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(RotateSize, Bounds) {
  const SizeCase& c = GetParam();
  const auto img = PremulImage::Make(raster::Rect(0, 0, c.w, c.h));
  const PremulPtr out = Rotate(img, c.angle, RotationOptions{c.fit, std::nullopt});
  EXPECT_NE(out.get(), img.get());
  EXPECT_EQ(out->bounds, raster::Rect(0, 0, c.wantW, c.wantH));
  for (uint8_t b : out->pixels.Span()) {
    ASSERT_EQ(b, 0);
  }
}

// Fitted sizes are measured on the doubled picture and then halved. For 100 x 50 at 30 degrees the
// fine box is 200 * 0.866 + 100 * 0.5 = 223.2 by 200 * 0.5 + 100 * 0.866 = 186.6, rounded to 223 x
// 187 and halved to 111 x 93.
INSTANTIATE_TEST_SUITE_P(
    Cases, RotateSize,
    ::testing::Values(SizeCase{5, 3, 45, false, 5, 3}, SizeCase{9, 9, 45, true, 12, 12},
                      SizeCase{10, 10, 45, true, 14, 14}, SizeCase{100, 50, 30, true, 111, 93},
                      // Nothing to read: same size at right angles, empty otherwise.
                      SizeCase{0, 5, 90, false, 0, 5}, SizeCase{5, 0, 90, false, 5, 0},
                      SizeCase{0, 0, 90, false, 0, 0}, SizeCase{0, 5, 45, false, 0, 0},
                      SizeCase{5, 0, 45, false, 0, 0}, SizeCase{0, 4, 90, true, 4, 0}));

// Bounds elsewhere than (0, 0): the mapping reads the picture's own pixels at
// (ix, iy), transparent outside its bounds, and the result begins at (0, 0).
TEST(Rotate, SourceBoundsAwayFromOrigin) {
  // The pivot comes from the size alone, here (1, 1), and lookups stay in columns 0 and 1. The
  // picture begins at column 1, so the top row, which reads column 0, is empty, and the bottom row
  // reads column 1, which holds c and a.
  const auto shifted = Letters("ab/cd", Point{1, 0});
  const PremulPtr out = Rotate(shifted, 90);
  EXPECT_EQ(out->bounds, raster::Rect(0, 0, 2, 2));
  EXPECT_EQ(Spell(*out), "../ca");

  const auto far = Letters("ab/cd", Point{5, 7});
  const PremulPtr none = Rotate(far, 180);
  EXPECT_EQ(none->bounds, raster::Rect(0, 0, 2, 2));
  EXPECT_EQ(Spell(*none), "../..");
}

TEST(Rotate, ConvertsOtherModelsFirst) {
  auto straight = raster::StraightImage::Make(raster::Rect(0, 0, 3, 2));
  straight->Set(0, 0, {200, 100, 50, 128});
  straight->Set(2, 1, {10, 255, 7, 255});
  straight->Set(1, 0, {1, 2, 3, 4});
  // One angle for each path: 90 is mapped plainly, 30 is supersampled.
  for (double angle : {90.0, 30.0}) {
    ExpectSamePicture(*Rotate(straight, angle), *Rotate(clone::AsRGBA(*straight), angle));
  }
}

// ---------------------------------------------------------------- odd angles

TEST(Rotate, NonFiniteAngleGivesTransparentPictureOfTheSourceSize) {
  const auto img = Letters("abc/def");
  // The sine and cosine of these angles are NaN, so there is no box to measure. With fit the size
  // must still be the source's 3 x 2, which the two rows of three dots check together with the
  // content.
  for (double angle :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity()}) {
    for (bool fit : {false, true}) {
      const PremulPtr out = Rotate(img, angle, RotationOptions{fit, std::nullopt});
      EXPECT_NE(out.get(), img.get());
      EXPECT_EQ(Spell(*out), ".../...");
    }
  }
}

// Angles far beyond 64 bits of whole degrees still choose their path from
// the exact remainder; 2^70 leaves 304 degrees, which is supersampled.
TEST(Rotate, HugeAngles) {
  const PremulPtr src = Noise(11, 6, 9);
  for (double angle : {1180591620717411303424.0, -1180591620717411303424.0, 1e300, -1e300,
                       std::numeric_limits<double>::max()}) {
    // Only the size is checked for these angles; the pixels are compared below for 2^70 alone.
    SCOPED_TRACE(angle);
    const PremulPtr out = Rotate(src, angle);
    EXPECT_EQ(out->bounds, raster::Rect(0, 0, 11, 6));
  }
  const double big = 1180591620717411303424.0;  // 2^70
  // Calls ReferencePath with supersample set, because ReferenceRotate would cast 2^70 to a 64-bit
  // integer, which cannot hold it. The 304 degrees left over are 34 past a right angle, hence
  // true.
  ExpectSamePicture(*Rotate(src, big, RotationOptions{true, std::nullopt}),
                    *ReferencePath(src, big, RotationOptions{true, std::nullopt}, true));
}

}  // namespace
}  // namespace velkori::transform

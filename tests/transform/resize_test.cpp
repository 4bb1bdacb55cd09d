/*
 * Checks Resize in three ways: short rows with results worked out by hand, rules that hold across
 * filters (source offset, stride, colour model, empty input, impossible sizes), and a
 * byte-for-byte comparison with a plain reimplementation of its passes. Sources are built by
 * GrayRow, Blank or the seeded Noise, and results are read back through Channel or Bytes. The
 * noise is the same in each run, so a failure can be repeated.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "clone/clone.h"
#include "transform/pictures.h"
#include "transform/transform.h"

namespace velkori::transform {
namespace {

using raster::PremulImage;
using Px = std::array<uint8_t, 4>;

struct Named {
  const char* name;
  const ResampleFilter* filter;
};

// Includes NearestNeighbor, whose Fn is null, so a test that takes its filter from here must go
// through Resize or test Support before calling Fn.
const Named kFilters[] = {{"NearestNeighbor", &NearestNeighbor},
                          {"Box", &Box},
                          {"Linear", &Linear},
                          {"Gaussian", &Gaussian},
                          {"MitchellNetravali", &MitchellNetravali},
                          {"CatmullRom", &CatmullRom},
                          {"Lanczos", &Lanczos}};

std::shared_ptr<PremulImage> Blank(int64_t w, int64_t h, raster::Point at = {}) {
  return PremulImage::Make(raster::Rect(at.x, at.y, at.x + w, at.y + h));
}

using testpics::Noise;

// One opaque row whose colour channels all hold the given values.
std::shared_ptr<PremulImage> GrayRow(const std::vector<uint8_t>& values) {
  auto img = Blank(static_cast<int64_t>(values.size()), 1);
  for (size_t x = 0; x < values.size(); ++x) {
    // With alpha at 255 any colour byte is a valid premultiplied value.
    img->Set(static_cast<int64_t>(x), 0, {values[x], values[x], values[x], 255});
  }
  return img;
}

// Channel c of every pixel of row y.
std::vector<int> Channel(const PremulImage& img, int c, int64_t y = 0) {
  std::vector<int> out;
  for (int64_t x = img.bounds.min.x; x < img.bounds.max.x; ++x) {
    // Here y counts from the top row of the bounds, while x is already an absolute column. The
    // values are returned as int so that gtest prints numbers, not characters.
    out.push_back(img.At(x, img.bounds.min.y + y)[c]);
  }
  return out;
}

// Copies the whole pixel buffer, not just what the bounds cover, and leaves the bounds out: tests
// that care about them compare them separately.
std::vector<uint8_t> Bytes(const raster::Picture& img) {
  return {img.pixels.Data(), img.pixels.Data() + img.pixels.Size()};
}

// ---------------------------------------------------------------- examples

TEST(ResizeLinear, EnlargesTwoPixelsToFour) {
  auto out = Resize(GrayRow({0, 255}), 4, 1, Linear);
  ASSERT_EQ(out->bounds, raster::Rect(0, 0, 4, 1));
  // The centres fall at -0.25, 0.25, 0.75 and 1.25 in the source. The second pixel is 0.25 * 255 =
  // 63.75, rounded to 64; the third is 191.25, rounded to 191. The outer two have one tap with
  // weight, and dividing by the weight sum restores its full value.
  EXPECT_EQ(Channel(*out, 0), (std::vector<int>{0, 64, 191, 255}));
  EXPECT_EQ(Channel(*out, 3), (std::vector<int>{255, 255, 255, 255}));
}

TEST(ResizeLinear, HalvesEightPixels) {
  auto out = Resize(GrayRow({0, 80, 160, 240, 16, 32, 64, 128}), 4, 1, Linear);
  // First pixel: (0.75 * 0 + 0.75 * 80 + 0.25 * 160) / 1.75 = 57.14. Second: (0.25 * 80 + 0.75 *
  // 160 + 0.75 * 240 + 0.25 * 16) / 2 = 162. The divisor is smaller at the edges because a tap is
  // missing there.
  EXPECT_EQ(Channel(*out, 0), (std::vector<int>{57, 162, 56, 87}));
  EXPECT_EQ(Channel(*out, 1), (std::vector<int>{57, 162, 56, 87}));
}

TEST(ResizeLinear, NearestDoubleThenLinearHalf) {
  auto wide = Resize(GrayRow({10, 20, 30, 40}), 8, 1, NearestNeighbor);
  EXPECT_EQ(Channel(*wide, 0), (std::vector<int>{10, 10, 20, 20, 30, 30, 40, 40}));
  auto out = Resize(wide, 4, 1, Linear);
  // Doubling and halving does not give the source back: the edge pixel also takes in a neighbour,
  // (7.5 + 7.5 + 5) / 1.75 = 11.43.
  EXPECT_EQ(Channel(*out, 0), (std::vector<int>{11, 20, 30, 39}));
}

TEST(ResizeLinear, HalfRoundsUp) {
  // The middle pixel's centre lies half-way: the mean of 10 and 11 is 10.5.
  auto out = Resize(GrayRow({10, 11}), 3, 1, Linear);
  EXPECT_EQ(Channel(*out, 0), (std::vector<int>{10, 11, 11}));
}

TEST(ResizeBox, MiddleOfThreeFromTwoIsTransparent) {
  auto src = Blank(2, 1);
  src->Set(0, 0, {200, 100, 50, 255});
  src->Set(1, 0, {10, 20, 30, 40});
  auto out = Resize(src, 3, 1, Box);
  EXPECT_EQ(out->At(0, 0), (Px{200, 100, 50, 255}));
  // The middle centre is 0.5 from both source pixels, and Box is 0 at exactly that distance. The
  // weights sum to 0, the mean is 0 / 0, and that NaN must come out as byte 0.
  EXPECT_EQ(out->At(1, 0), (Px{0, 0, 0, 0}));
  EXPECT_EQ(out->At(2, 0), (Px{10, 20, 30, 40}));
}

TEST(ResizeCatmullRom, OvershootIsClamped) {
  // Unclamped, the means would be 255.5, 261.1, 273.0, 203.7, 52.3, -17.0,
  // -5.1 and 0.5.
  auto src = Blank(4, 1);
  const uint8_t red[] = {255, 255, 0, 0};
  for (int64_t x = 0; x < 4; ++x) {
    src->Set(x, 0, {red[x], 0, 0, 255});
  }
  auto out = Resize(src, 8, 1, CatmullRom);
  // The figures above already include the 0.5 added for rounding, which is why 203.7 becomes 203.
  // Alpha is the same in all taps, so its weighted mean stays 255 despite the negative weights.
  EXPECT_EQ(Channel(*out, 0), (std::vector<int>{255, 255, 255, 203, 52, 0, 0, 0}));
  EXPECT_EQ(Channel(*out, 3), std::vector<int>(8, 255));
}

// A kernel that records every distance it is asked for, then acts as Linear.
std::mutex recordMu;
// Guarded by recordMu, since Resize may call the kernel from worker threads.
std::vector<double> recorded;
double recordingLinear(double x) {
  {
    const std::lock_guard lock(recordMu);
    recorded.push_back(x);
  }
  return Linear.Fn(x);
}

TEST(ResizeLinear, HalvingWeighsEdgeTapsAndCallsKernelPerTap) {
  // The list outlives the test, so without this a repeated run would add to the earlier distances.
  recorded.clear();
  // Keeping Linear's support keeps its windows, so the pixels must equal those of
  // HalvesEightPixels.
  const ResampleFilter recording{Linear.Support, recordingLinear};
  auto out = Resize(GrayRow({0, 80, 160, 240, 16, 32, 64, 128}), 4, 1, recording);
  EXPECT_EQ(Channel(*out, 0), (std::vector<int>{57, 162, 56, 87}));
  // Horizontal pass, scale 2 and radius 2: three taps at the edges
  // (weights 0.75, 0.75, 0.25 and 0.25, 0.75, 0.75), four inside; then the
  // vertical pass of one row, one tap per column, evaluated per column.
  const std::vector<double> want = {
      -0.25, 0.25,  0.75,        // x = 0: columns 0, 1, 2
      -0.75, -0.25, 0.25, 0.75,  // x = 1: columns 1 .. 4
      -0.75, -0.25, 0.25, 0.75,  // x = 2: columns 3 .. 6
      -0.75, -0.25, 0.25,        // x = 3: columns 5, 6, 7
      0,     0,     0,    0,     // vertical pass
  };
  // Compares order as well as values, so the calls for a picture this small must come in sequence.
  // Distances are divided by the scale: column 0 lies 0.5 from the centre of x = 0 and is recorded
  // as -0.25.
  EXPECT_EQ(recorded, want);
}

// ---------------------------------------------------------------- same size

class SameSize : public ::testing::TestWithParam<Named> {};

// At equal size each centre falls on a source pixel and its neighbours lie at whole distances,
// where these kernels are 0, so a single tap is left.
TEST_P(SameSize, ReproducesTheSource) {
  auto src = Noise(9, 7, 11);
  auto out = Resize(src, 9, 7, *GetParam().filter);
  EXPECT_EQ(Bytes(*out), Bytes(*src));
  // Even an unchanged picture comes back as a new object, so writing to the result cannot alter
  // the source.
  EXPECT_NE(out.get(), src.get());
}

INSTANTIATE_TEST_SUITE_P(Filters, SameSize,
                         ::testing::Values(Named{"NearestNeighbor", &NearestNeighbor},
                                           Named{"Box", &Box}, Named{"Linear", &Linear},
                                           Named{"CatmullRom", &CatmullRom}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ResizeMitchellNetravali, SameSizeBlurs) {
  // The kernel is not 0 at distance 1, so neighbours leak in.
  auto src = Noise(9, 7, 11);
  EXPECT_NE(Bytes(*Resize(src, 9, 7, MitchellNetravali)), Bytes(*src));
}

// ---------------------------------------------------------------- nearest

TEST(ResizeNearest, DoublingMakesBlocks) {
  auto src = Noise(5, 3, 3);
  auto out = Resize(src, 10, 6, NearestNeighbor);
  ASSERT_EQ(out->bounds, raster::Rect(0, 0, 10, 6));
  for (int64_t y = 0; y < 6; ++y) {
    for (int64_t x = 0; x < 10; ++x) {
      // The source column is (x + 0.5) * 0.5 truncated: x = 3 gives 1.75, so column 1, the same as
      // x / 2.
      EXPECT_EQ(out->At(x, y), src->At(x / 2, y / 2)) << x << "," << y;
    }
  }
}

TEST(ResizeNearest, FiveToTwoTakesColumnsOneAndThree) {
  auto out = Resize(GrayRow({10, 20, 30, 40, 50}), 2, 1, NearestNeighbor);
  // The sample points are 0.5 * 2.5 = 1.25 and 1.5 * 2.5 = 3.75, which truncate to columns 1 and
  // 3.
  EXPECT_EQ(Channel(*out, 0), (std::vector<int>{20, 40}));
}

// ---------------------------------------------------------------- sources

class EveryFilter : public ::testing::TestWithParam<Named> {};

// The same seed gives the same pixels wherever the bounds begin, so only the origin differs. Going
// from 7 x 5 to 4 x 9 shrinks one axis and enlarges the other.
TEST_P(EveryFilter, OffsetBoundsGiveTheSameResult) {
  const ResampleFilter& f = *GetParam().filter;
  auto at0 = Noise(7, 5, 5);
  const auto want = Bytes(*Resize(at0, 4, 9, f));
  for (raster::Point at : {raster::Point{5, 7}, raster::Point{-3, -2}}) {
    auto moved = Noise(7, 5, 5, at);
    auto out = Resize(moved, 4, 9, f);
    EXPECT_EQ(out->bounds, raster::Rect(0, 0, 4, 9));
    EXPECT_EQ(Bytes(*out), want) << at.x << "," << at.y;
  }
}

TEST_P(EveryFilter, ReadsWithTheSourceStride) {
  // A 6 x 3 window on 10 x 3 pixels: rows are 40 bytes apart.
  const ResampleFilter& f = *GetParam().filter;
  auto wide = Noise(10, 3, 9);
  auto compact = Blank(6, 3);
  for (int64_t y = 0; y < 3; ++y) {
    for (int64_t x = 0; x < 6; ++x) {
      compact->Set(x, y, wide->At(x, y));
    }
  }
  // Moves and narrows the bounds but leaves the buffer and its stride alone, so (5, 7) is now the
  // first pixel. The compact copy has to be made before this, while At still takes the old
  // coordinates. Code that took a row to be 6 * 4 = 24 bytes would read the wrong pixels from the
  // second row on.
  wide->bounds = raster::Rect(5, 7, 11, 10);
  EXPECT_EQ(Bytes(*Resize(wide, 4, 5, f)), Bytes(*Resize(compact, 4, 5, f)));
}

TEST_P(EveryFilter, PremulSourceIsNotChanged) {
  auto src = Noise(6, 4, 2);
  const auto before = Bytes(*src);
  const raster::PicturePtr handle = src;
  auto out = Resize(handle, 11, 3, *GetParam().filter);
  EXPECT_EQ(Bytes(*src), before);
  EXPECT_EQ(src->bounds, raster::Rect(0, 0, 6, 4));
  EXPECT_NE(out.get(), src.get());
}

TEST_P(EveryFilter, OtherModelsAreConvertedFirst) {
  const ResampleFilter& f = *GetParam().filter;
  auto made = raster::MakePicture(raster::Model::Straight, raster::Rect(2, 1, 7, 5));
  ASSERT_TRUE(made.ok());
  auto straight = made.value();
  std::mt19937 rng(4);
  // Colour may exceed alpha in this model, so skipping the conversion would show in the result.
  for (auto& byte : straight->pixels.Span()) {
    byte = static_cast<uint8_t>(rng());
  }
  straight->pixels[3] = 100;  // (200, 100) premultiplies to 78
  straight->pixels[0] = 200;
  const raster::PicturePtr handle = straight;
  const auto premul = clone::AsRGBA(*straight);
  EXPECT_EQ(Bytes(*Resize(handle, 8, 3, f)), Bytes(*Resize(premul, 8, 3, f)));
  // Uses NearestNeighbor whatever the parameter, at the source's own size of 5 x 4, so the first
  // pixel arrives unblended: 200 * 100 / 255 = 78.4.
  EXPECT_EQ(Resize(handle, 5, 4, NearestNeighbor)->At(0, 0)[0], 78);
}

// A size of zero or less, or a source without pixels, gives an empty picture at the origin, not
// null and not an exception. The source that begins at (5, 5) shows that its origin is not carried
// over.
TEST_P(EveryFilter, EmptyForNonPositiveSizesAndEmptySources) {
  const ResampleFilter& f = *GetParam().filter;
  struct Case {
    raster::Rectangle src;
    int64_t width, height;
  };
  // The one int64_t whose negation overflows.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const Case cases[] = {
      {raster::Rect(0, 0, 4, 3), 0, 2},    {raster::Rect(0, 0, 4, 3), 2, 0},
      {raster::Rect(0, 0, 4, 3), -1, 2},   {raster::Rect(0, 0, 4, 3), 2, -5},
      {raster::Rect(0, 0, 4, 3), kMin, 1}, {raster::Rect(0, 0, 0, 3), 2, 2},
      {raster::Rect(0, 0, 4, 0), 2, 2},    {raster::Rect(5, 5, 5, 9), 2, 2},
  };
  for (const Case& c : cases) {
    auto out = Resize(PremulImage::Make(c.src), c.width, c.height, f);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->bounds, raster::Rectangle{});
    EXPECT_EQ(out->pixels.Size(), 0);
  }
  // A null source counts as an empty one.
  EXPECT_EQ(Resize(nullptr, 2, 2, f)->bounds, raster::Rectangle{});
}

// Four bytes for each of 2^63 - 1 pixels do not fit in int64_t. The size must be refused before
// the product wraps to a small or negative number.
TEST_P(EveryFilter, UncountableSizeThrowsBadAlloc) {
  auto src = Noise(2, 2, 1);
  EXPECT_THROW(Resize(src, std::numeric_limits<int64_t>::max(), 1, *GetParam().filter),
               std::bad_alloc);
}

INSTANTIATE_TEST_SUITE_P(All, EveryFilter, ::testing::ValuesIn(kFilters),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- reference

// The passes written out plainly on one thread, for comparison with Resize on
// pictures tall enough to spread over the workers.
struct Plain {
  int64_t w = 0;
  int64_t h = 0;
  std::vector<uint8_t> px;
  // Rows are packed without gaps and nothing is range-checked, so px must hold w * h * 4 bytes.
  uint8_t& at(int64_t x, int64_t y, int c) { return px[(y * w + x) * 4 + c]; }
};

// Resizes one axis and leaves the other as it is. The result is compared byte for byte and
// floating-point sums depend on their order, so regrouping the arithmetic here can break the match
// with Resize.
Plain referencePass(Plain& src, int64_t size, const ResampleFilter& f, bool horizontal) {
  const int64_t n = horizontal ? src.w : src.h;
  const double delta = static_cast<double>(n) / static_cast<double>(size);
  // Shrinking stretches the kernel over more source pixels; enlarging leaves it at its own width.
  // From 300 to 7 the scale is about 42.86, and Lanczos with support 3 gets a radius of 129.
  const double scale = delta > 1 ? delta : 1;
  const double radius = std::ceil(scale * f.Support);
  Plain dst{horizontal ? size : src.w, horizontal ? src.h : size, {}};
  dst.px.resize(dst.w * dst.h * 4);
  for (int64_t y = 0; y < dst.h; ++y) {
    for (int64_t x = 0; x < dst.w; ++x) {
      const int64_t i = horizontal ? x : y;
      const double centre = ((static_cast<double>(i) + 0.5) * delta) - 0.5;
      // Both ends truncate toward zero.
      const double low = (centre - radius) + 0.5;
      const int64_t first = std::max<int64_t>(0, static_cast<int64_t>(low));
      const int64_t last = std::min<int64_t>(n - 1, static_cast<int64_t>(centre + radius));
      double acc[4] = {0, 0, 0, 0};
      double sum = 0;
      for (int64_t k = first; k <= last; ++k) {
        const double weight = f.Fn((static_cast<double>(k) - centre) / scale);
        for (int c = 0; c < 4; ++c) {
          acc[c] = acc[c] + (src.at(horizontal ? k : x, horizontal ? y : k, c) * weight);
        }
        // Windows cut off at an edge do not sum to the usual total, so the division uses the
        // weights actually taken.
        sum = sum + weight;
      }
      for (int c = 0; c < 4; ++c) {
        double v = (acc[c] / sum) + 0.5;
        // NaN fails both comparisons and passes through unchanged. The next line has to catch it,
        // because converting NaN to an integer is undefined.
        v = v > 255 ? 255 : (v < 0 ? 0 : v);
        dst.at(x, y, c) = std::isnan(v) ? 0 : static_cast<uint8_t>(v);
      }
    }
  }
  return dst;
}

std::vector<uint8_t> referenceResize(const PremulImage& img, int64_t w, int64_t h,
                                     const ResampleFilter& f) {
  // Takes the buffer as packed rows, which holds for Noise pictures but not for one whose bounds
  // were narrowed afterwards.
  Plain src{img.bounds.Width(), img.bounds.Height(), Bytes(img)};
  // This branch keeps a filter with a null Fn away from referencePass.
  if (f.Support <= 0) {
    Plain dst{w, h, std::vector<uint8_t>(w * h * 4)};
    const double dx = static_cast<double>(src.w) / static_cast<double>(w);
    const double dy = static_cast<double>(src.h) / static_cast<double>(h);
    for (int64_t y = 0; y < h; ++y) {
      for (int64_t x = 0; x < w; ++x) {
        for (int c = 0; c < 4; ++c) {
          dst.at(x, y, c) = src.at(static_cast<int64_t>((static_cast<double>(x) + 0.5) * dx),
                                   static_cast<int64_t>((static_cast<double>(y) + 0.5) * dy), c);
        }
      }
    }
    return dst.px;
  }
  // The width goes first and its result is rounded to bytes before the height pass reads it, so
  // swapping the passes can change the output.
  Plain half = referencePass(src, w, f, true);
  return referencePass(half, h, f, false).px;
}

struct Sizes {
  int64_t srcW, srcH, w, h;
};

class MatchesReference : public ::testing::TestWithParam<std::tuple<Named, Sizes>> {};

TEST_P(MatchesReference, TallPictures) {
  const auto& [named, s] = GetParam();
  // The seed follows from the size, for example 37450 for 37 x 450, so all filters see the same
  // picture at a given size.
  auto src = Noise(s.srcW, s.srcH, static_cast<uint32_t>(s.srcW * 1000 + s.srcH));
  auto out = Resize(src, s.w, s.h, *named.filter);
  ASSERT_EQ(out->bounds, raster::Rect(0, 0, s.w, s.h));
  const auto want = referenceResize(*src, s.w, s.h, *named.filter);
  const auto got = Bytes(*out);
  ASSERT_EQ(got.size(), want.size());
  // Compared one byte at a time so that a failure names the place: with w = 7, byte 30 is pixel
  // 0,1 channel 2.
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i], want[i]) << "pixel " << (i / 4) % s.w << "," << (i / 4) / s.w << " channel "
                               << i % 4;
  }
}

// The sizes shrink both axes, enlarge both, keep both, and squeeze the width hard while the height
// barely changes.
INSTANTIATE_TEST_SUITE_P(
    All, MatchesReference,
    ::testing::Combine(::testing::ValuesIn(kFilters),
                       ::testing::Values(Sizes{37, 450, 23, 420}, Sizes{20, 400, 51, 900},
                                         Sizes{64, 410, 64, 410}, Sizes{300, 500, 7, 480})),
    [](const auto& info) {
      // Builds names such as Box_37x450_to_23x420, with only letters, digits and underscores, as
      // gtest requires.
      const Sizes& s = std::get<1>(info.param);
      return std::string(std::get<0>(info.param).name) + "_" + std::to_string(s.srcW) + "x" +
             std::to_string(s.srcH) + "_to_" + std::to_string(s.w) + "x" + std::to_string(s.h);
    });

}  // namespace
}  // namespace velkori::transform

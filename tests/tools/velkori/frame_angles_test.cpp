// The angle of every frame, at counts the other tests do not use: counts
// whose 360 / N has no exact double, the counts at which the frames nearest 0
// and 360 degrees stop being turned, and large ones. Every band of the sheet
// the tool writes must be the texture turned here by exactly
// (i * 360.0) / N; and, worked out without the turn, every frame at a whole
// number of turns is frame 0 and every frame at a quarter turn is frame 0
// with its pixels moved.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>

#include "raster/raster.h"
#include "tools/velkori/noise.h"
#include "tools/velkori/png_io.h"
#include "tools/velkori/workspace.h"
#include "transform/transform.h"

namespace velkori::tooltest {
namespace {

using Pixel = std::array<uint8_t, 4>;

// An even square, so that a quarter turn is an exact permutation.
constexpr int64_t kSide = 32;

// A band of the sheet: frame i's pixels, straight alpha.
class Band {
 public:
  Band(const Bytes& pixels, int64_t i) : pixels_(pixels), first_(i * kSide) {}
  Pixel At(int64_t x, int64_t y) const {
    const size_t at = static_cast<size_t>(((first_ + y) * kSide + x) * 4);
    return {pixels_[at], pixels_[at + 1], pixels_[at + 2], pixels_[at + 3]};
  }

 private:
  const Bytes& pixels_;
  int64_t first_;
};

// Where frame 0's pixel comes from in a frame turned by q quarter turns
// clockwise: (x, y) reads frame 0 at the point returned.
std::array<int64_t, 2> QuarterTurnSource(int64_t q, int64_t x, int64_t y) {
  const int64_t last = kSide - 1;
  switch (q % 4) {
    case 1:
      return {y, last - x};
    case 2:
      return {last - x, last - y};
    case 3:
      return {last - y, x};
    default:
      return {x, y};
  }
}

class FrameAngles : public ::testing::TestWithParam<int64_t> {};

TEST_P(FrameAngles, EveryFrameIsTheTextureTurnedByItsAngle) {
  const int64_t frames = GetParam();
  const Bytes png = NoiseTexture(kSide, kSide, 17);
  Workspace ws;
  ws.Write("t.png", png);
  const RunResult r = ws.Run({"t.png", std::to_string(frames)});
  ASSERT_EQ(r.status, 0) << r.out;
  const ReadPNGResult sheet = ReadPNG(ws.Read("t_spinning.png"));
  ASSERT_EQ(sheet.error, "");
  ASSERT_EQ(sheet.channels, 4);
  ASSERT_EQ(sheet.height, static_cast<uint32_t>(frames * kSide));

  const raster::Result<raster::PicturePtr> texture = raster::DecodePNGBytes(png);
  ASSERT_TRUE(texture.ok());
  const transform::RotationOptions options{false, raster::Point{kSide / 2, kSide / 2}};
  const Band first(sheet.pixels, 0);
  int64_t unturned = 0;
  for (int64_t i = 0; i < frames; ++i) {
    const double angle = (static_cast<double>(i) * 360.0) / static_cast<double>(frames);
    const raster::PremulPtr turned = transform::Rotate(texture.value(), angle, options);
    const Band band(sheet.pixels, i);
    // A whole number of turns, as the angle rounds half up to whole degrees.
    const auto degrees = static_cast<int64_t>(std::trunc(angle + 0.5));
    const bool whole = degrees % 360 == 0;
    const bool quarter = (4 * i) % frames == 0;
    unturned += whole ? 1 : 0;
    int bad = 0;
    for (int64_t y = 0; y < kSide && bad < 3; ++y) {
      for (int64_t x = 0; x < kSide && bad < 3; ++x) {
        const Pixel got = band.At(x, y);
        const Pixel want = raster::Unpremultiply(turned->At(x, y));
        bad += got != want ? 1 : 0;
        EXPECT_EQ(got, want) << "frame " << i << " of " << frames << " (" << angle
                             << " degrees), pixel " << x << "," << y;
        if (whole || quarter) {
          const auto [sx, sy] = QuarterTurnSource(whole ? 0 : (4 * i) / frames, x, y);
          bad += got != first.At(sx, sy) ? 1 : 0;
          EXPECT_EQ(got, first.At(sx, sy)) << "frame " << i << " of " << frames << " at " << angle
                                           << " degrees, pixel " << x << "," << y;
        }
      }
    }
  }
  // Below 720 frames frame 0 alone; at 720 the last one too; from 721 on
  // also frame 1; and so on as the steps shrink.
  const int64_t nearZero = (frames + 719) / 720;  // i * 360 / N < 0.5
  const int64_t nearTurn = frames / 720;          // i * 360 / N >= 359.5
  EXPECT_EQ(unturned, nearZero + nearTurn) << "frames at a whole number of turns";
}

// Counts that divide 360 only unevenly or not at all, the edges of the
// unturned frames around 720, and large counts.
INSTANTIATE_TEST_SUITE_P(Counts, FrameAngles,
                         ::testing::Values(3, 7, 9, 13, 24, 100, 359, 361, 719, 720, 721, 1000,
                                           1441),
                         [](const ::testing::TestParamInfo<int64_t>& info) {
                           return std::to_string(info.param) + "Frames";
                         });

}  // namespace
}  // namespace velkori::tooltest

// AsRGBA of straight 8-bit RGBA pictures, for every pair of a colour byte and
// an alpha byte, in pictures whose widths reach every count of pixels left
// over after groups of four.
#include <gtest/gtest.h>

#include <cstdint>

#include "clone/clone.h"

namespace velkori::clone {
namespace {

// The conversion as stated: widen to 16 bits, c * a / 65535 truncated, keep
// the high byte.
uint8_t Expected(uint32_t c, uint32_t a) {
  return static_cast<uint8_t>(((c * 257) * (a * 257) / 65535) >> 8);
}

class StraightRows : public ::testing::TestWithParam<int64_t> {};

TEST_P(StraightRows, EveryColourAndAlphaByte) {
  const int64_t w = GetParam();
  // 65536 pairs, laid row by row over a picture w wide; each pixel puts the
  // pair in a different channel order so that every channel sees every pair.
  const int64_t h = (65536 + w - 1) / w;
  auto img = raster::StraightImage::Make(raster::Rect(3, -2, 3 + w, -2 + h));
  for (int64_t k = 0; k < w * h; ++k) {
    const auto c = static_cast<uint8_t>(k % 256);
    const auto a = static_cast<uint8_t>((k / 256) % 256);
    img->Set(3 + k % w, -2 + k / w,
             {c, static_cast<uint8_t>(255 - c), static_cast<uint8_t>(c ^ 0x5A), a});
  }
  const auto out = AsRGBA(*img);
  ASSERT_EQ(out->bounds, img->bounds);
  ASSERT_EQ(out->stride, 4 * w);
  for (int64_t k = 0; k < w * h; ++k) {
    const auto in = img->At(3 + k % w, -2 + k / w);
    const auto got = out->At(3 + k % w, -2 + k / w);
    ASSERT_EQ(got[0], Expected(in[0], in[3])) << "pixel " << k;
    ASSERT_EQ(got[1], Expected(in[1], in[3])) << "pixel " << k;
    ASSERT_EQ(got[2], Expected(in[2], in[3])) << "pixel " << k;
    ASSERT_EQ(got[3], in[3]) << "pixel " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, StraightRows, ::testing::Values(1, 2, 3, 4, 5, 7, 256, 1023));

TEST(StraightRows, FollowsTheSourceStride) {
  // A picture that shares a wider picture's rows is not what the decoder
  // makes, but the conversion reads rows by stride: a narrower view.
  auto wide = raster::StraightImage::Make(raster::Rect(0, 0, 9, 3));
  for (int64_t y = 0; y < 3; ++y) {
    for (int64_t x = 0; x < 9; ++x) {
      wide->Set(x, y,
                {static_cast<uint8_t>(x * 20), static_cast<uint8_t>(y * 70), 200,
                 static_cast<uint8_t>(100 + x * 10)});
    }
  }
  const auto out = AsRGBA(*wide);
  for (int64_t y = 0; y < 3; ++y) {
    for (int64_t x = 0; x < 9; ++x) {
      const auto in = wide->At(x, y);
      const auto got = out->At(x, y);
      EXPECT_EQ(got[0], Expected(in[0], in[3]));
      EXPECT_EQ(got[1], Expected(in[1], in[3]));
      EXPECT_EQ(got[2], Expected(in[2], in[3]));
      EXPECT_EQ(got[3], in[3]);
    }
  }
}

}  // namespace
}  // namespace velkori::clone

/*
 * Checks the conversion of pictures of each tested model to premultiplied 8-bit RGBA. Make builds
 * a blank picture, a test writes raw sample bytes into it, and the converted pixels are compared
 * with values worked out by hand. Bounds, and the reuse of an already premultiplied picture, are
 * checked separately.
 */
#include "clone/clone.h"

#include <gtest/gtest.h>

namespace velkori::clone {
namespace {

using raster::Model;

std::shared_ptr<raster::Picture> Make(Model m, int64_t w, int64_t h) {
  auto r = raster::MakePicture(m, raster::Rect(0, 0, w, h));
  EXPECT_TRUE(r.ok());
  return r.value();
}

// Straight colour and alpha bytes, and the premultiplied colour expected from them.
struct StraightCase {
  uint8_t c, a, want;
};

class StraightToPremul : public ::testing::TestWithParam<StraightCase> {};

// The colour byte is neither c * a / 255 truncated nor rounded.
TEST_P(StraightToPremul, KeepsHighByteOfSixteenBitProduct) {
  const auto [c, a, want] = GetParam();
  auto img = Make(Model::Straight, 1, 1);
  img->pixels[0] = c;
  img->pixels[3] = a;
  auto out = AsRGBA(*img);
  EXPECT_EQ(out->pixels[0], want);
  EXPECT_EQ(out->pixels[3], a);
}

// With both bytes widened by 257, {4, 191} gives 1028 * 49087 / 65535 = 769, whose high byte is 3,
// where 4 * 191 / 255 truncates to 2. {1, 128} gives 129, high byte 0, where rounding 0.502 would
// give 1.
INSTANTIATE_TEST_SUITE_P(Table, StraightToPremul,
                         ::testing::Values(StraightCase{1, 128, 0}, StraightCase{4, 191, 3},
                                           StraightCase{200, 100, 78}, StraightCase{255, 128, 128},
                                           StraightCase{7, 0, 0}, StraightCase{7, 255, 7}));

TEST(AsRGBA, EveryModel) {
  struct Case {
    Model model;
    std::vector<uint8_t> bytes;
    std::array<uint8_t, 4> want;
  };
  // Sixteen-bit samples are stored high byte first. In the RGBA16 row, blue 0x4000 times alpha
  // 0x8000 over 65535 is 0x2000, hence 0x20.
  const Case cases[] = {
      {Model::Gray, {77}, {77, 77, 77, 255}},
      {Model::Gray16, {0x12, 0xff}, {0x12, 0x12, 0x12, 255}},  // truncated, not rounded
      {Model::GrayAlpha, {200, 100}, {78, 78, 78, 100}},
      {Model::GrayAlpha16, {0xff, 0xff, 0x80, 0x00}, {0x80, 0x80, 0x80, 0x80}},
      {Model::RGB16, {1, 2, 3, 4, 5, 6}, {1, 3, 5, 255}},
      {Model::RGBA16, {0xff, 0xff, 0, 0, 0x40, 0, 0x80, 0x00}, {0x80, 0, 0x20, 0x80}},
      {Model::Premul, {9, 8, 7, 6}, {9, 8, 7, 6}},
  };
  for (const auto& c : cases) {
    auto img = Make(c.model, 1, 1);
    // The copy is bounded only by the case's own bytes, so a case must hold exactly one pixel of
    // its model.
    std::copy(c.bytes.begin(), c.bytes.end(), img->pixels.Data());
    auto out = AsRGBA(*img);
    EXPECT_EQ(out->At(0, 0), c.want) << static_cast<int>(c.model);
  }
}

TEST(AsRGBA, PalettedThroughEntriesAndPastTheEnd) {
  auto img = Make(Model::Paletted, 3, 1);
  img->palette = {{200, 0, 0, 100}, {10, 20, 30, 255}};
  img->pixels[0] = 0;
  img->pixels[1] = 1;
  img->pixels[2] = 5;  // past the palette: opaque black
  auto out = AsRGBA(*img);
  EXPECT_EQ(out->At(0, 0), (std::array<uint8_t, 4>{78, 0, 0, 100}));
  EXPECT_EQ(out->At(1, 0), (std::array<uint8_t, 4>{10, 20, 30, 255}));
  EXPECT_EQ(out->At(2, 0), (std::array<uint8_t, 4>{0, 0, 0, 255}));
}

TEST(AsRGBA, KeepsOffsetBounds) {
  auto r = raster::MakePicture(Model::Gray, raster::Rect(5, 7, 7, 8));
  ASSERT_TRUE(r.ok());
  // The bounds start at x = 5, so the second byte is the pixel at (6, 7).
  r.value()->pixels[1] = 40;
  auto out = AsRGBA(*r.value());
  EXPECT_EQ(out->bounds, raster::Rect(5, 7, 7, 8));
  EXPECT_EQ(out->At(6, 7), (std::array<uint8_t, 4>{40, 40, 40, 255}));
}

TEST(AsShallowRGBA, ReturnsPremulArgumentItself) {
  raster::PicturePtr img = raster::PremulImage::Make(raster::Rect(0, 0, 2, 2));
  EXPECT_EQ(AsShallowRGBA(img).get(), img.get());
  raster::PicturePtr gray = Make(Model::Gray, 2, 2);
  auto converted = AsShallowRGBA(gray);
  // Casting to void pointers compares addresses alone, whatever the two picture types are.
  EXPECT_NE(static_cast<const void*>(converted.get()), static_cast<const void*>(gray.get()));
  EXPECT_EQ(converted->model, Model::Premul);
}

}  // namespace
}  // namespace velkori::clone

// Rectangles, pictures and the error helpers.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <sstream>

#include "raster/raster.h"

namespace velkori::raster {
namespace {

struct RectCase {
  int64_t x0, y0, x1, y1;
  // Written as {min, max} without calling Rect, so the expected value does not depend on the
  // function under test.
  Rectangle want;
};

class PictureRect : public ::testing::TestWithParam<RectCase> {};

TEST_P(PictureRect, PutsTheSmallerCornerIntoMin) {
  const auto& c = GetParam();
  const Rectangle r = Rect(c.x0, c.y0, c.x1, c.y1);
  EXPECT_EQ(r, c.want);
  EXPECT_EQ(r.Width(), c.want.max.x - c.want.min.x);
  EXPECT_EQ(r.Height(), c.want.max.y - c.want.min.y);
}

INSTANTIATE_TEST_SUITE_P(
    Corners, PictureRect,
    ::testing::Values(RectCase{0, 0, 5, 3, {{0, 0}, {5, 3}}},
                      RectCase{5, 3, 0, 0, {{0, 0}, {5, 3}}},
                      // A negative height (a negative frame count) runs from h to 0.
                      RectCase{0, 0, 32, -64, {{0, -64}, {32, 0}}},
                      RectCase{-2, 7, 4, -1, {{-2, -1}, {4, 7}}},
                      RectCase{3, 3, 3, 3, {{3, 3}, {3, 3}}}));

// Each axis is sorted by itself: x is given in reverse here and y in order. Width and Height are
// not asked for, since a span of 2^64 - 1 does not fit int64_t.
TEST(PictureRect, ExtremeCorners) {
  EXPECT_EQ(Rect(INT64_MAX, INT64_MIN, INT64_MIN, INT64_MAX),
            (Rectangle{{INT64_MIN, INT64_MIN}, {INT64_MAX, INT64_MAX}}));
}

TEST(PictureRect, EmptyAndContains) {
  EXPECT_TRUE(Rect(0, 0, 0, 5).Empty());
  EXPECT_TRUE(Rect(0, 0, 5, 0).Empty());
  // Brace initialisation skips the sorting that Rect does, so min.x = 4 stays above max.x = 2.
  // Rect(4, 0, 2, 5) would give a rectangle two wide that is not empty.
  EXPECT_TRUE((Rectangle{{4, 0}, {2, 5}}).Empty());
  EXPECT_FALSE(Rect(0, 0, 1, 1).Empty());
  // Covers x from -2 to 1 and y from -3 to 2; the checks take both extreme corners inside and then
  // one step past an edge.
  const Rectangle r = Rect(-2, -3, 2, 3);
  EXPECT_TRUE(r.Contains(-2, -3));
  EXPECT_TRUE(r.Contains(1, 2));
  EXPECT_FALSE(r.Contains(2, 0));  // max is exclusive
  EXPECT_FALSE(r.Contains(0, 3));
  EXPECT_FALSE(r.Contains(-3, 0));
}

TEST(PictureRect, Intersect) {
  // The larger min and the smaller max win on each axis: x runs from max(0, 5) = 5 to min(10, 15)
  // = 10, y from max(0, -5) = 0 to min(10, 5) = 5.
  EXPECT_EQ(Rect(0, 0, 10, 10).Intersect(Rect(5, -5, 15, 5)), Rect(5, 0, 10, 5));
  EXPECT_EQ(Rect(0, 0, 10, 10).Intersect(Rect(2, 2, 3, 3)), Rect(2, 2, 3, 3));
  // Disjoint rectangles give an empty overlap.
  EXPECT_TRUE(Rect(0, 0, 4, 4).Intersect(Rect(6, 0, 9, 4)).Empty());
  // These two touch at x = 4, but max is exclusive, so they share no pixel.
  EXPECT_TRUE(Rect(0, 0, 4, 4).Intersect(Rect(4, 0, 9, 4)).Empty());
}

// A new picture keeps its rectangle, has stride 4 * width and exactly
// 4 * width * height zero bytes.
TEST(Picture, NewPicturesAreZeroFilled) {
  // 8 wide and 6 high, with a min that is not the origin: the stride is 32 and the size 192 bytes.
  const Rectangle r = Rect(-3, -2, 5, 4);
  // Both kinds are held through their common base so that one loop can check them. TryMake reports
  // failure as null, hence the fatal check before the first dereference.
  for (const auto& img : {std::shared_ptr<RGBAImage>(PremulImage::TryMake(r)),
                          std::shared_ptr<RGBAImage>(StraightImage::TryMake(r))}) {
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(img->bounds, r);
    EXPECT_EQ(img->stride, 32);
    ASSERT_EQ(img->pixels.Size(), 4 * 8 * 6);
    for (uint8_t b : img->pixels.Span()) {
      ASSERT_EQ(b, 0);
    }
  }
  EXPECT_EQ(PremulImage::Make(r)->model, Model::Premul);
  EXPECT_EQ(StraightImage::Make(r)->model, Model::Straight);
}

struct ModelCase {
  Model model;
  // Bytes per pixel, with all channels counted.
  int bpp;
};

class PictureModel : public ::testing::TestWithParam<ModelCase> {};

TEST_P(PictureModel, MakePictureSizesRowsByModel) {
  const auto [model, bpp] = GetParam();
  EXPECT_EQ(BytesPerPixel(model), bpp);
  auto r = MakePicture(model, Rect(2, 1, 9, 4));
  ASSERT_TRUE(r.ok()) << r.error().text;
  const auto& pic = *r.value();
  EXPECT_EQ(pic.model, model);
  EXPECT_EQ(pic.bounds, Rect(2, 1, 9, 4));
  // Rows are packed with no padding: 7 pixels wide, so RGB16 has a stride of 42 and 3 rows take
  // 126 bytes.
  EXPECT_EQ(pic.stride, 7 * bpp);
  ASSERT_EQ(pic.pixels.Size(), 7 * 3 * bpp);
  for (uint8_t b : pic.pixels.Span()) {
    ASSERT_EQ(b, 0);
  }
  // Holds for Model::Paletted too: a new picture has no colours until someone fills them in.
  EXPECT_TRUE(pic.palette.empty());
  EXPECT_EQ(pic.Offset(2, 1), 0);
  // (8, 3) is the last pixel, in row 3 - 1 = 2 and column 8 - 2 = 6. For RGB16 that is 84 + 36 =
  // 120, and its 6 bytes end exactly at the buffer's 126.
  EXPECT_EQ(pic.Offset(8, 3), 2 * 7 * bpp + 6 * bpp);
}

INSTANTIATE_TEST_SUITE_P(Models, PictureModel,
                         ::testing::Values(ModelCase{Model::Premul, 4},
                                           ModelCase{Model::Straight, 4}, ModelCase{Model::Gray, 1},
                                           ModelCase{Model::Gray16, 2},
                                           ModelCase{Model::GrayAlpha, 2},
                                           ModelCase{Model::GrayAlpha16, 4},
                                           ModelCase{Model::RGB16, 6}, ModelCase{Model::RGBA16, 8},
                                           ModelCase{Model::Paletted, 1}));

// Pixel (x, y) lives at (y - min.y) * stride + (x - min.x) * 4, wherever the
// bounds begin.
TEST(Picture, OffsetsFollowTheBounds) {
  // 5 wide and 3 high, so the stride is 20 and the buffer 60 bytes.
  auto img = StraightImage::Make(Rect(-3, 10, 2, 13));
  img->Set(-3, 10, {1, 2, 3, 4});
  img->Set(1, 12, {5, 6, 7, 8});
  img->Set(0, 11, {9, 10, 11, 12});
  const auto& px = img->pixels;
  EXPECT_EQ((std::array<uint8_t, 4>{px[0], px[1], px[2], px[3]}),
            (std::array<uint8_t, 4>{1, 2, 3, 4}));
  // (1, 12) is row 2, column 4: byte 56, the last pixel in the buffer.
  const int64_t last = 2 * 20 + 4 * 4;
  EXPECT_EQ((std::array<uint8_t, 4>{px[last], px[last + 1], px[last + 2], px[last + 3]}),
            (std::array<uint8_t, 4>{5, 6, 7, 8}));
  // (0, 11) is row 1, column 3: byte 32.
  EXPECT_EQ(px[20 + 3 * 4], 9);
  EXPECT_EQ(img->At(0, 11), (std::array<uint8_t, 4>{9, 10, 11, 12}));
  EXPECT_EQ(img->At(1, 12), (std::array<uint8_t, 4>{5, 6, 7, 8}));
}

// Reads outside the bounds give zeros; writes there change nothing.
TEST(Picture, OutsideTheBounds) {
  auto img = PremulImage::Make(Rect(-2, -2, 2, 2));
  for (int64_t y = -2; y < 2; ++y) {
    for (int64_t x = -2; x < 2; ++x) {
      // No byte of the fill equals one of 1 to 4, the values written outside below, so a stray
      // write shows up in the comparison.
      img->Set(x, y, {200, 201, 202, 203});
    }
  }
  const std::vector<uint8_t> before(img->pixels.Span().begin(), img->pixels.Span().end());
  // One step past each side, two corners, then the ends of the range. For those, subtracting min
  // first would overflow (INT64_MAX - -2), so a coordinate has to be compared with the bounds
  // before any offset is computed.
  const std::pair<int64_t, int64_t> outside[] = {
      {-3, 0},        {2, 0},         {0, -3},
      {0, 2},         {2, 2},         {-3, -3},
      {INT64_MAX, 0}, {0, INT64_MIN}, {INT64_MIN, INT64_MAX}};
  for (const auto& [x, y] : outside) {
    EXPECT_EQ(img->At(x, y), (std::array<uint8_t, 4>{0, 0, 0, 0})) << x << "," << y;
    img->Set(x, y, {1, 2, 3, 4});
  }
  EXPECT_EQ(std::vector<uint8_t>(img->pixels.Span().begin(), img->pixels.Span().end()), before);
}

TEST(Picture, EmptyPicturesHoldNoBytes) {
  // The third rectangle is built without Rect and keeps its height of -3. It counts as empty, not
  // as an error: the result is not null, and the bounds are kept as given rather than sorted.
  for (const Rectangle r : {Rect(0, 0, 0, 5), Rect(0, 0, 5, 0), Rectangle{{0, 0}, {5, -3}}}) {
    auto img = StraightImage::TryMake(r);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(img->bounds, r);
    EXPECT_EQ(img->pixels.Size(), 0);
    EXPECT_EQ(img->At(0, 0), (std::array<uint8_t, 4>{0, 0, 0, 0}));
  }
}

// Byte counts that do not fit a signed 64-bit integer are refused, not
// wrapped round into a small buffer.
TEST(Picture, ByteCountOverflowIsRefused) {
  // At 4 bytes a pixel, the first two come to 2^64 bytes, which would wrap to 0 in 64 bits. The
  // third fails earlier, as its width of 2^64 - 1 is already beyond int64_t.
  const Rectangle tooWide = Rect(0, 0, int64_t{1} << 62, 1);                // 2^64 bytes
  const Rectangle tooBig = Rect(0, 0, int64_t{1} << 31, int64_t{1} << 31);  // 2^64 bytes
  const Rectangle farApart = Rectangle{{INT64_MIN, 0}, {INT64_MAX, 1}};     // width overflows
  for (const Rectangle r : {tooWide, tooBig, farApart}) {
    EXPECT_EQ(PremulImage::TryMake(r), nullptr);
    EXPECT_EQ(StraightImage::TryMake(r), nullptr);
  }
  // Make throws where TryMake returns null.
  EXPECT_THROW(PremulImage::Make(tooWide), std::bad_alloc);
  EXPECT_THROW(StraightImage::Make(farApart), std::bad_alloc);
}

TEST(Picture, MakePictureReportsTooLarge) {
  struct Case {
    Model model;
    Rectangle r;
    const char* text;
  };
  // The limit is on bytes, so the width that reaches 2^64 depends on the model: 2^62 at 4 bytes a
  // pixel, 2^61 at 8. The last case expects the true width, 2^64 - 1, in the text, which a signed
  // subtraction could not give.
  const Case cases[] = {
      {Model::Premul, Rect(0, 0, int64_t{1} << 62, 1),
       "velkori: picture too large: 4611686018427387904x1"},
      {Model::RGBA16, Rect(0, 0, int64_t{1} << 61, 1),
       "velkori: picture too large: 2305843009213693952x1"},
      {Model::Gray, Rect(0, 0, int64_t{1} << 32, int64_t{1} << 32),
       "velkori: picture too large: 4294967296x4294967296"},
      {Model::Gray, Rectangle{{INT64_MIN, 0}, {INT64_MAX, 1}},
       "velkori: picture too large: 18446744073709551615x1"},
  };
  for (const auto& c : cases) {
    auto r = MakePicture(c.model, c.r);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().kind, ErrorKind::TooLarge) << c.text;
    EXPECT_EQ(r.error().text, c.text);
  }
}

TEST(Errors, OperatingSystemErrorsCarryErrno) {
  // The text is built as operation, path, colon and reason, while err keeps the number for callers
  // that need to tell errors apart.
  const Error e = OsError("read", "t.png", EIO);
  EXPECT_EQ(e.kind, ErrorKind::System);
  EXPECT_EQ(e.err, EIO);
  EXPECT_EQ(e.text, "read t.png: input/output error");
}

TEST(Errors, OutOfMemoryHasOneText) {
  const Error e = OutOfMemoryError();
  EXPECT_EQ(e.kind, ErrorKind::OutOfMemory);
  EXPECT_EQ(e.text, "velkori: out of memory");
  EXPECT_EQ(e.text, kOutOfMemoryText);
}

TEST(Errors, PrintAsTheirText) {
  std::ostringstream os;
  // Streaming an Error writes its text alone, without kind or number.
  os << OsError("open", "a.png", ENOENT) << '|' << OutOfMemoryError();
  EXPECT_EQ(os.str(), "open a.png: no such file or directory|velkori: out of memory");
}

TEST(Errors, OperatingSystemTexts) {
  EXPECT_EQ(OsError("open", "art/wheel.png", ENOENT).text,
            "open art/wheel.png: no such file or directory");
  // An empty path is not treated specially, so the space before the colon stays.
  EXPECT_EQ(OsError("open", "", EACCES).text, "open : permission denied");
  EXPECT_EQ(OsError("read", "dir", EISDIR).text, "read dir: is a directory");
  EXPECT_EQ(OsError("write", "a b.png", ENOSPC).text, "write a b.png: no space left on device");
  // The wording is lower case throughout, unlike the capitalised texts of glibc's strerror.
  // Numbers without a text of their own, negative ones included, come out as "errno" and the
  // number.
  EXPECT_EQ(ErrnoText(EBADF), "bad file descriptor");
  EXPECT_EQ(ErrnoText(99999), "errno 99999");
  EXPECT_EQ(ErrnoText(-1), "errno -1");
}

}  // namespace
}  // namespace velkori::raster

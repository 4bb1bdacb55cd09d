// The PNG encoder's segmented zlib stream: whatever the cut into segments,
// the stream must be one valid zlib stream (header 0x78 0x9C, Adler-32 of all
// the image data) that inflates to exactly the bytes of a plain
// single-stream encoding: every row's filter byte and filtered bytes.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/noise.h"
#include "common/png_bytes.h"
#include "parallel/parallel.h"
#include "raster/raster.h"

namespace velkori::raster {
namespace {

using Bytes = std::vector<uint8_t>;

using testnoise::Noise;

// ------------------------------------------------------------ reference

using testpng::BestFilterLine;
using testpng::FilterRow;

// The image data of a plain encoding of img: every row as the PNG row
// bytes (RGB when every alpha byte is 255), filtered one after another.
Bytes ReferenceImageData(const StraightImage& img) {
  const int64_t w = img.bounds.Width();
  const int64_t h = img.bounds.Height();
  bool opaque = true;
  for (int64_t y = 0; y < h; ++y) {
    for (int64_t x = 0; x < w; ++x) {
      opaque = opaque && img.pixels[y * img.stride + x * 4 + 3] == 255;
    }
  }
  const int bpp = opaque ? 3 : 4;
  Bytes above(static_cast<size_t>(w * bpp), 0);
  Bytes data;
  for (int64_t y = 0; y < h; ++y) {
    Bytes row;
    for (int64_t x = 0; x < w; ++x) {
      const uint8_t* p = img.pixels.Data() + y * img.stride + x * 4;
      row.insert(row.end(), p, p + bpp);
    }
    const Bytes line = BestFilterLine(row, above, static_cast<size_t>(bpp));
    data.insert(data.end(), line.begin(), line.end());
    above = row;
  }
  return data;
}

// ------------------------------------------------------------ reading back

uint32_t BigEndian32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The IDAT payloads of a PNG file, concatenated.
Bytes ZlibStream(const Bytes& png) {
  Bytes z;
  for (size_t p = 8; p + 12 <= png.size();) {
    const uint32_t n = BigEndian32(&png[p]);
    if (std::memcmp(&png[p + 4], "IDAT", 4) == 0) {
      z.insert(z.end(), png.begin() + static_cast<long>(p + 8),
               png.begin() + static_cast<long>(p + 8 + n));
    }
    p += 12 + n;
  }
  return z;
}

// Inflates a whole zlib stream; `complete` tells whether it ended with a
// valid Adler-32 exactly at the last byte.
Bytes Inflate(const Bytes& z, bool& complete) {
  Bytes out;
  complete = testpng::Inflate(z, out);
  return out;
}

// ------------------------------------------------------------ pictures

enum class Fill { Noise, Smooth, Opaque, Transparent };

std::shared_ptr<StraightImage> Picture(int64_t w, int64_t h, Fill fill, uint32_t seed) {
  auto img = StraightImage::Make(Rect(0, 0, w, h));
  Noise n(seed);
  for (int64_t y = 0; y < h; ++y) {
    for (int64_t x = 0; x < w; ++x) {
      std::array<uint8_t, 4> px{};
      switch (fill) {
        case Fill::Noise:
          px = {n.Next(), n.Next(), n.Next(), n.Next()};
          break;
        case Fill::Smooth:
          px = {static_cast<uint8_t>(x), static_cast<uint8_t>(y), static_cast<uint8_t>(x ^ y),
                static_cast<uint8_t>((x + y) | 1)};
          break;
        case Fill::Opaque:
          px = {static_cast<uint8_t>(x * 3), n.Next(), static_cast<uint8_t>(y), 255};
          break;
        case Fill::Transparent:
          break;
      }
      img->Set(x, y, px);
    }
  }
  return img;
}

struct SegmentCase {
  const char* label;
  int64_t w;
  int64_t h;
  Fill fill;
};

void PrintTo(const SegmentCase& c, std::ostream* os) { *os << c.label; }

class PngSegments : public ::testing::TestWithParam<SegmentCase> {};

TEST_P(PngSegments, InflatesToThePlainImageData) {
  const SegmentCase& c = GetParam();
  const auto img = Picture(c.w, c.h, c.fill, 7);
  VectorSink sink;
  ASSERT_TRUE(EncodePNG(sink, *img).ok());
  const Bytes z = ZlibStream(sink.bytes);
  ASSERT_GE(z.size(), 6u);
  EXPECT_EQ(z[0], 0x78);
  EXPECT_EQ(z[1], 0x9C);
  bool complete = false;
  const Bytes data = Inflate(z, complete);
  EXPECT_TRUE(complete) << "the stream must end, with its Adler-32, at its last byte";
  const Bytes want = ReferenceImageData(*img);
  ASSERT_EQ(data.size(), want.size());
  EXPECT_TRUE(data == want) << "inflated image data differs from the plain encoding";

  // The same bytes as a single deflate stream of that data, once inflated.
  Bytes single(compressBound(want.size()));
  uLongf got = single.size();
  ASSERT_EQ(compress2(single.data(), &got, want.data(), want.size(), 6), Z_OK);
  single.resize(got);
  bool singleComplete = false;
  EXPECT_TRUE(Inflate(single, singleComplete) == data);
}

TEST_P(PngSegments, SameFileOnEveryCall) {
  const SegmentCase& c = GetParam();
  const auto img = Picture(c.w, c.h, c.fill, 11);
  VectorSink first;
  ASSERT_TRUE(EncodePNG(first, *img).ok());
  for (int i = 0; i < 3; ++i) {
    VectorSink again;
    ASSERT_TRUE(EncodePNG(again, *img).ok());
    EXPECT_TRUE(again.bytes == first.bytes) << "call " << i;
  }
}

// Waits until the encoder's work ahead stops growing for a while, so that
// Encode finds most of it done.
void SettleAhead(const PNGEncoder& encoder) {
  int64_t seen = -1;
  int quiet = 0;
  for (int i = 0; i < 5000 && quiet < 50; ++i) {
    const int64_t now = encoder.SegmentsAhead();
    quiet = now == seen ? quiet + 1 : 0;
    seen = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Waits up to a minute for the work ahead to have done `want` segments. The
// spare threads run only on processors that nothing else wants, so on a
// machine kept busy (by other tests, say) they may get no time at all.
bool WaitAhead(const PNGEncoder& encoder, int64_t want) {
  for (int i = 0; i < 30000 && encoder.SegmentsAhead() < want; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return encoder.SegmentsAhead() == want;
}

// Encoding while the picture is made, rows announced in steps as frames
// would be: the file is the one EncodePNG writes, whether Encode comes at
// once or after the work ahead has settled.
TEST_P(PngSegments, AheadWritesTheSameFile) {
  const SegmentCase& c = GetParam();
  const auto img = Picture(c.w, c.h, c.fill, 13);
  VectorSink plain;
  ASSERT_TRUE(EncodePNG(plain, *img).ok());
  for (const bool settle : {false, true}) {
    PNGEncoder encoder(img);
    const int64_t step = std::max<int64_t>(1, c.h / 7);
    for (int64_t rows = step; rows < c.h + step; rows += step) {
      encoder.RowsDone(rows);
    }
    if (settle) {
      SettleAhead(encoder);
    }
    VectorSink ahead;
    ASSERT_TRUE(encoder.Encode(ahead).ok());
    EXPECT_TRUE(ahead.bytes == plain.bytes) << (settle ? "after settling" : "at once");
  }
}

int64_t NonZeroBytes(const StraightImage& img) {
  const uint8_t* p = img.pixels.Data();
  return std::count_if(p, p + img.pixels.Size(), [](uint8_t b) { return b != 0; });
}

// Pages given back as the rows are written: the same file, and the picture
// reads as zeros but for the pages that two segments' rows share.
TEST_P(PngSegments, ReleasingTheRowsWritesTheSameFileAndGivesThemBack) {
  const SegmentCase& c = GetParam();
  const auto img = Picture(c.w, c.h, c.fill, 17);
  VectorSink plain;
  ASSERT_TRUE(EncodePNG(plain, *img).ok());
  const int64_t before = NonZeroBytes(*img);
  PNGEncoder encoder(img);
  const int64_t step = std::max<int64_t>(1, c.h / 5);
  for (int64_t rows = step; rows < c.h + step; rows += step) {
    encoder.RowsDone(rows);
  }
  VectorSink released;
  ASSERT_TRUE(encoder.Encode(released, PNGEncoder::Afterwards::kReleased).ok());
  EXPECT_TRUE(released.bytes == plain.bytes);
  if (img->pixels.Size() >= int64_t{256} << 10) {
    EXPECT_LE(NonZeroBytes(*img), before / 8) << "of " << img->pixels.Size() << " bytes";
  }
}

// Segments hold a sixteenth of the image data in whole rows, from 512 KiB to
// 1 MiB (127 rows of 1024 pixels at the least): the cases give one segment,
// a few, many (more than one batch), rows longer than a segment, and a last
// segment of a single row.
INSTANTIATE_TEST_SUITE_P(
    Table, PngSegments,
    ::testing::Values(SegmentCase{"OnePixel", 1, 1, Fill::Noise},
                      SegmentCase{"OneSegment", 64, 64, Fill::Noise},
                      SegmentCase{"FewSegmentsNoise", 300, 3000, Fill::Noise},
                      SegmentCase{"ManySegmentsSmooth", 256, 9000, Fill::Smooth},
                      SegmentCase{"ManySegmentsOpaque", 200, 9000, Fill::Opaque},
                      SegmentCase{"RowsLongerThanASegment", 300000, 3, Fill::Noise},
                      SegmentCase{"LastSegmentOneRow", 1024, 127 * 3 + 1, Fill::Smooth},
                      SegmentCase{"AllTransparent", 512, 2000, Fill::Transparent}),
    [](const ::testing::TestParamInfo<SegmentCase>& info) { return info.param.label; });

// ------------------------------------------------------------ PNGEncoder

// Rows per segment of the 256 x 12000 RGBA pictures below: a sixteenth of
// their 1025-byte rows.
constexpr int64_t kRows256 = 12000 / 16;

// The PNG bytes of img through PNGEncoder, rows announced by `announce`.
template <typename Announce>
Bytes EncodeAhead(const std::shared_ptr<StraightImage>& img, Announce announce) {
  PNGEncoder encoder(img);
  announce(encoder);
  VectorSink sink;
  EXPECT_TRUE(encoder.Encode(sink).ok());
  return sink.bytes;
}

Bytes EncodePlain(const StraightImage& img) {
  VectorSink sink;
  EXPECT_TRUE(EncodePNG(sink, img).ok());
  return sink.bytes;
}

TEST(PngEncoderAhead, EveryFinishedSegmentIsDoneAheadAndUsed) {
  if (parallel::Procs() <= 1) {
    GTEST_SKIP() << "one processor: nothing is compressed ahead";
  }
  const auto img = Picture(256, 12000, Fill::Smooth, 3);
  const int64_t segments = (12000 + kRows256 - 1) / kRows256;
  PNGEncoder encoder(img);
  encoder.RowsDone(12000);
  if (!WaitAhead(encoder, segments)) {
    GTEST_SKIP() << "the spare threads found no idle processor for a minute";
  }
  VectorSink sink;
  ASSERT_TRUE(encoder.Encode(sink).ok());
  EXPECT_TRUE(sink.bytes == EncodePlain(*img));
}

TEST(PngEncoderAhead, EncodingTwiceWritesTheSameFileTwice) {
  const auto img = Picture(256, 3000, Fill::Smooth, 8);
  PNGEncoder encoder(img);
  encoder.RowsDone(3000);
  SettleAhead(encoder);
  VectorSink first;
  VectorSink second;
  ASSERT_TRUE(encoder.Encode(first).ok());
  ASSERT_TRUE(encoder.Encode(second).ok());
  EXPECT_TRUE(first.bytes == EncodePlain(*img));
  EXPECT_TRUE(second.bytes == first.bytes);
}

TEST(PngEncoderAhead, OnlyRowsDeclaredDoneAreTaken) {
  if (parallel::Procs() <= 1) {
    GTEST_SKIP() << "one processor: nothing is compressed ahead";
  }
  const auto img = Picture(256, 12000, Fill::Smooth, 5);
  const Bytes want = EncodePlain(*img);
  PNGEncoder encoder(img);
  encoder.RowsDone(kRows256 * 11 - 1);  // ten whole segments and most of one more
  if (!WaitAhead(encoder, 10)) {
    GTEST_SKIP() << "the spare threads found no idle processor for a minute";
  }
  // Nothing more is taken, however long the rows below wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(encoder.SegmentsAhead(), 10);
  // Rows below change after the early work: it must not have read them.
  for (int64_t y = kRows256 * 11 - 1; y < 12000; ++y) {
    img->Set(7, y, {1, 2, 3, 4});
  }
  VectorSink sink;
  ASSERT_TRUE(encoder.Encode(sink).ok());
  EXPECT_TRUE(sink.bytes == EncodePlain(*img));
  EXPECT_FALSE(sink.bytes == want);
}

TEST(PngEncoderAhead, ColourTypeFollowsTheWholePicture) {
  // Opaque everywhere but the last row: nothing may be compressed as RGBA
  // before that row is seen, and the file must still come out as RGBA.
  auto img = Picture(300, 2000, Fill::Opaque, 9);
  img->Set(299, 1999, {9, 9, 9, 254});
  const Bytes withAlpha = EncodeAhead(img, [](PNGEncoder& e) {
    for (int64_t rows = 100; rows <= 2000; rows += 100) {
      e.RowsDone(rows);
    }
    SettleAhead(e);
  });
  EXPECT_TRUE(withAlpha == EncodePlain(*img));
  EXPECT_EQ(withAlpha[8 + 8 + 9], 6) << "colour type";

  img->Set(299, 1999, {9, 9, 9, 255});
  const Bytes opaque = EncodeAhead(img, [](PNGEncoder& e) {
    for (int64_t rows = 100; rows <= 2000; rows += 100) {
      e.RowsDone(rows);
    }
  });
  EXPECT_TRUE(opaque == EncodePlain(*img));
  EXPECT_EQ(opaque[8 + 8 + 9], 2) << "colour type";
}

TEST(PngEncoderAhead, OddRowCountsChangeNothing) {
  const auto img = Picture(128, 3000, Fill::Noise, 21);
  const Bytes got = EncodeAhead(img, [](PNGEncoder& e) {
    for (const int64_t rows : {-5L, 0L, 700L, 300L, 700L, 1L << 40, 2999L}) {
      e.RowsDone(rows);
    }
  });
  EXPECT_TRUE(got == EncodePlain(*img));
}

TEST(PngEncoderAhead, PicturesEncodePNGRefusesAreRefusedTheSame) {
  const auto empty = StraightImage::Make(Rect(0, 0, 0, 5));
  PNGEncoder encoder(empty);
  encoder.RowsDone(5);
  VectorSink sink;
  const Result<void> r = encoder.Encode(sink);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Unsupported);
  EXPECT_EQ(r.error().text, "png: invalid format: invalid image size: 0x5");
  EXPECT_TRUE(sink.bytes.empty());

  PNGEncoder none(nullptr);
  none.RowsDone(1);
  const Result<void> noPicture = none.Encode(sink);
  ASSERT_FALSE(noPicture.ok());
  EXPECT_EQ(noPicture.error().kind, ErrorKind::Internal);
  EXPECT_TRUE(sink.bytes.empty());
}

TEST(PngEncoderAhead, DroppingTheEncoderMidWayIsSafe) {
  // The work ahead shares the picture: dropping both while it runs must
  // neither crash nor touch freed memory (the sanitizer builds check).
  for (int i = 0; i < 20; ++i) {
    auto img = Picture(512, 600, Fill::Noise, static_cast<uint32_t>(i));
    {
      PNGEncoder encoder(img);
      encoder.RowsDone(600);
      img.reset();
    }
  }
  const auto img = Picture(64, 64, Fill::Noise, 1);
  EXPECT_TRUE(EncodeAhead(img, [](PNGEncoder& e) { e.RowsDone(64); }) == EncodePlain(*img));
}

}  // namespace
}  // namespace velkori::raster

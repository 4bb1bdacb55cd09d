// The PNG encoder, checked from the outside: the chunk layout and CRCs are
// parsed here, the zlib stream is inflated here, every row's filter byte is
// compared with a scorer written here, the rows are unfiltered here, and
// libpng (where available) reads the file back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "common/limits.h"
#include "common/noise.h"
#include "common/png_bytes.h"
#include "raster/raster.h"

#ifdef VELKORI_HAVE_LIBPNG
#include <png.h>
#endif

namespace velkori::raster {
namespace {

using Bytes = std::vector<uint8_t>;

// ------------------------------------------------------------ test pictures

using testnoise::Noise;

std::shared_ptr<StraightImage> MakeSheet(Rectangle r) {
  auto img = StraightImage::TryMake(r);
  EXPECT_NE(img, nullptr);
  return img;
}

// The rows as a PNG of the given pixel size stores them: R, G, B (bpp 3, the
// alpha bytes dropped) or R, G, B, A (bpp 4), top row first.
std::vector<Bytes> RawRows(const StraightImage& img, int bpp) {
  std::vector<Bytes> rows;
  for (int64_t y = img.bounds.min.y; y < img.bounds.max.y; ++y) {
    Bytes row;
    for (int64_t x = img.bounds.min.x; x < img.bounds.max.x; ++x) {
      const auto px = img.At(x, y);
      row.insert(row.end(), px.begin(), px.begin() + bpp);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

Bytes Encode(const StraightImage& img) {
  VectorSink sink;
  const auto r = EncodePNG(sink, img);
  EXPECT_TRUE(r.ok()) << r.error().text;
  return sink.bytes;
}

// ------------------------------------------------------------ reading a PNG

struct Chunk {
  std::string type;
  Bytes data;
};

uint32_t BigEndian32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The chunks after the signature, each with its CRC checked; stops at the
// end of the bytes, which must fall on a chunk boundary.
std::vector<Chunk> ParseChunks(const Bytes& png) {
  static const uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  std::vector<Chunk> chunks;
  EXPECT_GE(png.size(), 8u);
  if (png.size() < 8 || std::memcmp(png.data(), kSignature, 8) != 0) {
    ADD_FAILURE() << "no PNG signature";
    return chunks;
  }
  size_t pos = 8;
  while (pos < png.size()) {
    if (png.size() - pos < 12) {
      ADD_FAILURE() << "truncated chunk at " << pos;
      return chunks;
    }
    const uint32_t len = BigEndian32(&png[pos]);
    if (png.size() - pos - 12 < len) {
      ADD_FAILURE() << "chunk at " << pos << " runs past the end";
      return chunks;
    }
    Chunk c;
    c.type.assign(reinterpret_cast<const char*>(&png[pos + 4]), 4);
    c.data.assign(png.begin() + static_cast<std::ptrdiff_t>(pos + 8),
                  png.begin() + static_cast<std::ptrdiff_t>(pos + 8 + len));
    const uint32_t crc = BigEndian32(&png[pos + 8 + len]);
    EXPECT_EQ(crc, crc32(0, &png[pos + 4], len + 4)) << c.type << " chunk at " << pos;
    chunks.push_back(std::move(c));
    pos += 12 + len;
  }
  return chunks;
}

Bytes Inflate(const Bytes& stream) {
  Bytes out;
  EXPECT_TRUE(testpng::Inflate(stream, out)) << "not one whole zlib stream";
  return out;
}

// ------------------------------------------------- filters, written plainly

using testpng::Paeth;

int Predictor(int type, int a, int b, int c) { return testpng::Predict(type, a, b, c); }

Bytes FilterWith(int type, const Bytes& row, const Bytes& above, int bpp) {
  return testpng::FilterRow(type, row, above, static_cast<size_t>(bpp));
}

Bytes Unfilter(int type, const Bytes& filtered, const Bytes& above, int bpp) {
  Bytes row(filtered.size());
  for (size_t i = 0; i < row.size(); ++i) {
    const int a = i >= static_cast<size_t>(bpp) ? row[i - bpp] : 0;
    const int c = i >= static_cast<size_t>(bpp) ? above[i - bpp] : 0;
    row[i] = static_cast<uint8_t>(filtered[i] + Predictor(type, a, above[i], c));
  }
  return row;
}

// Scores indexed by filter type: bytes as signed magnitudes.
std::array<int64_t, 5> Scores(const Bytes& row, const Bytes& above, int bpp) {
  std::array<int64_t, 5> scores{};
  for (int type = 0; type < 5; ++type) {
    for (uint8_t b : FilterWith(type, row, above, bpp)) {
      scores[type] += static_cast<int8_t>(b) < 0 ? -static_cast<int8_t>(b) : b;
    }
  }
  return scores;
}

// Up first; Paeth, None, Sub, Average in turn take over only when strictly
// better.
int ExpectedFilter(const Bytes& row, const Bytes& above, int bpp) {
  const auto scores = Scores(row, above, bpp);
  int best = 2;
  for (int type : {4, 0, 1, 3}) {
    if (scores[type] < scores[best]) {
      best = type;
    }
  }
  return best;
}

// Everything checked about one encoded picture: chunk layout, IHDR, the
// zlib header, each row's filter byte, and the unfiltered rows.
void CheckEncoding(const Bytes& png, const StraightImage& img, int wantColourType) {
  const auto chunks = ParseChunks(png);
  ASSERT_GE(chunks.size(), 3u);
  ASSERT_EQ(chunks.front().type, "IHDR");
  EXPECT_EQ(chunks.back().type, "IEND");
  EXPECT_TRUE(chunks.back().data.empty());
  Bytes stream;
  for (size_t i = 1; i + 1 < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].type, "IDAT") << "chunk " << i;
    stream.insert(stream.end(), chunks[i].data.begin(), chunks[i].data.end());
  }

  const Bytes& ihdr = chunks.front().data;
  ASSERT_EQ(ihdr.size(), 13u);
  EXPECT_EQ(BigEndian32(&ihdr[0]), img.bounds.Width());
  EXPECT_EQ(BigEndian32(&ihdr[4]), img.bounds.Height());
  const Bytes wantTail = {8, static_cast<uint8_t>(wantColourType), 0, 0, 0};
  EXPECT_EQ(Bytes(ihdr.begin() + 8, ihdr.end()), wantTail);

  ASSERT_GE(stream.size(), 2u);
  EXPECT_EQ(stream[0], 0x78);
  EXPECT_EQ(stream[1], 0x9C);

  const int bpp = wantColourType == 6 ? 4 : 3;
  const auto rows = RawRows(img, bpp);
  const size_t rowBytes = static_cast<size_t>(img.bounds.Width()) * bpp;
  const Bytes data = Inflate(stream);
  ASSERT_EQ(data.size(), rows.size() * (rowBytes + 1));
  Bytes above(rowBytes, 0);
  for (size_t y = 0; y < rows.size(); ++y) {
    const uint8_t* p = &data[y * (rowBytes + 1)];
    const int type = p[0];
    EXPECT_EQ(type, ExpectedFilter(rows[y], above, bpp)) << "row " << y;
    ASSERT_LT(type, 5) << "row " << y;
    const Bytes row = Unfilter(type, Bytes(p + 1, p + 1 + rowBytes), above, bpp);
    EXPECT_EQ(row, rows[y]) << "row " << y;
    above = row;
  }
}

#ifdef VELKORI_HAVE_LIBPNG
// libpng's reading of the file as straight RGBA, or a failure.
void CheckWithLibpng(const Bytes& png, const StraightImage& img, int wantColourType) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_NE(png_image_begin_read_from_memory(&image, png.data(), png.size()), 0) << image.message;
  EXPECT_EQ(image.width, img.bounds.Width());
  EXPECT_EQ(image.height, img.bounds.Height());
  EXPECT_EQ((image.format & PNG_FORMAT_FLAG_ALPHA) != 0, wantColourType == 6);
  EXPECT_NE(image.format & PNG_FORMAT_FLAG_COLOR, 0u);
  image.format = PNG_FORMAT_RGBA;
  Bytes pixels(PNG_IMAGE_SIZE(image));
  ASSERT_NE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr), 0) << image.message;
  Bytes want;
  for (const auto& row : RawRows(img, 4)) {
    want.insert(want.end(), row.begin(), row.end());
  }
  EXPECT_EQ(pixels, want);
}
#endif

// ------------------------------------------------------------ round trips

struct RoundTripCase {
  const char* name;
  int64_t w, h;
  // Fills pixel (x, y) from the picture's own top-left corner.
  std::array<uint8_t, 4> (*fill)(int64_t x, int64_t y, Noise& noise);
  int colourType;
};

std::array<uint8_t, 4> OpaqueNoise(int64_t, int64_t, Noise& n) {
  return {n.Next(), n.Next(), n.Next(), 255};
}
std::array<uint8_t, 4> AlphaNoise(int64_t, int64_t, Noise& n) {
  return {n.Next(), n.Next(), n.Next(), n.Next()};
}
std::array<uint8_t, 4> Gradient(int64_t x, int64_t y, Noise&) {
  return {static_cast<uint8_t>(x * 3), static_cast<uint8_t>(y * 5), static_cast<uint8_t>(x + y),
          static_cast<uint8_t>(255 - x)};
}
std::array<uint8_t, 4> OpaqueGradient(int64_t x, int64_t y, Noise& n) {
  auto px = Gradient(x, y, n);
  px[3] = 255;
  return px;
}
// Opaque but for the very last pixel, whose alpha is 254.
std::array<uint8_t, 4> LastPixelTranslucent(int64_t x, int64_t y, Noise&) {
  const bool last = x == 6 && y == 4;
  return {static_cast<uint8_t>(x * 40), static_cast<uint8_t>(y * 60), 7,
          static_cast<uint8_t>(last ? 254 : 255)};
}
std::array<uint8_t, 4> Transparent(int64_t, int64_t, Noise&) { return {0, 0, 0, 0}; }
// Blocks of flat colour with a few stripes: rows repeat, columns repeat.
std::array<uint8_t, 4> Blocks(int64_t x, int64_t y, Noise&) {
  const auto v = static_cast<uint8_t>(((x / 8) ^ (y / 5)) * 37);
  return {v, static_cast<uint8_t>(x % 3 == 0 ? 255 - v : v), static_cast<uint8_t>(y), 255};
}

class PngEncodeRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(PngEncodeRoundTrip, ReadsBackIdentically) {
  const auto& c = GetParam();
  auto img = MakeSheet(Rect(0, 0, c.w, c.h));
  Noise noise(static_cast<uint32_t>(c.w * 7919 + c.h));
  for (int64_t y = 0; y < c.h; ++y) {
    for (int64_t x = 0; x < c.w; ++x) {
      img->Set(x, y, c.fill(x, y, noise));
    }
  }
  const Bytes png = Encode(*img);
  CheckEncoding(png, *img, c.colourType);
#ifdef VELKORI_HAVE_LIBPNG
  CheckWithLibpng(png, *img, c.colourType);
#else
  GTEST_SKIP() << "libpng not available: checked without an independent decoder";
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Pictures, PngEncodeRoundTrip,
    ::testing::Values(RoundTripCase{"OnePixelOpaque", 1, 1, OpaqueNoise, 2},
                      RoundTripCase{"OnePixelTranslucent", 1, 1, AlphaNoise, 6},
                      RoundTripCase{"OneRow", 37, 1, AlphaNoise, 6},
                      RoundTripCase{"OneColumn", 1, 41, OpaqueNoise, 2},
                      RoundTripCase{"Gradient", 64, 48, Gradient, 6},
                      RoundTripCase{"OpaqueGradient", 64, 48, OpaqueGradient, 2},
                      RoundTripCase{"OneAlphaByteBelow255", 7, 5, LastPixelTranslucent, 6},
                      RoundTripCase{"Transparent", 9, 4, Transparent, 6},
                      RoundTripCase{"Blocks", 100, 60, Blocks, 2},
                      // Incompressible: the stream spans several IDAT chunks.
                      RoundTripCase{"LargeNoise", 400, 400, AlphaNoise, 6},
                      RoundTripCase{"LargeOpaqueNoise", 300, 500, OpaqueNoise, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PngEncode, LargeImageDataSpansSeveralIDATChunks) {
  auto img = MakeSheet(Rect(0, 0, 400, 400));
  Noise noise(3);
  for (int64_t i = 0; i < img->pixels.Size(); ++i) {
    img->pixels[i] = noise.Next();
  }
  const auto chunks = ParseChunks(Encode(*img));
  int idat = 0;
  for (const auto& c : chunks) {
    idat += c.type == "IDAT";
  }
  EXPECT_GT(idat, 1);
}

// ------------------------------------------------------------ filter choice

struct FilterCase {
  const char* name;
  int bpp;
  Bytes above;  // empty: the row is the top row
  Bytes row;
  int want;
};

Bytes Repeat(size_t n, uint8_t v) { return Bytes(n, v); }

Bytes NoiseBytes(size_t n, uint32_t seed) {
  Noise noise(seed);
  Bytes b(n);
  for (auto& v : b) {
    v = noise.Next();
  }
  return b;
}

// Each pixel of the row plus or minus one from the constant row above.
FilterCase UpWins() {
  Bytes row(32);
  for (size_t i = 0; i < row.size(); ++i) {
    row[i] = (i / 4) % 2 == 0 ? 101 : 99;
  }
  return {"UpWins", 4, Repeat(32, 100), row, 2};
}

// Left half repeats the row above, right half is flat: Paeth follows both.
FilterCase PaethWins() {
  Bytes above = NoiseBytes(16, 9);
  Bytes row = above;
  above.resize(32, 50);
  row.resize(32, 55);
  return {"PaethWins", 4, above, row, 4};
}

// Small values under a bright row.
FilterCase NoneWins() {
  Bytes row(32);
  for (size_t i = 0; i < row.size(); ++i) {
    row[i] = static_cast<uint8_t>((i / 4) % 2 * 3);
  }
  return {"NoneWins", 4, Repeat(32, 200), row, 0};
}

// A horizontal ramp under noise.
FilterCase SubWins() {
  Bytes row(32);
  for (size_t i = 0; i < row.size(); ++i) {
    row[i] = static_cast<uint8_t>(10 * (i / 4) + i % 4);
  }
  return {"SubWins", 4, NoiseBytes(32, 11), row, 1};
}

// Every byte the mean of its left and upper neighbours.
FilterCase AverageWins() {
  const Bytes above = NoiseBytes(30, 13);
  Bytes row(30);
  for (size_t i = 0; i < row.size(); ++i) {
    row[i] = static_cast<uint8_t>(((i >= 3 ? row[i - 3] : 0) + above[i]) / 2);
  }
  return {"AverageWins", 3, above, row, 3};
}

// The top row: Up and None see the same bytes.
FilterCase TopRowUpTiesNone() {
  Bytes row(32);
  for (size_t i = 0; i < row.size(); ++i) {
    row[i] = static_cast<uint8_t>((i / 4) % 2 * 3);
  }
  return {"TopRowUpTiesNone", 4, {}, row, 2};
}

// The top row: Paeth takes the left byte, like Sub.
FilterCase TopRowPaethTiesSub() {
  Bytes row = SubWins().row;
  return {"TopRowPaethTiesSub", 4, {}, row, 4};
}

FilterCase RepeatedRowUpTiesPaeth() {
  const Bytes row = NoiseBytes(32, 7);
  return {"RepeatedRowUpTiesPaeth", 4, row, row, 2};
}

// A zero row under noise: None and Sub both score 0.
FilterCase ZeroRowNoneTiesSub() { return {"ZeroRowNoneTiesSub", 4, NoiseBytes(32, 7), {}, 0}; }

FilterCase SubTiesAverage() {
  return {"SubTiesAverage", 3, {5, 6, 1, 4, 1, 5}, {0, 2, 5, 3, 5, 4}, 1};
}

FilterCase PaethTiesAverage() {
  return {"PaethTiesAverage", 3, {1, 2, 6, 2, 7, 1}, {4, 7, 2, 5, 2, 1}, 4};
}

// Byte 3: left 1, up 4, upper-left 3; the predictor 2 is as far from left as
// from upper-left, and left must be taken for Paeth to win.
FilterCase PaethTieGoesLeft() {
  return {"PaethTieGoesLeft", 3, {3, 4, 2, 4, 6, 4}, {1, 5, 4, 1, 3, 0}, 4};
}

class PngEncodeFilterChoice : public ::testing::TestWithParam<FilterCase> {};

TEST_P(PngEncodeFilterChoice, PicksTheLowestScoreInOrder) {
  FilterCase c = GetParam();
  if (c.row.empty()) {
    c.row = Bytes(c.above.size(), 0);
  }
  const bool top = c.above.empty();
  // The case itself: the plain scorer must agree with its name.
  ASSERT_EQ(ExpectedFilter(c.row, top ? Bytes(c.row.size(), 0) : c.above, c.bpp), c.want);

  const int64_t w = static_cast<int64_t>(c.row.size()) / c.bpp;
  const int64_t h = top ? 1 : 2;
  auto img = MakeSheet(Rect(0, 0, w, h));
  for (int64_t y = 0; y < h; ++y) {
    const Bytes& src = (y == 0 && !top) ? c.above : c.row;
    for (int64_t x = 0; x < w; ++x) {
      std::array<uint8_t, 4> px{0, 0, 0, 255};
      std::copy_n(&src[x * c.bpp], c.bpp, px.begin());
      img->Set(x, y, px);
    }
  }
  const Bytes png = Encode(*img);
  CheckEncoding(png, *img, c.bpp == 4 ? 6 : 2);
  const auto chunks = ParseChunks(png);
  ASSERT_EQ(chunks.size(), 3u);
  const Bytes data = Inflate(chunks[1].data);
  EXPECT_EQ(data[(h - 1) * (c.row.size() + 1)], c.want);
}

INSTANTIATE_TEST_SUITE_P(Rows, PngEncodeFilterChoice,
                         ::testing::Values(UpWins(), PaethWins(), NoneWins(), SubWins(),
                                           AverageWins(), TopRowUpTiesNone(), TopRowPaethTiesSub(),
                                           RepeatedRowUpTiesPaeth(), ZeroRowNoneTiesSub(),
                                           SubTiesAverage(), PaethTiesAverage(),
                                           PaethTieGoesLeft()),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------ bounds and strides

void FillNoise(StraightImage& img, uint32_t seed) {
  Noise noise(seed);
  for (int64_t y = img.bounds.min.y; y < img.bounds.max.y; ++y) {
    for (int64_t x = img.bounds.min.x; x < img.bounds.max.x; ++x) {
      img.Set(x, y, {noise.Next(), noise.Next(), noise.Next(), noise.Next()});
    }
  }
}

// A sheet with a negative frame count runs from a negative y up to 0; one
// placed anywhere else is written the same as at the origin.
TEST(PngEncode, BoundsAwayFromTheOriginGiveTheSameFile) {
  auto origin = MakeSheet(Rect(0, 0, 5, 6));
  FillNoise(*origin, 21);
  const Bytes want = Encode(*origin);
  for (const Rectangle r : {Rect(0, 0, 5, -6), Rect(-7, 3, -2, 9), Rect(100, -50, 105, -44)}) {
    auto moved = MakeSheet(r);
    FillNoise(*moved, 21);
    EXPECT_EQ(Encode(*moved), want) << r.min.x << "," << r.min.y;
  }
}

// Rows are found through the picture's stride, which may be wider than the
// pixels it shows.
TEST(PngEncode, FollowsTheStride) {
  auto wide = MakeSheet(Rect(0, 0, 8, 4));
  FillNoise(*wide, 5);
  auto narrow = MakeSheet(Rect(0, 0, 5, 4));
  for (int64_t y = 0; y < 4; ++y) {
    for (int64_t x = 0; x < 5; ++x) {
      narrow->Set(x, y, wide->At(x, y));
    }
  }
  wide->bounds = Rect(0, 0, 5, 4);  // stride stays 32 bytes
  const Bytes png = Encode(*wide);
  EXPECT_EQ(png, Encode(*narrow));
  CheckEncoding(png, *narrow, 6);
}

// ------------------------------------------------------------ failures

// A sink that records every call and takes only the first `limit` bytes.
class LimitedSink : public Sink {
 public:
  explicit LimitedSink(int64_t limit) : limit_(limit) {}
  Result<void> Write(const uint8_t* buf, int64_t n) override {
    ++calls;
    callsAfterFailure += failed;
    const int64_t room = limit_ - static_cast<int64_t>(bytes.size());
    bytes.insert(bytes.end(), buf, buf + std::min(room, n));
    if (n > room) {
      failed = true;
      return OsError("write", "art/wheel_spinning.png", ENOSPC);
    }
    return {};
  }
  Bytes bytes;
  int calls = 0;
  int callsAfterFailure = 0;
  bool failed = false;

 private:
  int64_t limit_;
};

struct SizeCase {
  Rectangle bounds;
  ErrorKind kind;
  const char* text;
};

class PngEncodeSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(PngEncodeSize, RefusedBeforeAnythingIsWritten) {
  const auto& c = GetParam();
  // Size the pixels for a small picture, then set the bounds under test: the
  // size check comes before any pixel is read.
  auto img = MakeSheet(Rect(0, 0, 1, 1));
  img->bounds = c.bounds;
  LimitedSink sink(1 << 20);
  const auto r = EncodePNG(sink, *img);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, c.kind) << r.error();
  EXPECT_EQ(r.error().text, c.text);
  EXPECT_EQ(sink.calls, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, PngEncodeSize,
    ::testing::Values(SizeCase{Rect(0, 0, 0, 5), ErrorKind::Unsupported,
                               "png: invalid format: invalid image size: 0x5"},
                      SizeCase{Rect(0, 0, 5, 0), ErrorKind::Unsupported,
                               "png: invalid format: invalid image size: 5x0"},
                      SizeCase{Rect(0, 0, 32, 0), ErrorKind::Unsupported,
                               "png: invalid format: invalid image size: 32x0"},
                      SizeCase{Rectangle{{0, 0}, {5, -3}}, ErrorKind::Unsupported,
                               "png: invalid format: invalid image size: 5x-3"},
                      SizeCase{Rectangle{{0, 4}, {3, 2}}, ErrorKind::Unsupported,
                               "png: invalid format: invalid image size: 3x-2"},
                      SizeCase{Rectangle{{2, 0}, {1, 1}}, ErrorKind::Unsupported,
                               "png: invalid format: invalid image size: -1x1"},
                      SizeCase{Rect(0, 0, int64_t{1} << 32, 1), ErrorKind::TooLarge,
                               "png: invalid format: invalid image size: 4294967296x1"},
                      SizeCase{Rect(0, -(int64_t{1} << 32), 1, 0), ErrorKind::TooLarge,
                               "png: invalid format: invalid image size: 1x4294967296"},
                      SizeCase{Rectangle{{INT64_MIN, 0}, {INT64_MAX, 1}}, ErrorKind::TooLarge,
                               "png: invalid format: invalid image size: 18446744073709551615x1"}));

// 4294967295 passes the size check; the small picture's bytes then fail it
// without anything written or read out of bounds.
TEST(PngEncode, LargestSizeIsNotASizeError) {
  auto img = MakeSheet(Rect(0, 0, 1, 1));
  img->bounds = Rect(0, 0, 4294967295, 1);
  LimitedSink sink(1 << 20);
  const auto r = EncodePNG(sink, *img);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text.find("invalid image size"), std::string::npos) << r.error().text;
  EXPECT_EQ(sink.calls, 0);
}

class PngEncodeSinkFailure : public ::testing::TestWithParam<int64_t> {};

// The sink's own error comes back, the bytes it took are the file's first
// bytes, and nothing more is written after the failure.
TEST_P(PngEncodeSinkFailure, StopsWithTheSinksError) {
  auto img = MakeSheet(Rect(0, 0, 300, 300));
  FillNoise(*img, 17);
  const Bytes full = Encode(*img);
  const int64_t limit = GetParam() >= 0 ? GetParam() : static_cast<int64_t>(full.size()) - 1;
  ASSERT_LT(limit, static_cast<int64_t>(full.size()));
  LimitedSink sink(limit);
  const auto r = EncodePNG(sink, *img);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "write art/wheel_spinning.png: no space left on device");
  EXPECT_EQ(sink.bytes, Bytes(full.begin(), full.begin() + limit));
  EXPECT_EQ(sink.callsAfterFailure, 0);
}

// -1 stands for "all but the last byte".
INSTANTIATE_TEST_SUITE_P(Limits, PngEncodeSinkFailure,
                         ::testing::Values(0, 5, 8, 33, 40, 100000, 300000, -1));

// ------------------------------------------------------------ FileSink

std::string TempPath(const std::string& name) {
  return ::testing::TempDir() + "/velkori_enc_" + std::to_string(getpid()) + "_" + name;
}

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(FileSink, ReadOnlyDescriptor) {
  const std::string path = TempPath("readonly.png");
  { std::ofstream(path) << "x"; }
  const int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  FileSink sink(fd, "out/sheet_spinning.png");
  const uint8_t b[3] = {1, 2, 3};
  const auto r = sink.Write(b, 3);
  close(fd);
  unlink(path.c_str());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "write out/sheet_spinning.png: bad file descriptor");
}

TEST(FileSink, FullDevice) {
  const int fd = open("/dev/full", O_WRONLY);
  if (fd < 0) {
    GTEST_SKIP() << "/dev/full is not available";
  }
  FileSink sink(fd, "/dev/full");
  const uint8_t b[3] = {1, 2, 3};
  const auto r = sink.Write(b, 3);
  close(fd);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "write /dev/full: no space left on device");
}

using testlimits::FileSizeLimit;

// A write that the file-size limit cuts short: the file keeps the encoder's
// first bytes and the error names the path.
TEST(FileSink, KeepsWhatWasWrittenBeforeAFailure) {
  auto img = MakeSheet(Rect(0, 0, 200, 200));
  FillNoise(*img, 4);
  const Bytes full = Encode(*img);
  const std::string path = TempPath("limited.png");
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
  ASSERT_GE(fd, 0);
  constexpr int64_t kLimit = 70000;  // inside the IDAT data
  Result<void> r;
  {
    FileSizeLimit limit(kLimit, SIG_IGN);
    ASSERT_TRUE(limit.ok());
    FileSink sink(fd, path);
    r = EncodePNG(sink, *img);
  }
  close(fd);
  const Bytes written = ReadFile(path);
  unlink(path.c_str());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "write " + path + ": file too large");
  EXPECT_EQ(written, Bytes(full.begin(), full.begin() + kLimit));
}

TEST(FileSink, WritesAFileThatReadsBack) {
  auto img = MakeSheet(Rect(0, 0, 50, 30));
  FillNoise(*img, 8);
  const std::string path = TempPath("roundtrip.png");
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
  ASSERT_GE(fd, 0);
  FileSink sink(fd, path);
  const auto r = EncodePNG(sink, *img);
  close(fd);
  const Bytes written = ReadFile(path);
  unlink(path.c_str());
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(written, Encode(*img));
}

std::atomic<int> interruptions{0};
void CountInterruption(int) { interruptions.fetch_add(1, std::memory_order_relaxed); }

// Signals without SA_RESTART interrupt a write into a slowly drained pipe,
// giving EINTR and short writes; every byte still arrives, in order.
TEST(FileSink, RetriesInterruptedAndShortWrites) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  struct sigaction sa {};
  sa.sa_handler = CountInterruption;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

  const Bytes data = NoiseBytes(4 << 20, 99);
  Bytes received;
  std::thread reader([&] {
    // Let the writer block on the full pipe and be interrupted a few times
    // before anything is drained.
    for (int i = 0; i < 2000 && interruptions.load() < 10; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    uint8_t buf[8192];
    for (;;) {
      const ssize_t n = read(fds[0], buf, sizeof buf);
      if (n > 0) {
        received.insert(received.end(), buf, buf + n);
      } else if (n == 0 || errno != EINTR) {
        return;
      }
    }
  });
  std::atomic<bool> done{false};
  const pthread_t writer = pthread_self();
  std::thread signaller([&] {
    while (!done.load()) {
      pthread_kill(writer, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });

  FileSink sink(fds[1], "pipe");
  const auto r = sink.Write(data.data(), static_cast<int64_t>(data.size()));
  done.store(true);
  signaller.join();
  close(fds[1]);
  reader.join();
  close(fds[0]);
  sigaction(SIGUSR1, &old, nullptr);

  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_GE(interruptions.load(), 10);
  EXPECT_EQ(received, data);
}

}  // namespace
}  // namespace velkori::raster

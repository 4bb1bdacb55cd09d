// The PNG decoder on streams built in the test: every colour type and bit
// depth through every filter, plain and interlaced; the colour-key and palette
// corner cases; the failure texts; truncated and damaged streams; Sources and
// file descriptors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "clone/clone.h"
#include "common/error_kinds.h"
#include "raster/png_decode_craft.h"
#include "raster/raster.h"

// Pictures too large to allocate are part of the tests: under
// AddressSanitizer the allocation must fail with nullptr, as it does in libc.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the sanitizer runtime looks this name up.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace velkori::raster {
namespace {

using craft::Bytes;
using craft::Cat;
using craft::Chunk;
using craft::Header;
using craft::Samples;

std::string ErrorText(const Bytes& png) {
  auto r = DecodePNGBytes(png);
  return r.ok() ? "(decoded)" : r.error().text;
}

PicturePtr MustDecode(const Bytes& png) {
  auto r = DecodePNGBytes(png);
  EXPECT_TRUE(r.ok()) << r.error().text;
  return r.ok() ? r.value() : nullptr;
}

// A whole stream: IHDR, the given chunks, one IDAT with the zlib stream of
// `raw`, IEND.
Bytes Png(const Header& h, const Bytes& raw, std::initializer_list<Bytes> beforeIdat = {}) {
  Bytes out = Cat({craft::Signature(), craft::Ihdr(h)});
  for (const Bytes& c : beforeIdat) {
    out.insert(out.end(), c.begin(), c.end());
  }
  return Cat({out, Chunk("IDAT", craft::Zlib(raw)), craft::Iend()});
}

std::array<uint8_t, 4> PremulAt(const Picture& pic, int64_t x, int64_t y) {
  return clone::AsRGBA(pic)->At(x, y);
}

Bytes PixelBytes(const Picture& pic, int64_t x, int64_t y) {
  const uint8_t* p = pic.pixels.Data() + pic.Offset(x, y);
  return Bytes(p, p + BytesPerPixel(pic.model));
}

// ------------------------------------------------ colour types and depths

struct KindCase {
  const char* name;
  uint8_t colorType;
  uint8_t depth;
  Bytes trns;  // empty: no tRNS chunk
  Model model;
  uint32_t paletteSize = 0;
};

std::ostream& operator<<(std::ostream& os, const KindCase& c) { return os << c.name; }

// The palette of the indexed cases: entry i is (7i, 13i + 1, 255 - i).
Bytes PlteData(uint32_t n) {
  Bytes d;
  for (uint32_t i = 0; i < n; ++i) {
    d.push_back(static_cast<uint8_t>(7 * i));
    d.push_back(static_cast<uint8_t>(13 * i + 1));
    d.push_back(static_cast<uint8_t>(255 - i));
  }
  return d;
}

uint32_t Lcg(uint32_t& state) {
  state = state * 1664525u + 1013904223u;
  return state >> 8;
}

// Pseudo-random samples; with a colour key, every third pixel has exactly
// the key colour.
Samples MakeSamples(const KindCase& c, uint32_t w, uint32_t h, uint32_t seed) {
  Samples s{w, h, c.depth, craft::Channels(c.colorType), {}};
  const uint32_t limit = c.colorType == 3 ? c.paletteSize : 1u << c.depth;
  uint32_t state = seed;
  for (uint32_t i = 0; i < w * h; ++i) {
    for (int ch = 0; ch < s.channels; ++ch) {
      uint32_t v = Lcg(state) % limit;
      if (!c.trns.empty() && c.colorType != 3 && i % 3 == 0) {
        const size_t k = size_t{2} * static_cast<size_t>(ch);
        v = (uint32_t{c.trns[k]} << 8 | c.trns[k + 1]) % limit;
      }
      s.v.push_back(v);
    }
  }
  return s;
}

// The picture bytes that one pixel must decode to.
Bytes Expected(const KindCase& c, const Samples& s, uint32_t x, uint32_t y) {
  auto at = [&](int ch) { return s.At(x, y, ch); };
  auto hi = [](uint32_t v) { return static_cast<uint8_t>(v >> 8); };
  auto lo = [](uint32_t v) { return static_cast<uint8_t>(v); };
  const bool key = !c.trns.empty();
  switch (c.colorType) {
    case 0: {
      if (c.depth == 16) {
        if (!key) {
          return {hi(at(0)), lo(at(0))};
        }
        const uint8_t a = at(0) == (uint32_t{c.trns[0]} << 8 | c.trns[1]) ? 0 : 255;
        return {hi(at(0)), lo(at(0)), hi(at(0)), lo(at(0)), hi(at(0)), lo(at(0)), a, a};
      }
      const uint32_t scale = 255 / ((1u << c.depth) - 1);
      const auto v = static_cast<uint8_t>(at(0) * scale);
      if (!key) {
        return {v};
      }
      return {v, v, v,
              static_cast<uint8_t>(v == static_cast<uint8_t>(c.trns[1] * scale) ? 0 : 255)};
    }
    case 2:
      if (c.depth == 16) {
        Bytes out;
        for (int ch = 0; ch < 3; ++ch) {
          out.push_back(hi(at(ch)));
          out.push_back(lo(at(ch)));
        }
        if (key) {
          const bool match = std::equal(out.begin(), out.end(), c.trns.begin());
          out.push_back(match ? 0 : 255);
          out.push_back(match ? 0 : 255);
        }
        return out;
      } else {
        const bool match = key && at(0) == c.trns[1] && at(1) == c.trns[3] && at(2) == c.trns[5];
        return {lo(at(0)), lo(at(1)), lo(at(2)), static_cast<uint8_t>(match ? 0 : 255)};
      }
    case 3:
      return {lo(at(0))};
    default: {
      Bytes out;
      for (int ch = 0; ch < s.channels; ++ch) {
        if (c.depth == 16) {
          out.push_back(hi(at(ch)));
        }
        out.push_back(lo(at(ch)));
      }
      return out;
    }
  }
}

class PngDecodeColorKinds : public ::testing::TestWithParam<KindCase> {};

// Every size here leaves some Adam7 passes partial or empty; the filter of
// scanline r is (r + k) % 5, so each filter also starts a pass.
TEST_P(PngDecodeColorKinds, DecodeEveryPixelThroughEveryFilter) {
  const KindCase& c = GetParam();
  const std::pair<uint32_t, uint32_t> sizes[] = {{1, 1}, {3, 2}, {13, 11}, {33, 9}};
  for (auto [w, h] : sizes) {
    for (bool interlaced : {false, true}) {
      for (int k = 0; k < 5; ++k) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) +
                     (interlaced ? " interlaced" : "") + " filters from " + std::to_string(k));
        const Samples s = MakeSamples(c, w, h, w * 31 + h + static_cast<uint32_t>(k));
        std::vector<Bytes> chunks;
        if (c.paletteSize > 0) {
          chunks.push_back(Chunk("PLTE", PlteData(c.paletteSize)));
        }
        if (!c.trns.empty()) {
          chunks.push_back(Chunk("tRNS", c.trns));
        }
        Bytes png = Cat({craft::Signature(),
                         craft::Ihdr({w, h, c.depth, c.colorType, uint8_t(interlaced ? 1 : 0)})});
        for (const Bytes& ch : chunks) {
          png = Cat({png, ch});
        }
        png =
            Cat({png,
                 Chunk("IDAT",
                       craft::Zlib(craft::Scanlines(s, interlaced, [k](int r) { return r + k; }))),
                 craft::Iend()});
        PicturePtr pic = MustDecode(png);
        ASSERT_NE(pic, nullptr);
        ASSERT_EQ(pic->model, c.model);
        ASSERT_EQ(pic->bounds, Rect(0, 0, w, h));
        ASSERT_EQ(pic->stride, int64_t{w} * BytesPerPixel(c.model));
        for (uint32_t y = 0; y < h; ++y) {
          for (uint32_t x = 0; x < w; ++x) {
            ASSERT_EQ(PixelBytes(*pic, x, y), Expected(c, s, x, y)) << "at " << x << "," << y;
          }
        }
        if (c.colorType == 3) {
          ASSERT_EQ(pic->palette.size(), std::max<size_t>(c.paletteSize, c.trns.size()));
          for (uint32_t i = 0; i < c.paletteSize; ++i) {
            const uint8_t a = i < c.trns.size() ? c.trns[i] : 255;
            const Color want = {static_cast<uint8_t>(7 * i), static_cast<uint8_t>(13 * i + 1),
                                static_cast<uint8_t>(255 - i), a};
            ASSERT_EQ(pic->palette[i], want) << "entry " << i;
          }
        } else {
          ASSERT_TRUE(pic->palette.empty());
        }
      }
    }
  }
}

Bytes Alphas(uint32_t n) {
  Bytes d;
  for (uint32_t i = 0; i < n; ++i) {
    d.push_back(static_cast<uint8_t>(i * 37));
  }
  return d;
}

INSTANTIATE_TEST_SUITE_P(
    Table, PngDecodeColorKinds,
    ::testing::Values(
        KindCase{"Gray1", 0, 1, {}, Model::Gray}, KindCase{"Gray2", 0, 2, {}, Model::Gray},
        KindCase{"Gray4", 0, 4, {}, Model::Gray}, KindCase{"Gray8", 0, 8, {}, Model::Gray},
        KindCase{"Gray16", 0, 16, {}, Model::Gray16},
        KindCase{"Gray1Key", 0, 1, {0, 1}, Model::Straight},
        KindCase{"Gray2Key", 0, 2, {0, 2}, Model::Straight},
        KindCase{"Gray4Key", 0, 4, {0, 9}, Model::Straight},
        KindCase{"Gray8Key", 0, 8, {0, 0x80}, Model::Straight},
        KindCase{"Gray16Key", 0, 16, {0x12, 0x34}, Model::RGBA16},
        KindCase{"RGB8", 2, 8, {}, Model::Premul},
        KindCase{"RGB8Key", 2, 8, {0, 0x10, 0, 0x20, 0, 0x30}, Model::Straight},
        KindCase{"RGB16", 2, 16, {}, Model::RGB16},
        KindCase{"RGB16Key", 2, 16, {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc}, Model::RGBA16},
        KindCase{"Indexed1", 3, 1, {}, Model::Paletted, 2},
        KindCase{"Indexed2", 3, 2, {}, Model::Paletted, 3},
        KindCase{"Indexed4", 3, 4, Alphas(5), Model::Paletted, 16},
        KindCase{"Indexed8", 3, 8, {}, Model::Paletted, 200},
        KindCase{"Indexed8Alpha", 3, 8, Alphas(100), Model::Paletted, 200},
        KindCase{"GrayAlpha8", 4, 8, {}, Model::GrayAlpha},
        KindCase{"GrayAlpha16", 4, 16, {}, Model::GrayAlpha16},
        KindCase{"RGBA8", 6, 8, {}, Model::Straight}, KindCase{"RGBA16", 6, 16, {}, Model::RGBA16}),
    [](const auto& info) { return std::string(info.param.name); });

// An 8-bit truecolour image without tRNS is already the working picture.
TEST(DecodePNG, OpaqueTruecolourIsAPremulImage) {
  Samples s{2, 1, 8, 3, {10, 20, 30, 40, 50, 60}};
  PicturePtr pic = MustDecode(Png({2, 1, 8, 2}, craft::Scanlines(s, false)));
  ASSERT_NE(pic, nullptr);
  ASSERT_EQ(pic->model, Model::Premul);
  EXPECT_EQ(clone::AsShallowRGBA(pic).get(), pic.get());  // handed on, not converted
  auto premul = std::static_pointer_cast<const PremulImage>(pic);
  EXPECT_EQ(premul->At(1, 0), (std::array<uint8_t, 4>{40, 50, 60, 255}));
}

// Sixteen-bit samples reach the working picture as their high byte,
// truncated; keyed or alpha pixels through the premultiplication.
TEST(DecodePNG, SixteenBitValuesThroughAsRGBA) {
  struct Case {
    const char* name;
    Header h;
    Samples s;
    std::optional<Bytes> trns;
    std::array<uint8_t, 4> want;
  };
  const Case cases[] = {
      {"grey", {1, 1, 16, 0}, {1, 1, 16, 1, {0x12ff}}, {}, {0x12, 0x12, 0x12, 255}},
      {"grey keyed", {1, 1, 16, 0}, {1, 1, 16, 1, {0x12ff}}, Bytes{0x12, 0xff}, {0, 0, 0, 0}},
      {"grey not keyed",
       {1, 1, 16, 0},
       {1, 1, 16, 1, {0x12ff}},
       Bytes{0x13, 0xff},
       {0x12, 0x12, 0x12, 255}},
      {"rgb", {1, 1, 16, 2}, {1, 1, 16, 3, {0xffff, 0x80ff, 0x00ff}}, {}, {0xff, 0x80, 0, 255}},
      {"grey alpha", {1, 1, 16, 4}, {1, 1, 16, 2, {0xf72b, 0x1085}}, {}, {15, 15, 15, 16}},
      {"rgba", {1, 1, 16, 6}, {1, 1, 16, 4, {0xffff, 0x7b95, 0, 0x1085}}, {}, {16, 7, 0, 16}},
      {"grey 4 bit keyed", {1, 1, 4, 0}, {1, 1, 4, 1, {5}}, Bytes{0, 5}, {0, 0, 0, 0}},
      {"rgba 8", {1, 1, 8, 6}, {1, 1, 8, 4, {200, 4, 1, 100}}, {}, {78, 1, 0, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PicturePtr pic =
        c.trns ? MustDecode(Png(c.h, craft::Scanlines(c.s, false), {Chunk("tRNS", *c.trns)}))
               : MustDecode(Png(c.h, craft::Scanlines(c.s, false)));
    ASSERT_NE(pic, nullptr);
    EXPECT_EQ(PremulAt(*pic, 0, 0), c.want);
  }
}

// ------------------------------------------------ colour-key quirks

struct KeyCase {
  const char* name;
  Header h;
  Bytes trns;
  std::vector<uint32_t> samples;  // one pixel per channel group, in a row
  std::vector<uint8_t> alphas;    // the alpha byte of each pixel
};

std::ostream& operator<<(std::ostream& os, const KeyCase& c) { return os << c.name; }

class PngDecodeColorKey : public ::testing::TestWithParam<KeyCase> {};

// Grey keys of 1 to 8 bits compare only the low-order byte of the tRNS value,
// scaled like the samples in 8-bit arithmetic; 16-bit keys compare it whole.
TEST_P(PngDecodeColorKey, MakesExactlyTheMatchingPixelsTransparent) {
  const KeyCase& c = GetParam();
  const int channels = craft::Channels(c.h.colorType);
  const auto n = static_cast<uint32_t>(c.samples.size() / channels);
  for (uint8_t interlace : {0, 1}) {
    SCOPED_TRACE(interlace ? "interlaced" : "plain");
    Header h = c.h;
    h.width = n;
    h.interlace = interlace;
    Samples s{n, 1, h.depth, channels, c.samples};
    PicturePtr pic =
        MustDecode(Png(h, craft::Scanlines(s, interlace == 1), {Chunk("tRNS", c.trns)}));
    ASSERT_NE(pic, nullptr);
    ASSERT_TRUE(pic->model == Model::Straight || pic->model == Model::RGBA16);
    for (uint32_t x = 0; x < n; ++x) {
      const Bytes px = PixelBytes(*pic, x, 0);
      EXPECT_EQ(px.back(), c.alphas[x]) << "pixel " << x;
      EXPECT_EQ(PremulAt(*pic, x, 0)[3], c.alphas[x]) << "pixel " << x;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, PngDecodeColorKey,
    ::testing::Values(
        KeyCase{"Gray1White", {0, 1, 1, 0}, {0x00, 0x01}, {0, 1, 1, 0}, {255, 0, 0, 255}},
        KeyCase{"Gray1HighByteIgnored", {0, 1, 1, 0}, {0x01, 0x01}, {0, 1}, {255, 0}},
        KeyCase{"Gray1LowByteZero", {0, 1, 1, 0}, {0x01, 0x00}, {0, 1}, {0, 255}},
        KeyCase{"Gray2", {0, 1, 2, 0}, {0x02, 0x03}, {0, 1, 2, 3}, {255, 255, 255, 0}},
        KeyCase{"Gray2OutOfRange", {0, 1, 2, 0}, {0x00, 0x04}, {0, 1, 2, 3}, {255, 255, 255, 255}},
        KeyCase{"Gray4OutOfRange", {0, 1, 4, 0}, {0x00, 0x10}, {0, 1, 15}, {255, 255, 255}},
        KeyCase{"Gray4", {0, 1, 4, 0}, {0xff, 0x05}, {5, 6, 5}, {0, 255, 0}},
        KeyCase{"Gray8", {0, 1, 8, 0}, {0x01, 0x80}, {127, 128, 129}, {255, 0, 255}},
        KeyCase{"Gray16WholeValue",
                {0, 1, 16, 0},
                {0x01, 0x80},
                {0x0080, 0x0180, 0x8001},
                {255, 0, 255}},
        KeyCase{"RGB8LowBytes",
                {0, 1, 8, 2},
                {0x01, 0x01, 0x02, 0x02, 0x03, 0x03},
                {1, 2, 3, 1, 2, 4, 0, 2, 3},
                {0, 255, 255}},
        KeyCase{"RGB16WholeValues",
                {0, 1, 16, 2},
                {0x01, 0x01, 0x02, 0x02, 0x03, 0x03},
                {0x0101, 0x0202, 0x0303, 0x0001, 0x0002, 0x0003},
                {0, 255}}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------ indices past the palette

TEST(DecodePNG, IndexPastThePaletteIsOpaqueBlackUnlessTRNSReachesIt) {
  const Bytes plte = {10, 20, 30, 40, 50, 60};
  Samples s{5, 3, 2, 1, {0, 1, 2, 3, 3, 2, 1, 0, 2, 3, 3, 3, 2, 1, 0}};
  for (uint8_t interlace : {0, 1}) {
    SCOPED_TRACE(interlace ? "interlaced" : "plain");
    const Header h{5, 3, 2, 3, interlace};
    const Bytes raw = craft::Scanlines(s, interlace == 1);

    PicturePtr plain = MustDecode(Png(h, raw, {Chunk("PLTE", plte)}));
    ASSERT_NE(plain, nullptr);
    ASSERT_EQ(plain->model, Model::Paletted);
    EXPECT_EQ(plain->palette, (std::vector<Color>{{10, 20, 30, 255}, {40, 50, 60, 255}}));

    PicturePtr keyed =
        MustDecode(Png(h, raw, {Chunk("PLTE", plte), Chunk("tRNS", {100, 200, 50})}));
    ASSERT_NE(keyed, nullptr);
    EXPECT_EQ(keyed->palette,
              (std::vector<Color>{{10, 20, 30, 100}, {40, 50, 60, 200}, {0, 0, 0, 50}}));

    for (uint32_t y = 0; y < 3; ++y) {
      for (uint32_t x = 0; x < 5; ++x) {
        const uint32_t idx = s.At(x, y, 0);
        SCOPED_TRACE("pixel " + std::to_string(x) + "," + std::to_string(y));
        EXPECT_EQ(PixelBytes(*plain, x, y), Bytes{static_cast<uint8_t>(idx)});
        EXPECT_EQ(PixelBytes(*keyed, x, y), Bytes{static_cast<uint8_t>(idx)});
        const std::array<uint8_t, 4> plainWant[] = {
            {10, 20, 30, 255}, {40, 50, 60, 255}, {0, 0, 0, 255}, {0, 0, 0, 255}};
        // (10, 100): 2570 * 25700 / 65535 = 1007, high byte 3.
        const std::array<uint8_t, 4> keyedWant[] = {
            {3, 7, 11, 100}, {31, 39, 47, 200}, {0, 0, 0, 50}, {0, 0, 0, 255}};
        EXPECT_EQ(PremulAt(*plain, x, y), plainWant[idx]);
        EXPECT_EQ(PremulAt(*keyed, x, y), keyedWant[idx]);
      }
    }
  }
}

TEST(DecodePNG, EightBitIndexPastAShortPalette) {
  Samples s{2, 1, 8, 1, {0, 255}};
  PicturePtr pic = MustDecode(Png({2, 1, 8, 3}, craft::Scanlines(s, false),
                                  {Chunk("PLTE", {1, 2, 3}), Chunk("tRNS", {9, 8})}));
  ASSERT_NE(pic, nullptr);
  EXPECT_EQ(pic->palette, (std::vector<Color>{{1, 2, 3, 9}, {0, 0, 0, 8}}));
  EXPECT_EQ(PixelBytes(*pic, 1, 0), Bytes{255});
  EXPECT_EQ(PremulAt(*pic, 1, 0), (std::array<uint8_t, 4>{0, 0, 0, 255}));
}

// ------------------------------------------------ stream structure

Bytes Gray2x2Raw() { return {0, 1, 2, 0, 3, 4}; }
Bytes Gray2x2Idat() { return Chunk("IDAT", craft::Zlib(Gray2x2Raw())); }

TEST(DecodePNG, SkipsOtherChunksAndSplitsImageDataAnywhere) {
  const Bytes z = craft::Zlib(Gray2x2Raw());
  Bytes png = Cat({craft::Signature(), craft::Ihdr({2, 2, 8, 0}), Chunk("gAMA", {0, 1, 0x86, 0xa0}),
                   Chunk("zzZZ", Bytes(70000, 7)), Chunk("IDAT", {})});
  for (uint8_t b : z) {  // one byte per IDAT, with empty ones between
    png = Cat({png, Chunk("IDAT", {b}), Chunk("IDAT", {})});
  }
  png = Cat({png, Chunk("tEXt", {'a', 0, 'b'}), Chunk("ABCD", {1}), craft::Iend()});
  PicturePtr pic = MustDecode(png);
  ASSERT_NE(pic, nullptr);
  ASSERT_EQ(pic->model, Model::Gray);
  EXPECT_EQ(Bytes(pic->pixels.Data(), pic->pixels.Data() + 4), (Bytes{1, 2, 3, 4}));
}

// A Source that hands out a few bytes per call and counts what it gave.
class TrickleSource : public Source {
 public:
  TrickleSource(Bytes bytes, int64_t perCall, int64_t failAt = -1, int err = 0)
      : bytes_(std::move(bytes)), perCall_(perCall), failAt_(failAt), err_(err) {}
  int64_t Read(uint8_t* buf, int64_t n) override {
    if (failAt_ >= 0 && pos_ >= failAt_) {
      errno = err_;
      return -1;
    }
    int64_t k = std::min({n, perCall_, static_cast<int64_t>(bytes_.size()) - pos_});
    if (failAt_ >= 0) {
      k = std::min(k, failAt_ - pos_);
    }
    std::memcpy(buf, bytes_.data() + pos_, static_cast<size_t>(k));
    pos_ += k;
    return k;
  }
  int64_t consumed() const { return pos_; }

 private:
  Bytes bytes_;
  int64_t perCall_;
  int64_t failAt_;
  int err_;
  int64_t pos_ = 0;
};

TEST(DecodePNG, ReadsNothingAfterIEND) {
  const Bytes png = Png({2, 2, 8, 0}, Gray2x2Raw());
  for (int64_t perCall : {1, 3, 1 << 20}) {
    TrickleSource src(Cat({png, Bytes(100, 0xee)}), perCall);
    auto r = DecodePNG(src, "t.png");
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(src.consumed(), static_cast<int64_t>(png.size())) << perCall << " per call";
  }
}

TEST(DecodePNG, ReadFailureAfterTheSignatureNamesThePath) {
  const Bytes png = Png({2, 2, 8, 0}, Gray2x2Raw());
  for (int64_t at : {int64_t{8}, int64_t{9}, int64_t{20}, int64_t{33}, int64_t{40},
                     static_cast<int64_t>(png.size()) - 1}) {
    TrickleSource src(png, 5, at, EIO);
    auto r = DecodePNG(src, "dir/tex.png");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "read dir/tex.png: input/output error") << "failing at " << at;
  }
  TrickleSource early(png, 5, 4, EIO);  // inside the signature: not a PNG stream at all
  auto r = DecodePNG(early, "dir/tex.png");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "image: unknown format");
}

// ------------------------------------------------ failure kinds and texts

struct Want {
  ErrorKind kind;
  std::string text;
};

struct FailCase {
  const char* name;
  Bytes bytes;
  Want want;
};

std::ostream& operator<<(std::ostream& os, const FailCase& c) { return os << c.name; }

class PngDecodeFailures : public ::testing::TestWithParam<FailCase> {};

TEST_P(PngDecodeFailures, GiveTheirKindAndText) {
  const auto r = DecodePNGBytes(GetParam().bytes);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, GetParam().want.kind) << r.error();
  EXPECT_EQ(r.error().text, GetParam().want.text);
}

Bytes Sig() { return craft::Signature(); }
Bytes IhdrG8() { return craft::Ihdr({2, 2, 8, 0}); }
Bytes Iend() { return craft::Iend(); }
Bytes IdatOf(const Bytes& zlib) { return Chunk("IDAT", zlib); }

// A zlib stream with its header replaced.
Bytes WithZlibHeader(uint8_t cmf, uint8_t flg) {
  Bytes z = craft::Zlib(Gray2x2Raw());
  z[0] = cmf;
  z[1] = flg;
  return z;
}

std::vector<FailCase> FailCases() {
  const auto bad = [](const std::string& why) {
    return Want{ErrorKind::Malformed, "png: invalid format: " + why};
  };
  const auto unsupported = [](const std::string& why) {
    return Want{ErrorKind::Unsupported, "png: unsupported feature: " + why};
  };
  const auto zlib = [](const std::string& why) { return Want{ErrorKind::Zlib, "zlib: " + why}; };
  const Want notPNG{ErrorKind::NotPNG, "image: unknown format"};
  const Want eof{ErrorKind::UnexpectedEnd, "unexpected EOF"};
  const Want order = bad("chunk out of order");
  const Want checksum = bad("invalid checksum");
  const Want notEnough = bad("not enough pixel data");
  const Want tooMuch = bad("too much pixel data");
  const Bytes good = Cat({Sig(), IhdrG8(), Gray2x2Idat(), Iend()});
  const Bytes z = craft::Zlib(Gray2x2Raw());
  const Bytes plte = Chunk("PLTE", {1, 2, 3, 4, 5, 6});
  const Bytes idatP = IdatOf(craft::Zlib({0, 0x40}));  // 2x1 indexed 2-bit
  const Header p2{2, 1, 2, 3};
  const Header rgb{2, 2, 8, 2};
  const Bytes idatRgb = IdatOf(craft::Zlib(Bytes(14, 0)));
  Bytes badAdler = z;
  badAdler.back() ^= 1;
  Bytes noAdler(z.begin(), z.end() - 4);
  Bytes lengthHuge = Cat({Sig(), IhdrG8(), craft::Be32(0x80000000u), {'I', 'D', 'A', 'T'}});
  Bytes lengthMax = Cat({Sig(), IhdrG8(), craft::Be32(0xffffffffu), {'t', 'E', 'X', 't'}});
  Bytes wrongSig = good;
  wrongSig[3] ^= 0x20;
  return {
      {"Empty", {}, notPNG},
      {"ShortSignature", Bytes(good.begin(), good.begin() + 7), notPNG},
      {"WrongSignature", wrongSig, notPNG},
      {"SignatureOnly", Sig(), eof},
      {"CutInChunkHeader", Cat({Sig(), {0, 0, 0}}), eof},
      {"CutInIHDR", Bytes(good.begin(), good.begin() + 20), eof},
      {"NoIEND", Cat({Sig(), IhdrG8(), Gray2x2Idat()}), eof},
      {"CutInIEND", Bytes(good.begin(), good.end() - 1), eof},
      {"IHDRChecksum",
       Cat({Sig(), Chunk("IHDR", craft::IhdrData({2, 2, 8, 0}), true), Gray2x2Idat(), Iend()}),
       checksum},
      {"AncillaryChecksum",
       Cat({Sig(), IhdrG8(), Chunk("gAMA", {0, 0, 0, 1}, true), Gray2x2Idat(), Iend()}), checksum},
      {"IDATChecksum", Cat({Sig(), IhdrG8(), Chunk("IDAT", z, true), Iend()}), checksum},
      {"IENDChecksum", Cat({Sig(), IhdrG8(), Gray2x2Idat(), Chunk("IEND", {}, true)}), checksum},
      {"IDATFirst", Cat({Sig(), Gray2x2Idat(), Iend()}), order},
      {"AncillaryFirst", Cat({Sig(), Chunk("gAMA", {0, 0, 0, 1}), IhdrG8(), Gray2x2Idat(), Iend()}),
       order},
      {"SecondIHDR", Cat({Sig(), IhdrG8(), IhdrG8(), Gray2x2Idat(), Iend()}), order},
      {"IHDRAfterIDAT", Cat({Sig(), IhdrG8(), Gray2x2Idat(), IhdrG8(), Iend()}), order},
      {"PLTEAfterIDAT", Cat({Sig(), craft::Ihdr(rgb), idatRgb, plte, Iend()}), order},
      {"SecondPLTE", Cat({Sig(), craft::Ihdr(p2), plte, plte, idatP, Iend()}), order},
      {"PLTEAfterTRNS",
       Cat({Sig(), craft::Ihdr(rgb), Chunk("tRNS", Bytes(6, 0)), plte, idatRgb, Iend()}), order},
      {"TRNSAfterIDAT", Cat({Sig(), IhdrG8(), Gray2x2Idat(), Chunk("tRNS", {0, 1}), Iend()}),
       order},
      {"SecondTRNS",
       Cat({Sig(), IhdrG8(), Chunk("tRNS", {0, 1}), Chunk("tRNS", {0, 1}), Gray2x2Idat(), Iend()}),
       order},
      {"TRNSBeforePLTE", Cat({Sig(), craft::Ihdr(p2), Chunk("tRNS", {0}), plte, idatP, Iend()}),
       order},
      {"IDATsNotConsecutive",
       Cat({Sig(), IhdrG8(), IdatOf(Bytes(z.begin(), z.begin() + 5)), Chunk("tEXt", {'a', 0}),
            IdatOf(Bytes(z.begin() + 5, z.end())), Iend()}),
       order},
      {"IHDRLength", Cat({Sig(), Chunk("IHDR", Bytes(12, 1)), Gray2x2Idat(), Iend()}),
       bad("bad IHDR length")},
      {"WidthZero", Cat({Sig(), craft::Ihdr({0, 2, 8, 0}), Gray2x2Idat(), Iend()}),
       bad("invalid image size: 0x2")},
      {"HeightZero", Cat({Sig(), craft::Ihdr({2, 0, 8, 0}), Gray2x2Idat(), Iend()}),
       bad("invalid image size: 2x0")},
      {"Height2To31", Cat({Sig(), craft::Ihdr({2, 0x80000000u, 8, 0}), Gray2x2Idat(), Iend()}),
       bad("invalid image size: 2x2147483648")},
      {"WidthMax", Cat({Sig(), craft::Ihdr({0xffffffffu, 1, 8, 0}), Gray2x2Idat(), Iend()}),
       bad("invalid image size: 4294967295x1")},
      {"GreyDepth3", Cat({Sig(), craft::Ihdr({2, 2, 3, 0}), Gray2x2Idat(), Iend()}),
       unsupported("bit depth 3, colour type 0")},
      {"ColourType1", Cat({Sig(), craft::Ihdr({2, 2, 8, 1}), Gray2x2Idat(), Iend()}),
       unsupported("bit depth 8, colour type 1")},
      {"ColourType7", Cat({Sig(), craft::Ihdr({2, 2, 8, 7}), Gray2x2Idat(), Iend()}),
       unsupported("bit depth 8, colour type 7")},
      {"Indexed16", Cat({Sig(), craft::Ihdr({2, 2, 16, 3}), Gray2x2Idat(), Iend()}),
       unsupported("bit depth 16, colour type 3")},
      {"Truecolour4", Cat({Sig(), craft::Ihdr({2, 2, 4, 2}), Gray2x2Idat(), Iend()}),
       unsupported("bit depth 4, colour type 2")},
      {"GreyAlpha1", Cat({Sig(), craft::Ihdr({2, 2, 1, 4}), Gray2x2Idat(), Iend()}),
       unsupported("bit depth 1, colour type 4")},
      {"Depth0", Cat({Sig(), craft::Ihdr({2, 2, 0, 6}), Gray2x2Idat(), Iend()}),
       unsupported("bit depth 0, colour type 6")},
      {"CompressionMethod", Cat({Sig(), craft::Ihdr({2, 2, 8, 0, 0, 1}), Gray2x2Idat(), Iend()}),
       unsupported("compression method")},
      {"FilterMethod", Cat({Sig(), craft::Ihdr({2, 2, 8, 0, 0, 0, 1}), Gray2x2Idat(), Iend()}),
       unsupported("filter method")},
      {"InterlaceMethod", Cat({Sig(), craft::Ihdr({2, 2, 8, 0, 2}), Gray2x2Idat(), Iend()}),
       unsupported("interlace method")},
      {"MissingPLTE", Cat({Sig(), craft::Ihdr(p2), idatP, Iend()}), bad("missing PLTE")},
      {"MissingPLTEAndIDAT", Cat({Sig(), craft::Ihdr(p2), Iend()}), bad("missing PLTE")},
      {"PLTEInGrey", Cat({Sig(), IhdrG8(), plte, Gray2x2Idat(), Iend()}),
       bad("PLTE in a greyscale image")},
      {"PLTEInGreyAlpha", Cat({Sig(), craft::Ihdr({2, 2, 8, 4}), plte, Gray2x2Idat(), Iend()}),
       bad("PLTE in a greyscale image")},
      {"PLTENotTriples", Cat({Sig(), craft::Ihdr(p2), Chunk("PLTE", {1, 2, 3, 4}), idatP, Iend()}),
       bad("bad PLTE length")},
      {"PLTEEmpty", Cat({Sig(), craft::Ihdr(p2), Chunk("PLTE", {}), idatP, Iend()}),
       bad("bad PLTE length")},
      {"PLTEPastBitDepth",
       Cat({Sig(), craft::Ihdr({2, 1, 1, 3}), Chunk("PLTE", Bytes(9, 1)), idatP, Iend()}),
       bad("bad PLTE length")},
      {"PLTE257", Cat({Sig(), craft::Ihdr(rgb), Chunk("PLTE", Bytes(771, 1)), idatRgb, Iend()}),
       bad("bad PLTE length")},
      {"TRNSInGreyAlpha",
       Cat({Sig(), craft::Ihdr({2, 2, 8, 4}), Chunk("tRNS", {0, 1}), Gray2x2Idat(), Iend()}),
       bad("tRNS in an image with alpha")},
      {"TRNSInRGBA",
       Cat({Sig(), craft::Ihdr({2, 2, 8, 6}), Chunk("tRNS", Bytes(6, 0)), Gray2x2Idat(), Iend()}),
       bad("tRNS in an image with alpha")},
      {"TRNSGreyLength", Cat({Sig(), IhdrG8(), Chunk("tRNS", {1}), Gray2x2Idat(), Iend()}),
       bad("bad tRNS length")},
      {"TRNSTruecolourLength",
       Cat({Sig(), craft::Ihdr(rgb), Chunk("tRNS", {0, 1}), idatRgb, Iend()}),
       bad("bad tRNS length")},
      {"TRNSIndexed257",
       Cat({Sig(), craft::Ihdr(p2), plte, Chunk("tRNS", Bytes(257, 1)), idatP, Iend()}),
       bad("bad tRNS length")},
      {"ChunkLength2To31", lengthHuge, bad("bad chunk length: 2147483648")},
      {"ChunkLengthMax", lengthMax, bad("bad chunk length: 4294967295")},
      {"IENDLength", Cat({Sig(), IhdrG8(), Gray2x2Idat(), Chunk("IEND", {0})}),
       bad("bad IEND length")},
      {"NoIDAT", Cat({Sig(), IhdrG8(), Iend()}), notEnough},
      {"RowMissing", Cat({Sig(), IhdrG8(), IdatOf(craft::Zlib({0, 1, 2})), Iend()}), notEnough},
      {"RowCut", Cat({Sig(), IhdrG8(), IdatOf(craft::Zlib({0, 1, 2, 0, 3})), Iend()}), notEnough},
      {"ZlibCutBeforeLastRow",
       Cat({Sig(), IhdrG8(), IdatOf(Bytes(z.begin(), z.begin() + 3)), Iend()}), notEnough},
      {"ZlibEmpty", Cat({Sig(), IhdrG8(), IdatOf({}), Iend()}), notEnough},
      {"ZlibCutAfterLastRow", Cat({Sig(), IhdrG8(), IdatOf(noAdler), Iend()}),
       zlib("unexpected end of stream")},
      {"ZlibHeaderCheck", Cat({Sig(), IhdrG8(), IdatOf(WithZlibHeader(0x78, 0x9d)), Iend()}),
       zlib("invalid header")},
      {"ZlibMethod", Cat({Sig(), IhdrG8(), IdatOf(WithZlibHeader(0x77, 0x85)), Iend()}),
       zlib("invalid header")},
      {"ZlibWindow", Cat({Sig(), IhdrG8(), IdatOf(WithZlibHeader(0x88, 0x98)), Iend()}),
       zlib("invalid header")},
      {"ZlibDictionary", Cat({Sig(), IhdrG8(), IdatOf(WithZlibHeader(0x78, 0xbb)), Iend()}),
       zlib("invalid header")},
      {"ZlibAdler", Cat({Sig(), IhdrG8(), IdatOf(badAdler), Iend()}), zlib("invalid checksum")},
      {"ZlibBlockType", Cat({Sig(), IhdrG8(), IdatOf({0x78, 0x9c, 0x07}), Iend()}),
       zlib("invalid block type")},
      {"ZlibStoredLengths",
       Cat({Sig(), IhdrG8(), IdatOf({0x78, 0x01, 0x01, 0x06, 0x00, 0xf0, 0xff}), Iend()}),
       zlib("invalid stored block lengths")},
      {"ExtraRow", Cat({Sig(), IhdrG8(), IdatOf(craft::Zlib({0, 1, 2, 0, 3, 4, 0, 5, 6})), Iend()}),
       tooMuch},
      {"ExtraByte", Cat({Sig(), IhdrG8(), IdatOf(craft::Zlib({0, 1, 2, 0, 3, 4, 9})), Iend()}),
       tooMuch},
      {"BytesAfterZlib", Cat({Sig(), IhdrG8(), IdatOf(Cat({z, {0}})), Iend()}), tooMuch},
      {"IDATAfterZlib", Cat({Sig(), IhdrG8(), IdatOf(z), IdatOf({1, 2}), Iend()}), tooMuch},
      {"FilterType5", Cat({Sig(), IhdrG8(), IdatOf(craft::Zlib({0, 1, 2, 5, 3, 4})), Iend()}),
       bad("bad filter type")},
      {"FilterType255First",
       Cat({Sig(), IhdrG8(), IdatOf(craft::Zlib({255, 1, 2, 0, 3, 4})), Iend()}),
       bad("bad filter type")},
      // Tiny streams that claim huge pictures fail on their data, at once.
      {"Huge16BitRGBA",
       Cat({Sig(), craft::Ihdr({100000, 100000, 16, 6}), IdatOf(craft::Zlib(Bytes(1000, 0))),
            Iend()}),
       notEnough},
      {"HugeInterlaced",
       Cat({Sig(), craft::Ihdr({100000, 100000, 8, 2, 1}), IdatOf(craft::Zlib(Bytes(1000, 0))),
            Iend()}),
       notEnough},
      {"LargestSides",
       Cat({Sig(), craft::Ihdr({0x7fffffff, 0x7fffffff, 1, 0}), IdatOf(craft::Zlib(Bytes(1000, 0))),
            Iend()}),
       notEnough},
      {"LargestSidesBadFilter",
       Cat({Sig(), craft::Ihdr({0x7fffffff, 0x7fffffff, 16, 6}), IdatOf(craft::Zlib({7})), Iend()}),
       bad("bad filter type")},
      {"WidestRow",
       Cat({Sig(), craft::Ihdr({0x7fffffff, 1, 16, 6}), IdatOf(craft::Zlib(Bytes(5000, 0))),
            Iend()}),
       notEnough},
      {"TallestInterlaced",
       Cat({Sig(), craft::Ihdr({1, 0x7fffffff, 16, 6, 1}), IdatOf(craft::Zlib(Bytes(5000, 0))),
            Iend()}),
       notEnough},
  };
}

INSTANTIATE_TEST_SUITE_P(Table, PngDecodeFailures, ::testing::ValuesIn(FailCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------ pictures that cannot be allocated

// Without a picture the stream is still decoded to the end: its own errors
// come first, and only a complete stream reports the allocation failure.
TEST(DecodePNG, PictureTooLargeIsReportedOnlyForACompleteStream) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address-space limit cannot be set under AddressSanitizer";
#else
  // The address space of the process, in bytes.
  const auto addressSpaceInUse = [] {
    std::ifstream statm("/proc/self/statm");
    int64_t pages = 0;
    statm >> pages;
    return pages * sysconf(_SC_PAGESIZE);
  };
  // 16384 x 8192 grey at 1 bit: 16 MiB of scanlines for a 128 MiB picture.
  const uint32_t w = 16384;
  const uint32_t h = 8192;
  const size_t rowBytes = 1 + w / 8;
  Bytes raw(rowBytes * h, 0);
  raw[rowBytes * 100 + 7] = 0xff;
  const Header header{w, h, 1, 0};
  Bytes badFilter = raw;
  badFilter[rowBytes * (h - 1)] = 5;
  const Bytes streams[] = {
      Png(header, raw),
      Png(header, badFilter),
      Png(header, Bytes(raw.begin(), raw.end() - 1)),
      Png(header, Cat({raw, {0}})),
  };
  const std::string want[] = {
      "velkori: picture too large: 16384x8192",
      "png: invalid format: bad filter type",
      "png: invalid format: not enough pixel data",
      "png: invalid format: too much pixel data",
  };
  raw = Bytes();
  badFilter = Bytes();

  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &old), 0);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(addressSpaceInUse() + (48 << 20));
  ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
  std::string got[4];
  for (int i = 0; i < 4; ++i) {
    got[i] = ErrorText(streams[i]);
  }
  setrlimit(RLIMIT_AS, &old);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(got[i], want[i]) << "stream " << i;
  }
#endif
}

// ------------------------------------------------ damaged streams

// Streams to damage: an interlaced indexed image with tRNS, ancillary
// chunks and split image data; a plain 16-bit RGBA image.
std::vector<Bytes> Victims() {
  Samples p{7, 5, 2, 1, {}};
  for (uint32_t i = 0; i < 35; ++i) {
    p.v.push_back((i * 7) % 4);
  }
  const Bytes zp = craft::Zlib(craft::Scanlines(p, true, [](int r) { return r; }));
  const Bytes indexed =
      Cat({craft::Signature(), craft::Ihdr({7, 5, 2, 3, 1}), Chunk("gAMA", {0, 1, 0x86, 0xa0}),
           Chunk("PLTE", {1, 2, 3, 4, 5, 6, 7, 8, 9}), Chunk("tRNS", {0, 128}),
           Chunk("IDAT", Bytes(zp.begin(), zp.begin() + 10)),
           Chunk("IDAT", Bytes(zp.begin() + 10, zp.end())), Chunk("tEXt", {'k', 0, 'v'}),
           craft::Iend()});
  Samples q{3, 4, 16, 4, {}};
  for (uint32_t i = 0; i < 48; ++i) {
    q.v.push_back(i * 1361 % 65536);
  }
  const Bytes rgba = Png({3, 4, 16, 6}, craft::Scanlines(q, false, [](int r) { return 4 - r; }));
  return {indexed, rgba};
}

TEST(DecodePNG, EveryTruncationFailsWithUnexpectedEOF) {
  for (const Bytes& png : Victims()) {
    ASSERT_NE(MustDecode(png), nullptr);
    for (size_t n = 0; n < png.size(); ++n) {
      const Bytes cut(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(n));
      EXPECT_EQ(ErrorText(cut), n < 8 ? "image: unknown format" : "unexpected EOF")
          << "cut at " << n;
    }
  }
}

TEST(DecodePNG, EveryDamagedByteFailsCleanly) {
  for (const Bytes& png : Victims()) {
    for (size_t i = 0; i < png.size(); ++i) {
      for (uint8_t mask : {0x01, 0x10, 0x80, 0xff}) {
        Bytes damaged = png;
        damaged[i] ^= mask;
        const auto r = DecodePNGBytes(damaged);
        ASSERT_FALSE(r.ok()) << "byte " << i << " ^ " << int(mask);
        const Error& e = r.error();
        if (i < 8) {
          EXPECT_EQ(e.kind, ErrorKind::NotPNG);
          EXPECT_EQ(e.text, "image: unknown format");
          continue;
        }
        // Every byte after the signature is a length, or covered by a CRC.
        switch (e.kind) {
          case ErrorKind::Malformed:
          case ErrorKind::Unsupported:
          case ErrorKind::UnexpectedEnd:
          case ErrorKind::Zlib:
            EXPECT_TRUE(testerrors::IsDecodingFailure(e)) << e;
            break;
          default:
            ADD_FAILURE() << "byte " << i << " ^ " << int(mask) << ": " << e.kind << ", " << e;
        }
      }
    }
  }
}

// ------------------------------------------------ file descriptors

class TempFile {
 public:
  explicit TempFile(const Bytes& bytes) {
    path_ = ::testing::TempDir() + "png_decode_XXXXXX";
    const int fd = mkstemp(path_.data());
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
  }
  ~TempFile() { unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(DecodePNGFile, StopsAtIEND) {
  const Bytes png = Png({2, 2, 8, 0}, Gray2x2Raw());
  TempFile file(Cat({png, Bytes(1000, 0xab)}));
  const int fd = open(file.path().c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto r = DecodePNGFile(fd, file.path());
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), static_cast<off_t>(png.size()));
  close(fd);
}

TEST(DecodePNGFile, DirectoryIsNotAPNGStream) {
  const int fd = open(::testing::TempDir().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  auto r = DecodePNGFile(fd, ::testing::TempDir());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "image: unknown format");
  close(fd);
}

TEST(DecodePNGFile, UnexpectedEOFInAFile) {
  const Bytes png = Png({2, 2, 8, 0}, Gray2x2Raw());
  TempFile file(Bytes(png.begin(), png.end() - 3));
  const int fd = open(file.path().c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto r = DecodePNGFile(fd, file.path());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "unexpected EOF");
  close(fd);
}

std::atomic<int> interruptions{0};
void CountInterruption(int) { interruptions.fetch_add(1); }

// Signals that arrive while the decoder waits on a pipe interrupt its reads
// (the handler is installed without SA_RESTART); the reads are retried.
TEST(DecodePNGFile, RetriesInterruptedReads) {
  struct sigaction sa {};
  struct sigaction old {};
  sa.sa_handler = CountInterruption;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Samples s{5, 5, 8, 3, std::vector<uint32_t>(75, 9)};
  const Bytes png = Png({5, 5, 8, 2}, craft::Scanlines(s, false));
  const pthread_t reader = pthread_self();
  interruptions = 0;
  std::thread writer([&] {
    for (size_t i = 0; i < png.size(); i += 16) {
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
      pthread_kill(reader, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
      const size_t n = std::min<size_t>(16, png.size() - i);
      EXPECT_EQ(write(fds[1], png.data() + i, n), static_cast<ssize_t>(n));
    }
    close(fds[1]);
  });
  auto r = DecodePNGFile(fds[0], "pipe");
  writer.join();
  close(fds[0]);
  sigaction(SIGUSR1, &old, nullptr);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_GT(interruptions.load(), 0);
  EXPECT_EQ(PremulAt(*r.value(), 4, 4), (std::array<uint8_t, 4>{9, 9, 9, 255}));
}

}  // namespace
}  // namespace velkori::raster

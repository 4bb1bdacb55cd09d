// The decoded pictures: every colour type and bit depth through every
// filter, plain and interlaced, into its colour model; the colour-key and
// palette corner cases.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "clone/clone.h"
#include "raster/png_decode_common.h"
#include "raster/raster.h"

namespace velkori::raster {
namespace {

using namespace decodetest;  // NOLINT(google-build-using-namespace)

// ------------------------------------------------ colour types and depths

struct KindCase {
  // Serves twice: as the test name suffix in the instantiation, so it must be unique and
  // alphanumeric, and as what gtest prints for a failing case.
  const char* name;
  uint8_t colorType;
  uint8_t depth;
  // For grey and RGB this is the colour key, two big-endian bytes per channel; for colour type 3
  // it is one alpha byte per palette entry, starting at entry 0.
  Bytes trns;  // empty: no tRNS chunk
  Model model;
  // Zero means no PLTE chunk is written. Colour type 3 needs a non-zero value, because MakeSamples
  // takes samples modulo it, and it may not exceed 2^depth or the indices would not fit their
  // bits.
  uint32_t paletteSize = 0;
};

// Found by gtest through argument-dependent lookup, so a failure names the case instead of dumping
// the bytes of the struct.
std::ostream& operator<<(std::ostream& os, const KindCase& c) { return os << c.name; }

// The palette of the indexed cases: entry i is (7i, 13i + 1, 255 - i).
Bytes PlteData(uint32_t n) {
  Bytes d;
  for (uint32_t i = 0; i < n; ++i) {
    // The casts wrap modulo 256: entry 37 has red 259 - 256 = 3. The palette check in
    // DecodeEveryPixelThroughEveryFilter repeats these three formulas, so both places must change
    // together.
    d.push_back(static_cast<uint8_t>(7 * i));
    d.push_back(static_cast<uint8_t>(13 * i + 1));
    d.push_back(static_cast<uint8_t>(255 - i));
  }
  return d;
}

// Advances the caller's state in wrapping 32-bit arithmetic. The low bits of such a generator
// repeat after short periods, so they are dropped; the 24 bits left still cover a 16-bit sample.
uint32_t Lcg(uint32_t& state) {
  state = state * 1664525u + 1013904223u;
  return state >> 8;
}

// Pseudo-random samples; with a colour key, every third pixel has exactly
// the key colour.
Samples MakeSamples(const KindCase& c, uint32_t w, uint32_t h, uint32_t seed) {
  Samples s{w, h, c.depth, craft::Channels(c.colorType), {}};
  // Indices stay below the palette size, so Indexed2 with three entries draws only 0 to 2. Indices
  // past the palette have their own tests further down.
  const uint32_t limit = c.colorType == 3 ? c.paletteSize : 1u << c.depth;
  uint32_t state = seed;
  for (uint32_t i = 0; i < w * h; ++i) {
    for (int ch = 0; ch < s.channels; ++ch) {
      uint32_t v = Lcg(state) % limit;
      // Random 16-bit samples would almost never hit the key by chance, so matches are planted.
      // Colour type 3 is left out because its tRNS bytes are alphas, not a colour.
      if (!c.trns.empty() && c.colorType != 3 && i % 3 == 0) {
        const size_t k = size_t{2} * static_cast<size_t>(ch);
        // Reads channel ch of the key as a big-endian pair: {0x12, 0x34} gives 0x1234. The modulo
        // keeps the sample within the bit depth.
        v = (uint32_t{c.trns[k]} << 8 | c.trns[k + 1]) % limit;
      }
      s.v.push_back(v);
    }
  }
  return s;
}

// The picture bytes that one pixel must decode to.
Bytes Expected(const KindCase& c, const Samples& s, uint32_t x, uint32_t y) {
  // Works from the source samples alone, without the decoder's output. Sixteen-bit channels are
  // laid out high byte first, and the number of bytes returned must equal the pixel size of the
  // case's model.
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
        // A 16-bit grey key turns the pixel into RGBA16, grey repeated three times. Writing the
        // alpha byte twice gives 0x0000 or 0xffff: sample 0x1234 with key 0x1234 becomes 12 34 12
        // 34 12 34 00 00.
        const uint8_t a = at(0) == (uint32_t{c.trns[0]} << 8 | c.trns[1]) ? 0 : 255;
        return {hi(at(0)), lo(at(0)), hi(at(0)), lo(at(0)), hi(at(0)), lo(at(0)), a, a};
      }
      // The division is exact at each depth: the scale is 255, 85, 17 or 1 for 1, 2, 4 or 8 bits.
      // A 2-bit sample of 2 becomes 170, and the largest sample becomes 255.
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
          // Both sides are six big-endian bytes in RGB order, so a byte comparison tests all three
          // whole 16-bit values at once.
          const bool match = std::equal(out.begin(), out.end(), c.trns.begin());
          out.push_back(match ? 0 : 255);
          out.push_back(match ? 0 : 255);
        }
        return out;
      } else {
        // Only the low byte of each key channel takes part, at offsets 1, 3 and 5. Without a key
        // the alpha is 255, so plain RGB8 also yields four bytes per pixel.
        const bool match = key && at(0) == c.trns[1] && at(1) == c.trns[3] && at(2) == c.trns[5];
        return {lo(at(0)), lo(at(1)), lo(at(2)), static_cast<uint8_t>(match ? 0 : 255)};
      }
    case 3:
      // A paletted picture stores the bare index, one byte per pixel even at depths 1, 2 and 4;
      // colours are checked against the palette separately.
      return {lo(at(0))};
    // Colour types 4 and 6 carry their own alpha as the last channel, so the samples pass through
    // unscaled and not premultiplied.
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
  // Width 33 also leaves rows ending inside a byte: at depth 1 it needs four whole bytes and one
  // bit of a fifth.
  const std::pair<uint32_t, uint32_t> sizes[] = {{1, 1}, {3, 2}, {13, 11}, {33, 9}};
  for (auto [w, h] : sizes) {
    for (bool interlaced : {false, true}) {
      for (int k = 0; k < 5; ++k) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) +
                     (interlaced ? " interlaced" : "") + " filters from " + std::to_string(k));
        // The seed mixes size and k, so each filter rotation sees different samples, while the
        // plain and interlaced runs share them: 3x2 with k = 1 gives 93 + 2 + 1 = 96.
        const Samples s = MakeSamples(c, w, h, w * 31 + h + static_cast<uint32_t>(k));
        std::vector<Bytes> chunks;
        // The order matters: PNG requires PLTE before tRNS, and both before IDAT.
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
        // The fatal assertions guard what follows: the pixel loop dereferences the picture and
        // relies on its model, bounds and tightly packed stride.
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
          // The palette grows to the longer of PLTE and tRNS. In this table tRNS is never the
          // longer one, so the entries without an alpha byte must come out opaque.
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
    // Entry 0 is fully transparent and entry 1 has alpha 37; the value wraps from entry 7 on,
    // where 259 becomes 3.
    d.push_back(static_cast<uint8_t>(i * 37));
  }
  return d;
}

// A colour key changes the expected model, since the picture then needs alpha: grey up to 8 bits
// and RGB8 become Straight, and 16-bit grey and RGB become RGBA16.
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
  // The downcast is valid only because the model was asserted to be Premul above.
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
    // Unset means no tRNS chunk at all, which leaves a grey or RGB pixel opaque.
    std::optional<Bytes> trns;
    std::array<uint8_t, 4> want;
  };
  // Premultiplication runs at 16 bits and then keeps the high byte. For "grey alpha", 0xf72b *
  // 0x1085 / 65535 = 4083, high byte 15. For "rgba 8", 200 and 100 widen to 51400 and 25700,
  // giving 20156, high byte 78.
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
  // The table leaves width and interlace at 0; the test fills in both.
  Header h;
  Bytes trns;
  std::vector<uint32_t> samples;  // one pixel per channel group, in a row
  // Needs one entry per pixel, that is, samples.size() divided by the channel count.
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
  // In a single row the Adam7 passes still split the pixels: x = 0 falls in pass 1, x = 2 in pass
  // 4 and odd x in pass 6. The key must therefore work in several passes.
  for (uint8_t interlace : {0, 1}) {
    SCOPED_TRACE(interlace ? "interlaced" : "plain");
    Header h = c.h;
    h.width = n;
    h.interlace = interlace;
    Samples s{n, 1, h.depth, channels, c.samples};
    PicturePtr pic =
        MustDecode(Png(h, craft::Scanlines(s, interlace == 1), {Chunk("tRNS", c.trns)}));
    ASSERT_NE(pic, nullptr);
    // Alpha comes last in both models, so px.back() below reads it. In RGBA16 that is its low
    // byte, which suffices because a keyed alpha is 0x0000 or 0xffff.
    ASSERT_TRUE(pic->model == Model::Straight || pic->model == Model::RGBA16);
    for (uint32_t x = 0; x < n; ++x) {
      const Bytes px = PixelBytes(*pic, x, 0);
      EXPECT_EQ(px.back(), c.alphas[x]) << "pixel " << x;
      EXPECT_EQ(PremulAt(*pic, x, 0)[3], c.alphas[x]) << "pixel " << x;
    }
  }
}

// The out-of-range keys show the 8-bit wrap: at 2 bits, 4 * 85 = 340 becomes 84, which none of 0,
// 85, 170 and 255 equals. In Gray16WholeValue, 0x0080 shares only the low byte with key 0x0180 and
// stays opaque.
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
  // Two bits allow indices 0 to 3 while PLTE holds two entries, so 2 and 3 point past it. The tRNS
  // below has three entries and reaches index 2 but not 3.
  Samples s{5, 3, 2, 1, {0, 1, 2, 3, 3, 2, 1, 0, 2, 3, 3, 3, 2, 1, 0}};
  for (uint8_t interlace : {0, 1}) {
    SCOPED_TRACE(interlace ? "interlaced" : "plain");
    const Header h{5, 3, 2, 3, interlace};
    const Bytes raw = craft::Scanlines(s, interlace == 1);

    PicturePtr plain = MustDecode(Png(h, raw, {Chunk("PLTE", plte)}));
    ASSERT_NE(plain, nullptr);
    ASSERT_EQ(plain->model, Model::Paletted);
    // The palette keeps its two entries and is not padded for the indices beyond it.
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
        // Indices past the palette are stored unchanged; black is substituted only when the colour
        // is looked up.
        EXPECT_EQ(PixelBytes(*plain, x, y), Bytes{static_cast<uint8_t>(idx)});
        EXPECT_EQ(PixelBytes(*keyed, x, y), Bytes{static_cast<uint8_t>(idx)});
        const std::array<uint8_t, 4> plainWant[] = {
            {10, 20, 30, 255}, {40, 50, 60, 255}, {0, 0, 0, 255}, {0, 0, 0, 255}};
        // (10, 100): 2570 * 25700 / 65535 = 1007, high byte 3.
        const std::array<uint8_t, 4> keyedWant[] = {
            {3, 7, 11, 100}, {31, 39, 47, 200}, {0, 0, 0, 50}, {0, 0, 0, 255}};
        EXPECT_EQ(PremulAt(*plain, x, y), plainWant[idx]);
        // Index 2 takes its alpha 50 from tRNS, while index 3 lies past both chunks and falls back
        // to opaque black.
        EXPECT_EQ(PremulAt(*keyed, x, y), keyedWant[idx]);
      }
    }
  }
}

TEST(DecodePNG, EightBitIndexPastAShortPalette) {
  // Index 255 is the farthest an 8-bit sample can point; with one PLTE entry and two tRNS entries
  // the palette ends at index 1.
  Samples s{2, 1, 8, 1, {0, 255}};
  PicturePtr pic = MustDecode(Png({2, 1, 8, 3}, craft::Scanlines(s, false),
                                  {Chunk("PLTE", {1, 2, 3}), Chunk("tRNS", {9, 8})}));
  ASSERT_NE(pic, nullptr);
  EXPECT_EQ(pic->palette, (std::vector<Color>{{1, 2, 3, 9}, {0, 0, 0, 8}}));
  EXPECT_EQ(PixelBytes(*pic, 1, 0), Bytes{255});
  EXPECT_EQ(PremulAt(*pic, 1, 0), (std::array<uint8_t, 4>{0, 0, 0, 255}));
}

}  // namespace
}  // namespace velkori::raster

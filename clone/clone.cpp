#include "clone/clone.h"

#include <cstring>
#include <functional>

#include "parallel/parallel.h"

#if defined(__SSE2__) && !defined(VELKORI_NO_SIMD)
#include <emmintrin.h>
#endif

namespace velkori::clone {

using raster::Model;
using raster::Picture;

namespace {

// The premultiplied byte of one colour channel, from 16-bit straight values.
inline uint8_t premul16(uint32_t c, uint32_t a) {
  return static_cast<uint8_t>((c * a / 65535u) >> 8);
}

inline uint32_t wide(uint8_t v) { return v * 257u; }
inline uint32_t big16(const uint8_t* p) { return (uint32_t{p[0]} << 8) | p[1]; }

inline void store(uint8_t* d, uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
  d[0] = premul16(r, a);
  d[1] = premul16(g, a);
  d[2] = premul16(b, a);
  d[3] = static_cast<uint8_t>(a >> 8);
}

// Calls rows(y0, y1) over the picture's rows, spread over the processors
// unless the picture is small. Every pixel converts on its own, so the
// spread changes no byte.
void eachRowRange(const raster::PremulImage& out,
                  const std::function<void(int64_t, int64_t)>& rows) {
  const int64_t h = out.bounds.Height();
  parallel::LineUnlessSmall(h, out.bounds.Width() * h * 4, rows);
}

// Calls px(dst, src) for every pixel, row by row.
template <class F>
void forEachPixel(const Picture& img, raster::PremulImage& out, F px) {
  const int64_t w = img.bounds.Width();
  const int bpp = raster::BytesPerPixel(img.model);
  eachRowRange(out, [&](int64_t y0, int64_t y1) {
    for (int64_t y = y0; y < y1; ++y) {
      const uint8_t* s = img.pixels.Data() + y * img.stride;
      uint8_t* d = out.pixels.Data() + y * out.stride;
      for (int64_t x = 0; x < w; ++x, s += bpp, d += 4) {
        px(d, s);
      }
    }
  });
}

// One row of w straight 8-bit RGBA pixels from s into d. For 8-bit c and a
// the stored byte ((c * 257) * (a * 257) / 65535) >> 8 equals
// ((c * a) * 33025) >> 23 for every pair, which eight 16-bit lanes compute
// at once; alpha is kept as is.
void straightRow(const uint8_t* s, uint8_t* d, int64_t w) {
  int64_t x = 0;
#if defined(__SSE2__) && !defined(VELKORI_NO_SIMD)
  const __m128i zero = _mm_setzero_si128();
  const __m128i magic = _mm_set1_epi16(static_cast<int16_t>(33025));
  const __m128i alphaLanes = _mm_set_epi16(-1, 0, 0, 0, -1, 0, 0, 0);
  const auto twoPixels = [&](__m128i v) {
    const __m128i a = _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0xFF), 0xFF);
    const __m128i c = _mm_srli_epi16(_mm_mulhi_epu16(_mm_mullo_epi16(v, a), magic), 7);
    return _mm_or_si128(_mm_and_si128(alphaLanes, v), _mm_andnot_si128(alphaLanes, c));
  };
  for (; x + 4 <= w; x += 4) {
    const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + x * 4));
    const __m128i lo = twoPixels(_mm_unpacklo_epi8(px, zero));
    const __m128i hi = twoPixels(_mm_unpackhi_epi8(px, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x * 4), _mm_packus_epi16(lo, hi));
  }
#endif
  for (; x < w; ++x) {
    store(d + x * 4, wide(s[x * 4]), wide(s[x * 4 + 1]), wide(s[x * 4 + 2]), wide(s[x * 4 + 3]));
  }
}

// Straight 8-bit RGBA rows.
void straightRows(const Picture& img, raster::PremulImage& out) {
  const int64_t w = img.bounds.Width();
  eachRowRange(out, [&](int64_t y0, int64_t y1) {
    for (int64_t y = y0; y < y1; ++y) {
      straightRow(img.pixels.Data() + y * img.stride, out.pixels.Data() + y * out.stride, w);
    }
  });
}

// Paletted rows: every index converts the same way, so the 256 entries are
// premultiplied once. Indices past the palette read as opaque black.
void palettedRows(const Picture& img, raster::PremulImage& out) {
  uint8_t table[256][4];
  for (int i = 0; i < 256; ++i) {
    if (static_cast<size_t>(i) < img.palette.size()) {
      const auto& c = img.palette[i];
      store(table[i], wide(c[0]), wide(c[1]), wide(c[2]), wide(c[3]));
    } else {
      store(table[i], 0, 0, 0, 65535);
    }
  }
  forEachPixel(img, out,
               [&table](uint8_t* d, const uint8_t* s) { std::memcpy(d, table[s[0]], 4); });
}

}  // namespace

std::shared_ptr<raster::PremulImage> AsRGBA(const Picture& img) {
  if (img.bounds.Empty()) {
    return raster::PremulImage::Make(img.bounds);
  }
  // Every byte is written below.
  auto out = raster::PremulImage::MakeForOverwrite(img.bounds);
  switch (img.model) {
    case Model::Premul:
      forEachPixel(img, *out, [](uint8_t* d, const uint8_t* s) { std::memcpy(d, s, 4); });
      break;
    case Model::Straight:
      straightRows(img, *out);
      break;
    case Model::Gray:
      forEachPixel(img, *out, [](uint8_t* d, const uint8_t* s) {
        const uint32_t v = wide(s[0]);
        store(d, v, v, v, 65535);
      });
      break;
    case Model::Gray16:
      forEachPixel(img, *out, [](uint8_t* d, const uint8_t* s) {
        const uint32_t v = big16(s);
        store(d, v, v, v, 65535);
      });
      break;
    case Model::GrayAlpha:
      forEachPixel(img, *out, [](uint8_t* d, const uint8_t* s) {
        const uint32_t v = wide(s[0]);
        store(d, v, v, v, wide(s[1]));
      });
      break;
    case Model::GrayAlpha16:
      forEachPixel(img, *out, [](uint8_t* d, const uint8_t* s) {
        const uint32_t v = big16(s);
        store(d, v, v, v, big16(s + 2));
      });
      break;
    case Model::RGB16:
      forEachPixel(img, *out, [](uint8_t* d, const uint8_t* s) {
        store(d, big16(s), big16(s + 2), big16(s + 4), 65535);
      });
      break;
    case Model::RGBA16:
      forEachPixel(img, *out, [](uint8_t* d, const uint8_t* s) {
        store(d, big16(s), big16(s + 2), big16(s + 4), big16(s + 6));
      });
      break;
    case Model::Paletted:
      palettedRows(img, *out);
      break;
  }
  return out;
}

raster::PremulPtr AsShallowRGBA(const raster::PicturePtr& img) {
  if (img->model == Model::Premul) {
    return std::static_pointer_cast<const raster::PremulImage>(img);
  }
  return AsRGBA(*img);
}

}  // namespace velkori::clone

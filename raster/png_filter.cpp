// PNG row filtering: the five filter types, the choice among them by the
// smallest sum of signed magnitudes, and the filtered bytes.
//
// The plain code handles any run of bytes. The SSE2 code takes sixteen bytes
// at a time from the second pixel on and leaves the first pixel and the tail
// of the row to the plain code; its bytes and scores are those of the plain
// formulas, byte for byte.
#include "raster/png_filter.h"

#if defined(__SSE2__) && !defined(VELKORI_NO_SIMD)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstring>

#include "raster/png_format.h"

namespace velkori::raster::png {

namespace {

// PNG filter types.
enum Filter : uint8_t { kNone = 0, kSub = 1, kUp = 2, kAverage = 3, kPaeth = 4 };

// The filters in the order they are tried; a later one replaces the choice
// only with a strictly smaller score.
constexpr Filter kTried[5] = {kUp, kPaeth, kNone, kSub, kAverage};

// Sums of signed magnitudes of a row filtered each way, indexed like kTried.
using Scores = std::array<uint64_t, 5>;

#if defined(__SSE2__) && !defined(VELKORI_NO_SIMD)
constexpr bool kVectorBuilt = true;
#else
constexpr bool kVectorBuilt = false;
#endif

// The predictor of filter F from the left (a), upper (b) and upper-left (c)
// bytes.
template <Filter F>
inline int predict(int a, int b, int c) {
  if constexpr (F == kNone) {
    return 0;
  } else if constexpr (F == kSub) {
    return a;
  } else if constexpr (F == kUp) {
    return b;
  } else if constexpr (F == kAverage) {
    return (a + b) >> 1;
  } else {
    return Paeth(a, b, c);
  }
}

inline uint32_t magnitude(uint8_t b) { return b < 128 ? b : 256u - b; }

// ------------------------------------------------------------ plain code
//
// Bytes of the first pixel have no left neighbour: their left and
// upper-left bytes count as zero.

// Adds the scores of bytes [from, to) of the row.
void scorePlain(const uint8_t* row, const uint8_t* above, int64_t from, int64_t to, int bpp,
                Scores& score) {
  const auto add = [&](int64_t i, int a, int b, int c) {
    const int x = row[i];
    score[0] += magnitude(static_cast<uint8_t>(x - b));
    score[1] += magnitude(static_cast<uint8_t>(x - Paeth(a, b, c)));
    score[2] += magnitude(static_cast<uint8_t>(x));
    score[3] += magnitude(static_cast<uint8_t>(x - a));
    score[4] += magnitude(static_cast<uint8_t>(x - ((a + b) >> 1)));
  };
  int64_t i = from;
  for (const int64_t first = std::min<int64_t>(bpp, to); i < first; ++i) {
    add(i, 0, above[i], 0);
  }
  for (; i < to; ++i) {
    add(i, row[i - bpp], above[i], above[i - bpp]);
  }
}

// Bytes [from, to) of the row filtered with F into out.
template <Filter F>
void applyPlain(const uint8_t* row, const uint8_t* above, int64_t from, int64_t to, int bpp,
                uint8_t* out) {
  int64_t i = from;
  for (const int64_t first = std::min<int64_t>(bpp, to); i < first; ++i) {
    out[i] = static_cast<uint8_t>(row[i] - predict<F>(0, above[i], 0));
  }
  for (; i < to; ++i) {
    out[i] = static_cast<uint8_t>(row[i] - predict<F>(row[i - bpp], above[i], above[i - bpp]));
  }
}

// ------------------------------------------------------------ SSE2 code
#if defined(__SSE2__) && !defined(VELKORI_NO_SIMD)

// Sixteen bytes at a time: x is the row, a the byte to its left, b the byte
// above, c the byte above-left.
struct Lanes {
  __m128i x, a, b, c;
};

inline Lanes loadLanes(const uint8_t* row, const uint8_t* above, int64_t i, int bpp) {
  const auto at = [](const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  };
  return {at(row + i), at(row + i - bpp), at(above + i), at(above + i - bpp)};
}

// floor((a + b) / 2): pavgb rounds up, so take back the carried-in half.
inline __m128i averagePredictor(__m128i a, __m128i b) {
  return _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
}

// The Paeth predictor on eight 16-bit lanes; ties go to a, then b.
inline __m128i paeth16(__m128i a, __m128i b, __m128i c) {
  const auto abs16 = [](__m128i v) {
    return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v));
  };
  const __m128i bc = _mm_sub_epi16(b, c);
  const __m128i ac = _mm_sub_epi16(a, c);
  const __m128i pa = abs16(bc);
  const __m128i pb = abs16(ac);
  const __m128i pc = abs16(_mm_add_epi16(bc, ac));
  const __m128i notA = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
  const __m128i cOverB = _mm_cmpgt_epi16(pb, pc);
  const __m128i bOrC = _mm_or_si128(_mm_and_si128(cOverB, c), _mm_andnot_si128(cOverB, b));
  return _mm_or_si128(_mm_and_si128(notA, bOrC), _mm_andnot_si128(notA, a));
}

inline __m128i paethPredictor16(const Lanes& l) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i lo = paeth16(_mm_unpacklo_epi8(l.a, zero), _mm_unpacklo_epi8(l.b, zero),
                             _mm_unpacklo_epi8(l.c, zero));
  const __m128i hi = paeth16(_mm_unpackhi_epi8(l.a, zero), _mm_unpackhi_epi8(l.b, zero),
                             _mm_unpackhi_epi8(l.c, zero));
  return _mm_packus_epi16(lo, hi);
}

template <Filter F>
inline __m128i filtered16(const Lanes& l) {
  if constexpr (F == kNone) {
    return l.x;
  } else if constexpr (F == kSub) {
    return _mm_sub_epi8(l.x, l.a);
  } else if constexpr (F == kUp) {
    return _mm_sub_epi8(l.x, l.b);
  } else if constexpr (F == kAverage) {
    return _mm_sub_epi8(l.x, averagePredictor(l.a, l.b));
  } else {
    return _mm_sub_epi8(l.x, paethPredictor16(l));
  }
}

// The signed magnitudes of sixteen filtered bytes, summed in two 64-bit lanes:
// min(b, 256 - b) is b below 128 and 256 - b from 128 on.
inline __m128i magnitudeSum(__m128i f) {
  const __m128i zero = _mm_setzero_si128();
  return _mm_sad_epu8(_mm_min_epu8(f, _mm_sub_epi8(zero, f)), zero);
}

inline uint64_t lanesTotal(__m128i v) {
  return static_cast<uint64_t>(_mm_cvtsi128_si64(v)) +
         static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(v, v)));
}

// Adds the scores of the blocks of sixteen bytes from `from` (at least bpp)
// on that fit in n; returns the first byte left over.
int64_t scoreVector(const uint8_t* row, const uint8_t* above, int64_t from, int64_t n, int bpp,
                    Scores& score) {
  __m128i up = _mm_setzero_si128();
  __m128i paeth = _mm_setzero_si128();
  __m128i none = _mm_setzero_si128();
  __m128i sub = _mm_setzero_si128();
  __m128i average = _mm_setzero_si128();
  int64_t i = from;
  for (; i + 16 <= n; i += 16) {
    const Lanes l = loadLanes(row, above, i, bpp);
    up = _mm_add_epi64(up, magnitudeSum(filtered16<kUp>(l)));
    paeth = _mm_add_epi64(paeth, magnitudeSum(filtered16<kPaeth>(l)));
    none = _mm_add_epi64(none, magnitudeSum(filtered16<kNone>(l)));
    sub = _mm_add_epi64(sub, magnitudeSum(filtered16<kSub>(l)));
    average = _mm_add_epi64(average, magnitudeSum(filtered16<kAverage>(l)));
  }
  score[0] += lanesTotal(up);
  score[1] += lanesTotal(paeth);
  score[2] += lanesTotal(none);
  score[3] += lanesTotal(sub);
  score[4] += lanesTotal(average);
  return i;
}

// Filters the blocks of sixteen bytes from `from` (at least bpp) on that fit
// in n; returns the first byte left over.
template <Filter F>
int64_t applyVector(const uint8_t* row, const uint8_t* above, int64_t from, int64_t n, int bpp,
                    uint8_t* out) {
  int64_t i = from;
  for (; i + 16 <= n; i += 16) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                     filtered16<F>(loadLanes(row, above, i, bpp)));
  }
  return i;
}

#endif

// ------------------------------------------------------------ one row

// The scores of a whole row: the first pixel plainly, then sixteen bytes at
// a time (Vector), then the rest plainly.
template <bool Vector>
Scores scoreRow(const uint8_t* row, const uint8_t* above, int64_t n, int bpp) {
  Scores score{};
  int64_t i = std::min<int64_t>(bpp, n);
  scorePlain(row, above, 0, i, bpp, score);
#if defined(__SSE2__) && !defined(VELKORI_NO_SIMD)
  if constexpr (Vector) {
    i = scoreVector(row, above, i, n, bpp, score);
  }
#endif
  scorePlain(row, above, i, n, bpp, score);
  return score;
}

template <Filter F, bool Vector>
void applyRow(const uint8_t* row, const uint8_t* above, int64_t n, int bpp, uint8_t* out) {
  int64_t i = std::min<int64_t>(bpp, n);
  applyPlain<F>(row, above, 0, i, bpp, out);
#if defined(__SSE2__) && !defined(VELKORI_NO_SIMD)
  if constexpr (Vector) {
    i = applyVector<F>(row, above, i, n, bpp, out);
  }
#endif
  applyPlain<F>(row, above, i, n, bpp, out);
}

Filter choose(const Scores& score) {
  Filter best = kTried[0];
  uint64_t bestScore = score[0];
  for (int k = 1; k < 5; ++k) {
    if (score[k] < bestScore) {
      best = kTried[k];
      bestScore = score[k];
    }
  }
  return best;
}

template <bool Vector>
uint8_t filterWith(const uint8_t* row, const uint8_t* above, int64_t n, int bpp, uint8_t* out) {
  const Filter f = choose(scoreRow<Vector>(row, above, n, bpp));
  out[0] = f;
  uint8_t* filtered = out + 1;
  switch (f) {
    case kNone:
      std::memcpy(filtered, row, static_cast<size_t>(n));
      break;
    case kSub:
      applyRow<kSub, Vector>(row, above, n, bpp, filtered);
      break;
    case kUp:
      applyRow<kUp, Vector>(row, above, n, bpp, filtered);
      break;
    case kAverage:
      applyRow<kAverage, Vector>(row, above, n, bpp, filtered);
      break;
    case kPaeth:
      applyRow<kPaeth, Vector>(row, above, n, bpp, filtered);
      break;
  }
  return f;
}

}  // namespace

uint8_t filterRow(const uint8_t* row, const uint8_t* above, int64_t n, int bpp, uint8_t* out) {
  return filterWith<kVectorBuilt>(row, above, n, bpp, out);
}

uint8_t filterRowPlain(const uint8_t* row, const uint8_t* above, int64_t n, int bpp, uint8_t* out) {
  return filterWith<false>(row, above, n, bpp, out);
}

}  // namespace velkori::raster::png

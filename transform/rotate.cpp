// Rotate: inverse mapping. The centre of every destination pixel is turned
// back about the pivot onto the source, and the destination takes the four
// bytes of the source pixel under that point. Angles that do not round to a
// right angle are rendered on a grid twice as fine and shrunk with Linear,
// which softens the stepped edges that whole-pixel copies leave.
//
// The order of every floating-point operation below is fixed: it decides
// which source pixel a destination pixel reads.
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "clone/clone.h"
#include "parallel/parallel.h"
#include "transform/passes.h"
#include "transform/transform.h"

namespace velkori::transform {
namespace {

using raster::PremulImage;
using raster::PremulPtr;

// Fine rows mapped at a time before the width pass takes them, in bytes.
constexpr int64_t kBlockBytes = int64_t{128} * 1024;

// The double nearest to pi / 180 (bit pattern 3f91df46a2529d39).
constexpr double kRadiansPerDegree = 0.017453292519943295;

// src itself when its bounds begin at (0, 0) and hold w x h pixels;
// otherwise a new w x h picture at (0, 0) holding the part of src that lies
// inside (0, 0)-(w, h), in src's own coordinates, and zeros elsewhere. The
// mapping can then read every pixel it tests without a bounds check.
PremulPtr atOrigin(const PremulPtr& src, int64_t w, int64_t h) {
  const raster::Rectangle area = raster::Rect(0, 0, w, h);
  const raster::Rectangle& b = src->bounds;
  if (b.min == raster::Point{} && b.max.x >= w && b.max.y >= h) {
    return src;
  }
  auto out = PremulImage::Make(area);
  const raster::Rectangle overlap = area.Intersect(b);
  if (overlap.Empty()) {
    return out;
  }
  const auto rowBytes = static_cast<size_t>(overlap.Width() * 4);
  for (int64_t y = overlap.min.y; y < overlap.max.y; ++y) {
    std::memcpy(out->pixels.Data() + out->Offset(overlap.min.x, y),
                src->pixels.Data() + src->Offset(overlap.min.x, y), rowBytes);
  }
  return out;
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(VELKORI_NO_AVX)
#define VELKORI_MAP_AVX2 1
// Four destination columns [i, i + 4) of one row at a time, for processors
// with AVX2 (found at run time): lane by lane the operations and tests of
// the scalar loop, each product and sum rounded on its own (no FMA). A lane
// whose tests fail gathers nothing and stores transparent black. Needs the
// source sides below 2^31 and its bytes below 2^31, so that coordinates
// and byte offsets fit 32 bits. Returns the first column not done.
__attribute__((target("avx2"))) int64_t mapColumnsAvx2(const double* cosDx, const double* sinDx,
                                                       int64_t i, int64_t end, double sinDy,
                                                       double cosDy, double pivotX, double pivotY,
                                                       double width, double height, int fine,
                                                       const uint8_t* src, int64_t srcStride,
                                                       uint8_t* row) {
  const __m256d vSinDy = _mm256_set1_pd(sinDy);
  const __m256d vCosDy = _mm256_set1_pd(cosDy);
  const __m256d vPivotX = _mm256_set1_pd(pivotX);
  const __m256d vPivotY = _mm256_set1_pd(pivotY);
  const __m256d vMinusOne = _mm256_set1_pd(-1);
  const __m256d vWidth = _mm256_set1_pd(width);
  const __m256d vHeight = _mm256_set1_pd(height);
  const __m128i vStride = _mm_set1_epi32(static_cast<int32_t>(srcStride));
  const __m128i vShift = _mm_cvtsi32_si128(fine);
  for (; i + 4 <= end; i += 4) {
    const __m256d fx = _mm256_add_pd(_mm256_sub_pd(_mm256_loadu_pd(cosDx + i), vSinDy), vPivotX);
    const __m256d fy = _mm256_add_pd(_mm256_add_pd(_mm256_loadu_pd(sinDx + i), vCosDy), vPivotY);
    const __m256d inside = _mm256_and_pd(_mm256_and_pd(_mm256_cmp_pd(fx, vMinusOne, _CMP_GT_OQ),
                                                       _mm256_cmp_pd(fx, vWidth, _CMP_LT_OQ)),
                                         _mm256_and_pd(_mm256_cmp_pd(fy, vMinusOne, _CMP_GT_OQ),
                                                       _mm256_cmp_pd(fy, vHeight, _CMP_LT_OQ)));
    // The four 64-bit masks narrowed to 32 bits, lane order kept.
    const __m128i mask = _mm_castps_si128(
        _mm_shuffle_ps(_mm_castpd_ps(_mm256_castpd256_pd128(inside)),
                       _mm_castpd_ps(_mm256_extractf128_pd(inside, 1)), _MM_SHUFFLE(2, 0, 2, 0)));
    const __m128i ix = _mm_srl_epi32(_mm256_cvttpd_epi32(fx), vShift);
    const __m128i iy = _mm_srl_epi32(_mm256_cvttpd_epi32(fy), vShift);
    const __m128i offset = _mm_add_epi32(_mm_mullo_epi32(iy, vStride), _mm_slli_epi32(ix, 2));
    const __m128i px = _mm_mask_i32gather_epi32(_mm_setzero_si128(),
                                                reinterpret_cast<const int*>(src), offset, mask, 1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row + i * 4), px);
  }
  return i;
}

const bool useAvx2 = __builtin_cpu_supports("avx2");
#endif

}  // namespace

PremulPtr Rotate(const raster::PicturePtr& img, double angle,
                 const std::optional<RotationOptions>& options) {
  if (img == nullptr) {
    return PremulImage::Make(raster::Rectangle{});
  }
  PremulPtr src = clone::AsShallowRGBA(img);
  int64_t srcW = std::max<int64_t>(src->bounds.Width(), 0);
  int64_t srcH = std::max<int64_t>(src->bounds.Height(), 0);

  // A NaN or infinite angle names no turn: nothing of the source is shown.
  if (!std::isfinite(angle)) {
    return PremulImage::Make(raster::Rect(0, 0, srcW, srcH));
  }
  // |angle| rounded half up to whole degrees; it only chooses the path. It is
  // kept as a double: truncation leaves an integral double and fmod is exact,
  // so the remainders are those of the integer, for every finite angle, and
  // nothing overflows where the integer would not fit 64 bits.
  const double absAngle = std::trunc(std::fabs(angle) + 0.5);
  if (std::fmod(absAngle, 360) == 0) {
    return src;
  }
  const bool supersample = std::fmod(absAngle, 90) != 0;

  // The default pivot is halved as an integer: a width of 5 gives 2, not 2.5.
  bool resizeBounds = false;
  const int64_t halfW = srcW / 2;
  const int64_t halfH = srcH / 2;
  double pivotX = static_cast<double>(halfW);
  double pivotY = static_cast<double>(halfH);
  if (options) {
    resizeBounds = options->ResizeBounds;
    if (options->Pivot) {
      pivotX = static_cast<double>(options->Pivot->x);
      pivotY = static_cast<double>(options->Pivot->y);
    }
  }

  // Supersampling, first half: the source and the pivot on a grid twice as
  // fine, every source pixel a 2 x 2 block of its own bytes. That is what
  // Resize with NearestNeighbor makes of it at twice the size (column X of
  // the fine grid reads source column trunc((X + 0.5) * 0.5), which is
  // X / 2), so the mapping reads the fine grid in place: pixel (X, Y) is
  // source pixel (X >> 1, Y >> 1), counted from the source's corner.
  int fine = 0;
  if (supersample) {
    srcW = srcW * 2;
    srcH = srcH * 2;
    fine = 1;
    pivotX = pivotX + pivotX;
    pivotY = pivotY + pivotY;
  }

  const double angleRadians = (-angle) * kRadiansPerDegree;
  const double s = std::sin(angleRadians);
  const double c = std::cos(angleRadians);

  int64_t dstW = srcW;
  int64_t dstH = srcH;
  if (resizeBounds) {
    // The bounding box of the turned picture, which then turns about its
    // own centre.
    const auto w = static_cast<double>(srcW);
    const auto h = static_cast<double>(srcH);
    dstW = static_cast<int64_t>(std::trunc((std::fabs(w * c) + std::fabs(h * s)) + 0.5));
    dstH = static_cast<int64_t>(std::trunc((std::fabs(w * s) + std::fabs(h * c)) + 0.5));
    pivotX = w * 0.5;
    pivotY = h * 0.5;
  }

  // The mapping writes every destination pixel, transparent black where no
  // source pixel lies under it; a source without pixels leaves the zeros of a
  // fresh picture.
  const bool mapped = srcW > 0 && srcH > 0;
  // A supersampled mapping is shrunk with Linear to half its size, width
  // first: Resize's width pass works on one row at a time, so each row goes
  // through it as soon as it is mapped and the fine picture is never held
  // whole. Only the result of the width pass is, for the height pass.
  const bool shrinkRows = supersample && mapped && dstW / 2 > 0 && dstH / 2 > 0;
  std::shared_ptr<PremulImage> dst;
  if (shrinkRows) {
    dst = PremulImage::MakeForOverwrite(raster::Rect(0, 0, dstW / 2, dstH));
  } else if (mapped) {
    dst = PremulImage::MakeForOverwrite(raster::Rect(0, 0, dstW, dstH));
  } else {
    dst = PremulImage::Make(raster::Rect(0, 0, dstW, dstH));
  }
  // Where the source's pixel (0, 0) lies in dst: the source is centred.
  const int64_t offsetX = (dstW - srcW) / 2;
  const int64_t offsetY = (dstH - srcH) / 2;

  if (mapped) {
    const PremulPtr from = fine != 0 ? src : atOrigin(src, srcW, srcH);
    const uint8_t* const srcPixels = from->pixels.Data();
    const int64_t srcStride = from->stride;
    uint8_t* const dstPixels = dst->pixels.Data();
    const int64_t dstStride = dst->stride;
    const auto srcWidth = static_cast<double>(srcW);
    const auto srcHeight = static_cast<double>(srcH);
    const int64_t xStart = -offsetX;
    const int64_t xEnd = dstW - offsetX;

    // C * dx and S * dx of every destination column, the same products that
    // each pixel of the column would form.
    std::vector<double> cosDx(static_cast<size_t>(std::max<int64_t>(dstW, 0)));
    std::vector<double> sinDx(cosDx.size());
    for (int64_t x = xStart; x < xEnd; ++x) {
      const double dx = (static_cast<double>(x) - pivotX) + 0.5;
      cosDx[static_cast<size_t>(x - xStart)] = c * dx;
      sinDx[static_cast<size_t>(x - xStart)] = s * dx;
    }

    // Source rows [start, end) become the destination rows that the same
    // share of dst's height covers; neighbouring ranges meet exactly. The
    // rows are walked in bands of kBand columns, so that the source pixels
    // that a band reads stay close together.
    constexpr int64_t kBand = 64;
#if defined(__SSE2__)
    const bool narrow = srcW < (int64_t{1} << 31) && srcH < (int64_t{1} << 31);
#if defined(VELKORI_MAP_AVX2)
    const bool narrowBytes = narrow && from->pixels.Size() < (int64_t{1} << 31);
#endif
    const __m128d vPivotX = _mm_set1_pd(pivotX);
    const __m128d vPivotY = _mm_set1_pd(pivotY);
    const __m128d vMinusOne = _mm_set1_pd(-1);
    const __m128d vWidth = _mm_set1_pd(srcWidth);
    const __m128d vHeight = _mm_set1_pd(srcHeight);
#endif
    // Destination rows [yStart, yEnd) (counted from the source's row 0)
    // into out, outStride bytes apart.
    const auto mapRows = [&](int64_t yStart, int64_t yEnd, uint8_t* out, int64_t outStride) {
      for (int64_t band = 0; band < dstW; band += kBand) {
        const int64_t bandEnd = std::min(dstW, band + kBand);
        for (int64_t y = yStart; y < yEnd; ++y) {
          const double dy = (static_cast<double>(y) - pivotY) + 0.5;
          const double sinDy = s * dy;
          const double cosDy = c * dy;
          uint8_t* const row = out + (y - yStart) * outStride;
          int64_t i = band;
#if defined(VELKORI_MAP_AVX2)
          if (useAvx2 && narrowBytes) {
            i = mapColumnsAvx2(cosDx.data(), sinDx.data(), i, bandEnd, sinDy, cosDy, pivotX, pivotY,
                               srcWidth, srcHeight, fine, srcPixels, srcStride, row);
          }
#endif
#if defined(__SSE2__)
          // Two columns at a time, lane by lane the same operations and
          // tests; the conversion of a lane is used only where its tests
          // passed, which needs the source sides to fit 32 bits.
          if (narrow) {
            const __m128d vSinDy = _mm_set1_pd(sinDy);
            const __m128d vCosDy = _mm_set1_pd(cosDy);
            for (; i + 2 <= bandEnd; i += 2) {
              const __m128d fx = _mm_add_pd(
                  _mm_sub_pd(_mm_loadu_pd(&cosDx[static_cast<size_t>(i)]), vSinDy), vPivotX);
              const __m128d fy = _mm_add_pd(
                  _mm_add_pd(_mm_loadu_pd(&sinDx[static_cast<size_t>(i)]), vCosDy), vPivotY);
              const __m128d inside =
                  _mm_and_pd(_mm_and_pd(_mm_cmpgt_pd(fx, vMinusOne), _mm_cmplt_pd(fx, vWidth)),
                             _mm_and_pd(_mm_cmpgt_pd(fy, vMinusOne), _mm_cmplt_pd(fy, vHeight)));
              const int mask = _mm_movemask_pd(inside);
              const __m128i ix = _mm_srli_epi32(_mm_cvttpd_epi32(fx), fine);
              const __m128i iy = _mm_srli_epi32(_mm_cvttpd_epi32(fy), fine);
              uint8_t* const px = row + i * 4;
              if ((mask & 1) != 0) {
                std::memcpy(px,
                            srcPixels + int64_t{_mm_cvtsi128_si32(iy)} * srcStride +
                                int64_t{_mm_cvtsi128_si32(ix)} * 4,
                            4);
              } else {
                std::memset(px, 0, 4);
              }
              if ((mask & 2) != 0) {
                std::memcpy(px + 4,
                            srcPixels +
                                int64_t{_mm_cvtsi128_si32(_mm_shuffle_epi32(iy, 1))} * srcStride +
                                int64_t{_mm_cvtsi128_si32(_mm_shuffle_epi32(ix, 1))} * 4,
                            4);
              } else {
                std::memset(px + 4, 0, 4);
              }
            }
          }
#endif
          for (; i < bandEnd; ++i) {
            const double fx = (cosDx[static_cast<size_t>(i)] - sinDy) + pivotX;
            const double fy = (sinDx[static_cast<size_t>(i)] + cosDy) + pivotY;
            // The source pixel is trunc(fx), trunc(fy). trunc(v) >= 0
            // exactly when v > -1, and trunc(v) < n exactly when v < n; NaN
            // fails both. Testing before converting keeps far coordinates
            // from overflowing.
            uint8_t* const px = row + i * 4;
            if (fx > -1 && fx < srcWidth && fy > -1 && fy < srcHeight) {
              const auto ix = static_cast<int64_t>(fx) >> fine;
              const auto iy = static_cast<int64_t>(fy) >> fine;
              std::memcpy(px, srcPixels + iy * srcStride + ix * 4, 4);
            } else {
              std::memset(px, 0, 4);
            }
          }
        }
      }
    };
    std::optional<passes::WidthPass> widthPass;
    if (shrinkRows) {
      widthPass.emplace(dstW, dstW / 2, Linear);
    }
    const auto rowWorker = [&](int64_t start, int64_t end) {
      if (end <= start) {
        return;
      }
      const int64_t yStart =
          static_cast<int64_t>((static_cast<double>(start) / static_cast<double>(srcH)) *
                               static_cast<double>(dstH)) -
          offsetY;
      const int64_t yEnd =
          static_cast<int64_t>((static_cast<double>(end) / static_cast<double>(srcH)) *
                               static_cast<double>(dstH)) -
          offsetY;
      if (!shrinkRows) {
        mapRows(yStart, yEnd, dstPixels + (yStart + offsetY) * dstStride, dstStride);
        return;
      }
      // A few fine rows at a time, kept small enough to stay in the cache
      // between the mapping and the width pass.
      const int64_t fineStride = dstW * 4;
      const int64_t block = std::clamp<int64_t>(kBlockBytes / fineStride, 1, kBand);
      thread_local std::vector<uint8_t> fine;
      fine.resize(static_cast<size_t>(block * fineStride));
      for (int64_t y0 = yStart; y0 < yEnd; y0 += block) {
        const int64_t y1 = std::min(yEnd, y0 + block);
        mapRows(y0, y1, fine.data(), fineStride);
        for (int64_t y = y0; y < y1; ++y) {
          widthPass->Row(fine.data() + (y - y0) * fineStride,
                         dstPixels + (y + offsetY) * dstStride);
        }
      }
    };
    parallel::Line(srcH, rowWorker);
  }
  // The mapping is done with the source.
  src.reset();

  if (shrinkRows) {
    // Supersampling, second half, finished: the height pass.
    return passes::HeightPass(*dst, dstH / 2, Linear);
  }
  if (supersample) {
    // Supersampling, second half: the fine destination shrunk to half its
    // size, blending each result pixel from its neighbourhood.
    return Resize(dst, dstW / 2, dstH / 2, Linear);
  }
  return dst;
}

}  // namespace velkori::transform

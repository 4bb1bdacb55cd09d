// Internal header of the transform package: Resize's two resampling passes.
// Rotate shrinks its supersampled rows as it makes them, with the very code
// Resize runs.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "raster/raster.h"
#include "transform/resample.h"
#include "transform/span.h"
#include "transform/transform.h"

namespace velkori::transform::passes {

using resample::Taps;

// A double truncated toward zero. Values beyond the 64-bit range saturate and
// NaN gives 0, so that no input makes the conversion undefined; the sizes of
// real pictures never reach those cases.
inline int64_t truncate(double v) {
  constexpr double kTwo63 = 9223372036854775808.0;
  if (std::isnan(v)) {
    return 0;
  }
  if (v >= kTwo63) {
    return std::numeric_limits<int64_t>::max();
  }
  if (v < -kTwo63) {
    return std::numeric_limits<int64_t>::min();
  }
  return static_cast<int64_t>(v);
}

// The width pass of rows srcWidth pixels wide to `width` pixels, with one of
// this package's own kernels (not NearestNeighbor), one row at a time. The
// taps of every destination column are found once, when the pass is made.
class WidthPass {
 public:
  WidthPass(int64_t srcWidth, int64_t width, const ResampleFilter& filter);
  // dstRow (width pixels) from srcRow (srcWidth pixels).
  void row(const uint8_t* srcRow, uint8_t* dstRow) const;
  // The same, for a srcRow that is transparent black outside `in`: only the
  // pixels whose windows meet `in` are resampled, the rest cleared. Returns
  // their span.
  Span row(const uint8_t* srcRow, uint8_t* dstRow, Span in) const;

 private:
  int64_t width_;
  const resample::Kernels* kernels_;
  std::vector<Taps> windows_;
  std::vector<double> weights_;
};

// src (non-empty) resampled with filter to width x its height.
std::shared_ptr<raster::PremulImage> resizeWidth(const raster::PremulImage& src, int64_t width,
                                                 const ResampleFilter& filter);

// src (non-empty) resampled with filter to its width x height. Where
// rowSpans is given, row y of src is transparent black outside
// rowSpans[y], and each row is resampled only across the spans of its
// window's rows.
std::shared_ptr<raster::PremulImage> resizeHeight(const raster::PremulImage& src, int64_t height,
                                                  const ResampleFilter& filter,
                                                  const Span* rowSpans = nullptr);

// The rows of a srcHeight-row picture that the height pass to `height` rows
// with filter reads for its rows [y0, y1): the union of their windows.
Span heightWindows(int64_t srcHeight, int64_t height, const ResampleFilter& filter, int64_t y0,
                   int64_t y1);

// Rows [y0, y1) of resizeHeight(full, height, filter, ...), as a picture with
// bounds (0, y0)-(width, y1), where src holds rows [src.bounds.min.y,
// src.bounds.max.y) of the srcHeight-row picture full, at least
// heightWindows of them, and rowSpans (given) holds the span of each of
// src's rows. The same bytes as those rows of resizeHeight.
std::shared_ptr<raster::PremulImage> resizeHeightRows(const raster::PremulImage& src,
                                                      int64_t srcHeight, int64_t height,
                                                      const ResampleFilter& filter, int64_t y0,
                                                      int64_t y1, const Span* rowSpans);

}  // namespace velkori::transform::passes

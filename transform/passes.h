// The resampling passes of Resize, for the package's own use: Rotate shrinks
// its supersampled rows as it makes them, with the very code Resize runs.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "raster/raster.h"
#include "transform/transform.h"

namespace velkori::transform::passes {

// The taps of one window: the source pixels [start, start + count) and
// their weights, from index `first` of the pass's weights, whose sum is sum.
struct Taps {
  int64_t start = 0;
  int64_t count = 0;  // 0 for an empty window
  size_t first = 0;   // index of the first weight
  double sum = 0;
};

// Resize's width pass of rows srcWidth pixels wide to `width` pixels, with one
// of this package's own kernels (not NearestNeighbor), one row at a time.
class WidthPass {
 public:
  WidthPass(int64_t srcWidth, int64_t width, const ResampleFilter& filter);
  // dstRow (width pixels) from srcRow (srcWidth pixels), as the pass writes it.
  void Row(const uint8_t* srcRow, uint8_t* dstRow) const;

 private:
  int64_t width_;
  std::vector<Taps> windows_;
  std::vector<double> weights_;
};

// Resize's height pass of src (non-empty) to its width x height.
std::shared_ptr<raster::PremulImage> HeightPass(const raster::PremulImage& src, int64_t height,
                                                const ResampleFilter& filter);

// Whether fn is one of this package's kernels, which keep no state: their
// weights can be computed once per window and shared.
bool OwnKernel(double (*fn)(double));

}  // namespace velkori::transform::passes

// The resampling passes: every destination pixel of a pass is the weighted
// mean of the source pixels in its window along the pass's axis. The passes
// work in one of three ways:
//   - the width pass with this package's kernels (WidthPass) finds the taps
//     of every destination column once and resamples each row with them;
//   - the height pass with this package's kernels finds the taps of every
//     destination row once, shared by all the pixels of that row;
//   - with any other kernel, which may count or record its calls, the kernel
//     is called for every tap of every pixel, in increasing index.
// The taps and their sum are the same doubles in all three, added up in the
// same order, so each way writes the bytes of the others.
//
// Sources are read from their top-left pixel with their own stride.
#include "transform/passes.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "parallel/parallel.h"

namespace velkori::transform::passes {
namespace {

using raster::PremulImage;
using resample::Kernels;

// What one pass fixes before its workers start; they only read it.
struct Pass {
  int64_t srcSize;  // source pixels along the resampled axis
  double delta;
  double scale;
  double filterRadius;
  double (*fn)(double);
};

Pass makePass(int64_t srcSize, int64_t size, const ResampleFilter& filter) {
  const double delta = static_cast<double>(srcSize) / static_cast<double>(size);
  const double scale = std::max(delta, 1.0);
  const double filterRadius = std::ceil(scale * filter.Support);
  return {srcSize, delta, scale, filterRadius, filter.Fn};
}

// The source pixels [start, end] weighed for one destination index, around
// the sample centre. start has no upper bound and end no lower one: an empty
// window (start > end) is possible and weighs nothing.
struct Window {
  double centre;
  int64_t start;
  int64_t end;
};

Window window(const Pass& p, int64_t i) {
  const double centre = ((static_cast<double>(i) + 0.5) * p.delta) - 0.5;
  int64_t start = truncate((centre - p.filterRadius) + 0.5);
  if (start < 0) {
    start = 0;
  }
  int64_t end = truncate(centre + p.filterRadius);
  if (end >= p.srcSize) {
    end = p.srcSize - 1;
  }
  return {centre, start, end};
}

// The taps of one window, their kernel weights appended to weights in
// increasing index, and their sum, added up in the same order.
Taps taps(const Pass& p, const Window& w, std::vector<double>& weights) {
  Taps t;
  t.start = w.start;
  t.first = weights.size();
  double sum = 0;
  for (int64_t k = w.start; k <= w.end; ++k) {
    const double normPos = (static_cast<double>(k) - w.centre) / p.scale;
    const double fValue = p.fn(normPos);
    weights.push_back(fValue);
    sum = sum + fValue;
  }
  t.count = w.end >= w.start ? w.end - w.start + 1 : 0;
  t.sum = sum;
  return t;
}

// The taps of destination indices 0 .. count-1 into windows and weights.
void findTaps(const Pass& p, int64_t count, std::vector<Taps>& windows,
              std::vector<double>& weights) {
  windows.resize(static_cast<size_t>(count));
  weights.clear();
  for (int64_t i = 0; i < count; ++i) {
    windows[static_cast<size_t>(i)] = taps(p, window(p, i), weights);
  }
}

// Whether fn is one of this package's kernels, which keep no state: their
// weights can be computed once per window and shared.
bool ownKernel(double (*fn)(double)) {
  for (const ResampleFilter* f :
       {&Box, &Linear, &Gaussian, &MitchellNetravali, &CatmullRom, &Lanczos}) {
    if (fn == f->Fn) {
      return true;
    }
  }
  return false;
}

// The width pass with the kernel called for every tap: each row's taps are
// found afresh before the row is resampled.
void widthCallingEveryTap(const PremulImage& src, const Pass& p, PremulImage& dst) {
  const Kernels& kernels = resample::best();
  const int64_t width = dst.bounds.Width();
  parallel::Line(dst.bounds.Height(), [&](int64_t start, int64_t end) {
    std::vector<Taps> windows;
    std::vector<double> weights;
    for (int64_t y = start; y < end; ++y) {
      findTaps(p, width, windows, weights);
      kernels.widthRow(windows.data(), weights.data(), src.pixels.Data() + y * src.stride,
                       dst.pixels.Data() + y * dst.stride, width);
    }
  });
}

// The height pass with the kernel called for every tap: the window is found
// once per destination row, its taps afresh for every pixel.
void heightCallingEveryTap(const PremulImage& src, const Pass& p, PremulImage& dst) {
  const Kernels& kernels = resample::best();
  const int64_t width = dst.bounds.Width();
  parallel::Line(dst.bounds.Height(), [&](int64_t start, int64_t end) {
    std::vector<double> weights;
    for (int64_t y = start; y < end; ++y) {
      const Window w = window(p, y);
      uint8_t* const row = dst.pixels.Data() + y * dst.stride;
      for (int64_t x = 0; x < width; ++x) {
        weights.clear();
        const Taps t = taps(p, w, weights);
        kernels.pixel(t, weights.data(), src.pixels.Data() + x * 4, src.stride, row + x * 4);
      }
    }
  });
}

// Whether the taps reach into span.
bool meets(const Taps& t, const Span& span) {
  return t.count > 0 && t.start < span.end && t.start + t.count > span.begin;
}

// One row of the height pass with shared taps from src, whose row 0 is row
// srcRow0 of the picture the taps count in. With rowSpans (one per row of
// src), the row is resampled only across the union of its taps' spans;
// outside it every tap is transparent black, and so is the result.
void heightRow(const Kernels& kernels, const Taps& t, const double* weights, const PremulImage& src,
               int64_t srcRow0, const Span* rowSpans, uint8_t* row, int64_t width) {
  Span span{0, width};
  if (rowSpans != nullptr) {
    span = {};
    for (int64_t k = t.start; k < t.start + t.count; ++k) {
      span = span.Union(rowSpans[k - srcRow0]);
    }
    span = {std::max<int64_t>(span.begin, 0), std::min(span.end, width)};
    if (span.Empty()) {
      std::memset(row, 0, static_cast<size_t>(width * 4));
      return;
    }
    std::memset(row, 0, static_cast<size_t>(span.begin * 4));
    std::memset(row + span.end * 4, 0, static_cast<size_t>((width - span.end) * 4));
  }
  // The taps counted from src's own first row.
  Taps own = t;
  own.start = t.start - srcRow0;
  kernels.heightRow(own, weights + t.first, src.pixels.Data() + span.begin * 4, src.stride,
                    row + span.begin * 4, span.end - span.begin);
}

// The rows of dst from src (whose row 0 is row srcRow0 of the picture the
// taps count in), dst's row k with windows[k]. Rows with spans cost what
// their spans hold: balanced over the workers.
void heightRows(const std::vector<Taps>& windows, const std::vector<double>& weights,
                const PremulImage& src, int64_t srcRow0, const Span* rowSpans, PremulImage& dst) {
  const Kernels& kernels = resample::best();
  const int64_t width = dst.bounds.Width();
  const auto rows = [&](int64_t start, int64_t end) {
    for (int64_t y = start; y < end; ++y) {
      heightRow(kernels, windows[static_cast<size_t>(y)], weights.data(), src, srcRow0, rowSpans,
                dst.pixels.Data() + y * dst.stride, width);
    }
  };
  const auto count = static_cast<int64_t>(windows.size());
  if (rowSpans != nullptr) {
    parallel::Balance(count, rows);
  } else {
    parallel::Line(count, rows);
  }
}

}  // namespace

WidthPass::WidthPass(int64_t srcWidth, int64_t width, const ResampleFilter& filter)
    : width_(width), kernels_(&resample::best()) {
  findTaps(makePass(srcWidth, width, filter), width, windows_, weights_);
}

void WidthPass::row(const uint8_t* srcRow, uint8_t* dstRow) const {
  kernels_->widthRow(windows_.data(), weights_.data(), srcRow, dstRow, width_);
}

Span WidthPass::row(const uint8_t* srcRow, uint8_t* dstRow, Span in) const {
  int64_t begin = 0;
  while (begin < width_ && !meets(windows_[static_cast<size_t>(begin)], in)) {
    ++begin;
  }
  int64_t end = width_;
  while (end > begin && !meets(windows_[static_cast<size_t>(end - 1)], in)) {
    --end;
  }
  std::memset(dstRow, 0, static_cast<size_t>(begin * 4));
  std::memset(dstRow + end * 4, 0, static_cast<size_t>((width_ - end) * 4));
  if (begin < end) {
    kernels_->widthRow(windows_.data() + begin, weights_.data(), srcRow, dstRow + begin * 4,
                       end - begin);
  }
  return {begin, end};
}

std::shared_ptr<PremulImage> resizeWidth(const PremulImage& src, int64_t width,
                                         const ResampleFilter& filter) {
  const int64_t height = src.bounds.Height();
  auto dst = PremulImage::MakeForOverwrite(raster::Rect(0, 0, width, height));
  if (!ownKernel(filter.Fn)) {
    widthCallingEveryTap(src, makePass(src.bounds.Width(), width, filter), *dst);
    return dst;
  }
  const WidthPass rows(src.bounds.Width(), width, filter);
  parallel::Line(height, [&](int64_t start, int64_t end) {
    for (int64_t y = start; y < end; ++y) {
      rows.row(src.pixels.Data() + y * src.stride, dst->pixels.Data() + y * dst->stride);
    }
  });
  return dst;
}

std::shared_ptr<PremulImage> resizeHeight(const PremulImage& src, int64_t height,
                                          const ResampleFilter& filter, const Span* rowSpans) {
  auto dst = PremulImage::MakeForOverwrite(raster::Rect(0, 0, src.bounds.Width(), height));
  const Pass p = makePass(src.bounds.Height(), height, filter);
  if (ownKernel(filter.Fn)) {
    // The taps of every destination row first, shared by its pixels.
    std::vector<Taps> windows;
    std::vector<double> weights;
    findTaps(p, height, windows, weights);
    heightRows(windows, weights, src, 0, rowSpans, *dst);
  } else {
    heightCallingEveryTap(src, p, *dst);
  }
  return dst;
}

Span heightWindows(int64_t srcHeight, int64_t height, const ResampleFilter& filter, int64_t y0,
                   int64_t y1) {
  const Pass p = makePass(srcHeight, height, filter);
  Span rows;
  for (int64_t y = y0; y < y1; ++y) {
    const Window w = window(p, y);
    if (w.end >= w.start) {
      rows = rows.Union({w.start, w.end + 1});
    }
  }
  return rows;
}

std::shared_ptr<PremulImage> resizeHeightRows(const PremulImage& src, int64_t srcHeight,
                                              int64_t height, const ResampleFilter& filter,
                                              int64_t y0, int64_t y1, const Span* rowSpans) {
  auto dst = PremulImage::MakeForOverwrite(raster::Rect(0, y0, src.bounds.Width(), y1));
  const Pass p = makePass(srcHeight, height, filter);
  std::vector<Taps> windows(static_cast<size_t>(y1 - y0));
  std::vector<double> weights;
  for (int64_t y = y0; y < y1; ++y) {
    windows[static_cast<size_t>(y - y0)] = taps(p, window(p, y), weights);
  }
  heightRows(windows, weights, src, src.bounds.min.y, rowSpans, *dst);
  return dst;
}

}  // namespace velkori::transform::passes

// Rotate: inverse mapping. The centre of every destination pixel is turned
// back about the pivot onto the source, and the destination takes the four
// bytes of the source pixel under that point. Angles that do not round to a
// right angle are rendered on a grid twice as fine and shrunk with Linear,
// which softens the stepped edges that whole-pixel copies leave.
//
// Rotate reads as three steps: a plan fixes every number of the call, the
// rows are mapped (each supersampled row shrunk in width as soon as it is
// made), and the height pass finishes a supersampled picture.
//
// The order of every floating-point operation below is fixed: it decides
// which source pixel a destination pixel reads.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "clone/clone.h"
#include "parallel/parallel.h"
#include "transform/passes.h"
#include "transform/rotate_map.h"
#include "transform/transform.h"

namespace velkori::transform {
namespace {

using raster::PremulImage;
using raster::PremulPtr;

// The double nearest to pi / 180 (bit pattern 3f91df46a2529d39).
constexpr double kRadiansPerDegree = 0.017453292519943295;

// Destination columns mapped as one band: the source pixels that a band of
// consecutive rows reads stay close together.
constexpr int64_t kBand = 64;

// Supersampled rows mapped at a time before the width pass takes them, in
// bytes: small enough to stay in the cache between the two.
constexpr int64_t kBlockBytes = int64_t{128} * 1024;

// Every number of one call, fixed before the rows are mapped.
struct Plan {
  double angleRadians = 0;  // the turn from the destination back to the source
  double sin = 0;
  double cos = 0;
  // Supersampling maps onto a grid twice as fine, every source pixel a 2 x 2
  // block of its own bytes: grid pixel (X, Y) is source pixel
  // (X >> shift, Y >> shift), counted from the source's corner.
  bool supersample = false;
  int shift = 0;
  int64_t srcW = 0;  // the grid the mapping turns back onto
  int64_t srcH = 0;
  int64_t dstW = 0;  // the mapped destination
  int64_t dstH = 0;
  double pivotX = 0;  // on the grid
  double pivotY = 0;
  int64_t offsetX = 0;  // where the grid's pixel (0, 0) lies in the mapped destination
  int64_t offsetY = 0;
  bool mapped = false;  // whether the grid has pixels
  // A supersampled mapping is shrunk with Linear to half its size, width
  // first: each row goes through the width pass as soon as it is mapped, so
  // the mapped picture is never held whole.
  bool shrinkRows = false;
};

Plan makePlan(int64_t srcW, int64_t srcH, double angle, bool supersample,
              const std::optional<RotationOptions>& options) {
  Plan p;
  // The default pivot is halved as an integer: a width of 5 gives 2, not 2.5.
  bool resizeBounds = false;
  const int64_t halfW = srcW / 2;
  const int64_t halfH = srcH / 2;
  p.pivotX = static_cast<double>(halfW);
  p.pivotY = static_cast<double>(halfH);
  if (options) {
    resizeBounds = options->ResizeBounds;
    if (options->Pivot) {
      p.pivotX = static_cast<double>(options->Pivot->x);
      p.pivotY = static_cast<double>(options->Pivot->y);
    }
  }
  // The fine grid is what Resize with NearestNeighbor makes of the source at
  // twice the size (its column X reads source column trunc((X + 0.5) * 0.5),
  // which is X / 2), so the mapping reads the source in place.
  p.supersample = supersample;
  p.srcW = srcW;
  p.srcH = srcH;
  if (supersample) {
    p.shift = 1;
    p.srcW = srcW * 2;
    p.srcH = srcH * 2;
    p.pivotX = p.pivotX + p.pivotX;
    p.pivotY = p.pivotY + p.pivotY;
  }
  p.angleRadians = (-angle) * kRadiansPerDegree;
  p.sin = std::sin(p.angleRadians);
  p.cos = std::cos(p.angleRadians);
  p.dstW = p.srcW;
  p.dstH = p.srcH;
  if (resizeBounds) {
    // The bounding box of the turned picture, which then turns about its
    // own centre.
    const auto w = static_cast<double>(p.srcW);
    const auto h = static_cast<double>(p.srcH);
    p.dstW = static_cast<int64_t>(std::trunc((std::fabs(w * p.cos) + std::fabs(h * p.sin)) + 0.5));
    p.dstH = static_cast<int64_t>(std::trunc((std::fabs(w * p.sin) + std::fabs(h * p.cos)) + 0.5));
    p.pivotX = w * 0.5;
    p.pivotY = h * 0.5;
  }
  // The grid is centred in the destination.
  p.offsetX = (p.dstW - p.srcW) / 2;
  p.offsetY = (p.dstH - p.srcH) / 2;
  p.mapped = p.srcW > 0 && p.srcH > 0;
  p.shrinkRows = supersample && p.mapped && p.dstW / 2 > 0 && p.dstH / 2 > 0;
  return p;
}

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

// What the workers share while they map rows; they only read it.
struct Mapping {
  const Plan& plan;
  rotatemap::Source source;
  rotatemap::ColumnsFn columns;
  const passes::WidthPass* widthPass;  // set when plan.shrinkRows
  Span* rowSpans;  // the span of every row the width pass leaves, when plan.shrinkRows
};

// Destination rows [yStart, yEnd), counted from the grid's row 0, into out,
// outStride bytes apart, band by band. Only the columns each row can reach
// are mapped; the rest of the row is cleared. Where reached is given, it
// takes each row's span, found once; otherwise each band finds it again.
void mapRows(const Mapping& m, int64_t yStart, int64_t yEnd, uint8_t* out, int64_t outStride,
             Span* reached) {
  const Plan& p = m.plan;
  const auto rowReach = [&](int64_t y) {
    const double dy = (static_cast<double>(y) - p.pivotY) + 0.5;
    return rotatemap::reach(m.source, p.sin * dy, p.cos * dy, p.dstW);
  };
  for (int64_t y = yStart; y < yEnd; ++y) {
    const Span r = rowReach(y);
    uint8_t* const row = out + (y - yStart) * outStride;
    if (r.Empty()) {
      std::memset(row, 0, static_cast<size_t>(p.dstW * 4));
    } else {
      std::memset(row, 0, static_cast<size_t>(r.begin * 4));
      std::memset(row + r.end * 4, 0, static_cast<size_t>((p.dstW - r.end) * 4));
    }
    if (reached != nullptr) {
      reached[y - yStart] = r;
    }
  }
  for (int64_t band = 0; band < p.dstW; band += kBand) {
    const int64_t bandEnd = std::min(p.dstW, band + kBand);
    for (int64_t y = yStart; y < yEnd; ++y) {
      const Span r = reached != nullptr ? reached[y - yStart] : rowReach(y);
      const int64_t begin = std::max(band, r.begin);
      const int64_t end = std::min(bandEnd, r.end);
      if (begin < end) {
        const double dy = (static_cast<double>(y) - p.pivotY) + 0.5;
        m.columns(m.source, p.sin * dy, p.cos * dy, begin, end, out + (y - yStart) * outStride);
      }
    }
  }
}

// Destination rows [yStart, yEnd), counted from the grid's row 0, into out,
// whose row 0 holds destination row firstRow (grid row firstRow -
// offsetY): shrunk in width as they are mapped when plan.shrinkRows, each
// row's span then in m.rowSpans, counted from firstRow too.
void mapDest(const Mapping& m, int64_t yStart, int64_t yEnd, PremulImage& out, int64_t firstRow) {
  const Plan& p = m.plan;
  const auto outRow = [&](int64_t y) {
    return out.pixels.Data() + (y + p.offsetY - firstRow) * out.stride;
  };
  if (yEnd <= yStart) {
    return;
  }
  if (!p.shrinkRows) {
    mapRows(m, yStart, yEnd, outRow(yStart), out.stride, nullptr);
    return;
  }
  const int64_t rowBytes = p.dstW * 4;
  const int64_t block = std::clamp<int64_t>(kBlockBytes / rowBytes, 1, kBand);
  // One block per call, owned by it: a thread-local buffer would need a
  // destructor registered on each pool thread, which can fail for lack of
  // memory and end the process.
  const auto mappedRows =
      std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(block * rowBytes));
  std::array<Span, kBand> reached;
  for (int64_t y0 = yStart; y0 < yEnd; y0 += block) {
    const int64_t y1 = std::min(yEnd, y0 + block);
    mapRows(m, y0, y1, mappedRows.get(), rowBytes, reached.data());
    for (int64_t y = y0; y < y1; ++y) {
      const auto k = static_cast<size_t>(y - y0);
      m.rowSpans[y + p.offsetY - firstRow] =
          m.widthPass->row(mappedRows.get() + (y - y0) * rowBytes, outRow(y), reached[k]);
    }
  }
}

// The destination rows that grid rows [start, end) stand for: the same share
// of the destination's height, so that neighbouring shares meet exactly.
void mapShare(const Mapping& m, int64_t start, int64_t end, PremulImage& dst) {
  const Plan& p = m.plan;
  if (end <= start) {
    return;
  }
  const auto share = [&](int64_t row) {
    return static_cast<int64_t>((static_cast<double>(row) / static_cast<double>(p.srcH)) *
                                static_cast<double>(p.dstH)) -
           p.offsetY;
  };
  mapDest(m, share(start), share(end), dst, 0);
}

// What a mapping holds besides the plan: the source read in place, the
// products C * dx and S * dx of every destination column (the same that
// each pixel of the column would form) and the width pass.
struct Setup {
  PremulPtr from;
  std::vector<double> cosDx;
  std::vector<double> sinDx;
  std::optional<passes::WidthPass> widthPass;
};

Mapping mappingOf(const Plan& p, const PremulPtr& src, Setup& s, Span* rowSpans) {
  s.from = p.shift != 0 ? src : atOrigin(src, p.srcW, p.srcH);
  s.cosDx.resize(static_cast<size_t>(std::max<int64_t>(p.dstW, 0)));
  s.sinDx.resize(s.cosDx.size());
  for (size_t i = 0; i < s.cosDx.size(); ++i) {
    const double dx = (static_cast<double>(static_cast<int64_t>(i) - p.offsetX) - p.pivotX) + 0.5;
    s.cosDx[i] = p.cos * dx;
    s.sinDx[i] = p.sin * dx;
  }
  if (p.shrinkRows) {
    s.widthPass.emplace(p.dstW, p.dstW / 2, Linear);
  }
  const double dx0 = (static_cast<double>(-p.offsetX) - p.pivotX) + 0.5;
  return Mapping{p,
                 {s.from->pixels.Data(), s.from->stride, static_cast<double>(p.srcW),
                  static_cast<double>(p.srcH), p.pivotX, p.pivotY, p.shift, s.cosDx.data(),
                  s.sinDx.data(), p.cos, p.sin, dx0},
                 rotatemap::choose(p.srcW, p.srcH, s.from->pixels.Size()),
                 s.widthPass ? &*s.widthPass : nullptr,
                 rowSpans};
}

// The mapped destination, dstW x dstH; only dstW / 2 wide when its rows are
// shrunk as they are mapped, each row's span then in rowSpans. Every pixel
// is written, transparent black where no source pixel lies under it; a
// grid without pixels leaves the zeros of a fresh picture.
std::shared_ptr<PremulImage> mapAll(const Plan& p, const PremulPtr& src,
                                    std::vector<Span>& rowSpans) {
  if (!p.mapped) {
    return PremulImage::Make(raster::Rect(0, 0, p.dstW, p.dstH));
  }
  auto dst =
      PremulImage::MakeForOverwrite(raster::Rect(0, 0, p.shrinkRows ? p.dstW / 2 : p.dstW, p.dstH));
  if (p.shrinkRows) {
    rowSpans.resize(static_cast<size_t>(p.dstH));
  }
  Setup setup;
  const Mapping m = mappingOf(p, src, setup, rowSpans.data());
  // Rows far from the middle of a turned picture reach few columns: the
  // rows are balanced over the workers by what they cost.
  parallel::Balance(p.srcH, [&](int64_t start, int64_t end) { mapShare(m, start, end, *dst); });
  return dst;
}

// Rows [y0, y1) of the picture that plan turns (mapped, and either not
// supersampled or shrunk row by row), y0 < y1 within its height.
PremulPtr turnRows(const Plan& p, const PremulPtr& src, int64_t y0, int64_t y1) {
  Setup setup;
  if (!p.supersample) {
    auto out = PremulImage::MakeForOverwrite(raster::Rect(0, y0, p.dstW, y1));
    const Mapping m = mappingOf(p, src, setup, nullptr);
    parallel::Balance(y1 - y0, [&](int64_t a, int64_t b) {
      mapDest(m, y0 + a - p.offsetY, y0 + b - p.offsetY, *out, y0);
    });
    return out;
  }
  // The mapped rows under the height pass's windows of rows [y0, y1).
  const Span fine = passes::heightWindows(p.dstH, p.dstH / 2, Linear, y0, y1);
  auto mid = PremulImage::MakeForOverwrite(raster::Rect(0, fine.begin, p.dstW / 2, fine.end));
  std::vector<Span> rowSpans(static_cast<size_t>(std::max<int64_t>(fine.end - fine.begin, 0)));
  const Mapping m = mappingOf(p, src, setup, rowSpans.data());
  parallel::Balance(fine.end - fine.begin, [&](int64_t a, int64_t b) {
    mapDest(m, fine.begin + a - p.offsetY, fine.begin + b - p.offsetY, *mid, fine.begin);
  });
  return passes::resizeHeightRows(*mid, p.dstH, p.dstH / 2, Linear, y0, y1, rowSpans.data());
}

// The path a call takes once the source is converted.
struct Path {
  PremulPtr src;
  int64_t srcW = 0;
  int64_t srcH = 0;
  enum { kEmpty, kBlank, kWholeTurn, kTurn } kind = kEmpty;
  double absAngle = 0;
};

Path pathOf(const raster::PicturePtr& img, double angle) {
  Path path;
  if (img == nullptr) {
    return path;
  }
  path.src = clone::AsShallowRGBA(img);
  path.srcW = std::max<int64_t>(path.src->bounds.Width(), 0);
  path.srcH = std::max<int64_t>(path.src->bounds.Height(), 0);
  // A NaN or infinite angle names no turn: nothing of the source is shown.
  if (!std::isfinite(angle)) {
    path.kind = Path::kBlank;
    return path;
  }
  // |angle| rounded half up to whole degrees; it only chooses the path. It is
  // kept as a double: truncation leaves an integral double and fmod is exact,
  // so the remainders are those of the integer, for every finite angle, and
  // nothing overflows where the integer would not fit 64 bits.
  path.absAngle = std::trunc(std::fabs(angle) + 0.5);
  path.kind = std::fmod(path.absAngle, 360) == 0 ? Path::kWholeTurn : Path::kTurn;
  return path;
}

// What a call that turns nothing returns, holding rows [y0, y1) where it is
// a transparent picture of the source's size; nothing for a turn.
std::optional<PremulPtr> unturned(const Path& path, int64_t y0, int64_t y1) {
  switch (path.kind) {
    case Path::kEmpty:
      return PremulImage::Make(raster::Rectangle{});
    case Path::kBlank: {
      const int64_t from = std::clamp<int64_t>(y0, 0, path.srcH);
      return PremulImage::Make(
          raster::Rect(0, from, path.srcW, std::clamp<int64_t>(y1, from, path.srcH)));
    }
    case Path::kWholeTurn:
      return path.src;
    case Path::kTurn:
      break;
  }
  return std::nullopt;
}

}  // namespace

PremulPtr Rotate(const raster::PicturePtr& img, double angle,
                 const std::optional<RotationOptions>& options) {
  Path path = pathOf(img, angle);
  if (std::optional<PremulPtr> early = unturned(path, 0, path.srcH)) {
    return *early;
  }
  const Plan plan =
      makePlan(path.srcW, path.srcH, angle, std::fmod(path.absAngle, 90) != 0, options);
  std::vector<Span> rowSpans;
  const std::shared_ptr<PremulImage> dst = mapAll(plan, path.src, rowSpans);
  path.src.reset();  // the mapping is done with the source
  if (plan.shrinkRows) {
    return passes::resizeHeight(*dst, plan.dstH / 2, Linear, rowSpans.data());
  }
  if (plan.supersample) {
    // Too small to shrink row by row: the mapped picture shrunk whole.
    return Resize(dst, plan.dstW / 2, plan.dstH / 2, Linear);
  }
  return dst;
}

PremulPtr RotateRows(const raster::PicturePtr& img, double angle,
                     const std::optional<RotationOptions>& options, int64_t y0, int64_t y1) {
  const Path path = pathOf(img, angle);
  if (std::optional<PremulPtr> early = unturned(path, y0, y1)) {
    return *early;
  }
  const Plan plan =
      makePlan(path.srcW, path.srcH, angle, std::fmod(path.absAngle, 90) != 0, options);
  if (!plan.mapped || (plan.supersample && !plan.shrinkRows)) {
    // Nothing to map, or too small to shrink row by row: the whole picture.
    return Rotate(img, angle, options);
  }
  const int64_t height = plan.supersample ? plan.dstH / 2 : plan.dstH;
  const int64_t width = plan.supersample ? plan.dstW / 2 : plan.dstW;
  const int64_t from = std::clamp<int64_t>(y0, 0, height);
  const int64_t to = std::clamp<int64_t>(y1, from, height);
  if (from == to) {
    return PremulImage::Make(raster::Rect(0, from, width, to));
  }
  return turnRows(plan, path.src, from, to);
}

}  // namespace velkori::transform

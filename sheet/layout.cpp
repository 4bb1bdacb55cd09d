// The layout: the frame size, how many columns and rows each page has, and
// from those every frame's page and rectangle.
//
// Pages: every page but the last is full, holding perPage frames in the same
// shape; the last holds the rest. With Columns N a page has N columns (the
// last page only as many as it has frames, when that is fewer) and as many
// rows as the frames need, at most as many as MaxSide allows. With Grid,
// when all frames fit one page, that page takes the column count that makes
// it most nearly square (the ratio of its longer side to its shorter one
// smallest; on a tie the smaller page, then the fewer columns); otherwise
// full pages have as many columns and rows as MaxSide allows, and the last
// page is laid out again as most nearly square for the frames it holds.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "sheet/sheet.h"
#include "sheet/turned.h"

namespace velkori::sheet {
namespace {

using raster::Error;
using raster::ErrorKind;
using raster::Result;

// PNG stores width and height as unsigned 32-bit numbers.
constexpr int64_t kPNGSideLimit = int64_t{1} << 32;

std::string str(int64_t v) { return std::to_string(v); }

std::string size(int64_t w, int64_t h) { return str(w) + "x" + str(h); }

Error refused(std::string text) { return Error{ErrorKind::Internal, "velkori: " + text}; }

Error tooLarge(std::string text) { return Error{ErrorKind::TooLarge, std::move(text)}; }

// The strip: today's sheet of one column, for any frame count.
Result<raster::Rectangle> stripBounds(int64_t w, int64_t h, int64_t frames) {
  int64_t sheetH = 0;
  if (__builtin_mul_overflow(h, frames, &sheetH) || sheetH == std::numeric_limits<int64_t>::min()) {
    return tooLarge("velkori: sheet too large: " + str(frames) + " frames of " + size(w, h));
  }
  const int64_t rows = sheetH < 0 ? -sheetH : sheetH;
  if (w >= kPNGSideLimit || rows >= kPNGSideLimit) {
    return tooLarge("png: invalid format: invalid image size: " + size(w, rows));
  }
  return raster::Rect(0, 0, w, sheetH);
}

// What the options ask for, checked one by one.
Result<void> checkOptions(int64_t frames, const LayoutOptions& o) {
  if (o.Columns && *o.Columns < 1) {
    return refused("--columns needs a whole number from 1 on, not " + str(*o.Columns));
  }
  if (o.MaxSide && *o.MaxSide < 1) {
    return refused("--max-side needs a whole number from 1 on, not " + str(*o.MaxSide));
  }
  if (o.Padding < 0) {
    return refused("--padding needs a whole number from 0 on, not " + str(o.Padding));
  }
  if (o.Extrude < 0) {
    return refused("--extrude needs a whole number from 0 on, not " + str(o.Extrude));
  }
  if (o.Grid && o.Columns) {
    return refused("--grid chooses the columns itself: give --grid or --columns, not both");
  }
  if (frames < 1 || frames > kMaxLayoutFrames) {
    return refused("a layout takes 1 to " + str(kMaxLayoutFrames) + " frames, not " + str(frames));
  }
  return {};
}

// The common size of whole frames: the largest turned box of any frame.
struct FrameSize {
  int64_t width = 0;
  int64_t height = 0;
};

FrameSize wholeSize(int64_t w, int64_t h, int64_t frames) {
  FrameSize s{w, h};
  for (int64_t i = 0; i < frames; ++i) {
    const double angle = (static_cast<double>(i) * 360.0) / static_cast<double>(frames);
    const TurnedFrame t = turnedFrame(w, h, angle);
    s.width = std::max(s.width, t.width);
    s.height = std::max(s.height, t.height);
  }
  return s;
}

// The sizes one page is measured with: a cell's pitch (its frame, its ring
// and the padding after it), the padding, and the longest side allowed.
struct Pitch {
  int64_t cellW = 0;
  int64_t cellH = 0;
  int64_t padding = 0;
  int64_t limit = 0;      // the longest side: MaxSide, or PNG's last value
  bool pngLimit = false;  // whether the limit is PNG's

  // How a side over the limit is said.
  std::string beyond() const {
    return pngLimit ? std::string("PNG's sides end at 4294967295")
                    : "more than --max-side " + str(limit);
  }

  int64_t width(int64_t columns) const { return padding + columns * cellW; }
  int64_t height(int64_t rows) const { return padding + rows * cellH; }
  int64_t maxColumns() const { return (limit - padding) / cellW; }
  int64_t maxRows() const { return (limit - padding) / cellH; }
};

int64_t ceilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

// Whether page a (wa x ha) is more nearly square than page b.
bool squarer(int64_t wa, int64_t ha, int64_t wb, int64_t hb) {
  // max(wa, ha) / min(wa, ha) < max(wb, hb) / min(wb, hb), multiplied out;
  // the sides are below 2^32, so the products fit.
  const __int128 lhs = static_cast<__int128>(std::max(wa, ha)) * std::min(wb, hb);
  const __int128 rhs = static_cast<__int128>(std::max(wb, hb)) * std::min(wa, ha);
  if (lhs != rhs) {
    return lhs < rhs;
  }
  return static_cast<__int128>(wa) * ha < static_cast<__int128>(wb) * hb;
}

// The columns and rows of a page.
struct Fit {
  int64_t columns = 0;
  int64_t rows = 0;
};

// The most nearly square shape for m frames on one page within the limit;
// columns 0 when they do not fit one page.
Fit squarest(int64_t m, const Pitch& pitch) {
  Fit best;
  const int64_t most = std::min(m, pitch.maxColumns());
  for (int64_t c = 1; c <= most; ++c) {
    const int64_t r = ceilDiv(m, c);
    if (r > pitch.maxRows()) {
      continue;
    }
    if (best.columns == 0 || squarer(pitch.width(c), pitch.height(r), pitch.width(best.columns),
                                     pitch.height(best.rows))) {
      best = {c, r};
    }
  }
  return best;
}

// The page's pitch, or the refusal of a frame that cannot fit on a page.
Result<Pitch> makePitch(FrameSize frame, const LayoutOptions& o) {
  const std::optional<int64_t> maxSide =
      o.MaxSide ? o.MaxSide
                : (o.Grid || o.Columns ? std::optional<int64_t>(kGridMaxSide) : std::nullopt);
  const int64_t limit = std::min(maxSide.value_or(kPNGSideLimit - 1), kPNGSideLimit - 1);
  // Sides of a one-frame page, in 128 bits: padding and extrusion are the
  // caller's numbers.
  const __int128 ring = static_cast<__int128>(2) * o.Extrude;
  const __int128 oneW = frame.width + ring + 2 * static_cast<__int128>(o.Padding);
  const __int128 oneH = frame.height + ring + 2 * static_cast<__int128>(o.Padding);
  if (oneW > limit || oneH > limit) {
    const auto side = [](__int128 v) {
      return v < kPNGSideLimit ? str(static_cast<int64_t>(v)) : std::string("over 4294967295");
    };
    const Pitch over{0, 0, 0, limit, !maxSide || *maxSide != limit};
    return tooLarge("velkori: one frame needs " + side(oneW) + "x" + side(oneH) +
                    " pixels with its padding and extrusion, " + over.beyond());
  }
  return Pitch{static_cast<int64_t>(oneW) - o.Padding, static_cast<int64_t>(oneH) - o.Padding,
               o.Padding, limit, !maxSide || *maxSide != limit};
}

}  // namespace

Result<Layout> MakeLayout(int64_t w, int64_t h, int64_t frames, const LayoutOptions& options) {
  Layout layout;
  layout.options_ = options;
  layout.frames_ = frames;
  layout.texW_ = w;
  layout.texH_ = h;
  layout.frameW_ = w;
  layout.frameH_ = h;
  if (options == LayoutOptions{}) {
    const Result<raster::Rectangle> bounds = stripBounds(w, h, frames);
    if (!bounds) {
      return bounds.error();
    }
    const int64_t held = std::max<int64_t>(frames, 0);
    layout.strip_ = true;
    layout.stripBounds_ = bounds.value();
    layout.pageCount_ = 1;
    layout.perPage_ = held;
    layout.full_ = layout.last_ = {1, held};
    return layout;
  }
  if (Result<void> ok = checkOptions(frames, options); !ok) {
    return ok.error();
  }
  const FrameSize frame = options.Whole ? wholeSize(w, h, frames) : FrameSize{w, h};
  layout.frameW_ = frame.width;
  layout.frameH_ = frame.height;
  const Result<Pitch> made = makePitch(frame, options);
  if (!made) {
    return made.error();
  }
  const Pitch& pitch = made.value();
  Fit full;
  if (options.Columns) {
    const int64_t columns = std::min(*options.Columns, frames);
    if (columns > pitch.maxColumns()) {
      const __int128 wide = pitch.padding + static_cast<__int128>(columns) * pitch.cellW;
      return tooLarge("velkori: " + str(columns) + " columns make pages " +
                      (wide < kPNGSideLimit ? str(static_cast<int64_t>(wide))
                                            : std::string("over 4294967295")) +
                      " pixels wide, " + pitch.beyond());
    }
    full = {columns, std::min(ceilDiv(frames, columns), pitch.maxRows())};
  } else if (options.Grid) {
    full = squarest(frames, pitch);
    if (full.columns == 0) {
      full = {pitch.maxColumns(), pitch.maxRows()};
    }
  } else {
    full = {1, std::min(frames, pitch.maxRows())};
  }
  layout.perPage_ = full.columns * full.rows;
  layout.pageCount_ = ceilDiv(frames, layout.perPage_);
  const int64_t rest = frames - (layout.pageCount_ - 1) * layout.perPage_;
  Fit last = options.Grid ? squarest(rest, pitch) : Fit{};
  if (!options.Grid) {
    last.columns = std::min(full.columns, rest);
    last.rows = ceilDiv(rest, last.columns);
  }
  layout.full_ = {full.columns, full.rows};
  layout.last_ = {last.columns, last.rows};
  return layout;
}

Page Layout::PageAt(int64_t k) const {
  const bool last = k == pageCount_ - 1;
  const Shape shape = last ? last_ : full_;
  Page page;
  page.Columns = shape.columns;
  page.Rows = shape.rows;
  page.FirstFrame = k * perPage_;
  page.Frames = last ? std::max<int64_t>(frames_, 0) - page.FirstFrame : perPage_;
  if (strip_) {
    page.Bounds = stripBounds_;
    return page;
  }
  const int64_t p = options_.Padding;
  const int64_t e = options_.Extrude;
  page.Bounds = raster::Rect(0, 0, p + shape.columns * (frameW_ + 2 * e + p),
                             p + shape.rows * (frameH_ + 2 * e + p));
  return page;
}

Cell Layout::CellOf(int64_t i) const {
  const int64_t k = std::min(i / perPage_, pageCount_ - 1);
  const Shape shape = k == pageCount_ - 1 ? last_ : full_;
  const int64_t j = i - k * perPage_;
  const int64_t p = options_.Padding;
  const int64_t e = options_.Extrude;
  const int64_t x = p + (j % shape.columns) * (frameW_ + 2 * e + p) + e;
  const int64_t y = p + (j / shape.columns) * (frameH_ + 2 * e + p) + e;
  Cell cell{k, raster::Rect(x, y, x + frameW_, y + frameH_), raster::Point{}};
  if (options_.Whole) {
    // The turned frame sits with its pivot on the rectangle's centre, to
    // the nearest pixel (halves go right and down), and never outside.
    const TurnedFrame t = turnedFrame(texW_, texH_, Angle(i));
    const auto place = [](int64_t common, int64_t own, double pivot2) {
      const auto at =
          static_cast<int64_t>(std::floor(((static_cast<double>(common) - pivot2) / 2.0) + 0.5));
      return std::clamp<int64_t>(at, 0, common - own);
    };
    cell.FramePoint = {-place(frameW_, t.width, t.pivotX2), -place(frameH_, t.height, t.pivotY2)};
  }
  return cell;
}

double Layout::Angle(int64_t i) const {
  return (static_cast<double>(i) * 360.0) / static_cast<double>(frames_);
}

transform::RotationOptions Layout::Rotation() const {
  if (options_.Whole) {
    return transform::RotationOptions{true, std::nullopt};
  }
  return transform::RotationOptions{false, raster::Point{texW_ / 2, texH_ / 2}};
}

int64_t Layout::RowsFinalAfter(int64_t i) const {
  const int64_t k = std::min(i / perPage_, pageCount_ - 1);
  const Page page = PageAt(k);
  const int64_t j = i - page.FirstFrame;
  if ((j + 1) % page.Columns != 0 && j + 1 != page.Frames) {
    return 0;
  }
  const int64_t p = options_.Padding;
  return p + (j / page.Columns + 1) * (frameH_ + 2 * options_.Extrude + p);
}

}  // namespace velkori::sheet

// The copy of one turned frame into its cell: converted to straight alpha
// into the frame's rectangle, then its edge pixels repeated outward over the
// extruded ring, as atlas packers do so that bilinear sampling at a frame's
// edge never reaches a neighbour.
#include <algorithm>
#include <cstring>

#include "sheet/sheet.h"

namespace velkori::sheet {
namespace {

// Repeats the edge of r (inside the sheet) e pixels outward on every side:
// each row's first and last pixel to its left and right, then the first and
// last of the widened rows upward and downward, so corners take the corner
// pixel. Only the part `drawn` of r was written; the rest of r and the ring
// are still transparent black as the page was made, and stay so untouched:
// reading a page that was never written maps the system's zero page, and
// writing it afterwards costs a copy and a flush of every processor's view
// of it.
void extrude(raster::StraightImage& sheet, const raster::Rectangle& r,
             const raster::Rectangle& drawn, int64_t e) {
  uint8_t* const base = sheet.pixels.Data();
  const bool left = drawn.min.x == r.min.x;
  const bool right = drawn.max.x == r.max.x;
  for (int64_t y = drawn.min.y; y < drawn.max.y; ++y) {
    uint8_t* const first = base + sheet.Offset(r.min.x, y);
    uint8_t* const last = base + sheet.Offset(r.max.x - 1, y);
    for (int64_t k = 1; k <= e; ++k) {
      if (left) {
        std::memcpy(first - 4 * k, first, 4);
      }
      if (right) {
        std::memcpy(last + 4 * k, last, 4);
      }
    }
  }
  // The written part of the first and last rows, with the ring beside it.
  const int64_t x0 = left ? r.min.x - e : drawn.min.x;
  const int64_t x1 = right ? r.max.x + e : drawn.max.x;
  const auto rowBytes = static_cast<size_t>((x1 - x0) * 4);
  for (int64_t k = 1; k <= e; ++k) {
    if (drawn.min.y == r.min.y) {
      std::memcpy(base + sheet.Offset(x0, r.min.y - k), base + sheet.Offset(x0, r.min.y), rowBytes);
    }
    if (drawn.max.y == r.max.y) {
      std::memcpy(base + sheet.Offset(x0, r.max.y - 1 + k), base + sheet.Offset(x0, r.max.y - 1),
                  rowBytes);
    }
  }
}

}  // namespace

void PlaceFrameRows(const Layout& layout, int64_t i, const raster::PremulImage& frame, int64_t top,
                    int64_t bottom, raster::StraightImage& sheet) {
  const Cell cell = layout.CellOf(i);
  const raster::Rectangle& r = cell.Frame;
  const raster::Rectangle rows =
      raster::Rect(r.min.x, std::max(top, r.min.y), r.max.x, std::clamp(bottom, r.min.y, r.max.y));
  // The frame placed with FramePoint on the rectangle's corner.
  const raster::Point shift{r.min.x - cell.FramePoint.x, r.min.y - cell.FramePoint.y};
  const raster::Point atRows{rows.min.x - shift.x, rows.min.y - shift.y};
  raster::CopyFrame(sheet, rows, frame, atRows);
  // What CopyFrame wrote: the placed frame within those rows.
  const raster::Rectangle placed{{frame.bounds.min.x + shift.x, frame.bounds.min.y + shift.y},
                                 {frame.bounds.max.x + shift.x, frame.bounds.max.y + shift.y}};
  const raster::Rectangle drawn = rows.Intersect(placed);
  if (layout.Extrude() > 0 && !drawn.Empty()) {
    extrude(sheet, r, drawn, layout.Extrude());
  }
}

void PlaceFrame(const Layout& layout, int64_t i, const raster::PremulImage& frame,
                raster::StraightImage& sheet) {
  const Cell cell = layout.CellOf(i);
  PlaceFrameRows(layout, i, frame, cell.Frame.min.y, cell.Frame.max.y, sheet);
}

}  // namespace velkori::sheet

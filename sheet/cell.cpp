// The copy of one turned frame into its cell: converted to straight alpha
// into the frame's rectangle, then its edge pixels repeated outward over the
// extruded ring, as atlas packers do so that bilinear sampling at a frame's
// edge never reaches a neighbour.
#include <cstring>

#include "sheet/sheet.h"

namespace velkori::sheet {
namespace {

// Repeats the edge of r (inside the sheet) e pixels outward on every side:
// each row's first and last pixel to its left and right, then the first and
// last of the widened rows upward and downward, so corners take the corner
// pixel.
void extrude(raster::StraightImage& sheet, const raster::Rectangle& r, int64_t e) {
  uint8_t* const base = sheet.pixels.Data();
  for (int64_t y = r.min.y; y < r.max.y; ++y) {
    uint8_t* const first = base + sheet.Offset(r.min.x, y);
    uint8_t* const last = base + sheet.Offset(r.max.x - 1, y);
    for (int64_t k = 1; k <= e; ++k) {
      std::memcpy(first - 4 * k, first, 4);
      std::memcpy(last + 4 * k, last, 4);
    }
  }
  const auto rowBytes = static_cast<size_t>((r.Width() + 2 * e) * 4);
  const uint8_t* const top = base + sheet.Offset(r.min.x - e, r.min.y);
  const uint8_t* const bottom = base + sheet.Offset(r.min.x - e, r.max.y - 1);
  for (int64_t k = 1; k <= e; ++k) {
    std::memcpy(base + sheet.Offset(r.min.x - e, r.min.y - k), top, rowBytes);
    std::memcpy(base + sheet.Offset(r.min.x - e, r.max.y - 1 + k), bottom, rowBytes);
  }
}

}  // namespace

void PlaceFrame(const Layout& layout, int64_t i, const raster::PremulImage& frame,
                raster::StraightImage& sheet) {
  const Cell cell = layout.CellOf(i);
  raster::CopyFrame(sheet, cell.Frame, frame, cell.FramePoint);
  if (layout.Extrude() > 0 && !cell.Frame.Empty()) {
    extrude(sheet, cell.Frame, layout.Extrude());
  }
}

}  // namespace velkori::sheet

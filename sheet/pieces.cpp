// The pieces of work a page is rendered in, and the rows they complete.
#include "sheet/pieces.h"

#include <algorithm>

namespace velkori::sheet {

int64_t BandRows(const Layout& layout) {
  // The floor of 1 keeps the division below from dividing by zero; a 10000-pixel-wide frame gives
  // 524288 / 40000 = 13, raised to 16.
  const int64_t rowBytes = std::max<int64_t>(layout.FrameWidth(), 1) * 4;
  return std::max(kMinBandRows, kBandBytes / rowBytes);
}

int64_t Bands(const Layout& layout, int64_t bandRows) {
  return std::max<int64_t>((layout.FrameHeight() + bandRows - 1) / bandRows, 1);
}

Piece Pieces::Next() {
  const Piece q{page_.FirstFrame + row_ * page_.Columns + column_, band_};
  // The column advances first, then the band, then the row, so a band is finished across all cells
  // before the next starts.
  if (++column_ == framesInRow()) {
    column_ = 0;
    if (++band_ == bands_) {
      band_ = 0;
      ++row_;
    }
  }
  return q;
}

int64_t RowsComplete(const Layout& layout, const Page& p, int64_t bandRows, int64_t row,
                     int64_t band) {
  const int64_t first = p.FirstFrame + row * p.Columns;
  if (first >= p.FirstFrame + p.Frames) {
    return layout.RowsFinalAfter(p.FirstFrame + p.Frames - 1);
  }
  if (band > 0) {
    // Frame.min.y already counts the padding and ring above: at 3, two bands of 16 complete 35
    // rows.
    return layout.CellOf(first).Frame.min.y + band * bandRows;
  }
  // Frame first - 1 ends the row above, so RowsFinalAfter gives a real count, not its mid-row 0.
  return row > 0 ? layout.RowsFinalAfter(first - 1) : 0;
}

}  // namespace velkori::sheet

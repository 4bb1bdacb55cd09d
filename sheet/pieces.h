// Internal header of the sheet package (and its tests): the pieces of work
// a page is rendered in, and the rows of the page that the pieces done so
// far complete.
#pragma once

#include <algorithm>
#include <cstdint>

#include "sheet/sheet.h"

namespace velkori::sheet {

// The rows of one frame's rectangle that one call renders: about
// kBandBytes of frame, never fewer than kMinBandRows rows, since each band
// also maps the few rows under the shrink's windows at its edges.
inline constexpr int64_t kBandBytes = int64_t{512} * 1024;
inline constexpr int64_t kMinBandRows = 16;

int64_t BandRows(const Layout& layout);
// The bands of a frame's rectangle, at least 1.
int64_t Bands(const Layout& layout, int64_t bandRows);

// Band `band` (of bandRows rows) of frame `frame`.
struct Piece {
  int64_t frame = 0;
  int64_t band = 0;
};

// Walks the pieces of one page in order: every band of the first row of
// cells (each band across all its frames), then of the next.
class Pieces {
 public:
  Pieces(const Page& page, int64_t bands) : page_(page), bands_(bands) {}

  bool Done() const { return row_ * page_.Columns >= page_.Frames; }
  Piece Next();
  // The row of cells and the band that the next piece begins: every band
  // before it in that row, and every row of cells above, is done.
  int64_t Row() const { return row_; }
  int64_t Band() const { return band_; }

 private:
  int64_t framesInRow() const {
    return std::min(page_.Columns, page_.Frames - row_ * page_.Columns);
  }

  Page page_;
  int64_t bands_;
  int64_t row_ = 0;
  int64_t band_ = 0;
  int64_t column_ = 0;
};

// The rows [0, n) of page p that no piece writes once every piece before
// band `band` of row of cells `row` is done (row past the last: all of
// them): a band's piece writes its rows and the ring beside them, the first
// band the ring above, the last the ring below.
int64_t RowsComplete(const Layout& layout, const Page& p, int64_t bandRows, int64_t row,
                     int64_t band);

}  // namespace velkori::sheet

// The rows that RenderPage hands to the encoder as final while pieces are
// still being drawn: at every point of a page's pieces, no piece still to
// come writes a row above those declared complete (its band, the ring
// beside it, the ring above a first band and below a last), the figure
// never falls, and after the last piece it is the whole page.
#include "sheet/pieces.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "sheet/sheet.h"

namespace velkori::sheet {
namespace {

struct PiecesCase {
  const char* name;
  int64_t w;
  int64_t h;
  int64_t frames;
  LayoutOptions options;
  int64_t minBands;   // the bands a frame's rectangle must at least have
  int64_t pages = 1;  // the pages the layout must at least have
};

void PrintTo(const PiecesCase& c, std::ostream* os) { *os << c.name; }

// The first and one past the last page row that a piece writes.
struct Written {
  int64_t top;
  int64_t bottom;
};

Written writtenBy(const Layout& layout, const Piece& q, int64_t bandRows) {
  const raster::Rectangle r = layout.CellOf(q.frame).Frame;
  const int64_t top = r.min.y + q.band * bandRows;
  const int64_t bottom = std::min(r.max.y, top + bandRows);
  return {q.band == 0 ? top - layout.Extrude() : top,
          bottom == r.max.y ? bottom + layout.Extrude() : bottom};
}

class PagePieces : public ::testing::TestWithParam<PiecesCase> {};

TEST_P(PagePieces, RowsDeclaredCompleteAreNeverWrittenAgain) {
  const PiecesCase& c = GetParam();
  const raster::Result<Layout> made = MakeLayout(c.w, c.h, c.frames, c.options);
  ASSERT_TRUE(made) << made.error();
  const Layout& layout = made.value();
  ASSERT_GE(layout.PageCount(), c.pages);
  const int64_t bandRows = BandRows(layout);
  const int64_t bands = Bands(layout, bandRows);
  ASSERT_GE(bands, c.minBands);
  for (int64_t k = 0; k < layout.PageCount(); ++k) {
    const Page p = layout.PageAt(k);
    // Every piece in order, with the rows declared complete before it.
    std::vector<Written> written;
    std::vector<int64_t> complete;
    Pieces pieces(p, bands);
    while (!pieces.Done()) {
      complete.push_back(RowsComplete(layout, p, bandRows, pieces.Row(), pieces.Band()));
      written.push_back(writtenBy(layout, pieces.Next(), bandRows));
    }
    ASSERT_EQ(static_cast<int64_t>(written.size()), p.Frames * bands);
    int64_t firstWritten = std::numeric_limits<int64_t>::max();  // by pieces i and later
    for (size_t i = written.size(); i-- > 0;) {
      firstWritten = std::min(firstWritten, written[i].top);
      ASSERT_LE(complete[i], firstWritten) << "page " << k << ", before piece " << i;
      if (i > 0) {
        ASSERT_LE(complete[i - 1], complete[i]) << "page " << k << ", piece " << i;
      }
    }
    EXPECT_EQ(RowsComplete(layout, p, bandRows, pieces.Row(), pieces.Band()), p.Bounds.max.y)
        << "page " << k;
  }
}

LayoutOptions grid(bool whole, int64_t padding, int64_t extrude) {
  LayoutOptions o;
  o.Columns = 3;
  o.Whole = whole;
  o.Padding = padding;
  o.Extrude = extrude;
  return o;
}

LayoutOptions paged() {
  LayoutOptions o;
  o.Grid = true;
  o.Whole = true;
  o.Padding = 1;
  o.Extrude = 2;
  o.MaxSide = 1400;
  return o;
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, PagePieces,
    ::testing::Values(PiecesCase{"StripOfBands", 1024, 300, 5, {}, 3},
                      PiecesCase{"StripOfWholeFrames", 64, 48, 9, {}, 1},
                      PiecesCase{"GridWholePaddedExtruded", 600, 260, 7, grid(true, 2, 1), 3},
                      PiecesCase{"GridExtrudedNoPadding", 700, 200, 8, grid(false, 0, 3), 1},
                      PiecesCase{"GridOfSmallFrames", 40, 30, 10, grid(true, 2, 1), 1},
                      PiecesCase{"Pages", 500, 300, 11, paged(), 2, 3}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velkori::sheet

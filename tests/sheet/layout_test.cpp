// Layout geometry: page sizes, frame rectangles and pages for a table of
// layouts, and the one-line refusals of layouts that cannot be had.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/error_kinds.h"
#include "sheet/sheet.h"

namespace velkori::sheet {
namespace {

using raster::ErrorKind;

// Runs MakeLayout over tables of frame sizes, counts and options. Accepted layouts are checked
// twice, once against written-out page sizes and sample cells and once against geometric rules
// computed from the layout itself, so a new row in the table gets both checks. Refused layouts are
// compared by error kind and full message. Separate tests cover strips of no or negative frames,
// the rows that are final after each frame, and the default side limit.
struct PageSize {
  int64_t w = 0;
  int64_t h = 0;
  int64_t frames = 0;
};

// A frame and where the layout puts it: page, x, y of its rectangle.
struct Placed {
  int64_t frame = 0;
  int64_t page = 0;
  int64_t x = 0;
  int64_t y = 0;
};

// One accepted layout. pages must list each page in order, since its length is compared with
// PageCount(), while cells is only a sample of frames worth checking. The name becomes part of the
// gtest name, so it has to be unique and made of letters and digits.
struct LayoutCase {
  std::string name;
  int64_t w = 0;
  int64_t h = 0;
  int64_t frames = 0;
  LayoutOptions options;
  std::vector<PageSize> pages;
  std::vector<Placed> cells;
};

LayoutOptions columns(int64_t n, int64_t padding = 0, int64_t extrude = 0) {
  LayoutOptions o;
  o.Columns = n;
  o.Padding = padding;
  o.Extrude = extrude;
  return o;
}

// Without an argument MaxSide stays unset, which is not the same as unlimited: MakeLayout then
// applies its own limit of 16384 to a grid.
LayoutOptions grid(std::optional<int64_t> maxSide = std::nullopt) {
  LayoutOptions o;
  o.Grid = true;
  o.MaxSide = maxSide;
  return o;
}

// Neither Grid nor Columns is set, so this limits a strip, one frame per row, and splits it into
// pages by height.
LayoutOptions maxSide(int64_t side) {
  LayoutOptions o;
  o.MaxSide = side;
  return o;
}

LayoutOptions padded(int64_t padding, int64_t extrude) {
  LayoutOptions o;
  o.Padding = padding;
  o.Extrude = extrude;
  return o;
}

class LayoutTable : public testing::TestWithParam<LayoutCase> {};

TEST_P(LayoutTable, PagesAndCells) {
  const LayoutCase& c = GetParam();
  const raster::Result<Layout> made = MakeLayout(c.w, c.h, c.frames, c.options);
  // Fatal, because value() below is only meaningful for a layout that was made.
  ASSERT_TRUE(made) << made.error().text;
  const Layout& layout = made.value();
  ASSERT_EQ(layout.PageCount(), static_cast<int64_t>(c.pages.size()));
  // Running total of the frames on earlier pages. It shows that each page starts where the one
  // before it ended, and after the loop that no frame was dropped or counted twice.
  int64_t first = 0;
  for (size_t k = 0; k < c.pages.size(); ++k) {
    const Page page = layout.PageAt(static_cast<int64_t>(k));
    EXPECT_EQ(page.Bounds, raster::Rect(0, 0, c.pages[k].w, c.pages[k].h)) << "page " << k;
    EXPECT_EQ(page.Frames, c.pages[k].frames) << "page " << k;
    EXPECT_EQ(page.FirstFrame, first) << "page " << k;
    first += page.Frames;
  }
  EXPECT_EQ(first, c.frames);
  for (const Placed& p : c.cells) {
    const Cell cell = layout.CellOf(p.frame);
    EXPECT_EQ(cell.Page, p.page) << "frame " << p.frame;
    // The cell's rectangle covers the frame's own pixels only; extrusion and padding lie outside
    // it. In ColumnsPaddedExtruded frame 0 is therefore at (2, 2), one pixel of padding and one of
    // extrusion in from the corner.
    EXPECT_EQ(cell.Frame, raster::Rect(p.x, p.y, p.x + c.w, p.y + c.h)) << "frame " << p.frame;
    EXPECT_EQ(cell.FramePoint, raster::Point{}) << "frame " << p.frame;
  }
}

// Every frame's rectangle, with its ring, lies inside its page and apart
// from every other frame's, with at least the padding between them.
TEST_P(LayoutTable, CellsAreDisjointAndPadded) {
  const LayoutCase& c = GetParam();
  const Layout layout = MakeLayout(c.w, c.h, c.frames, c.options).value();
  const int64_t e = layout.Extrude();
  const int64_t p = layout.Padding();
  std::vector<raster::Rectangle> rings;
  for (int64_t i = 0; i < c.frames; ++i) {
    const Cell cell = layout.CellOf(i);
    // The frame grown by the extrusion on each side, which is the area it really occupies on the
    // page.
    const raster::Rectangle ring{{cell.Frame.min.x - e, cell.Frame.min.y - e},
                                 {cell.Frame.max.x + e, cell.Frame.max.y + e}};
    const raster::Rectangle page = layout.PageAt(cell.Page).Bounds;
    EXPECT_GE(ring.min.x, p) << "frame " << i;
    EXPECT_GE(ring.min.y, p) << "frame " << i;
    EXPECT_LE(ring.max.x, page.max.x - p) << "frame " << i;
    EXPECT_LE(ring.max.y, page.max.y - p) << "frame " << i;
    for (int64_t j = 0; j < i; ++j) {
      // Each page has its own coordinates starting at (0, 0), so frames on different pages may
      // share the same rectangle.
      if (layout.CellOf(j).Page != cell.Page) {
        continue;
      }
      const raster::Rectangle other = rings[static_cast<size_t>(j)];
      // Growing one ring by the padding turns the question of the gap into one of overlap.
      // Rectangles exclude their max edge, so a gap of exactly the padding passes: in
      // ColumnsPaddedExtruded frame 0's ring spans x 1 to 7 and grows to 0 to 8, and frame 1's
      // ring starts at 8.
      const raster::Rectangle grown{{other.min.x - p, other.min.y - p},
                                    {other.max.x + p, other.max.y + p}};
      EXPECT_TRUE(grown.Intersect(ring).Empty()) << "frames " << j << " and " << i;
    }
    // Pushed for each frame whatever its page, so that rings[j] stays the ring of frame j.
    rings.push_back(ring);
  }
}

// A page side is padding + n * (frame + 2 * extrusion + padding). StripPadded, with padding 2 and
// extrusion 1, is 2 + 8 = 10 wide and 2 + 3 * 7 = 23 tall, and its frame 2 is at y = 3 + 2 * 7 =
// 17. Columns beyond the number of frames add no width: three columns for two frames of 10 give a
// page of 20.
INSTANTIATE_TEST_SUITE_P(
    Layouts, LayoutTable,
    testing::Values(
        LayoutCase{"Strip", 4, 3, 5, {}, {{4, 15, 5}}, {{0, 0, 0, 0}, {4, 0, 0, 12}}},
        LayoutCase{"StripOfOne", 4, 3, 1, {}, {{4, 3, 1}}, {{0, 0, 0, 0}}},
        LayoutCase{"StripPadded",
                   4,
                   3,
                   3,
                   padded(2, 1),
                   {{2 + 8, 2 + 3 * 7, 3}},
                   {{0, 0, 3, 3}, {2, 0, 3, 17}}},
        // cells of 4 + 2 + 1 by 3 + 2 + 1
        LayoutCase{"ColumnsPaddedExtruded",
                   4,
                   3,
                   5,
                   columns(2, 1, 1),
                   {{15, 19, 5}},
                   {{0, 0, 2, 2}, {1, 0, 9, 2}, {3, 0, 9, 8}, {4, 0, 2, 14}}},
        LayoutCase{"ColumnsMoreThanFrames", 10, 10, 2, columns(3), {{20, 10, 2}}, {{1, 0, 10, 0}}},
        LayoutCase{"GridSquare", 10, 10, 16, grid(), {{40, 40, 16}}, {{5, 0, 10, 10}}},
        LayoutCase{"GridSeven", 10, 10, 7, grid(), {{30, 30, 7}}, {{6, 0, 0, 20}}},
        // 1 x 2 and 2 x 1 are as square: the fewer columns win
        LayoutCase{"GridTwo", 10, 10, 2, grid(), {{10, 20, 2}}, {{1, 0, 0, 10}}},
        LayoutCase{"GridWideFrames", 30, 10, 3, grid(), {{30, 30, 3}}, {{2, 0, 0, 20}}},
        LayoutCase{"GridTallFrames", 10, 30, 3, grid(), {{30, 30, 3}}, {{2, 0, 20, 0}}},
        LayoutCase{"StripPaged",
                   10,
                   10,
                   7,
                   maxSide(30),
                   {{10, 30, 3}, {10, 30, 3}, {10, 10, 1}},
                   {{2, 0, 0, 20}, {4, 1, 0, 10}, {6, 2, 0, 0}}},
        // full pages of 3 x 3; the last page's two frames laid out again
        LayoutCase{"GridPaged",
                   10,
                   10,
                   20,
                   grid(30),
                   {{30, 30, 9}, {30, 30, 9}, {10, 20, 2}},
                   {{8, 0, 20, 20}, {9, 1, 0, 0}, {19, 2, 0, 10}}},
        LayoutCase{"ColumnsPaged",
                   10,
                   10,
                   7,
                   [] {
                     // A limit of 25 leaves room for two rows of 10, so a page takes 2 * 2 = 4
                     // frames and the seven split into 4 and 3.
                     LayoutOptions o = columns(2);
                     o.MaxSide = 25;
                     return o;
                   }(),
                   {{20, 20, 4}, {20, 20, 3}},
                   {{3, 0, 10, 10}, {6, 1, 0, 10}}},
        // exactly one frame fits the limit
        LayoutCase{"OneFramePerPage",
                   5,
                   5,
                   3,
                   grid(5),
                   {{5, 5, 1}, {5, 5, 1}, {5, 5, 1}},
                   {{2, 2, 0, 0}}}),
    [](const testing::TestParamInfo<LayoutCase>& info) { return info.param.name; });

// A strip accepts counts that a grid refuses, as the NoFrames refusal shows. There is still one
// page, holding zero frames. For -2 frames of height 8 it spans y from -16 to 0, above the origin.
TEST(Layout, StripOfNoFramesAndOfANegativeCount) {
  const Layout none = MakeLayout(32, 8, 0).value();
  EXPECT_EQ(none.PageAt(0).Bounds, raster::Rect(0, 0, 32, 0));
  EXPECT_EQ(none.PageAt(0).Frames, 0);
  // rows h * frames ... 0, as the tool's sheet has always been
  const Layout negative = MakeLayout(32, 8, -2).value();
  EXPECT_EQ(negative.PageAt(0).Bounds, raster::Rect(0, -16, 32, 0));
  EXPECT_EQ(negative.PageAt(0).Frames, 0);
}

// Which rows of a page are final after each frame: the bottom of a row of
// cells once it is complete, the whole page after its last frame.
TEST(Layout, RowsFinalAfterEachFrame) {
  const Layout layout = MakeLayout(4, 3, 5, columns(2, 1, 1)).value();
  // Cells are 6 tall below a top padding of 1, so the first row of cells ends at 7 and the second
  // at 13. A frame that does not complete its row gives 0, not the earlier value, so the results
  // do not rise steadily: frame 2 gives 0 after frame 1 gave 7. Frame 4 is alone in its row but is
  // the last, so it gives the page height, 19.
  const std::vector<int64_t> expected = {0, 7, 0, 13, 19};
  for (int64_t i = 0; i < 5; ++i) {
    EXPECT_EQ(layout.RowsFinalAfter(i), expected[static_cast<size_t>(i)]) << "frame " << i;
  }
  // In a strip each frame is a complete row, so rows become final after each one, 3 at a time.
  const Layout strip = MakeLayout(4, 3, 3).value();
  EXPECT_EQ(strip.RowsFinalAfter(0), 3);
  EXPECT_EQ(strip.RowsFinalAfter(2), 9);
}

// 16384 / 1024 = 16 frames fit along a side, so a full page takes 256 and 300 frames leave 44,
// which need a 7 x 7 grid of 49 cells.
TEST(Layout, GridTakesItsDefaultLongestSide) {
  // 64 frames of 1024 x 1024 fit one page of 8 x 8 under 16384
  const Layout fits = MakeLayout(1024, 1024, 64, grid()).value();
  EXPECT_EQ(fits.PageCount(), 1);
  EXPECT_EQ(fits.PageAt(0).Bounds, raster::Rect(0, 0, 8192, 8192));
  // 300 do not: a full page of 16 x 16, the other 44 on 7 x 7
  const Layout paged = MakeLayout(1024, 1024, 300, grid()).value();
  EXPECT_EQ(paged.PageCount(), 2);
  EXPECT_EQ(paged.PageAt(0).Bounds, raster::Rect(0, 0, 16384, 16384));
  EXPECT_EQ(paged.PageAt(1).Bounds, raster::Rect(0, 0, 7168, 7168));
  // without the default limit: 17 x 18 and 18 x 17 are as square and as
  // large, and the fewer columns win
  const Layout one = MakeLayout(1024, 1024, 300, grid(int64_t{1} << 20)).value();
  EXPECT_EQ(one.PageCount(), 1);
  EXPECT_EQ(one.PageAt(0).Bounds, raster::Rect(0, 0, 17408, 18432));
}

// One refused layout. In these rows Internal goes with options or frame counts that are out of
// range or contradict each other, and TooLarge with sizes that exceed a limit.
struct RefusalCase {
  std::string name;
  int64_t w = 0;
  int64_t h = 0;
  int64_t frames = 0;
  LayoutOptions options;
  ErrorKind kind = ErrorKind::Internal;
  std::string text;
};

class LayoutRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(LayoutRefusal, OneLineWithItsKind) {
  const RefusalCase& c = GetParam();
  const raster::Result<Layout> made = MakeLayout(c.w, c.h, c.frames, c.options);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind, c.kind);
  // The whole message is compared, so a change of wording in MakeLayout has to be made here too.
  EXPECT_EQ(made.error().text, c.text);
}

// Doubling this for the two sides of a frame gives 2^63, one more than int64_t can hold. With a
// frame of 10 the refusal must still print the true sum, 9223372036854775818.
constexpr int64_t kHuge = int64_t{1} << 62;

// Which check answers first matters. An unpadded strip of 2^32 frames is refused for its height,
// one past PNG's 4294967295, and not for exceeding the 1048576 frames that a grid may have.
// PaddedStripBeyondPNG is 1 + 1000000 * 5001 = 5001000001 pixels tall.
INSTANTIATE_TEST_SUITE_P(
    Refusals, LayoutRefusal,
    testing::Values(
        RefusalCase{"MaxSideBelowOneFrame", 10, 10, 4, maxSide(9), ErrorKind::TooLarge,
                    "velkori: one frame needs 10x10 pixels with its padding and extrusion, more "
                    "than --max-side 9"},
        RefusalCase{"MaxSideBelowOnePaddedFrame", 10, 8, 4,
                    [] {
                      // The frame needs 10 + 2 + 2 = 14 by 8 + 2 + 2 = 12, so a limit of 13 is
                      // exceeded by the width alone, and only once padding and extrusion are
                      // counted.
                      LayoutOptions o = grid(13);
                      o.Padding = 1;
                      o.Extrude = 1;
                      return o;
                    }(),
                    ErrorKind::TooLarge,
                    "velkori: one frame needs 14x12 pixels with its padding and extrusion, more "
                    "than --max-side 13"},
        RefusalCase{"ColumnsZero", 10, 10, 4, columns(0), ErrorKind::Internal,
                    "velkori: --columns needs a whole number from 1 on, not 0"},
        RefusalCase{"MaxSideZero", 10, 10, 4, maxSide(0), ErrorKind::Internal,
                    "velkori: --max-side needs a whole number from 1 on, not 0"},
        RefusalCase{"NegativePadding", 10, 10, 4, padded(-1, 0), ErrorKind::Internal,
                    "velkori: --padding needs a whole number from 0 on, not -1"},
        RefusalCase{"NegativeExtrude", 10, 10, 4, padded(0, -3), ErrorKind::Internal,
                    "velkori: --extrude needs a whole number from 0 on, not -3"},
        RefusalCase{"GridAndColumns", 10, 10, 4,
                    [] {
                      LayoutOptions o = grid();
                      o.Columns = 2;
                      return o;
                    }(),
                    ErrorKind::Internal,
                    "velkori: --grid chooses the columns itself: give --grid or --columns, not "
                    "both"},
        RefusalCase{"NoFrames", 10, 10, 0, grid(), ErrorKind::Internal,
                    "velkori: a layout takes 1 to 1048576 frames, not 0"},
        RefusalCase{"TooManyFrames", 1, 1, kMaxLayoutFrames + 1, grid(), ErrorKind::Internal,
                    "velkori: a layout takes 1 to 1048576 frames, not 1048577"},
        RefusalCase{"ColumnsWiderThanMaxSide", 10, 10, 10,
                    [] {
                      // A single frame of 10 fits within 25, so it is the four columns, 40 pixels
                      // together, that are refused. They are not reduced to the two that would
                      // fit.
                      LayoutOptions o = columns(4);
                      o.MaxSide = 25;
                      return o;
                    }(),
                    ErrorKind::TooLarge,
                    "velkori: 4 columns make pages 40 pixels wide, more than --max-side 25"},
        RefusalCase{"ColumnsWiderThanTheGridDefault", 1024, 1024, 64, columns(17),
                    ErrorKind::TooLarge,
                    "velkori: 17 columns make pages 17408 pixels wide, more than --max-side 16384"},
        // padding and extrusion whose sums overflow 64 bits, let alone 32
        RefusalCase{"PaddingOverflows", 10, 10, 4, padded(kHuge, 0), ErrorKind::TooLarge,
                    "velkori: one frame needs 9223372036854775818x9223372036854775818 pixels "
                    "with its padding and extrusion, more than PNG's 4294967295"},
        RefusalCase{"ExtrudeOverflows", 10, 10, 4, padded(0, kHuge), ErrorKind::TooLarge,
                    "velkori: one frame needs 9223372036854775818x9223372036854775818 pixels "
                    "with its padding and extrusion, more than PNG's 4294967295"},
        RefusalCase{"PaddedStripBeyondPNG", 1, 5000, 1000000, padded(1, 0), ErrorKind::TooLarge,
                    "velkori: 1000000 frames make a page 5001000001 pixels tall, more than PNG's "
                    "4294967295"},
        RefusalCase{"StripBeyondPNG",
                    1,
                    1,
                    int64_t{1} << 32,
                    {},
                    ErrorKind::TooLarge,
                    "png: invalid format: invalid image size: 1x4294967296"},
        RefusalCase{"StripOverflows",
                    1,
                    int64_t{1} << 40,
                    int64_t{1} << 40,
                    {},
                    ErrorKind::TooLarge,
                    "velkori: sheet too large: 1099511627776 frames of 1x1099511627776"}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

}  // namespace
}  // namespace velkori::sheet

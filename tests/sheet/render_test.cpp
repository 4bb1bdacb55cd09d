// Rendered pages, pixel by pixel: frames in their cells, the extruded ring
// repeating their edges in straight alpha, padding left transparent, and
// the frames of later pages on those pages.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sheet/sheet.h"
#include "transform/pictures.h"

namespace velkori::sheet {
namespace {

using Pixel = std::array<uint8_t, 4>;

// Premultiplied pixels by letter; '.' is transparent black. 'a' is half
// transparent, so that the ring shows it converted to straight alpha.
const std::map<char, Pixel>& letters() {
  static const std::map<char, Pixel> m = {{'.', {0, 0, 0, 0}},
                                          {'a', {64, 0, 0, 128}},
                                          {'b', {0, 200, 0, 255}},
                                          {'c', {0, 0, 200, 255}},
                                          {'d', {10, 20, 30, 255}}};
  return m;
}

// a b / c d
std::shared_ptr<raster::PremulImage> abcd() {
  auto img = raster::PremulImage::Make(raster::Rect(0, 0, 2, 2));
  img->Set(0, 0, letters().at('a'));
  img->Set(1, 0, letters().at('b'));
  img->Set(0, 1, letters().at('c'));
  img->Set(1, 1, letters().at('d'));
  return img;
}

// The page as letters, row by row, each pixel converted back from straight
// alpha to the letter whose straight form it is.
std::vector<std::string> draw(const raster::StraightImage& page) {
  std::vector<std::string> rows;
  for (int64_t y = page.bounds.min.y; y < page.bounds.max.y; ++y) {
    std::string row;
    for (int64_t x = page.bounds.min.x; x < page.bounds.max.x; ++x) {
      char found = '?';
      for (const auto& [letter, px] : letters()) {
        if (raster::Unpremultiply(px) == page.At(x, y)) {
          found = letter;
        }
      }
      row += found;
    }
    rows.push_back(row);
  }
  return rows;
}

std::shared_ptr<raster::StraightImage> render(const Layout& layout, int64_t page,
                                              const raster::PicturePtr& texture) {
  auto sheet = MakePage(layout, page).value();
  raster::PNGEncoder encoder(sheet);
  EXPECT_TRUE(RenderPage(layout, page, texture, *sheet, encoder));
  return sheet;
}

// Four frames at right angles on a 2 x 2 grid of cells, padding 1,
// extrusion 1: each 2 x 2 frame in a 4 x 4 ring of its own edges.
TEST(RenderPage, GridWithPaddingAndExtrusion) {
  LayoutOptions o;
  o.Columns = 2;
  o.Padding = 1;
  o.Extrude = 1;
  const Layout layout = MakeLayout(2, 2, 4, o).value();
  const std::vector<std::string> expected = {
      "...........",  //
      ".aabb.ccaa.",  // frame 0: a b / c d, frame 1 (90): c a / d b
      ".aabb.ccaa.",  //
      ".ccdd.ddbb.",  //
      ".ccdd.ddbb.",  //
      "...........",  //
      ".ddcc.bbdd.",  // frame 2 (180): d c / b a, frame 3 (270): b d / a c
      ".ddcc.bbdd.",  //
      ".bbaa.aacc.",  //
      ".bbaa.aacc.",  //
      "...........",
  };
  EXPECT_EQ(draw(*render(layout, 0, abcd())), expected);
}

// A strip under a longest side of 11 holds two frames a page; the second
// page has frames 2 and 3.
TEST(RenderPage, SecondPageHoldsItsFrames) {
  LayoutOptions o;
  o.MaxSide = 11;
  o.Padding = 1;
  o.Extrude = 1;
  const Layout layout = MakeLayout(2, 2, 4, o).value();
  ASSERT_EQ(layout.PageCount(), 2);
  const std::vector<std::string> expected = {
      "......",  //
      ".ddcc.",  //
      ".ddcc.",  //
      ".bbaa.",  //
      ".bbaa.",  //
      "......",  //
      ".bbdd.",  //
      ".bbdd.",  //
      ".aacc.",  //
      ".aacc.",  //
      "......",
  };
  EXPECT_EQ(draw(*render(layout, 1, abcd())), expected);
}

// Without padding or extrusion, cells touch: a 2 x 2 grid of the four frames.
TEST(RenderPage, CellsTouchWithoutPadding) {
  LayoutOptions o;
  o.Grid = true;
  const Layout layout = MakeLayout(2, 2, 4, o).value();
  const std::vector<std::string> expected = {"abca", "cddb", "dcbd", "baac"};
  EXPECT_EQ(draw(*render(layout, 0, abcd())), expected);
}

// The rows the loop declares final really are: what the encoder made of
// them while frames were still being drawn is the file of the finished page.
// Small frames go a lot of whole frames at a time; frames of several bands
// of rows go band by band, the rows they complete declared between pieces.
struct FinalCase {
  const char* name;
  int64_t w;
  int64_t h;
  int64_t frames;
};

void PrintTo(const FinalCase& c, std::ostream* os) { *os << c.name; }

class RowsDeclaredFinal : public ::testing::TestWithParam<FinalCase> {};

TEST_P(RowsDeclaredFinal, AreFinal) {
  const FinalCase& c = GetParam();
  LayoutOptions o;
  o.Columns = 3;
  o.Whole = true;
  o.Padding = 2;
  o.Extrude = 1;
  const Layout layout = MakeLayout(c.w, c.h, c.frames, o).value();
  auto sheet = MakePage(layout, 0).value();
  raster::PNGEncoder encoder(sheet);
  ASSERT_TRUE(RenderPage(layout, 0, transform::testpics::Noise(c.w, c.h, 7), *sheet, encoder));
  raster::VectorSink ahead;
  ASSERT_TRUE(encoder.Encode(ahead));
  raster::VectorSink afresh;
  ASSERT_TRUE(raster::EncodePNG(afresh, *sheet));
  EXPECT_EQ(ahead.bytes, afresh.bytes);
}

INSTANTIATE_TEST_SUITE_P(Frames, RowsDeclaredFinal,
                         ::testing::Values(FinalCase{"SmallFramesWhole", 96, 80, 16},
                                           FinalCase{"FramesOfSeveralBands", 600, 260, 7}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velkori::sheet

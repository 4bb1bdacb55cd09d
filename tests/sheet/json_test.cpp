// The JSON beside a page: its exact text for a small grid, the pages'
// names and related packs, frame keys, angles, and names that need escaping.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "sheet/sheet.h"

namespace velkori::sheet {
namespace {

// Builds small layouts, has WritePageJSON write a page into memory and checks the text, either
// whole or by searching for fragments. Two helpers are shared: names() varies only the frame
// prefix, and json() turns a write into a string. The refusal cases call WritePageJSON directly
// because they need the error and the sink.
JSONNames names(std::string frame = "wheel") {
  return JSONNames{std::move(frame), "wheel_spinning", "velkori-batch", "1.2.3"};
}

// EXPECT rather than ASSERT, since gtest's fatal macros cannot be used in a function that returns
// a value. A failed write is recorded and the caller goes on with whatever reached the sink.
std::string json(const Layout& layout, int64_t page, const JSONNames& n) {
  raster::VectorSink sink;
  const raster::Result<void> r = WritePageJSON(sink, layout, page, n);
  EXPECT_TRUE(r) << r.error().text;
  return {sink.bytes.begin(), sink.bytes.end()};
}

LayoutOptions columns(int64_t n, int64_t padding) {
  LayoutOptions o;
  o.Columns = n;
  o.Padding = padding;
  return o;
}

// With padding 1 the cells step by 5 across and 4 down from (1, 1), so frame 1 is at x = 6 and
// frame 2 wraps to y = 5. The page is 1 + 2 * 5 = 11 by 1 + 2 * 4 = 9.
TEST(PageJSON, SmallGrid) {
  const Layout layout = MakeLayout(4, 3, 3, columns(2, 1)).value();
  const std::string expected = R"({
  "frames": {
    "wheel_00": {
      "frame": {"x": 1, "y": 1, "w": 4, "h": 3},
      "rotated": false,
      "trimmed": false,
      "spriteSourceSize": {"x": 0, "y": 0, "w": 4, "h": 3},
      "sourceSize": {"w": 4, "h": 3},
      "angle": 0
    },
    "wheel_01": {
      "frame": {"x": 6, "y": 1, "w": 4, "h": 3},
      "rotated": false,
      "trimmed": false,
      "spriteSourceSize": {"x": 0, "y": 0, "w": 4, "h": 3},
      "sourceSize": {"w": 4, "h": 3},
      "angle": 120
    },
    "wheel_02": {
      "frame": {"x": 1, "y": 5, "w": 4, "h": 3},
      "rotated": false,
      "trimmed": false,
      "spriteSourceSize": {"x": 0, "y": 0, "w": 4, "h": 3},
      "sourceSize": {"w": 4, "h": 3},
      "angle": 240
    }
  },
  "meta": {
    "app": "velkori-batch",
    "version": "1.2.3",
    "image": "wheel_spinning.png",
    "format": "RGBA8888",
    "size": {"w": 11, "h": 9},
    "scale": "1"
  }
}
)";
  EXPECT_EQ(json(layout, 0, names()), expected);
}

// Pages: each JSON lists its own frames and names its own image; page 0
// also names the others' JSON files.
TEST(PageJSON, PagesAndRelatedPacks) {
  LayoutOptions o;
  o.MaxSide = 10;
  // A side of 10 holds two frames of height 5, so five frames split 2, 2 and 1.
  const Layout layout = MakeLayout(10, 5, 5, o).value();
  ASSERT_EQ(layout.PageCount(), 3);
  EXPECT_EQ(PageFileName(layout, "wheel_spinning", 2, "png"), "wheel_spinning_2.png");
  const std::string first = json(layout, 0, names());
  EXPECT_NE(first.find("\"image\": \"wheel_spinning_0.png\""), std::string::npos);
  EXPECT_NE(first.find("\"related_multi_packs\": [\"wheel_spinning_1.json\", "
                       "\"wheel_spinning_2.json\"]"),
            std::string::npos);
  EXPECT_NE(first.find("\"wheel_01\""), std::string::npos);
  EXPECT_EQ(first.find("\"wheel_02\""), std::string::npos);
  // Frame numbers run on across pages while positions start again: frame 4 is at y = 0 here.
  const std::string last = json(layout, 2, names());
  EXPECT_NE(last.find("\"image\": \"wheel_spinning_2.png\""), std::string::npos);
  EXPECT_EQ(last.find("related_multi_packs"), std::string::npos);
  EXPECT_NE(last.find("\"wheel_04\": {\n      \"frame\": {\"x\": 0, \"y\": 0,"), std::string::npos);
  EXPECT_NE(last.find("\"size\": {\"w\": 10, \"h\": 5}"), std::string::npos);
  // Two frames fit on one page, and then the file name carries no page number.
  const Layout one = MakeLayout(10, 5, 2, o).value();
  EXPECT_EQ(PageFileName(one, "wheel_spinning", 0, "json"), "wheel_spinning.json");
}

struct KeyCase {
  int64_t frames = 0;
  int64_t frame = 0;
  std::string key;
  std::string angle;
};

class FrameKeys : public testing::TestWithParam<KeyCase> {};

// Keys are zero-padded to the digits of the last index, at least two;
// angles are the shortest decimal that reads back as the same double.
TEST_P(FrameKeys, KeyAndAngle) {
  const KeyCase& c = GetParam();
  LayoutOptions o;
  o.Grid = true;
  const Layout layout = MakeLayout(1, 1, c.frames, o).value();
  const std::string text = json(layout, 0, names("t"));
  const size_t at = text.find("\"" + c.key + "\": {");
  ASSERT_NE(at, std::string::npos) << c.key;
  // Searching from the key's position finds this frame's angle, not an earlier one's.
  const size_t angle = text.find("\"angle\": ", at);
  ASSERT_NE(angle, std::string::npos);
  // 9 is the length of the label with its quotes, colon and space. The value runs to the end of
  // the line because no comma follows it.
  EXPECT_EQ(text.substr(angle + 9, text.find('\n', angle) - angle - 9), c.angle);
}

// The counts straddle changes of width: 100 frames end at index 99 and keep two digits, 101 end at
// 100 and need three.
INSTANTIATE_TEST_SUITE_P(Keys, FrameKeys,
                         testing::Values(KeyCase{1, 0, "t_00", "0"},
                                         KeyCase{7, 1, "t_01", "51.42857142857143"},
                                         KeyCase{16, 15, "t_15", "337.5"},
                                         KeyCase{100, 99, "t_99", "356.4"},
                                         KeyCase{101, 7, "t_007", "24.95049504950495"},
                                         KeyCase{1000, 999, "t_999", "359.64"},
                                         KeyCase{1001, 1000, "t_1000", "359.64035964035963"}));

// Quotes, backslashes and control characters are escaped; other UTF-8 is
// written as it is. A name that is not UTF-8 is refused before anything is
// written.
TEST(PageJSON, NamesAreEscaped) {
  const Layout layout = MakeLayout(1, 1, 1, columns(1, 0)).value();
  JSONNames n = names("a\"b\\c\x01\xc3\xa9");
  n.Stem = "dir\"x_spinning";
  const std::string text = json(layout, 0, n);
  EXPECT_NE(text.find("\"a\\\"b\\\\c\\u0001\xc3\xa9_00\": {"), std::string::npos) << text;
  EXPECT_NE(text.find("\"image\": \"dir\\\"x_spinning.png\""), std::string::npos) << text;
  // Each string breaks UTF-8 differently: a byte it never uses, a lead byte with nothing after it,
  // an overlong form, a surrogate, and a value past U+10FFFF.
  for (const std::string bad : {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"}) {
    raster::VectorSink sink;
    const raster::Result<void> r = WritePageJSON(sink, layout, 0, names("x" + bad));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, raster::ErrorKind::Unsupported);
    EXPECT_EQ(r.error().text, "velkori: x" + bad + " is not UTF-8 text, which JSON needs");
    EXPECT_TRUE(sink.bytes.empty());
  }
}

}  // namespace
}  // namespace velkori::sheet

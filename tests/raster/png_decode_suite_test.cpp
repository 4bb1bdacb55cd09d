// The PNG decoder on the PngSuite images: the valid ones decode, images of
// the same picture decode alike, chosen pixels match values worked out from
// their scanlines, and the deliberately broken x* images fail with their text.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "clone/clone.h"
#include "common/error_kinds.h"
#include "raster/raster.h"

namespace velkori::raster {
namespace {

using Bytes = std::vector<uint8_t>;

// File names elsewhere are relative to this folder, which the build passes in as a macro. The
// lists of test parameters are read from it before the first test runs.
const std::string kSuite = VELKORI_PNGSUITE_DIR;

// Being able to open the folder is the whole check, so a folder that exists but can't be opened
// counts as absent too, and the tests skip instead of failing.
bool SuitePresent() {
  DIR* d = opendir(kSuite.c_str());
  if (d == nullptr) {
    return false;
  }
  closedir(d);
  return true;
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in; inside a
// helper it would leave just the helper and the test would go on. It has to come before a test
// uses its parameter: with the folder absent that is "", and indexing back from its end would run
// out of range.
#define SKIP_WITHOUT_SUITE()                                           \
  if (!SuitePresent()) {                                               \
    GTEST_SKIP() << "PngSuite not found at " << kSuite << "; skipped"; \
  }

// The .png files of the suite, sorted; {""} when the folder is absent, so
// that the parameterised tests still run once and skip visibly.
std::vector<std::string> SuiteFiles(bool broken) {
  std::vector<std::string> names;
  if (DIR* d = opendir(kSuite.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      // The length check comes first so that n.size() - 4 can't wrap and so that n[0] and a
      // non-empty stem exist; it also drops the "." and ".." entries. The last comparison picks
      // one half of the suite: with broken true the names starting with x, with broken false the
      // others.
      if (n.size() > 4 && n.compare(n.size() - 4, 4, ".png") == 0 && (n[0] == 'x') == broken) {
        names.push_back(n);
      }
    }
    closedir(d);
  }
  // readdir gives entries in no fixed order; sorting keeps the order of the tests the same from
  // one machine to the next.
  std::sort(names.begin(), names.end());
  if (names.empty()) {
    names.push_back("");
  }
  return names;
}

// GoogleTest accepts letters, digits and underscores in a parameter name, so the dot has to go:
// "basn0g01.png" becomes "basn0g01". The empty name is handled first, as it would be an invalid
// test name and its size minus 4 would wrap.
std::string TestName(const ::testing::TestParamInfo<std::string>& info) {
  if (info.param.empty()) {
    return "SuiteAbsent";
  }
  return info.param.substr(0, info.param.size() - 4);
}

// A file that can't be opened comes back as no bytes and not as an error. InterlacedMatchesPlain
// relies on this to find out whether a twin exists.
Bytes ReadFile(const std::string& name) {
  std::ifstream in(kSuite + "/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Result<PicturePtr> DecodeFile(const std::string& name) { return DecodePNGBytes(ReadFile(name)); }

// A failed decode is recorded here with EXPECT, since ASSERT can't be used in a function that
// returns a value, and nullptr is returned. Callers must therefore check for nullptr before they
// look into the picture.
PicturePtr MustDecode(const std::string& name) {
  auto r = DecodeFile(name);
  EXPECT_TRUE(r.ok()) << name << ": " << r.error().text;
  return r.ok() ? r.value() : nullptr;
}

// Brings a picture of whatever model to 8-bit premultiplied RGBA, so that pictures stored
// differently can be compared byte for byte. The comparison is coarser than the stored samples: a
// 16-bit sample of 0xf7bd counts as 0xf7, and a fully transparent pixel is four zeros whatever its
// colour was. Tests that care about the model compare it separately.
Bytes PremulBytes(const Picture& pic) {
  auto rgba = clone::AsRGBA(pic);
  return Bytes(rgba->pixels.Data(), rgba->pixels.Data() + rgba->pixels.Size());
}

// ------------------------------------------------ valid images

class PngDecodeValid : public ::testing::TestWithParam<std::string> {};

TEST_P(PngDecodeValid, Decode) {
  SKIP_WITHOUT_SUITE();
  const std::string& name = GetParam();
  PicturePtr pic = MustDecode(name);
  ASSERT_NE(pic, nullptr);
  // The name's last four characters give the colour type and bit depth.
  const int colorType = name[name.size() - 8] - '0';
  // Counted from the end of the name, extension included: in "basn3p04.png", 12 characters long,
  // index 4 is the colour type 3 and the two characters from index 6 are "04", a depth of 4.
  const int depth = std::stoi(name.substr(name.size() - 6, 2));
  EXPECT_FALSE(pic->bounds.Empty());
  EXPECT_EQ(pic->bounds.min, (Point{0, 0}));
  // Rows are packed with no padding. For basn2c08, 32 by 32 with 4 bytes per pixel, the stride is
  // 128 and the pixels take 4096 bytes.
  EXPECT_EQ(pic->stride, pic->bounds.Width() * BytesPerPixel(pic->model));
  EXPECT_EQ(pic->pixels.Size(), pic->stride * pic->bounds.Height());
  // Comparing two truth values checks both directions: a file of colour type 3 must stay paletted,
  // and a file of another type must not become so.
  EXPECT_EQ(pic->model == Model::Paletted, colorType == 3);
  // The same two-way check for depth: 16-bit files keep their full samples, and files of a lower
  // depth must not be widened to a 16-bit model.
  EXPECT_EQ(pic->model == Model::Gray16 || pic->model == Model::GrayAlpha16 ||
                pic->model == Model::RGB16 || pic->model == Model::RGBA16,
            depth == 16)
      << static_cast<int>(pic->model);

  // The same stream read from the file descriptor gives the same picture.
  const int fd = open((kSuite + "/" + name).c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto viaFd = DecodePNGFile(fd, name);
  // Closed before the result is checked, because a failing ASSERT returns from the test at once
  // and would leave the descriptor open.
  close(fd);
  ASSERT_TRUE(viaFd.ok()) << viaFd.error().text;
  EXPECT_EQ(viaFd.value()->model, pic->model);
  EXPECT_EQ(PremulBytes(*viaFd.value()), PremulBytes(*pic));
}

// One test per file whose name doesn't start with x. With the folder absent there is a single
// test, SuiteAbsent, which skips.
INSTANTIATE_TEST_SUITE_P(PngSuite, PngDecodeValid, ::testing::ValuesIn(SuiteFiles(false)),
                         TestName);

// ------------------------------------------------ images of the same picture

// Adam7 gives the same pixels as the plain image: every ..i.... file against
// its ..n.... twin.
TEST(PngDecodeTwins, InterlacedMatchesPlain) {
  SKIP_WITHOUT_SUITE();
  int pairs = 0;
  for (const std::string& name : SuiteFiles(false)) {
    if (name.size() < 8 || name[3] != 'i') {
      continue;
    }
    std::string twin = name;
    // The fourth character tells the two storage forms apart, so "basi3p04.png" is compared with
    // "basn3p04.png".
    twin[3] = 'n';
    // An i in that position doesn't guarantee a twin; a name whose n form can't be read is passed
    // over and not counted.
    if (ReadFile(twin).empty()) {
      continue;
    }
    SCOPED_TRACE(name);  // against its twin, the same name with n for i
    PicturePtr a = MustDecode(name);
    PicturePtr b = MustDecode(twin);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->model, b->model);
    EXPECT_EQ(a->bounds, b->bounds);
    EXPECT_EQ(a->palette, b->palette);
    EXPECT_EQ(PremulBytes(*a), PremulBytes(*b));
    ++pairs;
  }
  // A lower bound on the pairs compared. Without it the test would pass even if the name rule or
  // the twin lookup stopped matching and the loop compared nothing.
  EXPECT_GE(pairs, 30);  // basi/basn and s..i/s..n
}

// Files that store one picture in different ways (chunk splits, compression
// levels, ancillary chunks) decode to the same pixels.
TEST(PngDecodeTwins, SamePictureGroups) {
  SKIP_WITHOUT_SUITE();
  // The first name of a group is the reference for the rest. To add a file, put it in the group
  // whose model and pixels it shares; names are given without the extension.
  const std::vector<std::vector<std::string>> groups = {
      {"basn0g16", "oi1n0g16", "oi2n0g16", "oi4n0g16", "oi9n0g16"},
      {"basn2c16", "oi1n2c16", "oi2n2c16", "oi4n2c16", "oi9n2c16", "pp0n2c16", "ps1n2c16",
       "ps2n2c16"},
      {"basn0g08", "ps1n0g08", "ps2n0g08"},
      {"basn3p04", "ch1n3p04"},
      {"basn3p08", "ch2n3p08"},
      {"basn4a08", "bgbn4a08", "bgai4a08", "basi4a08"},
      {"basn4a16", "bggn4a16", "bgai4a16", "basi4a16"},
      {"basn6a08", "bgan6a08", "bgwn6a08"},
      {"basn6a16", "bgan6a16", "bgyn6a16"},
      {"cm0n0g04", "cm7n0g04", "cm9n0g04", "ct0n0g04", "ct1n0g04", "ctzn0g04"},
      {"tbbn2c16", "tbgn2c16"},
      {"tbbn3p08", "tbgn3p08", "tbyn3p08"},
      {"z00n2c08", "z03n2c08", "z06n2c08", "z09n2c08"},
  };
  for (const auto& group : groups) {
    PicturePtr first = MustDecode(group[0] + ".png");
    ASSERT_NE(first, nullptr) << group[0];
    // The reference is decoded and converted once per group. Paletted pictures are compared by the
    // colours their indices lead to, so their palettes need no check of their own here.
    const Bytes want = PremulBytes(*first);
    for (size_t i = 1; i < group.size(); ++i) {
      SCOPED_TRACE(group[0] + " vs " + group[i]);
      PicturePtr other = MustDecode(group[i] + ".png");
      ASSERT_NE(other, nullptr);
      // Needed beside the pixel check, since a 16-bit and an 8-bit picture can give the same
      // premultiplied bytes.
      EXPECT_EQ(other->model, first->model);
      EXPECT_EQ(PremulBytes(*other), want);
    }
  }
}

// ------------------------------------------------ pixels worked out by hand

// The picture bytes of one pixel and, optionally, its premultiplied RGBA.
struct PixelCheck {
  // Coordinates in the decoded picture, from 0 to 31 in both directions because the images in the
  // table are 32 by 32.
  int64_t x, y;
  // The pixel as it is stored in the picture's own model, so the length varies: one byte for grey
  // or a palette index, eight for RGBA16. Samples of 16 bits are written high byte first.
  Bytes bytes;
  // Left unset, the stored bytes alone are checked.
  std::optional<std::array<uint8_t, 4>> premul = std::nullopt;
};

struct HandCase {
  const char* file;
  Model model;
  std::vector<PixelCheck> pixels;
  // Compared for every case, so the default of 0 also asserts that a picture that isn't paletted
  // carries no palette.
  size_t paletteSize = 0;
  // Selected palette entries by index; the ones not listed are covered by the size alone.
  std::map<size_t, Color> entries = {};
};

// GoogleTest prints a parameter through this operator when a test fails; without it the message
// would show the raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const HandCase& c) { return os << c.file; }

class PngDecodeHandChecked : public ::testing::TestWithParam<HandCase> {};

TEST_P(PngDecodeHandChecked, Pixels) {
  SKIP_WITHOUT_SUITE();
  const HandCase& c = GetParam();
  PicturePtr pic = MustDecode(std::string(c.file) + ".png");
  ASSERT_NE(pic, nullptr);
  ASSERT_EQ(pic->model, c.model);
  // Has to stop the test on a mismatch: the coordinates in the table are valid for this size, and
  // the pointer arithmetic below does no range check of its own.
  ASSERT_EQ(pic->bounds, Rect(0, 0, 32, 32));
  auto premul = clone::AsRGBA(*pic);
  for (const PixelCheck& p : c.pixels) {
    SCOPED_TRACE("pixel " + std::to_string(p.x) + "," + std::to_string(p.y));
    const uint8_t* px = pic->pixels.Data() + pic->Offset(p.x, p.y);
    EXPECT_EQ(Bytes(px, px + BytesPerPixel(pic->model)), p.bytes);
    if (p.premul) {
      EXPECT_EQ(premul->At(p.x, p.y), *p.premul);
    }
  }
  EXPECT_EQ(pic->palette.size(), c.paletteSize);
  for (const auto& [i, color] : c.entries) {
    ASSERT_LT(i, pic->palette.size());
    EXPECT_EQ(pic->palette[i], color) << "entry " << i;
  }
}

using Px = std::array<uint8_t, 4>;

// Low-depth grey is scaled to the full byte: 2-bit samples by 85 (1, 2, 3 give 85, 170, 255) and
// 4-bit ones by 17 (14 gives 238). Pixels of 16 bits are premultiplied at full precision and then
// cut to the high byte: in basn4a16 at 1,16, grey 0xf72b times alpha 0x1085 over 0xffff is about
// 0x0ff3, which gives 15, while the alpha itself gives 16.
INSTANTIATE_TEST_SUITE_P(
    PngSuite, PngDecodeHandChecked,
    ::testing::Values(
        // 1-bit grey: row 0 is 31 ones and a zero.
        HandCase{"basn0g01",
                 Model::Gray,
                 {{0, 0, {255}, Px{255, 255, 255, 255}}, {31, 0, {0}, Px{0, 0, 0, 255}}}},
        // 2-bit grey: row 0 runs 0, 1, 2, 3 in fours.
        HandCase{
            "basn0g02", Model::Gray, {{0, 0, {0}}, {4, 0, {85}}, {8, 0, {170}}, {12, 0, {255}}}},
        HandCase{"basn0g04", Model::Gray, {{4, 0, {17}}, {31, 31, {238}}}},
        HandCase{
            "basn0g08", Model::Gray, {{5, 0, {5}}, {0, 31, {0x1c}, Px{0x1c, 0x1c, 0x1c, 255}}}},
        HandCase{
            "basn0g16",
            Model::Gray16,
            {{1, 0, {0x09, 0x00}, Px{9, 9, 9, 255}}, {31, 31, {0x00, 0xff}, Px{0, 0, 0, 255}}}},
        HandCase{"basn2c08",
                 Model::Premul,
                 {{0, 0, {255, 255, 255, 255}}, {3, 0, {255, 255, 0xfc, 255}}}},
        HandCase{"basn2c16",
                 Model::RGB16,
                 {{1, 0, {0xf7, 0xbd, 0xff, 0xff, 0, 0}, Px{0xf7, 0xff, 0, 255}}}},
        HandCase{"basn3p01",
                 Model::Paletted,
                 {{0, 0, {0}, Px{0xee, 0xff, 0x22, 255}}, {4, 0, {1}, Px{0x22, 0x66, 0xff, 255}}},
                 2,
                 {{0, {0xee, 0xff, 0x22, 255}}, {1, {0x22, 0x66, 0xff, 255}}}},
        HandCase{"basn3p02",
                 Model::Paletted,
                 {{0, 0, {3}, Px{0, 0, 255, 255}}, {4, 0, {1}, Px{255, 0, 0, 255}}, {12, 0, {0}}},
                 4,
                 {{2, {255, 255, 0, 255}}}},
        HandCase{"basn3p04",
                 Model::Paletted,
                 {{0, 0, {8}}, {4, 0, {5}}, {4, 31, {1}, Px{0, 0xff, 0xff, 255}}},
                 15},
        HandCase{"basn4a08",
                 Model::GrayAlpha,
                 {{0, 0, {255, 0}, Px{0, 0, 0, 0}},
                  {5, 0, {255, 0x29}, Px{0x29, 0x29, 0x29, 0x29}},
                  {31, 0, {255, 255}}}},
        HandCase{"basn4a16",
                 Model::GrayAlpha16,
                 {{1, 0, {0x10, 0x84, 0, 0}, Px{0, 0, 0, 0}},
                  {1, 16, {0xf7, 0x2b, 0x10, 0x85}, Px{15, 15, 15, 16}}}},
        HandCase{"basn6a08", Model::Straight, {{1, 0, {255, 0, 8, 8}, Px{8, 0, 0, 8}}}},
        HandCase{"basn6a16",
                 Model::RGBA16,
                 {{1, 16, {0xff, 0xff, 0x7b, 0x95, 0, 0, 0x10, 0x85}, Px{16, 7, 0, 16}}}},
        // 4-bit grey keyed on 15 (scaled 255): white is transparent.
        HandCase{"tbbn0g04",
                 Model::Straight,
                 {{0, 0, {255, 255, 255, 0}, Px{0, 0, 0, 0}},
                  {3, 15, {187, 187, 187, 255}},
                  {4, 15, {102, 102, 102, 255}}}},
        HandCase{
            "tbwn0g16",
            Model::RGBA16,
            {{0, 0, {255, 255, 255, 255, 255, 255, 0, 0}},
             {3, 15, {0xb6, 0xb6, 0xb6, 0xb6, 0xb6, 0xb6, 255, 255}, Px{0xb6, 0xb6, 0xb6, 255}}}},
        // Truecolour keyed on (255, 255, 255), compared by low-order bytes.
        HandCase{"tbrn2c08",
                 Model::Straight,
                 {{0, 0, {255, 255, 255, 0}, Px{0, 0, 0, 0}},
                  {3, 15, {0xb6, 0xb6, 0xb6, 255}},
                  {4, 15, {0x2b, 0x8f, 0x2b, 255}}}},
        HandCase{"tbbn2c16",
                 Model::RGBA16,
                 {{0, 0, {255, 255, 255, 255, 255, 255, 0, 0}},
                  {3, 15, {0xb6, 0xb6, 0xb6, 0xb6, 0xb6, 0xb6, 255, 255}}}},
        // One tRNS byte: entry 0 is transparent, the others opaque.
        HandCase{"tbbn3p08",
                 Model::Paletted,
                 {{0, 15, {0}, Px{0, 0, 0, 0}}, {3, 15, {2}, Px{0xb5, 0xb5, 0xb8, 255}}},
                 246,
                 {{0, {255, 255, 255, 0}}, {1, {0x80, 0x56, 0x56, 255}}}},
        // Four blue entries with alphas 0, 0x55, 0xaa and (no tRNS byte) 255.
        HandCase{"tm3n3p02",
                 Model::Paletted,
                 {{0, 0, {0}, Px{0, 0, 0, 0}},
                  {16, 0, {1}, Px{0, 0, 0x55, 0x55}},
                  {0, 31, {2}, Px{0, 0, 0xaa, 0xaa}},
                  {16, 31, {3}, Px{0, 0, 255, 255}}},
                 4,
                 {{0, {0, 0, 255, 0}},
                  {1, {0, 0, 255, 0x55}},
                  {2, {0, 0, 255, 0xaa}},
                  {3, {0, 0, 255, 255}}}}),
    [](const auto& info) { return std::string(info.param.file); });

// ------------------------------------------------ broken images

class PngDecodeBroken : public ::testing::TestWithParam<std::string> {};

TEST_P(PngDecodeBroken, FailWithTheirKindAndText) {
  SKIP_WITHOUT_SUITE();
  using K = ErrorKind;
  // Kind and text are both fixed, so a change of wording shows up here. An unsupported header is
  // reported with its depth and its colour type together, even when just one of them is out of
  // range: xd3n2c08 reads "bit depth 3, colour type 2".
  const std::map<std::string, std::pair<ErrorKind, std::string>> want = {
      {"xc1n0g08.png", {K::Unsupported, "png: unsupported feature: bit depth 8, colour type 1"}},
      {"xc9n2c08.png", {K::Unsupported, "png: unsupported feature: bit depth 8, colour type 9"}},
      {"xcrn0g04.png", {K::NotPNG, "image: unknown format"}},
      {"xcsn0g01.png", {K::Malformed, "png: invalid format: invalid checksum"}},
      {"xd0n2c08.png", {K::Unsupported, "png: unsupported feature: bit depth 0, colour type 2"}},
      {"xd3n2c08.png", {K::Unsupported, "png: unsupported feature: bit depth 3, colour type 2"}},
      {"xd9n2c08.png", {K::Unsupported, "png: unsupported feature: bit depth 99, colour type 2"}},
      {"xdtn0g01.png", {K::Malformed, "png: invalid format: not enough pixel data"}},
      {"xhdn0g08.png", {K::Malformed, "png: invalid format: invalid checksum"}},
      {"xlfn0g04.png", {K::NotPNG, "image: unknown format"}},
      {"xs1n0g01.png", {K::NotPNG, "image: unknown format"}},
      {"xs2n0g01.png", {K::NotPNG, "image: unknown format"}},
      {"xs4n0g01.png", {K::NotPNG, "image: unknown format"}},
      {"xs7n0g01.png", {K::NotPNG, "image: unknown format"}},
  };
  const std::string& name = GetParam();
  auto r = DecodeFile(name);
  // Must be an ASSERT, as the lines below ask the result for an error, which a successful decode
  // doesn't have.
  ASSERT_FALSE(r.ok()) << name << " decoded";
  auto it = want.find(name);
  if (it != want.end()) {
    EXPECT_EQ(r.error().kind, it->second.first) << r.error();
    EXPECT_EQ(r.error().text, it->second.second);
  } else {  // a file added to the suite later: one line of a decoding kind
    EXPECT_TRUE(testerrors::IsDecodingFailure(r.error())) << r.error().kind << ", " << r.error();
  }
}

INSTANTIATE_TEST_SUITE_P(PngSuite, PngDecodeBroken, ::testing::ValuesIn(SuiteFiles(true)),
                         TestName);

}  // namespace
}  // namespace velkori::raster

// The pixels of the sheets the velkori binary writes: frames at right angles
// worked out by hand, the straight-alpha round trip, and the bytes of the
// PNG image data, filter choice included.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tools/velkori/png_io.h"
#include "tools/velkori/workspace.h"

namespace velkori::tooltest {
namespace {

using Pixel = std::array<uint8_t, 4>;

// Straight 8-bit RGBA to the premultiplied bytes the transforms work in: the
// channels widened to 16 bits, colour times alpha / 65535 truncated, the high
// byte kept.
Pixel Premultiply(Pixel p) {
  const uint32_t a = p[3] * 257u;
  Pixel out{};
  for (int c = 0; c < 3; ++c) {
    out[c] = static_cast<uint8_t>(((p[c] * 257u) * a / 65535u) >> 8);
  }
  out[3] = p[3];
  return out;
}

// And back, as the sheet stores it: floor(X * 65535 / A) on 16-bit values
// unless alpha is 0 or 255.
Pixel Unpremultiply(Pixel p) {
  const uint32_t a = p[3] * 257u;
  if (a == 0 || a == 65535) {
    return p;
  }
  Pixel out{};
  for (int c = 0; c < 3; ++c) {
    out[c] = static_cast<uint8_t>((p[c] * 257u * 65535u / a) >> 8);
  }
  out[3] = p[3];
  return out;
}

// A picture drawn with one letter per pixel, rows separated by "/"; "."
// is transparent black.
struct Drawing {
  uint32_t width = 0;
  uint32_t height = 0;
  std::string letters;  // row by row, no separators
};

Drawing Parse(const std::string& rows) {
  Drawing d;
  std::string row;
  for (const char ch : rows + "/") {
    if (ch == '/') {
      d.width = static_cast<uint32_t>(row.size());
      ++d.height;
      d.letters += row;
      row.clear();
    } else {
      row += ch;
    }
  }
  return d;
}

Bytes Paint(const std::string& letters, const std::map<char, Pixel>& palette, int channels) {
  Bytes out;
  for (const char ch : letters) {
    const Pixel p = ch == '.' ? Pixel{0, 0, 0, 0} : palette.at(ch);
    out.insert(out.end(), p.begin(), p.begin() + channels);
  }
  return out;
}

// The expected sheet: the frames stacked top to bottom.
std::string Stack(const std::vector<std::string>& frames) {
  std::string s;
  for (const std::string& f : frames) {
    s += Parse(f).letters;
  }
  return s;
}

class SheetTest : public ::testing::Test {
 protected:
  // Runs velkori on `texture` as t.png and reads t_spinning.png.
  ReadPNGResult Spin(const Bytes& texture, const std::vector<std::string>& extra) {
    ws_.Write("t.png", texture);
    std::vector<std::string> args{"t.png"};
    args.insert(args.end(), extra.begin(), extra.end());
    const RunResult r = ws_.Run(args);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    ReadPNGResult png = ReadPNG(ws_.Read("t_spinning.png"));
    EXPECT_EQ(png.error, "");
    return png;
  }

  Workspace ws_;
};

// The first pixel where two pictures of `width` pixels of `channels` bytes
// differ, as "(x, y): got ... want ...", or "" when they are equal.
std::string FirstDifference(const Bytes& got, const Bytes& want, size_t width, size_t channels) {
  if (got.size() != want.size()) {
    return std::to_string(got.size()) + " bytes, want " + std::to_string(want.size());
  }
  for (size_t i = 0; i < got.size(); i += channels) {
    if (!std::equal(got.begin() + i, got.begin() + i + channels, want.begin() + i)) {
      std::string text = "(" + std::to_string(i / channels % width) + ", " +
                         std::to_string(i / channels / width) + "): got";
      for (size_t c = 0; c < channels; ++c) {
        text += " " + std::to_string(got[i + c]);
      }
      text += ", want";
      for (size_t c = 0; c < channels; ++c) {
        text += " " + std::to_string(want[i + c]);
      }
      return text;
    }
  }
  return "";
}

// Checks the file layout the encoder promises: IHDR, IDAT..., IEND, a zlib
// header for level 6, the pixels, and the rows filtered as the scorer
// chooses.
void ExpectEncoding(const ReadPNGResult& png, const Bytes& expectedPixels) {
  ASSERT_EQ(png.error, "");
  ASSERT_GE(png.chunks.size(), 3u);
  EXPECT_EQ(png.chunks.front(), "IHDR");
  EXPECT_EQ(png.chunks.back(), "IEND");
  for (size_t i = 1; i + 1 < png.chunks.size(); ++i) {
    EXPECT_EQ(png.chunks[i], "IDAT");
  }
  EXPECT_EQ(png.zlibHeader, (Bytes{0x78, 0x9C}));
  const auto channels = static_cast<size_t>(png.channels);
  const std::string diff = FirstDifference(png.pixels, expectedPixels, png.width, channels);
  ASSERT_EQ(diff, "") << "pixels differ";
  // A filtered row is one filter byte and the row's bytes: compare row by row.
  const Bytes want = ExpectedImageData(expectedPixels, png.width * channels, channels);
  EXPECT_EQ(FirstDifference(png.stream, want, 1, png.width * channels + 1), "")
      << "image data differs (filter byte first, then the filtered row)";
}

// ---------------------------------------------------------------- one frame

TEST_F(SheetTest, OneFrameReproducesAnOpaqueTexture) {
  Bytes rgb;
  for (int i = 0; i < 7 * 5; ++i) {
    rgb.insert(rgb.end(), {static_cast<uint8_t>(i * 37), static_cast<uint8_t>(255 - i),
                           static_cast<uint8_t>(i * i)});
  }
  const ReadPNGResult png = Spin(WriteRGB(7, 5, rgb), {"1"});
  EXPECT_EQ(png.width, 7u);
  EXPECT_EQ(png.height, 5u);
  EXPECT_EQ(png.colorType, 2);
  ExpectEncoding(png, rgb);
}

TEST_F(SheetTest, OneFrameOfAnOpaqueRGBATextureHasNoAlphaChannel) {
  Bytes rgba;
  Bytes rgb;
  for (int i = 0; i < 4 * 3; ++i) {
    const Pixel p{static_cast<uint8_t>(i * 20), static_cast<uint8_t>(3 + i), 9, 255};
    rgba.insert(rgba.end(), p.begin(), p.end());
    rgb.insert(rgb.end(), p.begin(), p.begin() + 3);
  }
  const ReadPNGResult png = Spin(WriteRGBA(4, 3, rgba), {"1"});
  EXPECT_EQ(png.colorType, 2);
  ExpectEncoding(png, rgb);
}

TEST_F(SheetTest, OneFrameGoesThroughPremultipliedAlpha) {
  const Bytes texture{100, 0, 0, 128, 10, 20, 30, 0,   200, 100, 50,  255,
                      1,   2, 3, 254, 64, 64, 64, 128, 127, 1,   128, 128};
  // Premultiplying truncates, so (1, 2, 3, 254) and (64, 64, 64, 128) lose one.
  const Bytes expected{99, 0, 0, 128, 0,  0,  0,  0,   200, 100, 50,  255,
                       0,  1, 2, 254, 63, 63, 63, 128, 125, 0,   127, 128};
  const ReadPNGResult png = Spin(WriteRGBA(3, 2, texture), {"1"});
  EXPECT_EQ(png.colorType, 6);
  ExpectEncoding(png, expected);
}

TEST_F(SheetTest, NegativeCountGivesATransparentSheet) {
  Bytes rgb(size_t{32} * 32 * 3, 200);
  const ReadPNGResult png = Spin(WriteRGB(32, 32, rgb), {"-2"});
  EXPECT_EQ(png.width, 32u);
  EXPECT_EQ(png.height, 64u);
  EXPECT_EQ(png.colorType, 6);
  ExpectEncoding(png, Bytes(size_t{32} * 64 * 4, 0));
}

// ---------------------------------------------------------------- right angles

// Straight RGBA letters, some translucent, none equal after the round trip.
const std::map<char, Pixel> kLetters = {
    {'a', {255, 0, 0, 255}},    {'b', {0, 200, 0, 180}},  {'c', {10, 20, 250, 255}},
    {'d', {90, 90, 90, 90}},    {'e', {250, 240, 5, 30}}, {'f', {3, 130, 130, 255}},
    {'g', {128, 64, 200, 128}}, {'h', {60, 50, 40, 254}},
};

std::map<char, Pixel> RoundTripped(const std::map<char, Pixel>& letters) {
  std::map<char, Pixel> out;
  for (const auto& [ch, p] : letters) {
    out[ch] = Unpremultiply(Premultiply(p));
  }
  return out;
}

// The 4x2 texture a b c d / e f g h turns about (2, 1). At 90 degrees the
// last column of the result reaches half a pixel above the texture and reads
// its top row; at 270 degrees the first column does.
const std::vector<std::string> kTurns4x2 = {
    "abcd/efgh",  // 0
    ".fbb/.gcc",  // 90
    "hgfe/dcba",  // 180
    "ccg./bbf.",  // 270
};

TEST_F(SheetTest, FourFramesAreRightAngleTurns) {
  const Drawing tex = Parse(kTurns4x2[0]);
  const ReadPNGResult png =
      Spin(WriteRGBA(tex.width, tex.height, Paint(tex.letters, kLetters, 4)), {"4"});
  EXPECT_EQ(png.width, 4u);
  EXPECT_EQ(png.height, 8u);
  EXPECT_EQ(png.colorType, 6);
  ExpectEncoding(png, Paint(Stack(kTurns4x2), RoundTripped(kLetters), 4));
}

// With the default 16 frames, frames 4, 8 and 12 are the right angles.
TEST_F(SheetTest, SixteenFramesByDefault) {
  const Drawing tex = Parse(kTurns4x2[0]);
  const ReadPNGResult png =
      Spin(WriteRGBA(tex.width, tex.height, Paint(tex.letters, kLetters, 4)), {});
  ASSERT_EQ(png.height, 16u * 2u);
  ASSERT_EQ(png.colorType, 6);
  const size_t band = size_t{4} * 2 * 4;  // bytes of one 4x2 frame
  for (size_t turn = 0; turn < 4; ++turn) {
    const Bytes got(png.pixels.begin() + static_cast<ptrdiff_t>(4 * turn * band),
                    png.pixels.begin() + static_cast<ptrdiff_t>((4 * turn + 1) * band));
    const Bytes want = Paint(Parse(kTurns4x2[turn]).letters, RoundTripped(kLetters), 4);
    EXPECT_EQ(FirstDifference(got, want, 4, 4), "") << "frame " << 4 * turn;
  }
}

TEST_F(SheetTest, ThreeArgumentsGiveTheDefaultSheet) {
  const Drawing tex = Parse(kTurns4x2[0]);
  const Bytes texture = WriteRGBA(tex.width, tex.height, Paint(tex.letters, kLetters, 4));
  const ReadPNGResult byDefault = Spin(texture, {});
  const ReadPNGResult ignored = Spin(texture, {"8", "third"});
  EXPECT_EQ(ignored.height, 32u);
  EXPECT_EQ(ignored.stream, byDefault.stream);
}

// Frames whose angle rounds to a whole turn are the texture unturned: with
// 720 frames frame 719 (359.5 degrees) is, with 721 frames frame 1 (0.499
// degrees) and frame 720 are too.
TEST_F(SheetTest, LargeCountsLeaveNearWholeTurnsUnturned) {
  const Drawing tex = Parse(kTurns4x2[0]);
  const Bytes texture = WriteRGBA(tex.width, tex.height, Paint(tex.letters, kLetters, 4));
  const size_t band = size_t{4} * 2 * 4;
  const auto frame = [&](const ReadPNGResult& png, size_t i) {
    return Bytes(png.pixels.begin() + static_cast<ptrdiff_t>(i * band),
                 png.pixels.begin() + static_cast<ptrdiff_t>((i + 1) * band));
  };
  const ReadPNGResult at720 = Spin(texture, {"720"});
  ASSERT_EQ(at720.height, 1440u);
  EXPECT_EQ(frame(at720, 719), frame(at720, 0));
  EXPECT_NE(frame(at720, 1), frame(at720, 0));
  const ReadPNGResult at721 = Spin(texture, {"721"});
  ASSERT_EQ(at721.height, 1442u);
  EXPECT_EQ(frame(at721, 1), frame(at721, 0));
  EXPECT_EQ(frame(at721, 720), frame(at721, 0));
  EXPECT_NE(frame(at721, 2), frame(at721, 0));
}

// A 5x7 texture turns about (2, 3), its halves truncated. Texture rows:
// abcde / fghij / klmno / pqrst / uvwxy / zABCD / EFGHI.
TEST_F(SheetTest, OddSizeTurnsAboutTruncatedCentre) {
  const std::vector<std::string> turns = {
      "abcde/fghij/klmno/pqrst/uvwxy/zABCD/EFGHI",  // 0
      "upkfa/upkfa/vqlgb/wrmhc/xsnid/ytoje/.....",  // 90: source rows 5 and 6 unread
      "CBAzz/xwvuu/srqpp/nmlkk/ihgff/dcbaa/dcbaa",  // 180: row 6 and column 4 unread
      "jotyD/insxC/hmrwB/glqvA/fkpuz/fkpuz/.....",  // 270
  };
  const std::string names = "abcdefghijklmnopqrstuvwxyzABCDEFGHI";
  std::map<char, Pixel> opaque;
  for (size_t i = 0; i < names.size(); ++i) {
    opaque[names[i]] = {static_cast<uint8_t>(7 * i), static_cast<uint8_t>(250 - 7 * i),
                        static_cast<uint8_t>(i % 2 == 0 ? 33 : 199), 255};
  }
  const Drawing tex = Parse(turns[0]);
  const ReadPNGResult png =
      Spin(WriteRGB(tex.width, tex.height, Paint(tex.letters, opaque, 3)), {"4"});
  EXPECT_EQ(png.width, 5u);
  EXPECT_EQ(png.height, 28u);
  EXPECT_EQ(png.colorType, 6);  // the uncovered rows are transparent
  ExpectEncoding(png, Paint(Stack(turns), opaque, 4));
}

}  // namespace
}  // namespace velkori::tooltest

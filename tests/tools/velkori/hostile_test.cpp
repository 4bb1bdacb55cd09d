// Hostile textures and frame counts: tiny files that claim enormous
// pictures, complete streams too large to hold, and counts at the ends of the
// 64-bit range. Each must end in its one line and status 1, with the output
// file left empty, never in an abort or a killed process.
//
// The claims run the tool with its address space limited to 1 GiB, so that
// any allocation of the claimed size fails whatever the machine: the sheet is
// made as soon as the header is read, so a claim it cannot hold ends in the
// sheet's line before any image data is read.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "common/limits.h"
#include "tools/velkori/png_io.h"
#include "tools/velkori/workspace.h"

namespace velkori::tooltest {
namespace {

using testlimits::AddressSpaceLimit;
using testlimits::Affinity;

constexpr rlim_t kLimit = rlim_t{1} << 30;

RunResult RunLimited(const Workspace& ws, const std::vector<std::string>& args) {
  const AddressSpaceLimit limit(kLimit);
  if (!limit.ok()) {
    return RunResult{-1, "setrlimit failed", ""};
  }
  return ws.Run(args);
}

Bytes Ihdr(uint32_t w, uint32_t h, int depth, int colorType, int interlace) {
  Bytes d;
  PutU32(d, w);
  PutU32(d, h);
  d.insert(d.end(), {static_cast<uint8_t>(depth), static_cast<uint8_t>(colorType), 0, 0,
                     static_cast<uint8_t>(interlace)});
  return d;
}

// Signature, IHDR, the given chunks, IEND.
Bytes Stream(const Bytes& ihdr, const std::vector<std::pair<std::string, Bytes>>& chunks) {
  Bytes out(std::begin(kSignature), std::end(kSignature));
  PutChunk(out, "IHDR", ihdr);
  for (const auto& [type, data] : chunks) {
    PutChunk(out, type, data);
  }
  PutChunk(out, "IEND", {});
  return out;
}

void ExpectFailure(const Workspace& ws, const RunResult& r, const std::string& line) {
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, line + "\n");
  EXPECT_EQ(r.err, "");
  ASSERT_TRUE(ws.IsFile("t_spinning.png"));
  EXPECT_TRUE(ws.Read("t_spinning.png").empty());
}

// ---------------------------------------------------------------- claimed sizes

struct ClaimCase {
  const char* label;
  uint32_t width;
  uint32_t height;
  int depth;
  int colorType;
  int interlace;
  Bytes imageData;  // inflated: filter bytes and samples, far less than the claim
  std::string line;
};

void PrintTo(const ClaimCase& c, std::ostream* os) { *os << c.label; }

const std::string kSheet100000 = "velkori: sheet too large: 16 frames of 100000x100000";
// 16 frames of 2^31 - 1 rows are more than PNG can record.
const std::string kTallest = "png: invalid format: invalid image size: ";
const Bytes kZeros(4096, 0);
constexpr uint32_t kMaxSide = 0x7fffffff;

std::vector<ClaimCase> ClaimCases() {
  return {
      {"Gray1", 100000, 100000, 1, 0, 0, kZeros, kSheet100000},
      {"Gray16", 100000, 100000, 16, 0, 0, kZeros, kSheet100000},
      {"RGB8", 100000, 100000, 8, 2, 0, kZeros, kSheet100000},
      {"RGBA16", 100000, 100000, 16, 6, 0, kZeros, kSheet100000},
      {"Indexed1", 100000, 100000, 1, 3, 0, kZeros, kSheet100000},
      {"GrayAlpha8", 100000, 100000, 8, 4, 0, kZeros, kSheet100000},
      {"RGBA16Interlaced", 100000, 100000, 16, 6, 1, kZeros, kSheet100000},
      {"LargestSides", kMaxSide, kMaxSide, 16, 6, 0, kZeros, kTallest + "2147483647x34359738352"},
      {"LargestSidesInterlaced", kMaxSide, kMaxSide, 16, 6, 1, kZeros,
       kTallest + "2147483647x34359738352"},
      {"LargestWidthOneRow", kMaxSide, 1, 16, 6, 0, kZeros,
       "velkori: sheet too large: 16 frames of 2147483647x1"},
      {"LargestHeightOneColumn", 1, kMaxSide, 8, 2, 0, kZeros, kTallest + "1x34359738352"},
      // The first row's filter byte is already wrong, but it is never read.
      {"LargestSidesBadFilter", kMaxSide, kMaxSide, 8, 6, 0, Bytes{7, 0, 0, 0},
       kTallest + "2147483647x34359738352"},
      {"WidthBeyondTheLimit", 0x80000000u, 1, 8, 6, 0, kZeros,
       "png: invalid format: invalid image size: 2147483648x1"},
      {"HeightBeyondTheLimit", 1, 0xffffffffu, 8, 6, 0, kZeros,
       "png: invalid format: invalid image size: 1x4294967295"},
  };
}

class ClaimedSize : public ::testing::TestWithParam<ClaimCase> {
 protected:
  Bytes File() const {
    const ClaimCase& c = GetParam();
    std::vector<std::pair<std::string, Bytes>> chunks;
    if (c.colorType == 3) {
      chunks.emplace_back("PLTE", Bytes{1, 2, 3, 4, 5, 6});
    }
    chunks.emplace_back("IDAT", Deflate(c.imageData));
    return Stream(Ihdr(c.width, c.height, c.depth, c.colorType, c.interlace), chunks);
  }
};

TEST_P(ClaimedSize, FailsWithItsLineBeforeItsData) {
  if (testlimits::kSanitized) {
    GTEST_SKIP() << "address-space limits do not work under the sanitizers";
  }
  Workspace ws;
  ws.Write("t.png", File());
  ExpectFailure(ws, RunLimited(ws, {"t.png"}), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(Tiny, ClaimedSize, ::testing::ValuesIn(ClaimCases()),
                         [](const ::testing::TestParamInfo<ClaimCase>& info) {
                           return info.param.label;
                         });

// ---------------------------------------------------------------- refused at the header

// A zlib stream of n zero bytes whose Adler-32 is wrong, so that a decoder
// that inflates all of it fails with "zlib: invalid checksum".
Bytes ZerosWithBadChecksum(int64_t n) {
  z_stream zs{};
  if (deflateInit(&zs, 1) != Z_OK) {
    std::abort();
  }
  const Bytes piece(size_t{1} << 20, 0);
  Bytes out;
  Bytes buf(size_t{1} << 16);
  do {
    const int64_t k = std::min<int64_t>(n, static_cast<int64_t>(piece.size()));
    zs.next_in = const_cast<Bytef*>(piece.data());
    zs.avail_in = static_cast<uInt>(k);
    n -= k;
    do {
      zs.next_out = buf.data();
      zs.avail_out = static_cast<uInt>(buf.size());
      deflate(&zs, n == 0 ? Z_FINISH : Z_NO_FLUSH);
      out.insert(out.end(), buf.begin(), buf.end() - zs.avail_out);
    } while (zs.avail_out == 0);
  } while (n > 0);
  deflateEnd(&zs);
  out.back() ^= 1;
  return out;
}

struct RefusalCase {
  const char* label;
  uint32_t width;
  uint32_t height;
  int depth;
  int colorType;
  int64_t imageData;  // inflated bytes of zeros
  std::string count;
  rlim_t addressSpace;
  std::string line;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.label; }

class RefusedAtTheHeader : public ::testing::TestWithParam<RefusalCase> {};

// Sizes the sheet (or the picture) cannot have are refused before the image
// data is inflated: in a small address space the line is the allocation's,
// not the damaged checksum or the missing rows at the end of the data.
TEST_P(RefusedAtTheHeader, BeforeTheImageDataIsInflated) {
  if (testlimits::kSanitized) {
    GTEST_SKIP() << "address-space limits do not work under the sanitizers";
  }
  const RefusalCase& c = GetParam();
  Workspace ws;
  ws.Write("t.png", Stream(Ihdr(c.width, c.height, c.depth, c.colorType, 0),
                           {{"IDAT", ZerosWithBadChecksum(c.imageData)}}));
  const AddressSpaceLimit limit(c.addressSpace);
  ASSERT_TRUE(limit.ok());
  ExpectFailure(ws, ws.Run({"t.png", c.count}), c.line);
}

constexpr rlim_t kMiB = rlim_t{1} << 20;
// 2^31 - 1 x 1 grey at 1 bit, every row there: 256 MiB of image data.
constexpr int64_t kWideRow = 1 + (int64_t{1} << 28);

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedAtTheHeader,
    ::testing::Values(RefusalCase{"WideGrey", kMaxSide, 1, 1, 0, kWideRow, "16", 64 * kMiB,
                                  "velkori: sheet too large: 16 frames of 2147483647x1"},
                      RefusalCase{"WideGreyOneFrame", kMaxSide, 1, 1, 0, kWideRow, "1", 64 * kMiB,
                                  "velkori: sheet too large: 1 frames of 2147483647x1"},
                      // 64 MiB of the 10 GB that 50000 x 50000 RGBA claims.
                      RefusalCase{"Bomb", 50000, 50000, 8, 6, int64_t{64} << 20, "16", 64 * kMiB,
                                  "velkori: sheet too large: 16 frames of 50000x50000"},
                      RefusalCase{"BombOneFrame", 50000, 50000, 8, 6, int64_t{64} << 20, "1",
                                  64 * kMiB, "velkori: sheet too large: 1 frames of 50000x50000"},
                      // The sheet (256 MiB) fits, the 16-bit picture (512 MiB) does not.
                      RefusalCase{"SheetFitsPictureDoesNot", 8192, 8192, 16, 6, 1000, "1",
                                  400 * kMiB, "velkori: picture too large: 8192x8192"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.label; });

// ---------------------------------------------------------------- complete but too large

// A valid 20000 x 20000 1-bit grey stream with a colour key (about 50 KB)
// decodes into 1.6 GB of RGBA: with 1 GiB of address space the picture
// cannot be made. With a count of 0 the sheet holds no pixels, so the
// picture is what cannot be had.
TEST(TooLargeToHold, CompletePictureReportsItsSize) {
  if (testlimits::kSanitized) {
    GTEST_SKIP() << "address-space limits do not work under the sanitizers";
  }
  constexpr uint32_t kSide = 20000;
  const Bytes rows(static_cast<size_t>(kSide / 8) * kSide, 0);
  // WritePNG adds the filter bytes; the key goes between IHDR and IDAT.
  Bytes png = WritePNG(kSide, kSide, 0, 1, rows);
  Bytes trns;
  PutChunk(trns, "tRNS", Bytes{0, 1});
  png.insert(png.begin() + kIHDRCrcOffset + 4, trns.begin(), trns.end());
  Workspace ws;
  ws.Write("t.png", png);
  ExpectFailure(ws, RunLimited(ws, {"t.png", "0"}), "velkori: picture too large: 20000x20000");
}

// A 5000 x 5000 texture fits, its 16-frame sheet of 1.6 GB does not.
TEST(TooLargeToHold, SheetThatCannotBeAllocated) {
  if (testlimits::kSanitized) {
    GTEST_SKIP() << "address-space limits do not work under the sanitizers";
  }
  constexpr uint32_t kSide = 5000;
  Workspace ws;
  ws.Write("t.png", WriteRGB(kSide, kSide, Bytes(static_cast<size_t>(kSide) * kSide * 3, 0)));
  ExpectFailure(ws, RunLimited(ws, {"t.png"}), "velkori: sheet too large: 16 frames of 5000x5000");
}

// A 4194304 x 2 texture (24 MB decoded, 32 MB premultiplied) and its
// 8-frame sheet (256 MB) fit in 600 MB; turning its rows does not: every
// column of the fine grid has its products and its shrink's taps, and the
// rows under the shrink's windows are mapped twice as wide as the frame
// (about 130 bytes a column in all). On one processor the tool starts no
// worker threads, whose stacks would take address space of their own.
TEST(TooLargeToHold, FrameThatCannotBeRendered) {
  if (testlimits::kSanitized) {
    GTEST_SKIP() << "address-space limits do not work under the sanitizers";
  }
  constexpr uint32_t kWidth = uint32_t{1} << 22;
  constexpr uint32_t kHeight = 2;
  Workspace ws;
  ws.Write("t.png", WriteRGB(kWidth, kHeight, Bytes(size_t{kWidth} * kHeight * 3, 0)));
  const Affinity oneProcessor(1);
  ASSERT_TRUE(oneProcessor.ok());
  const AddressSpaceLimit limit(rlim_t{600} << 20);
  ASSERT_TRUE(limit.ok());
  ExpectFailure(ws, ws.Run({"t.png", "8"}), "velkori: out of memory");
}

// ---------------------------------------------------------------- frame counts

struct CountCase {
  const char* label;
  uint32_t width;
  uint32_t height;
  std::string count;
  std::string line;
};

void PrintTo(const CountCase& c, std::ostream* os) { *os << c.label; }

class ExtremeCount : public ::testing::TestWithParam<CountCase> {};

// No frame is rendered and nothing is allocated for the sheet: the line comes
// at once, whatever the count.
TEST_P(ExtremeCount, EndsInItsLine) {
  const CountCase& c = GetParam();
  Workspace ws;
  ws.Write("t.png", WriteRGB(c.width, c.height, Bytes(size_t{c.width} * c.height * 3, 9)));
  ExpectFailure(ws, ws.Run({"t.png", c.count}), c.line);
}

const std::string kSize = "png: invalid format: invalid image size: ";
const std::string kSheet = "velkori: sheet too large: ";

INSTANTIATE_TEST_SUITE_P(
    Table, ExtremeCount,
    ::testing::Values(
        CountCase{"MaxOneRow", 1, 1, "9223372036854775807", kSize + "1x9223372036854775807"},
        CountCase{"MinPlusOneOneRow", 1, 1, "-9223372036854775807",
                  kSize + "1x9223372036854775807"},
        CountCase{"MinOneRow", 1, 1, "-9223372036854775808",
                  kSheet + "-9223372036854775808 frames of 1x1"},
        CountCase{"MaxTwoRows", 3, 2, "9223372036854775807",
                  kSheet + "9223372036854775807 frames of 3x2"},
        CountCase{"MinPlusOneTwoRows", 3, 2, "-9223372036854775807",
                  kSheet + "-9223372036854775807 frames of 3x2"},
        CountCase{"MinTwoRows", 3, 2, "-9223372036854775808",
                  kSheet + "-9223372036854775808 frames of 3x2"},
        // h x frames is exactly -2^63: a height that has no positive value.
        CountCase{"ProductIsMin", 3, 2, "-4611686018427387904",
                  kSheet + "-4611686018427387904 frames of 3x2"},
        CountCase{"ProductJustFits", 3, 2, "4611686018427387903", kSize + "3x9223372036854775806"},
        CountCase{"FirstHeightPNGCannotRecord", 3, 2, "2147483648", kSize + "3x4294967296"},
        CountCase{"FirstNegativeHeightPNGCannotRecord", 3, 2, "-2147483648",
                  kSize + "3x4294967296"}),
    [](const ::testing::TestParamInfo<CountCase>& info) { return info.param.label; });

}  // namespace
}  // namespace velkori::tooltest

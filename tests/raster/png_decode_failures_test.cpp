// The decoder's failures: the kind and exact text of each damaged, cut or
// unsupported stream; pictures that cannot be allocated; every truncation
// and every damaged byte of whole streams.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "common/error_kinds.h"
#include "raster/png_decode_common.h"
#include "raster/raster.h"

namespace velkori::raster {
namespace {

using namespace decodetest;  // NOLINT(google-build-using-namespace)

// ------------------------------------------------ failure kinds and texts

struct Want {
  // Checked apart from the text, so a right message under the wrong kind still fails.
  ErrorKind kind;
  // The whole message, prefix included, since the test compares for equality and not for a
  // substring.
  std::string text;
};

// One row of the failure table: a complete input for the decoder and the one error it must give.
struct FailCase {
  const char* name;
  Bytes bytes;
  Want want;
};

// GoogleTest prints a parameter through this operator, so a failing case shows its name instead of
// a dump of its bytes.
std::ostream& operator<<(std::ostream& os, const FailCase& c) { return os << c.name; }

class PngDecodeFailures : public ::testing::TestWithParam<FailCase> {};

// The assertion that decoding failed has to come first, as the lines after it read the error,
// which is there only when the result is not ok.
TEST_P(PngDecodeFailures, GiveTheirKindAndText) {
  const auto r = DecodePNGBytes(GetParam().bytes);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, GetParam().want.kind) << r.error();
  EXPECT_EQ(r.error().text, GetParam().want.text);
}

Bytes Sig() { return craft::Signature(); }
// Width 2, height 2, depth 8, colour type 0: the header that Gray2x2Raw fits, with two rows of one
// filter byte and two samples, 6 bytes in all.
Bytes IhdrG8() { return craft::Ihdr({2, 2, 8, 0}); }
Bytes Iend() { return craft::Iend(); }
// Takes bytes that are already a zlib stream, or a broken one, and gives them a chunk with a right
// CRC, so that the damage is met by the inflater and not by the chunk checksum.
Bytes IdatOf(const Bytes& zlib) { return Chunk("IDAT", zlib); }

// A zlib stream with its header replaced.
Bytes WithZlibHeader(uint8_t cmf, uint8_t flg) {
  Bytes z = craft::Zlib(Gray2x2Raw());
  // Only the two header bytes change. A valid header, read as a big-endian number, is a multiple
  // of 31. 0x789d is 30877 = 31 * 996 + 1 and fails that check. 0x7785, 0x8898 and 0x78bb pass it,
  // so those cases reach the later rules: method 7 instead of 8, a window size code of 8 where 7
  // is the largest, and the preset dictionary bit.
  z[0] = cmf;
  z[1] = flg;
  return z;
}

// Builds the table from a few shared pieces. Where a stream breaks more than one rule, its row
// also fixes which failure is reported: an indexed image with neither PLTE nor IDAT must give the
// missing PLTE, not the missing pixels.
std::vector<FailCase> FailCases() {
  const auto bad = [](const std::string& why) {
    return Want{ErrorKind::Malformed, "png: invalid format: " + why};
  };
  const auto unsupported = [](const std::string& why) {
    return Want{ErrorKind::Unsupported, "png: unsupported feature: " + why};
  };
  const auto zlib = [](const std::string& why) { return Want{ErrorKind::Zlib, "zlib: " + why}; };
  const Want notPNG{ErrorKind::NotPNG, "image: unknown format"};
  // Expected when the stream stops before IEND is complete, even if it stops exactly between two
  // chunks, as in SignatureOnly and NoIEND.
  const Want eof{ErrorKind::UnexpectedEnd, "unexpected EOF"};
  const Want order = bad("chunk out of order");
  const Want checksum = bad("invalid checksum");
  const Want notEnough = bad("not enough pixel data");
  const Want tooMuch = bad("too much pixel data");
  // The intact stream that the signature and cut cases are made from. Its first 20 bytes, for
  // example, are the signature, the length and type of IHDR, and 4 of that chunk's 13 data bytes.
  const Bytes good = Cat({Sig(), IhdrG8(), Gray2x2Idat(), Iend()});
  const Bytes z = craft::Zlib(Gray2x2Raw());
  // Two palette entries, within the four that 2-bit indices allow, so the order cases cannot fail
  // on the palette's length instead.
  const Bytes plte = Chunk("PLTE", {1, 2, 3, 4, 5, 6});
  // A filter byte and one packed byte: 0x40 is 01 00 00 00 in bit pairs, so the pixels are entries
  // 1 and 0, both present in the palette above.
  const Bytes idatP = IdatOf(craft::Zlib({0, 0x40}));  // 2x1 indexed 2-bit
  const Header p2{2, 1, 2, 3};
  const Header rgb{2, 2, 8, 2};
  // 14 bytes are two rows of one filter byte and 2 * 3 samples, exactly what the truecolour header
  // asks for.
  const Bytes idatRgb = IdatOf(craft::Zlib(Bytes(14, 0)));
  // The last four bytes of a zlib stream are its Adler-32. Flipping one bit there leaves the
  // compressed rows whole, so only the final check can fail.
  Bytes badAdler = z;
  badAdler.back() ^= 1;
  // Without the four Adler-32 bytes every row can still be inflated, so the error is the zlib
  // stream's missing end. A cut before the last row gives too little pixel data instead.
  Bytes noAdler(z.begin(), z.end() - 4);
  // Ends right after the chunk type. The expected text is the bad length, not an unexpected end,
  // so the length must be refused before any chunk data is asked for. PNG allows lengths up to
  // 2^31 - 1, and this is one more.
  Bytes lengthHuge = Cat({Sig(), IhdrG8(), craft::Be32(0x80000000u), {'I', 'D', 'A', 'T'}});
  Bytes lengthMax = Cat({Sig(), IhdrG8(), craft::Be32(0xffffffffu), {'t', 'E', 'X', 't'}});
  // Turns the 'G' of the signature (0x47) into 'g' (0x67) and leaves the other seven bytes right.
  Bytes wrongSig = good;
  wrongSig[3] ^= 0x20;
  // Several rows sit just past a limit. Nine PLTE bytes are three entries where 1-bit indices
  // allow two; 771 bytes are 257 entries, a multiple of three, so only the count is wrong. The
  // block byte 0x07 is the final-block bit plus the reserved type 3. The stored block gives length
  // 0x0006 with 0xfff0, where the complement would be 0xfff9. Rows that test the header keep the
  // grey IDAT even where it does not fit, because the header must fail first.
  return {
      {"Empty", {}, notPNG},
      {"ShortSignature", Bytes(good.begin(), good.begin() + 7), notPNG},
      {"WrongSignature", wrongSig, notPNG},
      {"SignatureOnly", Sig(), eof},
      {"CutInChunkHeader", Cat({Sig(), {0, 0, 0}}), eof},
      {"CutInIHDR", Bytes(good.begin(), good.begin() + 20), eof},
      {"NoIEND", Cat({Sig(), IhdrG8(), Gray2x2Idat()}), eof},
      {"CutInIEND", Bytes(good.begin(), good.end() - 1), eof},
      {"IHDRChecksum",
       Cat({Sig(), Chunk("IHDR", craft::IhdrData({2, 2, 8, 0}), true), Gray2x2Idat(), Iend()}),
       checksum},
      {"AncillaryChecksum",
       Cat({Sig(), IhdrG8(), Chunk("gAMA", {0, 0, 0, 1}, true), Gray2x2Idat(), Iend()}), checksum},
      {"IDATChecksum", Cat({Sig(), IhdrG8(), Chunk("IDAT", z, true), Iend()}), checksum},
      {"IENDChecksum", Cat({Sig(), IhdrG8(), Gray2x2Idat(), Chunk("IEND", {}, true)}), checksum},
      {"IDATFirst", Cat({Sig(), Gray2x2Idat(), Iend()}), order},
      {"AncillaryFirst", Cat({Sig(), Chunk("gAMA", {0, 0, 0, 1}), IhdrG8(), Gray2x2Idat(), Iend()}),
       order},
      {"SecondIHDR", Cat({Sig(), IhdrG8(), IhdrG8(), Gray2x2Idat(), Iend()}), order},
      {"IHDRAfterIDAT", Cat({Sig(), IhdrG8(), Gray2x2Idat(), IhdrG8(), Iend()}), order},
      {"PLTEAfterIDAT", Cat({Sig(), craft::Ihdr(rgb), idatRgb, plte, Iend()}), order},
      {"SecondPLTE", Cat({Sig(), craft::Ihdr(p2), plte, plte, idatP, Iend()}), order},
      {"PLTEAfterTRNS",
       Cat({Sig(), craft::Ihdr(rgb), Chunk("tRNS", Bytes(6, 0)), plte, idatRgb, Iend()}), order},
      {"TRNSAfterIDAT", Cat({Sig(), IhdrG8(), Gray2x2Idat(), Chunk("tRNS", {0, 1}), Iend()}),
       order},
      {"SecondTRNS",
       Cat({Sig(), IhdrG8(), Chunk("tRNS", {0, 1}), Chunk("tRNS", {0, 1}), Gray2x2Idat(), Iend()}),
       order},
      {"TRNSBeforePLTE", Cat({Sig(), craft::Ihdr(p2), Chunk("tRNS", {0}), plte, idatP, Iend()}),
       order},
      {"IDATsNotConsecutive",
       Cat({Sig(), IhdrG8(), IdatOf(Bytes(z.begin(), z.begin() + 5)), Chunk("tEXt", {'a', 0}),
            IdatOf(Bytes(z.begin() + 5, z.end())), Iend()}),
       order},
      {"IHDRLength", Cat({Sig(), Chunk("IHDR", Bytes(12, 1)), Gray2x2Idat(), Iend()}),
       bad("bad IHDR length")},
      {"WidthZero", Cat({Sig(), craft::Ihdr({0, 2, 8, 0}), Gray2x2Idat(), Iend()}),
       bad("invalid image size: 0x2")},
      {"HeightZero", Cat({Sig(), craft::Ihdr({2, 0, 8, 0}), Gray2x2Idat(), Iend()}),
       bad("invalid image size: 2x0")},
      {"Height2To31", Cat({Sig(), craft::Ihdr({2, 0x80000000u, 8, 0}), Gray2x2Idat(), Iend()}),
       bad("invalid image size: 2x2147483648")},
      {"WidthMax", Cat({Sig(), craft::Ihdr({0xffffffffu, 1, 8, 0}), Gray2x2Idat(), Iend()}),
       bad("invalid image size: 4294967295x1")},
      {"GreyDepth3", Cat({Sig(), craft::Ihdr({2, 2, 3, 0}), Gray2x2Idat(), Iend()}),
       unsupported("bit depth 3, colour type 0")},
      {"ColourType1", Cat({Sig(), craft::Ihdr({2, 2, 8, 1}), Gray2x2Idat(), Iend()}),
       unsupported("bit depth 8, colour type 1")},
      {"ColourType7", Cat({Sig(), craft::Ihdr({2, 2, 8, 7}), Gray2x2Idat(), Iend()}),
       unsupported("bit depth 8, colour type 7")},
      {"Indexed16", Cat({Sig(), craft::Ihdr({2, 2, 16, 3}), Gray2x2Idat(), Iend()}),
       unsupported("bit depth 16, colour type 3")},
      {"Truecolour4", Cat({Sig(), craft::Ihdr({2, 2, 4, 2}), Gray2x2Idat(), Iend()}),
       unsupported("bit depth 4, colour type 2")},
      {"GreyAlpha1", Cat({Sig(), craft::Ihdr({2, 2, 1, 4}), Gray2x2Idat(), Iend()}),
       unsupported("bit depth 1, colour type 4")},
      {"Depth0", Cat({Sig(), craft::Ihdr({2, 2, 0, 6}), Gray2x2Idat(), Iend()}),
       unsupported("bit depth 0, colour type 6")},
      {"CompressionMethod", Cat({Sig(), craft::Ihdr({2, 2, 8, 0, 0, 1}), Gray2x2Idat(), Iend()}),
       unsupported("compression method")},
      {"FilterMethod", Cat({Sig(), craft::Ihdr({2, 2, 8, 0, 0, 0, 1}), Gray2x2Idat(), Iend()}),
       unsupported("filter method")},
      {"InterlaceMethod", Cat({Sig(), craft::Ihdr({2, 2, 8, 0, 2}), Gray2x2Idat(), Iend()}),
       unsupported("interlace method")},
      {"MissingPLTE", Cat({Sig(), craft::Ihdr(p2), idatP, Iend()}), bad("missing PLTE")},
      {"MissingPLTEAndIDAT", Cat({Sig(), craft::Ihdr(p2), Iend()}), bad("missing PLTE")},
      {"PLTEInGrey", Cat({Sig(), IhdrG8(), plte, Gray2x2Idat(), Iend()}),
       bad("PLTE in a greyscale image")},
      {"PLTEInGreyAlpha", Cat({Sig(), craft::Ihdr({2, 2, 8, 4}), plte, Gray2x2Idat(), Iend()}),
       bad("PLTE in a greyscale image")},
      {"PLTENotTriples", Cat({Sig(), craft::Ihdr(p2), Chunk("PLTE", {1, 2, 3, 4}), idatP, Iend()}),
       bad("bad PLTE length")},
      {"PLTEEmpty", Cat({Sig(), craft::Ihdr(p2), Chunk("PLTE", {}), idatP, Iend()}),
       bad("bad PLTE length")},
      {"PLTEPastBitDepth",
       Cat({Sig(), craft::Ihdr({2, 1, 1, 3}), Chunk("PLTE", Bytes(9, 1)), idatP, Iend()}),
       bad("bad PLTE length")},
      {"PLTE257", Cat({Sig(), craft::Ihdr(rgb), Chunk("PLTE", Bytes(771, 1)), idatRgb, Iend()}),
       bad("bad PLTE length")},
      {"TRNSInGreyAlpha",
       Cat({Sig(), craft::Ihdr({2, 2, 8, 4}), Chunk("tRNS", {0, 1}), Gray2x2Idat(), Iend()}),
       bad("tRNS in an image with alpha")},
      {"TRNSInRGBA",
       Cat({Sig(), craft::Ihdr({2, 2, 8, 6}), Chunk("tRNS", Bytes(6, 0)), Gray2x2Idat(), Iend()}),
       bad("tRNS in an image with alpha")},
      {"TRNSGreyLength", Cat({Sig(), IhdrG8(), Chunk("tRNS", {1}), Gray2x2Idat(), Iend()}),
       bad("bad tRNS length")},
      {"TRNSTruecolourLength",
       Cat({Sig(), craft::Ihdr(rgb), Chunk("tRNS", {0, 1}), idatRgb, Iend()}),
       bad("bad tRNS length")},
      {"TRNSIndexed257",
       Cat({Sig(), craft::Ihdr(p2), plte, Chunk("tRNS", Bytes(257, 1)), idatP, Iend()}),
       bad("bad tRNS length")},
      {"ChunkLength2To31", lengthHuge, bad("bad chunk length: 2147483648")},
      {"ChunkLengthMax", lengthMax, bad("bad chunk length: 4294967295")},
      {"IENDLength", Cat({Sig(), IhdrG8(), Gray2x2Idat(), Chunk("IEND", {0})}),
       bad("bad IEND length")},
      {"NoIDAT", Cat({Sig(), IhdrG8(), Iend()}), notEnough},
      {"RowMissing", Cat({Sig(), IhdrG8(), IdatOf(craft::Zlib({0, 1, 2})), Iend()}), notEnough},
      {"RowCut", Cat({Sig(), IhdrG8(), IdatOf(craft::Zlib({0, 1, 2, 0, 3})), Iend()}), notEnough},
      {"ZlibCutBeforeLastRow",
       Cat({Sig(), IhdrG8(), IdatOf(Bytes(z.begin(), z.begin() + 3)), Iend()}), notEnough},
      {"ZlibEmpty", Cat({Sig(), IhdrG8(), IdatOf({}), Iend()}), notEnough},
      {"ZlibCutAfterLastRow", Cat({Sig(), IhdrG8(), IdatOf(noAdler), Iend()}),
       zlib("unexpected end of stream")},
      {"ZlibHeaderCheck", Cat({Sig(), IhdrG8(), IdatOf(WithZlibHeader(0x78, 0x9d)), Iend()}),
       zlib("invalid header")},
      {"ZlibMethod", Cat({Sig(), IhdrG8(), IdatOf(WithZlibHeader(0x77, 0x85)), Iend()}),
       zlib("invalid header")},
      {"ZlibWindow", Cat({Sig(), IhdrG8(), IdatOf(WithZlibHeader(0x88, 0x98)), Iend()}),
       zlib("invalid header")},
      {"ZlibDictionary", Cat({Sig(), IhdrG8(), IdatOf(WithZlibHeader(0x78, 0xbb)), Iend()}),
       zlib("invalid header")},
      {"ZlibAdler", Cat({Sig(), IhdrG8(), IdatOf(badAdler), Iend()}), zlib("invalid checksum")},
      {"ZlibBlockType", Cat({Sig(), IhdrG8(), IdatOf({0x78, 0x9c, 0x07}), Iend()}),
       zlib("invalid block type")},
      {"ZlibStoredLengths",
       Cat({Sig(), IhdrG8(), IdatOf({0x78, 0x01, 0x01, 0x06, 0x00, 0xf0, 0xff}), Iend()}),
       zlib("invalid stored block lengths")},
      {"ExtraRow", Cat({Sig(), IhdrG8(), IdatOf(craft::Zlib({0, 1, 2, 0, 3, 4, 0, 5, 6})), Iend()}),
       tooMuch},
      {"ExtraByte", Cat({Sig(), IhdrG8(), IdatOf(craft::Zlib({0, 1, 2, 0, 3, 4, 9})), Iend()}),
       tooMuch},
      {"BytesAfterZlib", Cat({Sig(), IhdrG8(), IdatOf(Cat({z, {0}})), Iend()}), tooMuch},
      {"IDATAfterZlib", Cat({Sig(), IhdrG8(), IdatOf(z), IdatOf({1, 2}), Iend()}), tooMuch},
      {"FilterType5", Cat({Sig(), IhdrG8(), IdatOf(craft::Zlib({0, 1, 2, 5, 3, 4})), Iend()}),
       bad("bad filter type")},
      {"FilterType255First",
       Cat({Sig(), IhdrG8(), IdatOf(craft::Zlib({255, 1, 2, 0, 3, 4})), Iend()}),
       bad("bad filter type")},
      // Streams that claim pictures far larger than their data, which can
      // be had (calloc'd pages, never written), fail on their data.
      {"ClaimLargerThanItsData",
       Cat({Sig(), craft::Ihdr({4096, 4096, 16, 6}), IdatOf(craft::Zlib(Bytes(1000, 0))), Iend()}),
       notEnough},
      {"ClaimLargerThanItsDataInterlaced",
       Cat({Sig(), craft::Ihdr({4096, 4096, 8, 2, 1}), IdatOf(craft::Zlib(Bytes(1000, 0))),
            Iend()}),
       notEnough},
      {"ClaimLargerThanItsDataBadFilter",
       Cat({Sig(), craft::Ihdr({4096, 4096, 16, 6}), IdatOf(craft::Zlib({7})), Iend()}),
       bad("bad filter type")},
  };
}

// The case name becomes the end of the test's name, so GoogleTest needs it to be unique in the
// table and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, PngDecodeFailures, ::testing::ValuesIn(FailCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------ pictures that cannot be allocated

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;  // it reserves terabytes of address space
#else
// A constant tested at run time, not a conditional around the tests, so they are still compiled in
// every build and show up as skipped.
constexpr bool kAddressSanitizer = false;
#endif

// The address space of the process, in bytes.
int64_t AddressSpaceInUse() {
  std::ifstream statm("/proc/self/statm");
  int64_t pages = 0;
  // The first field of statm is the total virtual size in pages, the same quantity that RLIMIT_AS
  // limits, so after scaling by the page size the two can be added.
  statm >> pages;
  return pages * sysconf(_SC_PAGESIZE);
}

struct Outcome {
  Result<PicturePtr> result;
  // Filled in after all streams are decoded and the limit is lifted; zero until then.
  int64_t bytesRead;
};

// Decodes each stream with 48 MiB of address space to spare.
std::vector<Outcome> DecodeTight(const std::vector<Bytes>& streams) {
  std::vector<Outcome> out;
  // Room for every outcome is taken here, so push_back does not have to grow the vector while the
  // limit is in force.
  out.reserve(streams.size());
  // Each source keeps a reference to its stream, not a copy, so `streams` must outlive this
  // vector. Like the reservation, it is made before the address space is measured.
  std::vector<CountingSource> sources(streams.begin(), streams.end());
  rlimit old{};
  EXPECT_EQ(getrlimit(RLIMIT_AS, &old), 0);
  // Copying the old limits keeps the hard limit as it was. Only the soft one is lowered, which a
  // process may raise again without privileges.
  rlimit tight = old;
  // 48 MiB is enough for the decoder's own small buffers but not for the pictures claimed: the
  // 16384 x 8192 one needs 128 MiB. The limit is relative to present use because the test process
  // itself already takes an unknown amount.
  tight.rlim_cur = static_cast<rlim_t>(AddressSpaceInUse() + (48 << 20));
  EXPECT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
  for (CountingSource& src : sources) {
    out.push_back({DecodePNG(src, "t.png"), 0});
  }
  // The limit holds for the whole process, so it is put back before the results are looked at;
  // otherwise later allocations and later tests would run under it.
  setrlimit(RLIMIT_AS, &old);
  for (size_t i = 0; i < sources.size(); ++i) {
    // Outcomes were pushed in the order of the sources, so one index serves both.
    out[i].bytesRead = sources[i].given();
  }
  return out;
}

// Signature, IHDR and the header of the first IDAT chunk: all that is read
// of a stream whose picture cannot be had.
constexpr int64_t kUpToImageData = 8 + 25 + 8;

// A header that claims a huge picture over a tiny stream. The expected message is built from the
// header's width and height, so a row needs no text of its own.
struct ClaimCase {
  const char* name;
  Header header;
  Bytes raw;  // inflated image data, far less than the claim
};

std::ostream& operator<<(std::ostream& os, const ClaimCase& c) { return os << c.name; }

class PngDecodeClaim : public ::testing::TestWithParam<ClaimCase> {};

// Tiny streams that claim pictures no memory holds stop before their data.
TEST_P(PngDecodeClaim, PictureThatCannotBeHadEndsTheDecodeBeforeItsData) {
  if (kAddressSanitizer) {
    GTEST_SKIP() << "an address-space limit cannot be set under AddressSanitizer";
  }
  const ClaimCase& c = GetParam();
  // Png is given no chunks to put before IDAT, so the IDAT header directly follows IHDR. The
  // expected count of 8 + 25 + 8 = 41 bytes depends on that.
  const std::vector<Outcome> got = DecodeTight({Png(c.header, c.raw)});
  ASSERT_FALSE(got[0].result.ok());
  EXPECT_EQ(got[0].result.error().kind, ErrorKind::TooLarge);
  EXPECT_EQ(got[0].result.error().text,
            "velkori: picture too large: " + std::to_string(c.header.width) + "x" +
                std::to_string(c.header.height));
  // An exact count, so reading even one byte of image data fails the test, as would a decoder that
  // fetched its input ahead in larger blocks.
  EXPECT_EQ(got[0].bytesRead, kUpToImageData);
}

// 0x7fffffff is the largest side PNG allows. Squared and times 8 bytes a pixel it is about 2^65,
// which does not fit in 64 bits, so the size calculation must notice overflow and not wrap to
// something small. The bad filter byte 7 must go unseen here, whereas the 4096 x 4096 claim in the
// failure table can be allocated and does fail on its filter.
INSTANTIATE_TEST_SUITE_P(
    Table, PngDecodeClaim,
    ::testing::Values(ClaimCase{"Huge16BitRGBA", {100000, 100000, 16, 6}, Bytes(1000, 0)},
                      ClaimCase{"HugeInterlaced", {100000, 100000, 8, 2, 1}, Bytes(1000, 0)},
                      ClaimCase{"LargestSides", {0x7fffffff, 0x7fffffff, 1, 0}, Bytes(1000, 0)},
                      ClaimCase{"LargestSidesBadFilter", {0x7fffffff, 0x7fffffff, 16, 6}, {7}},
                      ClaimCase{"WidestRow", {0x7fffffff, 1, 16, 6}, Bytes(5000, 0)},
                      ClaimCase{"TallestInterlaced", {1, 0x7fffffff, 16, 6, 1}, Bytes(5000, 0)}),
    [](const auto& info) { return std::string(info.param.name); });

// Whatever the image data holds, complete or not, a picture that cannot be
// had ends the decode before it; a failure before the image data is still
// that failure.
TEST(DecodePNG, PictureThatCannotBeHadIsReportedBeforeItsData) {
  if (kAddressSanitizer) {
    GTEST_SKIP() << "an address-space limit cannot be set under AddressSanitizer";
  }
  // 16384 x 8192 grey at 1 bit: 16 MiB of scanlines for a 128 MiB picture.
  const uint32_t w = 16384;
  const uint32_t h = 8192;
  // One filter byte and 16384 / 8 = 2048 bytes of packed pixels, 2049 in all. The plain division
  // is exact because the width is a multiple of 8.
  const size_t rowBytes = 1 + w / 8;
  Bytes raw(rowBytes * h, 0);
  // Byte 7 of row 100 follows the filter byte and six packed bytes, so this sets pixels 48 to 55
  // and the image is not all one value.
  raw[rowBytes * 100 + 7] = 0xff;
  const Header header{w, h, 1, 0};
  Bytes badFilter = raw;
  // The invalid filter is in the last row, so a decoder that worked through the rows first would
  // meet it only at the very end.
  badFilter[rowBytes * (h - 1)] = 5;
  // The order matters to the checks below. The first four differ only in their image data (whole,
  // bad filter, one byte short, one byte over) and must fail alike; the fifth has a damaged chunk
  // before the image data and is checked on its own.
  const std::vector<Bytes> streams = {
      Png(header, raw),
      Png(header, badFilter),
      Png(header, Bytes(raw.begin(), raw.end() - 1)),
      Png(header, Cat({raw, {0}})),
      Png(header, raw, {Chunk("gAMA", {0, 0, 0, 1}, true)}),
  };
  // The streams hold compressed copies, so both 16 MiB buffers can go before DecodeTight measures
  // the address space. Assigning an empty vector gives the storage back, where clear() would keep
  // the capacity.
  raw = Bytes();
  badFilter = Bytes();
  const std::vector<Outcome> got = DecodeTight(streams);
  for (size_t i = 0; i < 4; ++i) {
    ASSERT_FALSE(got[i].result.ok()) << "stream " << i;
    EXPECT_EQ(got[i].result.error().kind, ErrorKind::TooLarge) << "stream " << i;
    EXPECT_EQ(got[i].result.error().text, "velkori: picture too large: 16384x8192");
    EXPECT_EQ(got[i].bytesRead, kUpToImageData) << "stream " << i;
  }
  ASSERT_FALSE(got[4].result.ok());
  // The gAMA chunk with the wrong CRC comes before IDAT, so its failure must win over the
  // picture's size, although this stream claims the same picture as the others.
  EXPECT_EQ(got[4].result.error().text, "png: invalid format: invalid checksum");
}

// ------------------------------------------------ damaged streams

// Streams to damage: an interlaced indexed image with tRNS, ancillary
// chunks and split image data; a plain 16-bit RGBA image.
std::vector<Bytes> Victims() {
  Samples p{7, 5, 2, 1, {}};
  for (uint32_t i = 0; i < 35; ++i) {
    // Runs through 0, 3, 2, 1 and repeats, so index 3 occurs although the palette below has only
    // three entries. The tests that use this stream first need it to decode, or need its damage to
    // be what fails.
    p.v.push_back((i * 7) % 4);
  }
  // The row number counts on across the passes. A 7 x 5 image has 1 + 1 + 1 + 2 + 1 + 3 + 2 = 11
  // rows over the seven passes, so with the modulo 5 in Scanlines every filter type is used at
  // least twice.
  const Bytes zp = craft::Zlib(craft::Scanlines(p, true, [](int r) { return r; }));
  // The image data is split after 10 bytes, past the 2-byte zlib header, so the compressed data
  // itself runs across the chunk boundary. The tRNS chunk covers just two of the three palette
  // entries.
  const Bytes indexed =
      Cat({craft::Signature(), craft::Ihdr({7, 5, 2, 3, 1}), Chunk("gAMA", {0, 1, 0x86, 0xa0}),
           Chunk("PLTE", {1, 2, 3, 4, 5, 6, 7, 8, 9}), Chunk("tRNS", {0, 128}),
           Chunk("IDAT", Bytes(zp.begin(), zp.begin() + 10)),
           Chunk("IDAT", Bytes(zp.begin() + 10, zp.end())), Chunk("tEXt", {'k', 0, 'v'}),
           craft::Iend()});
  Samples q{3, 4, 16, 4, {}};
  for (uint32_t i = 0; i < 48; ++i) {
    // 48 samples are 3 * 4 pixels of four channels. The largest is 47 * 1361 = 63967, so each fits
    // in 16 bits.
    q.v.push_back(i * 1361 % 65536);
  }
  // Rows 0 to 3 get filters 4, 3, 2 and 1, so the first row uses Paeth with no row above it. With
  // more than five rows 4 - r would turn negative and stop being a valid filter number.
  const Bytes rgba = Png({3, 4, 16, 6}, craft::Scanlines(q, false, [](int r) { return 4 - r; }));
  return {indexed, rgba};
}

TEST(DecodePNG, EveryTruncationFailsWithUnexpectedEOF) {
  for (const Bytes& png : Victims()) {
    // The whole stream has to decode first; otherwise the failures of its cuts would prove
    // nothing.
    ASSERT_NE(MustDecode(png), nullptr);
    for (size_t n = 0; n < png.size(); ++n) {
      const Bytes cut(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(n));
      // With fewer than 8 bytes the signature is incomplete and the format unknown. From 8 on, a
      // cut inside an IDAT chunk must also be an unexpected end, not missing pixel data, because
      // the chunk itself is incomplete.
      EXPECT_EQ(ErrorText(cut), n < 8 ? "image: unknown format" : "unexpected EOF")
          << "cut at " << n;
    }
  }
}

TEST(DecodePNG, EveryDamagedByteFailsCleanly) {
  for (const Bytes& png : Victims()) {
    for (size_t i = 0; i < png.size(); ++i) {
      // Three masks flip a single bit (low, middle, high) and the last flips all eight. None is
      // zero, so the byte does change each time.
      for (uint8_t mask : {0x01, 0x10, 0x80, 0xff}) {
        Bytes damaged = png;
        damaged[i] ^= mask;
        const auto r = DecodePNGBytes(damaged);
        ASSERT_FALSE(r.ok()) << "byte " << i << " ^ " << int(mask);
        const Error& e = r.error();
        if (i < 8) {
          EXPECT_EQ(e.kind, ErrorKind::NotPNG);
          EXPECT_EQ(e.text, "image: unknown format");
          // NotPNG is right only for the signature, and would land in the default branch of the
          // switch below.
          continue;
        }
        // Every byte after the signature is a length, or covered by a CRC.
        switch (e.kind) {
          // Which of these kinds appears depends on the byte hit: a damaged length may be over the
          // limit or run past the end, and damaged image data may upset the inflater before its
          // CRC is compared. So the test accepts the group and does not fix one kind per byte.
          case ErrorKind::Malformed:
          case ErrorKind::Unsupported:
          case ErrorKind::UnexpectedEnd:
          case ErrorKind::Zlib:
            EXPECT_TRUE(testerrors::IsDecodingFailure(e)) << e;
            break;
          default:
            // TooLarge ends up here too. Flipping 0x10 in the top byte of the first image's width
            // claims 268435463 columns, and that must be reported as a damaged chunk, not as a
            // picture too large. ADD_FAILURE does not stop the test, so the remaining bytes are
            // still tried.
            ADD_FAILURE() << "byte " << i << " ^ " << int(mask) << ": " << e.kind << ", " << e;
        }
      }
    }
  }
}

}  // namespace
}  // namespace velkori::raster

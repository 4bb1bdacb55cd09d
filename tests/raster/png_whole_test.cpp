// The image data read ahead. Wherever the reading of a stream fails or ends,
// whatever byte of it is damaged, the result is the streaming path's, its
// failures met in the same order; the run read ahead is handed back byte for
// byte, then the way its reading ended. Regular files and memory are read
// ahead, pipes are not, and a run far larger than its image data streams.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "raster/png_decode_common.h"
#include "raster/png_decode_compare.h"
#include "raster/png_decoder.h"
#include "raster/raster.h"

namespace velkori::raster {
namespace {

using craft::Bytes;
using craft::Cat;
using craft::Chunk;
using craft::Header;
using craft::Samples;
using decodecompare::CutSource;
using decodecompare::DecodeAhead;
using decodecompare::Decoded;
using decodecompare::DecodeStreaming;
using decodecompare::Difference;
using decodecompare::TextOf;

const std::string kSuite = VELKORI_PNGSUITE_DIR;

Samples Counting(uint32_t w, uint32_t h, int depth, int channels) {
  Samples s{w, h, depth, channels, {}};
  for (uint32_t i = 0; i < w * h * static_cast<uint32_t>(channels); ++i) {
    s.v.push_back(i * 2654435761U % (1U << depth));
  }
  return s;
}

// The image data of s cut into IDAT chunks of these sizes (the last takes
// the rest), between other chunks.
Bytes Split(const Header& h, const Samples& s, const std::vector<size_t>& sizes) {
  const Bytes z = craft::Zlib(craft::Scanlines(s, h.interlace == 1, [](int r) { return r; }));
  Bytes out = Cat({craft::Signature(), craft::Ihdr(h), Chunk("gAMA", {0, 1, 0x86, 0xa0})});
  size_t at = 0;
  for (size_t i = 0; i <= sizes.size(); ++i) {
    const size_t n = i < sizes.size() ? sizes[i] : z.size() - at;
    out = Cat({out, Chunk("IDAT", Bytes(z.begin() + at, z.begin() + at + n))});
    at += n;
  }
  return Cat({out, Chunk("tEXt", {'k', 0, 'v'}), craft::Iend()});
}

// A plain RGB image in four IDAT chunks, one of them a single byte; an
// interlaced 16-bit RGBA image in three.
std::vector<Bytes> Runs() {
  return {Split({6, 5, 8, 2}, Counting(6, 5, 8, 3), {7, 1, 30}),
          Split({5, 7, 16, 6, 1}, Counting(5, 7, 16, 4), {40, 2})};
}

TEST(ReadAhead, SameResultWhereverTheStreamEndsOrAReadFails) {
  for (const Bytes& png : Runs()) {
    ASSERT_TRUE(DecodeAhead(png).tookWhole);
    for (int64_t at = 8; at < static_cast<int64_t>(png.size()); ++at) {
      SCOPED_TRACE("at " + std::to_string(at));
      const Bytes cut(png.begin(), png.begin() + at);
      EXPECT_EQ(Difference(DecodeAhead(cut).result, DecodeStreaming(cut)), "");
      // A read that fails once fails the decode, though the source would go on.
      for (const bool once : {false, true}) {
        CutSource failing(png, {3, 1, 64}, at, EIO, once);
        CutSource failingToo(png, {3, 1, 64}, at, EIO, once);
        const Decoded ahead = DecodeAhead(failing);
        EXPECT_EQ(Difference(ahead.result, png::Decode(failingToo, "t.png", {}, false)), "");
        EXPECT_EQ(TextOf(ahead.result), "read t.png: input/output error");
      }
    }
  }
}

TEST(ReadAhead, SameResultWhateverByteIsDamaged) {
  for (const Bytes& png : Runs()) {
    for (size_t at = 8; at < png.size(); ++at) {
      for (const uint8_t mask : {0x01, 0x80}) {
        Bytes damaged = png;
        damaged[at] ^= mask;
        EXPECT_EQ(Difference(DecodeAhead(damaged).result, DecodeStreaming(damaged)), "")
            << "byte " << at << " ^ " << int{mask};
      }
    }
  }
}

// Every PngSuite image, damaged ones too, as the streaming path has it; the
// ones that decode, of every colour type, depth and interlace, taken whole.
TEST(ReadAhead, PngSuiteImagesTakenWhole) {
  const std::vector<std::string> files = decodecompare::PngFiles(kSuite);
  if (files.empty()) {
    GTEST_SKIP() << "PngSuite not found at " << kSuite << "; skipped";
  }
  for (const std::string& path : files) {
    const Bytes png = decodecompare::ReadFile(path);
    const Result<PicturePtr> streamed = DecodeStreaming(png);
    const Decoded ahead = DecodeAhead(png);
    EXPECT_EQ(Difference(ahead.result, streamed), "") << path;
    if (streamed.ok()) {
      EXPECT_TRUE(ahead.tookWhole) << path;
    }
  }
}

// ------------------------------------------------ the order of failures

struct OrderCase {
  const char* label;
  Bytes png;
  int64_t failAt;  // where a read fails; -1: none does
  const char* want;
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.label; }

std::vector<OrderCase> OrderCases() {
  const Header h{4, 3, 8, 0};
  const Bytes start = Cat({craft::Signature(), craft::Ihdr(h)});
  // A stored block whose lengths disagree: inflate fails at its fifth byte.
  const Bytes broken = Cat({{0x78, 0x9c, 0x01, 0x05, 0x00, 0xfb, 0xff}, Bytes(40, 7)});
  Bytes rows = craft::Scanlines(Counting(4, 3, 8, 1), false);
  rows[0] = 7;
  const Bytes badFilter = craft::Zlib(rows);
  const Bytes head(badFilter.begin(), badFilter.begin() + 6);
  const Bytes tail(badFilter.begin() + 6, badFilter.end());
  const Bytes badFilterRun = Cat({start, Chunk("IDAT", head), Chunk("IDAT", tail)});
  const auto size = [](const Bytes& b) { return static_cast<int64_t>(b.size()); };
  return {
      {"ZlibBeforeALaterChecksum",
       Cat({start, Chunk("IDAT", broken), Chunk("IDAT", {1, 2, 3}, true), craft::Iend()}), -1,
       "zlib: invalid stored block lengths"},
      {"ChecksumBeforeALaterZlibFailure",
       Cat({start, Chunk("IDAT", Bytes(broken.begin(), broken.begin() + 2), true),
            Chunk("IDAT", Bytes(broken.begin() + 2, broken.end())), craft::Iend()}),
       -1, "png: invalid format: invalid checksum"},
      {"FilterBeforeALaterChecksum",
       Cat({start, Chunk("IDAT", head), Chunk("IDAT", tail, true), craft::Iend()}), -1,
       "png: invalid format: bad filter type"},
      {"FilterBeforeABadLength", Cat({badFilterRun, craft::Be32(0x80000000), {'I', 'E', 'N', 'D'}}),
       -1, "png: invalid format: bad filter type"},
      {"FilterBeforeTheEnd", Cat({badFilterRun, {0, 0}}), -1,
       "png: invalid format: bad filter type"},
      {"FilterBeforeAFailedRead", Cat({badFilterRun, craft::Iend()}), size(badFilterRun) - 5,
       "png: invalid format: bad filter type"},
      {"FailedReadBeforeTheZlibFailure", Cat({start, Chunk("IDAT", broken), craft::Iend()}),
       size(start) + 8 + 3, "read t.png: input/output error"},
      {"EndBeforeTheZlibFailure", Cat({start, craft::Be32(40), {'I', 'D', 'A', 'T', 0x78, 0x9c}}),
       -1, "unexpected EOF"},
  };
}

class FailureOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(FailureOrder, AsTheStreamingPathMeetsThem) {
  const OrderCase& c = GetParam();
  CutSource ahead(c.png, {1 << 20}, c.failAt, EIO);
  CutSource streamed(c.png, {1 << 20}, c.failAt, EIO);
  EXPECT_EQ(TextOf(DecodeAhead(ahead).result), c.want);
  EXPECT_EQ(TextOf(png::Decode(streamed, "t.png", {}, false)), c.want);
}

INSTANTIATE_TEST_SUITE_P(Table, FailureOrder, ::testing::ValuesIn(OrderCases()),
                         [](const ::testing::TestParamInfo<OrderCase>& info) {
                           return std::string(info.param.label);
                         });

// ------------------------------------------------ the run handed back

// Everything Read gives until it gives no more, and its last answer.
struct Given {
  Bytes bytes;
  int64_t last = 0;
  int err = 0;
};

Given ReadOut(Source& src) {
  Given g;
  uint8_t buf[7];
  for (;;) {
    errno = 0;
    const int64_t k = src.Read(buf, sizeof buf);
    if (k <= 0) {
      g.last = k;
      g.err = errno;
      return g;
    }
    g.bytes.insert(g.bytes.end(), buf, buf + k);
  }
}

// The stream after the first IDAT chunk's header, that header, and where the
// header after the run ends in it.
struct AfterFirst {
  Bytes rest;
  png::ChunkHeader first;
  int64_t runEnd = 0;
};

AfterFirst Following(const Bytes& png) {
  const int64_t firstAt = 8 + 25 + 16;  // after IHDR and gAMA
  AfterFirst a{Bytes(png.begin() + firstAt + 8, png.end()),
               {testpng::GetU32(png.data() + firstAt), testpng::GetU32(png.data() + firstAt + 4)},
               0};
  // Each chunk's data, its CRC, the next header.
  for (int64_t at = 0, length = a.first.length;;) {
    const uint8_t* next = a.rest.data() + at + length + 4;
    at += length + 12;
    if (testpng::GetU32(next + 4) != png::kIDAT) {
      a.runEnd = at;
      return a;
    }
    length = testpng::GetU32(next);
  }
}

TEST(ReadAhead, HandsBackWhatItReadThenHowItsReadingEnded) {
  const AfterFirst a = Following(Runs()[0]);
  ASSERT_EQ(a.first.type, png::kIDAT);
  const auto run = [&](Source& src, int64_t limit) {
    png::ReadAhead ahead(src);
    png::ChunkHeader next;
    const bool whole = ahead.ReadRun(a.first, limit, next);
    EXPECT_TRUE(!whole || next.type == png::tag("tEXt"));
    return std::make_pair(whole, ReadOut(ahead));
  };
  const int64_t n = static_cast<int64_t>(a.rest.size());
  for (int64_t at = 0; at <= n; ++at) {
    SCOPED_TRACE("at " + std::to_string(at));
    const Bytes cut(a.rest.begin(), a.rest.begin() + at);
    CutSource ending(cut, {5, 1, 9});
    const auto [endingWhole, ended] = run(ending, 1 << 20);
    EXPECT_EQ(endingWhole, at >= a.runEnd);
    EXPECT_EQ(ended.bytes, cut);
    EXPECT_EQ(ended.last, 0);
    // A failure that the source would not repeat is handed back all the same.
    CutSource failing(a.rest, {5, 1, 9}, at, EIO, true);
    const auto [failingWhole, failed] = run(failing, 1 << 20);
    EXPECT_EQ(failingWhole, at >= a.runEnd);
    EXPECT_EQ(failed.bytes, cut);
    EXPECT_EQ(failed.last, -1);
    EXPECT_EQ(failed.err, EIO);
  }
  // Stopped by the limit or by a wrong checksum: the rest of the stream
  // follows what was read.
  const int64_t data = a.runEnd - int64_t{12} * 4;  // the run has four chunks
  for (const int64_t limit : {data, data - 1, int64_t{0}}) {
    CutSource src(a.rest, {5, 1, 9});
    const auto [whole, given] = run(src, limit);
    EXPECT_EQ(whole, limit == data) << "limit " << limit;
    EXPECT_EQ(given.bytes, a.rest) << "limit " << limit;
  }
  Bytes badCrc = a.rest;
  badCrc[static_cast<size_t>(a.first.length)] ^= 1;
  CutSource src(badCrc, {5, 1, 9});
  const auto [whole, given] = run(src, 1 << 20);
  EXPECT_FALSE(whole);
  EXPECT_EQ(given.bytes, badCrc);
}

// ------------------------------------------------ what is read ahead

// A run whose first chunk fails to inflate at once, then 20000 bytes more.
Bytes EarlyZlibFailure() {
  return Cat({craft::Signature(), craft::Ihdr({4, 3, 8, 0}),
              Chunk("IDAT", {0x78, 0x9c, 0x01, 0x05, 0x00, 0xfb, 0xff, 1, 2, 3}),
              Chunk("IDAT", Bytes(20000, 9)), craft::Iend()});
}

TEST(ReadAhead, RegularFileIsReadAheadPipeIsNot) {
  const Bytes png = EarlyZlibFailure();
  const std::string want = "zlib: invalid stored block lengths";
  const int64_t firstDataEnd = 8 + 25 + 8 + 10;
  const auto size = static_cast<int64_t>(png.size());
  std::string name = ::testing::TempDir() + "png_whole_XXXXXX";
  const int fd = mkstemp(name.data());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, png.data(), png.size()), static_cast<ssize_t>(png.size()));
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  EXPECT_EQ(TextOf(DecodePNGFile(fd, name)), want);
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), size - 4);  // the run and IEND's header, which follows it
  close(fd);
  unlink(name.c_str());

  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  ASSERT_EQ(write(pipeFds[1], png.data(), png.size()), static_cast<ssize_t>(png.size()));
  close(pipeFds[1]);
  EXPECT_EQ(TextOf(DecodePNGFile(pipeFds[0], "t.png")), want);
  Bytes left(png.size());
  int64_t got = 0;
  for (ssize_t k; (k = read(pipeFds[0], left.data() + got, left.size() - got)) > 0;) {
    got += k;
  }
  close(pipeFds[0]);
  EXPECT_EQ(got, size - firstDataEnd);  // up to the first chunk's data
}

// Stored blocks, the largest a sound deflater writes, are taken whole; a run
// far past its image data's size is not read ahead whole, and streams.
TEST(ReadAhead, RunsLargerThanTheirImageData) {
  const Samples s = Counting(200, 100, 8, 4);
  const Bytes rows = craft::Scanlines(s, false);
  const Bytes stored = craft::Cat({craft::Signature(), craft::Ihdr({200, 100, 8, 6}),
                                   Chunk("IDAT", craft::Zlib(rows, 0)), craft::Iend()});
  const Decoded whole = DecodeAhead(stored);
  EXPECT_TRUE(whole.tookWhole);
  EXPECT_EQ(Difference(whole.result, DecodeStreaming(stored)), "");

  const Bytes small = craft::Zlib({0, 1, 2, 3, 4});
  const Bytes padded = Cat({craft::Signature(), craft::Ihdr({4, 1, 8, 0}), Chunk("IDAT", small),
                            Chunk("IDAT", Bytes(70000, 0)), craft::Iend()});
  const Decoded streamed = DecodeAhead(padded);
  EXPECT_FALSE(streamed.tookWhole);
  EXPECT_EQ(TextOf(streamed.result), "png: invalid format: too much pixel data");
  EXPECT_EQ(Difference(streamed.result, DecodeStreaming(padded)), "");
}

}  // namespace
}  // namespace velkori::raster

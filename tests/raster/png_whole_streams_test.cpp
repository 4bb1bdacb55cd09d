// The image data taken whole, on hand-built zlib streams that libdeflate and
// zlib judge differently, and their sound neighbours: inflated whole exactly
// when zlib's inflate takes them, and decoded as the streaming path decodes
// them, with zlib's own failure text, however the IDAT chunks cut them.
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "raster/deflate_craft.h"
#include "raster/png_decode_common.h"
#include "raster/png_decode_compare.h"
#include "raster/png_decoder.h"
#include "raster/raster.h"

namespace velkori::raster {
namespace {

using craft::Bytes;
using craft::Cat;
using craft::Chunk;
using decodecompare::DecodeAhead;
using decodecompare::Decoded;
using decodecompare::DecodeStreaming;
using decodecompare::Difference;
using decodecompare::TextOf;

// ------------------------------------------------ hand-built streams

using deflatecraft::BitWriter;
using deflatecraft::Code;
using deflatecraft::putCodes;
using deflatecraft::putFixed;
using deflatecraft::withLengths;

// Literals 0 and 5, the end, and lengths 3 and 4, in two bits each: the
// streams below all begin with the filter byte 0.
Code Litlen(size_t symbols = 259) {
  return withLengths(symbols, {{0, 2}, {5, 2}, {256, 2}, {257, 2}});
}
Code TwoDistances(size_t symbols = 2) { return withLengths(symbols, {{0, 1}, {1, 1}}); }

// A final dynamic block: 0, 5, a copy of 3 from distance symbol `dist`
// (distance dist + 1), the end.
Bytes DynamicBlock(const Code& litlen, const Code& dist, int distSymbol = 0) {
  BitWriter w;
  putCodes(w, true, litlen, dist);
  litlen.Put(w, 0);
  litlen.Put(w, 5);
  litlen.Put(w, 257);
  dist.Put(w, distSymbol);
  litlen.Put(w, 256);
  return w.bytes();
}

// A block of the fixed codes: the given symbols (a length symbol followed by
// distance code `distCode`, one without extra bits), then the end.
void FixedBlock(BitWriter& w, bool last, std::initializer_list<int> symbols, int distCode = 0) {
  w.Put(last ? 1 : 0, 1);
  w.Put(1, 2);
  for (const int s : symbols) {
    putFixed(w, s);
    if (s > 256) {
      w.Code(static_cast<uint32_t>(distCode), 5);
    }
  }
  putFixed(w, 256);
}

Bytes Fixed(std::initializer_list<int> symbols, int distCode = 0) {
  BitWriter w;
  FixedBlock(w, true, symbols, distCode);
  return w.bytes();
}

// A fixed block of 0, 0, 5, 6, ..., then a final block whose literal/length
// code is the end code alone, in one bit, and then `bit`: 0 is that code, 1
// none.
Bytes AfterOneBitLitlen(uint32_t bit) {
  BitWriter w;
  FixedBlock(w, false, {0, 5, 6});
  putCodes(w, true, withLengths(257, {{256, 1}}), TwoDistances());
  w.Put(bit, 1);
  return w.bytes();
}

// A final dynamic block with one distance code of one bit: 0, 5, a copy of
// 3 whose distance is `bit` (0 is that code, 1 none), the end.
Bytes OneBitDistance(uint32_t bit) {
  const Code litlen = Litlen();
  BitWriter w;
  putCodes(w, true, litlen, withLengths(1, {{0, 1}}));
  litlen.Put(w, 0);
  litlen.Put(w, 5);
  litlen.Put(w, 257);
  w.Put(bit, 1);
  litlen.Put(w, 256);
  return w.bytes();
}

// 0, 299 literals, then a copy of 3 from 300 back: farther than a window of
// 256 bytes reaches, which inflate does not hold against the stream.
Bytes FarCopy() {
  BitWriter w;
  w.Put(1, 1);
  w.Put(1, 2);
  putFixed(w, 0);
  for (int i = 0; i < 299; ++i) {
    putFixed(w, 1 + i % 200);
  }
  putFixed(w, 257);
  w.Code(16, 5);  // distances 257-384: 7 extra bits
  w.Put(300 - 257, 7);
  putFixed(w, 256);
  return w.bytes();
}

Bytes Stored(const Bytes& data) {
  BitWriter w;
  w.Put(1, 1);
  w.Put(0, 2);
  w.Align();
  w.Put(static_cast<uint32_t>(data.size()), 16);
  w.Put(static_cast<uint32_t>(~data.size() & 0xffff), 16);
  for (const uint8_t b : data) {
    w.Put(b, 8);
  }
  return w.bytes();
}

struct StreamCase {
  const char* label;
  std::function<Bytes()> deflate;  // the raw deflate stream
  bool libdeflateTakes;            // what libdeflate makes of it
  bool zlibTakes;                  // and zlib: the image data is taken whole
  const char* want;                // the decode's failure; nullptr: it decodes
  uint8_t cmf = 0x78;
  uint8_t flg = 0x9c;
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.label; }

const char kLengthCode[] = "zlib: invalid literal/length code";
const char kDistanceCode[] = "zlib: invalid distance code";
const char kTooMany[] = "zlib: too many length or distance symbols";

const StreamCase kStreams[] = {
    {"FixedSound",
     [] {
       return Fixed({0, 5, 6, 257});
     },
     true, true, nullptr},
    {"FixedLength286",
     [] {
       return Fixed({0, 5, 286});
     },
     true, false, kLengthCode},
    {"FixedLength287",
     [] {
       return Fixed({0, 5, 287});
     },
     true, false, kLengthCode},
    {"FixedDistance30",
     [] {
       return Fixed({0, 5, 257}, 30);
     },
     false, false, kDistanceCode},
    {"FixedTooFarBack",
     [] {
       return Fixed({0, 257}, 1);
     },
     false, false, "zlib: invalid distance too far back"},
    {"DynamicSound", [] { return DynamicBlock(Litlen(), TwoDistances()); }, true, true, nullptr},
    {"Hlit287", [] { return DynamicBlock(Litlen(287), TwoDistances()); }, true, false, kTooMany},
    {"Hdist31", [] { return DynamicBlock(Litlen(), TwoDistances(31)); }, true, false, kTooMany},
    {"Hdist32", [] { return DynamicBlock(Litlen(), TwoDistances(32)); }, true, false, kTooMany},
    {"Hdist30Sound", [] { return DynamicBlock(Litlen(), TwoDistances(30)); }, true, true, nullptr},
    {"OneBitLitlenSound", [] { return AfterOneBitLitlen(0); }, true, true, nullptr},
    {"OneBitLitlenUnusedHalf", [] { return AfterOneBitLitlen(1); }, true, false, kLengthCode},
    {"OneBitDistanceSound", [] { return OneBitDistance(0); }, true, true, nullptr},
    {"OneBitDistanceUnusedHalf", [] { return OneBitDistance(1); }, true, false, kDistanceCode},
    {"SmallWindowFarCopy", FarCopy, true, true, nullptr, 0x08, 0x1d},
    {"StoredSound",
     [] {
       return Stored({0, 9, 8, 7});
     },
     true, true, nullptr},
    {"StoredNoFilterByte",
     [] {
       return Stored({9, 8, 7});
     },
     true, true, "png: invalid format: bad filter type"},
};

// What libdeflate inflates a raw deflate stream to, if it takes it and it
// holds at most `most` bytes.
std::optional<Bytes> LibdeflateRaw(const Bytes& raw, size_t most = size_t{1} << 16) {
  const std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> d(
      libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
  Bytes out(most);
  size_t in = 0;
  size_t made = 0;
  if (libdeflate_deflate_decompress_ex(d.get(), raw.data(), raw.size(), out.data(), out.size(), &in,
                                       &made) != LIBDEFLATE_SUCCESS ||
      in != raw.size()) {
    return std::nullopt;
  }
  out.resize(made);
  return out;
}

// The whole zlib stream: the case's header, the deflate stream and the
// Adler-32 of what libdeflate inflates it to.
Bytes ZlibStream(const StreamCase& c, const Bytes& raw, const Bytes& inflated) {
  Bytes z = {c.cmf, c.flg};
  z.insert(z.end(), raw.begin(), raw.end());
  return Cat({z, craft::Be32(static_cast<uint32_t>(adler32(adler32(0, nullptr, 0), inflated.data(),
                                                           static_cast<uInt>(inflated.size()))))});
}

// What zlib's inflate makes of a whole zlib stream: its bytes, when it ends
// with the stream's last byte and holds exactly `size` bytes.
std::optional<Bytes> ZlibWhole(const Bytes& z, size_t size) {
  Bytes out(size + 1);
  z_stream zs{};
  EXPECT_EQ(inflateInit(&zs), Z_OK);
  zs.next_in = const_cast<Bytef*>(z.data());
  zs.avail_in = static_cast<uInt>(z.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&zs, Z_FINISH);
  const bool whole = rc == Z_STREAM_END && zs.avail_in == 0 && zs.total_out == size;
  inflateEnd(&zs);
  if (!whole) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

class WholeStreams : public ::testing::TestWithParam<StreamCase> {
 protected:
  void SetUp() override {
    const StreamCase& c = GetParam();
    raw_ = c.deflate();
    const std::optional<Bytes> byLibdeflate = LibdeflateRaw(raw_);
    ASSERT_EQ(byLibdeflate.has_value(), c.libdeflateTakes) << "the case is not what it says";
    inflated_ = byLibdeflate.value_or(Bytes{0, 5, 5, 5, 5});
    z_ = ZlibStream(c, raw_, inflated_);
  }
  // A grey 8-bit image of one row that the inflated bytes fill exactly.
  Bytes Png(std::initializer_list<Bytes> idat) const {
    Bytes out = Cat(
        {craft::Signature(), craft::Ihdr({static_cast<uint32_t>(inflated_.size() - 1), 1, 8, 0})});
    for (const Bytes& d : idat) {
      out = Cat({out, Chunk("IDAT", d)});
    }
    return Cat({out, craft::Iend()});
  }

  Bytes raw_;
  Bytes inflated_;
  Bytes z_;
};

TEST_P(WholeStreams, InflatedWholeExactlyWhenZlibTakesThem) {
  const StreamCase& c = GetParam();
  const std::optional<Bytes> byZlib = ZlibWhole(z_, inflated_.size());
  ASSERT_EQ(byZlib.has_value(), c.zlibTakes) << "the case is not what it says";
  const Pixels got =
      png::InflateWhole(z_.data(), static_cast<int64_t>(z_.size()), inflated_.size());
  ASSERT_EQ(got.Data() != nullptr, byZlib.has_value());
  if (got.Data() != nullptr) {
    EXPECT_EQ(Bytes(got.Data(), got.Data() + inflated_.size()), *byZlib);
  }
  // One byte more or fewer than the stream holds is not the stream's size.
  EXPECT_EQ(
      png::InflateWhole(z_.data(), static_cast<int64_t>(z_.size()), inflated_.size() + 1).Data(),
      nullptr);
  EXPECT_EQ(
      png::InflateWhole(z_.data(), static_cast<int64_t>(z_.size()), inflated_.size() - 1).Data(),
      nullptr);
}

// Whole, and split in two IDAT chunks at every byte: zlib's verdict, from
// both paths alike; taken whole exactly when zlib takes the stream.
TEST_P(WholeStreams, DecodeAsZlibJudges) {
  const StreamCase& c = GetParam();
  const std::string want = c.want == nullptr ? "" : c.want;
  for (size_t cut = 0; cut <= z_.size(); ++cut) {
    SCOPED_TRACE(cut == z_.size() ? "in one IDAT" : "cut at " + std::to_string(cut));
    const Bytes png =
        cut == z_.size()
            ? Png({z_})
            : Png({Bytes(z_.begin(), z_.begin() + cut), Bytes(z_.begin() + cut, z_.end())});
    const Decoded ahead = DecodeAhead(png);
    EXPECT_EQ(TextOf(ahead.result), want);
    EXPECT_EQ(ahead.tookWhole, c.zlibTakes);
    EXPECT_EQ(Difference(ahead.result, DecodeStreaming(png)), "");
    if (ahead.result.ok()) {
      const Picture& p = *ahead.result.value();
      EXPECT_EQ(Bytes(p.pixels.Data(), p.pixels.Data() + p.pixels.Size()),
                Bytes(inflated_.begin() + 1, inflated_.end()));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, WholeStreams, ::testing::ValuesIn(kStreams),
                         [](const ::testing::TestParamInfo<StreamCase>& info) {
                           return info.param.label;
                         });

// ------------------------------------------------ large image data

// Blocks of stored bytes, none of them final, holding the filter byte 0 and
// then n - 1 bytes of a pattern.
Bytes StoredRun(size_t n) {
  BitWriter w;
  for (size_t done = 0; done < n;) {
    const size_t len = std::min<size_t>(n - done, 0xffff);
    w.Put(0, 1);
    w.Put(0, 2);
    w.Align();
    w.Put(static_cast<uint32_t>(len), 16);
    w.Put(static_cast<uint32_t>(~len & 0xffff), 16);
    for (size_t i = done; i < done + len; ++i) {
      w.Put(i == 0 ? 0 : static_cast<uint8_t>(i * 7 + i / 251), 8);
    }
    done += len;
  }
  return w.bytes();
}

struct LargeCase {
  const char* label;
  std::function<Bytes()> last;  // the final block, after 3 MiB of stored bytes
  bool zlibTakes;               // libdeflate takes them all
};

void PrintTo(const LargeCase& c, std::ostream* os) { *os << c.label; }

class LargeWholeStreams : public ::testing::TestWithParam<LargeCase> {};

// Image data this large is walked and inflated at once while other threads
// fault in the pages of the buffer and of the picture's rows: zlib's verdict
// and bytes all the same, and not a byte of the rows changed.
TEST_P(LargeWholeStreams, InflatedWholeExactlyWhenZlibTakesThem) {
  const LargeCase& c = GetParam();
  const Bytes raw = Cat({StoredRun(size_t{3} << 20), c.last()});
  const std::optional<Bytes> byLibdeflate = LibdeflateRaw(raw, size_t{4} << 20);
  ASSERT_TRUE(byLibdeflate.has_value()) << "the case is not what it says";
  const Bytes& inflated = *byLibdeflate;
  const Bytes z = ZlibStream(StreamCase{}, raw, inflated);
  const std::optional<Bytes> byZlib = ZlibWhole(z, inflated.size());
  ASSERT_EQ(byZlib.has_value(), c.zlibTakes) << "the case is not what it says";

  Bytes rows((size_t{4} << 20) + 123);
  for (size_t i = 0; i < rows.size(); ++i) {
    rows[i] = static_cast<uint8_t>(i * 13 + 1);
  }
  const Bytes before = rows;
  const Pixels got =
      png::InflateWhole(z.data(), static_cast<int64_t>(z.size()), std::ssize(inflated),
                        rows.data() + 123, std::ssize(rows) - 123);
  ASSERT_EQ(got.Data() != nullptr, c.zlibTakes);
  if (got.Data() != nullptr) {
    EXPECT_TRUE(Bytes(got.Data(), got.Data() + inflated.size()) == *byZlib);
  }
  EXPECT_TRUE(rows == before) << "the rows were written to";
}

INSTANTIATE_TEST_SUITE_P(
    Table, LargeWholeStreams,
    ::testing::Values(LargeCase{"FixedSound",
                                [] {
                                  return Fixed({0, 5, 6, 257});
                                },
                                true},
                      LargeCase{"FixedLength286",
                                [] {
                                  return Fixed({0, 5, 286});
                                },
                                false},
                      LargeCase{"Hlit287", [] { return DynamicBlock(Litlen(287), TwoDistances()); },
                                false}),
    [](const ::testing::TestParamInfo<LargeCase>& info) { return info.param.label; });

}  // namespace
}  // namespace velkori::raster

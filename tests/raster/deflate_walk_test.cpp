// The block walker against zlib's inflate: for streams from libdeflate at
// every level and from zlib at every level and strategy, both find the same
// final block, the same end and the same inflated size; joined pieces
// inflate to the data in order. Each piece sits in a buffer of exactly its
// size, so that under AddressSanitizer a read past the end is caught.
#include "raster/deflate_walk.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/noise.h"
#include "raster/deflate_join.h"
#include "raster/deflate_streams.h"
#include "raster/png_filter.h"
#include "raster/raster.h"
#include "raster/zlib_walk.h"

namespace velkori::raster {
namespace {

using Bytes = std::vector<uint8_t>;

// The walker's answer in the oracle's terms.
std::optional<testzlib::Walked> walk(png::BlockWalker& walker, const Bytes& piece) {
  // The pointer and length come straight from the vector, so an empty piece reaches Walk with
  // length 0 and whatever data() gives for it.
  const Result<png::StreamBounds> r = walker.Walk(piece.data(), static_cast<int64_t>(piece.size()));
  // A refusal becomes nullopt, the same form the oracle uses, so expectSame can compare refusals
  // too. The kind check does not end the function, so a wrong kind is reported and the walk still
  // counts as refused.
  if (!r) {
    EXPECT_EQ(r.error().kind, ErrorKind::Zlib);
    return std::nullopt;
  }
  return testzlib::Walked{r.value().lastHeader, r.value().end, r.value().inflated};
}

void expectSame(const std::optional<testzlib::Walked>& got,
                const std::optional<testzlib::Walked>& want) {
  // The fatal check guards the dereferences below: past it, a want with a value means that got has
  // one as well. It returns from this helper only, so the calling test goes on after a mismatch.
  ASSERT_EQ(got.has_value(), want.has_value()) << (want ? "zlib accepts" : "zlib refuses");
  if (want) {
    EXPECT_EQ(got->lastHeader, want->lastHeader);
    EXPECT_EQ(got->end, want->end);
    EXPECT_EQ(got->inflated, want->inflated);
  }
}

// ---------------------------------------------------------------- streams

enum class Content { Empty, Byte, Noise, Text, Zeros, Runs, WheelRows, LongText };

struct Data {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores.
  const char* label;
  Content content;
  // Length of the data and also the source of the noise seed. WheelRows takes its length from the
  // picture instead, which is why its entry in kData says 0.
  size_t bytes;
};

// examples/wheel.png's rows, filtered as the encoder filters them.
Bytes wheelRows() {
  const auto pic = DecodePNGFile(std::string(VELKORI_SOURCE_DIR) + "/examples/wheel.png");
  EXPECT_TRUE(pic.ok());
  if (!pic) {
    return {};
  }
  const Picture& p = *pic.value();
  const int64_t rowBytes = p.stride;
  // Row 0 has no row above it; PNG filtering takes that row as all zeros.
  Bytes zeros(static_cast<size_t>(rowBytes));
  // Every filtered row is one byte longer than its pixels, for the filter type that PNG puts in
  // front. Row y therefore starts at y * (rowBytes + 1) in the output, but at y * stride in the
  // picture.
  Bytes out(static_cast<size_t>((rowBytes + 1) * p.bounds.Height()));
  for (int64_t y = 0; y < p.bounds.Height(); ++y) {
    const uint8_t* row = p.pixels.Data() + y * p.stride;
    const uint8_t* above = y == 0 ? zeros.data() : row - p.stride;
    png::filterRow(row, above, rowBytes, 4, out.data() + y * (rowBytes + 1));
  }
  return out;
}

Bytes make(const Data& d) {
  // The seed depends on nothing but the length, so a Data entry asks for the same noise on every
  // run: 150000 bytes give seed 150007.
  testnoise::Noise noise(static_cast<uint32_t>(d.bytes) + 7);
  Bytes b(d.bytes);
  switch (d.content) {
    // The vector starts out zeroed, so these two need no further work.
    case Content::Empty:
    case Content::Zeros:
      break;
    case Content::Byte:
      // Needs a length of at least 1.
      b[0] = 'v';
      break;
    case Content::Noise:
      for (auto& v : b) {
        v = noise.Next();
      }
      break;
    case Content::Text:
    case Content::LongText:
      for (size_t i = 0; i < b.size(); ++i) {
        // The phrase has 20 characters and 7 shares no factor with 20, so the index visits all of
        // them before it repeats: 0, 7, 14, 1 and so on. Each 300 bytes shift it by one more (i =
        // 300 gives 2101 % 20 = 1, not 0), and every 89th byte is altered by noise, which breaks
        // up the long matches.
        b[i] = static_cast<uint8_t>("a wheel spins round "[(i * 7 + i / 300) % 20]) ^
               static_cast<uint8_t>(i % 89 == 0 ? noise.Next() : 0);
      }
      break;
    case Content::Runs:
      // Runs of 1 to 2000 bytes of one value: matches of every length at
      // every short distance.
      for (size_t i = 0; i < b.size();) {
        const size_t run = 1 + (noise.Next() * 256U + noise.Next()) % 2000;
        const uint8_t v = noise.Next();
        // The inner loop advances i itself; the outer one has no step of its own and ends because
        // a run is at least 1 long. The second condition cuts the last run off at the end of the
        // buffer.
        for (size_t k = 0; k < run && i < b.size(); ++k, ++i) {
          b[i] = v;
        }
      }
      break;
    case Content::WheelRows:
      return wheelRows();
  }
  return b;
}

struct Maker {
  const char* label;
  bool libdeflate;
  int level;
  int strategy;  // zlib's
};

Bytes deflate(const Maker& m, const Bytes& d) {
  return m.libdeflate ? testdeflate::libdeflateRaw(d, m.level)
                      : testdeflate::zlibRaw(d, m.level, m.strategy);
}

std::vector<Maker> makers() {
  // Both tables are indexed by level, so they need an entry for each level that the loops below
  // reach: 13 here and 10 for zlib.
  static const char* const kLibdeflate[] = {
      "Libdeflate0",  "Libdeflate1",  "Libdeflate2", "Libdeflate3", "Libdeflate4",
      "Libdeflate5",  "Libdeflate6",  "Libdeflate7", "Libdeflate8", "Libdeflate9",
      "Libdeflate10", "Libdeflate11", "Libdeflate12"};
  static const char* const kZlib[] = {"Zlib0", "Zlib1", "Zlib2", "Zlib3", "Zlib4",
                                      "Zlib5", "Zlib6", "Zlib7", "Zlib8", "Zlib9"};
  std::vector<Maker> m;
  for (int level = 0; level <= 12; ++level) {
    m.push_back({kLibdeflate[level], true, level, 0});
  }
  for (int level = 0; level <= 9; ++level) {
    m.push_back({kZlib[level], false, level, Z_DEFAULT_STRATEGY});
  }
  // Strategies that shape the blocks differently: Z_FIXED rules out dynamic Huffman codes,
  // Z_HUFFMAN_ONLY finds no matches, and Z_RLE only matches at distance one.
  for (const Maker z :
       {Maker{"ZlibFixed1", false, 1, Z_FIXED}, Maker{"ZlibFixed9", false, 9, Z_FIXED},
        Maker{"ZlibHuffmanOnly", false, 6, Z_HUFFMAN_ONLY}, Maker{"ZlibRle", false, 6, Z_RLE},
        Maker{"ZlibFiltered", false, 6, Z_FILTERED}}) {
    m.push_back(z);
  }
  return m;
}

const Data kData[] = {
    {"Empty", Content::Empty, 0},         {"Byte", Content::Byte, 1},
    {"Noise", Content::Noise, 150000},    {"Text", Content::Text, 200000},
    {"Zeros", Content::Zeros, 1100000},   {"Runs", Content::Runs, 150000},
    {"WheelRows", Content::WheelRows, 0},
};

using Case = std::tuple<Maker, Data>;

class WalkAgrees : public ::testing::TestWithParam<Case> {};

TEST_P(WalkAgrees, WithZlibAndTheJoinInflates) {
  const auto& [maker, data] = GetParam();
  const Bytes d = make(data);
  const Bytes piece = deflate(maker, d);
  png::BlockWalker walker;
  const auto want = testzlib::zlibWalk(piece.data(), static_cast<int64_t>(piece.size()));
  // Without this, a stream that both sides refuse would pass as agreement.
  ASSERT_TRUE(want.has_value());
  EXPECT_EQ(want->inflated, static_cast<int64_t>(d.size()));
  expectSame(walk(walker, piece), want);

  // Opened, the piece continues into a second one.
  Bytes joined = piece;
  // openStream works in place and needs this much room behind the piece. What it returns is the
  // length really used, to which the buffer is cut before the second stream is appended; leftover
  // bytes between the two would be read as deflate data.
  joined.resize(piece.size() + png::kOpenStreamExtra);
  const Result<int64_t> opened = png::openStream(joined.data(), static_cast<int64_t>(piece.size()),
                                                 static_cast<int64_t>(d.size()), walker);
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  joined.resize(static_cast<size_t>(opened.value()));
  // The second piece comes from the same maker and keeps its own final block, which ends the
  // joined stream.
  const Bytes tail = make({"Text", Content::Text, 5000});
  const Bytes second = deflate(maker, tail);
  joined.insert(joined.end(), second.begin(), second.end());
  Bytes want2 = d;
  want2.insert(want2.end(), tail.begin(), tail.end());
  EXPECT_TRUE(testdeflate::inflateRaw(joined, want2.size()) == want2);
}

INSTANTIATE_TEST_SUITE_P(Table, WalkAgrees,
                         ::testing::Combine(::testing::ValuesIn(makers()),
                                            ::testing::ValuesIn(kData)),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           // Gives names such as Libdeflate0_Empty; each pair of labels must be
                           // unique within the table.
                           return std::string(std::get<0>(info.param).label) + "_" +
                                  std::get<1>(info.param).label;
                         });

// A few MiB in one stream, many blocks of each compressor.
TEST(WalkAgrees, LongStreams) {
  const Bytes d = make({"LongText", Content::LongText, 3 << 20});
  // One walker serves both streams, so nothing kept from the first may affect the second.
  png::BlockWalker walker;
  for (const Maker m : {Maker{"Libdeflate6", true, 6, 0}, Maker{"Zlib6", false, 6, 0}}) {
    const Bytes piece = deflate(m, d);
    const auto want = testzlib::zlibWalk(piece.data(), static_cast<int64_t>(piece.size()));
    ASSERT_TRUE(want.has_value()) << m.label;
    // A final block that starts at position 0 is the only block, and the walk from one block to
    // the next would go untested.
    EXPECT_GT(want->lastHeader, 0) << m.label << ": one block only";
    expectSame(walk(walker, piece), want);
  }
}

}  // namespace
}  // namespace velkori::raster

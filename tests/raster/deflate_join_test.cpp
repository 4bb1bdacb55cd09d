// Raw deflate streams opened up and laid end to end: whatever blocks a
// piece holds (stored, fixed or dynamic Huffman codes, one or many, empty),
// the joined pieces inflate as one stream to the pieces' data in order.
#include "raster/deflate_join.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <ostream>
#include <vector>

#include "common/noise.h"
#include "raster/deflate_streams.h"

namespace velkori::raster {
namespace {

using Bytes = std::vector<uint8_t>;

enum class Content { Noise, Text, Zeros };
enum class Maker { Libdeflate6, ZlibStored, ZlibFixed, ZlibDefault };

Bytes Data(Content kind, size_t n, uint32_t seed) {
  testnoise::Noise noise(seed);
  Bytes d(n);
  for (size_t i = 0; i < n; ++i) {
    switch (kind) {
      case Content::Noise:
        d[i] = noise.Next();
        break;
      case Content::Text:
        d[i] = static_cast<uint8_t>("the spinning wheel "[(i * 7 + seed) % 19]) ^
               static_cast<uint8_t>(i % 97 == 0 ? noise.Next() : 0);
        break;
      case Content::Zeros:
        d[i] = 0;
        break;
    }
  }
  return d;
}

// A whole raw deflate stream of d, ending with a final block.
Bytes Deflate(Maker maker, const Bytes& d) {
  if (maker == Maker::Libdeflate6) {
    return testdeflate::libdeflateRaw(d, 6);
  }
  return testdeflate::zlibRaw(d, maker == Maker::ZlibStored ? 0 : 6,
                              maker == Maker::ZlibFixed ? Z_FIXED : Z_DEFAULT_STRATEGY);
}

struct JoinCase {
  const char* label;
  Maker maker;
  Content content;
  size_t bytes;  // of each piece's data
};

void PrintTo(const JoinCase& c, std::ostream* os) { *os << c.label; }

class DeflateJoin : public ::testing::TestWithParam<JoinCase> {};

TEST_P(DeflateJoin, OpenedPiecesInflateAsOneStream) {
  const JoinCase& c = GetParam();
  png::BlockWalker walker;
  Bytes joined;
  Bytes want;
  constexpr int kPieces = 3;
  for (int i = 0; i < kPieces; ++i) {
    Bytes d = Data(c.content, c.bytes + static_cast<size_t>(i) * 13, static_cast<uint32_t>(i + 1));
    Bytes piece = Deflate(c.maker, d);
    if (i + 1 < kPieces) {
      const auto n = static_cast<int64_t>(piece.size());
      piece.resize(piece.size() + png::kOpenStreamExtra);
      const Result<int64_t> opened =
          png::openStream(piece.data(), n, static_cast<int64_t>(d.size()), walker);
      ASSERT_TRUE(opened.ok()) << opened.error().text;
      piece.resize(static_cast<size_t>(opened.value()));
      // Ends as a sync flush does: an empty stored block.
      ASSERT_GE(piece.size(), 4U);
      EXPECT_EQ(Bytes(piece.end() - 4, piece.end()), (Bytes{0x00, 0x00, 0xFF, 0xFF}));
    }
    joined.insert(joined.end(), piece.begin(), piece.end());
    want.insert(want.end(), d.begin(), d.end());
  }
  EXPECT_TRUE(testdeflate::inflateRaw(joined, want.size()) == want);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DeflateJoin,
    ::testing::Values(JoinCase{"LibdeflateNoise", Maker::Libdeflate6, Content::Noise, 300000},
                      JoinCase{"LibdeflateText", Maker::Libdeflate6, Content::Text, 1000000},
                      JoinCase{"LibdeflateZeros", Maker::Libdeflate6, Content::Zeros, 1000000},
                      JoinCase{"LibdeflateTiny", Maker::Libdeflate6, Content::Text, 1},
                      JoinCase{"Empty", Maker::ZlibDefault, Content::Text, 0},
                      JoinCase{"Stored", Maker::ZlibStored, Content::Noise, 200000},
                      JoinCase{"Fixed", Maker::ZlibFixed, Content::Text, 50000},
                      JoinCase{"Dynamic", Maker::ZlibDefault, Content::Text, 700000}),
    [](const ::testing::TestParamInfo<JoinCase>& info) { return info.param.label; });

// A piece cut short, or one that inflates to more or less than it should,
// is refused; nothing is read or written past what the call was given.
TEST(DeflateJoin, BrokenPiecesAreRefused) {
  const Bytes d = Data(Content::Text, 100000, 9);
  const Bytes whole = Deflate(Maker::Libdeflate6, d);
  png::BlockWalker walker;
  struct Broken {
    int64_t bytes;
    int64_t size;
  };
  const auto n = static_cast<int64_t>(whole.size());
  const auto len = static_cast<int64_t>(d.size());
  for (const Broken b : {Broken{n / 2, len}, Broken{n, len - 1}, Broken{n, len + 1}}) {
    Bytes piece(whole.begin(), whole.begin() + b.bytes);
    piece.resize(piece.size() + png::kOpenStreamExtra);
    const Result<int64_t> r = png::openStream(piece.data(), b.bytes, b.size, walker);
    ASSERT_FALSE(r.ok()) << b.bytes << " bytes, " << b.size;
    EXPECT_EQ(r.error().kind, ErrorKind::Zlib);
  }
}

}  // namespace
}  // namespace velkori::raster

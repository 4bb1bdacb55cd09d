// Hand-built deflate streams, each broken in one way (or a near miss that
// is sound): the walker refuses exactly those that zlib's inflate refuses,
// and agrees with it on the rest. Then every cut and every flipped bit of a
// stream of all three block kinds.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <vector>

#include "raster/deflate_craft.h"
#include "raster/deflate_walk.h"
#include "raster/raster.h"
#include "raster/zlib_walk.h"

namespace velkori::raster {
namespace {

using namespace deflatecraft;  // NOLINT(google-build-using-namespace)

// Literal 'a', end, and lengths 3 and 4 (symbols 257, 258), in two bits each.
Code smallLitlen() { return withLengths(259, {{'a', 2}, {256, 2}, {257, 2}, {258, 2}}); }
// Two one-bit codes fill the distance code exactly. Symbol 0 stands for distance 1 and symbol 1
// for distance 2, neither with extra bits, so no more bits follow the symbol.
Code twoDistances() { return withLengths(2, {{0, 1}, {1, 1}}); }

// 'a', a copy of 3 from distance distSymbol + 1, end.
Bytes dynamicWith(const Code& litlen, const Code& dist, int distSymbol = 0) {
  BitWriter w;
  putCodes(w, true, litlen, dist);
  litlen.Put(w, 'a');
  litlen.Put(w, 257);
  // Only one byte has been made by now, so symbol 0 (distance 1) is sound and symbol 1 (distance
  // 2) reaches before the start.
  dist.Put(w, distSymbol);
  litlen.Put(w, 256);
  return w.bytes();
}

// A fixed block: 'a', then a copy of 3 from distance code `distCode` (five
// bits, no extra bits below 4), unless the literal/length symbol is another.
Bytes fixedWith(int symbol, int distCode) {
  BitWriter w;
  w.Put(1, 1);
  w.Put(1, 2);
  putFixed(w, 'a');
  // The fixed code has bit patterns for 286 and 287 too, although deflate gives them no length, so
  // both can be written here and must be refused by whoever reads them.
  putFixed(w, symbol);
  if (symbol > 256) {
    // Five bits also hold 30 and 31, which deflate leaves without a distance.
    w.Code(static_cast<uint32_t>(distCode), 5);
  }
  putFixed(w, 256);
  return w.bytes();
}

// A fixed block: `literals` literals, then a copy of 3 from `distance`.
Bytes fixedCopyAfter(int literals, uint32_t distance) {
  // `distance` must be 1 to 32768: 0 would make the extra bits wrap below zero, and more than
  // 32768 would run past code 29, the last valid one.
  BitWriter w;
  w.Put(1, 1);
  w.Put(1, 2);
  for (int i = 0; i < literals; ++i) {
    putFixed(w, 'a' + i % 7);
  }
  putFixed(w, 257);
  uint32_t code = 0;
  uint32_t base = 1;
  // Walks the distance codes upwards, `base` being the smallest distance of the current code,
  // until the range of 2^extra distances holds the wanted one. For 1500 it stops at code 20, with
  // base 1025 and 9 extra bits holding 475; for 32768 at code 29, with base 24577 and 13 extra
  // bits holding 8191.
  for (uint32_t extra = 0;; ++code) {
    extra = code < 4 ? 0 : code / 2 - 1;
    if (distance < base + (1U << extra)) {
      w.Code(code, 5);
      // The code and its extra bits go through different calls because deflate packs Huffman codes
      // from their most significant bit and plain numbers from their least.
      w.Put(distance - base, static_cast<int>(extra));
      break;
    }
    base += 1U << extra;
  }
  putFixed(w, 256);
  return w.bytes();
}

// A final stored block. The length, its check and the number of bytes really written are separate,
// so that each can be wrong alone; a sound block has nlen as the 16-bit complement of len, 0xFFFA
// for 5.
Bytes stored(uint32_t len, uint32_t nlen, size_t given) {
  BitWriter w;
  w.Put(1, 1);
  w.Put(0, 2);
  // The three header bits are padded to a whole byte, since a stored block's lengths start on a
  // byte boundary.
  w.Align();
  w.Put(len, 16);
  w.Put(nlen, 16);
  for (size_t i = 0; i < given; ++i) {
    w.Put(static_cast<uint32_t>(i), 8);
  }
  return w.bytes();
}

struct Broken {
  // Also the test's name suffix, so it must be unique and made of letters and digits.
  const char* label;
  bool sound;  // what zlib, and so the walker, makes of it
  std::function<Bytes()> make;
};

// Found by GoogleTest through the argument's namespace; a failure then shows the label.
void PrintTo(const Broken& c, std::ostream* os) { *os << c.label; }

const Broken kBroken[] = {
    {"DynamicSound", true, [] { return dynamicWith(smallLitlen(), twoDistances()); }},
    {"BlockType3", false,
     [] {
       BitWriter w;
       w.Put(1, 1);
       w.Put(3, 2);
       // Fills the stream up to two bytes, so that input does not run out right after the block
       // type.
       w.Put(0, 13);
       return w.bytes();
     }},
    {"StoredSound", true, [] { return stored(5, 0xFFFA, 5); }},
    {"StoredLengthsDisagree", false, [] { return stored(5, 0xFFFB, 5); }},
    {"StoredCutShort", false, [] { return stored(5, 0xFFFA, 4); }},
    {"FixedSound", true, [] { return fixedWith(257, 0); }},
    {"FixedLitlen286", false, [] { return fixedWith(286, 0); }},
    {"FixedLitlen287", false, [] { return fixedWith(287, 0); }},
    {"FixedDistance30", false, [] { return fixedWith(257, 30); }},
    {"FixedDistance31", false, [] { return fixedWith(257, 31); }},
    // One byte made so far: a distance of 2 reaches before the stream.
    {"FixedTooFarBack", false, [] { return fixedWith(257, 1); }},
    {"FixedBackToTheStart", true, [] { return fixedCopyAfter(1500, 1500); }},
    {"FixedTooFarBackAfterMore", false, [] { return fixedCopyAfter(1500, 1501); }},
    {"FixedFarthestBack", true, [] { return fixedCopyAfter(33000, 32768); }},
    {"DynamicTooFarBack", false, [] { return dynamicWith(smallLitlen(), twoDistances(), 1); }},
    {"Hlit287", false,
     [] {
       // The code itself is complete; the only fault is the count, which the header's five bits
       // can express but deflate limits to 286.
       return dynamicWith(withLengths(287, {{'a', 2}, {256, 2}, {257, 2}, {258, 2}}),
                          twoDistances());
     }},
    {"Hdist31", false,
     [] {
       return dynamicWith(smallLitlen(), withLengths(31, {{0, 1}, {1, 1}}));
     }},
    {"Hdist30Sound", true,
     [] {
       // 30 is the largest count of distance codes allowed, next to the refused 31 above.
       return dynamicWith(smallLitlen(), withLengths(30, {{0, 1}, {1, 1}}));
     }},
    {"LengthsCodeOversubscribed", false,
     [] {
       BitWriter w;
       // Three one-bit codes claim 3/2 of the code space.
       putDynamic(w, true, 259, 2, withLengths(19, {{0, 1}, {2, 1}, {18, 1}}), {{0}});
       return w.bytes();
     }},
    {"LengthsCodeIncomplete", false,
     [] {
       Code lengths = lengthsCode();
       lengths.lens[18] = 0;
       BitWriter w;
       putDynamic(w, true, 259, 2, lengths, {{0}});
       return w.bytes();
     }},
    {"LengthsCodeEmpty", false,
     [] {
       BitWriter w;
       putDynamic(w, true, 259, 2, withLengths(19, {}), {});
       w.Put(0, 32);
       return w.bytes();
     }},
    {"RepeatWithNothingBefore", false,
     [] {
       BitWriter w;
       // Symbol 16 repeats the previous length, and as the first symbol it has none to repeat.
       std::vector<LengthSymbol> s = {{16, 0}};
       const auto rest = lengthSymbols(smallLitlen().lens);
       s.insert(s.end(), rest.begin(), rest.end());
       putDynamic(w, true, 259, 2, lengthsCode(), s);
       return w.bytes();
     }},
    // Distance lengths 1, 1, 0, 0, 0: the last three as a run of 17, which
    // fits five distance codes and overruns four.
    {"RepeatToTheEndSound", true,
     [] {
       return dynamicWith(smallLitlen(), withLengths(5, {{0, 1}, {1, 1}}));
     }},
    {"RepeatOverrunsTheLengths", false,
     [] {
       BitWriter w;
       std::vector<int> all = smallLitlen().lens;
       for (const int len : {1, 1, 0, 0, 0}) {
         all.push_back(len);
       }
       // The header announces 259 + 4 = 263 lengths while the symbols spell out 264, so the
       // closing run crosses the end.
       putDynamic(w, true, 259, 4, lengthsCode(), lengthSymbols(all));
       return w.bytes();
     }},
    {"NoEndOfBlock", false,
     [] {
       // Two one-bit codes make a complete code, leaving the absent symbol 256 as the only fault.
       return dynamicWith(withLengths(259, {{'a', 1}, {257, 1}}), twoDistances());
     }},
    {"LitlenOversubscribed", false,
     [] {
       return dynamicWith(withLengths(259, {{'a', 1}, {256, 1}, {257, 1}}), twoDistances());
     }},
    {"LitlenIncomplete", false,
     [] {
       // Three two-bit codes fill 3/4 of the code space.
       return dynamicWith(withLengths(259, {{'a', 2}, {256, 2}, {257, 2}}), twoDistances());
     }},
    {"LitlenOneCodeSound", true,
     [] {
       // A lone one-bit code is the one kind of incomplete code that zlib accepts. The block holds
       // just its end and inflates to nothing.
       const Code litlen = withLengths(257, {{256, 1}});
       BitWriter w;
       putCodes(w, true, litlen, twoDistances());
       litlen.Put(w, 256);
       return w.bytes();
     }},
    {"LitlenOneCodeUnusedBit", false,
     [] {
       BitWriter w;
       putCodes(w, true, withLengths(257, {{256, 1}}), twoDistances());
       // The lone code is the bit 0, so a 1 matches no symbol.
       w.Put(1, 1);
       return w.bytes();
     }},
    {"DistIncomplete", false,
     [] {
       // Incomplete at 3/4, and with two-bit codes the exception for a lone one-bit code does not
       // apply.
       return dynamicWith(smallLitlen(), withLengths(3, {{0, 2}, {1, 2}, {2, 2}}));
     }},
    {"DistOversubscribed", false,
     [] {
       return dynamicWith(smallLitlen(), withLengths(3, {{0, 1}, {1, 1}, {2, 1}}));
     }},
    {"DistOneCodeSound", true,
     [] {
       return dynamicWith(smallLitlen(), withLengths(1, {{0, 1}}));
     }},
    {"DistOneCodeUnusedBit", false,
     [] {
       const Code litlen = smallLitlen();
       BitWriter w;
       putCodes(w, true, litlen, withLengths(1, {{0, 1}}));
       litlen.Put(w, 'a');
       litlen.Put(w, 257);
       // Stands where the copy's distance belongs, and only the bit 0 has a meaning there.
       w.Put(1, 1);
       litlen.Put(w, 256);
       return w.bytes();
     }},
    {"NoDistancesLiteralsSound", true,
     [] {
       const Code litlen = smallLitlen();
       BitWriter w;
       // A single distance of length 0 means no distance code at all, which is allowed as long as
       // the block makes no copy.
       putCodes(w, true, litlen, withLengths(1, {}));
       litlen.Put(w, 'a');
       litlen.Put(w, 256);
       return w.bytes();
     }},
    {"NoDistancesButACopy", false, [] { return dynamicWith(smallLitlen(), withLengths(1, {})); }},
};

class WalkBroken : public ::testing::TestWithParam<Broken> {};

TEST_P(WalkBroken, AsZlibDoes) {
  const Broken& c = GetParam();
  const Bytes piece = c.make();
  const auto want = testzlib::zlibWalk(piece.data(), static_cast<int64_t>(piece.size()));
  // Checks the table against zlib before the walker is judged by it, and stops here on a mismatch,
  // so that `want` is only dereferenced below when it holds a value.
  ASSERT_EQ(want.has_value(), c.sound) << "the case is not what it says";
  png::BlockWalker walker;
  const Result<png::StreamBounds> got =
      walker.Walk(piece.data(), static_cast<int64_t>(piece.size()));
  ASSERT_EQ(got.ok(), c.sound) << (got ? "" : got.error().text);
  if (got) {
    EXPECT_EQ(got.value().lastHeader, want->lastHeader);
    EXPECT_EQ(got.value().end, want->end);
    EXPECT_EQ(got.value().inflated, want->inflated);
  } else {
    // A refusal must also be reported as a fault of the compressed data, not as some other kind of
    // error.
    EXPECT_EQ(got.error().kind, ErrorKind::Zlib);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, WalkBroken, ::testing::ValuesIn(kBroken),
                         [](const ::testing::TestParamInfo<Broken>& info) {
                           return info.param.label;
                         });

// A stored, a fixed and a dynamic block: cut at every byte, both refuse;
// with any one bit flipped, both give the same answer.
TEST(WalkBroken, EveryCutAndEveryFlippedBit) {
  BitWriter w;
  w.Put(0, 3);
  w.Align();
  w.Put(3, 16);
  w.Put(0xFFFC, 16);
  // Written low byte first, so the three stored bytes are 'a', 'b', 'c'.
  w.Put(0x636261, 24);
  w.Put(0, 1);
  w.Put(1, 2);
  // 'x', 'y' and a copy of 3 from distance 2, which overlaps its own output and gives "xyx".
  for (const int s : {int{'x'}, int{'y'}, 257, 256}) {
    putFixed(w, s);
    if (s == 257) {
      w.Code(1, 5);  // distance 2
    }
  }
  const Code litlen = smallLitlen();
  const Code dist = twoDistances();
  putCodes(w, true, litlen, dist);
  for (const int s : {int{'a'}, 258, 257, 256}) {
    litlen.Put(w, s);
    if (s > 256) {
      dist.Put(w, 1);
    }
  }
  const Bytes whole = w.bytes();
  // One walker serves every walk below, so anything left over from a refused stream would show in
  // a later answer.
  png::BlockWalker walker;
  ASSERT_TRUE(walker.Walk(whole.data(), static_cast<int64_t>(whole.size())).ok());
  // Starts with the empty stream and stops one byte short of the whole, which was just shown to be
  // accepted.
  for (size_t n = 0; n < whole.size(); ++n) {
    const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_FALSE(walker.Walk(cut.data(), static_cast<int64_t>(n)).ok()) << n << " bytes";
    EXPECT_FALSE(testzlib::zlibWalk(cut.data(), static_cast<int64_t>(n)).has_value());
  }
  for (size_t bit = 0; bit < whole.size() * 8; ++bit) {
    Bytes flipped = whole;
    flipped[bit / 8] = static_cast<uint8_t>(flipped[bit / 8] ^ (1U << (bit % 8)));
    // The expected answer has to come from zlib for each flip, because some leave a sound stream:
    // one in the stored bytes changes only the output, while flipping bit 0 marks the stored block
    // as the last, its data ending after 8 bytes.
    const auto want = testzlib::zlibWalk(flipped.data(), static_cast<int64_t>(flipped.size()));
    const Result<png::StreamBounds> got =
        walker.Walk(flipped.data(), static_cast<int64_t>(flipped.size()));
    // Must stop the test on disagreement, as the comparisons below read `want` whenever the walker
    // succeeded.
    ASSERT_EQ(got.ok(), want.has_value()) << "bit " << bit;
    if (got) {
      EXPECT_EQ(got.value().end, want->end) << "bit " << bit;
      EXPECT_EQ(got.value().lastHeader, want->lastHeader) << "bit " << bit;
      EXPECT_EQ(got.value().inflated, want->inflated) << "bit " << bit;
    }
  }
}

}  // namespace
}  // namespace velkori::raster

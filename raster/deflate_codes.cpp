// Deflate's Huffman codes made into decoding tables: every symbol's entry,
// the canonical codes of a set of lengths, and the checks inflate makes on
// them.
#include "raster/deflate_codes.h"

#include <array>

namespace velkori::raster::png {

namespace {

constexpr int kMaxCodeBits = 15;
constexpr int kLitlenSymbols = 288;
constexpr int kDistSymbols = 32;
constexpr int kLengthSymbols = 19;

// The entry of each symbol without its code's length, which adds to bits 0-4.
struct Meanings {
  std::array<uint32_t, kLitlenSymbols> litlen{};
  std::array<uint32_t, kDistSymbols> dist{};
  std::array<uint32_t, kLengthSymbols> lengths{};
};

constexpr uint32_t valueEntry(uint32_t base, uint32_t extra, uint32_t flags) {
  return base << 16 | extra << 5 | extra | flags | (extra != 0 ? kExtra : 0);
}

constexpr Meanings makeMeanings() {
  Meanings m;
  for (uint32_t s = 0; s < 256; ++s) {
    m.litlen[s] = valueEntry(1, 0, 0);
  }
  m.litlen[256] = kEnd;
  // Lengths 3 to 257 from symbols 257-284, four to each count of extra
  // bits after the first eight; 285 stands for 258 alone.
  uint32_t base = 3;
  for (uint32_t i = 0; i < 28; ++i) {
    const uint32_t extra = i < 8 ? 0 : i / 4 - 1;
    m.litlen[257 + i] = valueEntry(base, extra, kMatch);
    base += 1U << extra;
  }
  m.litlen[285] = valueEntry(258, 0, kMatch);
  m.litlen[286] = kBad;
  m.litlen[287] = kBad;
  // Distances 1 to 32768, two to each count of extra bits after the first four.
  base = 1;
  for (uint32_t i = 0; i < 30; ++i) {
    const uint32_t extra = i < 4 ? 0 : i / 2 - 1;
    m.dist[i] = valueEntry(base, extra, 0);
    base += 1U << extra;
  }
  m.dist[30] = kBad;
  m.dist[31] = kBad;
  for (uint32_t s = 0; s < kLengthSymbols; ++s) {
    m.lengths[s] = valueEntry(s, 0, 0);
  }
  return m;
}

constexpr Meanings kMeanings = makeMeanings();

constexpr std::array<uint8_t, 256> makeReversed() {
  std::array<uint8_t, 256> r{};
  for (uint32_t i = 0; i < 256; ++i) {
    for (uint32_t b = 0; b < 8; ++b) {
      r[i] = static_cast<uint8_t>(r[i] | ((i >> b) & 1U) << (7 - b));
    }
  }
  return r;
}

constexpr std::array<uint8_t, 256> kReversed = makeReversed();

// The len low bits of code, last first.
uint32_t reversed(uint32_t code, int len) {
  return (uint32_t{kReversed[code & 0xFF]} << 8 | kReversed[(code >> 8) & 0xFF]) >> (16 - len);
}

// The entry of a code of len bits at every index of the primary table that
// begins with it. Where the value's extra bits are among the index's too,
// each index gets the value that its bits give.
void fillPrimary(uint32_t* table, int tableBits, uint32_t rev, int len, uint32_t entry) {
  const int size = 1 << tableBits;
  const uint32_t extra = extraBits(entry);
  if ((entry & kExtra) == 0 || len + static_cast<int>(extra) > tableBits) {
    for (auto j = rev; j < static_cast<uint32_t>(size); j += 1U << len) {
      table[j] = entry;
    }
    return;
  }
  const uint32_t whole = entry & ~kExtra;
  for (auto j = rev; j < static_cast<uint32_t>(size); j += 1U << len) {
    table[j] = whole + (((j >> len) & ((1U << extra) - 1)) << 16);
  }
}

// What a code set may lack, as inflate allows: the code-length code must be
// complete; the literal/length and distance codes may also be a single
// one-bit code, and no codes at all (possible for distances only, since the
// end-of-block code is required first).
enum class Completeness { kWhole, kOneBitOrNone };

// Fills table with the entries of the code of these lengths, the primary
// table indexed by the next tableBits bits, sub-tables after it. False when
// the lengths make no code that inflate accepts. The table holds at least
// 2^tableBits + (symbols / 2) * 2^(15 - tableBits) entries (see
// kLitlenEntries).
bool buildTable(const uint8_t* lens, int symbols, const uint32_t* meanings, int tableBits,
                Completeness may, uint32_t* table) {
  std::array<int, kMaxCodeBits + 1> count{};
  for (int s = 0; s < symbols; ++s) {
    ++count[lens[s]];
  }
  count[0] = 0;
  int left = 1;  // codes of the current length still free
  int maxLen = 0;
  for (int len = 1; len <= kMaxCodeBits; ++len) {
    left = left * 2 - count[len];
    if (left < 0) {
      return false;  // over-subscribed
    }
    maxLen = count[len] != 0 ? len : maxLen;
  }
  const int size = 1 << tableBits;
  if (left > 0) {
    if (may != Completeness::kOneBitOrNone || maxLen > 1) {
      return false;  // incomplete
    }
    for (int i = 0; i < size; ++i) {
      table[i] = kBad;
    }
  }
  // The symbols in the canonical order: by code length, then by symbol.
  std::array<int, kMaxCodeBits + 2> offset{};
  for (int len = 1; len <= kMaxCodeBits; ++len) {
    offset[len + 1] = offset[len] + count[len];
  }
  std::array<uint16_t, kLitlenSymbols> sorted{};
  for (int s = 0; s < symbols; ++s) {
    if (lens[s] != 0) {
      sorted[offset[lens[s]]++] = static_cast<uint16_t>(s);
    }
  }
  const int subBits = maxLen - tableBits;
  uint32_t code = 0;  // the canonical code, first bit most significant
  uint32_t prefix = ~0U;
  int next = size;  // where the next sub-table begins
  int sub = 0;      // where the current one does
  int i = 0;
  for (int len = 1; len <= maxLen; ++len, code <<= 1) {
    for (int k = 0; k < count[len]; ++k, ++i, ++code) {
      const uint32_t entry = meanings[sorted[i]] + static_cast<uint32_t>(len);
      // The stream holds the code's first bit first, in the lowest bit.
      const uint32_t rev = reversed(code, len);
      if (len <= tableBits) {
        fillPrimary(table, tableBits, rev, len, entry);
        continue;
      }
      // Codes that share their first tableBits bits come one after another.
      if ((rev & (size - 1U)) != prefix) {
        prefix = rev & (size - 1U);
        sub = next;
        next += 1 << subBits;
        table[prefix] =
            static_cast<uint32_t>(sub) << 16 | static_cast<uint32_t>(subBits) << 5 | kLink;
      }
      for (auto j = rev >> tableBits; j < (1U << subBits); j += 1U << (len - tableBits)) {
        table[sub + j] = entry;
      }
    }
  }
  return true;
}

}  // namespace

bool buildLitlenTable(const uint8_t* lens, int nlen, uint32_t* table) {
  return buildTable(lens, nlen, kMeanings.litlen.data(), kLitlenBits, Completeness::kOneBitOrNone,
                    table);
}

bool buildDistTable(const uint8_t* lens, int ndist, uint32_t* table) {
  return buildTable(lens, ndist, kMeanings.dist.data(), kDistBits, Completeness::kOneBitOrNone,
                    table);
}

bool buildLengthsTable(const uint8_t* lens, uint32_t* table) {
  return buildTable(lens, kLengthSymbols, kMeanings.lengths.data(), kLengthsBits,
                    Completeness::kWhole, table);
}

void buildFixedTables(uint32_t* litlen, uint32_t* dist) {
  std::array<uint8_t, kLitlenSymbols> lens{};
  for (int s = 0; s < kLitlenSymbols; ++s) {
    lens[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
  }
  buildTable(lens.data(), kLitlenSymbols, kMeanings.litlen.data(), kLitlenBits,
             Completeness::kWhole, litlen);
  lens.fill(5);
  buildTable(lens.data(), kDistSymbols, kMeanings.dist.data(), kDistBits, Completeness::kWhole,
             dist);
}

}  // namespace velkori::raster::png

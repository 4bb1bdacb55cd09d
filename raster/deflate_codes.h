// Internal to the raster package: decoding tables for the Huffman codes of
// raw deflate streams (RFC 1951), built from code lengths and checked as
// zlib's inflate checks them. A table is a primary table indexed by the
// stream's next bits (lowest first), then sub-tables for the longer codes.
#pragma once

#include <cstdint>

namespace velkori::raster::png {

// A table entry, 32 bits:
//   bits 0-4    bits the entry takes from the stream: its code's and any
//               extra bits' (for a link, unused)
//   bits 5-8    extra bits after the code (a length's or a distance's); for
//               a link, the bits that index its sub-table
//   bits 9-15   what the entry is: the flags below, or none for a literal, a
//               distance or a code-length symbol
//   bits 16-31  a value: 1 for a literal, a length or a distance (or their
//               base, under kExtra), a code-length symbol, or where a link's
//               sub-table begins
inline constexpr uint32_t kMatch = 1U << 9;   // a length, which a distance follows
inline constexpr uint32_t kEnd = 1U << 10;    // the end of the block
inline constexpr uint32_t kLink = 1U << 11;   // a longer code: look again in a sub-table
inline constexpr uint32_t kBad = 1U << 12;    // bits that stand for no symbol
inline constexpr uint32_t kExtra = 1U << 13;  // the extra bits' value is still to be added

inline constexpr uint32_t takenBits(uint32_t e) { return e & 31; }
inline constexpr uint32_t extraBits(uint32_t e) { return (e >> 5) & 15; }

// Bits that index the primary tables.
inline constexpr int kLitlenBits = 11;
inline constexpr int kDistBits = 8;
inline constexpr int kLengthsBits = 7;  // the longest code-length code: no sub-tables

// Entries of the tables. A code set that inflate accepts hangs at least two
// codes under every sub-table (only a complete code has sub-tables, and under
// its first tableBits bits a complete code has no fewer than two), and each
// sub-table is as long as the longest code needs (15 bits at most): at most
// symbols / 2 sub-tables.
inline constexpr int kLitlenEntries = (1 << kLitlenBits) + 286 / 2 * (1 << (15 - kLitlenBits));
inline constexpr int kDistEntries = (1 << kDistBits) + 30 / 2 * (1 << (15 - kDistBits));
inline constexpr int kLengthsEntries = 1 << kLengthsBits;

// Each fills its table (kLitlenEntries, kDistEntries or kLengthsEntries
// entries) from the code lengths of nlen literal/length symbols (at most
// 286), of ndist distance symbols (at most 30), or of the 19 code-length
// symbols. False when the lengths make no code that inflate accepts: an
// over-subscribed set, or an incomplete one (allowed only as a single
// one-bit literal/length or distance code, or as no distance codes at all).
bool buildLitlenTable(const uint8_t* lens, int nlen, uint32_t* table);
bool buildDistTable(const uint8_t* lens, int ndist, uint32_t* table);
bool buildLengthsTable(const uint8_t* lens, uint32_t* table);

// The fixed codes' tables (1 << kLitlenBits and 1 << kDistBits entries).
void buildFixedTables(uint32_t* litlen, uint32_t* dist);

// The value of a length or distance entry, its extra bits taken from b.
inline uint32_t valueOf(uint32_t e, uint64_t b) {
  uint32_t v = e >> 16;
  if ((e & kExtra) != 0) {
    const uint32_t extra = extraBits(e);
    v += static_cast<uint32_t>(b >> (takenBits(e) - extra)) & ((1U << extra) - 1);
  }
  return v;
}

// The entry for the bits at the front of b; a longer code's from its sub-table.
inline uint32_t lookup(const uint32_t* table, int tableBits, uint64_t b) {
  const uint32_t e = table[b & ((uint64_t{1} << tableBits) - 1)];
  if ((e & kLink) == 0) {
    return e;
  }
  return table[(e >> 16) + (static_cast<uint32_t>(b >> tableBits) & ((1U << extraBits(e)) - 1))];
}

}  // namespace velkori::raster::png

// Internal to the raster package: a raw deflate stream (RFC 1951) read block
// by block without inflating it, to learn where its final block begins, where
// the stream ends and how many bytes it stands for. Every code is decoded from
// tables and the bytes it stands for are counted; nothing is written.
#pragma once

#include <array>
#include <cstdint>

#include "raster/deflate_codes.h"
#include "raster/raster.h"

namespace velkori::raster::png {

// Bit positions in a raw deflate stream, counted from bit 0 (the least
// significant) of its first byte.
struct StreamBounds {
  int64_t lastHeader = 0;  // the final block's three header bits
  int64_t end = 0;         // just after the final block
  int64_t inflated = 0;    // bytes that the whole stream inflates to
};

// Decoding tables for one walk at a time, kept across walks so that the
// fixed codes' tables are built once (the walker holds about 35 KiB).
class BlockWalker {
 public:
  BlockWalker();
  BlockWalker(const BlockWalker&) = delete;
  BlockWalker& operator=(const BlockWalker&) = delete;

  // Walks piece[0, n) as a raw deflate stream up to the end of its final
  // block; bytes after that block are left unread. Reads nothing outside
  // piece[0, n). Refuses, with a Zlib error, every stream that zlib's inflate
  // refuses before that point: a reserved block type, a stored block whose
  // lengths disagree, a code set that is over-subscribed or incomplete
  // (beyond a single one-bit code, or no distance codes at all), too many
  // symbols, a repeat with nothing to repeat or running over the lengths, no
  // end-of-block code, a code that stands for no symbol, a distance farther
  // back than the bytes produced so far, and a stream that ends too soon.
  Result<StreamBounds> Walk(const uint8_t* piece, int64_t n);

 private:
  std::array<uint32_t, kLitlenEntries> litlen_{};
  std::array<uint32_t, kDistEntries> dist_{};
  std::array<uint32_t, kLengthsEntries> lengths_{};
  std::array<uint32_t, 1 << kLitlenBits> fixedLitlen_{};  // the fixed codes need no sub-tables
  std::array<uint32_t, 1 << kDistBits> fixedDist_{};
};

}  // namespace velkori::raster::png

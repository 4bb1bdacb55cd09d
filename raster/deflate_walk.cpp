// A raw deflate stream walked block by block: its codes decoded from tables,
// the bytes they stand for counted, nothing inflated.
#include "raster/deflate_walk.h"

#include <bit>
#include <cstring>
#include <string>

namespace velkori::raster::png {

namespace {

// A table entry, 32 bits:
//   bits 0-7    bits the entry takes from the stream: its code's and any
//               extra bits' (for a link, unused)
//   bits 8-11   extra bits after the code (a length's or a distance's); for
//               a link, the bits that index its sub-table
//   bits 12-15  what the entry is: one of the flags below, or none for a
//               literal, a distance or a code-length symbol
//   bits 16-31  a value: 1 for a literal, the base of a length or a
//               distance, a code-length symbol, or where a link's sub-table
//               begins
constexpr uint32_t kMatch = 1U << 12;  // a length, which a distance follows
constexpr uint32_t kEnd = 1U << 13;    // the end of the block
constexpr uint32_t kLink = 1U << 14;   // a longer code: look again in a sub-table
constexpr uint32_t kBad = 1U << 15;    // bits that stand for no symbol

constexpr int kMaxCodeBits = 15;
constexpr int kLitlenSymbols = 288;
constexpr int kDistSymbols = 32;
constexpr int kLengthSymbols = 19;

// The entry of each symbol without its code's length, which adds to bits 0-7.
struct Meanings {
  std::array<uint32_t, kLitlenSymbols> litlen{};
  std::array<uint32_t, kDistSymbols> dist{};
  std::array<uint32_t, kLengthSymbols> lengths{};
};

constexpr uint32_t valueEntry(uint32_t base, uint32_t extra, uint32_t flags) {
  return base << 16 | extra << 8 | extra | flags;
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

// What a code set may lack, as inflate allows: the code-length code must be
// complete; the literal/length and distance codes may also be a single
// one-bit code, and no codes at all (possible for distances only, since the
// end-of-block code is required first).
enum class Completeness { kWhole, kOneBitOrNone };

// Fills table with the entries of the code of these lengths, the primary
// table indexed by the next tableBits bits, sub-tables after it. False when
// the lengths make no code that inflate accepts. The table holds at least
// 2^tableBits + (symbols / 2) * 2^(15 - tableBits) entries (see
// BlockWalker::kLitlenEntries).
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
      uint32_t rev = 0;
      for (int b = 0; b < len; ++b) {
        rev |= ((code >> b) & 1U) << (len - 1 - b);
      }
      if (len <= tableBits) {
        for (auto j = rev; j < static_cast<uint32_t>(size); j += 1U << len) {
          table[j] = entry;
        }
        continue;
      }
      // Codes that share their first tableBits bits come one after another.
      if ((rev & (size - 1U)) != prefix) {
        prefix = rev & (size - 1U);
        sub = next;
        next += 1 << subBits;
        table[prefix] = static_cast<uint32_t>(sub) << 16 | static_cast<uint32_t>(subBits) << 8 | kLink;
      }
      for (auto j = rev >> tableBits; j < (1U << subBits); j += 1U << (len - tableBits)) {
        table[sub + j] = entry;
      }
    }
  }
  return true;
}

// Why a stream was refused.
enum class Fault {
  kNone,
  kTruncated,
  kBlockType,
  kStoredLengths,
  kTooManySymbols,
  kLengthsCode,
  kRepeat,
  kNoEnd,
  kLitlenCodes,
  kDistCodes,
  kLitlenSymbol,
  kDistSymbol,
  kTooFar,
};

Error faultError(Fault f) {
  const char* why = "";
  switch (f) {
    case Fault::kNone:
    case Fault::kTruncated:
      why = "deflate piece ends inside a block";
      break;
    case Fault::kBlockType:
      why = "invalid block type";
      break;
    case Fault::kStoredLengths:
      why = "invalid stored block lengths";
      break;
    case Fault::kTooManySymbols:
      why = "too many length or distance symbols";
      break;
    case Fault::kLengthsCode:
      why = "invalid code lengths set";
      break;
    case Fault::kRepeat:
      why = "invalid bit length repeat";
      break;
    case Fault::kNoEnd:
      why = "invalid code -- missing end-of-block";
      break;
    case Fault::kLitlenCodes:
      why = "invalid literal/lengths set";
      break;
    case Fault::kDistCodes:
      why = "invalid distances set";
      break;
    case Fault::kLitlenSymbol:
      why = "invalid literal/length code";
      break;
    case Fault::kDistSymbol:
      why = "invalid distance code";
      break;
    case Fault::kTooFar:
      why = "invalid distance too far back";
      break;
  }
  return Error{ErrorKind::Zlib, std::string("zlib: ") + why};
}

uint64_t load64(const uint8_t* p) {
  uint64_t w = 0;
  std::memcpy(&w, p, sizeof w);
  if constexpr (std::endian::native == std::endian::big) {
    w = __builtin_bswap64(w);
  }
  return w;
}

// The stream's bits, taken lowest first through a 64-bit buffer. Past the
// end the buffer fills with zero bits, which may be looked at (a table
// lookup looks at more bits than a short code takes) but not taken: once
// any are taken, the next Refill fails, and so does Walk's last check.
class Bits {
 public:
  Bits(const uint8_t* data, int64_t n) : start_(data), p_(data), end_(data + n) {}

  // At least 56 bits in the buffer; false once bits past the end are taken.
  bool Refill() {
    if (end_ - p_ >= 8) {
      // The bits above avail_ are the stream's own or zero, so or-ing the
      // same bytes in again changes nothing.
      buf_ |= load64(p_) << avail_;
      p_ += (63 - avail_) >> 3;
      avail_ |= 56;
      return true;
    }
    if (pastEnd_ * 8 > avail_) {
      return false;
    }
    while (avail_ < 56) {
      if (p_ < end_) {
        buf_ |= uint64_t{*p_++} << avail_;
      } else {
        ++pastEnd_;
      }
      avail_ += 8;
    }
    return true;
  }

  uint64_t Peek() const { return buf_; }
  void Drop(int bits) {
    buf_ >>= bits;
    avail_ -= bits;
  }
  uint32_t Take(int bits) {
    const auto v = static_cast<uint32_t>(buf_ & ((uint64_t{1} << bits) - 1));
    Drop(bits);
    return v;
  }

  // Bits taken so far, those past the end included.
  int64_t Position() const { return (p_ - start_ + pastEnd_) * 8 - avail_; }

  // Continues at byte `at` (at most the stream's length).
  void Seek(int64_t at) {
    p_ = start_ + at;
    buf_ = 0;
    avail_ = 0;
    pastEnd_ = 0;
  }

 private:
  const uint8_t* start_;
  const uint8_t* p_;
  const uint8_t* end_;
  uint64_t buf_ = 0;
  int avail_ = 0;        // bits in buf_
  int64_t pastEnd_ = 0;  // zero bytes put in after the end
};

// A stored block after its header: LEN, NLEN (its complement) and LEN bytes,
// from the next byte boundary.
Fault skipStored(Bits& in, const uint8_t* piece, int64_t n, int64_t& inflated) {
  const int64_t at = (in.Position() + 7) / 8;
  if (at + 4 > n) {
    return Fault::kTruncated;
  }
  const uint32_t len = piece[at] | uint32_t{piece[at + 1]} << 8;
  const uint32_t nlen = piece[at + 2] | uint32_t{piece[at + 3]} << 8;
  if (len != (~nlen & 0xFFFFU)) {
    return Fault::kStoredLengths;
  }
  if (at + 4 + len > n) {
    return Fault::kTruncated;
  }
  in.Seek(at + 4 + len);
  inflated += len;
  return Fault::kNone;
}

// The codes of a block with Huffman codes after its header, to its end code.
Fault walkCodes(Bits& in, const uint32_t* litlen, const uint32_t* dist, int64_t& inflated) {
  constexpr uint64_t kLitlenMask = (1U << BlockWalker::kLitlenBits) - 1;
  constexpr uint64_t kDistMask = (1U << BlockWalker::kDistBits) - 1;
  // One refill covers a symbol: a length's code and extra bits (at most 20)
  // and its distance's (at most 28).
  for (;;) {
    if (!in.Refill()) {
      return Fault::kTruncated;
    }
    uint64_t b = in.Peek();
    uint32_t e = litlen[b & kLitlenMask];
    if ((e & kLink) != 0) {
      e = litlen[(e >> 16) + ((b >> BlockWalker::kLitlenBits) & ((1U << ((e >> 8) & 15)) - 1))];
    }
    const int taken = static_cast<int>(e & 0xFF);
    if ((e & (kMatch | kEnd | kBad)) == 0) {
      in.Drop(taken);
      ++inflated;
      continue;
    }
    if ((e & kMatch) == 0) {
      if ((e & kBad) != 0) {
        return Fault::kLitlenSymbol;
      }
      in.Drop(taken);
      return Fault::kNone;
    }
    const uint32_t extra = (e >> 8) & 15;
    const int64_t length = (e >> 16) + ((b >> (taken - extra)) & ((1U << extra) - 1));
    in.Drop(taken);
    b = in.Peek();
    e = dist[b & kDistMask];
    if ((e & kLink) != 0) {
      e = dist[(e >> 16) + ((b >> BlockWalker::kDistBits) & ((1U << ((e >> 8) & 15)) - 1))];
    }
    if ((e & kBad) != 0) {
      return Fault::kDistSymbol;
    }
    const int distTaken = static_cast<int>(e & 0xFF);
    const uint32_t distExtra = (e >> 8) & 15;
    const int64_t distance = (e >> 16) + ((b >> (distTaken - distExtra)) & ((1U << distExtra) - 1));
    in.Drop(distTaken);
    if (distance > inflated) {
      return Fault::kTooFar;
    }
    inflated += length;
  }
}

// A dynamic block's header: the code lengths of its two codes, themselves
// coded with a code of their own, made into tables.
Fault readCodes(Bits& in, uint32_t* litlen, uint32_t* dist, uint32_t* lengths) {
  if (!in.Refill()) {
    return Fault::kTruncated;
  }
  const int nlen = static_cast<int>(in.Take(5)) + 257;
  const int ndist = static_cast<int>(in.Take(5)) + 1;
  const int nlengths = static_cast<int>(in.Take(4)) + 4;
  if (nlen > 286 || ndist > 30) {
    return Fault::kTooManySymbols;
  }
  constexpr int kOrder[kLengthSymbols] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5,
                                          11, 4,  12, 3, 13, 2, 14, 1, 15};
  std::array<uint8_t, kLengthSymbols> lengthLens{};
  for (int i = 0; i < nlengths; ++i) {
    if (!in.Refill()) {
      return Fault::kTruncated;
    }
    lengthLens[kOrder[i]] = static_cast<uint8_t>(in.Take(3));
  }
  if (!buildTable(lengthLens.data(), kLengthSymbols, kMeanings.lengths.data(),
                  BlockWalker::kLengthsBits, Completeness::kWhole, lengths)) {
    return Fault::kLengthsCode;
  }
  std::array<uint8_t, 286 + 30> lens{};
  const int total = nlen + ndist;
  for (int have = 0; have < total;) {
    if (!in.Refill()) {
      return Fault::kTruncated;
    }
    const uint32_t e = lengths[in.Peek() & ((1U << BlockWalker::kLengthsBits) - 1)];
    in.Drop(static_cast<int>(e & 0xFF));
    const uint32_t symbol = e >> 16;
    if (symbol < 16) {
      lens[have++] = static_cast<uint8_t>(symbol);
      continue;
    }
    uint8_t value = 0;
    int repeat = 0;
    if (symbol == 16) {
      if (have == 0) {
        return Fault::kRepeat;
      }
      value = lens[have - 1];
      repeat = 3 + static_cast<int>(in.Take(2));
    } else if (symbol == 17) {
      repeat = 3 + static_cast<int>(in.Take(3));
    } else {
      repeat = 11 + static_cast<int>(in.Take(7));
    }
    if (have + repeat > total) {
      return Fault::kRepeat;
    }
    for (; repeat > 0; --repeat) {
      lens[have++] = value;
    }
  }
  if (lens[256] == 0) {
    return Fault::kNoEnd;
  }
  if (!buildTable(lens.data(), nlen, kMeanings.litlen.data(), BlockWalker::kLitlenBits,
                  Completeness::kOneBitOrNone, litlen)) {
    return Fault::kLitlenCodes;
  }
  if (!buildTable(lens.data() + nlen, ndist, kMeanings.dist.data(), BlockWalker::kDistBits,
                  Completeness::kOneBitOrNone, dist)) {
    return Fault::kDistCodes;
  }
  return Fault::kNone;
}

}  // namespace

BlockWalker::BlockWalker() {
  std::array<uint8_t, kLitlenSymbols> lens{};
  for (int s = 0; s < kLitlenSymbols; ++s) {
    lens[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
  }
  buildTable(lens.data(), kLitlenSymbols, kMeanings.litlen.data(), kLitlenBits,
             Completeness::kWhole, fixedLitlen_.data());
  lens.fill(5);
  buildTable(lens.data(), kDistSymbols, kMeanings.dist.data(), kDistBits, Completeness::kWhole,
             fixedDist_.data());
}

Result<StreamBounds> BlockWalker::Walk(const uint8_t* piece, int64_t n) {
  Bits in(piece, n);
  StreamBounds bounds;
  Fault fault = Fault::kNone;
  for (bool last = false; !last && fault == Fault::kNone;) {
    if (!in.Refill()) {
      fault = Fault::kTruncated;
      break;
    }
    bounds.lastHeader = in.Position();
    last = in.Take(1) != 0;
    switch (in.Take(2)) {
      case 0:
        fault = skipStored(in, piece, n, bounds.inflated);
        break;
      case 1:
        fault = walkCodes(in, fixedLitlen_.data(), fixedDist_.data(), bounds.inflated);
        break;
      case 2:
        fault = readCodes(in, litlen_.data(), dist_.data(), lengths_.data());
        if (fault == Fault::kNone) {
          fault = walkCodes(in, litlen_.data(), dist_.data(), bounds.inflated);
        }
        break;
      default:
        fault = Fault::kBlockType;
        break;
    }
  }
  bounds.end = in.Position();
  if (fault == Fault::kNone && bounds.end > n * 8) {
    fault = Fault::kTruncated;
  }
  if (fault != Fault::kNone) {
    return faultError(fault);
  }
  return bounds;
}

}  // namespace velkori::raster::png

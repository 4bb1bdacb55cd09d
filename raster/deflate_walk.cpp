// A raw deflate stream walked block by block: its codes decoded from tables,
// the bytes they stand for counted, nothing inflated.
#include "raster/deflate_walk.h"

#include <bit>
#include <cstring>
#include <string>

namespace velkori::raster::png {

namespace {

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
constexpr uint32_t kMatch = 1U << 9;   // a length, which a distance follows
constexpr uint32_t kEnd = 1U << 10;    // the end of the block
constexpr uint32_t kLink = 1U << 11;   // a longer code: look again in a sub-table
constexpr uint32_t kBad = 1U << 12;    // bits that stand for no symbol
constexpr uint32_t kExtra = 1U << 13;  // the extra bits' value is still to be added

constexpr uint32_t takenBits(uint32_t e) { return e & 31; }
constexpr uint32_t extraBits(uint32_t e) { return (e >> 5) & 15; }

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
        table[prefix] = static_cast<uint32_t>(sub) << 16 | static_cast<uint32_t>(subBits) << 5 | kLink;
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

// The stream's bits, taken lowest first: Fill loads the 64 bits from the
// byte that holds the next bit, so at least 57 of them are the stream's next
// bits; past the end they are zero. Those may be looked at (a table lookup
// looks at more bits than a short code takes) but not taken: once any are
// taken, the next Fill fails, and so does Walk's last check.
class Bits {
 public:
  Bits(const uint8_t* data, int64_t n) : data_(data), n_(n), fastEnd_(n >= 8 ? (n - 7) * 8 : 0) {}

  // False once bits past the end are taken.
  bool Fill() {
    if (pos_ < fastEnd_) {  // the eight bytes from pos_ / 8 lie inside
      buf_ = load64(data_ + (pos_ >> 3)) >> (pos_ & 7);
      return true;
    }
    return FillNearEnd();
  }

  uint64_t Peek() const { return buf_; }
  void Drop(uint32_t bits) {
    buf_ >>= bits;
    pos_ += bits;
  }
  uint32_t Take(uint32_t bits) {
    const auto v = static_cast<uint32_t>(buf_ & ((uint64_t{1} << bits) - 1));
    Drop(bits);
    return v;
  }

  // Bits taken so far, those past the end included.
  int64_t Position() const { return pos_; }
  // Continues at byte `at`.
  void Seek(int64_t at) { pos_ = at * 8; }

 private:
  bool FillNearEnd() {
    if (pos_ > n_ * 8) {
      return false;
    }
    const int64_t at = pos_ >> 3;
    uint64_t w = 0;
    for (int64_t i = 0; i < 8 && at + i < n_; ++i) {
      w |= uint64_t{data_[at + i]} << (8 * i);
    }
    buf_ = w >> (pos_ & 7);
    return true;
  }

  const uint8_t* data_;
  int64_t n_;
  int64_t fastEnd_;  // the bit positions below which Fill loads a word at once
  int64_t pos_ = 0;
  uint64_t buf_ = 0;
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

// The value of a length or distance entry, its extra bits taken from b.
uint32_t valueOf(uint32_t e, uint64_t b) {
  uint32_t v = e >> 16;
  if ((e & kExtra) != 0) {
    const uint32_t extra = extraBits(e);
    v += static_cast<uint32_t>(b >> (takenBits(e) - extra)) & ((1U << extra) - 1);
  }
  return v;
}

// The entry for the bits at the front of b; a longer code's from its sub-table.
uint32_t lookup(const uint32_t* table, int tableBits, uint64_t b) {
  const uint32_t e = table[b & ((uint64_t{1} << tableBits) - 1)];
  if ((e & kLink) == 0) {
    return e;
  }
  return table[(e >> 16) + (static_cast<uint32_t>(b >> tableBits) & ((1U << extraBits(e)) - 1))];
}

// A distance reaches back 32768 bytes at most: once as many are made, a
// distance needs no look beyond its code.
constexpr int64_t kWindow = 32768;

// The symbols of a block with Huffman codes up to its end code, or, unless
// kPastWindow, up to the first symbol that makes kWindow bytes or more in
// all (Fault::kNone with `ended` false).
template <bool kPastWindow>
Fault walkSymbols(Bits& in, const uint32_t* litlen, const uint32_t* dist, int64_t& made,
                  bool& ended) {
  // One fill covers a symbol: a length's code and extra bits (at most 20)
  // and its distance's (at most 28).
  while (kPastWindow || made < kWindow) {
    if (!in.Fill()) {
      return Fault::kTruncated;
    }
    uint64_t b = in.Peek();
    uint32_t e = lookup(litlen, BlockWalker::kLitlenBits, b);
    if ((e & (kMatch | kEnd | kBad)) == 0) {
      in.Drop(takenBits(e));
      ++made;
      continue;
    }
    if ((e & kMatch) == 0) {
      in.Drop(takenBits(e));
      ended = true;
      return (e & kBad) != 0 ? Fault::kLitlenSymbol : Fault::kNone;
    }
    const uint32_t length = valueOf(e, b);
    in.Drop(takenBits(e));
    b = in.Peek();
    e = lookup(dist, BlockWalker::kDistBits, b);
    in.Drop(takenBits(e));
    if ((e & kBad) != 0) {
      return Fault::kDistSymbol;
    }
    if (!kPastWindow && valueOf(e, b) > made) {
      return Fault::kTooFar;
    }
    made += length;
  }
  return Fault::kNone;
}

// The codes of a block with Huffman codes after its header, to its end code.
Fault walkCodes(Bits& reader, const uint32_t* litlen, const uint32_t* dist, int64_t& inflated) {
  // Copies, so that they stay in registers instead of being stored at every
  // symbol.
  Bits in = reader;
  int64_t made = inflated;
  bool ended = false;
  Fault fault = walkSymbols<false>(in, litlen, dist, made, ended);
  if (fault == Fault::kNone && !ended) {
    fault = walkSymbols<true>(in, litlen, dist, made, ended);
  }
  reader = in;
  inflated = made;
  return fault;
}

// A dynamic block's header: the code lengths of its two codes, themselves
// coded with a code of their own, made into tables.
Fault readCodes(Bits& in, uint32_t* litlen, uint32_t* dist, uint32_t* lengths) {
  if (!in.Fill()) {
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
    if (!in.Fill()) {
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
    if (!in.Fill()) {
      return Fault::kTruncated;
    }
    const uint32_t e = lengths[in.Peek() & ((1U << BlockWalker::kLengthsBits) - 1)];
    in.Drop(takenBits(e));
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
    if (!in.Fill()) {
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

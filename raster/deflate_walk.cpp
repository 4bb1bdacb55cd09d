// A raw deflate stream walked block by block: its codes decoded from tables,
// the bytes they stand for counted, nothing inflated.
#include "raster/deflate_walk.h"

#include <array>
#include <bit>
#include <cstring>
#include <string>

#include "raster/deflate_codes.h"

namespace velkori::raster::png {

namespace {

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
    return fillNearEnd();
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
  bool fillNearEnd() {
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

// A distance reaches back 32768 bytes at most: once as many are made, a
// distance needs no look beyond its code.
constexpr int64_t kWindow = 32768;

// The symbols of a block with Huffman codes up to its end code, or, unless
// PastWindow, up to the first symbol that makes kWindow bytes or more in
// all (Fault::kNone with `ended` false).
template <bool PastWindow>
Fault walkSymbols(Bits& in, const uint32_t* litlen, const uint32_t* dist, int64_t& made,
                  bool& ended) {
  // One fill covers a symbol: a length's code and extra bits (at most 20)
  // and its distance's (at most 28).
  while (PastWindow || made < kWindow) {
    if (!in.Fill()) {
      return Fault::kTruncated;
    }
    uint64_t b = in.Peek();
    uint32_t e = lookup(litlen, kLitlenBits, b);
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
    e = lookup(dist, kDistBits, b);
    in.Drop(takenBits(e));
    if ((e & kBad) != 0) {
      return Fault::kDistSymbol;
    }
    if (!PastWindow && valueOf(e, b) > made) {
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
  constexpr int kLengthSymbols = 19;
  constexpr int kOrder[kLengthSymbols] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                          11, 4,  12, 3, 13, 2, 14, 1, 15};
  std::array<uint8_t, kLengthSymbols> lengthLens{};
  for (int i = 0; i < nlengths; ++i) {
    if (!in.Fill()) {
      return Fault::kTruncated;
    }
    lengthLens[kOrder[i]] = static_cast<uint8_t>(in.Take(3));
  }
  if (!buildLengthsTable(lengthLens.data(), lengths)) {
    return Fault::kLengthsCode;
  }
  std::array<uint8_t, 286 + 30> lens{};
  const int total = nlen + ndist;
  for (int have = 0; have < total;) {
    if (!in.Fill()) {
      return Fault::kTruncated;
    }
    const uint32_t e = lengths[in.Peek() & ((1U << kLengthsBits) - 1)];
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
  if (!buildLitlenTable(lens.data(), nlen, litlen)) {
    return Fault::kLitlenCodes;
  }
  if (!buildDistTable(lens.data() + nlen, ndist, dist)) {
    return Fault::kDistCodes;
  }
  return Fault::kNone;
}

}  // namespace

BlockWalker::BlockWalker() { buildFixedTables(fixedLitlen_.data(), fixedDist_.data()); }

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

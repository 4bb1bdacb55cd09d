// Raw deflate streams (RFC 1951) built bit by bit for the tests: Huffman
// codes given by their lengths, dynamic block headers written as given (sound
// or not), and the fixed codes' code words.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace velkori::raster::deflatecraft {

using Bytes = std::vector<uint8_t>;

// Bits lowest first, as deflate packs them; Huffman codes first bit first.
class BitWriter {
 public:
  void Put(uint32_t v, int bits) {
    for (int i = 0; i < bits; ++i) {
      bit((v >> i) & 1U);
    }
  }
  void Code(uint32_t code, int len) {
    for (int i = len - 1; i >= 0; --i) {
      bit((code >> i) & 1U);
    }
  }
  void Align() {
    while (bits_ % 8 != 0) {
      bit(0);
    }
  }
  const Bytes& bytes() const { return bytes_; }

 private:
  void bit(uint32_t b) {
    if (bits_ % 8 == 0) {
      bytes_.push_back(0);
    }
    bytes_.back() = static_cast<uint8_t>(bytes_.back() | b << (bits_ % 8));
    ++bits_;
  }
  Bytes bytes_;
  int bits_ = 0;
};

// The canonical codes of these lengths.
inline std::vector<uint32_t> canonical(const std::vector<int>& lens) {
  std::vector<uint32_t> codes(lens.size());
  uint32_t code = 0;
  for (int len = 1; len <= 15; ++len, code <<= 1) {
    for (size_t s = 0; s < lens.size(); ++s) {
      if (lens[s] == len) {
        codes[s] = code++;
      }
    }
  }
  return codes;
}

// A Huffman code by its lengths, symbol by symbol.
struct Code {
  std::vector<int> lens;
  void Put(BitWriter& w, int symbol) const {
    w.Code(canonical(lens)[static_cast<size_t>(symbol)], lens[static_cast<size_t>(symbol)]);
  }
};

inline Code withLengths(size_t symbols, const std::vector<std::pair<int, int>>& given) {
  Code c{std::vector<int>(symbols, 0)};
  for (const auto& [s, len] : given) {
    c.lens[static_cast<size_t>(s)] = len;
  }
  return c;
}

// One code-length symbol and its extra bits.
struct LengthSymbol {
  int symbol;
  int extra = 0;
};

// The code-length code used unless a case says otherwise: complete, every
// symbol present (0-12 in four bits, 13-18 in five).
inline Code lengthsCode() {
  Code c{std::vector<int>(19, 4)};
  for (int s = 13; s < 19; ++s) {
    c.lens[static_cast<size_t>(s)] = 5;
  }
  return c;
}

// The lengths as code-length symbols, runs of zeros as 17 and 18.
inline std::vector<LengthSymbol> lengthSymbols(const std::vector<int>& lens) {
  std::vector<LengthSymbol> out;
  for (size_t i = 0; i < lens.size();) {
    size_t run = 0;
    while (i + run < lens.size() && lens[i + run] == 0 && run < 138) {
      ++run;
    }
    if (run >= 11) {
      out.push_back({18, static_cast<int>(run) - 11});
    } else if (run >= 3) {
      out.push_back({17, static_cast<int>(run) - 3});
    } else {
      out.push_back({lens[i]});
      run = 1;
    }
    i += run;
  }
  return out;
}

// A dynamic block's header: HLIT, HDIST and HCLEN as counts, the code-length
// code, and the lengths as given.
inline void putDynamic(BitWriter& w, bool last, int nlen, int ndist, const Code& lengths,
                       const std::vector<LengthSymbol>& symbols) {
  static const int kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  w.Put(last ? 1 : 0, 1);
  w.Put(2, 2);
  w.Put(static_cast<uint32_t>(nlen - 257), 5);
  w.Put(static_cast<uint32_t>(ndist - 1), 5);
  w.Put(19 - 4, 4);
  for (const int s : kOrder) {
    w.Put(static_cast<uint32_t>(lengths.lens[static_cast<size_t>(s)]), 3);
  }
  for (const LengthSymbol& s : symbols) {
    lengths.Put(w, s.symbol);
    const int extraBits = s.symbol == 16 ? 2 : s.symbol == 17 ? 3 : s.symbol == 18 ? 7 : 0;
    w.Put(static_cast<uint32_t>(s.extra), extraBits);
  }
}

// The usual header for these two codes.
inline void putCodes(BitWriter& w, bool last, const Code& litlen, const Code& dist) {
  std::vector<int> all = litlen.lens;
  all.insert(all.end(), dist.lens.begin(), dist.lens.end());
  putDynamic(w, last, static_cast<int>(litlen.lens.size()), static_cast<int>(dist.lens.size()),
             lengthsCode(), lengthSymbols(all));
}

// The fixed codes' literal/length code word for a symbol.
inline void putFixed(BitWriter& w, int symbol) {
  if (symbol < 144) {
    w.Code(static_cast<uint32_t>(0x30 + symbol), 8);
  } else if (symbol < 256) {
    w.Code(static_cast<uint32_t>(0x190 + symbol - 144), 9);
  } else if (symbol < 280) {
    w.Code(static_cast<uint32_t>(symbol - 256), 7);
  } else {
    w.Code(static_cast<uint32_t>(0xC0 + symbol - 280), 8);
  }
}

}  // namespace velkori::raster::deflatecraft

// Internal to the raster package: pieces of error texts, lower-cased system
// and zlib messages and exact decimals of sizes beyond 64 bits.
#pragma once

#include <cstdint>
#include <string>

namespace velkori::raster {

// s with A to Z lowered and every other byte as it is.
inline std::string lowerAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return s;
}

// v in decimal, exact over the whole 128-bit range (a difference of two
// 64-bit coordinates always fits).
inline std::string exactDecimal(__int128 v) {
  if (v >= INT64_MIN && v <= INT64_MAX) {
    return std::to_string(static_cast<int64_t>(v));
  }
  const bool negative = v < 0;
  unsigned __int128 u = negative ? -static_cast<unsigned __int128>(v) : v;
  std::string digits;
  for (; u > 0; u /= 10) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
  }
  return negative ? "-" + digits : digits;
}

}  // namespace velkori::raster

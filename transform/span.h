// Internal header of the transform package: the part of a row that may hold
// anything but transparent black.
#pragma once

#include <algorithm>
#include <cstdint>

namespace velkori::transform {

// Pixels [begin, end) of a row; every pixel outside is four zero bytes.
// Empty when end <= begin.
struct Span {
  int64_t begin = 0;
  int64_t end = 0;

  bool Empty() const { return end <= begin; }
  // The smallest span holding both.
  Span Union(const Span& o) const {
    if (Empty()) {
      return o;
    }
    if (o.Empty()) {
      return *this;
    }
    return {std::min(begin, o.begin), std::max(end, o.end)};
  }
};

}  // namespace velkori::transform

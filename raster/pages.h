// Internal to the raster package: the whole memory pages inside a run of
// bytes, for handing them to madvise without touching the bytes around them.
#pragma once

#include <unistd.h>

#include <cstdint>

namespace velkori::raster {

// The whole pages of [p, p + n): `count` pages of `size` bytes from `first`;
// none when there is no whole page in it or the page size is unknown.
struct WholePages {
  uint8_t* first = nullptr;
  int64_t count = 0;
  int64_t size = 0;

  WholePages(uint8_t* p, int64_t n) {
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (p == nullptr || n <= 0 || pageSize <= 0) {
      return;
    }
    size = static_cast<int64_t>(pageSize);
    const auto misaligned =
        static_cast<int64_t>(reinterpret_cast<uintptr_t>(p) % static_cast<uintptr_t>(size));
    const int64_t skip = misaligned == 0 ? 0 : size - misaligned;
    count = n > skip ? (n - skip) / size : 0;
    first = p + skip;
  }

  // Bytes from `first` that the pages cover.
  int64_t Bytes() const { return count * size; }
};

}  // namespace velkori::raster

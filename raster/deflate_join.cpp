// A raw deflate stream's last block found, its final flag cleared, and the
// stream byte-aligned with an empty stored block after it.
#include "raster/deflate_join.h"

namespace velkori::raster::png {

Result<int64_t> openStream(uint8_t* piece, int64_t n, int64_t size, BlockWalker& with) {
  const Result<StreamBounds> walked = with.Walk(piece, n);
  if (!walked) {
    return walked.error();
  }
  const int64_t header = walked.value().lastHeader;
  const int64_t end = walked.value().end;
  if (walked.value().inflated != size || (end + 7) / 8 != n) {
    return Error{ErrorKind::Zlib, "zlib: deflate piece of the wrong size"};
  }
  piece[header / 8] = static_cast<uint8_t>(piece[header / 8] & ~(1U << (header % 8)));
  // The stored block's header is three zero bits after the end code; the
  // bits up to the byte boundary that follows are padding, zero as well.
  const int64_t headerEnd = end + 3;
  const int64_t aligned = (headerEnd + 7) / 8;
  piece[end / 8] = static_cast<uint8_t>(piece[end / 8] & ((1U << (end % 8)) - 1));
  for (int64_t i = end / 8 + 1; i < aligned; ++i) {
    piece[i] = 0;
  }
  constexpr uint8_t kEmptyStored[4] = {0x00, 0x00, 0xFF, 0xFF};
  for (int i = 0; i < 4; ++i) {
    piece[aligned + i] = kEmptyStored[i];
  }
  return aligned + 4;
}

}  // namespace velkori::raster::png

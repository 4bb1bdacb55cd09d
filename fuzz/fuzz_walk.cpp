// The deflate block walker against zlib's inflate on arbitrary bytes. It
// checks what must hold for any input:
//   - the walker accepts a stream exactly when inflate reaches the end of
//     its final block, and then both agree on where that block begins, where
//     the stream ends and how many bytes it inflates to;
//   - openStream accepts the piece exactly when, besides, the inflated size
//     is the one given and the stream ends in the piece's last byte; the
//     piece it leaves, and an empty final block after it, inflate to the
//     same bytes.
//
// Input: three bytes that the expected size differs from the inflated size
// by (xor; zero gives the right size), then the piece.
#include <cstdint>
#include <cstring>
#include <vector>

#include "raster/deflate_join.h"
#include "raster/deflate_walk.h"
#include "tests/raster/zlib_walk.h"

namespace {

using namespace velkori;

void Check(bool ok) {
  if (!ok) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) {
    return 0;
  }
  const int64_t sizeXor = data[0] | int64_t{data[1]} << 8 | int64_t{data[2]} << 16;
  // The piece in a buffer of its own size, so that a read past it is caught.
  const std::vector<uint8_t> piece(data + 3, data + size);
  const auto n = static_cast<int64_t>(piece.size());

  static raster::png::BlockWalker walker;
  const raster::Result<raster::png::StreamBounds> got = walker.Walk(piece.data(), n);
  const auto want = testzlib::zlibWalk(piece.data(), n);
  Check(got.ok() == want.has_value());
  if (!got) {
    Check(got.error().kind == raster::ErrorKind::Zlib);
    return 0;
  }
  const raster::png::StreamBounds& b = got.value();
  Check(b.lastHeader == want->lastHeader && b.end == want->end && b.inflated == want->inflated);

  const int64_t expected = b.inflated ^ sizeXor;
  std::vector<uint8_t> opened(piece);
  opened.resize(piece.size() + raster::png::kOpenStreamExtra);
  const raster::Result<int64_t> r = raster::png::openStream(opened.data(), n, expected, walker);
  Check(r.ok() == (expected == b.inflated && (b.end + 7) / 8 == n));
  if (r) {
    opened.resize(static_cast<size_t>(r.value()));
    opened.push_back(0x03);  // a final block of fixed codes with only its end code
    opened.push_back(0x00);
    const auto joined = testzlib::zlibWalk(opened.data(), static_cast<int64_t>(opened.size()));
    Check(joined.has_value() && joined->inflated == b.inflated &&
          joined->end == static_cast<int64_t>(opened.size()) * 8 - 6);
  }
  return 0;
}

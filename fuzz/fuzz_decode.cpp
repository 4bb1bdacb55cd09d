// The PNG decoder on arbitrary bytes. Besides the sanitizers (and libFuzzer's
// memory limit, which catches memory touched without data to fill it), it
// checks what must hold for any stream:
//   - a failure is one line of a known kind;
//   - a picture has bounds (0, 0)-(w, h) with w, h >= 1 and exactly
//     stride * h bytes, stride = w * bytes per pixel, and converts;
//   - reading the same bytes in small uneven pieces, as a pipe or a slow file
//     would hand them out, gives the same picture or the same failure.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "clone/clone.h"
#include "fuzz/png_mutator.h"
#include "raster/raster.h"
#include "tests/common/error_kinds.h"

namespace {

using namespace velkori;

void Check(bool ok) {
  if (!ok) {
    __builtin_trap();
  }
}

// Hands out 1 to 7 bytes per call.
class PieceSource : public raster::Source {
 public:
  explicit PieceSource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  int64_t Read(uint8_t* buf, int64_t n) override {
    const auto left = static_cast<int64_t>(bytes_.size() - pos_);
    const int64_t k = std::min({n, left, int64_t{1} + static_cast<int64_t>(calls_++ % 7)});
    if (k > 0) {
      std::memcpy(buf, bytes_.data() + pos_, static_cast<size_t>(k));
      pos_ += static_cast<size_t>(k);
    }
    return k;
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
  uint64_t calls_ = 0;
};

// A failure of a decoding kind whose text reads as that kind's, or running
// out of memory.
bool KnownFailure(const raster::Error& e) {
  return e.kind == raster::ErrorKind::OutOfMemory ? e.text == raster::kOutOfMemoryText
                                                  : testerrors::IsDecodingFailure(e);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto pic = raster::DecodePNGBytes({data, size});
  PieceSource pieces({data, size});
  auto again = raster::DecodePNG(pieces, "<pieces>");
  Check(pic.ok() == again.ok());
  if (!pic.ok()) {
    Check(KnownFailure(pic.error()));
    Check(again.error().kind == pic.error().kind && again.error().text == pic.error().text);
    return 0;
  }
  const raster::Picture& p = *pic.value();
  const raster::Picture& q = *again.value();
  const int64_t w = p.bounds.Width();
  const int64_t h = p.bounds.Height();
  Check(p.bounds == raster::Rect(0, 0, w, h) && w >= 1 && h >= 1);
  Check(p.stride == w * raster::BytesPerPixel(p.model) && p.pixels.Size() == p.stride * h);
  Check(q.model == p.model && q.bounds == p.bounds && q.palette == p.palette &&
        std::memcmp(q.pixels.Data(), p.pixels.Data(), static_cast<size_t>(p.pixels.Size())) == 0);
  // Small pictures only: converting a huge one is not the decoder's cost.
  if (w * h <= (1 << 20)) {
    auto rgba = clone::AsRGBA(p);
    Check(rgba->bounds == p.bounds);
  }
  return 0;
}

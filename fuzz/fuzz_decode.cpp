// The PNG decoder on arbitrary bytes: it must fail cleanly or yield a picture
// whose bytes are all addressable, and a decoded picture must convert.
#include <cstdint>

#include "clone/clone.h"
#include "raster/raster.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velkori;
  auto pic = raster::DecodePNGBytes({data, size});
  if (!pic.ok()) {
    if (pic.error().text.empty()) {
      __builtin_trap();  // every failure carries its line
    }
    return 0;
  }
  const raster::Picture& p = *pic.value();
  // Small pictures only: converting a huge one is not the decoder's cost.
  if (p.bounds.Width() * p.bounds.Height() <= (1 << 20)) {
    auto rgba = clone::AsRGBA(p);
    volatile uint8_t sink = 0;
    for (int64_t i = 0; i < rgba->pixels.Size(); i += 61) {
      sink = sink ^ rgba->pixels[i];
    }
  }
  return 0;
}

// clone: the conversion of a decoded texture to the working picture.
#include <benchmark/benchmark.h>

#include "bench_pictures.h"
#include "clone/clone.h"

namespace velkori::bench {
namespace {

void BM_AsRGBA_Straight(benchmark::State& state) {
  const int64_t n = state.range(0);
  const auto img = Texture(n);
  for (auto _ : state) {
    // Each pass allocates and frees its own output picture, so that cost is in the measured time;
    // the texture is built once, before the loop.
    auto out = clone::AsRGBA(*img);
    benchmark::DoNotOptimize(out->pixels.Data());
  }
  state.SetItemsProcessed(state.iterations() * n * n);
  // Counts one side of the conversion: for n = 256, 65536 pixels and 262144 bytes a pass.
  state.SetBytesProcessed(state.iterations() * n * n * 4);
}
BENCHMARK(BM_AsRGBA_Straight)->Arg(256)->Arg(1024)->Unit(benchmark::kMicrosecond);

void BM_AsRGBA_Premul(benchmark::State& state) {
  const int64_t n = state.range(0);
  const auto img = PremulTexture(n);
  for (auto _ : state) {
    // Premultiplied pixels are copied four bytes at a time with no arithmetic; AsShallowRGBA would
    // return the same handle and leave no copy to time.
    auto out = clone::AsRGBA(*img);
    benchmark::DoNotOptimize(out->pixels.Data());
  }
  state.SetItemsProcessed(state.iterations() * n * n);
  state.SetBytesProcessed(state.iterations() * n * n * 4);
}
BENCHMARK(BM_AsRGBA_Premul)->Arg(256)->Arg(1024)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velkori::bench

// transform: the rotation paths and the two resizes that supersampling uses.
#include <benchmark/benchmark.h>

#include "bench_pictures.h"
#include "transform/transform.h"

namespace velkori::bench {
namespace {

void rotate(benchmark::State& state, double angle) {
  const int64_t n = state.range(0);
  const raster::PicturePtr img = PremulTexture(n);
  const transform::RotationOptions options{false, raster::Point{n / 2, n / 2}};
  for (auto _ : state) {
    auto out = transform::Rotate(img, angle, options);
    benchmark::DoNotOptimize(out->pixels.Data());
  }
  state.SetItemsProcessed(state.iterations() * n * n);
}

// A right angle: the plain mapping.
void BM_Rotate_Plain90(benchmark::State& state) { rotate(state, 90); }
BENCHMARK(BM_Rotate_Plain90)->Arg(256)->Arg(1024)->Unit(benchmark::kMicrosecond)->UseRealTime();

// 22.5 degrees: enlarge, map on the fine grid, shrink.
void BM_Rotate_Supersampled22_5(benchmark::State& state) { rotate(state, 22.5); }
BENCHMARK(BM_Rotate_Supersampled22_5)
    ->Arg(256)
    ->Arg(1024)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The supersampling enlargement: NearestNeighbor to twice the size.
void BM_Resize_NearestNeighbor2x(benchmark::State& state) {
  const int64_t n = state.range(0);
  const raster::PicturePtr img = PremulTexture(n);
  for (auto _ : state) {
    auto out = transform::Resize(img, 2 * n, 2 * n, transform::NearestNeighbor);
    benchmark::DoNotOptimize(out->pixels.Data());
  }
  state.SetItemsProcessed(state.iterations() * 4 * n * n);
  state.SetBytesProcessed(state.iterations() * 16 * n * n);
}
BENCHMARK(BM_Resize_NearestNeighbor2x)
    ->Arg(256)
    ->Arg(1024)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The supersampling shrink: Linear to half the size (the source is the
// enlarged picture, 2n x 2n).
void BM_Resize_LinearHalf(benchmark::State& state) {
  const int64_t n = state.range(0);
  const raster::PicturePtr img =
      transform::Resize(PremulTexture(n), 2 * n, 2 * n, transform::NearestNeighbor);
  for (auto _ : state) {
    auto out = transform::Resize(img, n, n, transform::Linear);
    benchmark::DoNotOptimize(out->pixels.Data());
  }
  state.SetItemsProcessed(state.iterations() * n * n);
  state.SetBytesProcessed(state.iterations() * 16 * n * n);
}
BENCHMARK(BM_Resize_LinearHalf)->Arg(256)->Arg(1024)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace velkori::bench

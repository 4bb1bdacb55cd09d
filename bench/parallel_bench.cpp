// parallel: what a call of Line costs beyond its rows.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "parallel/parallel.h"

namespace velkori::bench {
namespace {

// Rows that do almost nothing: the time is the dispatch itself. The smallest
// length that takes the worker path on this machine is procs * (procs + 1).
void BM_Line_Overhead(benchmark::State& state) {
  const int64_t procs = parallel::Procs();
  const int64_t length = state.range(0) == 0 ? procs * (procs + 1) : state.range(0);
  std::vector<uint8_t> rows(static_cast<size_t>(length));
  for (auto _ : state) {
    parallel::Line(length, [&](int64_t start, int64_t end) {
      for (int64_t y = start; y < end; ++y) {
        rows[static_cast<size_t>(y)] = static_cast<uint8_t>(y);
      }
    });
    benchmark::DoNotOptimize(rows.data());
  }
  state.SetItemsProcessed(state.iterations() * length);
  state.counters["procs"] = static_cast<double>(procs);
}
// 0 stands for the smallest worker-path length; 64 rows (a 64 x 64 frame)
// run on the calling thread on any machine with 8 or more processors.
BENCHMARK(BM_Line_Overhead)->Arg(0)->Arg(64)->Arg(1024)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velkori::bench

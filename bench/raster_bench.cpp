// raster: the copy into the sheet, PNG decoding, the PNG filter choice,
// deflate, the walk over deflated segments, and the whole encoder.
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "bench_pictures.h"
#include "raster/deflate_walk.h"
#include "raster/png_filter.h"
#include "raster/raster.h"

namespace velkori::bench {
namespace {

// A sheet of `frames` bands of the n x n texture, as the tool would hold it.
std::shared_ptr<raster::StraightImage> Sheet(int64_t n, int64_t frames) {
  const auto frame = PremulTexture(n);
  auto sheet = raster::StraightImage::Make(raster::Rect(0, 0, n, n * frames));
  for (int64_t i = 0; i < frames; ++i) {
    raster::CopyFrame(*sheet, raster::Rect(0, n * i, n, n * frames), *frame, {0, 0});
  }
  return sheet;
}

// A sink that keeps nothing.
class NullSink : public raster::Sink {
 public:
  raster::Result<void> Write(const uint8_t*, int64_t n) override {
    bytes += n;
    return {};
  }
  int64_t bytes = 0;
};

// The filtered rows of a sheet: what the zlib stream holds.
std::vector<uint8_t> FilteredStream(const raster::StraightImage& sheet) {
  const int64_t w = sheet.bounds.Width();
  const int64_t rowBytes = 4 * w;
  std::vector<uint8_t> zeros(static_cast<size_t>(rowBytes));
  std::vector<uint8_t> out(static_cast<size_t>((rowBytes + 1) * sheet.bounds.Height()));
  for (int64_t y = 0; y < sheet.bounds.Height(); ++y) {
    const uint8_t* row = sheet.pixels.Data() + y * sheet.stride;
    const uint8_t* above = y == 0 ? zeros.data() : row - sheet.stride;
    raster::png::filterRow(row, above, rowBytes, 4, out.data() + y * (rowBytes + 1));
  }
  return out;
}

void BM_CopyFrame(benchmark::State& state) {
  const int64_t n = state.range(0);
  const auto frame = PremulTexture(n);
  auto sheet = raster::StraightImage::Make(raster::Rect(0, 0, n, n * 4));
  int64_t i = 0;
  for (auto _ : state) {
    raster::CopyFrame(*sheet, raster::Rect(0, n * i, n, n * 4), *frame, {0, 0});
    i = (i + 1) % 4;
    benchmark::DoNotOptimize(sheet->pixels.Data());
  }
  state.SetItemsProcessed(state.iterations() * n * n);
  state.SetBytesProcessed(state.iterations() * 4 * n * n);
}
BENCHMARK(BM_CopyFrame)->Arg(256)->Arg(1024)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_DecodePNG(benchmark::State& state) {
  const int64_t n = state.range(0);
  raster::VectorSink png;
  if (!raster::EncodePNG(png, *Texture(n))) {
    state.SkipWithError("encode failed");
    return;
  }
  for (auto _ : state) {
    auto img = raster::DecodePNGBytes(png.bytes);
    benchmark::DoNotOptimize(img.ok());
  }
  state.SetItemsProcessed(state.iterations() * n * n);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(png.bytes.size()));
}
BENCHMARK(BM_DecodePNG)->Arg(256)->Arg(1024)->Unit(benchmark::kMicrosecond);

// The filter choice of every row of a 16-frame sheet, one thread.
void BM_PNGFilterChoice(benchmark::State& state) {
  const int64_t n = state.range(0);
  const auto sheet = Sheet(n, 16);
  for (auto _ : state) {
    auto stream = FilteredStream(*sheet);
    benchmark::DoNotOptimize(stream.data());
  }
  state.SetBytesProcessed(state.iterations() * sheet->pixels.Size());
}
BENCHMARK(BM_PNGFilterChoice)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);

// zlib at level 6 over the filtered stream as one stream, one thread: the
// single-threaded encoder's deflate.
void BM_Deflate_OneStream(benchmark::State& state) {
  const int64_t n = state.range(0);
  const auto stream = FilteredStream(*Sheet(n, 16));
  std::vector<uint8_t> out(compressBound(stream.size()));
  for (auto _ : state) {
    uLongf got = out.size();
    compress2(out.data(), &got, stream.data(), stream.size(), 6);
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stream.size()));
}
BENCHMARK(BM_Deflate_OneStream)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);

// The block walk that opens each deflated segment but the last: over the
// filtered stream of a 16-frame sheet cut into segments of whole rows of
// about 1 MiB, as the encoder cuts it, each deflated alone by libdeflate at
// level 6. Bytes are the segments' inflated bytes.
void BM_WalkSegments(benchmark::State& state) {
  const int64_t n = state.range(0);
  const auto stream = FilteredStream(*Sheet(n, 16));
  const size_t line = static_cast<size_t>(4 * n + 1);
  const size_t segment = std::max<size_t>(1, (size_t{1} << 20) / line) * line;
  libdeflate_compressor* c = libdeflate_alloc_compressor(6);
  std::vector<std::vector<uint8_t>> pieces;
  for (size_t at = 0; at < stream.size(); at += segment) {
    const size_t len = std::min(segment, stream.size() - at);
    std::vector<uint8_t> out(libdeflate_deflate_compress_bound(c, len));
    out.resize(libdeflate_deflate_compress(c, stream.data() + at, len, out.data(), out.size()));
    pieces.push_back(std::move(out));
  }
  libdeflate_free_compressor(c);
  raster::png::BlockWalker walker;
  for (auto _ : state) {
    for (const auto& p : pieces) {
      const auto walked = walker.Walk(p.data(), static_cast<int64_t>(p.size()));
      if (!walked) {
        state.SkipWithError("walk failed");
        return;
      }
      benchmark::DoNotOptimize(walked.value().end);
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stream.size()));
  state.counters["segments"] = static_cast<double>(pieces.size());
}
BENCHMARK(BM_WalkSegments)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);

// The whole encoder (filter choice and deflate on the pool) into a sink that
// keeps nothing.
void BM_EncodePNG(benchmark::State& state) {
  const int64_t n = state.range(0);
  const auto sheet = Sheet(n, 16);
  for (auto _ : state) {
    NullSink sink;
    if (!raster::EncodePNG(sink, *sheet)) {
      state.SkipWithError("encode failed");
      return;
    }
    benchmark::DoNotOptimize(sink.bytes);
  }
  state.SetBytesProcessed(state.iterations() * sheet->pixels.Size());
}
BENCHMARK(BM_EncodePNG)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velkori::bench

// The encoder's work ahead reads only the rows that RowsDone has declared
// final. The picture, a few segments of image data, is drawn one row at a
// time, every row below the last declared one holding other bytes until it
// is drawn; after each RowsDone the test waits until the spare threads have
// ended whatever it handed them, so a segment taken one row early is
// compressed with a row that later changes, on every run and under any load.
// The file must be the one that encoding the finished picture at once gives.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "parallel/parallel.h"
#include "raster/raster.h"

namespace velkori::raster {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr int64_t kWidth = 2048;
constexpr int64_t kHeight = 400;

// Row y as drawn: translucent, so that the work ahead starts on row 0, and
// different in every row.
void Draw(StraightImage& img, int64_t y) {
  for (int64_t x = 0; x < kWidth; ++x) {
    img.Set(x, y,
            {static_cast<uint8_t>(x * 3 + y), static_cast<uint8_t>(y * 7),
             static_cast<uint8_t>(x ^ y), static_cast<uint8_t>(128 + (x + y) % 100)});
  }
}

// Returns once every task handed to the spare threads before the call has
// ended. It hands them as many tasks as there can be spare threads, which
// wait for one another: they can all be running at once only when no
// earlier task still holds a thread, and tasks start in the order given.
// False when that did not come about within a minute.
bool SpareThreadsDone() {
  struct Gate {
    std::atomic<int64_t> arrived{0};
    std::atomic<bool> open{false};
  };
  const auto gate = std::make_shared<Gate>();
  const int64_t threads = parallel::Procs();
  for (int64_t i = 0; i < threads; ++i) {
    const bool handed = parallel::Spare([gate] {
      gate->arrived.fetch_add(1);
      gate->arrived.notify_all();
      gate->open.wait(false);
    });
    if (!handed) {
      break;
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (gate->arrived.load() < threads && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  const bool all = gate->arrived.load() == threads;
  gate->open.store(true);
  gate->open.notify_all();
  return all;
}

TEST(PngEncoderAheadRows, ReadsOnlyTheRowsDeclaredFinal) {
  if (parallel::Procs() <= 1) {
    GTEST_SKIP() << "one processor: nothing is compressed ahead";
  }
  auto finished = StraightImage::Make(Rect(0, 0, kWidth, kHeight));
  for (int64_t y = 0; y < kHeight; ++y) {
    Draw(*finished, y);
  }
  VectorSink once;
  ASSERT_TRUE(EncodePNG(once, *finished).ok());

  // Rows not yet drawn hold bytes that no drawn row has.
  auto img = StraightImage::Make(Rect(0, 0, kWidth, kHeight));
  for (int64_t i = 0; i < img->pixels.Size(); ++i) {
    img->pixels[i] = 0xA5;
  }
  PNGEncoder encoder(img);
  for (int64_t y = 0; y < kHeight; ++y) {
    Draw(*img, y);
    encoder.RowsDone(y + 1);
    if (!SpareThreadsDone()) {
      GTEST_SKIP() << "the spare threads did not all run within a minute";
    }
  }
  const int64_t ahead = encoder.SegmentsAhead();
  VectorSink sink;
  ASSERT_TRUE(encoder.Encode(sink).ok());
  EXPECT_TRUE(sink.bytes == once.bytes) << "a segment was compressed from rows not yet final";
  EXPECT_GT(ahead, 1) << "too few segments were compressed ahead to tell";
}

}  // namespace
}  // namespace velkori::raster

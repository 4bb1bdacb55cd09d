// The PNG writer's work ahead handed over to Encode: the segments that the
// spare threads are still compressing when Encode begins are waited for (or,
// when their owner gets no processor, taken over), so the image data comes
// out the same and, when Encode waits, no segment is compressed twice.
#include "raster/png_ahead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <ostream>
#include <vector>

#include "raster/png_chunk_writer.h"
#include "raster/png_ordered.h"
#include "raster/png_segment.h"
#include "raster/raster.h"

namespace velkori::raster {
namespace {

using Bytes = std::vector<uint8_t>;
using InFlight = png::AheadStore::InFlight;

// 256 pixels a row, translucent, smooth enough for
// deflate to be quick and varied enough for every segment to differ.
std::shared_ptr<StraightImage> Picture(int64_t h) {
  auto img = StraightImage::Make(Rect(0, 0, 256, h));
  for (int64_t y = 0; y < h; ++y) {
    for (int64_t x = 0; x < 256; ++x) {
      img->Set(x, y,
               {static_cast<uint8_t>(x), static_cast<uint8_t>(y),
                static_cast<uint8_t>(x ^ (y >> 3)), static_cast<uint8_t>((x + y) | 1)});
    }
  }
  return img;
}

// The IDAT chunks of the image data written through `ahead` (null for none).
Bytes Idat(const png::Layout& layout, png::AheadStore* ahead) {
  VectorSink sink;
  png::IdatWriter idat(sink);
  EXPECT_TRUE(idat.Start().ok());
  EXPECT_TRUE(png::writeSegments(idat, layout, ahead).ok());
  EXPECT_TRUE(idat.Finish().ok());
  return sink.bytes;
}

struct HandOverCase {
  const char* label;
  InFlight mode;
};

void PrintTo(const HandOverCase& c, std::ostream* os) { *os << c.label; }

class PngEncoderAheadHandOver : public ::testing::TestWithParam<HandOverCase> {};

// Encode begins right after the last rows are declared final, as the tool
// does after its last frame, so that segments are in flight most rounds.
TEST_P(PngEncoderAheadHandOver, SameImageDataAndEachSegmentOnce) {
  constexpr int64_t kHeight = 512 * 16 + 5;  // 512 rows a segment: a sixteenth
  const auto img = Picture(kHeight);
  const png::Layout layout = png::layoutFor(*img, 256, kHeight, true);
  ASSERT_EQ(layout.segments, 17);
  const Bytes want = Idat(layout, nullptr);
  for (int round = 0; round < 12; ++round) {
    const auto store = std::make_shared<png::AheadStore>(img, 256, kHeight);
    store->SetInFlight(GetParam().mode);
    for (int64_t rows = 300; rows < kHeight + 300; rows += 300) {
      store->RowsDone(rows);
    }
    store->Close();
    EXPECT_TRUE(Idat(layout, store.get()) == want) << "round " << round;
    if (GetParam().mode == InFlight::kAlways) {
      EXPECT_EQ(store->Compressions(), layout.segments) << "round " << round;
    } else {
      EXPECT_GE(store->Compressions(), layout.segments) << "round " << round;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, PngEncoderAheadHandOver,
    ::testing::Values(HandOverCase{"WaitsForEveryOwner", InFlight::kAlways},
                      HandOverCase{"WaitsWhileTheOwnerRuns", InFlight::kWhileOwnerRuns},
                      HandOverCase{"TakesOverAtOnce", InFlight::kNever}),
    [](const ::testing::TestParamInfo<HandOverCase>& info) { return info.param.label; });

}  // namespace
}  // namespace velkori::raster

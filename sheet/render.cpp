// The pages of a layout in memory, and the loop that renders the frames of
// one page into it.
#include <algorithm>
#include <new>
#include <string>

#include "clone/clone.h"
#include "parallel/parallel.h"
#include "sheet/sheet.h"

namespace velkori::sheet {
namespace {

// Frames in flight at once hold at most about this many bytes: a frame and
// the pictures Rotate makes on the way to it take up to kBytesPerPixel
// bytes a pixel (the fine grid of the supersampled ones, four times the
// frame's pixels, and the passes' pictures).
constexpr int64_t kInFlightBytes = int64_t{16} * 1024 * 1024;
constexpr int64_t kBytesPerPixel = 32;

// How many frames are rendered at once, each on one thread: one for a
// frame whose own rows are worth spreading over the processors, up to two
// per processor for small ones. Only what the frames hold decides it, so
// any number of frames at once leaves the same bytes in the sheet.
int64_t framesAtOnce(const Layout& layout) {
  const int64_t procs = parallel::Procs();
  const double bytes = static_cast<double>(layout.FrameWidth()) *
                       static_cast<double>(layout.FrameHeight()) * kBytesPerPixel;
  if (procs <= 1 || bytes * 2 > static_cast<double>(kInFlightBytes)) {
    return 1;
  }
  return std::clamp<int64_t>(static_cast<int64_t>(static_cast<double>(kInFlightBytes) / bytes), 1,
                             2 * procs);
}

}  // namespace

raster::Result<std::shared_ptr<raster::StraightImage>> MakePage(const Layout& layout,
                                                                int64_t page) {
  std::shared_ptr<raster::StraightImage> sheet =
      raster::StraightImage::TryMake(layout.PageAt(page).Bounds);
  if (!sheet) {
    return raster::Error{raster::ErrorKind::TooLarge,
                         "velkori: sheet too large: " + std::to_string(layout.Frames()) +
                             " frames of " + std::to_string(layout.FrameWidth()) + "x" +
                             std::to_string(layout.FrameHeight())};
  }
  return sheet;
}

raster::Result<Started> StartLayout(int64_t w, int64_t h, int64_t frames,
                                    const LayoutOptions& options) {
  raster::Result<Layout> layout = MakeLayout(w, h, frames, options);
  if (!layout) {
    return layout.error();
  }
  raster::Result<std::shared_ptr<raster::StraightImage>> first = MakePage(layout.value(), 0);
  if (!first) {
    return first.error();
  }
  return Started{layout.value(), std::move(first.value())};
}

// Frames are rendered a group at a time (framesAtOnce), the frames of a
// group on the pool's threads at once, each into its own cell; the encoder
// may start on the rows that a group completes while the next groups are
// rendered.
raster::Result<void> RenderPage(const Layout& layout, int64_t page,
                                const raster::PicturePtr& texture, raster::StraightImage& sheet,
                                raster::PNGEncoder& encoder) {
  const Page p = layout.PageAt(page);
  const transform::RotationOptions rotation = layout.Rotation();
  const int64_t group = framesAtOnce(layout);
  try {
    // Every frame turns the premultiplied texture: converted once here, each
    // Rotate takes it as it is.
    const raster::PicturePtr src = clone::AsShallowRGBA(texture);
    const auto render = [&](int64_t i) {
      const raster::PremulPtr frame = transform::Rotate(src, layout.Angle(i), rotation);
      PlaceFrame(layout, i, *frame, sheet);
    };
    const int64_t end = p.FirstFrame + p.Frames;
    for (int64_t first = p.FirstFrame; first < end; first += group) {
      const int64_t n = std::min(group, end - first);
      if (n == 1) {
        render(first);
      } else {
        parallel::Each(n, [&](int64_t k) { render(first + k); });
      }
      int64_t rows = 0;
      for (int64_t i = first; i < first + n; ++i) {
        rows = std::max(rows, layout.RowsFinalAfter(i));
      }
      if (rows > 0) {
        encoder.RowsDone(rows);
      }
    }
  } catch (const std::bad_alloc&) {
    return raster::OutOfMemoryError();
  }
  return {};
}

}  // namespace velkori::sheet

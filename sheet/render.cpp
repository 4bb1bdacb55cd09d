// The pages of a layout in memory, and the loop that renders the frames of
// one page into it.
#include <algorithm>
#include <atomic>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "clone/clone.h"
#include "parallel/parallel.h"
#include "sheet/pieces.h"
#include "sheet/sheet.h"

namespace velkori::sheet {
namespace {

// How many pieces go to the pool at once. Bands of large frames go many at
// a time, the rows they complete handed to the encoder as they go (the lot
// ends with a wait for its slowest piece). Frames of one band go about
// kLotBytes of them at a time, the rows handed over after each lot, so
// that the encoder gets rows while the next frames are drawn.
constexpr int64_t kLotBytes = int64_t{2} * 1024 * 1024;

int64_t piecesAtOnce(const Layout& layout, int64_t bands) {
  if (bands > 1) {
    return 16 * parallel::Procs();
  }
  const auto most = static_cast<double>(2 * parallel::Procs());
  const double frameBytes =
      static_cast<double>(layout.FrameWidth()) * static_cast<double>(layout.FrameHeight()) * 4;
  const double fit = frameBytes > 0 ? static_cast<double>(kLotBytes) / frameBytes : most;
  return std::max<int64_t>(static_cast<int64_t>(std::min(fit, most)), 1);
}

// Renders the pieces of a lot on the pool's threads. The calling thread,
// between pieces of its own, passes the first piece not yet done to
// `progress`: every piece before it in the lot is done.
template <typename Render, typename Progress>
void renderLot(const std::vector<Piece>& lot, const Render& render, const Progress& progress) {
  const auto n = static_cast<int64_t>(lot.size());
  const auto done = std::make_unique<std::atomic<bool>[]>(static_cast<size_t>(n));
  const std::thread::id caller = std::this_thread::get_id();
  int64_t first = 0;  // the first piece not known to be done
  parallel::Each(n, [&](int64_t k) {
    render(lot[static_cast<size_t>(k)]);
    done[static_cast<size_t>(k)].store(true, std::memory_order_release);
    if (std::this_thread::get_id() != caller) {
      return;
    }
    while (first < n && done[static_cast<size_t>(first)].load(std::memory_order_acquire)) {
      ++first;
    }
    if (first < n) {
      progress(lot[static_cast<size_t>(first)]);
    }
  });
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

// The pieces are rendered a lot at a time on the pool's threads, each band
// of a frame into its part of the cell; the rows of the page that are
// complete go to the encoder during and after each lot, and it compresses
// them while the next pieces are rendered.
raster::Result<void> RenderPage(const Layout& layout, int64_t page,
                                const raster::PicturePtr& texture, raster::StraightImage& sheet,
                                raster::PNGEncoder& encoder) {
  const Page p = layout.PageAt(page);
  if (p.Frames <= 0) {
    return {};
  }
  const transform::RotationOptions rotation = layout.Rotation();
  const int64_t bandRows = BandRows(layout);
  const int64_t bands = Bands(layout, bandRows);
  try {
    // Every frame turns the premultiplied texture: converted once here, each
    // band takes it as it is.
    const raster::PicturePtr src = clone::AsShallowRGBA(texture);
    const auto render = [&](const Piece& q) {
      const Cell cell = layout.CellOf(q.frame);
      const int64_t top = cell.Frame.min.y + q.band * bandRows;
      const int64_t bottom = std::min(cell.Frame.max.y, top + bandRows);
      // Frame row y lands on page row y + shift.
      const int64_t shift = cell.Frame.min.y - cell.FramePoint.y;
      const raster::PremulPtr frame =
          transform::RotateRows(src, layout.Angle(q.frame), rotation, top - shift, bottom - shift);
      PlaceFrameRows(layout, q.frame, *frame, top, bottom, sheet);
    };
    // Hands the encoder the rows complete once the pieces before band
    // `band` of row of cells `row` are done, when they are more than before.
    int64_t told = 0;
    const auto tell = [&](int64_t row, int64_t band) {
      const int64_t rows = RowsComplete(layout, p, bandRows, row, band);
      if (rows > told) {
        encoder.RowsDone(rows);
        told = rows;
      }
    };
    Pieces pieces(p, bands);
    const int64_t atOnce = piecesAtOnce(layout, bands);
    std::vector<Piece> lot;
    while (!pieces.Done()) {
      lot.clear();
      while (!pieces.Done() && static_cast<int64_t>(lot.size()) < atOnce) {
        lot.push_back(pieces.Next());
      }
      const auto n = static_cast<int64_t>(lot.size());
      if (n == 1) {
        render(lot[0]);
      } else if (bands == 1) {
        parallel::Each(n, [&](int64_t k) { render(lot[static_cast<size_t>(k)]); });
      } else {
        renderLot(lot, render,
                  [&](const Piece& q) { tell((q.frame - p.FirstFrame) / p.Columns, q.band); });
      }
      tell(pieces.Row(), pieces.Band());
    }
  } catch (const std::bad_alloc&) {
    return raster::OutOfMemoryError();
  }
  return {};
}

}  // namespace velkori::sheet

// The pages of a layout in memory, and the loop that renders the frames of
// one page into it.
#include <new>
#include <string>

#include "clone/clone.h"
#include "sheet/sheet.h"

namespace velkori::sheet {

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

// One frame exists at a time. The encoder may start on the rows of a
// finished row of cells while the next frames are rendered.
raster::Result<void> RenderPage(const Layout& layout, int64_t page,
                                const raster::PicturePtr& texture, raster::StraightImage& sheet,
                                raster::PNGEncoder& encoder) {
  const Page p = layout.PageAt(page);
  const transform::RotationOptions rotation = layout.Rotation();
  try {
    // Every frame turns the premultiplied texture: converted once here, each
    // Rotate takes it as it is.
    const raster::PicturePtr src = clone::AsShallowRGBA(texture);
    for (int64_t i = p.FirstFrame; i < p.FirstFrame + p.Frames; ++i) {
      const raster::PremulPtr frame = transform::Rotate(src, layout.Angle(i), rotation);
      PlaceFrame(layout, i, *frame, sheet);
      if (const int64_t rows = layout.RowsFinalAfter(i); rows > 0) {
        encoder.RowsDone(rows);
      }
    }
  } catch (const std::bad_alloc&) {
    return raster::OutOfMemoryError();
  }
  return {};
}

}  // namespace velkori::sheet

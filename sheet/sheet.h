// Sheets of a spinning texture: where every frame goes (the layout), and
// the rendering of the frames into the pages of a layout.
//
// Frame i is the texture turned clockwise by i * 360 / frames degrees. A
// layout puts the frames in cells on one or more pages. Each page is
//   width  = p + columns * (fw + 2e + p)
//   height = p + rows    * (fh + 2e + p)
// for frames of fw x fh, padding p and extrusion e; frame j of a page (in
// row-major order) has its fw x fh rectangle at
//   x = p + (j % columns) * (fw + 2e + p) + e,   y = p + (j / columns) * (fh + 2e + p) + e.
// The ring of width e around the rectangle repeats the frame's edge pixels;
// everything else on a page is transparent black. The default layout is the
// strip: one column, no padding, no extrusion, frames as large as the
// texture, one page.
//
// Sizes and coordinates are signed 64-bit. Every failure is a raster::Error
// with a kind; nothing here throws.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "../raster/raster.h"
#include "../transform/transform.h"

namespace velkori::sheet {

// How the frames are laid out. The defaults give the strip.
struct LayoutOptions {
  // Columns chosen so that each page is as square as possible.
  bool Grid = false;
  // Columns per page (at least 1); absent, Grid chooses, or without Grid
  // one column.
  std::optional<int64_t> Columns;
  // The longest side a page may have (at least 1). Frames that do not fit
  // one page go on several. Absent: kGridMaxSide with Grid or Columns, else
  // no limit but PNG's.
  std::optional<int64_t> MaxSide;
  // Every frame as large as the texture's turned bounding box (the largest
  // over the frames), so that no corner is cut.
  bool Whole = false;
  // Transparent pixels between cells and around the border.
  int64_t Padding = 0;
  // Pixels by which each frame's edge is repeated outward.
  int64_t Extrude = 0;

  friend bool operator==(const LayoutOptions&, const LayoutOptions&) = default;
};

// The default --max-side of a grid: the largest texture most GPUs take.
inline constexpr int64_t kGridMaxSide = 16384;

// One page of a layout.
struct Page {
  // (0, 0)-(width, height); for the strip of a negative frame count the
  // rectangle spanned by (0, 0) and (w, h * frames), which holds no frame.
  raster::Rectangle Bounds;
  int64_t Columns = 0;
  int64_t Rows = 0;
  int64_t FirstFrame = 0;  // the global index of its first frame
  int64_t Frames = 0;      // how many frames it holds
};

// Where frame i goes.
struct Cell {
  int64_t Page = 0;
  raster::Rectangle Frame;  // the frame proper, without its extruded ring
  // The point of the turned picture that lies on Frame.min: a whole frame
  // smaller than the common size sits inside its rectangle, its pivot on
  // the rectangle's centre.
  raster::Point FramePoint;
};

class Layout {
 public:
  int64_t Frames() const { return frames_; }
  int64_t FrameWidth() const { return frameW_; }
  int64_t FrameHeight() const { return frameH_; }
  int64_t Padding() const { return options_.Padding; }
  int64_t Extrude() const { return options_.Extrude; }
  const LayoutOptions& Options() const { return options_; }
  int64_t PageCount() const { return pageCount_; }
  Page PageAt(int64_t k) const;

  // The page of frame i, its rectangle and how the turned frame sits in it.
  Cell CellOf(int64_t i) const;
  // Frame i's angle in degrees, i * 360 / frames.
  double Angle(int64_t i) const;
  // How frame i is turned.
  transform::RotationOptions Rotation() const;
  // How many rows of frame i's page are final once frames FirstFrame ... i
  // of it are in place: the bottom of i's row of cells when i ends that row
  // or the page, else 0.
  int64_t RowsFinalAfter(int64_t i) const;

 private:
  friend raster::Result<Layout> MakeLayout(int64_t w, int64_t h, int64_t frames,
                                           const LayoutOptions& options);
  // The columns and rows of a page.
  struct Shape {
    int64_t columns = 0;
    int64_t rows = 0;
  };

  LayoutOptions options_;
  int64_t frames_ = 0;
  int64_t texW_ = 0;
  int64_t texH_ = 0;
  int64_t frameW_ = 0;
  int64_t frameH_ = 0;
  // Every page but the last holds perPage_ frames in the shape full_; the
  // last holds the rest in the shape last_.
  int64_t pageCount_ = 0;
  int64_t perPage_ = 0;
  Shape full_;
  Shape last_;
  bool strip_ = false;
  raster::Rectangle stripBounds_;  // the one page of the strip
};

// The most frames a layout other than the strip takes.
inline constexpr int64_t kMaxLayoutFrames = int64_t{1} << 20;

// The layout of `frames` frames of a w x h texture.
//
// The strip (default options) takes any count, as velkori does: a count of
// 0 gives a page without rows, a negative one a transparent page of
// |frames| * h rows. It fails with TooLarge "velkori: sheet too large: F
// frames of WxH" when h * frames overflows, and with TooLarge "png: invalid
// format: invalid image size: WxH" for a side of 2^32 or more.
//
// Other layouts need 1 ... kMaxLayoutFrames frames. They refuse, each with
// one line:
//   Internal for options out of their range ("velkori: --columns needs a
//   whole number from 1 on, not 0"), for Grid with Columns, and for a frame
//   count out of range;
//   TooLarge when one frame with its padding and extrusion is larger than
//   MaxSide, when Columns columns are wider than MaxSide, or when a page
//   side would reach 2^32 (PNG's limit).
raster::Result<Layout> MakeLayout(int64_t w, int64_t h, int64_t frames,
                                  const LayoutOptions& options = {});

// A transparent page of the layout, or TooLarge "velkori: sheet too large:
// F frames of WxH" (F the layout's frames, WxH its frame size) when its
// bytes cannot be had.
raster::Result<std::shared_ptr<raster::StraightImage>> MakePage(const Layout& layout, int64_t page);

// A layout with its first page made: what a caller makes as soon as a
// texture's header gives its size, so that a sheet that cannot be had is
// refused before any pixel is decoded. Fails as MakeLayout and MakePage do.
struct Started {
  Layout layout;
  std::shared_ptr<raster::StraightImage> first;
};
raster::Result<Started> StartLayout(int64_t w, int64_t h, int64_t frames,
                                    const LayoutOptions& options = {});

// Renders every frame of `page` into `sheet` (made by MakePage), bands of
// rows of several frames at once on the pool's threads, and tells the
// encoder of sheet's rows as they become final.
// The texture is converted to premultiplied alpha once, here. Fails only
// when memory runs out (OutOfMemory).
raster::Result<void> RenderPage(const Layout& layout, int64_t page,
                                const raster::PicturePtr& texture, raster::StraightImage& sheet,
                                raster::PNGEncoder& encoder);

// Copies frame i, as Rotate returned it, into its cell of `sheet`
// (converted to straight alpha), and repeats its edge pixels outward into
// the extruded ring.
void PlaceFrame(const Layout& layout, int64_t i, const raster::PremulImage& frame,
                raster::StraightImage& sheet);

// PlaceFrame for the page rows [top, bottom) of frame i's rectangle only,
// from a frame that holds (at least) the rows landing there, as RotateRows
// gives them; the extruded ring beside those rows, and above or below them
// where they hold the rectangle's first or last row. Placing every band of
// a frame gives the page PlaceFrame gives.
void PlaceFrameRows(const Layout& layout, int64_t i, const raster::PremulImage& frame, int64_t top,
                    int64_t bottom, raster::StraightImage& sheet);

// ---------------------------------------------------------------- files

// The file of page k of a layout named STEM ("wheel_spinning"): STEM.EXT
// for a layout of one page, STEM_K.EXT for every page of several.
std::string PageFileName(const Layout& layout, std::string_view stem, int64_t page,
                         std::string_view ext);

// What a page's JSON names.
struct JSONNames {
  std::string Frame;    // the frames' key before "_NN": the texture's name less extension
  std::string Stem;     // the sheet's file name less ".png" and page number
  std::string App;      // meta.app
  std::string Version;  // meta.version
};

// Unsupported "velkori: NAME is not UTF-8 text, which JSON needs" when a name
// cannot be written as JSON.
raster::Result<void> CheckJSONNames(const JSONNames& names);

// Writes page k's description in the frame-hash format that Phaser and
// PixiJS load: its frames only, each with its rectangle and its "angle" in
// degrees (the shortest decimal that reads back as the same double), and
// "meta" with the page's file name and size; page 0 of several pages lists
// the other pages' JSON files in "related_multi_packs". The bytes depend on
// nothing but the arguments. Fails with CheckJSONNames's error (before
// writing anything) or the sink's.
raster::Result<void> WritePageJSON(raster::Sink& out, const Layout& layout, int64_t page,
                                   const JSONNames& names);

}  // namespace velkori::sheet

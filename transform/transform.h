// Rotation and resampling of pictures.
//
// Every operation reads its argument and returns a new PremulImage owned by
// the caller, except Rotate's whole-turn case, which returns the argument's
// own handle when it already is a PremulImage. None reports a failure; an
// allocation that cannot be made throws std::bad_alloc.
#pragma once

#include <cstdint>
#include <optional>

#include "../raster/raster.h"

namespace velkori::transform {

// A resampling filter: a support radius and a kernel of the signed distance.
// Support <= 0 means nearest-neighbour sampling and no kernel.
struct ResampleFilter {
  double Support = 0;
  double (*Fn)(double) = nullptr;
};

extern const ResampleFilter NearestNeighbor;
extern const ResampleFilter Box;
extern const ResampleFilter Linear;
extern const ResampleFilter Gaussian;
extern const ResampleFilter MitchellNetravali;
extern const ResampleFilter CatmullRom;
extern const ResampleFilter Lanczos;

// img scaled to width x height with filter. A non-positive size or an empty
// source gives the empty picture (0,0)-(0,0). Sources are read from their
// top-left pixel; the result's bounds begin at (0, 0).
std::shared_ptr<raster::PremulImage> Resize(const raster::PicturePtr& img, int64_t width,
                                            int64_t height, ResampleFilter filter);

struct RotationOptions {
  // Size the result to the turned picture's bounding box, turning about the
  // source's centre (Pivot is then ignored).
  bool ResizeBounds = false;
  // The point to turn about, in source pixels; (w / 2, h / 2) when absent.
  std::optional<raster::Point> Pivot;
};

// img turned clockwise on screen by angle degrees about the pivot, by inverse
// mapping; angles that do not round to a multiple of 90 are rendered 2x finer
// and shrunk with Linear.
raster::PremulPtr Rotate(const raster::PicturePtr& img, double angle,
                         const std::optional<RotationOptions>& options = std::nullopt);

// Rows [y0, y1) of what Rotate(img, angle, options) returns, clipped to its
// height, with the same bytes: a picture whose bounds hold those rows and
// Rotate's columns, and may hold more (the argument's conversion itself for
// a whole turn, the whole result for pictures too small to shrink row by
// row). Rendering a picture a band of rows at a time keeps only the band's
// work in memory, and lets the bands of several pictures run at once.
raster::PremulPtr RotateRows(const raster::PicturePtr& img, double angle,
                             const std::optional<RotationOptions>& options, int64_t y0, int64_t y1);

}  // namespace velkori::transform

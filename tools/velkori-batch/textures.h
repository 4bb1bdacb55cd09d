// Internal header of velkori-batch: the textures a batch turns into sheets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "raster/raster.h"
#include "tools/velkori-batch/layout_batch.h"

namespace velkori::batch {

struct Texture {
  std::string path;   // as velkori is given it
  std::string sheet;  // where velkori writes the sheet
  int64_t work = 0;   // pixels from the PNG header, or the file's bytes when it has none
  LayoutRun layout;   // with a layout: the worker that runs instead of velkori, and its files
};

struct PathFailure {
  std::string path;
  raster::Error error;
};

struct Found {
  std::vector<Texture> textures;  // largest work first, then by path
  int64_t skipped = 0;            // textures whose sheet is newer
  std::vector<PathFailure> failures;
};

// The textures that PATHS name: a file is taken as it is, a folder gives
// its *.png files less the *_spinning.png sheets (and, with RECURSE, those
// of every subfolder, not following links to folders). A texture whose
// sheet is not empty and newer than the texture is skipped unless FORCE.
// A texture named twice, or two textures with one sheet, run once.
// With a LAYOUT, each texture runs in the layout worker, its sheets are
// found up to date by layoutUpToDate, and pages (X_spinning_K.png) are
// left out of folders as sheets are.
Found findTextures(const std::vector<std::string>& paths, bool recurse, bool force,
                   const LayoutSetup& layout = {});

// velkori's sheet for TEXTURE: the path less its extension (from the last
// "." after the last "/"), followed by "_spinning.png".
std::string sheetPathFor(std::string_view texture);

}  // namespace velkori::batch

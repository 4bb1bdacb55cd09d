// Internal header of velkori-batch: the textures a batch turns into sheets.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "raster/raster.h"
#include "tools/velkori-batch/layout_batch.h"
#include "tools/velkori-batch/naming.h"

namespace velkori::batch {

struct Texture {
  std::string path;   // as named on the command line or found in a folder
  std::string sheet;  // where its sheet goes
  int64_t work = 0;   // pixels x frames from the PNG header, or the file's bytes without one
  dev_t dev = 0;      // the texture file, which its sheet must never be
  ino_t ino = 0;
  LayoutRun layout;  // with a layout: the worker that runs instead of velkori, and its files
};

struct PathFailure {
  std::string path;
  std::string line;
};

struct Found {
  std::vector<Texture> textures;        // largest work first, then by path
  int64_t upToDate = 0;                 // textures whose sheet is whole and newer
  int64_t sheetsLeftOut = 0;            // X_spinning.png files beside X.png, or of a texture named
  std::vector<PathFailure> failures;    // paths that cannot be taken, in command-line order
  std::vector<std::string> empty;       // folders named without a single texture
  std::set<std::string> outputFolders;  // every folder a sheet of the batch lies in
};

struct FindOptions {
  bool recurse = false;  // into the subfolders of folders
  bool force = false;    // redo sheets that are up to date
  int64_t frames = 16;   // of every sheet
  OutputNaming naming;
  LayoutSetup layout;  // the layout options; none: velkori's strip
};

// The textures that PATHS name. A file is taken whatever its name; a
// folder gives its files ending in .png in any case (and, with RECURSE,
// those of every subfolder, not following links to folders). One rule
// for both: a file X_spinning.png is a sheet, not a texture, when X.png
// (in any case) lies beside it or its path is the sheet of another texture
// taken. Anything but a regular file or a folder on the command line is
// refused (never opened in a way that could wait). A texture taken twice
// runs once; a second, different texture with the same sheet is refused.
// A sheet is up to date when it is newer than its texture, is a whole PNG
// (IEND last) and its header gives the texture's width and FRAMES times
// its height; it is then left alone unless FORCE. With a layout, pages
// X_spinning_K.png count as sheets as X_spinning.png does, and a texture's
// files are up to date by layoutUpToDate.
Found findTextures(const std::vector<std::string>& paths, const FindOptions& options);

}  // namespace velkori::batch

// Internal header of velkori-batch: rendering one texture into a layout,
// the work of the batch's layout worker (velkori-batch --layout-worker),
// a child process that runs on its share of the processors as velkori does.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "raster/raster.h"
#include "sheet/sheet.h"
#include "tools/velkori-batch/layout_options.h"

namespace velkori::batch {

struct LayoutJob {
  std::string texture;  // the PNG to read, as failure lines name it
  int64_t frames = 16;
  LayoutRequest request;
  std::string frameName;  // the frames' names in the JSON: the texture's name less extension
  std::string sheetStem;  // the pages' file name less ".png", as the JSON names them
  std::string outStem;    // the files written: OUTSTEM.png or OUTSTEM_K.png, and .json
  std::string shownStem;  // the same in failure lines: where the files end up
};

// The layout of the job's sheets for a texture of w x h.
raster::Result<sheet::Layout> jobLayout(const LayoutJob& job, int64_t w, int64_t h);

// Decodes the texture, then renders, encodes and writes one page at a time
// (the JSON after its page): a page is freed before the next is made. The
// texture's header alone decides the layout, so a layout that cannot be
// had is refused before its pixels are decoded. Failures: velkori's lines
// for the texture and for memory, the layout's refusals, "open PATH:
// reason" and "write PATH: reason" with PATH from shownStem.
raster::Result<void> runLayoutJob(const LayoutJob& job);

// The first argument of a worker's command line.
inline constexpr std::string_view kLayoutWorker = "--layout-worker";

// The worker's command line after the program: kLayoutWorker, the layout
// words, -f FRAMES, --names FRAME SHEET, --, TEXTURE OUTSTEM SHOWNSTEM.
std::vector<std::string> workerArgs(const LayoutJob& job);

// The worker's command line read back (argv[1] is kLayoutWorker).
raster::Result<LayoutJob> parseWorkerArgs(int argc, const char* const* argv);

// The worker process: runs the job of its command line and prints, on
// failure, one line on standard output; the exit status (0, or 1).
int layoutWorkerMain(int argc, const char* const* argv);

}  // namespace velkori::batch

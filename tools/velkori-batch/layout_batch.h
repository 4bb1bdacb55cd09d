// Internal header of velkori-batch: how the batch runs a texture whose
// sheets are laid out for game engines: by its own layout worker, into the
// files the layout names, up to date by the headers and JSON found there.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tools/velkori-batch/layout_options.h"

namespace velkori::batch {

struct LayoutSetup {
  LayoutRequest request;
  int64_t frames = 16;
  std::string self;  // this program, which runs as the layout worker

  bool any() const { return request.any(); }
};

// A layout job of the batch: the worker's command line (program first) and
// the files it writes.
struct LayoutRun {
  std::vector<std::string> command;
  std::vector<std::string> outputs;
};

// The run for TEXTURE, whose velkori sheet would be SHEET. The layout comes
// from the texture's PNG header; without a header, or for a layout the
// texture cannot have, the outputs are empty and the worker reports why.
LayoutRun layoutRunFor(const LayoutSetup& setup, const std::string& texture,
                       const std::string& sheet);

// Whether every file of the layout is there and current: newer than the
// texture (TEXTURE_STAT), each page a whole PNG (IEND last) whose header
// gives the page's size, each JSON the very text it would be written with.
bool layoutUpToDate(const LayoutSetup& setup, const std::string& texture,
                    const struct stat& textureStat, const std::string& sheet);

}  // namespace velkori::batch

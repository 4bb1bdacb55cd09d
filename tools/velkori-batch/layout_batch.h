// Internal header of velkori-batch: how the batch runs a texture whose
// sheets are laid out for game engines: by its own layout worker, into
// temporaries put in place once the worker succeeded, and up to date by the
// headers and JSON found where the files go.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/velkori-batch/headers.h"
#include "tools/velkori-batch/layout_job.h"
#include "tools/velkori-batch/layout_options.h"

namespace velkori::batch {

struct LayoutSetup {
  LayoutRequest request;
  int64_t frames = 16;
  std::string self;  // this program, which runs as the layout worker

  bool any() const { return request.any(); }
};

// One texture's layout job as the batch sees it.
struct LayoutRun {
  std::string self;  // the worker's program; empty: no layout, velkori runs
  LayoutJob job;     // all but outStem, which names the temporaries
  // Every file of the layout, page by page (its PNG, then its JSON): the
  // suffix after the texture's stem, and where it goes. Empty when the
  // header gives no layout: the worker then says why and writes nothing.
  std::vector<std::string> suffixes;
  std::vector<std::string> outputs;
};

// The run for the texture at PATH (with FACTS read from it) whose outputs
// are named by OUTPUT(suffix).
LayoutRun layoutRunFor(const LayoutSetup& setup, const std::string& path, const PngFacts& facts,
                       const std::function<std::string(std::string_view)>& output);

// Whether every file of RUN is there and current: newer than the texture,
// each page a whole PNG (IEND last) whose header gives the page's size,
// each JSON the very text it would be written with.
bool layoutUpToDate(const LayoutRun& run, const PngFacts& texture);

// The worker's command line, program first, writing to the temporaries
// whose names begin with TEMP_STEM (the stem they share, "_spinning" and the
// page's suffix follow).
std::vector<std::string> layoutCommand(const LayoutRun& run, const std::string& tempStem);

}  // namespace velkori::batch

// Internal header of velkori-batch: running the children of one batch.
#pragma once

#include <string>

#include "tools/velkori-batch/options.h"
#include "tools/velkori-batch/textures.h"

namespace velkori::batch {

// Runs VELKORI once per texture of FOUND, at most OPTIONS.jobs at once on
// disjoint shares of the batch's processors, largest first; reports as it
// goes and returns the exit status: 0 when everything succeeded, 1 when
// anything failed, 128 + N when signal N (SIGINT, SIGTERM, SIGHUP) stopped
// it, after the running children were ended. A sheet is replaced only by a
// child that succeeded; stale temporaries in the sheets' folders go first.
int runBatch(const Options& options, const Found& found, const std::string& velkori);

}  // namespace velkori::batch

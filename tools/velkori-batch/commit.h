// Internal header of velkori-batch: putting a finished output in place.
#pragma once

#include <string>

#include "raster/raster.h"

namespace velkori::batch {

// Puts the finished file TEMP (a temporary in FINAL's folder) in the place
// of FINAL in one step: whoever opens FINAL gets the old file or the new one
// whole, never a part. The new file keeps the old one's permission bits and,
// where allowed, its owner and group. Whatever FINAL was (a link, a FIFO) is
// replaced, not written through. On failure (the "rename FINAL: reason" of
// the system) FINAL is as it was and TEMP is still there.
raster::Result<void> commitOutput(const std::string& temp, const std::string& final);

}  // namespace velkori::batch

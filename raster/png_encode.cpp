#include "raster/raster.h"

namespace velkori::raster {

Result<void> FileSink::Write(const uint8_t*, int64_t) { return {}; }
Result<void> EncodePNG(Sink&, const StraightImage&) { return Error{"not built yet"}; }

}  // namespace velkori::raster

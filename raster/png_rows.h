// The PNG encoder's per-row filtering, for the encoder itself, its tests and
// the benchmarks. Not part of the package's interface.
#pragma once

#include <cstdint>

namespace velkori::raster::png {

// Chooses the filter of one row of n bytes (bpp bytes per pixel) given the
// row above it (zeros above the top row): Up first, then Paeth, None, Sub
// and Average, each replacing the choice only with a strictly smaller sum of
// filtered bytes taken as signed magnitudes. Writes the filter type to out[0]
// and the filtered row to out[1 .. n]; returns the filter type.
uint8_t FilterRow(const uint8_t* row, const uint8_t* above, int64_t n, int bpp, uint8_t* out);

}  // namespace velkori::raster::png

// Internal to the raster package: the PNG writer's row filter (the choice of
// filter for a row and the filtered bytes), for the encoder, its tests and
// the benchmarks.
#pragma once

#include <cstdint>

namespace velkori::raster::png {

// Chooses the filter of one row of n bytes (bpp bytes per pixel) given the
// row above it (zeros above the top row): Up first, then Paeth, None, Sub
// and Average, each replacing the choice only with a strictly smaller sum of
// filtered bytes taken as signed magnitudes. Writes the filter type to out[0]
// and the filtered row to out[1 .. n]; returns the filter type. Sixteen bytes
// at a time where the processor has SSE2 and vector code is built.
uint8_t filterRow(const uint8_t* row, const uint8_t* above, int64_t n, int bpp, uint8_t* out);

// The same with the plain code alone, built everywhere: the bytes that
// filterRow must equal.
uint8_t filterRowPlain(const uint8_t* row, const uint8_t* above, int64_t n, int bpp, uint8_t* out);

}  // namespace velkori::raster::png

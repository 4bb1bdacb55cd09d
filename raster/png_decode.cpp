#include "raster/raster.h"

namespace velkori::raster {

Result<PicturePtr> DecodePNG(Source&, std::string_view) {
  return Error{"png: unsupported feature: decoder not built yet"};
}
Result<PicturePtr> DecodePNGFile(int, std::string_view) {
  return Error{"png: unsupported feature: decoder not built yet"};
}
Result<PicturePtr> DecodePNGBytes(std::span<const uint8_t>) {
  return Error{"png: unsupported feature: decoder not built yet"};
}

}  // namespace velkori::raster

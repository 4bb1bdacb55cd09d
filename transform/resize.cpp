#include "transform/transform.h"
namespace velkori::transform {
std::shared_ptr<raster::PremulImage> Resize(const raster::PicturePtr&, int64_t, int64_t, ResampleFilter) {
  return raster::PremulImage::Make({});
}
}  // namespace velkori::transform

#include "transform/transform.h"
#include "clone/clone.h"
namespace velkori::transform {
raster::PremulPtr Rotate(const raster::PicturePtr& img, double, const std::optional<RotationOptions>&) {
  return clone::AsShallowRGBA(img);
}
}  // namespace velkori::transform

#include "transform/transform.h"
namespace velkori::transform {
const ResampleFilter NearestNeighbor{0, nullptr};
const ResampleFilter Box{0.5, nullptr};
const ResampleFilter Linear{1, nullptr};
const ResampleFilter Gaussian{1, nullptr};
const ResampleFilter MitchellNetravali{2, nullptr};
const ResampleFilter CatmullRom{2, nullptr};
const ResampleFilter Lanczos{3, nullptr};
}  // namespace velkori::transform

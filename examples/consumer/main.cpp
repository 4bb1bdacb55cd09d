// Resizes a small picture with two of the seven filters and gives it a
// quarter turn, with the installed velkori libraries.
#include <velkori/transform/transform.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace vr = velkori::raster;
namespace vt = velkori::transform;

static std::string size(const vr::Picture& p) {
  return std::to_string(p.bounds.Width()) + "x" + std::to_string(p.bounds.Height());
}

int main() {
  // 4 x 2 opaque pixels: red on the left half, blue on the right.
  auto pic = vr::PremulImage::Make(vr::Rect(0, 0, 4, 2));
  for (int64_t y = 0; y < 2; ++y) {
    for (int64_t x = 0; x < 4; ++x) {
      pic->Set(x, y, x < 2 ? vr::Color{255, 0, 0, 255} : vr::Color{0, 0, 255, 255});
    }
  }
  auto sharp = vt::Resize(pic, 16, 8, vt::Lanczos);
  auto soft = vt::Resize(pic, 16, 8, vt::Linear);

  // Clockwise on screen and sized to the turned picture: the left half goes up.
  vt::RotationOptions options;
  options.ResizeBounds = true;
  auto turned = vt::Rotate(sharp, 90, options);

  const vr::Color top = turned->At(4, 1);
  const vr::Color bottom = turned->At(4, 14);
  const bool redAboveBlue = top[0] > top[2] && bottom[2] > bottom[0];
  std::printf("Lanczos %s, Linear %s, a quarter turn %s, %s\n", size(*sharp).c_str(),
              size(*soft).c_str(), size(*turned).c_str(),
              redAboveBlue ? "red above blue" : "NOT red above blue");
  return redAboveBlue && size(*turned) == "8x16" ? 0 : 1;
}

// Cuts a rectangle out of an 8-bit RGBA PNG with the project's decoder, for
// scripts/check-engine, which compares it with what a game engine draws:
//
//   frame_rgba SHEET.png              prints "WIDTH HEIGHT"
//   frame_rgba SHEET.png X Y W H      writes the W x H pixels at (X, Y) to
//                                     standard output: R, G, B, A bytes,
//                                     straight alpha, top row first
//
// Exit status 1 with a line on standard error for a file it cannot decode,
// a picture that is not 8-bit RGBA, or a rectangle outside the picture.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

#include "raster/raster.h"

namespace vr = velkori::raster;

namespace {

int fail(std::string_view text) {
  std::fprintf(stderr, "frame_rgba: %.*s\n", static_cast<int>(text.size()), text.data());
  return 1;
}

std::optional<int64_t> number(std::string_view s) {
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Below 2^31, so that a corner (X + W) cannot overflow.
  if (ec != std::errc() || end != s.data() + s.size() || v < 0 || v > INT32_MAX) {
    return std::nullopt;
  }
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 6) {
    return fail("usage: frame_rgba SHEET.png [X Y W H]");
  }
  auto decoded = vr::DecodePNGFile(argv[1]);
  if (!decoded) {
    return fail(decoded.error().text);
  }
  const vr::Picture& pic = *decoded.value();
  if (pic.model != vr::Model::Straight) {
    return fail("not an 8-bit RGBA picture");
  }
  if (argc == 2) {
    std::printf("%lld %lld\n", static_cast<long long>(pic.bounds.Width()),
                static_cast<long long>(pic.bounds.Height()));
    return 0;
  }
  std::optional<int64_t> v[4];
  for (int i = 0; i < 4; ++i) {
    v[i] = number(argv[2 + i]);
    if (!v[i]) {
      return fail("X Y W H must be whole numbers");
    }
  }
  const vr::Rectangle r = vr::Rect(*v[0], *v[1], *v[0] + *v[2], *v[1] + *v[3]);
  if (r.Empty() || r.Intersect(pic.bounds) != r) {
    return fail("the rectangle is not inside the picture");
  }
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(r.Width() * r.Height() * 4));
  for (int64_t y = r.min.y; y < r.max.y; ++y) {
    const uint8_t* row = pic.pixels.Data() + pic.Offset(r.min.x, y);
    out.insert(out.end(), row, row + r.Width() * 4);
  }
  return std::fwrite(out.data(), 1, out.size(), stdout) == out.size() && std::fflush(stdout) == 0
             ? 0
             : fail("cannot write the pixels");
}

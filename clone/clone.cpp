#include "clone/clone.h"

#include <cstring>

namespace velkori::clone {

using raster::Model;
using raster::Picture;

namespace {

// The premultiplied byte of one colour channel, from 16-bit straight values.
inline uint8_t Premul16(uint32_t c, uint32_t a) {
  return static_cast<uint8_t>((c * a / 65535u) >> 8);
}

inline uint32_t Wide(uint8_t v) { return v * 257u; }
inline uint32_t Big16(const uint8_t* p) { return (uint32_t{p[0]} << 8) | p[1]; }

inline void Store(uint8_t* d, uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
  d[0] = Premul16(r, a);
  d[1] = Premul16(g, a);
  d[2] = Premul16(b, a);
  d[3] = static_cast<uint8_t>(a >> 8);
}

// Calls px(dst, src) for every pixel, row by row.
template <class F>
void ForEachPixel(const Picture& img, raster::PremulImage& out, F px) {
  const int64_t w = img.bounds.Width();
  const int64_t h = img.bounds.Height();
  const int bpp = raster::BytesPerPixel(img.model);
  for (int64_t y = 0; y < h; ++y) {
    const uint8_t* s = img.pixels.Data() + y * img.stride;
    uint8_t* d = out.pixels.Data() + y * out.stride;
    for (int64_t x = 0; x < w; ++x, s += bpp, d += 4) {
      px(d, s);
    }
  }
}

}  // namespace

std::shared_ptr<raster::PremulImage> AsRGBA(const Picture& img) {
  if (img.bounds.Empty()) {
    return raster::PremulImage::Make(img.bounds);
  }
  // Every byte is written below.
  auto out = raster::PremulImage::MakeForOverwrite(img.bounds);
  switch (img.model) {
    case Model::Premul:
      ForEachPixel(img, *out, [](uint8_t* d, const uint8_t* s) { std::memcpy(d, s, 4); });
      break;
    case Model::Straight:
      ForEachPixel(img, *out, [](uint8_t* d, const uint8_t* s) {
        Store(d, Wide(s[0]), Wide(s[1]), Wide(s[2]), Wide(s[3]));
      });
      break;
    case Model::Gray:
      ForEachPixel(img, *out, [](uint8_t* d, const uint8_t* s) {
        const uint32_t v = Wide(s[0]);
        Store(d, v, v, v, 65535);
      });
      break;
    case Model::Gray16:
      ForEachPixel(img, *out, [](uint8_t* d, const uint8_t* s) {
        const uint32_t v = Big16(s);
        Store(d, v, v, v, 65535);
      });
      break;
    case Model::GrayAlpha:
      ForEachPixel(img, *out, [](uint8_t* d, const uint8_t* s) {
        const uint32_t v = Wide(s[0]);
        Store(d, v, v, v, Wide(s[1]));
      });
      break;
    case Model::GrayAlpha16:
      ForEachPixel(img, *out, [](uint8_t* d, const uint8_t* s) {
        const uint32_t v = Big16(s);
        Store(d, v, v, v, Big16(s + 2));
      });
      break;
    case Model::RGB16:
      ForEachPixel(img, *out, [](uint8_t* d, const uint8_t* s) {
        Store(d, Big16(s), Big16(s + 2), Big16(s + 4), 65535);
      });
      break;
    case Model::RGBA16:
      ForEachPixel(img, *out, [](uint8_t* d, const uint8_t* s) {
        Store(d, Big16(s), Big16(s + 2), Big16(s + 4), Big16(s + 6));
      });
      break;
    case Model::Paletted: {
      // Every index converts the same way: premultiply the 256 entries once.
      // Indices past the palette read as opaque black.
      uint8_t table[256][4];
      for (int i = 0; i < 256; ++i) {
        if (static_cast<size_t>(i) < img.palette.size()) {
          const auto& c = img.palette[i];
          Store(table[i], Wide(c[0]), Wide(c[1]), Wide(c[2]), Wide(c[3]));
        } else {
          Store(table[i], 0, 0, 0, 65535);
        }
      }
      ForEachPixel(img, *out,
                   [&table](uint8_t* d, const uint8_t* s) { std::memcpy(d, table[s[0]], 4); });
      break;
    }
  }
  return out;
}

raster::PremulPtr AsShallowRGBA(const raster::PicturePtr& img) {
  if (img->model == Model::Premul) {
    return std::static_pointer_cast<const raster::PremulImage>(img);
  }
  return AsRGBA(*img);
}

}  // namespace velkori::clone

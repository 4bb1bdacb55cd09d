// The decoded picture: the colour model a PNG becomes, the picture and its
// row scratch, and the conversion of each unfiltered row into pixel bytes.
#include <cstring>

#include "raster/png_decoder.h"

namespace velkori::raster::png {
namespace {

// The sample of `depth` bits (1, 2 or 4) at index i of a packed row.
inline uint8_t packedSample(const uint8_t* row, int64_t i, int depth) {
  const int64_t bit = i * depth;
  const int shift = 8 - depth - static_cast<int>(bit & 7);
  return static_cast<uint8_t>((row[bit >> 3] >> shift) & ((1 << depth) - 1));
}

}  // namespace

void Decoder::chooseLayout() {
  const bool key = haveTRNS_;
  switch (colorType_) {
    case kGray:
      if (depth_ == 16) {
        model_ = key ? Model::RGBA16 : Model::Gray16;
        layout_ = key ? Layout::kGray16Key : Layout::kCopy;
      } else {
        model_ = key ? Model::Straight : Model::Gray;
        layout_ = key ? Layout::kGrayKey : depth_ == 8 ? Layout::kCopy : Layout::kPacked;
      }
      break;
    case kTruecolor:
      if (depth_ == 16) {
        model_ = key ? Model::RGBA16 : Model::RGB16;
        layout_ = key ? Layout::kRGB16Key : Layout::kCopy;
      } else {
        model_ = key ? Model::Straight : Model::Premul;
        layout_ = key ? Layout::kRGBKey : Layout::kRGB;
      }
      break;
    case kIndexed:
      model_ = Model::Paletted;
      layout_ = depth_ == 8 ? Layout::kCopy : Layout::kPacked;
      break;
    case kGrayAlpha:
      model_ = depth_ == 16 ? Model::GrayAlpha16 : Model::GrayAlpha;
      layout_ = Layout::kCopy;
      break;
    default:
      model_ = depth_ == 16 ? Model::RGBA16 : Model::Straight;
      layout_ = Layout::kCopy;
      break;
  }
  outBpp_ = BytesPerPixel(model_);
}

// The picture and two rows of scratch as long as the longest row of any pass,
// which is the longest row of the image; all zero-filled by calloc, so that
// what is never written costs no memory. Made before any image data is
// inflated: when they cannot be had, nothing more is read.
Result<void> Decoder::makePicture() {
  const int64_t maxRowBits = width_ * bitsPerPixel_;
  const int64_t maxRowBytes = maxRowBits / 8 + (maxRowBits % 8 != 0 ? 1 : 0);
  auto made = MakePicture(model_, Rect(0, 0, width_, height_));
  if (!made.ok()) {
    return made.error();
  }
  picture_ = std::move(made.value());
  if (model_ == Model::Paletted) {
    picture_->palette = palette_;
  }
  cur_ = Pixels::Zeroed(maxRowBytes);
  prev_ = Pixels::Zeroed(maxRowBytes);
  if (cur_.Data() == nullptr || prev_.Data() == nullptr) {
    picture_.reset();
    return Error{ErrorKind::TooLarge, "velkori: picture too large: " + std::to_string(width_) +
                                          "x" + std::to_string(height_)};
  }
  return {};
}

// The layouts of grey samples: packed, or with a colour key.
void Decoder::convertGrayRow(const uint8_t* row, int64_t count, uint8_t* dst, int64_t step) const {
  switch (layout_) {
    case Layout::kPacked: {
      // Grey is scaled to 8 bits (x255, x85, x17); palette indices are not.
      const int scale = colorType_ == kIndexed ? 1 : 255 / ((1 << depth_) - 1);
      for (int64_t i = 0; i < count; ++i, dst += step) {
        dst[0] = static_cast<uint8_t>(packedSample(row, i, depth_) * scale);
      }
      break;
    }
    case Layout::kGrayKey: {
      // The key is the low byte of the tRNS value, scaled like the samples
      // in 8-bit arithmetic.
      const int scale = 255 / ((1 << depth_) - 1);
      const auto keyGray = static_cast<uint8_t>(key_[1] * scale);
      for (int64_t i = 0; i < count; ++i, dst += step) {
        const auto v =
            static_cast<uint8_t>((depth_ == 8 ? row[i] : packedSample(row, i, depth_)) * scale);
        dst[0] = dst[1] = dst[2] = v;
        dst[3] = v == keyGray ? 0 : 255;
      }
      break;
    }
    case Layout::kGray16Key:
      for (int64_t i = 0; i < count; ++i, dst += step, row += 2) {
        const uint8_t a = row[0] == key_[0] && row[1] == key_[1] ? 0 : 255;
        dst[0] = dst[2] = dst[4] = row[0];
        dst[1] = dst[3] = dst[5] = row[1];
        dst[6] = dst[7] = a;
      }
      break;
    default:
      break;
  }
}

void Decoder::convertRow(const uint8_t* row, int64_t count, uint8_t* dst, int64_t step) const {
  switch (layout_) {
    case Layout::kCopy: {
      const int64_t bpp = outBpp_;
      if (step == bpp) {
        std::memcpy(dst, row, static_cast<size_t>(count * bpp));
      } else {
        for (int64_t i = 0; i < count; ++i, dst += step, row += bpp) {
          std::memcpy(dst, row, static_cast<size_t>(bpp));
        }
      }
      break;
    }
    case Layout::kPacked:
    case Layout::kGrayKey:
    case Layout::kGray16Key:
      convertGrayRow(row, count, dst, step);
      break;
    case Layout::kRGB:
      for (int64_t i = 0; i < count; ++i, dst += step, row += 3) {
        dst[0] = row[0];
        dst[1] = row[1];
        dst[2] = row[2];
        dst[3] = 255;
      }
      break;
    case Layout::kRGBKey:
      for (int64_t i = 0; i < count; ++i, dst += step, row += 3) {
        dst[0] = row[0];
        dst[1] = row[1];
        dst[2] = row[2];
        dst[3] = row[0] == key_[1] && row[1] == key_[3] && row[2] == key_[5] ? 0 : 255;
      }
      break;
    case Layout::kRGB16Key:
      for (int64_t i = 0; i < count; ++i, dst += step, row += 6) {
        std::memcpy(dst, row, 6);
        const uint8_t a = std::memcmp(row, key_, 6) == 0 ? 0 : 255;
        dst[6] = dst[7] = a;
      }
      break;
  }
}

}  // namespace velkori::raster::png

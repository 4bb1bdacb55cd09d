#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <ostream>

#include "parallel/parallel.h"
#include "raster/pages.h"
#include "raster/raster.h"
#include "raster/text.h"

namespace velkori::raster {

std::string ErrnoText(int err) {
  const char* desc = strerrordesc_np(err);
  if (desc == nullptr) {
    return "errno " + std::to_string(err);
  }
  return lowerAscii(desc);
}

Error OsError(std::string_view op, std::string_view path, int err) {
  std::string text;
  text.reserve(op.size() + path.size() + 40);
  text.append(op).append(" ").append(path).append(": ").append(ErrnoText(err));
  return Error{ErrorKind::System, std::move(text), err};
}

Error OutOfMemoryError() { return Error{ErrorKind::OutOfMemory, std::string(kOutOfMemoryText)}; }

std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.text; }

Rectangle Rectangle::Intersect(const Rectangle& o) const {
  Rectangle r = *this;
  r.min.x = std::max(r.min.x, o.min.x);
  r.min.y = std::max(r.min.y, o.min.y);
  r.max.x = std::min(r.max.x, o.max.x);
  r.max.y = std::min(r.max.y, o.max.y);
  return r;
}

Rectangle Rect(int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
  return Rectangle{{std::min(x0, x1), std::min(y0, y1)}, {std::max(x0, x1), std::max(y0, y1)}};
}

namespace {

// Freed blocks of at least kKeepMin bytes, kept for ForOverwrite: at most
// kKeepBlocks of them and kKeepBytes in all. A block given back to the
// system would cost fresh, zeroed pages the next time. A block serves any
// request of at least half its size: frames turned by different angles
// differ a little in size, and each would otherwise miss the blocks that
// the one before left.
constexpr int64_t kKeepMin = int64_t{1} << 20;
constexpr int64_t kKeepBytes = int64_t{256} << 20;
constexpr size_t kKeepBlocks = 8;

// A block and its size.
struct Block {
  uint8_t* p = nullptr;
  int64_t size = 0;
};

class Kept {
 public:
  // The smallest kept block of n to 2n bytes, or a null block.
  Block Take(int64_t n) {
    const std::lock_guard<std::mutex> lock(mu_);
    size_t best = count_;
    for (size_t i = 0; i < count_; ++i) {
      const int64_t size = blocks_[i].size;
      if (size >= n && size / 2 <= n && (best == count_ || size < blocks_[best].size)) {
        best = i;
      }
    }
    if (best == count_) {
      return {};
    }
    const Block b = blocks_[best];
    bytes_ -= b.size;
    blocks_[best] = blocks_[--count_];
    return b;
  }

  // Keeps p (n bytes) when there is room, else frees it.
  void Give(uint8_t* p, int64_t n) {
    {
      const std::lock_guard<std::mutex> lock(mu_);
      if (count_ < kKeepBlocks && bytes_ + n <= kKeepBytes) {
        blocks_[count_++] = {p, n};
        bytes_ += n;
        return;
      }
    }
    std::free(p);
  }

  // Frees every kept block: before an allocation is given up for lack of
  // memory.
  void Release() {
    const std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = 0; i < count_; ++i) {
      std::free(blocks_[i].p);
    }
    count_ = 0;
    bytes_ = 0;
  }

 private:
  std::mutex mu_;
  Block blocks_[kKeepBlocks];
  size_t count_ = 0;
  int64_t bytes_ = 0;
};

// Never destroyed, so that pictures freed while statics are torn down still
// find it.
Kept& kept() {
  static Kept* const instance = new Kept;
  return *instance;
}

}  // namespace

void Pixels::Free::operator()(uint8_t* p) const {
  if (size >= kKeepMin) {
    kept().Give(p, size);
    return;
  }
  std::free(p);
}

Pixels Pixels::Zeroed(int64_t n) {
  Pixels p;
  p.size_ = n;
  if (n > 0) {
    // calloc hands out fresh zero pages for large blocks without touching them.
    auto* data = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(n), 1));
    if (data == nullptr && n >= kKeepMin) {
      kept().Release();
      data = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(n), 1));
    }
    p.data_ = std::unique_ptr<uint8_t, Free>(data, Free{n});
  }
  return p;
}

Pixels Pixels::ForOverwrite(int64_t n) {
  Pixels p;
  p.size_ = n;
  if (n > 0) {
    Block b = n >= kKeepMin ? kept().Take(n) : Block{};
    if (b.p == nullptr) {
      b = {static_cast<uint8_t*>(std::malloc(static_cast<size_t>(n))), n};
    }
    if (b.p == nullptr && n >= kKeepMin) {
      kept().Release();
      b.p = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(n)));
    }
    p.data_ = std::unique_ptr<uint8_t, Free>(b.p, Free{b.size});
  }
  return p;
}

// Blocks below kSmallDiscard bytes are discarded in one call; larger ones
// in up to kDiscardShares calls at once.
constexpr int64_t kSmallDiscard = int64_t{512} * 1024;
constexpr int64_t kDiscardShares = 4;

void Pixels::Discard() {
  // Whole pages inside the block only: the allocator's own bytes before it
  // stay, and nothing is written, so a reader that is still there reads
  // zeros or the old bytes.
  const WholePages pages(data_.get(), size_);
  if (pages.count == 0) {
    return;
  }
  // madvise takes the address space's lock for reading only, so the shares
  // run at once; one that is refused keeps its pages until the block goes.
  // The freed pages all pass through the same locks of the kernel's page
  // lists, so beyond a few shares the threads mostly wait for each other
  // there (on every processor the discard took more processor time and no
  // less wall time than on four).
  const int64_t shares = size_ < kSmallDiscard ? 1 : std::min(kDiscardShares, parallel::Procs());
  parallel::Each(shares, [&](int64_t k) {
    const int64_t from = pages.count * k / shares;
    const int64_t to = pages.count * (k + 1) / shares;
    (void)madvise(pages.first + from * pages.size, static_cast<size_t>((to - from) * pages.size),
                  MADV_DONTNEED);
  });
}

int BytesPerPixel(Model m) {
  switch (m) {
    case Model::Gray:
    case Model::Paletted:
      return 1;
    case Model::Gray16:
    case Model::GrayAlpha:
      return 2;
    case Model::GrayAlpha16:
    case Model::Premul:
    case Model::Straight:
      return 4;
    case Model::RGB16:
      return 6;
    case Model::RGBA16:
      return 8;
  }
  return 4;
}

bool Picture::Allocate(bool overwrite) {
  // Corners far apart can overflow the width or height itself.
  int64_t w = 0;
  int64_t h = 0;
  if (__builtin_sub_overflow(bounds.max.x, bounds.min.x, &w) ||
      __builtin_sub_overflow(bounds.max.y, bounds.min.y, &h)) {
    return false;
  }
  w = std::max<int64_t>(w, 0);
  h = std::max<int64_t>(h, 0);
  int64_t rowBytes = 0;
  int64_t total = 0;
  if (__builtin_mul_overflow(w, static_cast<int64_t>(BytesPerPixel(model)), &rowBytes) ||
      __builtin_mul_overflow(rowBytes, h, &total)) {
    return false;
  }
  stride = rowBytes;
  pixels = overwrite ? Pixels::ForOverwrite(total) : Pixels::Zeroed(total);
  return total == 0 || pixels.Data() != nullptr;
}

std::array<uint8_t, 4> RGBAImage::At(int64_t x, int64_t y) const {
  if (!bounds.Contains(x, y)) {
    return {0, 0, 0, 0};
  }
  const uint8_t* p = pixels.Data() + Offset(x, y);
  return {p[0], p[1], p[2], p[3]};
}

void RGBAImage::Set(int64_t x, int64_t y, std::array<uint8_t, 4> px) {
  if (!bounds.Contains(x, y)) {
    return;
  }
  std::memcpy(pixels.Data() + Offset(x, y), px.data(), 4);
}

std::shared_ptr<PremulImage> PremulImage::TryMake(Rectangle r) {
  std::shared_ptr<PremulImage> img(new (std::nothrow) PremulImage(r));
  if (!img || !img->Allocate()) {
    return nullptr;
  }
  return img;
}

std::shared_ptr<PremulImage> PremulImage::Make(Rectangle r) {
  auto img = TryMake(r);
  if (!img) {
    throw std::bad_alloc();
  }
  return img;
}

std::shared_ptr<PremulImage> PremulImage::MakeForOverwrite(Rectangle r) {
  std::shared_ptr<PremulImage> img(new (std::nothrow) PremulImage(r));
  if (!img || !img->Allocate(true)) {
    throw std::bad_alloc();
  }
  return img;
}

std::shared_ptr<StraightImage> StraightImage::TryMake(Rectangle r) {
  std::shared_ptr<StraightImage> img(new (std::nothrow) StraightImage(r));
  if (!img || !img->Allocate()) {
    return nullptr;
  }
  return img;
}

std::shared_ptr<StraightImage> StraightImage::Make(Rectangle r) {
  auto img = TryMake(r);
  if (!img) {
    throw std::bad_alloc();
  }
  return img;
}

Result<std::shared_ptr<Picture>> MakePicture(Model m, Rectangle r) {
  std::shared_ptr<Picture> pic;
  if (m == Model::Premul) {
    pic = PremulImage::TryMake(r);
  } else if (m == Model::Straight) {
    pic = StraightImage::TryMake(r);
  } else {
    pic.reset(new (std::nothrow) Picture(m, r));
    if (pic && !pic->Allocate()) {
      pic.reset();
    }
  }
  if (!pic) {
    return Error{ErrorKind::TooLarge,
                 "velkori: picture too large: " + exactDecimal(__int128{r.max.x} - r.min.x) + "x" +
                     exactDecimal(__int128{r.max.y} - r.min.y)};
  }
  return pic;
}

}  // namespace velkori::raster

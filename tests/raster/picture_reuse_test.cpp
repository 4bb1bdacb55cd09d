// Pictures made for overwrite reuse the blocks of pictures that were freed;
// pictures made with Make are zero-filled whatever was freed before them.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "raster/raster.h"

namespace velkori::raster {
namespace {

bool AllZero(const Picture& p) {
  for (int64_t i = 0; i < p.pixels.Size(); ++i) {
    if (p.pixels[i] != 0) {
      return false;
    }
  }
  return true;
}

struct ReuseCase {
  int64_t w;
  int64_t h;
};

class PictureReuse : public ::testing::TestWithParam<ReuseCase> {};

TEST_P(PictureReuse, MakeIsZeroFilledAfterAFreedOverwrittenPicture) {
  const Rectangle r = Rect(0, 0, GetParam().w, GetParam().h);
  for (int round = 0; round < 3; ++round) {
    {
      auto scratch = PremulImage::MakeForOverwrite(r);
      ASSERT_EQ(scratch->bounds, r);
      ASSERT_EQ(scratch->stride, 4 * r.Width());
      ASSERT_EQ(scratch->pixels.Size(), 4 * r.Width() * r.Height());
      std::memset(scratch->pixels.Data(), 0xA5, static_cast<size_t>(scratch->pixels.Size()));
    }
    const auto fresh = PremulImage::Make(r);
    EXPECT_TRUE(AllZero(*fresh)) << "round " << round;
    const auto sheet = StraightImage::Make(r);
    EXPECT_TRUE(AllZero(*sheet)) << "round " << round;
  }
}

TEST_P(PictureReuse, OverwrittenPicturesKeepTheirOwnBytes) {
  // Several pictures alive at once never share a block.
  const Rectangle r = Rect(0, 0, GetParam().w, GetParam().h);
  for (int round = 0; round < 3; ++round) {
    std::vector<std::shared_ptr<PremulImage>> alive;
    for (int k = 0; k < 5; ++k) {
      alive.push_back(PremulImage::MakeForOverwrite(r));
      std::memset(alive.back()->pixels.Data(), k + 1,
                  static_cast<size_t>(alive.back()->pixels.Size()));
    }
    for (int k = 0; k < 5; ++k) {
      const auto& p = *alive[static_cast<size_t>(k)];
      EXPECT_EQ(p.pixels[0], k + 1);
      EXPECT_EQ(p.pixels[p.pixels.Size() - 1], k + 1);
    }
  }
}

// Below and above the size from which freed blocks are kept (1 MiB).
INSTANTIATE_TEST_SUITE_P(Sizes, PictureReuse,
                         ::testing::Values(ReuseCase{16, 16}, ReuseCase{512, 512},
                                           ReuseCase{1024, 1024}, ReuseCase{3, 100000}));

TEST(PictureReuse, EmptyPictureForOverwrite) {
  const auto p = PremulImage::MakeForOverwrite(Rect(0, 0, 0, 5));
  EXPECT_EQ(p->pixels.Size(), 0);
  EXPECT_TRUE(p->bounds.Empty());
}

// Pages of [p, p + n) that are resident, whole pages inside the range only.
int64_t ResidentPages(uint8_t* p, int64_t n) {
  const auto page = static_cast<int64_t>(sysconf(_SC_PAGESIZE));
  const auto misaligned = static_cast<int64_t>(reinterpret_cast<uintptr_t>(p) % page);
  const int64_t skip = misaligned == 0 ? 0 : page - misaligned;
  const int64_t pages = n > skip ? (n - skip) / page : 0;
  if (pages == 0) {
    return 0;
  }
  std::vector<unsigned char> in(static_cast<size_t>(pages));
  if (mincore(p + skip, static_cast<size_t>(pages * page), in.data()) != 0) {
    return -1;
  }
  int64_t resident = 0;
  for (unsigned char c : in) {
    resident += c & 1;
  }
  return resident;
}

// A discarded picture's pages are back with the system, and its block is
// still there to write, read and free; a small one is left as it is.
TEST_P(PictureReuse, DiscardGivesThePagesBack) {
  const ReuseCase c = GetParam();
  auto p = StraightImage::Make(Rect(0, 0, c.w, c.h));
  std::memset(p->pixels.Data(), 0x5A, static_cast<size_t>(p->pixels.Size()));
  const int64_t before = ResidentPages(p->pixels.Data(), p->pixels.Size());
  ASSERT_GE(before, 0) << "mincore failed";
  p->pixels.Discard();
  const int64_t after = ResidentPages(p->pixels.Data(), p->pixels.Size());
  if (before > 0) {
    EXPECT_EQ(after, 0);
  }
  std::memset(p->pixels.Data(), 7, static_cast<size_t>(p->pixels.Size()));
  EXPECT_EQ(p->pixels[p->pixels.Size() - 1], 7);
  p.reset();
  EXPECT_TRUE(AllZero(*StraightImage::Make(Rect(0, 0, c.w, c.h))));
}

}  // namespace
}  // namespace velkori::raster

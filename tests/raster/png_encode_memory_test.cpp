// The encoder when memory runs out: with the address space limited to a
// little more than the process holds, and with a sink that throws on
// whichever thread writes. Every encoding either gives the bytes of an
// unlimited one or fails with OutOfMemory "velkori: out of memory"; no
// exception escapes a thread, nothing waits forever, nothing ends the
// process.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/limits.h"
#include "common/noise.h"
#include "parallel/parallel.h"
#include "raster/raster.h"

namespace velkori::raster {
namespace {

using Bytes = std::vector<uint8_t>;
using testnoise::Noise;

// 512 x 2000 pixels of noise with alpha: 4 segments.
std::shared_ptr<StraightImage> NoisePicture() {
  auto img = StraightImage::Make(Rect(0, 0, 512, 2000));
  Noise n(5);
  for (int64_t i = 0; i < img->pixels.Size(); ++i) {
    img->pixels[i] = n.Next();
  }
  return img;
}

Bytes Encode(const StraightImage& img) {
  VectorSink sink;
  EXPECT_TRUE(EncodePNG(sink, img).ok());
  return sink.bytes;
}

// Compares what it is given with `want` as it comes, keeping nothing, so
// that it needs no memory of its own.
class CheckingSink : public Sink {
 public:
  explicit CheckingSink(const Bytes& want) : want_(want) {}
  Result<void> Write(const uint8_t* buf, int64_t n) override {
    for (int64_t i = 0; i < n; ++i, ++at) {
      same = same && at < static_cast<int64_t>(want_.size()) && want_[at] == buf[i];
    }
    return {};
  }
  const Bytes& want_;
  int64_t at = 0;
  bool same = true;
};

// The process's address space now, in bytes (VmSize).
rlim_t AddressSpace() {
  std::ifstream status("/proc/self/status");
  std::string key;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0) {
      return static_cast<rlim_t>(std::stoull(line.substr(7))) * 1024;
    }
  }
  return 0;
}

void ExpectOutOfMemory(const Result<void>& r) {
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::OutOfMemory);
  EXPECT_EQ(r.error().text, "velkori: out of memory");
}

// Extra address space over what the process holds, from none at all to
// room for every thread's buffers.
constexpr rlim_t kMarginsKiB[] = {0, 64, 256, 512, 1024, 2048, 4096, 8192, 16384, 65536};

TEST(PngEncodeMemory, WritesTheFileOrSaysOutOfMemory) {
  if (testlimits::kSanitized) {
    GTEST_SKIP() << "address-space limits do not work under the sanitizers";
  }
  const auto img = NoisePicture();
  const Bytes want = Encode(*img);  // also starts the pool
  for (const rlim_t margin : kMarginsKiB) {
    SCOPED_TRACE("margin " + std::to_string(margin) + " KiB");
    CheckingSink sink(want);
    Result<void> r;
    {
      const testlimits::AddressSpaceLimit limit(AddressSpace() + margin * 1024);
      ASSERT_TRUE(limit.ok());
      r = EncodePNG(sink, *img);
    }
    if (r.ok()) {
      EXPECT_TRUE(sink.same && sink.at == static_cast<int64_t>(want.size()));
    } else {
      ExpectOutOfMemory(r);
    }
  }
}

// The same with the work ahead: rows announced, spare threads started (or
// refused) and Encode, all under the limit.
TEST(PngEncodeMemory, WorkAheadWritesTheFileOrSaysOutOfMemory) {
  if (testlimits::kSanitized) {
    GTEST_SKIP() << "address-space limits do not work under the sanitizers";
  }
  const auto img = NoisePicture();
  const Bytes want = Encode(*img);
  for (const rlim_t margin : kMarginsKiB) {
    SCOPED_TRACE("margin " + std::to_string(margin) + " KiB");
    CheckingSink sink(want);
    Result<void> r;
    {
      const testlimits::AddressSpaceLimit limit(AddressSpace() + margin * 1024);
      ASSERT_TRUE(limit.ok());
      PNGEncoder encoder(img);
      for (int64_t rows = 100; rows <= 2000; rows += 100) {
        encoder.RowsDone(rows);
      }
      r = encoder.Encode(sink);
    }
    if (r.ok()) {
      EXPECT_TRUE(sink.same && sink.at == static_cast<int64_t>(want.size()));
    } else {
      ExpectOutOfMemory(r);
    }
  }
}

// Throws once it has taken `after` bytes; the image data is written by the
// pool's threads, the signature and IHDR by the caller's.
template <class Exception>
class ThrowingSink : public Sink {
 public:
  explicit ThrowingSink(int64_t after) : after_(after) {}
  Result<void> Write(const uint8_t*, int64_t n) override {
    if (taken_ + n > after_) {
      throw Exception();
    }
    taken_ += n;
    return {};
  }

 private:
  int64_t after_;
  int64_t taken_ = 0;
};

struct RuntimeError : std::runtime_error {
  RuntimeError() : std::runtime_error("sink") {}
};

class PngEncodeThrowingSink : public ::testing::TestWithParam<int64_t> {};

TEST_P(PngEncodeThrowingSink, BadAllocIsOutOfMemory) {
  const auto img = NoisePicture();
  ThrowingSink<std::bad_alloc> sink(GetParam());
  ExpectOutOfMemory(EncodePNG(sink, *img));
}

// Any other exception is the caller's: it comes back on the caller's thread
// once every worker has stopped.
TEST_P(PngEncodeThrowingSink, OtherExceptionsReachTheCaller) {
  const auto img = NoisePicture();
  ThrowingSink<RuntimeError> sink(GetParam());
  EXPECT_THROW((void)EncodePNG(sink, *img), RuntimeError);
}

// In the head, in the first IDAT chunk, and far into the image data.
INSTANTIATE_TEST_SUITE_P(After, PngEncodeThrowingSink, ::testing::Values(0, 40, 1 << 20));

}  // namespace
}  // namespace velkori::raster

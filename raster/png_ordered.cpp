// The segments of the image data, compressed on the pool and written in order.
//
// Workers claim segments in increasing order; a segment may start only while
// it lies within a window of slots after the first one not yet written, so
// that at most that many compressed segments wait at once. The worker that
// completes the first unwritten segment writes it, and every completed one
// after it, in order.
#include "raster/png_ordered.h"

#include <sys/mman.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "parallel/parallel.h"
#include "raster/pages.h"

namespace velkori::raster::png {

namespace {

// Image data of the segments in flight at once, as a bound for the memory
// their compressed bytes take; but one more segment than there are
// processors is always in flight, so that none of them waits for room, and
// at most two per processor. A segment that is slow to finish (one
// compressed ahead whose thread is given no processor for a while) holds
// up the ones after it only once the window is full: with 32 MiB rather
// than 8, 1024 x 65536 sheets are written 8 % sooner at the same CPU.
constexpr int64_t kInFlightBytes = int64_t{32} * 1024 * 1024;

// The pages of the picture's rows above `end`, from `from` on, given back
// to the system; a page that holds a byte of another row stays.
void releaseRows(const Layout& layout, int64_t from, int64_t end) {
  if (from >= end) {
    return;
  }
  // The owner gave the rows up, so they may be written to.
  auto* const base = const_cast<uint8_t*>(layout.img->pixels.Data());
  const int64_t stride = layout.img->stride;
  const WholePages pages(base + from * stride, (end - from) * stride);
  if (pages.count > 0) {
    (void)madvise(pages.first, static_cast<size_t>(pages.Bytes()), MADV_DONTNEED);
  }
}

// The window of slots that completed segments wait in until they are written.
class InOrder {
 public:
  // With `release`, the rows that no segment still to be written reads are
  // given back as the segments before them are written.
  InOrder(IdatWriter& idat, const Layout& layout, int64_t window, bool release)
      : idat_(idat), layout_(layout), slots_(static_cast<size_t>(window)), release_(release) {}

  // Blocks until segment s may start; false once the writing has failed.
  bool WaitForRoom(int64_t s) {
    std::unique_lock<std::mutex> lock(mu_);
    room_.wait(lock, [&] { return stopped() || s < nextWrite_ + ring(); });
    return !stopped();
  }

  // Takes segment s (which waited for room) or its failure, and writes every
  // completed segment from the first unwritten one on; then gives back the
  // rows they alone read, when asked to.
  void Complete(int64_t s, Result<Segment> seg) {
    int64_t from = 0;
    int64_t end = 0;
    {
      const std::lock_guard<std::mutex> lock(mu_);
      if (!take(s, std::move(seg)) || !release_) {
        return;
      }
      // Segment s + 1 filters its first row against the row above it.
      from = released_;
      end = nextWrite_ == 0                 ? 0
            : nextWrite_ < layout_.segments ? layout_.SegmentEnd(nextWrite_ - 1) - 1
                                            : layout_.h;
      released_ = std::max(released_, end);
    }
    releaseRows(layout_, from, end);
  }

  // Ends the writing for an exception: every waiting worker gives up.
  // Allocates nothing, so that it works when memory has run out.
  void Abandon() {
    const std::lock_guard<std::mutex> lock(mu_);
    abandoned_ = true;
    room_.notify_all();
  }

  // Once every worker has ended: the Adler-32 of all segments, or the
  // first failure.
  Result<uint32_t> Finish() {
    if (failure_) {
      return std::move(*failure_);
    }
    return static_cast<uint32_t>(adler_);
  }

 private:
  // Complete's part under the lock: stores segment s and writes what it
  // can; false once the writing has stopped.
  bool take(int64_t s, Result<Segment> seg) {
    if (stopped()) {
      return false;
    }
    if (!seg) {
      failWith(seg.error());
      return false;
    }
    slots_[static_cast<size_t>(s % ring())] = std::move(seg.value());
    for (std::optional<Segment>* next = &slot(nextWrite_); next->has_value();
         next = &slot(nextWrite_)) {
      const Segment& done = **next;
      if (auto r = idat_.Append(done.deflated.data(), static_cast<int64_t>(done.deflated.size()));
          !r) {
        failWith(r.error());
        return false;
      }
      adler_ = adler32_combine(adler_, done.adler, static_cast<z_off_t>(done.dataBytes));
      next->reset();
      ++nextWrite_;
    }
    room_.notify_all();
    return true;
  }

  int64_t ring() const { return static_cast<int64_t>(slots_.size()); }
  bool stopped() const { return failure_ || abandoned_; }
  std::optional<Segment>& slot(int64_t s) { return slots_[static_cast<size_t>(s % ring())]; }

  void failWith(Error why) {
    failure_ = std::move(why);
    room_.notify_all();
  }

  IdatWriter& idat_;
  const Layout& layout_;
  std::vector<std::optional<Segment>> slots_;  // segment s waits in slot s % ring()
  std::mutex mu_;
  std::condition_variable room_;
  int64_t nextWrite_ = 0;
  uLong adler_ = adler32(0, nullptr, 0);
  std::optional<Error> failure_;
  bool abandoned_ = false;
  const bool release_;
  int64_t released_ = 0;  // rows [0, released_) were given back
};

// Segment s as compressed ahead, or compressed here.
Result<Segment> segmentFor(const Layout& layout, int64_t s, AheadStore* ahead) {
  return ahead != nullptr ? ahead->SegmentFor(layout, s) : compressSegment(layout, s);
}

// One worker: claims the next segment until none is left or the writing
// has stopped. An exception (std::bad_alloc above all) stops the writing
// and goes on to the caller of parallel::Each.
void work(const Layout& layout, AheadStore* ahead, std::atomic<int64_t>& next, InOrder& out) {
  try {
    for (int64_t s = next.fetch_add(1); s < layout.segments && out.WaitForRoom(s);
         s = next.fetch_add(1)) {
      out.Complete(s, segmentFor(layout, s, ahead));
    }
  } catch (...) {
    out.Abandon();
    throw;
  }
}

}  // namespace

Result<uint32_t> writeSegments(IdatWriter& idat, const Layout& layout, AheadStore* ahead,
                               bool release) {
  const int64_t segmentBytes = layout.rowsPerSegment * layout.lineBytes;
  const int64_t window = std::clamp<int64_t>(kInFlightBytes / segmentBytes, parallel::Procs() + 1,
                                             2 * parallel::Procs() + 2);
  InOrder out(idat, layout, std::min(window, layout.segments), release);
  std::atomic<int64_t> next{0};
  parallel::Each(std::min(parallel::Procs(), layout.segments),
                 [&](int64_t) { work(layout, ahead, next, out); });
  return out.Finish();
}

}  // namespace velkori::raster::png

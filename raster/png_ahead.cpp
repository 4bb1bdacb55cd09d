// The PNG writer's work ahead on the spare threads (rules in png_ahead.h).
#include "raster/png_ahead.h"

#include <algorithm>
#include <new>
#include <utility>

#include "parallel/parallel.h"

namespace velkori::raster::png {

namespace {

// Compressed bytes that the work ahead may hold before Encode takes them.
constexpr int64_t kAheadBytes = int64_t{64} * 1024 * 1024;

}  // namespace

AheadStore::AheadStore(std::shared_ptr<const StraightImage> img, int64_t w, int64_t h)
    : img_(std::move(img)), w_(w), h_(h) {}

void AheadStore::RowsDone(int64_t rows) noexcept {
  if (stop_.load() || parallel::Procs() <= 1) {
    return;
  }
  rows = std::min(rows, h_);
  if (rows <= ready_.load()) {
    return;
  }
  try {
    if (!started_.load(std::memory_order_relaxed) && !start(rows)) {
      return;
    }
    ready_.store(rows);
    handOut();
  } catch (const std::bad_alloc&) {
    // No work ahead then; Encode does it all.
    stop_.store(true);
  }
}

// Work can begin once the colour type is known, that is, once some pixel is
// found translucent; until then the new rows are looked at. True once begun.
bool AheadStore::start(int64_t rows) {
  if (opaqueRows(*img_, w_, scanned_, rows)) {
    scanned_ = rows;
    return false;
  }
  const Layout layout = layoutFor(*img_, w_, h_, true);
  auto done = std::make_unique<std::atomic<bool>[]>(static_cast<size_t>(layout.segments));
  results_.resize(static_cast<size_t>(layout.segments));
  done_ = std::move(done);
  layout_ = layout;
  started_.store(true, std::memory_order_release);
  return true;
}

// One task per processor while there are that many segments to take.
void AheadStore::handOut() {
  int64_t waiting = 0;
  for (int64_t s = next_.load(); waiting < parallel::Procs() && claimable(s); ++s) {
    ++waiting;
  }
  for (int64_t running = loops_.load(); running < waiting; ++running) {
    loops_.fetch_add(1);
    bool handed = false;
    try {
      handed = parallel::Spare([self = shared_from_this()] { self->compressAhead(); });
    } catch (const std::bad_alloc&) {
      handed = false;
    }
    if (!handed) {
      loops_.fetch_sub(1);
      return;
    }
  }
}

bool AheadStore::claimable(int64_t s) const {
  return !stop_.load() && s < layout_.segments && layout_.SegmentEnd(s) <= ready_.load() &&
         held_.load() < kAheadBytes;
}

// One spare-thread task: claims and compresses segments in order while there
// are any it may take, then ends.
void AheadStore::compressAhead() noexcept {
  Compressor with;
  for (;;) {
    for (int64_t s = next_.load(); claimable(s); s = next_.load()) {
      if (!next_.compare_exchange_strong(s, s + 1)) {
        continue;
      }
      try {
        keep(s, compressSegment(layout_, s, with, &stop_));
      } catch (...) {
        // Left to Encode, like any other failure here.
      }
    }
    // Leaving: a task handed over after this sees the count without this
    // one, and this one looks again after leaving.
    loops_.fetch_sub(1);
    if (!claimable(next_.load())) {
      return;
    }
    loops_.fetch_add(1);
  }
}

// A segment that failed here (or was called off) is compressed again by
// Encode, which reports any failure.
void AheadStore::keep(int64_t s, Result<Segment> seg) {
  if (!seg) {
    return;
  }
  held_.fetch_add(static_cast<int64_t>(seg.value().deflated.size()));
  results_[static_cast<size_t>(s)] = std::move(seg.value());
  done_[static_cast<size_t>(s)].store(true, std::memory_order_release);
}

void AheadStore::Stop() { stop_.store(true); }

std::optional<Segment> AheadStore::Take(int64_t s) {
  if (!started_.load(std::memory_order_acquire) || s >= layout_.segments ||
      !done_[static_cast<size_t>(s)].load(std::memory_order_acquire)) {
    return std::nullopt;
  }
  Segment seg = std::move(results_[static_cast<size_t>(s)]);
  done_[static_cast<size_t>(s)].store(false, std::memory_order_relaxed);
  held_.fetch_sub(static_cast<int64_t>(seg.deflated.size()));
  return seg;
}

int64_t AheadStore::SegmentsDone() const {
  if (!started_.load(std::memory_order_acquire)) {
    return 0;
  }
  int64_t n = 0;
  for (int64_t s = 0; s < layout_.segments; ++s) {
    n += done_[static_cast<size_t>(s)].load(std::memory_order_acquire) ? 1 : 0;
  }
  return n;
}

}  // namespace velkori::raster::png

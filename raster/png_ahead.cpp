// The PNG writer's work ahead on the spare threads (rules in png_ahead.h).
#include "raster/png_ahead.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <new>
#include <utility>

#include "parallel/parallel.h"

namespace velkori::raster::png {

namespace {

// Compressed bytes that the work ahead may hold before Encode takes them.
constexpr int64_t kAheadBytes = int64_t{64} * 1024 * 1024;

// next_ once the store is closed: past every segment.
constexpr int64_t kClosed = std::numeric_limits<int64_t>::max();

// owner_[s] before segment s's owner has begun it.
constexpr int64_t kNoOwner = std::numeric_limits<int64_t>::min();

// Encode waiting for a segment in flight sleeps until a segment is done or
// a slice has passed, and takes it over when its owner had less than an
// eighth of a processor over a slice.
constexpr std::chrono::microseconds kSlice{3000};

// The calling thread's CPU clock, or kNoOwner.
int64_t threadClock() {
  clockid_t clock{};
  return pthread_getcpuclockid(pthread_self(), &clock) == 0 ? int64_t{clock} : kNoOwner;
}

}  // namespace

AheadStore::AheadStore(std::shared_ptr<const StraightImage> img, int64_t w, int64_t h)
    : img_(std::move(img)), w_(w), h_(h) {
  // The threads for the work ahead, one for each segment up to one per
  // processor, start in the background while the first rows are drawn:
  // started as the work is handed over, each start would hold up the
  // thread that draws the frames.
  parallel::StartSpares(layoutFor(*img_, w_, h_, true).segments);
}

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
  const auto n = static_cast<size_t>(layout.segments);
  auto state = std::make_unique<std::atomic<uint8_t>[]>(n);
  auto owner = std::make_unique<std::atomic<int64_t>[]>(n);
  for (size_t s = 0; s < n; ++s) {
    state[s].store(kOpen, std::memory_order_relaxed);
    owner[s].store(kNoOwner, std::memory_order_relaxed);
  }
  results_.resize(n);
  state_ = std::move(state);
  owner_ = std::move(owner);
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
  const int64_t clock = threadClock();
  for (;;) {
    for (int64_t s = next_.load(); claimable(s); s = next_.load()) {
      if (!next_.compare_exchange_strong(s, s + 1)) {
        continue;
      }
      owner_[static_cast<size_t>(s)].store(clock, std::memory_order_relaxed);
      compressions_.fetch_add(1, std::memory_order_relaxed);
      try {
        keep(s, compressSegment(layout_, s, &stop_));
      } catch (...) {
        // Left to Encode, like any other failure here.
        giveUp(s);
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
// Encode, which reports any failure; one Encode took over is dropped.
void AheadStore::keep(int64_t s, Result<Segment> seg) {
  if (!seg) {
    giveUp(s);
    return;
  }
  std::atomic<uint8_t>& state = state_[static_cast<size_t>(s)];
  uint8_t open = kOpen;
  Segment& mine = results_[static_cast<size_t>(s)];
  const auto bytes = static_cast<int64_t>(seg.value().deflated.size());
  mine = std::move(seg.value());
  held_.fetch_add(bytes);
  if (!state.compare_exchange_strong(open, kDone, std::memory_order_release)) {
    held_.fetch_sub(bytes);
    mine = Segment{};
    return;
  }
  settled_.Notify();
}

void AheadStore::giveUp(int64_t s) noexcept {
  uint8_t open = kOpen;
  if (state_[static_cast<size_t>(s)].compare_exchange_strong(open, kFailed)) {
    settled_.Notify();
  }
}

void AheadStore::Close() { claimedEnd_ = std::min(next_.exchange(kClosed), layout_.segments); }

void AheadStore::Stop() { stop_.store(true); }

Result<Segment> AheadStore::SegmentFor(const Layout& layout, int64_t s) {
  if (started_.load(std::memory_order_acquire) && s < claimedEnd_) {
    const uint8_t state = awaitOwner(s);
    if (state == kDone) {
      state_[static_cast<size_t>(s)].store(kTaken, std::memory_order_relaxed);
      Segment seg = std::move(results_[static_cast<size_t>(s)]);
      held_.fetch_sub(static_cast<int64_t>(seg.deflated.size()));
      return seg;
    }
  }
  compressions_.fetch_add(1, std::memory_order_relaxed);
  return compressSegment(layout, s);
}

// The state in which segment s, claimed ahead, leaves kOpen: waits while
// its owner runs (as inFlight_ says), asleep so that the owner may take
// this thread's processor and woken as soon as a segment is done, and else
// takes the segment over.
uint8_t AheadStore::awaitOwner(int64_t s) {
  using std::chrono::steady_clock;
  std::atomic<uint8_t>& state = state_[static_cast<size_t>(s)];
  int64_t ran = ownerTime(s);
  steady_clock::time_point sliceStart = steady_clock::now();
  for (;;) {
    // Read before the state: a segment done after the look wakes the wait.
    const uint32_t seen = settled_.Count();
    uint8_t now = state.load(std::memory_order_acquire);
    if (now != kOpen) {
      return now;
    }
    bool stalled = inFlight_ == InFlight::kNever;
    if (!stalled) {
      const steady_clock::duration waited = steady_clock::now() - sliceStart;
      if (waited < kSlice) {
        settled_.WaitFor(seen, std::chrono::ceil<std::chrono::microseconds>(kSlice - waited));
        continue;
      }
      if (inFlight_ == InFlight::kWhileOwnerRuns) {
        const int64_t time = ownerTime(s);
        const int64_t waitedNs =
            std::chrono::duration_cast<std::chrono::nanoseconds>(waited).count();
        stalled = time < 0 || (ran >= 0 && time - ran < waitedNs / 8);
        ran = time;
      }
      sliceStart = steady_clock::now();
    }
    if (stalled && state.compare_exchange_strong(now, kTaken, std::memory_order_acquire)) {
      return kTaken;
    }
  }
}

// The CPU time segment s's owner has had, in nanoseconds; -1 before it has
// begun s or when its clock cannot be read.
int64_t AheadStore::ownerTime(int64_t s) const {
  const int64_t clock = owner_[static_cast<size_t>(s)].load(std::memory_order_relaxed);
  timespec t{};
  if (clock == kNoOwner || clock_gettime(static_cast<clockid_t>(clock), &t) != 0) {
    return -1;
  }
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

int64_t AheadStore::SegmentsDone() const {
  if (!started_.load(std::memory_order_acquire)) {
    return 0;
  }
  int64_t n = 0;
  for (int64_t s = 0; s < layout_.segments; ++s) {
    n += state_[static_cast<size_t>(s)].load(std::memory_order_acquire) == kDone ? 1 : 0;
  }
  return n;
}

}  // namespace velkori::raster::png

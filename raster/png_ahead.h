// Internal to the raster package: the PNG writer's work ahead. Segments of a
// picture that is still being made, compressed on the spare threads while
// the rows below them are drawn, and kept until Encode takes them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "parallel/parallel.h"
#include "raster/png_segment.h"
#include "raster/raster.h"

namespace velkori::raster::png {

// The one place where the encoder shares state with the spare threads. Only
// lock-free state is shared: a spare thread, at low priority, may be kept
// off its processor at any instruction for long stretches while other
// threads want every processor, so nothing waits for one that is not
// running. The rules that make it safe:
//
//  - layout_, state_, owner_ and results_ are set before started_ (release)
//    and never resized; tasks start only once started_ is set.
//  - ready_ only grows: rows [0, ready_) are final and any task may read them.
//  - next_ only grows: a task owns segment s once it moved next_ from s to
//    s + 1, so each segment is claimed at most once, and only while it is
//    claimable (not closed, its rows final, under kAheadBytes held). Close
//    moves next_ past every segment: the ones below its old value were
//    claimed, the others are Encode's.
//  - state_[s] leaves kOpen once: the owner moves it to kDone (after writing
//    results_[s], release) or kFailed, or Encode moves it to kTaken when the
//    owner got no processor time while Encode waited. Whoever moves it
//    decides who compresses s, so a claimed segment is compressed again
//    only after a failure or once its owner was found stalled.
//  - results_[s] is the owner's until kDone, then Encode's, which moves it
//    out and sets kTaken; held_ counts the bytes in results_ not yet taken.
//  - loops_ counts the tasks handed over and not yet ended. A task that
//    leaves counts itself out and then looks for work once more, so rows
//    declared final are never left without a task.
//  - settled_ moves on after a state_ leaves kOpen, and only Encode's
//    workers wait on it, so a spare thread never waits for anything.
//  - stop_ is set once, when the encoder goes, and never cleared: nothing
//    more is claimed and the segments in hand are called off.
//
// Shared by the encoder and its tasks, so that it lives as long as the last.
class AheadStore : public std::enable_shared_from_this<AheadStore> {
 public:
  // How Encode treats a segment in flight; anything but kWhileOwnerRuns is
  // for tests.
  enum class InFlight {
    kWhileOwnerRuns,  // waits while its owner gets processor time
    kAlways,          // waits until its owner is done
    kNever,           // compresses it again at once
  };

  // img is w x h pixels and lies in its bytes (EncodePNG's checks passed).
  AheadStore(std::shared_ptr<const StraightImage> img, int64_t w, int64_t h);

  // Encoder's thread: the top `rows` rows are final. Hands the segments
  // they complete to the spare threads once the colour type is known to be
  // 6; until then only looks at the new rows. Never fails: without memory
  // or threads, the work is left to Encode.
  void RowsDone(int64_t rows) noexcept;

  // Encoder's thread, as Encode begins: nothing more is claimed; the
  // segments in hand are finished and wait for SegmentFor.
  void Close();

  // Calls off what is still running; nothing more is claimed.
  void Stop();

  // Encoder's thread: rows [0, OpaqueRows()) were all found opaque.
  int64_t OpaqueRows() const { return scanned_; }
  // Some row was found translucent: the work ahead is for colour type 6.
  bool Translucent() const { return started_.load(std::memory_order_acquire); }

  // Any of Encode's workers, after Close, once for each segment s of
  // layout (which is this store's when Translucent()): segment s as it was
  // compressed ahead, waited for if it is in flight, else compressed here.
  // compressSegment's results and failures.
  Result<Segment> SegmentFor(const Layout& layout, int64_t s);

  // How many segments are done and not yet taken.
  int64_t SegmentsDone() const;

  // For tests: segment compressions begun, ahead and through SegmentFor.
  int64_t Compressions() const { return compressions_.load(); }
  // For tests, before Close.
  void SetInFlight(InFlight mode) { inFlight_ = mode; }

 private:
  enum : uint8_t { kOpen, kDone, kFailed, kTaken };

  bool start(int64_t rows);
  void handOut();
  bool claimable(int64_t s) const;
  void compressAhead() noexcept;
  void keep(int64_t s, Result<Segment> seg);
  void giveUp(int64_t s) noexcept;
  uint8_t awaitOwner(int64_t s);
  int64_t ownerTime(int64_t s) const;

  const std::shared_ptr<const StraightImage> img_;
  const int64_t w_;
  const int64_t h_;
  int64_t scanned_ = 0;     // encoder's thread only
  int64_t claimedEnd_ = 0;  // set by Close: segments [0, claimedEnd_) were claimed
  InFlight inFlight_ = InFlight::kWhileOwnerRuns;
  Layout layout_;
  std::unique_ptr<std::atomic<uint8_t>[]> state_;
  // The owner's CPU clock (a clockid_t), kNoOwner until the owner runs.
  std::unique_ptr<std::atomic<int64_t>[]> owner_;
  std::vector<Segment> results_;
  std::atomic<bool> started_{false};
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> ready_{0};
  std::atomic<int64_t> next_{0};
  std::atomic<int64_t> held_{0};
  std::atomic<int64_t> loops_{0};
  std::atomic<int64_t> compressions_{0};
  parallel::Signal settled_;  // moved on whenever a segment leaves kOpen
};

}  // namespace velkori::raster::png

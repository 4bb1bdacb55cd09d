// Internal to the raster package: the PNG writer's work ahead. Segments of a
// picture that is still being made, compressed on the spare threads while
// the rows below them are drawn, and kept until Encode takes them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "raster/png_segment.h"
#include "raster/raster.h"

namespace velkori::raster::png {

// The one place where the encoder shares state with the spare threads. Only
// lock-free state is shared: a spare thread may be stopped at any
// instruction for as long as other threads want every processor, and
// nothing may wait for it then. The rules that make it safe:
//
//  - layout_, done_ and results_ are set before started_ (release) and
//    never change after; tasks start only once started_ is set.
//  - ready_ only grows: rows [0, ready_) are final and any task may read them.
//  - next_ only grows: a task owns segment s once it moved next_ from s to
//    s + 1, so each segment is claimed at most once, and only while it is
//    claimable (not stopped, its rows final, under kAheadBytes held).
//  - results_[s] is written by its owner alone, which then sets done_[s]
//    (release). From then on it belongs to the encoder's thread, which sees
//    done_[s] (acquire) before it moves results_[s] out and clears done_[s].
//    A segment not done when Encode looks is compressed by Encode itself; a
//    task that finishes it later leaves a result nobody reads.
//  - held_ counts the compressed bytes in results_ not yet taken.
//  - loops_ counts the tasks handed over and not yet ended. A task that
//    leaves counts itself out and then looks for work once more, so rows
//    declared final are never left without a task.
//  - stop_ is set once (by Encode or when the encoder goes) and never
//    cleared: nothing more is claimed and the segments in hand are called off.
//
// Shared by the encoder and its tasks, so that it lives as long as the last.
class AheadStore : public std::enable_shared_from_this<AheadStore> {
 public:
  // img is w x h pixels and lies in its bytes (EncodePNG's checks passed).
  AheadStore(std::shared_ptr<const StraightImage> img, int64_t w, int64_t h);

  // Encoder's thread: the top `rows` rows are final. Hands the segments
  // they complete to the spare threads once the colour type is known to be
  // 6; until then only looks at the new rows. Never fails: without memory
  // or threads, the work is left to Encode.
  void RowsDone(int64_t rows) noexcept;

  // Calls off what is still running; nothing more is claimed.
  void Stop();

  // Encoder's thread: rows [0, OpaqueRows()) were all found opaque.
  int64_t OpaqueRows() const { return scanned_; }
  // Some row was found translucent: the work ahead is for colour type 6.
  bool Translucent() const { return started_.load(std::memory_order_acquire); }

  // Encoder's thread: segment s if it was compressed ahead, moved out (a
  // second call for s finds nothing).
  std::optional<Segment> Take(int64_t s);

  // How many segments are done and not yet taken.
  int64_t SegmentsDone() const;

 private:
  bool start(int64_t rows);
  void handOut();
  bool claimable(int64_t s) const;
  void compressAhead() noexcept;
  void keep(int64_t s, Result<Segment> seg);

  const std::shared_ptr<const StraightImage> img_;
  const int64_t w_;
  const int64_t h_;
  int64_t scanned_ = 0;  // encoder's thread only
  Layout layout_;
  std::unique_ptr<std::atomic<bool>[]> done_;
  std::vector<Segment> results_;
  std::atomic<bool> started_{false};
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> ready_{0};
  std::atomic<int64_t> next_{0};
  std::atomic<int64_t> held_{0};
  std::atomic<int64_t> loops_{0};
};

}  // namespace velkori::raster::png

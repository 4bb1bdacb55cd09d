// Internal header of velkori-batch: the processors of the batch and how
// many of them each child gets.
//
// Every child runs on processors of its own, taken from the batch's
// affinity mask, so that the children together use the whole mask and none
// of them starts more worker threads than it has processors.
#pragma once

#include <cstdint>
#include <vector>

namespace velkori::batch {

// The processors in this process's affinity mask, in increasing order
// (processor 0 alone when the mask cannot be read).
std::vector<int> ownProcessors();

// What the next child's share depends on, when it would be started.
struct ShareInput {
  int64_t free = 0;         // processors no child holds
  int64_t running = 0;      // children running
  int64_t cap = 0;          // at most this many children at once
  int64_t pending = 0;      // textures not yet started, this one included
  int64_t jobWork = 0;      // this texture's work (pixels x frames)
  int64_t pendingWork = 0;  // the work of all textures not yet started
};

// What starting a child costs, in the units of a texture's work (pixels
// times frames): a 16 x 16 texture's 16 frames, 4 096 of them, take a child
// about 1.75 ms of processor time from exec to exit, 1.6 ms of it the same
// for every texture, as long as about 54 000 take to draw and encode (a
// 1024 x 1024 texture's 16 frames take 0.5 s).
inline constexpr int64_t kStartWork = 54000;

// How many processors the next child gets; 0 when it cannot start yet (no
// processor free, or CAP children running). Never more than are free. It
// gets at least its part of the free processors among the children that
// can start now (all of them once fewer textures remain than processors),
// and at least its part of the free processors by work, so that one
// texture far larger than the rest does not run on one processor to the
// end while the others are long done. A texture's work there includes its
// child's start (kStartWork), so that a few large textures among many
// small ones leave the small ones the processors their starts keep busy.
int64_t shareFor(const ShareInput& in);

// Takes the N highest of the FREE processors out of it and returns them,
// in increasing order. The largest textures start first and get the
// highest processors: processor 0 is where the system and other people's
// pinned work (taskset -c 0) most often run.
std::vector<int> takeProcessors(std::vector<int>& free, int64_t n);

// Puts PROCESSORS back into FREE, keeping it in increasing order.
void giveBack(std::vector<int>& free, const std::vector<int>& processors);

}  // namespace velkori::batch

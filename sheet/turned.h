// Internal header of the sheet package: the size of a whole frame and where
// its pivot lies, as Rotate with ResizeBounds makes it.
#pragma once

#include <cstdint>

namespace velkori::sheet {

// A frame as Rotate returns it with ResizeBounds for a w x h texture: its
// size, and twice the position of the texture's centre in it (the pivot the
// picture turned about), in pixels from its top-left corner.
struct TurnedFrame {
  int64_t width = 0;
  int64_t height = 0;
  double pivotX2 = 0;
  double pivotY2 = 0;
};

TurnedFrame turnedFrame(int64_t w, int64_t h, double angle);

}  // namespace velkori::sheet

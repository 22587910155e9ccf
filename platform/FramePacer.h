#pragma once
// When a capture may take its next frame: changes are grabbed as soon as they
// come, but never more often, over any stretch of frames, than the display
// refreshes.
//
// Two allowances of frames, each spent by a grab. The near one holds one and
// a half frames and refills a tenth faster than the refresh: a program that
// draws at the refresh rate finds a frame's worth every time although its
// timer wanders (with an allowance refilled at exactly its rate, the grabs
// would soon keep a schedule of their own and each change would wait for it,
// on average half a frame). The far one holds two frames and refills at
// exactly the refresh rate: a screen changing more often than it refreshes
// (two programs drawing at their own moments, a player and a clock) is
// grabbed once a refresh, not a tenth more, so a frame that takes most of a
// refresh to encode is not followed by others waiting for it.

#include "platform/Clock.h"

namespace ZolmarenScreen::Platform {

class FramePacer {
 public:
  // `rate`: the display's refresh, frames per second (at least 1).
  explicit FramePacer(double rate);

  // A new rate keeps what is saved up, within the new limits.
  void SetRate(double rate, MonotonicTime now);
  // The earliest moment a frame may be grabbed: `now` or later.
  MonotonicTime Due(MonotonicTime now);
  // A frame grabbed at `now`.
  void Take(MonotonicTime now);
  // The frame taken last gave nothing: its allowance comes back.
  void GiveBack();

  static constexpr double kNearFrames = 1.5;
  static constexpr double kNearRefill = 1.1;
  static constexpr double kFarFrames = 2.0;

 private:
  void Refill(MonotonicTime now);

  double interval_ = 1.0 / 60;  // seconds
  double near_ = kNearFrames;
  double far_ = kFarFrames;
  MonotonicTime refilled_{};
  bool started_ = false;
};

}  // namespace ZolmarenScreen::Platform

#include "platform/FramePacer.h"

#include <algorithm>

namespace ZolmarenScreen::Platform {

FramePacer::FramePacer(double rate) : interval_(1.0 / std::max(rate, 1.0)) {}

void FramePacer::SetRate(double rate, MonotonicTime now) {
  Refill(now);
  interval_ = 1.0 / std::max(rate, 1.0);
}

void FramePacer::Refill(MonotonicTime now) {
  if (!started_) {
    started_ = true;
    refilled_ = now;
    return;
  }
  const double frames = std::chrono::duration<double>(now - refilled_).count() / interval_;
  if (frames <= 0) return;
  near_ = std::min(kNearFrames, near_ + frames * kNearRefill);
  far_ = std::min(kFarFrames, far_ + frames);
  refilled_ = now;
}

MonotonicTime FramePacer::Due(MonotonicTime now) {
  Refill(now);
  // Frames of the refresh until each allowance holds a whole frame.
  const double wait = std::max({0.0, (1.0 - near_) / kNearRefill, 1.0 - far_});
  if (wait <= 0) return now;
  // Rounded up, so that at the moment returned the frame is there.
  return now + std::chrono::ceil<MonotonicClock::duration>(std::chrono::duration<double>(wait * interval_));
}

void FramePacer::Take(MonotonicTime now) {
  Refill(now);
  near_ -= 1.0;
  far_ -= 1.0;
}

void FramePacer::GiveBack() {
  near_ = std::min(kNearFrames, near_ + 1.0);
  far_ = std::min(kFarFrames, far_ + 1.0);
}

}  // namespace ZolmarenScreen::Platform

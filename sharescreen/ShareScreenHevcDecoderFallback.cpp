#include "sharescreen/ShareScreenHevcDecoderFallback.h"

#include <utility>

namespace ZolmarenScreen::ShareScreen {

void ShareScreenHevcDecoderFallback::Reset(uint32_t width, uint32_t height) {
  auto configs = MakeHevcDecoderFallbackStreamConfigs(width, height);
  Platform::MutexLock lock(mutex_);
  configs_ = std::move(configs);
  index_ = 0;
  exhaustedSaid_ = false;
  waiting_ = false;
  waitSize_ = {};
}

bool ShareScreenHevcDecoderFallback::WaitsFor(uint32_t width, uint32_t height) {
  Platform::MutexLock lock(mutex_);
  return waiting_ && waitSize_ == ShareScreenFrameSize{width, height};
}

bool ShareScreenHevcDecoderFallback::Complete(uint32_t width, uint32_t height) {
  Platform::MutexLock lock(mutex_);
  if (!waiting_ || !(waitSize_ == ShareScreenFrameSize{width, height})) return false;
  waiting_ = false;
  return true;
}

ShareScreenHevcDecoderFallback::Step ShareScreenHevcDecoderFallback::Advance(uint32_t width, uint32_t height) {
  Platform::MutexLock lock(mutex_);
  Step step;
  if (configs_.empty()) return step;
  if (waiting_) {
    if (!(waitSize_ == ShareScreenFrameSize{width, height})) {
      step.kind = Step::Kind::Waiting;
      step.expected = waitSize_;
      return step;
    }
    waiting_ = false;  // the size asked for failed too
  }
  step.total = configs_.size();
  if (index_ >= step.total) {
    step.kind = Step::Kind::Exhausted;
    step.firstTime = !std::exchange(exhaustedSaid_, true);
    step.next = configs_.back();
    return step;
  }
  step.kind = Step::Kind::Request;
  step.next = configs_[index_++];
  step.attempt = index_;
  waiting_ = true;
  waitSize_ = {step.next.width, step.next.height};
  return step;
}

void ShareScreenHevcDecoderFallback::StopWaiting() {
  Platform::MutexLock lock(mutex_);
  waiting_ = false;
}

}  // namespace ZolmarenScreen::ShareScreen

#include "sharescreen/ShareScreenFrameCounters.h"

#include <utility>

namespace ZolmarenScreen::ShareScreen {

ShareScreenFrameCounters::Count ShareScreenFrameCounters::Stage::Add(bool keyFrame) {
  Count count;
  count.total = total_.fetch_add(1) + 1;
  if (keyFrame) {
    count.pFramesBefore = pFramesSinceKeyFrame_.exchange(0);
  } else {
    pFramesSinceKeyFrame_.fetch_add(1);
  }
  return count;
}

void ShareScreenFrameCounters::Stage::Reset() {
  total_.store(0);
  pFramesSinceKeyFrame_.store(0);
}

void ShareScreenFrameCounters::ResetSender() {
  sequence_.store(0);
  captured_.store(0);
  drops_.store(0);
  encoded_.store(0);
  sent_.Reset();
}

void ShareScreenFrameCounters::ResetReceiver() {
  received_.Reset();
  decoded_.Reset();
  rendered_.store(0);
}

ShareScreenFrameCounters::Totals ShareScreenFrameCounters::Load() const {
  return {captured_.load(), encoded_.load(), sent_.Load(),    drops_.load(),
          received_.Load(), decoded_.Load(), rendered_.load()};
}

void ShareScreenFrameCounters::StartWindow(uint64_t nowMs) {
  const Totals totals = Load();
  Platform::MutexLock lock(windowMutex_);
  previous_ = totals;
  lastTickMs_ = nowMs;
}

ShareScreenFrameCounters::Window ShareScreenFrameCounters::NextWindow(uint64_t nowMs) {
  Window window;
  window.current = Load();
  uint64_t last = 0;
  {
    Platform::MutexLock lock(windowMutex_);
    last = std::exchange(lastTickMs_, nowMs);
    window.previous = std::exchange(previous_, window.current);
  }
  const uint64_t spanMs = last != 0 && last < nowMs ? nowMs - last : intervalMs_;
  window.seconds = double(spanMs) / 1000.0;
  return window;
}

}  // namespace ZolmarenScreen::ShareScreen

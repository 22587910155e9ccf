#pragma once
// The queue discipline the reporters share: every public method and every
// late event (completion, retry, timer) is carried to the reporter's serial
// queue holding the reporter only weakly, so that nothing runs for a reporter
// that is gone. A reporter whose handle was destroyed is closed: another
// thread may still hold it for a moment, but no queued work runs for it, so
// that the user defaults it was given may go right after its handle.

#include <chrono>
#include <functional>
#include <memory>

#include "platform/SerialQueue.h"
#include "usage/UsageReporting.h"

namespace ZolmarenScreen::UsageDetail {

template <typename Impl>
void PostWeakly(const std::shared_ptr<Impl>& self, std::function<void(Impl&)> block) {
  std::weak_ptr<Impl> weak = self;
  self->queue.Post([weak, block = std::move(block)] {
    auto strong = weak.lock();
    if (strong && !strong->closed) block(*strong);
  });
}

// Called by the handle's destructor: waits for the work in progress and
// closes the reporter, then lets it go.
template <typename Impl>
void CloseAndRelease(std::shared_ptr<Impl>& self) {
  if (!self) return;
  self->queue.Sync([&self] { self->closed = true; });
  self.reset();
}

// Runs `block` on the reporter's queue after `seconds`, through the
// environment's timer when a test put one there.
template <typename Impl>
void AfterDelayWeakly(const std::shared_ptr<Impl>& self, double seconds, std::function<void(Impl&)> block) {
  const auto delay = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
  std::weak_ptr<Impl> weak = self;
  if (self->environment.afterDelay) {
    self->environment.afterDelay(delay, [weak, block = std::move(block)] {
      if (auto strong = weak.lock()) PostWeakly(strong, block);
    });
    return;
  }
  self->queue.PostAfter(delay, [weak, block = std::move(block)] {
    auto strong = weak.lock();
    if (strong && !strong->closed) block(*strong);
  });
}

template <typename Impl>
bool Synchronize(Impl& self, std::string_view key) {
  if (self.environment.synchronize) return self.environment.synchronize(self.defaults, key);
  return SynchronizeFromFile(self.defaults, key);
}

}  // namespace ZolmarenScreen::UsageDetail

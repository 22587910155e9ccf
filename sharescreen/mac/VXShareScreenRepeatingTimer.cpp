/*
 * Runs a handler on the main queue at a fixed period until stopped. Start and Stop change the
 * shared state inside RunOnMainQueueSync, the same queue the ticks run on, so it needs no lock.
 */
#include "sharescreen/mac/VXShareScreenRepeatingTimer.h"

#include <chrono>
#include <cmath>

#include "platform/MainQueue.h"

namespace ZolmarenScreen::ShareScreen {

namespace {
constexpr double kMinimumPeriodSeconds = 0.1;
constexpr auto kLeeway = std::chrono::milliseconds(50);
}  // namespace

// Main thread only, except construction.
struct VXShareScreenRepeatingTimer::Impl {
  double interval = 0;
  std::function<void()> handler;
  std::unique_ptr<Platform::MainQueueTimer> timer;
  bool stopped = false;
};

double VXShareScreenRepeatingTimer::PeriodForInterval(double intervalSeconds) {
  // NaN fails the comparison and takes the floor too.
  return intervalSeconds > kMinimumPeriodSeconds ? intervalSeconds : kMinimumPeriodSeconds;
}

VXShareScreenRepeatingTimer::VXShareScreenRepeatingTimer(double intervalSeconds, std::function<void()> handler)
    : impl_(std::make_shared<Impl>()) {
  impl_->interval = intervalSeconds;
  impl_->handler = std::move(handler);
}

VXShareScreenRepeatingTimer::~VXShareScreenRepeatingTimer() { Stop(); }

void VXShareScreenRepeatingTimer::Start() {
  // The lambda holds its own reference, so the state outlives the hop whatever happens to the
  // timer object.
  auto impl = impl_;
  Platform::RunOnMainQueueSync([impl] {
    if (impl->stopped || impl->timer) return;
    const double period = PeriodForInterval(impl->interval);
    // Periods from 1e9 seconds up, and infinity, become 1e18 ns, which still fits int64_t; casting
    // a larger product could overflow.
    const auto periodNs = std::chrono::nanoseconds(
        std::isfinite(period) && period < 1e9 ? static_cast<int64_t>(period * 1e9) : int64_t(1e18));
    impl->timer = std::make_unique<Platform::MainQueueTimer>();
    // Weak, because Impl owns the timer and the timer owns this callback: a strong reference would
    // form a cycle.
    std::weak_ptr<Impl> weak = impl;
    impl->timer->Start(periodNs, kLeeway, [weak] {
      auto strong = weak.lock();
      if (!strong || strong->stopped || !strong->handler) return;
      // The handler may stop this timer: call a copy.
      auto handler = strong->handler;
      handler();
    });
  });
}

void VXShareScreenRepeatingTimer::Stop() {
  auto impl = impl_;
  Platform::RunOnMainQueueSync([impl] {
    if (impl->stopped) return;
    impl->stopped = true;
    impl->handler = nullptr;
    if (impl->timer) impl->timer->Stop();
    impl->timer.reset();
  });
}

}  // namespace ZolmarenScreen::ShareScreen

#pragma once
// The engine's periodic work on the main queue: a repeating timer whose
// period is at least 0.1 s and whose first fire comes one period after start.
// Start and Stop may be called from any thread that the main thread never
// waits for (they hop to the main thread synchronously).

#include <functional>
#include <memory>

namespace ZolmarenScreen::ShareScreen {

class VXShareScreenRepeatingTimer {
 public:
  VXShareScreenRepeatingTimer(double intervalSeconds, std::function<void()> handler);
  ~VXShareScreenRepeatingTimer();  // stops
  VXShareScreenRepeatingTimer(const VXShareScreenRepeatingTimer&) = delete;
  VXShareScreenRepeatingTimer& operator=(const VXShareScreenRepeatingTimer&) = delete;

  // Does nothing when already started or stopped.
  void Start();
  // Final and idempotent: a stopped timer cannot start again.
  void Stop();

  // The period the timer runs at: the interval, but not below 0.1 s.
  static double PeriodForInterval(double intervalSeconds);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace ZolmarenScreen::ShareScreen

#include "platform/Clock.h"

#include <time.h>

#include <atomic>

#include "platform/ProcessCpuTime.h"

namespace ZolmarenScreen::Platform {
namespace {

class SystemClock final : public Clock {
 public:
  MonotonicTime Monotonic() const override { return MonotonicClock::now(); }
  WallTime Wall() const override { return WallClock::now(); }
};

// Never destroyed: threads still running while the process exits read the time.
const Clock& TheSystemClock() {
  static const SystemClock* const clock = new SystemClock;
  return *clock;
}

std::atomic<const Clock*> gClock{nullptr};

}  // namespace

const Clock& CurrentClock() {
  const Clock* clock = gClock.load(std::memory_order_acquire);
  return clock != nullptr ? *clock : TheSystemClock();
}

MonotonicTime MonotonicNow() { return CurrentClock().Monotonic(); }
WallTime WallNow() { return CurrentClock().Wall(); }

std::chrono::nanoseconds ProcessCpuNow() {
  if (const Clock* clock = gClock.load(std::memory_order_acquire)) return clock->Monotonic().time_since_epoch();
  timespec now{};
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now) != 0) return {};
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

uint64_t MonotonicMicroseconds() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(MonotonicNow().time_since_epoch()).count());
}

void SetClockForTesting(const Clock* clock) { gClock.store(clock, std::memory_order_release); }

ManualClock::ManualClock(WallTime wall, MonotonicTime monotonic) : wall_(wall), monotonic_(monotonic) {}

MonotonicTime ManualClock::Monotonic() const {
  std::lock_guard lock(mutex_);
  return monotonic_;
}

WallTime ManualClock::Wall() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

void ManualClock::Advance(std::chrono::nanoseconds delta) {
  std::lock_guard lock(mutex_);
  monotonic_ += std::chrono::duration_cast<MonotonicClock::duration>(delta);
  wall_ += std::chrono::duration_cast<WallClock::duration>(delta);
}

void ManualClock::SetWall(WallTime wall) {
  std::lock_guard lock(mutex_);
  wall_ = wall;
}

}  // namespace ZolmarenScreen::Platform

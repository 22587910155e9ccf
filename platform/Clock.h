#pragma once
// Time sources. Code reads time through CurrentClock() so that tests can put a
// ManualClock in place; the default is the system's monotonic and wall clocks.

#include <chrono>
#include <mutex>

namespace ZolmarenScreen::Platform {

using MonotonicClock = std::chrono::steady_clock;
using MonotonicTime = MonotonicClock::time_point;
using WallClock = std::chrono::system_clock;
using WallTime = WallClock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonotonicTime Monotonic() const = 0;
  virtual WallTime Wall() const = 0;
};

// The clock in force: the system clock unless a test replaced it.
const Clock& CurrentClock();
MonotonicTime MonotonicNow();
WallTime WallNow();

// Microseconds of the monotonic clock, the unit of the system's own timestamps.
uint64_t MonotonicMicroseconds();

// Replaces the process-wide clock; nullptr restores the system clock. The
// clock must outlive its installation.
void SetClockForTesting(const Clock* clock);

// A clock that moves only when told to. Safe to read from several threads.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(WallTime wall = WallTime{}, MonotonicTime monotonic = MonotonicTime{std::chrono::hours(1)});
  MonotonicTime Monotonic() const override;
  WallTime Wall() const override;
  void Advance(std::chrono::nanoseconds delta);
  void SetWall(WallTime wall);

 private:
  mutable std::mutex mutex_;
  WallTime wall_;
  MonotonicTime monotonic_;
};

// Installs a clock for the life of the object.
class ScopedClockOverride {
 public:
  explicit ScopedClockOverride(const Clock& clock) { SetClockForTesting(&clock); }
  ~ScopedClockOverride() { SetClockForTesting(nullptr); }
  ScopedClockOverride(const ScopedClockOverride&) = delete;
  ScopedClockOverride& operator=(const ScopedClockOverride&) = delete;
};

}  // namespace ZolmarenScreen::Platform

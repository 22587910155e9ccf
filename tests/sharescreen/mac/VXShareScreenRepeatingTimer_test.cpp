// ZM_TSAN: start and stop hop to the main thread from other threads.
#include "sharescreen/mac/VXShareScreenRepeatingTimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "platform/MainQueue.h"

namespace ZolmarenScreen::ShareScreen {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(RepeatingTimerTest, PeriodFloor) {
  struct Case {
    double interval;
    double period;
  };
  for (const Case& c : {Case{0.02, 0.1}, Case{0, 0.1}, Case{-1, 0.1}, Case{0.1, 0.1}, Case{0.25, 0.25}, Case{5, 5}}) {
    EXPECT_DOUBLE_EQ(VXShareScreenRepeatingTimer::PeriodForInterval(c.interval), c.period) << c.interval;
  }
  EXPECT_DOUBLE_EQ(VXShareScreenRepeatingTimer::PeriodForInterval(std::nan("")), 0.1);
}

TEST(RepeatingTimerTest, FirstFireComesOnePeriodAfterStart) {
  std::vector<Clock::time_point> fires;
  VXShareScreenRepeatingTimer timer(0.02, [&] { fires.push_back(Clock::now()); });
  const auto start = Clock::now();
  timer.Start();
  timer.Start();  // already started: no second timer
  Platform::PumpMainQueueFor(50ms);
  // Not at once: nothing yet while the period has not passed (a loaded
  // machine may take longer than that to come back here).
  if (Clock::now() - start < 95ms) {
    EXPECT_TRUE(fires.empty()) << "fired at once";
  }
  ASSERT_TRUE(Platform::PumpMainQueueUntil([&] { return fires.size() >= 3; }, 10s));
  timer.Stop();
  EXPECT_GE(fires[0] - start, 95ms);
  // At the 0.1 s floor, not every 20 ms.
  EXPECT_GE(fires[2] - fires[0], 190ms);
}

TEST(RepeatingTimerTest, StoppedTimerIgnoresStart) {
  int fires = 0;
  VXShareScreenRepeatingTimer timer(0.1, [&] { ++fires; });
  timer.Stop();
  timer.Start();
  Platform::PumpMainQueueFor(300ms);
  EXPECT_EQ(fires, 0);
  timer.Stop();
}

TEST(RepeatingTimerTest, HandlerMayStopItsTimer) {
  int fires = 0;
  std::unique_ptr<VXShareScreenRepeatingTimer> timer;
  timer = std::make_unique<VXShareScreenRepeatingTimer>(0.1, [&] {
    ++fires;
    timer->Stop();
  });
  timer->Start();
  ASSERT_TRUE(Platform::PumpMainQueueUntil([&] { return fires == 1; }, 10s));
  Platform::PumpMainQueueFor(300ms);
  EXPECT_EQ(fires, 1);
}

TEST(RepeatingTimerTest, StartAndStopFromAnotherThread) {
  std::atomic<int> fires{0};
  auto timer = std::make_unique<VXShareScreenRepeatingTimer>(0.1, [&] { ++fires; });
  std::atomic<bool> started{false};
  std::thread worker([&] {
    timer->Start();  // waits for the main thread, which pumps below
    started = true;
  });
  ASSERT_TRUE(Platform::PumpMainQueueUntil([&] { return started.load() && fires.load() >= 2; }, 10s));
  worker.join();
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    timer.reset();  // destruction stops, through the main thread
    stopped = true;
  });
  ASSERT_TRUE(Platform::PumpMainQueueUntil([&] { return stopped.load(); }, 10s));
  stopper.join();
  const int after = fires.load();
  Platform::PumpMainQueueFor(300ms);
  EXPECT_EQ(fires.load(), after);
}

}  // namespace
}  // namespace ZolmarenScreen::ShareScreen

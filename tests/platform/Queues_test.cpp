// ZM_TSAN: queues hand work between threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/MainQueue.h"
#include "platform/Paths.h"
#include "platform/SerialQueue.h"
#include "tests/support/TestSupport.h"

namespace ZolmarenScreen::Platform {
namespace {

using namespace std::chrono_literals;

TEST(MainQueueTest, RunsPostedWorkInOrderOnTheMainThread) {
  ASSERT_TRUE(IsMainThread());
  std::vector<int> order;
  const auto posted = MonotonicClock::now();
  MonotonicClock::time_point delayedRanAt;
  PostToMainQueueAfter(30ms, [&] {
    delayedRanAt = MonotonicClock::now();
    order.push_back(3);
  });
  PostToMainQueue([&] { order.push_back(1); });
  std::thread([&] { PostToMainQueue([&] { order.push_back(IsMainThread() ? 2 : -2); }); }).join();
  // Posted work runs in posting order, the other thread's on the main thread.
  auto immediate = [&] {
    std::vector<int> ran;
    std::copy_if(order.begin(), order.end(), std::back_inserter(ran), [](int v) { return v != 3; });
    return ran;
  };
  ASSERT_TRUE(PumpMainQueueUntil([&] { return immediate().size() == 2; }, 10s));
  const auto immediateDone = MonotonicClock::now();
  EXPECT_EQ(immediate(), (std::vector<int>{1, 2}));
  // The delayed task never runs before its delay: when the immediate tasks
  // were done within it, it has not run yet (under load it may be due by then).
  if (immediateDone - posted < 30ms) {
    EXPECT_EQ(order.size(), 2u);
  }
  ASSERT_TRUE(PumpMainQueueUntil([&] { return order.size() == 3; }, 10s));
  EXPECT_GE(delayedRanAt - posted, 30ms);
}

TEST(MainQueueTest, PumpingRunsWhatWasPostedEvenPastItsDeadline) {
  // A thread that comes to the pump after its time is up (as a busy machine
  // may make it) still runs the work posted before: a zero duration stands
  // for that.
  int ran = 0;
  PostToMainQueue([&] { ++ran; });
  PostToMainQueue([&] { ++ran; });
  PumpMainQueueFor(0ms);
  EXPECT_EQ(ran, 2);
  PostToMainQueue([&] { ++ran; });
  EXPECT_TRUE(PumpMainQueueUntil([&] { return ran == 3; }, 0ms));
}

TEST(MainQueueTest, SyncHandOverWaitsAndRunsInlineOnMain) {
  bool inlineRan = false;
  RunOnMainQueueSync([&] { inlineRan = true; });  // on the main thread: no waiting for itself
  EXPECT_TRUE(inlineRan);

  std::atomic<bool> workerDone{false};
  bool ranOnMain = false;
  std::thread worker([&] {
    RunOnMainQueueSync([&] { ranOnMain = IsMainThread(); });
    workerDone = true;
  });
  EXPECT_TRUE(PumpMainQueueUntil([&] { return workerDone.load(); }, 10s));
  worker.join();
  EXPECT_TRUE(ranOnMain);
}

TEST(MainQueueTest, TimerFirstFireAndPeriod) {
  MainQueueTimer timer;
  std::vector<MonotonicClock::time_point> fires;
  // The first delay, not the interval: with a 3 s interval the first fire
  // comes well within 2 s, however slowly this machine dispatches.
  auto start = MonotonicClock::now();
  timer.Start(3s, 1ms, [&] { fires.push_back(MonotonicClock::now()); }, 5ms);
  ASSERT_TRUE(PumpMainQueueUntil([&] { return !fires.empty(); }, 2s));
  EXPECT_GE(fires[0] - start, 5ms);
  timer.Stop();

  fires.clear();
  start = MonotonicClock::now();
  timer.Start(40ms, 1ms, [&] { fires.push_back(MonotonicClock::now()); }, 5ms);
  EXPECT_TRUE(PumpMainQueueUntil([&] { return fires.size() >= 3; }, 10s));
  timer.Stop();
  ASSERT_GE(fires.size(), 3u);
  EXPECT_GE(fires[0] - start, 5ms);
  EXPECT_GE(fires[1] - fires[0], 38ms);
  EXPECT_GE(fires[2] - fires[1], 38ms);
  const size_t count = fires.size();
  PumpMainQueueFor(100ms);
  EXPECT_EQ(fires.size(), count);  // nothing after Stop
  EXPECT_FALSE(timer.IsRunning());
}

TEST(SerialQueueTest, FifoDelayedAndSync) {
  SerialQueue queue("bundle.zolmaren.screen.test");
  std::mutex mutex;
  std::vector<int> order;
  auto record = [&](int v) {
    std::lock_guard lock(mutex);
    order.push_back(v);
  };
  queue.PostAfter(20ms, [&] { record(4); });
  for (int i = 1; i <= 3; ++i) queue.Post([&, i] { record(i); });
  bool onQueue = false;
  queue.Sync([&] { onQueue = queue.IsCurrent(); });
  EXPECT_TRUE(onQueue);
  EXPECT_TRUE(Testing::WaitFor(
      [&] {
        std::lock_guard lock(mutex);
        return order.size() == 4;
      },
      10s));
  std::lock_guard lock(mutex);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST(SerialQueueTest, DestroyedFromItsOwnThreadAndDropsPendingWork) {
  std::atomic<bool> ran{false};
  auto* queue = new SerialQueue("self-destroying");
  std::atomic<bool> posted{false};
  std::atomic<bool> destroyed{false};
  queue->Post([&] {
    while (!posted) std::this_thread::sleep_for(1ms);
    delete queue;  // must not join itself
    destroyed = true;
  });
  posted = true;
  EXPECT_TRUE(Testing::WaitFor([&] { return destroyed.load(); }, 10s));

  auto* blocked = new SerialQueue("dropping");
  std::atomic<bool> release{false};
  std::atomic<bool> destroying{false};
  blocked->Post([&] {
    while (!release) std::this_thread::sleep_for(1ms);
  });
  blocked->Post([&] { ran = true; });
  // The blocking task is let go only once the destructor has begun (and had a
  // moment to take the pending work), however late this thread gets to it.
  std::thread releaser([&] {
    while (!destroying) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);
    release = true;
  });
  destroying = true;
  delete blocked;
  releaser.join();
  EXPECT_FALSE(ran.load());
}

TEST(UtilityPoolTest, RunsWork) {
  std::atomic<int> count{0};
  for (int i = 0; i < 16; ++i) PostToUtilityPool([&] { ++count; });
  EXPECT_TRUE(Testing::WaitFor([&] { return count == 16; }, 10s));
}

TEST(ClockTest, ManualClockReplacesTheSystemClock) {
  ManualClock clock(WallTime(std::chrono::seconds(1000)));
  {
    ScopedClockOverride scoped(clock);
    const auto before = MonotonicNow();
    clock.Advance(1500ms);
    EXPECT_EQ(MonotonicNow() - before, 1500ms);
    EXPECT_EQ(WallNow(), WallTime(std::chrono::milliseconds(1001500)));
  }
  EXPECT_GT(WallNow(), WallTime(std::chrono::hours(24 * 365 * 50)));
}

TEST(PathsTest, XdgFoldersAndHomeFromThePasswordDatabase) {
  Testing::TempDir dir;
  {
    Testing::ScopedEnv data("XDG_DATA_HOME", dir.Path().string());
    EXPECT_EQ(ApplicationSupportDirectory(), dir.Path() / "Zolmaren Screen");
  }
  Testing::ScopedEnv relative("XDG_DATA_HOME", "relative/ignored");
  Testing::ScopedEnv home("HOME", std::nullopt);
  auto support = UserApplicationSupportDirectory();
  ASSERT_TRUE(support);
  EXPECT_TRUE(support->is_absolute());
  EXPECT_EQ(support->filename(), "share");
}

}  // namespace
}  // namespace ZolmarenScreen::Platform

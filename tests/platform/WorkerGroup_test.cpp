// ZM_TSAN: the caller and the helper threads share the parts of a job.
#include "platform/WorkerGroup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace ZolmarenScreen::Platform {
namespace {

TEST(WorkerGroupTest, EveryPartRunsOnceBeforeRunReturns) {
  for (size_t helpers : {size_t(0), size_t(1), size_t(3)}) {
    WorkerGroup group(helpers);
    EXPECT_EQ(group.HelperCount(), helpers);
    // Many jobs in a row, of every size: a helper late for one job must
    // never run a part of the next with the old one's function.
    for (size_t count = 0; count < 40; ++count) {
      std::vector<std::atomic<int>> runs(count);
      group.Run(count, [&](size_t i) {
        if (i % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        runs[i].fetch_add(1);
      });
      for (size_t i = 0; i < count; ++i) {
        EXPECT_EQ(runs[i].load(), 1) << helpers << " helpers, part " << i << " of " << count;
      }
    }
  }
}

TEST(WorkerGroupTest, WithoutHelpersEveryPartRunsOnTheCaller) {
  WorkerGroup group(0);
  std::atomic<int> elsewhere{0};
  const auto caller = std::this_thread::get_id();
  group.Run(16, [&](size_t) { elsewhere += std::this_thread::get_id() != caller; });
  EXPECT_EQ(elsewhere.load(), 0);
}

TEST(WorkerGroupTest, HelpersRunPartsAtTheSameTimeAsTheCaller) {
  // Each of two parts waits for the other to start: only two threads at
  // once finish them (bounded, so a fault fails instead of hanging).
  WorkerGroup group(1);
  std::atomic<int> started{0};
  std::atomic<int> metPartner{0};
  group.Run(2, [&](size_t) {
    started.fetch_add(1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (started.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    metPartner += started.load() == 2;
  });
  EXPECT_EQ(metPartner.load(), 2);
}

TEST(WorkerGroupTest, DestroyedBeforeAndAfterItsHelpersStarted) {
  { WorkerGroup unused(2); }
  WorkerGroup group(2);
  std::atomic<int> runs{0};
  group.Run(8, [&](size_t) { runs.fetch_add(1); });
  EXPECT_EQ(runs.load(), 8);
}

TEST(WorkerGroupTest, DefaultHelperCountLeavesAProcessorAndStaysSmall) {
  const size_t helpers = DefaultHelperCount();
  EXPECT_LE(helpers, 3u);
  if (std::thread::hardware_concurrency() > 1) {
    EXPECT_LT(helpers, std::thread::hardware_concurrency());
    EXPECT_GE(helpers, 1u);
  }
}

}  // namespace
}  // namespace ZolmarenScreen::Platform

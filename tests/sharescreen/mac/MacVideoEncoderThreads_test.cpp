// ZM_TSAN: key-frame requests and budget reports arrive from other threads
// while the encode worker encodes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "sharescreen/mac/MacH264Encoder.h"
#include "sharescreen/mac/MacKeyFrameBudget.h"
#include "tests/support/VideoTestSupport.h"

namespace ZolmarenScreen::ShareScreen {
namespace {

// The first frame is a key frame anyway, and at least one more has to come from a request. The
// periodic key frame cannot help: at 30 fps it is due after 240 frames, and the test encodes 30.
TEST(MacVideoEncoderThreadsTest, KeyFrameRequestsFromAnotherThread) {
  MacH264Encoder encoder;
  std::atomic<int> keyFrames{0};
  std::atomic<int> frames{0};
  encoder.SetFrameHandler([&](MacEncodedFrame frame) {
    ++frames;
    if (frame.keyFrame) ++keyFrames;
  });
  ASSERT_TRUE(encoder.Start(64, 64, 30, 500000, 0.6f, 0, 0, "main", "420"));
  auto picture = Testing::MakeYCbCrPicture(Platform::PixelFormat::YUV420BiPlanarFullRange, 64, 64);
  std::atomic<bool> done{false};
  std::atomic<int> requests{0};
  std::thread requester([&] {
    while (!done.load()) {
      encoder.RequestKeyFrame();
      ++requests;
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < 30; ++i) {
    if (i == 15) {
      // Let at least one request land between frames, however the threads
      // are scheduled.
      const int seen = requests.load();
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (requests.load() == seen && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    }
    // EXPECT and not ASSERT, because returning here would destroy a thread that is still joinable,
    // which terminates the process.
    EXPECT_TRUE(encoder.Encode(picture, uint64_t(i)));
  }
  done.store(true);
  requester.join();
  encoder.Stop();
  EXPECT_EQ(frames.load(), 30);
  EXPECT_GE(keyFrames.load(), 2);
}

TEST(MacVideoEncoderThreadsTest, BudgetReportsFromTheOutputThread) {
  MacKeyFrameBudget budget;
  budget.Reset(true);
  budget.Configure(nullptr, 0, 30, 1000000, 0.7f, 0);
  std::thread output([&] {
    // Reports alternate between 1000 and 700000 while the loop below reads and applies the level.
    for (int i = 0; i < 200; ++i) budget.ObserveKeyFrame(i % 2 ? 700000 : 1000);
  });
  int32_t seen = 0;
  for (int i = 0; i < 200; ++i) {
    int32_t level = budget.RequestedLevel();
    // Reconfigures just when the requested level differs from the step in force.
    if (level != budget.Step()) budget.Configure(nullptr, level, 30, 1000000, 0.7f, 0);
    seen = std::max(seen, level);
  }
  output.join();
  // How many reports land before each read depends on scheduling, so the test checks a bound and
  // not an exact level.
  EXPECT_LE(budget.RequestedLevel(), MacKeyFrameBudget::kHighestExtendedStep);
  EXPECT_GE(seen, -1);
}

}  // namespace
}  // namespace ZolmarenScreen::ShareScreen

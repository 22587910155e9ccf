// ZM_TSAN: samples run on two tracker queues and the main queue.
#include "sharescreen/mac/MacCursorTracker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>

#include "platform/Clock.h"
#include "platform/DisplayServices.h"
#include "platform/MainQueue.h"
#include "sharescreen/mac/MacVirtualDisplay.h"
#include "tests/support/DisplayTestSupport.h"

namespace ZolmarenScreen::ShareScreen {
namespace {

using namespace std::chrono_literals;
using Platform::DisplayPoint;
using Platform::MouseButton;
using Platform::MouseEventType;
using Platform::PumpMainQueueUntil;
using Testing::RunCommand;
using Testing::XServer;

// What a tracker delivered, with the time of each delivery.
struct Deliveries {
  std::mutex mutex;
  std::vector<ShareScreenCursorState> states;
  std::vector<ShareScreenCursorImage> images;
  std::vector<Platform::MonotonicTime> imageTimes;
  std::atomic<int> refuseImages{0};  // how many images to refuse before accepting

  MacCursorTracker::StateHandler OnState() {
    return [this](const ShareScreenCursorState& state) {
      std::lock_guard lock(mutex);
      states.push_back(state);
    };
  }
  MacCursorTracker::ImageHandler OnImage() {
    return [this](ShareScreenCursorImage image) {
      std::lock_guard lock(mutex);
      imageTimes.push_back(Platform::MonotonicNow());
      if (refuseImages > 0) {
        --refuseImages;
        images.push_back(image);
        images.back().pngData.clear();  // marks a refused delivery
        return false;
      }
      images.push_back(std::move(image));
      return true;
    };
  }
  size_t StateCount() {
    std::lock_guard lock(mutex);
    return states.size();
  }
  size_t ImageCount() {
    std::lock_guard lock(mutex);
    return images.size();
  }
  ShareScreenCursorState LastState() {
    std::lock_guard lock(mutex);
    return states.back();
  }
  ShareScreenCursorImage Image(size_t i) {
    std::lock_guard lock(mutex);
    return images.at(i);
  }
};

bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
  return PumpMainQueueUntil(done, timeout);
}

// The cursor changes as the pointer enters a window with a cursor of its own
// (a crosshair) and leaves it for the desktop (the server's default cursor).
void PointAt(double x, double y) {
  ASSERT_TRUE(Platform::PostMouseEvent(MouseEventType::MouseMoved, {x, y}, MouseButton::Left, 0));
}
void PointAtDesktop() { PointAt(20, 20); }
void PointAtWindow() { PointAt(350, 250); }

TEST(MacCursorTrackerRulesTest, AccessibilityScaleIsClampedAndDefaultsToOne) {
  const std::pair<std::optional<double>, float> cases[] = {
      {std::nullopt, 1.0f}, {0.5, 1.0f}, {6.0, 4.0f}, {2.5, 2.5f}, {1.0, 1.0f},
      {std::numeric_limits<double>::quiet_NaN(), 1.0f}, {std::numeric_limits<double>::infinity(), 1.0f},
  };
  for (const auto& [preference, scale] : cases) EXPECT_EQ(CursorAccessibilityScale(preference), scale);
}

TEST(MacCursorTrackerRulesTest, HashIsFnv1aWithTheTrackersSeed) {
  EXPECT_EQ(CursorImageHash({}), 0x14650fb0739d0383ULL);
  uint64_t expected = 0x14650fb0739d0383ULL;
  for (uint8_t byte : {0x89, 0x50, 0x4e, 0x47}) expected = (expected ^ byte) * 0x100000001b3ULL;
  EXPECT_EQ(CursorImageHash({0x89, 0x50, 0x4e, 0x47}), expected);
  EXPECT_NE(CursorImageHash({1, 2}), CursorImageHash({2, 1}));
}

TEST(MacCursorTrackerRulesTest, StartRefusesMissingDisplayOrCallbacks) {
  XServer server(XServer::Kind::Xvfb, 640, 480);
  ASSERT_TRUE(server.Started());
  Deliveries d;
  MacCursorTracker tracker;
  EXPECT_FALSE(tracker.Start(0, d.OnState(), d.OnImage()));
  EXPECT_FALSE(tracker.Start(Platform::MainDisplayId(), nullptr, d.OnImage()));
  EXPECT_FALSE(tracker.Start(Platform::MainDisplayId(), d.OnState(), nullptr));
  EXPECT_FALSE(tracker.Start(0x7fff0001, d.OnState(), d.OnImage()));  // no bounds
  tracker.RequestImageResend();  // stopped: nothing
  Platform::PumpMainQueueFor(200ms);
  EXPECT_EQ(d.StateCount(), 0u);
  EXPECT_EQ(d.ImageCount(), 0u);
}

class MacCursorTrackerXvfbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Started());
    // A loaded machine may answer for the new server's monitor a moment late.
    ASSERT_TRUE(Testing::WaitFor(
        [] { return Platform::MainDisplayId() != 0 && !Platform::DisplayBounds(Platform::MainDisplayId()).IsEmpty(); },
        10s));
    ASSERT_TRUE(Platform::PostMouseEvent(MouseEventType::MouseMoved, {160, 120}, MouseButton::Left, 0));
  }
  XServer server_{XServer::Kind::Xvfb, 640, 480};
};

TEST_F(MacCursorTrackerXvfbTest, StillPointerGivesOneStatePerSecond) {
  Deliveries d;
  MacCursorTracker tracker;
  ASSERT_TRUE(tracker.Start(Platform::MainDisplayId(), d.OnState(), d.OnImage()));
  const auto start = Platform::MonotonicNow();
  PumpUntil([&] { return Platform::MonotonicNow() - start > 2500ms; }, 3s);
  tracker.Stop();
  std::lock_guard lock(d.mutex);
  // At once, then after one and two seconds.
  ASSERT_EQ(d.states.size(), 3u);
  for (size_t i = 0; i < d.states.size(); ++i) {
    EXPECT_TRUE(d.states[i].visible);
    EXPECT_FLOAT_EQ(d.states[i].x, 0.25f);
    EXPECT_FLOAT_EQ(d.states[i].y, 0.25f);
    if (i > 0) {
      EXPECT_EQ(d.states[i].sequence, d.states[i - 1].sequence + 1);
    }
  }
}

TEST_F(MacCursorTrackerXvfbTest, MovesAreDeliveredAndNumbersRunOnAcrossRestarts) {
  Deliveries d;
  MacCursorTracker tracker;
  ASSERT_TRUE(tracker.Start(Platform::MainDisplayId(), d.OnState(), d.OnImage()));
  ASSERT_TRUE(PumpUntil([&] { return d.StateCount() >= 1 && d.ImageCount() >= 1; }));
  ASSERT_TRUE(Platform::PostMouseEvent(MouseEventType::MouseMoved, {480, 360}, MouseButton::Left, 0));
  ASSERT_TRUE(PumpUntil([&] { return d.LastState().x == 0.75f; }));
  EXPECT_FLOAT_EQ(d.LastState().y, 0.75f);

  // A restart (as an Extend resize does) keeps counting: the viewer's
  // watermarks stay behind the new numbers.
  ASSERT_TRUE(tracker.Start(Platform::MainDisplayId(), d.OnState(), d.OnImage()));
  const size_t states = d.StateCount(), images = d.ImageCount();
  ASSERT_TRUE(PumpUntil([&] { return d.StateCount() > states && d.ImageCount() > images; }));
  EXPECT_EQ(d.Image(images).revision, d.Image(images - 1).revision + 1);
  std::lock_guard lock(d.mutex);
  EXPECT_EQ(d.states[states].sequence, d.states[states - 1].sequence + 1);
}

TEST_F(MacCursorTrackerXvfbTest, ImageChangesAThenBThenADeliversAAgain) {
  Testing::TestWindow window(300, 200, 200, 150, "#00ff00");
  ASSERT_TRUE(window.Shown());
  PointAtDesktop();
  Deliveries d;
  MacCursorTracker tracker;
  ASSERT_TRUE(tracker.Start(Platform::MainDisplayId(), d.OnState(), d.OnImage()));
  ASSERT_TRUE(PumpUntil([&] { return d.ImageCount() == 1; }));
  PointAtWindow();
  ASSERT_TRUE(PumpUntil([&] { return d.ImageCount() == 2; }));
  PointAtDesktop();
  ASSERT_TRUE(PumpUntil([&] { return d.ImageCount() == 3; }));
  Platform::PumpMainQueueFor(400ms);  // nothing more while the cursor stays
  tracker.Stop();

  std::lock_guard lock(d.mutex);
  ASSERT_EQ(d.images.size(), 3u);
  EXPECT_NE(d.images[0].pngData, d.images[1].pngData);
  EXPECT_EQ(d.images[0].pngData, d.images[2].pngData);
  EXPECT_EQ(d.images[1].revision, d.images[0].revision + 1);
  EXPECT_EQ(d.images[2].revision, d.images[1].revision + 1);
  const auto& first = d.images[0];
  EXPECT_GT(first.pixelWidth, 0u);
  EXPECT_EQ(first.pointWidth, float(first.pixelWidth));  // scale 1 here
  EXPECT_GE(first.hotSpotX, 0.0f);
  EXPECT_LT(first.hotSpotX, first.pointWidth);
  ASSERT_GE(first.pngData.size(), 8u);
  EXPECT_EQ(first.pngData[1], 'P');
}

TEST_F(MacCursorTrackerXvfbTest, AtMostOneImageCaptureEvery250Milliseconds) {
  Testing::TestWindow window(300, 200, 200, 150, "#00ff00");
  ASSERT_TRUE(window.Shown());
  PointAtDesktop();
  // The captures' spacing is read from a clock the test moves, 60 ms a step.
  Platform::ManualClock clock;
  Platform::ScopedClockOverride clockOverride(clock);
  Deliveries d;
  MacCursorTracker tracker;
  ASSERT_TRUE(tracker.Start(Platform::MainDisplayId(), d.OnState(), d.OnImage()));
  ASSERT_TRUE(PumpUntil([&] { return d.ImageCount() == 1; }));
  const auto first = d.Image(0).pngData;
  // Cursor changes far faster than the captures may follow, ending on the
  // window's picture, which differs from the first one.
  for (int i = 0; i < 9; ++i) {
    if (i % 2 == 0) {
      PointAtWindow();
    } else {
      PointAtDesktop();
    }
    Platform::PumpMainQueueFor(60ms);
    clock.Advance(60ms);
  }
  // The last picture always arrives in the end.
  clock.Advance(250ms);
  const auto lastIsTheWindows = [&] {
    std::lock_guard lock(d.mutex);
    return d.images.size() >= 2 && d.images.back().pngData != first;
  };
  EXPECT_TRUE(PumpUntil(lastIsTheWindows));
  Platform::PumpMainQueueFor(600ms);
  tracker.Stop();
  // 790 ms passed on the clock: a capture at the start, the next at 300 ms at
  // the earliest (the first step at or past 250), the one after not before
  // 550, which the clock skipped to 790.
  EXPECT_LE(d.ImageCount(), 3u);
  EXPECT_TRUE(lastIsTheWindows());
}

TEST_F(MacCursorTrackerXvfbTest, ResendAndRefusedImagesComeAgainWithTheNextRevision) {
  // The captures' spacing is read from a clock the test moves: a picture comes
  // again only once 250 ms have passed on it since the last capture.
  Platform::ManualClock clock;
  Platform::ScopedClockOverride clockOverride(clock);
  Deliveries d;
  d.refuseImages = 1;
  MacCursorTracker tracker;
  ASSERT_TRUE(tracker.Start(Platform::MainDisplayId(), d.OnState(), d.OnImage()));
  ASSERT_TRUE(PumpUntil([&] { return d.ImageCount() == 1; }));
  EXPECT_TRUE(d.Image(0).pngData.empty());
  // The first delivery was refused: the same picture comes again, not before
  // the spacing has passed.
  clock.Advance(249ms);
  Platform::PumpMainQueueFor(400ms);
  EXPECT_EQ(d.ImageCount(), 1u);
  clock.Advance(1ms);
  ASSERT_TRUE(PumpUntil([&] { return d.ImageCount() == 2; }));
  EXPECT_EQ(d.Image(1).revision, d.Image(0).revision + 1);
  EXPECT_FALSE(d.Image(1).pngData.empty());
  clock.Advance(1000ms);
  Platform::PumpMainQueueFor(400ms);
  EXPECT_EQ(d.ImageCount(), 2u) << "an accepted picture is not sent again";

  tracker.RequestImageResend();
  ASSERT_TRUE(PumpUntil([&] { return d.ImageCount() == 3; }));
  EXPECT_EQ(d.Image(2).pngData, d.Image(1).pngData);
  EXPECT_EQ(d.Image(2).revision, d.Image(1).revision + 1);
}

TEST_F(MacCursorTrackerXvfbTest, StopFromInsideTheCallbacksDoesNotWaitForItself) {
  MacCursorTracker tracker;
  std::atomic<int> states{0};
  std::atomic<bool> stopReturned{false};
  ASSERT_TRUE(tracker.Start(
      Platform::MainDisplayId(),
      [&](const ShareScreenCursorState&) {
        ++states;
        tracker.Stop();
        stopReturned = true;
      },
      [](ShareScreenCursorImage) { return true; }));
  // The stop hands work to the main thread, which keeps pumping here.
  ASSERT_TRUE(PumpUntil([&] { return stopReturned.load(); }));
  Platform::PumpMainQueueFor(200ms);
  EXPECT_EQ(states.load(), 1);
}

class MacCursorTrackerXorgTest : public ::testing::Test {
 protected:
  XServer server_{XServer::Kind::XorgDummy, 1280, 720};
};

TEST_F(MacCursorTrackerXorgTest, OffTheDisplayIsNotVisibleAndClampedToTheSideItLeft) {
  ASSERT_TRUE(server_.Started());
  MacVirtualDisplay display;
  ASSERT_TRUE(display.Create(800, 600, false, VirtualDisplayPlacement::Left));  // at x -800
  Deliveries d;
  MacCursorTracker tracker;
  ASSERT_TRUE(tracker.Start(display.DisplayId(), d.OnState(), d.OnImage()));

  struct Case {
    DisplayPoint at;
    bool visible;
    float x, y;
  };
  const Case cases[] = {
      {{-400, 150}, true, 0.5f, 0.25f},
      {{100, 300}, false, 1.0f, 0.5f},   // on the main display, right of it
      {{0, 0}, false, 1.0f, 0.0f},       // exactly on its right edge
      {{-800, 599}, true, 0.0f, 599.0f / 600},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(Platform::PostMouseEvent(MouseEventType::MouseMoved, c.at, MouseButton::Left, 0));
    const auto here = Platform::CurrentPointerLocation();
    ASSERT_TRUE(here);
    if (c.at.y < 600) {
      EXPECT_EQ(here->x, c.at.x);
      EXPECT_EQ(here->y, c.at.y);
    }
    const bool arrived = PumpUntil([&] {
      if (d.StateCount() == 0) return false;
      auto s = d.LastState();
      return s.visible == c.visible && std::fabs(s.x - c.x) < 1e-6 && std::fabs(s.y - c.y) < 2e-3;
    });
    EXPECT_TRUE(arrived) << c.at.x << "," << c.at.y << " last x=" << d.LastState().x << " y=" << d.LastState().y
                         << " visible=" << d.LastState().visible;
  }
  tracker.Stop();
}

}  // namespace
}  // namespace ZolmarenScreen::ShareScreen

/*
 * Checks the sizing arithmetic behind a virtual display first, then the display itself on real X
 * servers. The pure tests go in the order the values are used: candidate sizes, a request in
 * points and pixels, a scored choice among modes, the measured capture size and the origin beside
 * the main display. The server tests then create and remove displays and compare what the object
 * reports with what xrandr prints from a separate process. Servers that cannot grow, or are
 * absent, must make creation fail and leave the display id at 0.
 */
#include "sharescreen/mac/MacVirtualDisplay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "platform/DisplayServices.h"
#include "platform/MainQueue.h"
#include "tests/support/TestSupport.h"

namespace ZolmarenScreen::ShareScreen {
namespace {

using namespace std::chrono_literals;
using Platform::DisplayMode;
using Platform::DisplayRect;
using Testing::RunCommand;
using Testing::XServer;

// Oversized requests are scaled to fit 4096x2304 and then 3840x2160, keeping their shape, and are
// listed after the original size. Scaled sides go down to an even number and not below 2:
// 6000x2000 at 4096 wide gives 1365.3, so 1364, and 100000x3 gives 0.12, so 2. A size already at a
// limit is not listed twice, and one with a zero side comes back alone.
TEST(MacVirtualDisplayCandidateSizesTest, FitsLargeSizesInsideTheTwoLimits) {
  struct Case {
    uint32_t w, h;
    std::vector<MacVirtualDisplaySize> expected;
  };
  const Case cases[] = {
      {1920, 1080, {{1920, 1080}}},
      {5120, 2880, {{5120, 2880}, {4096, 2304}, {3840, 2160}}},
      {6000, 2000, {{6000, 2000}, {4096, 1364}, {3840, 1280}}},
      {3000, 4000, {{3000, 4000}, {1728, 2304}, {1620, 2160}}},
      {4096, 2304, {{4096, 2304}, {3840, 2160}}},
      {0, 5000, {{0, 5000}}},
      {9000, 0, {{9000, 0}}},
      {100000, 3, {{100000, 3}, {4096, 2}, {3840, 2}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MacVirtualDisplayCandidateSizes(c.w, c.h), c.expected) << c.w << "x" << c.h;
  }
}

TEST(MacVirtualDisplayGeometryTest, RequestHalvesHiDPIAndTreatsZeroAsOne) {
  auto hiDPI = MakeVirtualDisplayRequest(2880, 1800, true);
  EXPECT_EQ(hiDPI.modeWidth, 1440u);
  EXPECT_EQ(hiDPI.modeHeight, 900u);
  EXPECT_EQ(hiDPI.pixelsPerInch, 218);
  // Pixels times 25.4 over pixels per inch is the physical size in millimetres: 2880 * 25.4 / 218
  // is about 335.6.
  EXPECT_NEAR(hiDPI.pixelWidth * 25.4 / hiDPI.pixelsPerInch, 335.6, 0.05);
  EXPECT_NEAR(hiDPI.pixelHeight * 25.4 / hiDPI.pixelsPerInch, 209.7, 0.05);
  auto plain = MakeVirtualDisplayRequest(1920, 1080, false);
  EXPECT_EQ(plain.modeWidth, 1920u);
  EXPECT_EQ(plain.pixelsPerInch, 113);
  EXPECT_NEAR(plain.pixelWidth * 25.4 / plain.pixelsPerInch, 431.6, 0.05);
  EXPECT_NEAR(plain.pixelHeight * 25.4 / plain.pixelsPerInch, 242.8, 0.05);
  auto zero = MakeVirtualDisplayRequest(0, 1080, false);
  EXPECT_EQ(zero.pixelWidth, 1u);
  EXPECT_EQ(zero.modeWidth, 1u);
  auto thin = MakeVirtualDisplayRequest(1, 1080, true);
  // Halving one pixel must not give a zero-width mode, so the width stays at 1 while 1080 halves
  // to 540.
  EXPECT_EQ(thin.modeWidth, 1u);
  EXPECT_EQ(thin.modeHeight, 540u);
}

// Points come first, then pixels. The last two fields are the same in all modes built here, so
// differences in score come from the sizes alone.
DisplayMode Mode(uint32_t w, uint32_t h, uint32_t pw, uint32_t ph) { return DisplayMode{w, h, pw, ph, 60.0, 0}; }

TEST(MacVirtualDisplayGeometryTest, ModeScoresPreferExactThenTwoXThenSamePoints) {
  const auto hiDPI = MakeVirtualDisplayRequest(2880, 1800, true);
  // Penalties: exact 0, 2x with HiDPI 1, same points 2, otherwise 4 with HiDPI.
  EXPECT_EQ(*ScoreVirtualDisplayMode(Mode(1440, 900, 2880, 1800), hiDPI), 0.0);
  // Lower is better. The penalty is multiplied by 1e12 so that it outweighs the distances in these
  // cases. Here it is 1, plus the squared differences in points (160 and 100) and a tenth of the
  // pixel differences (320 and 200), 35652 in all.
  EXPECT_NEAR(*ScoreVirtualDisplayMode(Mode(1280, 800, 2560, 1600), hiDPI),
              1e12 + 160.0 * 160 + 100.0 * 100 + 0.1 * (320 + 200), 1e-3);
  EXPECT_NEAR(*ScoreVirtualDisplayMode(Mode(1440, 900, 1440, 900), hiDPI), 2e12 + 0.1 * (1440 + 900), 1e-3);
  // The pixels match the request exactly, so only the differences in points, 1440 and 900, add to
  // the penalty.
  EXPECT_NEAR(*ScoreVirtualDisplayMode(Mode(2880, 1800, 2880, 1800), hiDPI),
              4e12 + 1440.0 * 1440 + 900.0 * 900, 1e-3);
  // The aspect ratio term, and pixels of 0 read as the points.
  const auto plain = MakeVirtualDisplayRequest(1920, 1080, false);
  // Without HiDPI the last penalty is 3, not 4. The height is 120 off in both points and pixels,
  // and the aspect ratios 1.6 and 1.778 add about 177778.
  EXPECT_NEAR(*ScoreVirtualDisplayMode(Mode(1920, 1200, 0, 0), plain),
              2e12 * 0 + 3e12 + 120.0 * 120 + 0.1 * 120 + 1e6 * std::fabs(1.6 - 1920.0 / 1080), 1e-3);
  // A mode too small in points or in pixels gets no score at all: 319 points wide fails here, and
  // 199 pixels high fails below.
  EXPECT_FALSE(ScoreVirtualDisplayMode(Mode(319, 900, 640, 1800), hiDPI));
  EXPECT_FALSE(ScoreVirtualDisplayMode(Mode(640, 480, 640, 199), hiDPI));

  std::vector<DisplayMode> modes{Mode(2880, 1800, 2880, 1800), Mode(1280, 800, 2560, 1600),
                                 Mode(1440, 900, 2880, 1800), Mode(1440, 900, 2880, 1800)};
  auto choice = SelectVirtualDisplayMode(modes, hiDPI);
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->index, 2u);  // equal scores keep the earlier mode
  EXPECT_TRUE(choice->exact);
  // With no mode large enough there is no choice, rather than a poor one.
  EXPECT_FALSE(SelectVirtualDisplayMode({Mode(300, 200, 300, 200), Mode(640, 100, 640, 100)}, hiDPI));
  // A mode in the worst penalty class is still chosen when it is the sole candidate; the exact
  // flag is what tells the caller that it differs from the request.
  auto onlyScaled = SelectVirtualDisplayMode({Mode(2880, 1800, 2880, 1800)}, hiDPI);
  ASSERT_TRUE(onlyScaled);
  EXPECT_FALSE(onlyScaled->exact);
}

TEST(MacVirtualDisplayGeometryTest, CaptureSizeFollowsTwoXModesAndBackingScale) {
  const auto request = MakeVirtualDisplayRequest(2880, 1800, true);
  auto twoX = MeasureVirtualDisplayGeometry(Mode(1440, 900, 2880, 1800), 2.0, request, true);
  EXPECT_EQ(twoX.captureWidth, 2880u);
  EXPECT_EQ(twoX.captureHeight, 1800u);
  EXPECT_TRUE(twoX.twoXPixelMode);
  EXPECT_TRUE(twoX.useHiDPICapture);
  EXPECT_TRUE(twoX.IsUsable());
  EXPECT_EQ(twoX.requestedWidth, 1440u);
  EXPECT_EQ(twoX.descriptorWidth, 2880u);

  // 2560 pixels are not twice 1440 points, so the capture size comes from the backing scale
  // instead: 1440 * 2.0 = 2880, more than the mode's own pixels.
  auto scaled = MeasureVirtualDisplayGeometry(Mode(1440, 900, 2560, 1600), 2.0, request, false);
  EXPECT_EQ(scaled.captureWidth, 2880u);
  EXPECT_EQ(scaled.captureHeight, 1800u);
  EXPECT_FALSE(scaled.twoXPixelMode);
  EXPECT_TRUE(scaled.useHiDPICapture);

  auto halves = MeasureVirtualDisplayGeometry(Mode(1001, 901, 1001, 901), 1.5, request, false);
  EXPECT_EQ(halves.captureWidth, 1502u);  // 1501.5 rounds away from zero
  EXPECT_EQ(halves.captureHeight, 1352u);

  // A scale this close to 1 counts as no scaling: the capture stays at 1440 and not 1454.
  auto flat = MeasureVirtualDisplayGeometry(Mode(1440, 900, 0, 0), 1.01, request, false);
  EXPECT_EQ(flat.pixelWidth, 1440u);
  EXPECT_EQ(flat.captureWidth, 1440u);
  EXPECT_FALSE(flat.useHiDPICapture);

  auto none = MeasureVirtualDisplayGeometry(std::nullopt, std::nullopt, request, false);
  EXPECT_EQ(none.backingScale, 1.0);
  EXPECT_FALSE(none.IsUsable());
  EXPECT_FALSE(MeasureVirtualDisplayGeometry(Mode(1440, 199, 1440, 199), 1.0, request, false).IsUsable());
}

TEST(MacVirtualDisplayGeometryTest, PlacementOriginsBesideTheMainDisplay) {
  const DisplayRect main{0, 0, 1920, 1080};
  const DisplayRect virt{1920, 0, 1440, 900};
  EXPECT_EQ(VirtualDisplayPlacementOrigin(main, virt, VirtualDisplayPlacement::Left), std::make_pair(-1440, 0));
  EXPECT_EQ(VirtualDisplayPlacementOrigin(main, virt, VirtualDisplayPlacement::Right), std::make_pair(1920, 0));
  // An unknown placement value falls back to the right side, and the fractional origin 10.6 is
  // rounded to 11.
  EXPECT_EQ(VirtualDisplayPlacementOrigin(DisplayRect{0, 10.6, 1920, 1080}, virt, VirtualDisplayPlacement(7)),
            std::make_pair(1920, 11));
}

TEST(MacVirtualDisplayTest, SerialNumbersAreNeverZeroAndAdvanceByOne) {
  const uint32_t a = NextVirtualDisplaySerial();
  const uint32_t b = NextVirtualDisplaySerial();
  EXPECT_NE(a, 0u);
  EXPECT_NE(b, 0u);
  // The counter skips 0 when it wraps, so 0xffffffff is followed by 1.
  EXPECT_TRUE(b == a + 1 || (a == 0xffffffffu && b == 1u));
}

// xrandr's own view of the monitors, as another client sees them.
std::string ListMonitors() {
  std::string out;
  RunCommand("xrandr --listmonitors", &out);
  return out;
}

std::string ScreenLine() {
  std::string out;
  RunCommand("xrandr | head -1", &out);
  return out;
}

// Each test gets a fresh server. A display local to the test body is destroyed before the fixture,
// so its removal still finds the server running.
class MacVirtualDisplayXorgTest : public ::testing::Test {
 protected:
  XServer server_{XServer::Kind::XorgDummy, 1920, 1080};
};

TEST_F(MacVirtualDisplayXorgTest, RightOfTheMainDisplayAndRemovedAgain) {
  ASSERT_TRUE(server_.Started());
  MacVirtualDisplay display;
  ASSERT_TRUE(display.Create(1280, 720, false, VirtualDisplayPlacement::Right));
  ASSERT_NE(display.DisplayId(), 0u);
  const auto geometry = display.Geometry();
  EXPECT_EQ(geometry.captureWidth, 1280u);
  EXPECT_EQ(geometry.captureHeight, 720u);
  EXPECT_TRUE(geometry.exact);
  EXPECT_TRUE(geometry.IsUsable());
  // xrandr prints millimetres after each side, as in 1280/…x720/…, so width and height are
  // searched for separately.
  EXPECT_NE(ListMonitors().find("Zolmaren Screen 1280/"), std::string::npos) << ListMonitors();
  EXPECT_NE(ListMonitors().find("x720/"), std::string::npos);
  EXPECT_NE(ListMonitors().find("+1920+0"), std::string::npos) << ListMonitors();
  // The desktop grows to 1920 + 1280 = 3200 wide, and its height stays that of the taller display,
  // 1080.
  EXPECT_NE(ScreenLine().find("current 3200 x 1080"), std::string::npos) << ScreenLine();
  const auto bounds = Platform::DisplayBounds(display.DisplayId());
  EXPECT_EQ(bounds.x, 1920);
  EXPECT_EQ(bounds.y, 0);
  EXPECT_EQ(bounds.width, 1280);

  display.Remove();
  EXPECT_EQ(display.DisplayId(), 0u);
  EXPECT_EQ(ListMonitors().find("Zolmaren Screen"), std::string::npos) << ListMonitors();
  EXPECT_NE(ScreenLine().find("current 1920 x 1080"), std::string::npos) << ScreenLine();
}

TEST_F(MacVirtualDisplayXorgTest, LeftMovesTheMainDisplayAndRemovalMovesItBack) {
  ASSERT_TRUE(server_.Started());
  MacVirtualDisplay display;
  ASSERT_TRUE(display.Create(1440, 900, false, VirtualDisplayPlacement::Left));
  const auto bounds = Platform::DisplayBounds(display.DisplayId());
  // The X desktop starts at 0, so xrandr shows the main display pushed to +1440. The platform's
  // bounds are relative to the main display, which stays at 0 and puts the new one at -1440.
  EXPECT_EQ(bounds.x, -1440);
  EXPECT_EQ(bounds.y, 0);
  const auto main = Platform::DisplayBounds(Platform::MainDisplayId());
  EXPECT_EQ(main.x, 0);
  EXPECT_NE(ListMonitors().find("DUMMY0 1920/"), std::string::npos);
  EXPECT_NE(ListMonitors().find("+1440+0  DUMMY0"), std::string::npos) << ListMonitors();
  EXPECT_NE(ListMonitors().find("Zolmaren Screen 1440/"), std::string::npos);

  // A second Create replaces the first display.
  ASSERT_TRUE(display.Create(1280, 720, true, VirtualDisplayPlacement::Right));
  EXPECT_NE(ListMonitors().find("+0+0  DUMMY0"), std::string::npos) << ListMonitors();
  // No scaled modes here: a HiDPI display is captured at its full pixel size.
  EXPECT_EQ(display.Geometry().requestedWidth, 640u);
  EXPECT_EQ(display.Geometry().captureWidth, 1280u);
  EXPECT_EQ(display.Geometry().captureHeight, 720u);
  EXPECT_FALSE(display.Geometry().exact);

  display.Remove();
  EXPECT_NE(ListMonitors().find("+0+0  DUMMY0"), std::string::npos) << ListMonitors();
  EXPECT_EQ(ListMonitors().find("Zolmaren Screen"), std::string::npos);
  EXPECT_NE(ScreenLine().find("current 1920 x 1080"), std::string::npos) << ScreenLine();
}

TEST_F(MacVirtualDisplayXorgTest, CreateFromAnotherThreadRunsOnTheMainThread) {
  ASSERT_TRUE(server_.Started());
  MacVirtualDisplay display;
  // -1 means still running, which keeps a failed Create (0) apart from one that has not returned.
  std::atomic<int> result{-1};
  std::thread caller([&] { result = display.Create(1024, 768, false, VirtualDisplayPlacement::Right) ? 1 : 0; });
  // Create needs the main thread, so this thread has to pump its queue before joining; joining
  // first would deadlock. A timeout must not return early either, since destroying a joinable
  // std::thread terminates the process.
  EXPECT_TRUE(Platform::PumpMainQueueUntil([&] { return result.load() != -1; }, 10s));
  caller.join();
  EXPECT_EQ(result.load(), 1);
  EXPECT_NE(ListMonitors().find("Zolmaren Screen 1024/"), std::string::npos);
  // The destructor removes it.
}

TEST(MacVirtualDisplayXvfbTest, FailsCleanlyWhereTheDesktopCannotGrow) {
  XServer server;  // Xvfb: fixed screen size
  ASSERT_TRUE(server.Started());
  MacVirtualDisplay display;
  // A refused Create must leave no trace: no id, no usable geometry and no monitor in xrandr's
  // list.
  EXPECT_FALSE(display.Create(1280, 720, false, VirtualDisplayPlacement::Right));
  EXPECT_EQ(display.DisplayId(), 0u);
  EXPECT_FALSE(display.Geometry().IsUsable());
  EXPECT_EQ(ListMonitors().find("Zolmaren Screen"), std::string::npos) << ListMonitors();
}

TEST(MacVirtualDisplayNoServerTest, FailsWithoutADisplayServer) {
  Testing::ScopedEnv noDisplay("DISPLAY", std::nullopt);
  MacVirtualDisplay display;
  EXPECT_FALSE(display.Create(1280, 720, false, VirtualDisplayPlacement::Right));
  EXPECT_EQ(display.DisplayId(), 0u);
}

}  // namespace
}  // namespace ZolmarenScreen::ShareScreen

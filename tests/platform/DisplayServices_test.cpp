#include "platform/DisplayServices.h"

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

namespace ZolmarenScreen::Platform {
namespace {

using Testing::XServer;

TEST(DisplayServicesTest, TheScreenIsTheMainDisplayWithItsMode) {
  XServer server(XServer::Kind::Xvfb, 800, 600);
  ASSERT_TRUE(server.Started());
  const DisplayId main = MainDisplayId();
  ASSERT_NE(main, 0u);
  EXPECT_EQ(ActiveDisplays(), std::vector<DisplayId>{main});
  const DisplayRect bounds = DisplayBounds(main);
  EXPECT_EQ(bounds.x, 0);
  EXPECT_EQ(bounds.y, 0);
  EXPECT_EQ(bounds.width, 800);
  EXPECT_EQ(bounds.height, 600);
  EXPECT_TRUE(bounds.Contains({0, 0}));
  EXPECT_FALSE(bounds.Contains({800, 10}));  // the right edge is outside
  EXPECT_FALSE(bounds.Contains({10, 600}));
  const auto mode = DisplayCopyCurrentMode(main);
  ASSERT_TRUE(mode);
  EXPECT_EQ(mode->width, 800u);
  EXPECT_EQ(mode->pixelWidth, 800u);
  EXPECT_EQ(mode->height, 600u);
  EXPECT_EQ(DisplayPixelsWide(main), 800u);
  EXPECT_EQ(DisplayPixelsHigh(main), 600u);
  EXPECT_FALSE(DisplayCopyAllModes(main, true).empty());
  EXPECT_FALSE(DisplayName(main).empty());
  EXPECT_EQ(DisplayBackingScaleFactor(main), 1.0);

  // Unknown displays have nothing.
  EXPECT_TRUE(DisplayBounds(0x7fff0001).IsEmpty());
  EXPECT_FALSE(DisplayCopyCurrentMode(0x7fff0001));
  EXPECT_TRUE(DisplayCopyAllModes(0x7fff0001, false).empty());
  EXPECT_FALSE(DisplayBackingScaleFactor(0x7fff0001));
}

TEST(DisplayServicesTest, ConfigurationRefusesWhatItCannotDo) {
  XServer server(XServer::Kind::Xvfb, 800, 600);
  ASSERT_TRUE(server.Started());
  DisplayConfiguration configuration;
  EXPECT_EQ(configuration.ConfigureOrigin(MainDisplayId(), 0, 0), DisplayError::IllegalArgument);  // not begun
  EXPECT_EQ(configuration.Complete(), DisplayError::IllegalArgument);
  ASSERT_EQ(configuration.Begin(), DisplayError::Ok);
  EXPECT_EQ(configuration.ConfigureOrigin(0x7fff0001, 10, 10), DisplayError::IllegalArgument);
  DisplayMode bogus;
  bogus.width = 123;
  bogus.height = 45;
  bogus.modeId = 999999;
  EXPECT_EQ(configuration.ConfigureWithMode(MainDisplayId(), bogus), DisplayError::IllegalArgument);
  // The main display where it is: nothing to change, and it stays.
  EXPECT_EQ(configuration.ConfigureOrigin(MainDisplayId(), 0, 0), DisplayError::Ok);
  EXPECT_EQ(configuration.Complete(), DisplayError::Ok);
  EXPECT_EQ(DisplayBounds(MainDisplayId()).width, 800);
  configuration.Cancel();
}

TEST(DisplayServicesTest, WaitingForEventsWithoutChangesTakesTheTimeout) {
  XServer server(XServer::Kind::Xvfb, 320, 240);
  ASSERT_TRUE(server.Started());
  MainDisplayId();  // connect, so that only changes count as events
  WaitForDisplayEvents(std::chrono::milliseconds(50));  // whatever came with connecting
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(WaitForDisplayEvents(std::chrono::milliseconds(100)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
}

}  // namespace
}  // namespace ZolmarenScreen::Platform

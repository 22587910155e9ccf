#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "platform/DisplayServices.h"
#include "tests/support/DisplayTestSupport.h"

namespace ZolmarenScreen::Platform {
namespace {

using namespace std::chrono_literals;
using Testing::TestWindow;
using Testing::XServer;

class PointerEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Started());
    window_.emplace(100, 100, 200, 150, "#3050a0");
    ASSERT_TRUE(window_->Shown());
  }
  void Post(MouseEventType type, double x, double y, MouseButton button = MouseButton::Left, int64_t clicks = 1) {
    ASSERT_TRUE(PostMouseEvent(type, {x, y}, button, clicks));
  }
  std::vector<std::string> ButtonEvents() {
    std::vector<std::string> events;
    for (const auto& line : window_->Events())
      if (line != "mapped") events.push_back(line);
    return events;
  }
  XServer server_{XServer::Kind::Xvfb, 640, 480};
  std::optional<TestWindow> window_;
};

TEST_F(PointerEventsTest, MovesThePointer) {
  const std::pair<double, double> places[] = {{10, 20}, {639, 479}, {320.4, 240.6}, {0, 0}};
  for (const auto& [x, y] : places) {
    Post(MouseEventType::MouseMoved, x, y);
    const auto at = CurrentPointerLocation();
    ASSERT_TRUE(at);
    EXPECT_EQ(at->x, std::round(x));
    EXPECT_EQ(at->y, std::round(y));
  }
}

TEST_F(PointerEventsTest, ClicksReachTheWindowUnderThePointer) {
  Post(MouseEventType::LeftMouseDown, 150, 160);
  Post(MouseEventType::LeftMouseUp, 150, 160);
  Post(MouseEventType::RightMouseDown, 170, 180, MouseButton::Right);
  Post(MouseEventType::RightMouseUp, 170, 180, MouseButton::Right);
  ASSERT_TRUE(window_->WaitForEvents(4, 5s));
  EXPECT_EQ(ButtonEvents(), (std::vector<std::string>{"press 1 150 160", "release 1 150 160", "press 3 170 180",
                                                      "release 3 170 180"}));
}

TEST_F(PointerEventsTest, TwoQuickClicksMakeADoubleClick) {
  Post(MouseEventType::LeftMouseDown, 200, 200, MouseButton::Left, 1);
  Post(MouseEventType::LeftMouseUp, 200, 200, MouseButton::Left, 1);
  Post(MouseEventType::LeftMouseDown, 200, 200, MouseButton::Left, 2);
  Post(MouseEventType::LeftMouseUp, 200, 200, MouseButton::Left, 2);
  ASSERT_TRUE(window_->WaitForEvents(4, 5s));  // the second press arrives as the double click
  const auto events = ButtonEvents();
  EXPECT_NE(std::find(events.begin(), events.end(), "double 1 200 200"), events.end());
}

TEST_F(PointerEventsTest, DragMovesWithTheButtonHeld) {
  Post(MouseEventType::LeftMouseDown, 120, 120);
  Post(MouseEventType::LeftMouseDragged, 200, 210);
  Post(MouseEventType::LeftMouseDragged, 400, 300);  // out of the window: the grab keeps it
  const auto at = CurrentPointerLocation();
  ASSERT_TRUE(at);
  EXPECT_EQ(at->x, 400);
  EXPECT_EQ(at->y, 300);
  Post(MouseEventType::LeftMouseUp, 400, 300);
  ASSERT_TRUE(window_->WaitForEvents(2, 5s));
  EXPECT_EQ(ButtonEvents(), (std::vector<std::string>{"press 1 120 120", "release 1 400 300"}));
}

TEST(PointerEventsNoServerTest, NothingToPostOrRead) {
  Testing::ScopedEnv noDisplay("DISPLAY", std::nullopt);
  EXPECT_FALSE(PostMouseEvent(MouseEventType::MouseMoved, {1, 1}, MouseButton::Left, 0));
  EXPECT_FALSE(CurrentPointerLocation());
  EXPECT_FALSE(CopyCurrentCursorImage());
  EXPECT_EQ(MainDisplayId(), 0u);
  EXPECT_TRUE(DisplayBounds(1).IsEmpty());
  EXPECT_TRUE(ActiveDisplays().empty());
  DisplayConfiguration configuration;
  EXPECT_EQ(configuration.Begin(), DisplayError::InvalidConnection);
  EXPECT_FALSE(VirtualDisplay::Available());
}

}  // namespace
}  // namespace ZolmarenScreen::Platform

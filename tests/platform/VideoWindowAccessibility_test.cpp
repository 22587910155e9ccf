// The video window read by an assistive technology through the accessibility
// bus (the bus launcher on a private session bus), every object and its text
// to the extents of each character, as a screen reader does, while its
// statistics label is hidden: no GLib, GDK, GTK or ATK critical comes of it.
// Its own program: the accessibility bridge is loaded once, when GTK starts.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/MainQueue.h"
#include "platform/Window.h"
#include "tests/platform/AccessibilityTestSupport.h"
#include "tests/support/TestSupport.h"

namespace ZolmarenScreen::Platform {
namespace {

using namespace std::chrono_literals;

TEST(VideoWindowAccessibilityTest, AScreenReaderReadsTheWindowWithHiddenStatisticsWithoutACritical) {
  if (!Testing::AccessibilityReader::Installed()) GTEST_SKIP() << "no at-spi2-core or its Python binding";
  Testing::AccessibilityReader reader;
  ASSERT_TRUE(reader.Started());

  ASSERT_TRUE(EnsureWindowSystem());
  std::unique_ptr<Window> window = Window::Create(Window::Style::Titled, {0, 0, 640, 480}, "Zolmaren Screen");
  ASSERT_NE(window, nullptr);
  // The statistics as the video fills them in, not yet shown.
  window->SetOverlayText("30 fps");
  window->SetOverlayFrame({8, 8, 120, 40});
  window->SetOverlayVisible(false);
  window->MakeKeyAndOrderFront();

  // The whole tree, read again until it holds the window and its label.
  const std::string tree = reader.ReadTreeUntil("label\t30 fps");
  EXPECT_NE(tree.find("frame\tZolmaren Screen"), std::string::npos) << tree;
  EXPECT_NE(tree.find("label\t30 fps"), std::string::npos) << tree;

  // Realized for the reader's sake, the hidden label still draws nothing;
  // shown, its box covers the window's content (the window sits at the
  // screen's corner: no window manager).
  auto pixel = [](int x, int y) { return GrabScreenPixels(x, y, 1, 1).value_or(std::vector<uint8_t>{}); };
  const std::vector<uint8_t> content = pixel(300, 300);
  ASSERT_FALSE(content.empty());
  EXPECT_EQ(pixel(30, 25), content);
  window->SetOverlayVisible(true);
  EXPECT_TRUE(PumpMainQueueUntil([&] { return pixel(30, 25) != content; }, 20s));
  window->SetOverlayVisible(false);
  EXPECT_TRUE(PumpMainQueueUntil([&] { return pixel(30, 25) == content; }, 20s));

  window->Close();
  std::string criticals;
  for (const std::string& line : Testing::AccessibilityReader::Criticals()) criticals += line + "\n";
  EXPECT_TRUE(criticals.empty()) << criticals;
}

}  // namespace
}  // namespace ZolmarenScreen::Platform

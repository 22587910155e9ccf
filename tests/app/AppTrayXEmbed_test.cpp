// Without a StatusNotifierWatcher the status item is an XEmbed tray icon: one
// screenshot under a private X server with an XEmbed tray (trayer) shows the
// icon in its state's colour.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "platform/StatusItem.h"
#include "tests/app/AppTestSupport.h"

namespace ZolmarenScreen::Testing {
namespace {

std::string Script() { return SourcePath("tests/app/tray_panel.py").string(); }

// Colour "R,G,B" -> pixel count on the screen.
std::map<std::string, int> Grab(const std::filesystem::path& out) {
  std::filesystem::remove(out);
  ChildProcess grab({"/usr/bin/python3", Script(), "grab", out.string()}, {}, std::nullopt, false);
  EXPECT_TRUE(Platform::PumpMainQueueUntil([&] { return std::filesystem::exists(out); }, 60s));
  std::map<std::string, int> counts;
  std::ifstream in(out);
  std::string colour;
  int count = 0;
  while (in >> colour >> count) counts[colour] = count;
  return counts;
}

TEST(TrayXEmbedTest, TheIconIsDrawnInTheTray) {
  if (RunCommand("which trayer >/dev/null") != 0 ||
      RunCommand("/usr/bin/python3 -c 'from gi.repository import Gdk'") != 0) {
    GTEST_SKIP() << "no trayer or python3-gi";
  }
  Platform::BindMainQueueToCurrentThread();
  XServer x;
  ASSERT_TRUE(x.Started());
  ScopedEnv noSession("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  ChildProcess tray({"trayer", "--edge", "top", "--align", "left", "--width", "10", "--height", "40", "--tint",
                     "0x000000", "--transparent", "false"});
  ASSERT_TRUE(WaitFor([] { return RunCommand("xwininfo -root -tree | grep -qi trayer") == 0; }, 60s));

  Platform::StatusItemHandlers handlers;
  auto item = Platform::StatusItem::Create("bundle.zolmaren.screen", handlers);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->Kind(), "XEmbed");
  // A green monitor (the "connected" colour) on the black tray.
  Platform::IconColour green{0.2, 0.78, 0.35, 1.0};
  std::vector<Platform::IconStroke> strokes(1);
  strokes[0].shape = Platform::IconStroke::Shape::RoundedRect;
  strokes[0].x = 2;
  strokes[0].y = 3.5;
  strokes[0].width = 14;
  strokes[0].height = 10;
  strokes[0].radius = 2;
  strokes[0].lineWidth = 1.7;
  item->SetImage(Platform::DrawIconStrokes(18, 18, 2.0, &green, strokes));
  item->SetToolTip("Zolmaren Screen: connected");
  item->SetMenu({Platform::StatusMenuEntry{false, "Quit", true}});

  TempDir dir;
  int greenPixels = 0;
  Platform::PumpMainQueueUntil(
      [&] {
        const auto counts = Grab(dir / "grab");
        greenPixels = 0;
        for (const auto& [colour, count] : counts) {
          int r = 0, g = 0, b = 0;
          char comma = 0;
          std::istringstream(colour) >> r >> comma >> g >> comma >> b;
          if (std::abs(r - 51) <= 3 && std::abs(g - 199) <= 3 && std::abs(b - 89) <= 3) greenPixels += count;
        }
        return greenPixels > 20;
      },
      60s);
  EXPECT_GT(greenPixels, 20) << "no icon pixels on the screen";
  item.reset();
}

}  // namespace
}  // namespace ZolmarenScreen::Testing

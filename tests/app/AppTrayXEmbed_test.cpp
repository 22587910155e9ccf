// Without a StatusNotifierWatcher the status item is an XEmbed tray icon: one
// screenshot under a private X server with an XEmbed tray (trayer) shows the
// icon in its state's colour, and the application's menu, popped up by a
// click on the icon, does what a user chooses by keyboard and by mouse.

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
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

// The whole application over its own tray icon; only the share manager,
// discovery and the windows are fakes.
class TrayXEmbedMenuTest : public AppFixture {
 public:
  void SetUp() override {
    if (RunCommand("which trayer >/dev/null") != 0 ||
        RunCommand("/usr/bin/python3 -c 'from gi.repository import Gdk'") != 0) {
      GTEST_SKIP() << "no trayer or python3-gi";
    }
    x_.emplace();
    ASSERT_TRUE(x_->Started());
    tray_.emplace(std::vector<std::string>{"trayer", "--edge", "top", "--align", trayAlign_, "--width", "10",
                                           "--height", "40", "--tint", "0x000000", "--transparent", "false"});
    ASSERT_TRUE(WaitFor([] { return RunCommand("xwininfo -root -tree | grep -qi trayer") == 0; }, 60s));
  }
  void TearDown() override {
    if (delegate_ && launched_) Terminate();
    delegate_.reset();
    Settle();
  }

  // Runs the panel script while the main queue keeps the menu going.
  std::string Hand(std::vector<std::string> arguments) {
    const auto out = dir_ / ("out" + std::to_string(++runs_));
    std::vector<std::string> argv = {"/usr/bin/python3", Script()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    argv.push_back(out.string());
    ChildProcess hand(argv, {}, std::nullopt, false);
    EXPECT_TRUE(Platform::PumpMainQueueUntil([&] { return std::filesystem::exists(out); }, 60s));
    std::ifstream in(out);
    std::string text;
    std::getline(in, text);
    return text;
  }
  // A click on the icon (drawn in `colour`) pops the menu up; where it
  // clicked.
  std::pair<int, int> OpenMenu(const std::string& colour) {
    std::string clicked;
    EXPECT_TRUE(Platform::PumpMainQueueUntil(
        [&] {
          clicked = Hand({"click-colour", colour, "1920"});
          return clicked.rfind("clicked", 0) == 0 && WaitForMenu(true, 5s);
        },
        60s))
        << "the menu did not open";
    std::pair<int, int> at{-1, -1};
    std::istringstream(clicked.substr(std::min(clicked.size(), size_t{8}))) >> at.first >> at.second;
    return at;
  }
  bool WaitForMenu(bool open, std::chrono::milliseconds timeout) {
    return Platform::PumpMainQueueUntil([&] { return D().menuTracking_ == open; }, timeout);
  }

  std::optional<XServer> x_;
  std::optional<ScopedEnv> noSession_{std::in_place, "DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  std::optional<ChildProcess> tray_;
  TempDir dir_;
  int runs_ = 0;
  std::string trayAlign_ = "left";
};

// The open menu's window on the screen: x, y, width, height.
std::optional<GdkRectangle> OpenMenuWindow() {
  std::optional<GdkRectangle> found;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    GtkWidget* window = GTK_WIDGET(item->data);
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
    if (!gtk_widget_get_mapped(window) || child == nullptr || !GTK_IS_MENU(child)) continue;
    GdkRectangle box{};
    gdk_window_get_origin(gtk_widget_get_window(window), &box.x, &box.y);
    box.width = gtk_widget_get_allocated_width(window);
    box.height = gtk_widget_get_allocated_height(window);
    found = box;
  }
  g_list_free(toplevels);
  return found;
}

class TrayXEmbedRightMenuTest : public TrayXEmbedMenuTest {
 public:
  TrayXEmbedRightMenuTest() { trayAlign_ = "right"; }
};

// A tray at the top right corner: the menu opens under the icon and on the
// screen, also after its header grew while it was open.
TEST_F(TrayXEmbedRightMenuTest, TheMenuStaysOnTheScreenUnderTheIconAsItsHeaderGrows) {
  Launch([](App::AppEnvironment& env) { env.makeStatusItem = nullptr; });
  ASSERT_TRUE(D().statusItem_);
  ASSERT_EQ(D().statusItem_->Kind(), "XEmbed");
  constexpr int kScreenWidth = 1920, kScreenHeight = 1080;
  auto check = [&](const std::pair<int, int>& icon, const char* when) {
    std::optional<GdkRectangle> menu;
    ASSERT_TRUE(Platform::PumpMainQueueUntil(
        [&] {
          menu = OpenMenuWindow();
          return menu.has_value() && menu->width > 1;
        },
        30s))
        << when;
    Platform::PumpMainQueueFor(300ms);  // a resize that follows the mapping
    menu = OpenMenuWindow();
    ASSERT_TRUE(menu) << when;
    std::printf("[ %s ] icon %d,%d menu %d,%d %dx%d\n", when, icon.first, icon.second, menu->x, menu->y, menu->width,
                menu->height);
    EXPECT_GE(menu->x, 0) << when;
    EXPECT_LE(menu->x + menu->width, kScreenWidth) << when;
    EXPECT_LE(menu->y + menu->height, kScreenHeight) << when;
    // Under the icon: below the tray, and reaching across the icon's column.
    EXPECT_GE(menu->y, icon.second) << when;
    EXPECT_LE(menu->y, 80) << when;
    EXPECT_LE(menu->x, icon.first) << when;
    EXPECT_GE(menu->x + menu->width, icon.first) << when;
  };
  const std::string grey = "140,140,140";
  auto icon = OpenMenu(grey);
  check(icon, "first");
  // The header grows while the menu is open: DNS-SD fails with a long error.
  D().HandleDnsSdAvailabilityChanged(
      false, "the Avahi daemon is not running, so no device on this network can be found until it is started again");
  Settle();
  Hand({"keys", "Escape"});
  ASSERT_TRUE(WaitForMenu(false, 60s));
  Settle();
  ASSERT_NE(D().deviceHeader_.find("Discovery unavailable"), std::string::npos);
  icon = OpenMenu(grey);
  check(icon, "after the header grew");
  Hand({"keys", "Escape"});
  ASSERT_TRUE(WaitForMenu(false, 60s));
  // And once more, back to its old width.
  D().HandleDnsSdAvailabilityChanged(true, "");
  Settle();
  icon = OpenMenu(grey);
  check(icon, "after the header shrank");
  Hand({"keys", "Escape"});
  ASSERT_TRUE(WaitForMenu(false, 60s));
}

TEST_F(TrayXEmbedMenuTest, ItemsChosenByKeyboardAndByMouseDoWhatTheySay) {
  Launch([](App::AppEnvironment& env) { env.makeStatusItem = nullptr; });  // the machine's own tray item
  ASSERT_TRUE(D().statusItem_);
  ASSERT_EQ(D().statusItem_->Kind(), "XEmbed");
  Devices({Device("b", "Beta", 2)});
  ASSERT_EQ(Header(), "");  // the fake tray is not in use
  ASSERT_EQ(D().deviceHeader_, "Found devices (1)");

  // Keyboard: the second selectable row is "Mirror Screen to Beta".
  OpenMenu("255,255,255");
  Hand({"keys", "Down", "Down", "Return"});
  EXPECT_TRUE(Platform::PumpMainQueueUntil([&] { return world_.journal.Count("share.StartMirrorScreenTo") == 1; }, 60s));
  EXPECT_EQ(D().activeShareDeviceId_, "b");
  EXPECT_TRUE(WaitForMenu(false, 60s));

  // Mouse: "About", selected by keyboard from the bottom and clicked.
  OpenMenu("51,199,89");  // connected
  Hand({"keys", "Up", "Up"});
  EXPECT_EQ(Hand({"click-selected"}).rfind("clicked", 0), 0u);
  EXPECT_TRUE(Platform::PumpMainQueueUntil([&] { return world_.windowsShown["About Zolmaren Screen"] == 1; }, 60s));
  EXPECT_TRUE(WaitForMenu(false, 60s));

  // Keyboard again, the last item.
  OpenMenu("51,199,89");
  Hand({"keys", "Up", "Return"});
  EXPECT_TRUE(Platform::PumpMainQueueUntil([&] { return world_.journal.Count("app.requestTermination") == 1; }, 60s));
}

}  // namespace
}  // namespace ZolmarenScreen::Testing

// The status item as a panel sees it: a StatusNotifierWatcher stand-in on a
// private session bus, the item's menu read over its D-Bus menu interface
// and clicked through it, under a private X server.

#include <gtest/gtest.h>

#include <fstream>

#include "tests/app/AppTestSupport.h"
#include "tests/support/PowerTestBus.h"

namespace ZolmarenScreen::Testing {
namespace {

std::string Script() { return SourcePath("tests/app/tray_panel.py").string(); }

std::vector<std::string> Lines(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class TrayPanelTest : public AppFixture {
 public:
  void SetUp() override {
    if (RunCommand("/usr/bin/python3 -c 'from gi.repository import Gio'") != 0) GTEST_SKIP() << "no python3-gi";
    x_.emplace();
    ASSERT_TRUE(x_->Started());
    bus_.emplace(PowerTestBus::Kind::Session);
    ASSERT_TRUE(bus_->Available());
    session_.emplace("DBUS_SESSION_BUS_ADDRESS", bus_->Address());
    watcher_.emplace(std::vector<std::string>{"/usr/bin/python3", Script(), "watcher", (dir_ / "record").string()});
    ASSERT_TRUE(WaitFor([&] { return !Lines(dir_ / "record").empty(); }, 60s));
  }
  void TearDown() override {
    if (delegate_ && launched_) Terminate();
    delegate_.reset();
    Settle();
  }

  // Runs the panel script while the main queue keeps serving the menu.
  std::vector<std::string> Panel(std::vector<std::string> arguments) {
    const auto out = dir_ / ("out" + std::to_string(++runs_));
    std::vector<std::string> argv = {"/usr/bin/python3", Script()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    argv.push_back(out.string());
    ChildProcess panel(argv, {}, std::nullopt, false);
    EXPECT_TRUE(Platform::PumpMainQueueUntil([&] { return std::filesystem::exists(out); }, 60s));
    return Lines(out);
  }

  std::optional<XServer> x_;
  std::optional<PowerTestBus> bus_;
  std::optional<ScopedEnv> session_;
  TempDir dir_;
  std::optional<ChildProcess> watcher_;
  int runs_ = 0;
};

TEST_F(TrayPanelTest, ThePanelReadsTheModelsMenuAndAClickStartsTheShare) {
  delegate_ = std::make_unique<App::ZolmarenScreenAppDelegate>([this] {
    auto env = MakeFakeEnvironment(&world_, &defaults_);
    env.makeStatusItem = nullptr;  // the machine's own tray item
    return env;
  }());
  delegate_->ApplicationDidFinishLaunching();
  launched_ = true;
  Settle();
  ASSERT_TRUE(D().statusItem_);
  EXPECT_EQ(D().statusItem_->Kind(), "StatusNotifierItem");
  // The item registers with the watcher.
  ASSERT_TRUE(Platform::PumpMainQueueUntil([&] { return Lines(dir_ / "record").size() >= 2; }, 60s));
  const std::string registration = Lines(dir_ / "record")[1];
  const std::string sender = registration.substr(0, registration.find(' '));
  std::string path = registration.substr(registration.find(' ') + 1);
  if (path.empty() || path[0] != '/') path = "/StatusNotifierItem";

  Devices({Device("b", "Beta <b>&amp;", 2), Device("a", "_Alpha", 7)});
  const std::vector<std::string> expected = {
      "1 0 Network ready",
      "1 1 ---",
      "1 0 Found devices (2)",
      "1 1 Extend Screen to Beta <b>&amp;",
      "2 1 Place Virtual Display on Right",
      "2 1 Place Virtual Display on Left",
      "1 1 Mirror Screen to Beta <b>&amp;",
      "1 1 Extend Screen to _Alpha",
      "2 1 Place Virtual Display on Right",
      "2 1 Place Virtual Display on Left",
      "1 1 ---",
      "1 0 Stop Share Screen",
      "1 1 Show Stream Statistics",
      "1 1 Prioritize Performance",
      "1 1 Check for Updates...",
      "1 1 About",
      "1 1 Quit",
  };
  EXPECT_EQ(Panel({"layout", sender, path}), expected);

  ASSERT_EQ(Panel({"click", sender, path, "Mirror Screen to Beta <b>&amp;"}).size(), 1u);
  ASSERT_TRUE(Platform::PumpMainQueueUntil([&] { return world_.journal.Count("share.StartMirrorScreenTo") == 1; }, 60s));
  EXPECT_EQ(D().activeShareDeviceId_, "b");
}

}  // namespace
}  // namespace ZolmarenScreen::Testing

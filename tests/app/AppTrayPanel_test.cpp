// The status item as a panel sees it: a StatusNotifierWatcher stand-in on a
// private session bus, the item's menu read over its D-Bus menu interface
// and clicked through it, under a private X server.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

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
    std::vector<std::string> watcher = {"/usr/bin/python3", Script(), "watcher", (dir_ / "record").string()};
    if (ignoreFirstRegistration_) watcher.push_back("ignore-first");
    watcher_.emplace(watcher);
    ASSERT_TRUE(WaitFor([&] { return !Lines(dir_ / "record").empty(); }, 60s));
  }
  void TearDown() override {
    if (delegate_ && launched_) Terminate();
    delegate_.reset();
    Settle();
  }

  // Launches the delegate over the machine's own tray item and waits until
  // it registered; where a panel reads its menu: bus name and object path.
  std::pair<std::string, std::string> LaunchWithOwnItem() {
    Launch([](App::AppEnvironment& env) { env.makeStatusItem = nullptr; });
    EXPECT_TRUE(D().statusItem_);
    EXPECT_TRUE(Platform::PumpMainQueueUntil([&] { return !Registration().empty(); }, 60s));
    const std::string registration = Registration();
    std::string path = registration.substr(registration.find(' ') + 1);
    if (path.empty() || path[0] != '/') path = "/StatusNotifierItem";
    return {registration.substr(0, registration.find(' ')), path};
  }

  // The watcher's record of the item's registration ("SENDER OBJECT"), or
  // nothing yet.
  std::string Registration() {
    for (const auto& line : Lines(dir_ / "record")) {
      if (line != "ready" && line != "ignored") return line;
    }
    return {};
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
  bool ignoreFirstRegistration_ = false;
};

TEST_F(TrayPanelTest, ThePanelReadsTheModelsMenuAndAClickStartsTheShare) {
  const auto [sender, path] = LaunchWithOwnItem();  // the item registers with the watcher
  ASSERT_TRUE(D().statusItem_);
  EXPECT_EQ(D().statusItem_->Kind(), "StatusNotifierItem");

  Devices({Device("b", "Beta <b>&amp;", 2), Device("a", "_Alpha", 7)});
  // Names as plain text between isolation marks.
  const std::vector<std::string> expected = {
      "1 0 Network ready",
      "1 1 ---",
      "1 0 Found devices (2)",
      "1 1 Extend Screen to \u2068Beta <b>&amp;\u2069",
      "2 1 Place Virtual Display on Right",
      "2 1 Place Virtual Display on Left",
      "1 1 Mirror Screen to \u2068Beta <b>&amp;\u2069",
      "1 1 Extend Screen to \u2068_Alpha\u2069",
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

  ASSERT_EQ(Panel({"click", sender, path, "Mirror Screen to \u2068Beta <b>&amp;\u2069"}).size(), 1u);
  ASSERT_TRUE(Platform::PumpMainQueueUntil([&] { return world_.journal.Count("share.StartMirrorScreenTo") == 1; }, 60s));
  EXPECT_EQ(D().activeShareDeviceId_, "b");
}

// A click on a device starts its share, and the menu says at once that the
// share (or the mirror) is starting (no device rows meanwhile, Stop offered)
// until the picture shows on the other device, whose user may be asked
// first while the sender already runs, or the start fails.
TEST_F(TrayPanelTest, AClickedShareShowsAsStartingUntilItRunsOrFails) {
  const auto [sender, path] = LaunchWithOwnItem();
  Devices({Device("b", "Beta", 2)});
  const std::vector<std::string> starting = {
      "1 0 Network ready",
      "1 1 ---",
      "1 0 Starting share screen...",
      "1 1 ---",
      "1 1 Stop Share Screen",
      "1 1 Show Stream Statistics",
      "1 1 Prioritize Performance",
      "1 1 Check for Updates...",
      "1 1 About",
      "1 1 Quit",
  };
  auto header = [&] {
    const auto layout = Panel({"layout", sender, path});
    return layout.size() > 2 ? layout[2] : std::string();
  };

  // The start fails: the device is offered again.
  ASSERT_EQ(Panel({"click", sender, path, "Place Virtual Display on Right"}).size(), 1u);
  ASSERT_TRUE(Platform::PumpMainQueueUntil([&] { return world_.journal.Count("share.StartShareScreenTo") == 1; }, 60s));
  EXPECT_EQ(Panel({"layout", sender, path}), starting);
  world_.ShareListener()->OnShareScreenStartFailed(App::ShareStartFailure::NoCommonFormat, world_.lastTarget.value_or(App::NetworkEndpoint{}));
  EXPECT_TRUE(Platform::PumpMainQueueUntil([&] { return D().deviceHeader_ != "Starting share screen..."; }, 60s));
  EXPECT_EQ(header(), "1 0 Found devices (1)");

  // The next start, a mirror, runs: it shows as starting while the other
  // device asks its user, and as active once that device shows it.
  ASSERT_EQ(Panel({"click", sender, path, "Mirror Screen to \u2068Beta\u2069"}).size(), 1u);
  ASSERT_TRUE(Platform::PumpMainQueueUntil([&] { return world_.journal.Count("share.StartMirrorScreenTo") == 1; }, 60s));
  auto mirrorStarting = starting;
  mirrorStarting[2] = "1 0 Starting mirror screen...";
  EXPECT_EQ(Panel({"layout", sender, path}), mirrorStarting);
  world_.sending = true;
  world_.ShareListener()->OnShareScreenServiceChanged(true);
  Settle();
  EXPECT_EQ(Panel({"layout", sender, path}), mirrorStarting);
  world_.ShareListener()->OnShareScreenStreamShown();
  EXPECT_TRUE(Platform::PumpMainQueueUntil([&] { return D().deviceHeader_ == "Share screen active"; }, 60s));
  EXPECT_EQ(header(), "1 0 Share screen active");
}

// The share manager's start goes on after the click: the menu shows it as
// starting meanwhile, a Stop chosen then ends it with the device offered
// again, and a start that fails later gives the device rows back.
TEST_F(TrayPanelTest, AShareStillStartingCanBeStoppedFromTheMenu) {
  const auto [sender, path] = LaunchWithOwnItem();
  Devices({Device("b", "Beta", 2)});
  world_.holdStarts = true;
  auto header = [&] {
    const auto layout = Panel({"layout", sender, path});
    return layout.size() > 2 ? layout[2] : std::string();
  };
  auto stopRow = [&] {
    for (const auto& line : Panel({"layout", sender, path})) {
      if (line.find("Stop Share Screen") != std::string::npos) return line;
    }
    return std::string();
  };

  // Stopped while it starts.
  ASSERT_EQ(Panel({"click", sender, path, "Place Virtual Display on Right"}).size(), 1u);
  ASSERT_TRUE(Platform::PumpMainQueueUntil([&] { return world_.journal.Count("share.StartShareScreenTo") == 1; }, 60s));
  ASSERT_TRUE(world_.heldStart);
  EXPECT_EQ(header(), "1 0 Starting share screen...");
  EXPECT_EQ(stopRow(), "1 1 Stop Share Screen");
  ASSERT_EQ(Panel({"click", sender, path, "Stop Share Screen"}).size(), 1u);
  ASSERT_TRUE(Platform::PumpMainQueueUntil([&] { return world_.journal.Count("share.StopShareScreen") == 1; }, 60s));
  EXPECT_FALSE(world_.heldStart);
  EXPECT_EQ(header(), "1 0 Found devices (1)");
  EXPECT_EQ(stopRow(), "1 0 Stop Share Screen");
  EXPECT_TRUE(world_.discoveryRunning);
  EXPECT_FALSE(D().hasActiveShareDevice_);

  // Failed once it ends.
  ASSERT_EQ(Panel({"click", sender, path, "Place Virtual Display on Left"}).size(), 1u);
  ASSERT_TRUE(Platform::PumpMainQueueUntil([&] { return world_.journal.Count("share.StartShareScreenTo") == 2; }, 60s));
  EXPECT_EQ(header(), "1 0 Starting share screen...");
  world_.startResult = false;
  ASSERT_TRUE(world_.FinishHeldStart());
  EXPECT_EQ(header(), "1 0 Found devices (1)");
  EXPECT_EQ(stopRow(), "1 0 Stop Share Screen");
  EXPECT_TRUE(world_.discoveryRunning);
}

// Devices come and go: the panel's menu keeps the items of every row that
// did not change (their ids stay), so a panel that shows the menu is not
// rebuilt for each change.
TEST_F(TrayPanelTest, UnchangedRowsKeepTheirItems) {
  const auto [sender, path] = LaunchWithOwnItem();
  ASSERT_TRUE(D().statusItem_);
  // Label -> id.
  auto ids = [&] {
    std::map<std::string, std::string> byLabel;
    for (const auto& line : Panel({"layout-ids", sender, path})) {
      std::istringstream in(line);
      std::string id, depth, enabled, label;
      in >> id >> depth >> enabled;
      std::getline(in >> std::ws, label);
      byLabel.emplace(depth + " " + label, id);  // the first of equal labels
    }
    return byLabel;
  };
  // The panel's menu once it lists `label`.
  auto idsListing = [&](const std::string& label) {
    std::map<std::string, std::string> listed;
    Platform::PumpMainQueueUntil(
        [&] {
          listed = ids();
          return listed.count(label) == 1;
        },
        60s);
    return listed;
  };
  Devices({Device("b", "Beta", 2), Device("d", "Delta", 1)});
  const auto before = idsListing("1 Mirror Screen to \u2068Delta\u2069");
  ASSERT_EQ(before.count("1 Mirror Screen to \u2068Delta\u2069"), 1u);
  Devices({Device("a", "Alpha", 1), Device("b", "Beta", 2), Device("d", "Delta", 1)});
  const auto after = idsListing("1 Mirror Screen to \u2068Alpha\u2069");
  ASSERT_EQ(after.count("1 Mirror Screen to \u2068Alpha\u2069"), 1u);
  for (const char* label : {"1 Network ready", "1 Extend Screen to \u2068Beta\u2069", "1 Mirror Screen to \u2068Beta\u2069",
                            "1 Extend Screen to \u2068Delta\u2069", "1 Mirror Screen to \u2068Delta\u2069",
                            "1 Show Stream Statistics", "1 Quit"}) {
    ASSERT_EQ(after.count(label), 1u) << label;
    EXPECT_EQ(after.at(label), before.at(label)) << label;
  }
  // The header changed its text in place.
  EXPECT_EQ(after.at("1 Found devices (3)"), before.at("1 Found devices (2)"));
}

// An item whose registration never reaches the watcher (the indicator
// library's own race can leave it unsent) registers again a few seconds
// later, and says so in the log; the panel then reads its menu.
class TrayPanelIgnoringTest : public TrayPanelTest {
 public:
  TrayPanelIgnoringTest() { ignoreFirstRegistration_ = true; }
};

TEST_F(TrayPanelIgnoringTest, AnItemThatDidNotRegisterRegistersAgain) {
  const auto [sender, path] = LaunchWithOwnItem();
  ASSERT_TRUE(D().statusItem_);
  EXPECT_EQ(D().statusItem_->Kind(), "StatusNotifierItem");
  EXPECT_TRUE(log_.Has("[Zolmaren Screen][UI] status item not registered with the tray after 5 s; registering again"));
  Devices({Device("b", "Beta", 2)});
  std::vector<std::string> layout;
  EXPECT_TRUE(Platform::PumpMainQueueUntil(
      [&] {
        layout = Panel({"layout", sender, path});
        return std::find(layout.begin(), layout.end(), "1 1 Mirror Screen to \u2068Beta\u2069") != layout.end();
      },
      60s));
  ASSERT_FALSE(layout.empty());
  EXPECT_EQ(layout.back(), "1 1 Quit");
}

// Many rows at once reach the panel a few at a time (the menu keeps
// answering meanwhile) and end as the model has them, in order.
TEST_F(TrayPanelTest, ManyRowsArriveInStepsAndEndInOrder) {
  const auto [sender, path] = LaunchWithOwnItem();
  ASSERT_TRUE(D().statusItem_);
  auto mirrorRows = [&] {
    std::vector<std::string> rows;
    for (const auto& line : Panel({"layout", sender, path})) {
      if (line.rfind("1 1 Mirror Screen to ", 0) == 0) rows.push_back(line.substr(4));
    }
    return rows;
  };
  auto name = [](int n) {
    char text[16];
    std::snprintf(text, sizeof text, "Pad %03d", 100 + n);
    return std::string(text);
  };
  auto expectedRows = [&](const std::vector<int>& numbers) {
    std::vector<std::string> rows;
    for (int n : numbers) rows.push_back("Mirror Screen to \u2068" + name(n) + "\u2069");
    return rows;
  };
  std::vector<Network::BonjourDiscoveryDevice> devices;
  std::vector<int> all;
  for (int n = 0; n < 40; ++n) {
    devices.push_back(Device("id" + std::to_string(n), name(n), 1));
    all.push_back(n);
  }
  Devices(devices);
  EXPECT_TRUE(Platform::PumpMainQueueUntil([&] { return mirrorRows() == expectedRows(all); }, 60s));
  // Every other one leaves, and a first one comes.
  std::vector<Network::BonjourDiscoveryDevice> fewer;
  std::vector<int> kept;
  for (int n = 0; n < 40; n += 2) {
    fewer.push_back(devices[static_cast<size_t>(n)]);
    kept.push_back(n);
  }
  fewer.push_back(Device("first", name(-1), 1));
  kept.insert(kept.begin(), -1);
  Devices(fewer);
  EXPECT_TRUE(Platform::PumpMainQueueUntil([&] { return mirrorRows() == expectedRows(kept); }, 60s));
  EXPECT_EQ(Panel({"layout", sender, path}).back(), "1 1 Quit");
}

}  // namespace
}  // namespace ZolmarenScreen::Testing

// The status menu as a model: rows and their order, the header for each
// state, deferral while the menu is open, the switches, and the icon's pixels.

#include <gtest/gtest.h>

#include "tests/app/AppTestSupport.h"

namespace ZolmarenScreen::Testing {
namespace {

// Starts the application, feeds it devices, power events and share reports, and checks the menu
// and icon that come out. The published menu is read from world_.menu, a click goes back through
// world_.trayHandlers with the row's tag, and the resulting share calls are read from
// world_.journal. Launch() has to come before the menu is read or a handler is called, and a
// second launch in one test follows Terminate(). The network row, a separator and the header come
// first, so the first device row is world_.menu[3].
class StatusMenuTest : public AppFixture {};

// A name between the isolation marks the rows put around it.
std::string I(const std::string& name) { return "\u2068" + name + "\u2069"; }

// The whole title list is compared at once, so a row added, lost or moved fails here. The checks
// after it cover what titles cannot show: which rows can be chosen, the shortcut and the tooltip.
TEST_F(StatusMenuTest, FixedItemsInOrder) {
  Launch();
  const std::vector<std::string> expected = {"Network ready",
                                             "---",
                                             "No devices found",
                                             "---",
                                             "Stop Share Screen",
                                             "Show Stream Statistics",
                                             "Prioritize Performance",
                                             "Check for Updates...",
                                             "About",
                                             "Quit"};
  EXPECT_EQ(MenuTitles(), expected);
  // Rows 0 and 2, the network state and the header, only inform, so they cannot be chosen. Stop is
  // disabled for another reason: no share runs yet.
  EXPECT_FALSE(world_.menu[0].enabled);
  EXPECT_FALSE(world_.menu[2].enabled);
  EXPECT_FALSE(MenuEntry("Stop Share Screen")->enabled);
  EXPECT_EQ(MenuEntry("Quit")->keyEquivalent, "q");
  EXPECT_TRUE(MenuEntry("Prioritize Performance")->checkable);
  EXPECT_NE(MenuEntry("Prioritize Performance")->toolTip.find("next screen-sharing session"), std::string::npos);
}

TEST_F(StatusMenuTest, DeviceRowsSortedByNameBytesWithMirrorBelowExtend) {
  Launch();
  // The ids and the order of arrival both differ from the order expected below, so neither can
  // pass for a sort by name. The literal is split after \x89 because a hex escape takes every hex
  // digit that follows, and the c of "cran" is one.
  Devices({Device("1", "b", 1), Device("2", "ab", 7), Device("3", "a", 2), Device("4", "\xC3\x89" "cran", 4),
           Device("5", "Zed", 3)});
  // Bytes compare as unsigned values: Z (0x5A) comes before a (0x61), a before the longer ab, and
  // 0xC3 after them all. Types 1 to 4 get a Mirror row under the two placements; type 7 gets the
  // placements alone.
  const std::vector<std::string> expected = {
      "Network ready",
      "---",
      "Found devices (5)",
      "Extend Screen to " + I("Zed"),
      "  Place Virtual Display on Right",
      "  Place Virtual Display on Left",
      "Mirror Screen to " + I("Zed"),
      "Extend Screen to " + I("a"),
      "  Place Virtual Display on Right",
      "  Place Virtual Display on Left",
      "Mirror Screen to " + I("a"),
      "Extend Screen to " + I("ab"),  // osType 7: no Mirror row
      "  Place Virtual Display on Right",
      "  Place Virtual Display on Left",
      "Extend Screen to " + I("b"),
      "  Place Virtual Display on Right",
      "  Place Virtual Display on Left",
      "Mirror Screen to " + I("b"),
      "Extend Screen to " + I("\xC3\x89" "cran"),  // bytes, not letters: after every ASCII name
      "  Place Virtual Display on Right",
      "  Place Virtual Display on Left",
      "Mirror Screen to " + I("\xC3\x89" "cran"),
      "---",
      "Stop Share Screen",
      "Show Stream Statistics",
      "Prioritize Performance",
      "Check for Updates...",
      "About",
      "Quit"};
  EXPECT_EQ(MenuTitles(), expected);
}

// A peer names itself: whatever it sends, its row shows one line in the
// reading order of the row, every control character visible.
TEST_F(StatusMenuTest, DeviceNamesShowControlCharactersAndCannotReorderTheRow) {
  struct Case {
    const char* name;
    std::string peerName;
    std::string shown;  // between the isolation marks
  };
  const Case cases[] = {
      {"plain", "Pad", "Pad"},
      {"line breaks", "Pad\nMirror Screen to Evil\r", "Pad\\nMirror Screen to Evil\\r"},
      {"tab, escape, bell, U+0001, DEL", "a\tb\x1B[31mc\x07" "d\x01" "e\x7F",
       "a\\tb\\x1B[31mc\\x07d\\x01e\\x7F"},
      {"NUL inside", std::string("x\0y", 3), "x\\x00y"},
      {"right-to-left override", "\u202Egnp.exe", "\\u202Egnp.exe"},
      {"other bidirectional controls", "\u200F\u202A\u202B\u202C\u202D\u2066\u2067\u2068\u2069\u061C",
       "\\u200F\\u202A\\u202B\\u202C\\u202D\\u2066\\u2067\\u2068\\u2069\\u061C"},
      {"C1 control, line separator", "a\u0085b\u2028c", "a\\u0085b\\u2028c"},
      {"not UTF-8", "a\xFF\xC3(b\xE2\x82", "a\\xFF\\xC3(b\\xE2\\x82"},
      {"overlong and surrogate", "\xC0\xAF\xED\xA0\x80", "\\xC0\\xAF\\xED\\xA0\\x80"},
      {"markup stays text", "<b>Pad</b> &amp; _x", "<b>Pad</b> &amp; _x"},
      {"right-to-left letters are kept", "\u05E9\u05DC\u05D5\u05DD 2", "\u05E9\u05DC\u05D5\u05DD 2"},
      {"emoji", "Pad \U0001F4BB", "Pad \U0001F4BB"},
  };
  Launch();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The name is checked twice: straight from the label function, then in the rows, so a row
    // built without that function would fail as well.
    EXPECT_EQ(App::MenuLabelName(c.peerName), I(c.shown));
    Devices({Device("d", c.peerName, 1)});
    // Stops the test unless exactly one device is listed, because the fixed indexes 3 and 4 below
    // are its Extend and Mirror rows only then.
    ASSERT_EQ(Header(), "Found devices (1)");
    EXPECT_EQ(world_.menu[3].title, "Extend Screen to " + I(c.shown));
    EXPECT_EQ(world_.menu[4].title, "Mirror Screen to " + I(c.shown));
  }
}

// "Check for Updates..." only where the build names an update feed.
TEST_F(StatusMenuTest, CheckForUpdatesOnlyWithAFeed) {
  Launch();
  EXPECT_NE(MenuEntry("Check for Updates..."), nullptr);
  Terminate();
  // The feed is emptied between the two launches, so the second one builds its menu without it.
  world_.feedURL.clear();
  Launch();
  EXPECT_EQ(MenuEntry("Check for Updates..."), nullptr);
  const std::vector<std::string> tail = {"Prioritize Performance", "About", "Quit"};
  // Kept in a variable so that both iterators below come from the same vector. The last three
  // titles show that the update row leaves no gap or separator between its neighbours.
  const auto titles = MenuTitles();
  EXPECT_EQ(std::vector<std::string>(titles.end() - 3, titles.end()), tail);
}

TEST_F(StatusMenuTest, ChoosingARowStartsTheShareItNames) {
  Launch();
  Devices({Device("id-a", "Alpha", 2), Device("id-b", "Beta", 1)});
  // The submenu holds Right at index 0 and Left at index 1; choosing Left has to arrive as
  // placement 2 in the configuration.
  const auto* left = &world_.menu[3].submenu[1];  // Alpha, on the left
  ASSERT_EQ(world_.menu[3].title, "Extend Screen to " + I("Alpha"));
  world_.trayHandlers.activated(left->tag);
  ASSERT_TRUE(world_.lastConfig);
  EXPECT_EQ(world_.lastConfig->placement, 2u);
  EXPECT_EQ(D().activeShareDeviceId_, "id-a");
  D().StopShareScreen();
  // Reports the end of the first share before the next row is chosen, so the mirror to Beta starts
  // from idle and not on top of the share to Alpha.
  world_.ShareListener()->OnShareScreenServiceChanged(false);
  Settle();
  world_.trayHandlers.activated(MenuEntry("Mirror Screen to " + I("Beta"))->tag);
  EXPECT_EQ(world_.journal.Count("share.StartMirrorScreenTo"), 1u);
  EXPECT_EQ(D().activeShareDeviceId_, "id-b");
}

TEST_F(StatusMenuTest, HiddenDevicesAreNotCounted) {
  Launch();
  auto cooling = Device("c", "Cooling", 1);
  // A cooldown that ends 60 seconds from now is still running when the menu is built, so the
  // device is known but not offered.
  cooling.cooldownUntil = App::SecondsSinceReferenceDate() + 60;
  auto gone = Device("u", "Unreachable", 1);
  gone.reachable = false;
  Devices({cooling, gone});
  EXPECT_EQ(Header(), "No devices found");
  EXPECT_EQ(D().iconState_, App::StatusIconState::NoDevices);
  // The hidden devices stay in the list beside the ready one: three are known, one is counted, and
  // the icon follows the counted one.
  Devices({cooling, gone, Device("r", "Ready", 1)});
  EXPECT_EQ(Header(), "Found devices (1)");
  EXPECT_EQ(D().iconState_, App::StatusIconState::DevicesAvailable);
  EXPECT_EQ(world_.toolTip, "Zolmaren Screen: devices available");
}

// Each case brings a fresh launch into one state, then checks the header, the Stop row and, where
// Stop is enabled, the icon.
TEST_F(StatusMenuTest, HeaderForEachState) {
  struct Case {
    const char* name;
    std::function<void(StatusMenuTest&)> setUp;
    std::string header;
    bool stopEnabled;
  };
  const Case cases[] = {
      {"discovery on, nothing found", nullptr, "No devices found", false},
      {"paused for sleep", [](auto& t) { t.world_.powerHandler(Platform::SystemPowerEvent::WillSleep); },
       "Discovery paused (sleep)", false},
      {"paused, lid closed",
       [](auto& t) {
         // Set before the event is sent, because the event says only that the screen parameters
         // changed and not that the lid is closed.
         t.world_.lidClosed = true;
         t.world_.powerHandler(Platform::SystemPowerEvent::ScreenParametersChanged);
       },
       "Discovery paused (lid closed)", false},
      {"started, negotiating: starting, no rows",
       [](auto& t) {
         t.Devices({Device("d", "Pad", 2)});
         t.D().ShareScreenToDevice("d", 1);
       },
       "Starting share screen...", true},
      // The sender runs before the other device's user said yes there: the
      // share is on its way until that device shows it.
      {"started, sender runs, not shown there yet",
       [](auto& t) {
         t.Devices({Device("d", "Pad", 2)});
         t.D().ShareScreenToDevice("d", 1);
         t.world_.sending = true;
         t.world_.ShareListener()->OnShareScreenServiceChanged(true);
       },
       "Starting share screen...", true},
      {"started, then shown there",
       [](auto& t) {
         t.Devices({Device("d", "Pad", 2)});
         t.D().ShareScreenToDevice("d", 1);
         t.world_.sending = true;
         t.world_.ShareListener()->OnShareScreenServiceChanged(true);
         // This report alone separates the case from the one before it: a running sender still
         // reads as starting until the other device shows the stream.
         t.world_.ShareListener()->OnShareScreenStreamShown();
       },
       "Share screen active", true},
      {"started a mirror, negotiating", [](auto& t) {
         t.Devices({Device("d", "Pad", 2)});
         t.D().MirrorScreenToDevice("d");
       },
       "Starting mirror screen...", true},
      {"started a mirror, sender runs, not shown there yet",
       [](auto& t) {
         t.Devices({Device("d", "Pad", 2)});
         t.D().MirrorScreenToDevice("d");
         t.world_.sending = true;
         t.world_.ShareListener()->OnShareScreenServiceChanged(true);
       },
       "Starting mirror screen...", true},
      {"sharing", [](auto& t) { t.world_.sending = true; t.D().RebuildDeviceMenuItems(); }, "Share screen active", true},
      {"receiving", [](auto& t) { t.world_.receiving = true; t.D().RebuildDeviceMenuItems(); }, "Share screen active",
       true},
      {"mirror start pending", [](auto& t) { t.world_.mirrorPending = true; t.D().RebuildDeviceMenuItems(); },
       "Starting mirror screen...", true},
      {"mirror accepted",
       [](auto& t) {
         t.world_.mirrorPending = true;
         t.D().mirrorScreenStartState_ = App::MirrorScreenStartState::Accepted;
         // Assigning these fields notifies nobody, so the case asks for the rebuild itself.
         t.D().RebuildDeviceMenuItems();
       },
       "Mirror request accepted; starting...", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // world_ outlives each launch, so what an earlier case set is undone before the next one
    // starts; otherwise the closed lid of the third case would still be in force in the fourth.
    world_.lidClosed = false;
    world_.sending = world_.receiving = world_.mirrorPending = false;
    Launch();
    // The first case has no set-up, and calling an empty std::function throws.
    if (c.setUp) c.setUp(*this);
    Settle();
    EXPECT_EQ(Header(), c.header);
    EXPECT_EQ(MenuEntry("Stop Share Screen")->enabled, c.stopEnabled);
    if (c.stopEnabled || std::string(c.name).find("started") == 0) {
      // The two cases whose names begin with "mirror" set a pending start without any listed
      // device or stream, so the icon stays at NoDevices. "started a mirror" does not begin with
      // that word: it has a chosen device and expects Connected, like the shares.
      EXPECT_EQ(D().iconState_, c.stopEnabled && std::string(c.name).find("mirror") == 0
                                    ? App::StatusIconState::NoDevices
                                    : App::StatusIconState::Connected);
    }
    Terminate();
    // The next case gets a new delegate, so no active device or mirror state is carried over.
    delegate_.reset();
  }
}

// While the menu is open, a change reaches the icon but not the rows; closing the menu then builds
// it once from the latest list, however many changes came before.
TEST_F(StatusMenuTest, ChangesWhileOpenGiveOneRebuildOnClose) {
  Launch();
  world_.trayHandlers.menuWillOpen();
  const auto before = MenuTitles();
  const size_t rebuilds = D().menuRebuildCount_;
  Devices({Device("1", "One", 1)});
  EXPECT_EQ(D().iconState_, App::StatusIconState::DevicesAvailable);  // the icon follows at once
  Devices({Device("1", "One", 1), Device("2", "Two", 1)});
  Devices({});
  EXPECT_EQ(D().iconState_, App::StatusIconState::NoDevices);
  // The last of four changes, and the only one the closed menu may show: the header counts one
  // device, not the three seen in between. Each of the four, the empty list included, logs its own
  // deferral.
  Devices({Device("3", "Three", 1)});
  EXPECT_EQ(MenuTitles(), before);  // the open menu never changes
  EXPECT_EQ(D().menuRebuildCount_, rebuilds);
  world_.trayHandlers.menuDidClose();
  EXPECT_EQ(D().menuRebuildCount_, rebuilds + 1);
  EXPECT_EQ(Header(), "Found devices (1)");
  EXPECT_EQ(log_.Lines("defer device list rebuild while menu is open").size(), 4u);
}

// A device keeps its rows' tags while it is listed, so the tray updates only
// the rows that changed, and a choice made in an older menu still reaches the
// device it named.
TEST_F(StatusMenuTest, RowsKeepTheirTagsWhileTheirDeviceIsListed) {
  Launch();
  Devices({Device("b", "Beta", 1), Device("c", "Gamma", 2)});
  // Tags are copied as numbers, since the rows move: Alpha's two rows push Gamma's Extend row from
  // index 5 to 7 while its tag stays the same.
  const int mirrorBeta = MenuEntry("Mirror Screen to " + I("Beta"))->tag;
  ASSERT_EQ(world_.menu[5].title, "Extend Screen to " + I("Gamma"));
  const int leftGamma = world_.menu[5].submenu[1].tag;
  Devices({Device("a", "Alpha", 1), Device("b", "Beta", 1), Device("c", "Gamma", 2)});
  EXPECT_EQ(MenuEntry("Mirror Screen to " + I("Beta"))->tag, mirrorBeta);
  ASSERT_EQ(world_.menu[7].title, "Extend Screen to " + I("Gamma"));
  EXPECT_EQ(world_.menu[7].submenu[1].tag, leftGamma);
  // With Beta gone its old tag must lead nowhere, and in particular not to Gamma, which now stands
  // in the rows Beta had.
  Devices({Device("c", "Gamma", 2)});
  world_.trayHandlers.activated(mirrorBeta);  // Beta has left: nothing starts
  EXPECT_EQ(world_.journal.Count("share.StartMirrorScreenTo"), 0u);
  world_.trayHandlers.activated(leftGamma);
  ASSERT_TRUE(world_.lastConfig);
  EXPECT_EQ(world_.lastConfig->placement, 2u);
  EXPECT_EQ(D().activeShareDeviceId_, "c");
}

// A burst of device changes reaches the tray at most once per publication
// interval; the last change always arrives.
TEST_F(StatusMenuTest, DeviceChangesAreCoalesced) {
  constexpr auto kInterval = std::chrono::milliseconds(250);
  Launch([&](App::AppEnvironment& env) { env.menuPublicationInterval = kInterval; });
  auto listener = world_.discoveryListener.lock();
  ASSERT_TRUE(listener);
  // Launching publishes a menu and may set an image too, so both counts are taken here and only
  // the differences are judged.
  const size_t publications = world_.menuPublications;
  const size_t images = world_.imageSets;
  const auto start = std::chrono::steady_clock::now();
  std::vector<Network::BonjourDiscoveryDevice> devices;
  for (int i = 0; i < 60; ++i) {
    devices.push_back(Device("id" + std::to_string(i), "Device " + std::to_string(i), 1));
    // The list grows by one device per call, so the 60 calls carry 60 different menus and none can
    // be skipped as unchanged.
    listener->OnBonjourDevicesChanged(devices);  // on the main thread: handled at once
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The limit grows with the time the loop really took, so a slow machine does not fail. The
  // division drops the fraction: 20 ms allows 2 + 0 publications, 600 ms allows 2 + 2.
  EXPECT_LE(world_.menuPublications - publications, 2 + static_cast<size_t>(elapsed / kInterval));
  // The final list may still be waiting for its interval to pass, so the queue is run until it
  // shows. The 30 seconds only bound a failure.
  ASSERT_TRUE(Platform::PumpMainQueueUntil([&] { return Header() == "Found devices (60)"; }, 30s));
  EXPECT_LE(world_.imageSets - images, 1u);  // one change of state, one image
  // Quiet again: the next change is shown at once.
  Platform::PumpMainQueueFor(2 * kInterval);
  devices.pop_back();
  listener->OnBonjourDevicesChanged(devices);
  // Read without running the queue in between, so it holds only if the change was published inside
  // the call above.
  EXPECT_EQ(Header(), "Found devices (59)");
}

TEST_F(StatusMenuTest, SwitchesPersistAndReachTheShareManager) {
  Launch();
  // Launching passes the stored switches to the share manager as well; clearing the journal leaves
  // only the calls made by the clicks below.
  world_.journal.Clear();
  world_.trayHandlers.activated(MenuEntry("Prioritize Performance")->tag);
  EXPECT_TRUE(defaults_.Bool(App::kPerformancePriorityKey));
  EXPECT_TRUE(MenuEntry("Prioritize Performance")->checked);
  // The row is looked up again for the second click, which has to turn the switch back off and not
  // set it twice.
  world_.trayHandlers.activated(MenuEntry("Prioritize Performance")->tag);
  EXPECT_FALSE(defaults_.Bool(App::kPerformancePriorityKey));
  world_.trayHandlers.activated(MenuEntry("Show Stream Statistics")->tag);
  EXPECT_TRUE(defaults_.Bool(App::kShowVideoInfoKey));
  EXPECT_TRUE(MenuEntry("Show Stream Statistics")->checked);
  const std::vector<std::string> expected = {"share.SetPerformancePriorityEnabled YES",
                                             "share.SetPerformancePriorityEnabled NO", "share.SetVideoInfoEnabled YES"};
  EXPECT_EQ(world_.journal.Entries("share.Set"), expected);
  const auto lines = log_.Lines("performance priority enabled=");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("enabled=YES maximumChroma=4:2:0"), std::string::npos);
  EXPECT_NE(lines[1].find("enabled=NO maximumChroma=4:4:4"), std::string::npos);
  // A new launch reads them back.
  Terminate();
  // Cleared before the second launch, so the one call counted below comes from reading the stored
  // value and not from the click.
  world_.journal.Clear();
  Launch();
  EXPECT_EQ(world_.journal.Count("share.SetVideoInfoEnabled YES"), 1u);
  EXPECT_TRUE(MenuEntry("Show Stream Statistics")->checked);
}

TEST_F(StatusMenuTest, QuitAsksTheApplicationToEnd) {
  Launch();
  world_.trayHandlers.activated(MenuEntry("Quit")->tag);
  // Quit only asks for the end: the request is counted and the process goes on, which lets the
  // test finish.
  EXPECT_EQ(world_.journal.Count("app.requestTermination"), 1u);
}

// The icon: an 18-point monitor (36 x 36 pixels here) stroked in the state's
// colour; nothing filled.
TEST_F(StatusMenuTest, IconPixelsPerState) {
  Launch();
  auto pixel = [](const Platform::IconImage& image, double xPoint, double yPoint) {
    // Points from the bottom left to pixels from the top left.
    const int x = static_cast<int>(xPoint * 2);
    // Rows are stored from the top while points count from the bottom, hence the flip: the point
    // (2.0, 8.5) becomes x 4 and y 36 - 1 - 17 = 18.
    const int y = image.height - 1 - static_cast<int>(yPoint * 2);
    // Rows are stride bytes apart, which need not equal width times 4, and a pixel takes four
    // bytes in the order B, G, R, A.
    const uint8_t* p = &image.pixels[static_cast<size_t>(y) * image.stride + x * 4];
    return std::array<int, 4>{p[2], p[1], p[0], p[3]};  // R, G, B, A (premultiplied)
  };
  struct Case {
    App::StatusIconState state;
    std::array<int, 3> rgb;
  };
  const Case cases[] = {{App::StatusIconState::NoDevices, {140, 140, 140}},
                        {App::StatusIconState::DevicesAvailable, {255, 255, 255}},
                        {App::StatusIconState::Connected, {51, 199, 89}}};
  for (const Case& c : cases) {
    const Platform::IconImage image = D().StatusImageForState(c.state);
    // The size is asserted before any pixel is read, because the lambda indexes the buffer without
    // a bounds check.
    ASSERT_EQ(image.width, 36);
    ASSERT_EQ(image.height, 36);
    // On the screen's left edge (x 2, half way up), the stand, the base.
    for (auto [x, y] : {std::pair{2.0, 8.5}, std::pair{9.0, 2.6}, std::pair{8.0, 1.8}, std::pair{9.0, 13.5}}) {
      const auto p = pixel(image, x, y);
      // Full alpha also makes the colour check meaningful: premultiplied channels equal the plain
      // colour only where the pixel is opaque.
      EXPECT_EQ(p[3], 255) << x << "," << y;
      for (int i = 0; i < 3; ++i) EXPECT_NEAR(p[i], c.rgb[i], 2) << x << "," << y;
    }
    // Inside the screen and outside the drawing: nothing.
    for (auto [x, y] : {std::pair{9.0, 8.5}, std::pair{1.0, 16.0}, std::pair{4.0, 1.0}}) {
      // Alpha 0 inside the screen shows that the outline is not filled.
      EXPECT_EQ(pixel(image, x, y)[3], 0) << x << "," << y;
    }
  }
  // A state outside the three above draws nothing: every byte stays 0, which is fully transparent.
  // ASSERT stops at the first other byte instead of reporting each one.
  const Platform::IconImage none = D().StatusImageForState(static_cast<App::StatusIconState>(7));
  for (uint8_t byte : none.pixels) ASSERT_EQ(byte, 0);
}

}  // namespace
}  // namespace ZolmarenScreen::Testing

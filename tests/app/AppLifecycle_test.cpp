// Launch and terminate order, the instance id, the device name, the release
// notice and the login item.

#include <gtest/gtest.h>

#include "tests/app/AppTestSupport.h"

namespace ZolmarenScreen::Testing {
namespace {

using App::IsValidInstanceId;

TEST(InstanceIdTest, StoredValuesAreKeptOrReplaced) {
  struct Case {
    const char* name;
    nlohmann::json stored;  // null: absent
    bool kept;
  };
  const Case cases[] = {
      {"lower case", "0123456789abcdef0123456789abcdef", true},
      {"mixed case stays as it is", "0123456789ABCDEF0123456789abcdeF", true},
      {"31 digits", "0123456789abcdef0123456789abcde", false},
      {"33 digits", "0123456789abcdef0123456789abcdef0", false},
      {"a non-hex character", "0123456789abcdef0123456789abcdeg", false},
      {"a number", 1234, false},
      {"absent", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Platform::UserDefaults defaults(dir.Path() / "d.json");
    if (!c.stored.is_null()) defaults.Set(App::kInstanceIdKey, c.stored);
    FakeWorld world;
    auto impl = std::make_shared<App::ZolmarenScreenAppDelegateImpl>(MakeFakeEnvironment(&world, &defaults));
    impl->LoadInstanceId();
    if (c.kept) {
      EXPECT_EQ(impl->instanceId_, c.stored.get<std::string>());
    } else {
      EXPECT_EQ(impl->instanceId_, App::GenerateInstanceId(12345));
      EXPECT_EQ(defaults.String(App::kInstanceIdKey).value_or(""), impl->instanceId_);
    }
    EXPECT_TRUE(IsValidInstanceId(impl->instanceId_));
  }
}

TEST(InstanceIdTest, GeneratedIdsHave32LowerCaseDigitsWithLeadingZeros) {
  bool sawLeadingZero = false;
  for (uint32_t seed = 0; seed < 2000; ++seed) {
    const std::string id = App::GenerateInstanceId(seed);
    ASSERT_EQ(id.size(), 32u) << seed;
    ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    sawLeadingZero = sawLeadingZero || id[0] == '0' || id[16] == '0';
  }
  EXPECT_TRUE(sawLeadingZero);  // ~1 in 8 ids: the padding is exercised
  EXPECT_NE(App::GenerateInstanceId(1), App::GenerateInstanceId(2));
}

TEST(DeviceNameTest, PrettyNameThenHostNameThenUnknown) {
  struct Case {
    std::string pretty, host, expected;
  };
  const Case cases[] = {{"Studio", "host", "Studio"}, {"", "host", "host"}, {"", "", "Unknown Computer"}};
  for (const Case& c : cases) {
    TempDir dir;
    Platform::UserDefaults defaults(dir.Path() / "d.json");
    FakeWorld world;
    world.prettyName = c.pretty;
    world.hostName = c.host;
    auto impl = std::make_shared<App::ZolmarenScreenAppDelegateImpl>(MakeFakeEnvironment(&world, &defaults));
    impl->LoadDeviceName();
    EXPECT_EQ(impl->deviceName_, c.expected);
  }
}

class LifecycleTest : public AppFixture {};

TEST_F(LifecycleTest, LaunchBringsTheSystemUpInOrder) {
  world_.screenCapture = true;
  defaults_.SetBool(App::kShowVideoInfoKey, true);
  Launch();
  const std::vector<std::string> expected = {
      "updater.create",
      "updater.check background",
      "usage.create",
      "usage.StartReporters",
      "login.status",
      "statusItem.create",
      "share.create",
      "share.SetListener",
      "share.SetVideoInfoEnabled YES",
      "share.SetPerformancePriorityEnabled NO",
      // The codec trials start at launch, for the main display's size.
      "share.PrepareVideoCapabilities 2560x1600",
      "discovery.create",
      "discovery.SetListener",
      "power.create",
      "path.create",
      "share.InitializeNetwork",
      // Posted work, after launching: the release notice, then Ready starts discovery.
      "alert What's New in Zolmaren Screen 3.2",
      "discovery.Start",
  };
  EXPECT_EQ(world_.journal.Entries(), expected);
  ASSERT_TRUE(world_.lastDiscoveryConfig);
  const auto& config = *world_.lastDiscoveryConfig;
  EXPECT_EQ(config.id, D().instanceId_);
  EXPECT_EQ(config.name, "Studio");
  EXPECT_EQ(config.width, 2560u);
  EXPECT_EQ(config.height, 1600u);
  EXPECT_EQ(config.tcpPort, 40000);
  EXPECT_EQ(config.osType, 1u);
  EXPECT_TRUE(log_.Has("[Zolmaren Screen][Discovery] local identity id=" + D().instanceId_ +
                       " name=Studio resolution=2560x1600 osType=1"));
  EXPECT_EQ(MenuTitles().front(), "Network ready");
}

TEST_F(LifecycleTest, TerminateTakesItDownInReverse) {
  Launch();
  world_.journal.Clear();
  Terminate();
  const std::vector<std::string> expected = {
      "usage.StopReporters",       "path.destroy",        "power.destroy",
      "discovery.Stop",            "share.StopShareScreen", "share.UninitializeNetwork",
      "share.SetListener(empty)",  "discovery.SetListener(empty)", "discovery.destroy",
      "share.destroy",
  };
  EXPECT_EQ(world_.journal.Entries(), expected);
  // Late events find the gating closed.
  world_.journal.Clear();
  D().HandleNetworkStatus(App::NetworkStatus::Ready, "Network ready");
  D().HandlePowerEvent(Platform::SystemPowerEvent::DidWake);
  Settle();
  EXPECT_TRUE(world_.journal.Entries("discovery.").empty());
  EXPECT_TRUE(world_.journal.Entries("share.").empty());
}

TEST_F(LifecycleTest, ReleaseNoticeShownOncePerInstallationForItsVersion) {
  struct Case {
    const char* name;
    std::string version;
    std::optional<std::string> stored;
    int shownFirst;
  };
  const Case cases[] = {
      {"3.2.0, never shown", "3.2.0", std::nullopt, 1},
      {"3.2.0, already shown", "3.2.0", "3.2.0", 0},
      {"another version", "3.2.1", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Platform::UserDefaults defaults(dir.Path() / "d.json");
    if (c.stored) defaults.SetString(App::kReleaseNoticeVersionKey, *c.stored);
    {
      // Without a display the notice waits for a launch that can show it.
      FakeWorld headless;
      headless.alertsShown = false;
      auto env = MakeFakeEnvironment(&headless, &defaults);
      env.appVersion = c.version;
      auto impl = std::make_shared<App::ZolmarenScreenAppDelegateImpl>(env);
      impl->ShowReleaseNoticeIfNeeded();
      EXPECT_EQ(defaults.String(App::kReleaseNoticeVersionKey), c.stored);
    }
    FakeWorld world;
    auto env = MakeFakeEnvironment(&world, &defaults);
    env.appVersion = c.version;
    auto impl = std::make_shared<App::ZolmarenScreenAppDelegateImpl>(env);
    impl->ShowReleaseNoticeIfNeeded();
    impl->ShowReleaseNoticeIfNeeded();  // a second launch
    ASSERT_EQ(static_cast<int>(world.alerts.size()), c.shownFirst);
    if (c.shownFirst) {
      EXPECT_EQ(world.alerts[0].button, "Continue");
      EXPECT_EQ(defaults.String(App::kReleaseNoticeVersionKey).value_or(""), "3.2.0");
    }
  }
}

TEST_F(LifecycleTest, LoginItemRegistrationByStatus) {
  using S = Platform::AutostartStatus;
  struct Case {
    const char* name;
    S before;
    S after;
    bool registerResult;
    std::vector<std::string> calls;
    const char* line;
  };
  const Case cases[] = {
      {"enabled already", S::Enabled, S::Enabled, true, {"login.status"}, "current status=Enabled"},
      {"not registered", S::NotRegistered, S::Enabled, true, {"login.status", "login.register", "login.status"},
       "enabled at login status=Enabled"},
      {"helper missing", S::NotFound, S::NotFound, false, {"login.status", "login.register", "login.status"},
       "enable at login failed status=NotFound error=refused"},
      {"turned off by the user", S::RequiresApproval, S::RequiresApproval, false,
       {"login.status", "login.register", "login.status", "login.openSettings"}, "opening login items settings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWorld world;
    world.loginStatus = c.before;
    world.loginStatusAfterRegister = c.after;
    world.registerResult = c.registerResult;
    auto impl = std::make_shared<App::ZolmarenScreenAppDelegateImpl>(MakeFakeEnvironment(&world, &defaults_));
    log_.Clear();
    impl->EnsureLaunchAtLoginEnabled();
    EXPECT_EQ(world.journal.Entries("login."), c.calls);
    EXPECT_TRUE(log_.Has(c.line));
  }
}

TEST_F(LifecycleTest, NoTrayIsLoggedOnceAndTheAppRuns) {
  world_.hasTray = false;
  Launch();
  EXPECT_EQ(log_.Lines("no tray on this desktop").size(), 1u);
  EXPECT_EQ(world_.journal.Count("discovery.Start"), 1u);
}

}  // namespace
}  // namespace ZolmarenScreen::Testing

// The display-awake assertion and the sleep observer over D-Bus: a private
// session bus with a fake screensaver, a private "system" bus with a fake
// logind, and what happens when either is missing or goes away.
#include <gtest/gtest.h>

#include <optional>

#include "platform/MainQueue.h"
#include "platform/PowerServices.h"
#include "sharescreen/mac/MacPowerAssertion.h"
#include "sharescreen/mac/VXShareScreenDisplaySleepObserver.h"
#include "tests/support/PowerTestBus.h"
#include "tests/support/RenderTestSupport.h"
#include "tests/support/TestSupport.h"

namespace ZolmarenScreen::ShareScreen {
namespace {

using namespace std::chrono_literals;
using Testing::FakePowerServices;
using Testing::PowerTestBus;
using Records = std::vector<std::string>;

constexpr const char* kInhibitLine = "Inhibit Zolmaren Screen|Zolmaren Screen render window is active";

// Nothing of the machine's own: no X server, no session bus, a system bus
// address that leads nowhere, until the test starts its own.
class PowerDBusTest : public ::testing::Test {
 protected:
  void UseSessionBus(const PowerTestBus& bus) { session_.emplace("DBUS_SESSION_BUS_ADDRESS", bus.Address()); }
  void UseSystemBus(const PowerTestBus& bus) { system_.emplace("DBUS_SYSTEM_BUS_ADDRESS", bus.Address()); }

  // Asks the fake logind to go to sleep and waits until `done` holds. A new
  // subscription reaches the bus a little after the call that made it (longer
  // on a busy machine), so a signal that found no listener yet is sent again.
  static bool SleepAndWait(FakePowerServices& fake, const std::function<bool()>& done) {
    for (int attempt = 0; attempt < 6; ++attempt) {
      if (!fake.EmitPrepareForSleep(true)) return false;
      if (Platform::PumpMainQueueUntil(done, 1500ms)) return true;
    }
    return false;
  }

  Testing::TempDir home_;
  Testing::ScopedEnv data_{"XDG_DATA_HOME", home_.Path().string()};
  Testing::ScopedEnv display_{"DISPLAY", std::nullopt};
  Testing::ScopedEnv runtime_{"XDG_RUNTIME_DIR", std::nullopt};
  std::optional<Testing::ScopedEnv> session_{std::in_place, "DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  std::optional<Testing::ScopedEnv> system_{std::in_place, "DBUS_SYSTEM_BUS_ADDRESS",
                                            "unix:path=" + (home_ / "no-such-bus").string()};
};

// ---- the assertion through the session's screensaver ----

TEST_F(PowerDBusTest, AssertionInhibitsOnceAndUnInhibitsItsCookieOnce) {
  PowerTestBus bus(PowerTestBus::Kind::Session);
  ASSERT_TRUE(bus.Available());
  FakePowerServices fake(bus, {.screenSaver = true});
  ASSERT_TRUE(fake.Ready());
  UseSessionBus(bus);
  Testing::LogCapture log;
  {
    MacPowerAssertion assertion;
    ASSERT_TRUE(assertion.AcquireDisplaySleepAssertion());  // no X server: the screensaver alone
    EXPECT_TRUE(assertion.AcquireDisplaySleepAssertion());  // already held
    EXPECT_EQ(fake.Records("Inhibit"), Records({std::string(kInhibitLine) + " 1001"}));
    EXPECT_TRUE(fake.Records("UnInhibit").empty());

    assertion.Release();
    assertion.Release();
    EXPECT_FALSE(assertion.IsActive());
    EXPECT_EQ(fake.Records("UnInhibit"), Records({"UnInhibit 1001"}));
    EXPECT_EQ(log.Count("[Zolmaren Screen][ShareScreen] display sleep assertion released id="), 1u);

    ASSERT_TRUE(assertion.AcquireDisplaySleepAssertion());
  }  // destruction releases the second cookie
  EXPECT_EQ(fake.Records("Inhibit").size(), 2u);
  EXPECT_EQ(fake.Records("UnInhibit"), Records({"UnInhibit 1001", "UnInhibit 1002"}));
  EXPECT_EQ(log.Count("release failed"), 0u);
}

TEST_F(PowerDBusTest, EachAssertionReleasesItsOwnCookieOnce) {
  PowerTestBus bus(PowerTestBus::Kind::Session);
  ASSERT_TRUE(bus.Available());
  FakePowerServices fake(bus, {.screenSaver = true});
  ASSERT_TRUE(fake.Ready());
  UseSessionBus(bus);
  uint32_t first = 0;
  uint32_t second = 0;
  ASSERT_EQ(Platform::CreateDisplayAwakeAssertion("first", &first), Platform::kPowerResultSuccess);
  ASSERT_EQ(Platform::CreateDisplayAwakeAssertion("second", &second), Platform::kPowerResultSuccess);
  EXPECT_NE(first, 0u);
  EXPECT_NE(first, second);
  EXPECT_EQ(fake.Records("Inhibit"), Records({"Inhibit Zolmaren Screen|first 1001", "Inhibit Zolmaren Screen|second 1002"}));

  EXPECT_EQ(Platform::ReleaseDisplayAwakeAssertion(second), Platform::kPowerResultSuccess);
  EXPECT_EQ(Platform::ReleaseDisplayAwakeAssertion(second), Platform::kPowerResultError);
  EXPECT_EQ(Platform::ReleaseDisplayAwakeAssertion(first), Platform::kPowerResultSuccess);
  EXPECT_EQ(Platform::ReleaseDisplayAwakeAssertion(0), Platform::kPowerResultError);
  EXPECT_EQ(fake.Records("UnInhibit"), Records({"UnInhibit 1002", "UnInhibit 1001"}));
}

TEST_F(PowerDBusTest, AssertionWithoutScreenSaverOrXServerFails) {
  PowerTestBus bus(PowerTestBus::Kind::Session);
  ASSERT_TRUE(bus.Available());
  FakePowerServices refusing(bus, {.screenSaver = true, .refuseInhibit = true});
  ASSERT_TRUE(refusing.Ready());
  UseSessionBus(bus);
  Testing::LogCapture log;
  MacPowerAssertion assertion;
  EXPECT_FALSE(assertion.AcquireDisplaySleepAssertion());
  EXPECT_FALSE(assertion.IsActive());
  EXPECT_EQ(refusing.Records("Inhibit"), Records({"Inhibit refused"}));
  EXPECT_EQ(log.Count("[Zolmaren Screen][ShareScreen] display sleep assertion acquire failed result=0xe00002c7"), 1u);

  refusing.Stop();
  EXPECT_FALSE(assertion.AcquireDisplaySleepAssertion());  // nobody owns the name now
  EXPECT_EQ(log.Count("acquire failed result=0xe00002c7"), 2u);
}

// Without a screensaver that takes the inhibit, the X screensaver is
// suspended instead: it stays off past its timeout while the assertion is
// held, and comes on once the assertion is released.
struct FallbackCase {
  const char* name;
  bool sessionBus;
  bool screenSaver;  // on the bus, refusing every inhibit
};

class PowerFallbackTest : public PowerDBusTest, public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(PowerFallbackTest, AssertionSuspendsTheXScreenSaverInstead) {
  const FallbackCase& c = GetParam();
  std::optional<PowerTestBus> bus;
  std::optional<FakePowerServices> fake;
  if (c.sessionBus) {
    bus.emplace(PowerTestBus::Kind::Session);
    ASSERT_TRUE(bus->Available());
    UseSessionBus(*bus);
    if (c.screenSaver) {
      fake.emplace(*bus, FakePowerServices::Options{.screenSaver = true, .refuseInhibit = true});
      ASSERT_TRUE(fake->Ready());
    }
  }
  Testing::XServer server;
  if (!server.Started()) GTEST_SKIP() << "no Xvfb";
  int screensOff = 0;
  auto observer = Platform::PowerNotificationObserver::Create([&](Platform::PowerNotification notification) {
    if (notification == Platform::PowerNotification::ScreensDidSleep) ++screensOff;
  });

  MacPowerAssertion assertion;
  ASSERT_TRUE(assertion.AcquireDisplaySleepAssertion());
  if (fake) {
    EXPECT_EQ(fake->Records("Inhibit"), Records({"Inhibit refused"}));
  }
  ASSERT_EQ(Testing::RunCommand("xset -display " + server.Display() + " s 1 1"), 0);
  Platform::PumpMainQueueFor(1800ms);
  EXPECT_EQ(screensOff, 0) << "the screensaver came on while the assertion was held";

  assertion.Release();
  EXPECT_TRUE(Platform::PumpMainQueueUntil([&] { return screensOff > 0; }, 5s))
      << "the screensaver stayed suspended after the release";
  if (fake) {
    EXPECT_TRUE(fake->Records("UnInhibit").empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PowerFallbackTest,
                         ::testing::Values(FallbackCase{"NoSessionBus", false, false},
                                           FallbackCase{"NoScreenSaverOnTheBus", true, false},
                                           FallbackCase{"ScreenSaverRefuses", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The screensaver or its whole bus goes away while the assertion is held:
// the release fails with a log line, the process lives on, and the next
// acquire takes the failure path.
struct GoneCase {
  const char* name;
  bool wholeBus;
};

class PowerScreenSaverGoneTest : public PowerDBusTest, public ::testing::WithParamInterface<GoneCase> {};

TEST_P(PowerScreenSaverGoneTest, ReleaseFailsCleanly) {
  PowerTestBus bus(PowerTestBus::Kind::Session);
  ASSERT_TRUE(bus.Available());
  FakePowerServices fake(bus, {.screenSaver = true});
  ASSERT_TRUE(fake.Ready());
  UseSessionBus(bus);
  Testing::LogCapture log;
  MacPowerAssertion assertion;
  ASSERT_TRUE(assertion.AcquireDisplaySleepAssertion());

  if (GetParam().wholeBus) {
    bus.Stop();
  } else {
    fake.Stop();
  }
  Platform::PumpMainQueueFor(200ms);  // lets the connection see the close
  assertion.Release();
  EXPECT_FALSE(assertion.IsActive());
  EXPECT_EQ(log.Count("[Zolmaren Screen][ShareScreen] display sleep assertion release failed id=1 result=0xe00002bc"),
            1u);

  EXPECT_FALSE(assertion.AcquireDisplaySleepAssertion());
  EXPECT_EQ(log.Count("display sleep assertion acquire failed result=0xe00002c7"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, PowerScreenSaverGoneTest,
                         ::testing::Values(GoneCase{"Service", false}, GoneCase{"WholeBus", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the sleep observer through logind ----

TEST_F(PowerDBusTest, PrepareForSleepReachesTheHandlerUntilStopped) {
  PowerTestBus bus(PowerTestBus::Kind::System);
  ASSERT_TRUE(bus.Available());
  FakePowerServices logind(bus, {.login1 = true});
  ASSERT_TRUE(logind.Ready());
  UseSystemBus(bus);
  Testing::LogCapture log;
  int calls = 0;
  VXShareScreenDisplaySleepObserver observer([&] { ++calls; });
  // A second subscriber on the same connection sees every signal in the same
  // order: once it has one, the observer has had its chance too.
  std::vector<Platform::PowerNotification> witnessed;
  auto witness = Platform::PowerNotificationObserver::Create(
      [&](Platform::PowerNotification notification) { witnessed.push_back(notification); });

  ASSERT_TRUE(logind.EmitPrepareForSleep(false));  // waking up: nothing to tell
  ASSERT_TRUE(SleepAndWait(logind, [&] { return !witnessed.empty(); }));
  EXPECT_EQ(witnessed, std::vector{Platform::PowerNotification::WillSleep});
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(log.Count("[Zolmaren Screen][ShareScreen] sender display sleep notification="
                      "NSWorkspaceWillSleepNotification"),
            1u);

  observer.Stop();
  ASSERT_TRUE(SleepAndWait(logind, [&] { return witnessed.size() == 2; }));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(log.Count("sender display sleep notification="), 1u);
}

TEST_F(PowerDBusTest, HandlerMayDestroyTheObserverOnPrepareForSleep) {
  PowerTestBus bus(PowerTestBus::Kind::System);
  ASSERT_TRUE(bus.Available());
  FakePowerServices logind(bus, {.login1 = true});
  ASSERT_TRUE(logind.Ready());
  UseSystemBus(bus);
  int calls = 0;
  std::unique_ptr<VXShareScreenDisplaySleepObserver> observer;
  observer = std::make_unique<VXShareScreenDisplaySleepObserver>([&] {
    ++calls;
    observer.reset();  // the engine stops the sender, and with it this observer
  });
  int witnessed = 0;
  auto witness = Platform::PowerNotificationObserver::Create([&](Platform::PowerNotification) { ++witnessed; });
  ASSERT_TRUE(SleepAndWait(logind, [&] { return witnessed == 1; }));
  EXPECT_FALSE(observer);
  ASSERT_TRUE(SleepAndWait(logind, [&] { return witnessed == 2; }));
  EXPECT_EQ(calls, 1);
}

// Only logind speaks for logind: a PrepareForSleep from any other connection
// is not a reason to stop sending, whether logind runs or not.
TEST_F(PowerDBusTest, PrepareForSleepFromAnotherSenderIsIgnored) {
  PowerTestBus bus(PowerTestBus::Kind::System);
  ASSERT_TRUE(bus.Available());
  UseSystemBus(bus);
  int calls = 0;
  VXShareScreenDisplaySleepObserver observer([&] { ++calls; });
  const std::string spoof = "dbus-send --bus=" + bus.Address() +
                            " --type=signal /org/freedesktop/login1 org.freedesktop.login1.Manager.PrepareForSleep"
                            " boolean:true";
  ASSERT_EQ(Testing::RunCommand(spoof), 0);
  Platform::PumpMainQueueFor(300ms);
  EXPECT_EQ(calls, 0) << "without logind";

  // logind appearing after the observer started is heard.
  FakePowerServices logind(bus, {.login1 = true});
  ASSERT_TRUE(logind.Ready());
  ASSERT_EQ(Testing::RunCommand(spoof), 0);
  ASSERT_TRUE(SleepAndWait(logind, [&] { return calls >= 1; }));
  Platform::PumpMainQueueFor(300ms);
  EXPECT_EQ(calls, 1) << "with logind";
}

// logind restarting, and the whole system bus going away: no crash, no exit,
// no event; a restarted logind is heard again.
TEST_F(PowerDBusTest, ObserverOutlivesLogindAndItsBus) {
  PowerTestBus bus(PowerTestBus::Kind::System);
  ASSERT_TRUE(bus.Available());
  std::optional<FakePowerServices> logind(std::in_place, bus, FakePowerServices::Options{.login1 = true});
  ASSERT_TRUE(logind->Ready());
  UseSystemBus(bus);
  int calls = 0;
  VXShareScreenDisplaySleepObserver observer([&] { ++calls; });
  ASSERT_TRUE(SleepAndWait(*logind, [&] { return calls == 1; }));

  logind.emplace(bus, FakePowerServices::Options{.login1 = true});
  ASSERT_TRUE(logind->Ready());
  ASSERT_TRUE(SleepAndWait(*logind, [&] { return calls == 2; }));

  bus.Stop();
  Platform::PumpMainQueueFor(300ms);
  EXPECT_EQ(calls, 2);
  observer.Stop();
  Platform::PumpMainQueueFor(50ms);
}

// The X server going away under a held assertion and a running observer,
// seen by the main loop before the release and the stop, or not yet.
class PowerXServerGoneTest : public PowerDBusTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PowerXServerGoneTest, EndsNothing) {
  std::optional<Testing::XServer> server(std::in_place);
  if (!server->Started()) GTEST_SKIP() << "no Xvfb";
  Testing::LogCapture log;
  int calls = 0;
  VXShareScreenDisplaySleepObserver observer([&] { ++calls; });
  MacPowerAssertion assertion;
  ASSERT_TRUE(assertion.AcquireDisplaySleepAssertion());

  server.reset();
  if (GetParam()) Platform::PumpMainQueueFor(300ms);
  assertion.Release();
  observer.Stop();
  Platform::PumpMainQueueFor(50ms);
  EXPECT_FALSE(assertion.IsActive());
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(log.Count("[Zolmaren Screen][ShareScreen] display sleep assertion release failed id=1 result=0xe00002bc"),
            1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, PowerXServerGoneTest, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Seen" : "NotYetSeen"); });

}  // namespace
}  // namespace ZolmarenScreen::ShareScreen

// The display-awake assertion and the sleep observer against a private X
// server, and without any service at all.
#include "sharescreen/mac/MacPowerAssertion.h"

#include <gtest/gtest.h>

#include "platform/MainQueue.h"
#include "sharescreen/mac/VXShareScreenDisplaySleepObserver.h"
#include "tests/support/RenderTestSupport.h"
#include "tests/support/TestSupport.h"

namespace ZolmarenScreen::ShareScreen {
namespace {

using namespace std::chrono_literals;

// No session bus, no system bus: only what the test itself starts.
class PowerServicesTest : public ::testing::Test {
 protected:
  // Must come first: data_ and system_ read its path while they are constructed, and it is
  // destroyed after them.
  Testing::TempDir home_;
  Testing::ScopedEnv data_{"XDG_DATA_HOME", home_.Path().string()};
  Testing::ScopedEnv session_{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  // Removed along with the address above, because D-Bus clients can also find the session bus as a
  // socket in this directory.
  Testing::ScopedEnv runtime_{"XDG_RUNTIME_DIR", std::nullopt};
  // Set to a missing socket, not unset: without the variable, clients fall back to the machine's
  // default system bus.
  Testing::ScopedEnv system_{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (home_ / "no-such-bus").string()};
};

TEST_F(PowerServicesTest, AssertionWithoutAnyServiceFailsCleanly) {
  Testing::ScopedEnv display("DISPLAY", std::nullopt);
  Testing::LogCapture log;
  MacPowerAssertion assertion;
  EXPECT_FALSE(assertion.AcquireDisplaySleepAssertion());
  EXPECT_FALSE(assertion.IsActive());
  // Nothing is held here, so this must neither fail nor log a release.
  assertion.Release();
  EXPECT_EQ(log.Count("[Zolmaren Screen][ShareScreen] display sleep assertion acquire failed result=0xe00002c7"), 1u);
  EXPECT_EQ(log.Count("released"), 0u);
}

TEST_F(PowerServicesTest, AssertionSuspendsTheXScreenSaver) {
  Testing::XServer server;
  if (!server.Started()) GTEST_SKIP() << "no Xvfb";
  // Outside the inner scope, so it still captures what the assertion's destructor logs.
  Testing::LogCapture log;
  {
    MacPowerAssertion assertion;
    ASSERT_TRUE(assertion.AcquireDisplaySleepAssertion());
    EXPECT_TRUE(assertion.IsActive());
    EXPECT_TRUE(assertion.AcquireDisplaySleepAssertion());  // already held
    EXPECT_EQ(log.Count("[Zolmaren Screen][ShareScreen] display sleep assertion acquired id="), 1u);
    assertion.Release();
    EXPECT_FALSE(assertion.IsActive());
    EXPECT_EQ(log.Count("[Zolmaren Screen][ShareScreen] display sleep assertion released id="), 1u);
    ASSERT_TRUE(assertion.AcquireDisplaySleepAssertion());
  }  // destruction releases
  // One from the explicit Release, one from destroying the assertion while it was held again; the
  // repeated acquire before that added no second hold to release.
  EXPECT_EQ(log.Count("display sleep assertion released id="), 2u);
}

TEST_F(PowerServicesTest, ObserverWithoutAnyServiceSendsNothing) {
  Testing::ScopedEnv display("DISPLAY", std::nullopt);
  int calls = 0;
  VXShareScreenDisplaySleepObserver observer([&] { ++calls; });
  Platform::PumpMainQueueFor(100ms);
  observer.Stop();
  // Stopping twice is allowed.
  observer.Stop();
  EXPECT_EQ(calls, 0);
}

TEST_F(PowerServicesTest, ScreenSaverOnReachesTheHandlerUntilStopped) {
  Testing::XServer server;
  if (!server.Started()) GTEST_SKIP() << "no Xvfb";
  Testing::LogCapture log;
  int calls = 0;
  VXShareScreenDisplaySleepObserver observer([&] { ++calls; });
  ASSERT_EQ(Testing::RunCommand("xset -display " + server.Display() + " s activate"), 0);
  // The notification arrives through the main queue, so the handler runs only while the queue is
  // pumped.
  ASSERT_TRUE(Platform::PumpMainQueueUntil([&] { return calls == 1; }, 5s));
  EXPECT_EQ(log.Count("[Zolmaren Screen][ShareScreen] sender display sleep notification="
                      "NSWorkspaceScreensDidSleepNotification"),
            1u);

  // Named notifications go through the same gate.
  observer.HandlePowerNotification("NSWorkspaceWillSleepNotification");
  // Checked without pumping: a named notification calls the handler before it returns.
  EXPECT_EQ(calls, 2);

  observer.Stop();
  // The saver is still on from before; switching it off first makes the next activation a real
  // change that a running observer would report.
  ASSERT_EQ(Testing::RunCommand("xset -display " + server.Display() + " s reset"), 0);
  ASSERT_EQ(Testing::RunCommand("xset -display " + server.Display() + " s activate"), 0);
  // Gives a late event time to arrive before the count is checked.
  Platform::PumpMainQueueFor(300ms);
  observer.HandlePowerNotification("NSWorkspaceWillSleepNotification");
  EXPECT_EQ(calls, 2);
}

TEST_F(PowerServicesTest, HandlerMayStopTheObserver) {
  Testing::XServer server;
  if (!server.Started()) GTEST_SKIP() << "no Xvfb";
  int calls = 0;
  // Declared empty first so that the handler can capture it by reference and destroy it.
  std::unique_ptr<VXShareScreenDisplaySleepObserver> observer;
  observer = std::make_unique<VXShareScreenDisplaySleepObserver>([&] {
    ++calls;
    // Comes last in the handler, since it destroys the observer that is calling it; after the
    // handler returns, nothing may use that observer.
    observer.reset();  // the engine stops the sender, and with it this observer
  });
  ASSERT_EQ(Testing::RunCommand("xset -display " + server.Display() + " s activate"), 0);
  ASSERT_TRUE(Platform::PumpMainQueueUntil([&] { return calls == 1; }, 5s));
  // Work still queued for the destroyed observer would run here and must not reach the handler
  // again.
  Platform::PumpMainQueueFor(100ms);
  EXPECT_FALSE(observer);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace ZolmarenScreen::ShareScreen

// Desktop notifications over the session bus, to python3-dbusmock's
// notification daemon on a private bus: the call it receives, text that
// stays text, and no bus at all.

#include "platform/DesktopNotifications.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "platform/MainQueue.h"
#include "tests/support/PowerTestBus.h"
#include "tests/support/RenderTestSupport.h"

namespace ZolmarenScreen::Testing {
namespace {

using namespace std::chrono_literals;

class DesktopNotificationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/python3", X_OK) != 0 || RunCommand("/usr/bin/python3 -c 'import dbusmock'") != 0) {
      GTEST_SKIP() << "python3-dbusmock is not installed";
    }
    Platform::BindMainQueueToCurrentThread();
    bus_.emplace(PowerTestBus::Kind::Session);
    ASSERT_TRUE(bus_->Available());
    sessionBus_.emplace("DBUS_SESSION_BUS_ADDRESS", bus_->Address());
    daemon_.emplace(std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock", "--session", "--template",
                                             "notification_daemon", "-l", (dir_ / "calls").string()});
    ASSERT_TRUE(WaitFor(
        [] {
          return RunCommand("gdbus call --session --dest org.freedesktop.Notifications --object-path "
                            "/org/freedesktop/Notifications --method "
                            "org.freedesktop.Notifications.GetServerInformation") == 0;
        },
        60s));
  }
  std::string Calls() const {
    std::ifstream in(dir_ / "calls");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  TempDir dir_;
  std::optional<PowerTestBus> bus_;
  std::optional<ScopedEnv> sessionBus_;
  std::optional<ChildProcess> daemon_;
};

TEST_F(DesktopNotificationsTest, TheServiceReceivesOneNotifyWithTheTextsAsText) {
  ASSERT_TRUE(Platform::ShowDesktopNotification("Screen sharing with Pad ended", "Fish & <b>chips</b>"));
  ASSERT_TRUE(Platform::PumpMainQueueUntil([&] { return Calls().find("Notify") != std::string::npos; }, 60s));
  const std::string calls = Calls();
  EXPECT_NE(calls.find("\"Zolmaren Screen\""), std::string::npos) << calls;
  EXPECT_NE(calls.find("\"Screen sharing with Pad ended\""), std::string::npos) << calls;
  // Escaped for servers that read markup in the body.
  EXPECT_NE(calls.find("Fish &amp; &lt;b&gt;chips&lt;/b&gt;"), std::string::npos) << calls;
  EXPECT_NE(calls.find("desktop-entry"), std::string::npos) << calls;
}

TEST_F(DesktopNotificationsTest, WithoutASessionBusNothingIsStartedAndItSaysSo) {
  LogCapture log;
  ScopedEnv none("DBUS_SESSION_BUS_ADDRESS", "");
  EXPECT_FALSE(Platform::ShowDesktopNotification("Screen sharing with Pad ended", "x"));
  EXPECT_EQ(log.Count("[Zolmaren Screen][UI] notification not shown reason=no-session-bus"), 1u);
  Platform::PumpMainQueueFor(200ms);
  EXPECT_EQ(Calls().find("Notify"), std::string::npos);
}

}  // namespace
}  // namespace ZolmarenScreen::Testing

// The delegate's gating against a logind stand-in (python3-dbusmock's logind
// template) on a private system bus: sleep pauses discovery while the sleep is
// still held back by our delay lock, wake resumes, a closed lid keeps the
// network paused.

#include <gtest/gtest.h>

#include "tests/app/AppTestSupport.h"
#include "tests/support/PowerTestBus.h"

namespace ZolmarenScreen::Testing {
namespace {

class PowerBusTest : public AppFixture {
 public:
  void SetUp() override {
    if (::access("/usr/bin/python3", X_OK) != 0 || RunCommand("/usr/bin/python3 -c 'import dbusmock'") != 0) {
      GTEST_SKIP() << "python3-dbusmock is not installed";
    }
    bus_.emplace(PowerTestBus::Kind::System);
    ASSERT_TRUE(bus_->Available());
    systemBus_.emplace("DBUS_SYSTEM_BUS_ADDRESS", bus_->Address());
    logind_.emplace(std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind"});
    ASSERT_TRUE(WaitFor([&] { return Logind("org.freedesktop.login1.Manager.ListInhibitors", "") == 0; }, 60s));
    ASSERT_EQ(Logind("org.freedesktop.DBus.Mock.AddProperty", "org.freedesktop.login1.Manager LidClosed '<false>'"), 0);
  }
  void TearDown() override {
    if (delegate_ && launched_) Terminate();
    delegate_.reset();
  }

  int Logind(const std::string& method, const std::string& arguments, std::string* output = nullptr) {
    return RunCommand("gdbus call --system --dest org.freedesktop.login1 --object-path /org/freedesktop/login1 "
                      "--method " + method + " " + arguments,
                      output);
  }
  // Our delay locks as logind lists them.
  bool HoldsSleepDelay() {
    std::string out;
    Logind("org.freedesktop.login1.Manager.ListInhibitors", "", &out);
    return out.find("'Zolmaren Screen'") != std::string::npos && out.find("'delay'") != std::string::npos;
  }
  void PrepareForSleep(bool starting) {
    ASSERT_EQ(Logind("org.freedesktop.DBus.Mock.EmitSignal",
                     std::string("org.freedesktop.login1.Manager PrepareForSleep b '[<") + (starting ? "true" : "false") +
                         ">]'"),
              0);
  }
  void SetLid(bool closed) {
    ASSERT_EQ(Logind("org.freedesktop.DBus.Properties.Set",
                     std::string("org.freedesktop.login1.Manager LidClosed '<") + (closed ? "true" : "false") + ">'"),
              0);
  }
  bool PumpUntil(const std::function<bool()>& done) { return Platform::PumpMainQueueUntil(done, 60s); }

  void LaunchOverTheBus() {
    delegate_ = std::make_unique<App::ZolmarenScreenAppDelegate>([this] {
      auto env = MakeFakeEnvironment(&world_, &defaults_);
      env.makePowerObserver = nullptr;  // the machine's own: logind on the test bus
      env.isLidClosed = nullptr;
      return env;
    }());
    delegate_->ApplicationDidFinishLaunching();
    launched_ = true;
    Settle();
  }

  std::optional<PowerTestBus> bus_;
  std::optional<ScopedEnv> systemBus_;
  std::optional<ChildProcess> logind_;
};

TEST_F(PowerBusTest, SleepPausesBeforeTheDelayIsReleasedAndWakeResumes) {
  LaunchOverTheBus();
  ASSERT_EQ(world_.journal.Count("discovery.Start"), 1u);
  EXPECT_TRUE(HoldsSleepDelay());

  std::optional<bool> heldWhileStopping;
  world_.onDiscoveryStop = [&] { heldWhileStopping = HoldsSleepDelay(); };
  PrepareForSleep(true);
  ASSERT_TRUE(PumpUntil([&] { return world_.journal.Count("share.UninitializeNetwork") == 1; }));
  ASSERT_TRUE(heldWhileStopping.has_value());
  EXPECT_TRUE(*heldWhileStopping) << "discovery stopped after the system was let go";
  world_.onDiscoveryStop = nullptr;
  EXPECT_TRUE(PumpUntil([&] { return !HoldsSleepDelay(); }));  // let go once the pause is done
  Settle();
  EXPECT_EQ(Header(), "Discovery paused (sleep)");

  world_.journal.Clear();
  PrepareForSleep(false);
  ASSERT_TRUE(PumpUntil([&] { return world_.journal.Count("discovery.Start") == 1; }));
  EXPECT_EQ(world_.journal.Count("share.InitializeNetwork"), 1u);
  EXPECT_TRUE(PumpUntil([&] { return HoldsSleepDelay(); }));  // held again for the next sleep
}

TEST_F(PowerBusTest, AClosedLidKeepsTheNetworkPaused) {
  LaunchOverTheBus();
  PrepareForSleep(true);
  ASSERT_TRUE(PumpUntil([&] { return world_.journal.Count("share.UninitializeNetwork") == 1; }));
  SetLid(true);
  world_.journal.Clear();
  PrepareForSleep(false);
  ASSERT_TRUE(PumpUntil([&] { return log_.Has("pause network reason=system did wake; lid closed"); }));
  Settle();
  EXPECT_EQ(world_.journal.Count("share.InitializeNetwork"), 0u);
  EXPECT_EQ(Header(), "Discovery paused (lid closed)");
  EXPECT_TRUE(D().IsLidClosedNow());

  SetLid(false);
  D().HandlePowerEvent(Platform::SystemPowerEvent::ScreenParametersChanged);  // the lid is read again
  Settle();
  EXPECT_EQ(world_.journal.Count("share.InitializeNetwork"), 1u);
  EXPECT_EQ(world_.journal.Count("discovery.Start"), 1u);
}

TEST_F(PowerBusTest, NoLogindMeansOpenLidAndNoEvents) {
  logind_.reset();
  LaunchOverTheBus();
  EXPECT_FALSE(D().IsLidClosedNow());
  EXPECT_EQ(world_.journal.Count("discovery.Start"), 1u);
}

}  // namespace
}  // namespace ZolmarenScreen::Testing

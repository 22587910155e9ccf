// ZM_TSAN: SetListener, IsRunning and Devices are called from other threads
// while the main thread starts, refreshes and stops the manager.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "network/BonjourDiscoveryManager.h"
#include "tests/network/BonjourTestSupport.h"
#include "tests/support/DnsSdFake.h"

namespace ZolmarenScreen::Network {
namespace {

TEST(BonjourDiscoveryThreadsTest, ListenerRunningFlagAndDeviceListAreSafeFromAnyThread) {
  Testing::LogCapture log;
  auto dnsSd = std::make_shared<Testing::FakeDnsSd>();
  Testing::ManualScheduler scheduler;
  BonjourDiscoveryEnvironment environment;
  environment.dnsSd = dnsSd;
  environment.interfaceAddresses = [] { return std::vector<InterfaceAddressEntry>{}; };
  environment.postToMainQueueAfter = scheduler.Function();
  BonjourDiscoveryManager manager(std::move(environment));
  auto kept = std::make_shared<Testing::RecordingListener>();

  std::atomic<bool> done{false};
  std::thread other([&] {
    while (!done.load()) {
      auto listener = std::make_shared<Testing::RecordingListener>();
      manager.SetListener(listener);
      manager.SetListener(kept);
      (void)manager.IsRunning();
      (void)manager.Devices();
    }
  });
  BonjourDiscoveryConfig config;
  config.id = "threads";
  config.tcpPort = 5000;
  for (int i = 0; i < 300; ++i) {
    manager.Start(config);
    manager.Refresh("network path changed", true);
    manager.Stop();
  }
  done.store(true);
  other.join();
  EXPECT_FALSE(manager.IsRunning());
}

}  // namespace
}  // namespace ZolmarenScreen::Network

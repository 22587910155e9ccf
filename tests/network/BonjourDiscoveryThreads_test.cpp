// ZM_TSAN: SetListener, IsRunning and Devices are called from other threads
// while the main thread starts, refreshes and stops the manager; probes run
// on the utility workers against a real responder and hand back to the main
// thread, also when the manager is gone by then.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "network/BonjourDiscoveryManager.h"
#include "network/NetworkManager.h"
#include "platform/MainQueue.h"
#include "tests/network/BonjourImplFixture.h"
#include "tests/network/BonjourTestSupport.h"
#include "tests/support/DnsSdFake.h"

namespace ZolmarenScreen::Network {
namespace {

// The final running flag is the one value checked here. The rest of the test lies in the overlap
// of the calls, which a thread sanitizer run can judge.
TEST(BonjourDiscoveryThreadsTest, ListenerRunningFlagAndDeviceListAreSafeFromAnyThread) {
  ZolmarenScreen::Testing::LogCapture log;
  auto dnsSd = std::make_shared<ZolmarenScreen::Testing::FakeDnsSd>();
  ZolmarenScreen::Testing::ManualScheduler scheduler;
  BonjourDiscoveryEnvironment environment;
  environment.dnsSd = dnsSd;
  environment.interfaceAddresses = [] { return std::vector<InterfaceAddressEntry>{}; };
  environment.postToMainQueueAfter = scheduler.Function();
  BonjourDiscoveryManager manager(std::move(environment));
  auto kept = std::make_shared<ZolmarenScreen::Testing::RecordingListener>();

  std::atomic<bool> done{false};
  std::thread other([&] {
    while (!done.load()) {
      auto listener = std::make_shared<ZolmarenScreen::Testing::RecordingListener>();
      // The fresh listener is replaced at once and the test's own reference to it ends with this
      // pass, perhaps while the main thread is inside Start, Refresh or Stop. The kept listener
      // lives until after the join.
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
  // Set before the join, or the loop would not end. The join must come before the manager goes,
  // since the thread uses it by reference.
  done.store(true);
  other.join();
  EXPECT_FALSE(manager.IsRunning());
}

TEST(BonjourDiscoveryThreadsTest, ProbesOnTheWorkersReachTheRealResponderAndEndQuietlyAfterTheManager) {
  using namespace std::chrono_literals;
  ZolmarenScreen::Testing::LogCapture log;
  NetworkManager responder;
  NetworkConfig networkConfig;
  networkConfig.localId = "peer-id";
  networkConfig.enableMulticast = false;
  ASSERT_TRUE(responder.Start(networkConfig));

  auto dnsSd = std::make_shared<ZolmarenScreen::Testing::FakeDnsSd>();
  ZolmarenScreen::Testing::ManualScheduler scheduler;
  BonjourDiscoveryEnvironment environment;
  environment.dnsSd = dnsSd;
  environment.interfaceAddresses = [] { return std::vector<InterfaceAddressEntry>{}; };
  // The probe function and the task runner are left unset, unlike in BonjourImplTest, so real
  // probes run against the responder.
  environment.postToMainQueueAfter = scheduler.Function();
  // An optional lets the test destroy the manager at a chosen moment while the responder and the
  // fakes live on.
  std::optional<BonjourDiscoveryManager> manager(std::in_place, std::move(environment));
  BonjourDiscoveryConfig config;
  config.id = "self-id";
  config.tcpPort = 5000;
  config.endpointSettleDelay = 0;
  config.probeInterval = 0.1;
  manager->Start(config);
  dnsSd->FindService({"peer", "_zolmarenscreen._tcp.", "local."});
  Platform::PumpMainQueueFor(20ms);
  dnsSd->ResolveService("peer", "peer.local", responder.LocalTcpPort(),
                        {Testing::SocketAddress6("::1", responder.LocalTcpPort(), 0)}, Testing::PeerTxt("peer-id"));
  // The size is checked first, so an empty list is not indexed.
  auto reachable = [&] {
    auto devices = manager->Devices();
    return devices.size() == 1 && devices[0].reachable;
  };
  ASSERT_TRUE(Platform::PumpMainQueueUntil(reachable, 20s));
  EXPECT_EQ(manager->Devices()[0].activeEndpoint.address, "::1");
  EXPECT_TRUE(log.Has("probe success packetType=Discovery Probe Response name=Peer endpoint=[::1]:"));

  // A device that does not answer (nothing listens on its port) is probed
  // again and again, each time a little later; the manager goes while some
  // probes run.
  dnsSd->FindService({"mute", "_zolmarenscreen._tcp.", "local."});
  Platform::PumpMainQueueFor(20ms);
  // The neighbour of the responder's port, for example 40001 for 40000. At 65535 adding one would
  // wrap to 0 in 16 bits, so 65534 is taken.
  const uint16_t closedPort = static_cast<uint16_t>(responder.LocalTcpPort() == 65535 ? 65534 : responder.LocalTcpPort() + 1);
  dnsSd->ResolveService("mute", "mute.local", closedPort, {Testing::SocketAddress6("::1", closedPort, 0)},
                        Testing::PeerTxt("mute-id"));
  // Starts logged so far are counted first, so the wait needs three new ones: with 5 here it ends
  // at 8.
  const size_t started = log.Count("protocol probe start");
  ASSERT_TRUE(Platform::PumpMainQueueUntil([&] { return log.Count("protocol probe start") > started + 2; }, 20s));
  manager.reset();
  // Late probe results get time to reach the main queue with no manager there. The responder stops
  // last, so running probes can still connect to it.
  Platform::PumpMainQueueFor(300ms);
  responder.Stop();
}

}  // namespace
}  // namespace ZolmarenScreen::Network

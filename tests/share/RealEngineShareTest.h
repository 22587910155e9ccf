#pragma once
// A real share manager with the real engine on the fakes of the engine's own
// tests (its main queue, timers and media), on loopback, on the manual clock:
// what the share tests that speak to it as peers build on.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/Clock.h"
#include "share/ShareScreenEngine.h"
#include "tests/share/ShareManagerTestSupport.h"
#include "tests/sharescreen/ShareScreenEngineTestWorld.h"
#include "tests/support/TestSupport.h"

namespace ZolmarenScreen::Share::Testing {

class RealEngineShareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world.encodeCapabilities = ExtendCapabilities(ShareScreen::VideoCapabilityDirection::Encode);
    world.decodeCapabilities = ExtendCapabilities(ShareScreen::VideoCapabilityDirection::Decode);
    ShareManagerEnvironment environment;
    environment.makeEngine = [this] { return MakeShareScreenEngine(EngineEnvironment()); };
    environment.postToMainQueue = [queue = world.queue](std::function<void()> task) { queue->Post(std::move(task)); };
    manager = std::make_unique<ShareManager>(std::move(environment));
    listener = std::make_shared<RecordingShareListener>();
    manager->SetListener(listener);
    ASSERT_TRUE(Listen());
  }
  void TearDown() override { manager.reset(); }

  // The engine's surroundings; a test may change them.
  virtual ShareScreen::ShareScreenEnvironment EngineEnvironment() { return world.Environment(); }

  // (Re)starts the network in the calling thread's network namespace.
  bool Listen() {
    manager->UninitializeNetwork();
    NetworkStartupConfig config;
    config.localId = "real-engine-share-test";
    config.includeLoopback = true;
    if (!manager->InitializeNetwork(config)) return false;
    port = manager->LocalTcpPort();
    return port != 0;
  }

  Platform::ManualClock clock;
  Platform::ScopedClockOverride clockOverride{clock};
  ZolmarenScreen::Testing::LogCapture log;
  ShareScreen::ReceiverTesting::FakeEngineWorld world;
  std::unique_ptr<ShareManager> manager;
  std::shared_ptr<RecordingShareListener> listener;
  uint16_t port = 0;
};

}  // namespace ZolmarenScreen::Share::Testing

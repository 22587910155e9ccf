// ZM_TSAN: stops and destruction race the fallback and receive threads.
// The share manager's life: network status reports, asking a peer to mirror
// its screen here, stops, destruction while a handshake is under way, and
// the end while a connection event is in flight, up to the program's exit.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "platform/MainQueue.h"
#include "share/ShareScreenEngine.h"
#include "tests/share/ShareManagerTestSupport.h"
#include "tests/sharescreen/ShareScreenEngineTestWorld.h"
#include "tests/support/ForkedTest.h"
#include "tests/support/TestSupport.h"

namespace ZolmarenScreen::Share::Testing {
namespace {

using ZolmarenScreen::Testing::LogCapture;

TEST(ShareManagerLifecycle, NetworkStatusIsReportedInOrder) {
  LogCapture log;
  ManagedShare first;
  ASSERT_TRUE(first.Start());
  EXPECT_EQ(first.manager->GetNetworkStatus(), NetworkStatus::Ready);
  EXPECT_TRUE(log.Has("network ready tcpPort=" + std::to_string(first.manager->LocalTcpPort()) +
                      " udpPort=" + std::to_string(first.manager->LocalUdpPort()) + " allocation=automatic"));

  // A second manager asking for the first one's port fails to start.
  ManagedShare second;
  NetworkStartupConfig config;
  config.localId = "second";
  config.tcpPort = first.manager->LocalTcpPort();
  EXPECT_FALSE(second.manager->InitializeNetwork(config));
  EXPECT_EQ(second.manager->GetNetworkStatus(), NetworkStatus::Failed);

  first.manager->UninitializeNetwork();
  EXPECT_EQ(first.manager->LocalTcpPort(), 0);
  const std::vector<std::string> firstExpected = {"status:1:Network starting", "status:2:Network ready",
                                                  "status:0:Network stopped"};
  const std::vector<std::string> secondExpected = {"status:1:Network starting", "status:3:Network failed to start"};
  EXPECT_EQ(first.listener->Matching("status:"), firstExpected);
  EXPECT_EQ(second.listener->Matching("status:"), secondExpected);
}

TEST(ShareManagerLifecycle, MirrorRequestsAreRefusedWithoutATarget) {
  LogCapture log;
  ManagedShare share;
  const ShareScreen::ShareScreenConfig config;
  // No network yet: no local cursor port to give the peer.
  EXPECT_FALSE(share.manager->StartMirrorScreenFrom({"::1", 4000, 0, ""}, 0, config));
  EXPECT_TRUE(log.Has("local cursor UDP port is unavailable"));
  ASSERT_TRUE(share.Start());
  EXPECT_FALSE(share.manager->StartMirrorScreenFrom({"::1", 0, 0, ""}, 0, config));
  EXPECT_FALSE(share.manager->StartMirrorScreenFrom({"", 4000, 0, ""}, 0, config));
  EXPECT_EQ(log.Count("mirror start rejected: target address and Bonjour port are required"), 2u);
  for (const auto& call : share.engine->Calls()) EXPECT_EQ(call.rfind("RequestRemoteSenderStart", 0), std::string::npos);
}

TEST(ShareManagerLifecycle, AMirrorRequestBuildsTheMediaConnectionAndAnEndedRequestReleasesIt) {
  LogCapture log;
  ManagedShare requester, source;
  ASSERT_TRUE(requester.Start());
  ASSERT_TRUE(source.Start());
  ASSERT_TRUE(requester.manager->StartMirrorScreenFrom({"::1", source.manager->LocalTcpPort(), 0, ""}, 0,
                                                       ShareScreen::ShareScreenConfig{}));
  EXPECT_EQ(requester.engine->CallCount("RequestRemoteSenderStart:" +
                                        std::to_string(requester.manager->LocalUdpPort())),
            1u);
  ASSERT_TRUE(Eventually([&] { return log.Has("asynchronous fallback ready"); }));
  EXPECT_EQ(source.listener->Count("peer-connected:"), 1u);

  // The peer refused: with nothing running, the request's connections are let go.
  requester.engine->pending = false;
  requester.engine->ReportRemoteStart(4);
  const auto states = requester.listener->Matching("mirror-state:");
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].rfind("mirror-state:4:::1#" + std::to_string(source.manager->LocalTcpPort()), 0), 0u)
      << states[0];
  // The media connection closed; the control connection stays open.
  ASSERT_TRUE(Eventually([&] { return source.listener->Count("closed:") == 1; }));
  EXPECT_EQ(source.listener->Count("peer-disconnected:"), 0u);
  EXPECT_FALSE(requester.engine->SendControl(Network::kControlCommandPacketType,
                                             CommandPayload(ShareScreen::ShareScreenCommandType::Ping, 0, 0, 0, 0)));
}

TEST(ShareManagerLifecycle, StopsAndDestructionDuringAHandshakeEndCleanly) {
  // A peer that takes connections and never answers: the fallback thread
  // waits for a Ready that does not come when the share is stopped or the
  // manager goes.
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroyed" : "stopped");
    LogCapture log;
    auto silentListener = std::make_shared<Network::Testing::RecordingServerListener>();
    Network::TcpServer silent;
    silent.SetListener(silentListener);
    ASSERT_TRUE(silent.Start(0));
    ManagedShare sender;
    ASSERT_TRUE(sender.Start());
    ASSERT_TRUE(sender.manager->StartShareScreenTo({"::1", silent.Port(), 0, ""}, 0, ShareScreen::ShareScreenConfig{}));
    ASSERT_TRUE(Eventually([&] { return log.Has("handshake=Open"); }));
    if (destroy) {
      sender.manager.reset();
    } else {
      sender.manager->StopShareScreen();
      sender.manager->StopShareScreen();
      EXPECT_FALSE(sender.engine->SendMedia(Network::kImageFramePacketType, {1}));
    }
    // The waiter was woken, not left to its time-out.
    EXPECT_TRUE(log.Has("media handshake timed out"));
    EXPECT_FALSE(log.Has("asynchronous fallback"));
  }
}

// The manager's end while a connection thread is in the middle of a peer's
// packet: the end waits for that event, with the main queue running, and the
// machinery goes with the end, on this thread; none of it is left for the
// connection thread to destroy later, perhaps while the program exits.
TEST(ShareManagerLifecycle, TheEndWaitsForAConnectionEventInFlight) {
  LogCapture log;
  ManagedShare share;
  ASSERT_TRUE(share.Start());
  Gate gate;
  share.engine->SetPacketHook([&](uint32_t) { gate.Enter(); });
  RawPeer peer;
  ASSERT_TRUE(peer.Connect("::1", share.manager->LocalTcpPort()));
  ASSERT_TRUE(peer.Send(Network::kControlCommandPacketType,
                        CommandPayload(ShareScreen::ShareScreenCommandType::StartClient, 1280, 720,
                                       kShareScreenStartClientFlagsRtp, 0)));
  ASSERT_TRUE(gate.WaitEntered());
  const auto destroyed = share.engine->destroyed;
  // The event ends while the end waits.
  Platform::PostToMainQueue([&] { gate.Open(); });
  share.manager.reset();
  EXPECT_TRUE(destroyed->load()) << "the engine outlived the manager's end";
  EXPECT_FALSE(log.Has("let go"));
  gate.Open();
}

// A connection event that outlasts the end's bound, and what the program's
// exit finds of it: the event is let go, and released only once exit has
// destroyed every static object of the program. What the let-go thread uses
// lives until the process ends.
struct EventHeldAtExit {
  ShareScreen::ReceiverTesting::FakeEngineWorld world;
  Gate gate;
  RawPeer peer;
  // Expires with the engine's surroundings: the machinery is destroyed.
  std::weak_ptr<void> machinery;
};
std::atomic<EventHeldAtExit*> gEventHeldAtExit{nullptr};

void ReleaseEventHeldAtExit() {
  EventHeldAtExit* held = gEventHeldAtExit.load();
  if (held == nullptr) return;
  held->gate.Open();
  if (!ZolmarenScreen::Testing::WaitFor([&] { return held->machinery.expired(); }, 60s)) {
    std::fputs("the machinery let go at the end was not destroyed\n", stderr);
    std::_Exit(2);
  }
}

// Registered before any static object of the program is constructed, so it
// runs after all of them are destroyed, as a thread still running at exit
// finds them.
[[gnu::constructor(101)]] void ReleaseHeldEventLastAtExit() { std::atexit(ReleaseEventHeldAtExit); }

// The engine, on the machine's own access rights, in the middle of a peer's
// opening when the manager ends, past its bound; the program then exits. The
// thread let go destroys the machinery after exit destroyed the program's
// static objects: what it touches there (the engine removes its observer of
// the access rights; the log) must still be there.
TEST(ShareManagerLifecycle, AConnectionEventLetGoAtTheEndOutlastsTheProgramsExit) {
  ZolmarenScreen::Testing::TempDir home;
  ZolmarenScreen::Testing::RunInChild([&] {
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    auto* held = new EventHeldAtExit;
    gEventHeldAtExit = held;
    held->world.decodeCapabilities = ExtendCapabilities(ShareScreen::VideoCapabilityDirection::Decode);
    auto machinery = std::make_shared<int>(0);
    held->machinery = machinery;
    auto engineEnvironment = held->world.Environment();
    // The decode probe of the answer to the peer's opening runs on the
    // connection thread, inside the event.
    engineEnvironment.probeCapabilities = [held, machinery = std::move(machinery),
                                           probe = engineEnvironment.probeCapabilities](auto&&... arguments) {
      held->gate.Enter();
      return probe(arguments...);
    };
    ShareManagerEnvironment environment;
    environment.makeEngine = [engineEnvironment = std::move(engineEnvironment)] {
      return MakeShareScreenEngine(engineEnvironment);
    };
    environment.postToMainQueue = [queue = held->world.queue](std::function<void()> task) {
      queue->Post(std::move(task));
    };
    auto manager = std::make_unique<ShareManager>(std::move(environment));
    NetworkStartupConfig config;
    config.localId = "exit-test";
    config.includeLoopback = true;
    ASSERT_TRUE(manager->InitializeNetwork(config));
    ASSERT_TRUE(held->peer.Connect("::1", manager->LocalTcpPort()));
    ASSERT_TRUE(held->peer.Send(Network::kVideoNegotiationPacketType, OpeningPayload(100001)));
    ASSERT_TRUE(held->gate.WaitEntered());
    {
      LogCapture log;
      manager.reset();
      ASSERT_TRUE(log.Has("still held by another thread at the end; let go"));
    }
    std::exit(0);
  });
}

TEST(ShareManagerLifecycle, PerformancePriorityChoosesTheHighestChroma) {
  ManagedShare share;
  share.manager->SetPerformancePriorityEnabled(true);
  share.manager->SetPerformancePriorityEnabled(false);
  const std::vector<std::string> expected = {"Chroma:420", "Chroma:444"};
  EXPECT_EQ(share.engine->Calls(), expected);
}

}  // namespace
}  // namespace ZolmarenScreen::Share::Testing

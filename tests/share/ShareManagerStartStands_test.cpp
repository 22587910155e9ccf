// ZM_TSAN: a start's thread races peers' claims, the user's Stop, newer starts and quit.
// This machine's own start, with the real engine (on the fakes of its own
// tests) behind a real share manager on loopback: it claims this machine's
// one share as a peer's first message does and fails as busy when another
// device holds it; and it stands only while it is the user's current start
// (a Stop, a newer start or quit during its capability probe leaves nothing
// of it behind, on this machine or on the session that began after it).

#include <gtest/gtest.h>

#include <fcntl.h>

#include "platform/Clock.h"
#include "platform/VideoCodec.h"
#include "share/ShareScreenEngine.h"
#include "sharescreen/ShareScreenVideoCapabilities.h"
#include "tests/share/ShareManagerTestSupport.h"
#include "tests/sharescreen/ShareScreenEngineTestWorld.h"

namespace ZolmarenScreen::Share::Testing {
namespace {

using ShareScreen::ShareScreenCommandType;
using ShareScreen::VideoCapabilities;
using ShareScreen::VideoCapabilityDirection;
using ShareScreen::VideoNegotiationOperation;
using Msg = ShareScreen::VideoNegotiationMessageType;
using ZolmarenScreen::Testing::LogCapture;

size_t ReceivedCommands(RawPeer& peer, ShareScreenCommandType type) {
  size_t n = 0;
  for (const auto& payload : peer.ReceivedPayloads(Network::kControlCommandPacketType)) {
    ShareScreen::ShareScreenCommandHeader header;
    n += ShareScreen::ParseShareScreenCommandPayload(payload, header) && header.command == type;
  }
  return n;
}

// This machine: a real share manager over the real engine on fakes, whose
// capability probe the test can hold (the encode direction, a begin's), make
// find no format, or run for real.
struct Machine {
  Machine() {
    world.encodeCapabilities = ExtendCapabilities(VideoCapabilityDirection::Encode);
    world.decodeCapabilities = ExtendCapabilities(VideoCapabilityDirection::Decode);
    ShareScreen::ShareScreenEnvironment engineEnvironment = world.Environment();
    engineEnvironment.probeCapabilities = [this, fake = engineEnvironment.probeCapabilities](
                                              VideoCapabilityDirection direction, VideoNegotiationOperation operation,
                                              uint32_t pw, uint32_t ph, uint32_t lw, uint32_t lh, float scale,
                                              uint32_t id, bool rtp, const std::string& maxChroma,
                                              const std::function<bool()>& stopped) {
      ++inProbe;
      const bool encode = direction == VideoCapabilityDirection::Encode;
      if (encode && holdProbe) gate.Enter();
      VideoCapabilities c =
          realProbe ? ShareScreen::ProbeLocalVideoCapabilities(direction, operation, pw, ph, lw, lh, scale, id, rtp,
                                                               maxChroma, stopped)
                    : fake(direction, operation, pw, ph, lw, lh, scale, id, rtp, maxChroma, stopped);
      if (encode && noFormats) c.formats.clear();
      --inProbe;
      return c;
    };
    ShareManagerEnvironment environment;
    environment.makeEngine = [engineEnvironment] { return MakeShareScreenEngine(engineEnvironment); };
    environment.postToMainQueue = [queue = world.queue](std::function<void()> task) { queue->Post(std::move(task)); };
    manager = std::make_unique<ShareManager>(std::move(environment));
    listener = std::make_shared<RecordingShareListener>();
    manager->SetListener(listener);
    NetworkStartupConfig config;
    config.localId = "start-test";
    config.includeLoopback = true;
    EXPECT_TRUE(manager->InitializeNetwork(config));
    port = manager->LocalTcpPort();
  }
  ~Machine() {
    gate.Open();
    manager.reset();
  }
  // Runs what the manager posted until the completions gave `count` results;
  // `meanwhile` runs at each look.
  bool AwaitResults(size_t count, const std::function<void()>& meanwhile = {}) {
    return Eventually([&] {
      if (meanwhile) meanwhile();
      world.queue->RunPosted();
      return results.List().size() >= count;
    });
  }
  size_t Displays() { return size_t(world.virtualDisplay->creations.load()); }
  size_t EncoderStarts() { return size_t(world.h264Encoder->starts.load() + world.hevcEncoder->starts.load()); }

  ShareScreen::ReceiverTesting::FakeEngineWorld world;
  Gate gate;
  std::atomic<bool> holdProbe{true};
  std::atomic<bool> noFormats{false};
  std::atomic<bool> realProbe{false};
  std::atomic<int> inProbe{0};
  std::unique_ptr<ShareManager> manager;
  std::shared_ptr<RecordingShareListener> listener;
  StartResults results;
  uint16_t port = 0;
};

class ShareStartStandsTest : public ::testing::Test {
 protected:
  void SetUp() override { ShareScreen::Detail::ClearProbeCacheForTesting(); }
  void TearDown() override { ShareScreen::Detail::ClearProbeCacheForTesting(); }

  // The engine's waits stand still: only what the test does moves the share.
  Platform::ManualClock clock;
  Platform::ScopedClockOverride clockOverride{clock};
  LogCapture log;
};

// Another device's share takes this machine while a start of its own
// connects: the start fails as busy (its user is told so), and that share
// keeps its control connection and its session.
TEST_F(ShareStartStandsTest, AStartThatFindsAnotherDevicesShareFailsAsBusyAndLeavesItAlone) {
  for (const bool startClient : {true, false}) {
    SCOPED_TRACE(startClient ? "claimed with a Start Client" : "claimed with a negotiation");
    SilentListener target;
    Machine machine;
    machine.holdProbe = false;
    machine.manager->BeginShareScreenTo(target.Endpoint(), 0, ShareScreen::ShareScreenConfig{},
                                        machine.results.For("start"));
    RawPeer other;
    ASSERT_TRUE(other.Connect("::1", machine.port));
    if (startClient) {
      ASSERT_TRUE(other.Send(Network::kControlCommandPacketType,
                             CommandPayload(ShareScreenCommandType::StartClient, 1920, 1080,
                                            kShareScreenStartClientFlagsTcpMedia, 0)));
      ASSERT_TRUE(Eventually([&] { return machine.manager->IsShareScreenReceiving(); }));
    } else {
      ASSERT_TRUE(other.Send(Network::kVideoNegotiationPacketType, OpeningPayload(100001)));
      ASSERT_TRUE(Eventually([&] { return ReceivedNegotiation(other, Msg::VideoCapabilities) == 1; }));
    }
    // The start's connect goes through now.
    ASSERT_TRUE(machine.AwaitResults(1, [&] { target.AcceptWaiting(); }));
    EXPECT_EQ(machine.results.List(), std::vector<std::string>{"start:failed:busy"});
    EXPECT_EQ(machine.listener->Count("start-failed:busy:"), 1u);
    EXPECT_TRUE(log.Has("share start refused: this machine is busy with another device's share"));
    // The other device's session goes on, on its own connection.
    if (startClient) {
      EXPECT_TRUE(machine.manager->IsShareScreenReceiving());
      ASSERT_TRUE(other.Send(Network::kControlCommandPacketType,
                             CommandPayload(ShareScreenCommandType::Ping, 0, 0, 0, 0)));
      EXPECT_TRUE(Eventually([&] { return ReceivedCommands(other, ShareScreenCommandType::Pong) == 1; }));
    } else {
      ASSERT_TRUE(other.Send(Network::kVideoNegotiationPacketType, ShareScreen::BuildVideoNegotiationPayload(OfferMessage(100001))));
      EXPECT_TRUE(Eventually([&] { return ReceivedNegotiation(other, Msg::VideoAccept) == 1; }));
    }
    EXPECT_FALSE(log.Has("from unassigned TCP connection"));
    EXPECT_EQ(machine.listener->Count("peer-disconnected:"), 0u);
    log.Clear();
  }
}

// The user's Stop while the begin is in its capability probe: nothing of the
// start comes up afterwards, whether the probe found formats (whose send the
// Stop makes fail: no peer without negotiation) or none (the start without
// negotiation), and the probe runs no further.
TEST_F(ShareStartStandsTest, AStopDuringTheCapabilityProbeBringsNothingUp) {
  for (const bool noFormats : {false, true}) {
    SCOPED_TRACE(noFormats ? "no encoder format" : "formats found");
    ManagedShare peer;
    ASSERT_TRUE(peer.Start());
    Machine machine;
    machine.noFormats = noFormats;
    machine.manager->BeginShareScreenTo({"::1", peer.manager->LocalTcpPort(), 0, ""}, 0,
                                        ShareScreen::ShareScreenConfig{}, machine.results.For("start"));
    ASSERT_TRUE(machine.gate.WaitEntered());
    machine.manager->StopShareScreen();
    machine.gate.Open();
    ASSERT_TRUE(Eventually([&] { return log.Has("sender start superseded during the negotiation begin"); }));
    EXPECT_EQ(machine.Displays(), 0u);
    EXPECT_EQ(machine.EncoderStarts(), 0u);
    EXPECT_FALSE(machine.world.capture->running);
    EXPECT_FALSE(machine.manager->IsShareScreenSending());
    EXPECT_FALSE(log.Has("using legacy fallback"));
    EXPECT_FALSE(log.Has("sender started"));
    // The peer heard nothing of it: no capabilities, no Start Client.
    EXPECT_EQ(peer.engine->HandledCount(Network::kVideoNegotiationPacketType), 0u);
    EXPECT_EQ(peer.engine->HandledCount(Network::kControlCommandPacketType), 0u);
    machine.world.queue->RunPosted();
    EXPECT_TRUE(machine.results.List().empty());
    log.Clear();
  }
}

// A start the user stopped whose probe ends while another device's
// negotiation holds this machine sends nothing on that device's connection,
// and that negotiation goes on.
TEST_F(ShareStartStandsTest, AStoppedBeginSendsNothingOnTheSessionThatBeganAfterIt) {
  ManagedShare peer;
  ASSERT_TRUE(peer.Start());
  Machine machine;
  machine.manager->BeginShareScreenTo({"::1", peer.manager->LocalTcpPort(), 0, ""}, 0,
                                      ShareScreen::ShareScreenConfig{}, machine.results.For("start"));
  ASSERT_TRUE(machine.gate.WaitEntered());
  machine.manager->StopShareScreen();
  RawPeer other;
  ASSERT_TRUE(other.Connect("::1", machine.port));
  ASSERT_TRUE(other.Send(Network::kVideoNegotiationPacketType, OpeningPayload(100001)));
  ASSERT_TRUE(Eventually([&] { return ReceivedNegotiation(other, Msg::VideoCapabilities) == 1; }));
  machine.gate.Open();
  ASSERT_TRUE(Eventually([&] { return log.Has("sender start superseded during the negotiation begin"); }));
  ASSERT_TRUE(other.Send(Network::kVideoNegotiationPacketType, ShareScreen::BuildVideoNegotiationPayload(OfferMessage(100001))));
  EXPECT_TRUE(Eventually([&] { return ReceivedNegotiation(other, Msg::VideoAccept) == 1; }));
  EXPECT_EQ(ReceivedNegotiation(other, Msg::VideoCapabilities, true), 0u);
  EXPECT_EQ(peer.engine->HandledCount(Network::kVideoNegotiationPacketType), 0u);
}

// A start superseded before its thread got to it (it waited for the start
// before it) leaves alone the mirror request the user made meanwhile.
TEST_F(ShareStartStandsTest, AStaleStartLeavesTheMirrorRequestMadeSince) {
  ManagedShare peer, source;
  ASSERT_TRUE(peer.Start());
  ASSERT_TRUE(source.Start());
  Machine machine;
  const NetworkEndpoint target{"::1", peer.manager->LocalTcpPort(), 0, ""};
  machine.manager->BeginShareScreenTo(target, 0, ShareScreen::ShareScreenConfig{}, machine.results.For("first"));
  ASSERT_TRUE(machine.gate.WaitEntered());
  // The second start's thread waits for the first one's.
  machine.manager->BeginShareScreenTo(target, 0, ShareScreen::ShareScreenConfig{}, machine.results.For("second"));
  ASSERT_TRUE(machine.manager->StartMirrorScreenFrom({"::1", source.manager->LocalTcpPort(), 0, ""}, 0,
                                                     ShareScreen::ShareScreenConfig{}));
  ASSERT_TRUE(machine.manager->IsMirrorScreenStartPending());
  machine.gate.Open();
  ASSERT_TRUE(Eventually([&] { return log.Has("sender start superseded before or during its connect"); }));
  EXPECT_TRUE(machine.manager->IsMirrorScreenStartPending());
  EXPECT_EQ(machine.listener->Count("mirror-state:0:"), 0u);
  EXPECT_EQ(machine.gate.Entered(), 1);
  machine.world.queue->RunPosted();
  EXPECT_TRUE(machine.results.List().empty());
}

// Holds the first encode trial of the probe and refuses every trial; records
// how many trials were asked for.
class HeldFirstTrial {
 public:
  bool WaitHeld() { return gate_.WaitEntered(); }
  void Release() { gate_.Open(); }
  size_t Trials() const { return trials_; }

 private:
  Gate gate_;
  std::atomic<size_t> trials_{0};
  Platform::ScopedVideoCodecPolicy scope_{[this](const Platform::VideoCodecRequest& request) {
    Platform::VideoCodecPolicy refused;
    refused.createStatus = -12903;
    if (!request.encode) return refused;
    if (++trials_ == 1) gate_.Enter();
    return refused;
  }};
};

// Quit while a begin is in its capability probe (a trial in hand), in the
// application's order: the probe stops at its next trial, and by the time
// the share manager is gone nothing of the start runs (the engine went on
// this thread, not on the start thread); quit still takes under a second.
TEST_F(ShareStartStandsTest, QuitEndsABeginInItsProbe) {
  ManagedShare peer;
  ASSERT_TRUE(peer.Start());
  HeldFirstTrial trials;
  auto machine = std::make_unique<Machine>();
  machine->holdProbe = false;
  machine->realProbe = true;
  const auto windowDestroyedOn = machine->world.window->destroyedOn;
  machine->manager->BeginShareScreenTo({"::1", peer.manager->LocalTcpPort(), 0, ""}, 0,
                                       ShareScreen::ShareScreenConfig{}, machine->results.For("start"));
  ASSERT_TRUE(trials.WaitHeld());
  // The trial in hand ends a moment into quit.
  std::thread trialEnds([&] {
    std::this_thread::sleep_for(100ms);
    trials.Release();
  });
  const auto quitting = std::chrono::steady_clock::now();
  machine->manager->StopShareScreen();
  machine->manager->UninitializeNetwork();
  machine->manager->SetListener(nullptr);
  machine->manager.reset();
  const auto quitTook = std::chrono::steady_clock::now() - quitting;
  trialEnds.join();
  EXPECT_LT(quitTook, 1s);
  EXPECT_EQ(machine->inProbe.load(), 0);
  EXPECT_EQ(windowDestroyedOn->load(), std::this_thread::get_id());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(trials.Trials(), 1u);
  machine.reset();
}

}  // namespace
}  // namespace ZolmarenScreen::Share::Testing

// The claim a peer's negotiation puts on this machine's one share, with the
// real engine (on the fakes of its own tests) behind a real share manager on
// loopback; the peers are plain connections that speak the negotiation by
// hand. A peer that gives up, or that talks past the bound without getting
// anywhere, lets go of the claim, and another device is heard.

#include <gtest/gtest.h>

#include "platform/Clock.h"
#include "share/ShareScreenEngine.h"
#include "sharescreen/ShareScreenVideoCapabilities.h"
#include "tests/share/ShareManagerTestSupport.h"
#include "tests/sharescreen/ShareScreenEngineTestWorld.h"

namespace ZolmarenScreen::Share::Testing {
namespace {

using ShareScreen::ShareScreenCodec;
using ShareScreen::VideoCapabilities;
using ShareScreen::VideoCapabilityDirection;
using ShareScreen::VideoFormatCapability;
using ShareScreen::VideoNegotiationMessage;
using ShareScreen::VideoNegotiationOperation;
using Msg = ShareScreen::VideoNegotiationMessageType;
using ZolmarenScreen::Testing::LogCapture;

constexpr const char* kIgnoredLine = "ignored packetType=Video Negotiation from unassigned TCP connection";

VideoCapabilities Capabilities(VideoCapabilityDirection direction, uint32_t requestId = 0) {
  VideoCapabilities c;
  c.direction = direction;
  c.requestId = requestId;
  c.operation = VideoNegotiationOperation::Extend;
  c.rtpTransport = true;
  c.pixelWidth = 1920;
  c.pixelHeight = 1080;
  c.logicalWidth = 1920;
  c.logicalHeight = 1080;
  VideoFormatCapability f;
  f.capabilityId = "h264-high-420";
  f.codec = ShareScreenCodec::H264;
  f.profile = "high";
  f.chroma = "420";
  f.maxWidth = 4096;
  f.maxHeight = 4096;
  f.maxFps = 60;
  f.maxPixelsPerSecond = 4096ull * 4096 * 60;
  c.formats = {f};
  return c;
}

std::vector<uint8_t> Payload(const VideoNegotiationMessage& message) {
  return ShareScreen::BuildVideoNegotiationPayload(message);
}

std::vector<uint8_t> OpeningPayload(uint32_t requestId) {
  VideoNegotiationMessage m;
  m.type = Msg::VideoCapabilities;
  m.requestId = requestId;
  m.capabilities = Capabilities(VideoCapabilityDirection::Encode, requestId);
  return Payload(m);
}

// The offer of the first candidate the two sides have in common.
VideoNegotiationMessage Offer(uint32_t requestId) {
  auto candidates = ShareScreen::SelectVideoCandidates(Capabilities(VideoCapabilityDirection::Encode, requestId),
                                                       Capabilities(VideoCapabilityDirection::Decode, requestId), 1920,
                                                       1080, 0, 3);
  EXPECT_FALSE(candidates.empty());
  VideoNegotiationMessage m;
  m.type = Msg::VideoOffer;
  m.requestId = requestId;
  if (candidates.empty()) return m;
  m.candidate = candidates[0];
  m.candidate.requestId = requestId;
  m.streamEpoch = m.candidate.streamEpoch;
  m.negotiationId = m.candidate.negotiationId;
  return m;
}

// The negotiation messages a peer has received so far, by type.
size_t Received(RawPeer& peer, Msg type) {
  size_t n = 0;
  for (const auto& payload : peer.ReceivedPayloads(Network::kVideoNegotiationPacketType)) {
    VideoNegotiationMessage m;
    n += ShareScreen::ParseVideoNegotiationPayload(payload, m) && m.type == type;
  }
  return n;
}

class ShareNegotiationClaimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world.encodeCapabilities = Capabilities(VideoCapabilityDirection::Encode);
    world.decodeCapabilities = Capabilities(VideoCapabilityDirection::Decode);
    ShareManagerEnvironment environment;
    environment.makeEngine = [this] { return MakeShareScreenEngine(world.Environment()); };
    environment.postToMainQueue = [this](std::function<void()> task) {
      std::lock_guard lock(world.queue->mutex);
      world.queue->posted.push_back(std::move(task));
    };
    manager = std::make_unique<ShareManager>(std::move(environment));
    listener = std::make_shared<RecordingShareListener>();
    manager->SetListener(listener);
    NetworkStartupConfig config;
    config.localId = "claim-test";
    config.includeLoopback = true;
    ASSERT_TRUE(manager->InitializeNetwork(config));
    port = manager->LocalTcpPort();
    ASSERT_NE(port, 0);
  }
  void TearDown() override { manager.reset(); }

  // The peer's message, and the wait until the engine answered it with `reply`.
  void SendAndAwait(RawPeer& peer, std::vector<uint8_t> payload, Msg reply) {
    const size_t before = Received(peer, reply);
    ASSERT_TRUE(peer.Send(Network::kVideoNegotiationPacketType, std::move(payload)));
    ASSERT_TRUE(Eventually([&] { return Received(peer, reply) > before; })) << "no answer";
  }
  // The peer's message, and the wait until the share manager turned it away.
  void SendAndAwaitIgnored(RawPeer& peer, std::vector<uint8_t> payload) {
    const size_t before = log.Count(kIgnoredLine);
    ASSERT_TRUE(peer.Send(Network::kVideoNegotiationPacketType, std::move(payload)));
    ASSERT_TRUE(Eventually([&] { return log.Count(kIgnoredLine) > before; })) << "not turned away";
  }
  void Seconds(int n) {
    for (int i = 0; i < n * 4; ++i) {
      clock.Advance(std::chrono::milliseconds(250));
      world.queue->Tick(0.25);
    }
  }

  Platform::ManualClock clock;
  Platform::ScopedClockOverride clockOverride{clock};
  LogCapture log;
  ShareScreen::ReceiverTesting::FakeEngineWorld world;
  std::unique_ptr<ShareManager> manager;
  std::shared_ptr<RecordingShareListener> listener;
  uint16_t port = 0;
};

// A sender that gives up on its start says so, and this machine lets go at
// once: a retry a second later, on a new connection, is heard.
TEST_F(ShareNegotiationClaimTest, ARetryASecondAfterTheSenderGaveUpIsHeard) {
  RawPeer first;
  ASSERT_TRUE(first.Connect("::1", port));
  SendAndAwait(first, OpeningPayload(100001), Msg::VideoCapabilities);
  RawPeer retry;
  ASSERT_TRUE(retry.Connect("::1", port));
  SendAndAwaitIgnored(retry, OpeningPayload(100002));

  // The sender's wait ran out before any offer: an abort of the whole request.
  VideoNegotiationMessage abort;
  abort.type = Msg::VideoAbort;
  abort.requestId = 100001;
  abort.reason = "negotiation_timed_out";
  ASSERT_TRUE(first.Send(Network::kVideoNegotiationPacketType, Payload(abort)));
  ASSERT_TRUE(Eventually([&] { return listener->Count("start-failed:peer-aborted") == 1; }));

  Seconds(1);
  SendAndAwait(retry, OpeningPayload(100002), Msg::VideoCapabilities);
  SendAndAwait(retry, Payload(Offer(100002)), Msg::VideoAccept);
}

// A peer that sends an offer every 8 s holds the claim no longer than the
// bound (20 s from its first message), whatever it sends; the other device's
// share starts then.
TEST_F(ShareNegotiationClaimTest, ARepeatingPeerLosesTheClaimAtTheBound) {
  RawPeer repeating;
  ASSERT_TRUE(repeating.Connect("::1", port));
  RawPeer other;
  ASSERT_TRUE(other.Connect("::1", port));
  SendAndAwait(repeating, OpeningPayload(100001), Msg::VideoCapabilities);
  for (int second = 0; second < 20; ++second) {
    if (second % 8 == 0) SendAndAwait(repeating, Payload(Offer(100001)), Msg::VideoAccept);
    if (second == 12) SendAndAwaitIgnored(other, OpeningPayload(200002));
    EXPECT_EQ(listener->Count("start-failed:"), 0u) << "at " << second << " s";
    Seconds(1);
  }
  ASSERT_TRUE(Eventually([&] { return Received(repeating, Msg::VideoAbort) == 1; }));
  EXPECT_EQ(listener->Count("start-failed:negotiation-timed-out"), 1u);

  SendAndAwait(other, OpeningPayload(200002), Msg::VideoCapabilities);
  SendAndAwait(other, Payload(Offer(200002)), Msg::VideoAccept);
  ASSERT_TRUE(other.Send(Network::kControlCommandPacketType,
                         CommandPayload(ShareScreen::ShareScreenCommandType::StartClient, 1920, 1080,
                                        kShareScreenStartClientFlagsTcpMedia | kShareScreenCommandFlagNegotiated |
                                            kShareScreenCommandFlagH264,
                                        0)));
  ASSERT_TRUE(Eventually([&] { return manager->IsShareScreenReceiving(); }));
  EXPECT_EQ(Received(repeating, Msg::VideoProbeReady), 0u);
  EXPECT_TRUE(Eventually([&] { return Received(other, Msg::VideoProbeReady) == 1; }));
}

}  // namespace
}  // namespace ZolmarenScreen::Share::Testing

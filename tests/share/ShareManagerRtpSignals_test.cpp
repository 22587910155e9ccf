// ZM_TSAN: signals are read on a connection thread and handled on the signalling queue.
// RTP signals against a scripted control peer: which signals start, answer,
// fail or are ignored, on the sending and on the receiving side.

#include <gtest/gtest.h>

#include "tests/share/ShareManagerTestSupport.h"

namespace ZolmarenScreen::Share::Testing {
namespace {

using ShareScreen::ShareScreenRtpSignal;
using ShareScreen::ShareScreenRtpSignalType;
using ZolmarenScreen::Testing::LogCapture;

std::vector<uint8_t> Signal(ShareScreenRtpSignalType type, uint64_t session, std::string sdp = {}) {
  ShareScreenRtpSignal signal;
  signal.type = type;
  signal.session = session;
  signal.codec = ShareScreen::ShareScreenCodec::H264;
  signal.sdp = std::move(sdp);
  return ShareScreen::MakeShareScreenRtpSignalPayload(signal);
}

std::vector<ShareScreenRtpSignal> Signals(const std::vector<Network::Testing::ReceivedPacket>& packets) {
  std::vector<ShareScreenRtpSignal> out;
  for (const auto& packet : packets) {
    ShareScreenRtpSignal signal;
    if (packet.type == Network::kRtpSignalPacketType && ShareScreen::ParseShareScreenRtpSignalPayload(packet.payload, signal)) {
      out.push_back(signal);
    }
  }
  return out;
}

// The share manager sends; the peer is a plain server that the test speaks for.
class SenderSignalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.SetListener(serverListener);
    server.SetConnectionListener(peer);
    ASSERT_TRUE(server.Start(0));
    ASSERT_TRUE(share.Start());
    ASSERT_TRUE(share.manager->StartShareScreenTo({"::1", server.Port(), 0, ""}, 0, ShareScreen::ShareScreenConfig{}));
    ASSERT_TRUE(Eventually([&] { return serverListener->Accepted(0) != nullptr; }));
    control = serverListener->Accepted(0);
  }
  size_t OffersReceived() {
    size_t count = 0;
    for (const auto& signal : Signals(peer->Packets())) count += signal.type == ShareScreenRtpSignalType::Offer;
    return count;
  }
  void SendSignal(ShareScreenRtpSignalType type, uint64_t session) {
    const size_t before = log.Count("[RTP] signal=");
    const bool withSdp = type == ShareScreenRtpSignalType::Offer || type == ShareScreenRtpSignalType::Answer;
    ASSERT_TRUE(control->Send(
        Network::RawPacket(Network::kRtpSignalPacketType, Signal(type, session, withSdp ? "v=0\r\n" : ""))));
    ASSERT_TRUE(Eventually([&] { return log.Count("[RTP] signal=") > before; }));
  }

  LogCapture log;
  std::shared_ptr<Network::Testing::RecordingServerListener> serverListener =
      std::make_shared<Network::Testing::RecordingServerListener>();
  std::shared_ptr<Network::Testing::RecordingConnectionListener> peer =
      std::make_shared<Network::Testing::RecordingConnectionListener>();
  Network::TcpServer server;
  // The media handshake and the transport decision wait longer than any test here runs.
  ManagedShare share{[] {
    ShareManagerTimings timings;
    timings.mediaHandshakeWait = std::chrono::seconds(120);
    timings.transportDecisionWait = std::chrono::seconds(120);
    return timings;
  }()};
  std::shared_ptr<Network::TcpConnection> control;
};

TEST_F(SenderSignalsTest, CapabilitiesStartOneOfferAndStaleSignalsChangeNothing) {
  ASSERT_TRUE(share.engine->StartSending(kShareScreenStartClientFlagsRtp | kShareScreenCommandFlagNegotiated | kShareScreenCommandFlagH264));
  SendSignal(ShareScreenRtpSignalType::Capability, 0);
  SendSignal(ShareScreenRtpSignalType::Capability, 0);
  ASSERT_TRUE(Eventually([&] { return OffersReceived() == 1; }));
  const auto offer = Signals(peer->Packets()).back();
  EXPECT_NE(offer.session, 0u);
  EXPECT_NE(offer.sdp.find("m=video"), std::string::npos);
  EXPECT_NE(offer.sdp.find("a=candidate:"), std::string::npos);

  // An answer for another session and a failure of an older one are ignored.
  SendSignal(ShareScreenRtpSignalType::Answer, offer.session + 1);
  SendSignal(ShareScreenRtpSignalType::Failed, offer.session + 1);
  EXPECT_FALSE(log.Has("transport unavailable"));
  EXPECT_FALSE(share.engine->SendMedia(Network::kImageFramePacketType, {1}));

  // The current session's failure: required, so one more offer.
  SendSignal(ShareScreenRtpSignalType::Failed, offer.session);
  ASSERT_TRUE(Eventually([&] { return OffersReceived() == 2; }));
  EXPECT_TRUE(log.Has("offering once more"));
  EXPECT_NE(Signals(peer->Packets()).back().session, offer.session);
  share.manager->StopShareScreen();
}

TEST_F(SenderSignalsTest, ACapabilityAfterTheTransportIsDecidedIsIgnored) {
  ASSERT_TRUE(share.engine->StartSending(kShareScreenStartClientFlagsTcpMedia));
  SendSignal(ShareScreenRtpSignalType::Capability, 0);
  ASSERT_TRUE(Eventually([&] { return log.Has("capability ignored senderTransport=TCP"); }));
  EXPECT_EQ(OffersReceived(), 0u);
  share.manager->StopShareScreen();
}

// The share manager receives; the peer claims it with a Start Client and sends offers.
TEST(ReceiverSignals, OffersAreAnsweredOnlyWhileReceivingAndWithASession) {
  const struct {
    const char* name;
    bool receiving;
    uint64_t session;
    std::string sdp;
    const char* reply;  // nullptr: no reply at all
  } cases[] = {
      {"not receiving", false, 5, "v=0\r\n", nullptr},
      {"session 0", true, 0, "v=0\r\n", nullptr},
      {"an SDP without a usable candidate", true, 5, "v=0\r\na=candidate:1 1 UDP 1 2001:db8::9 9 typ host\r\n",
       "Failed"},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    LogCapture log;
    ManagedShare share;
    ASSERT_TRUE(share.Start());
    RawPeer peer;
    ASSERT_TRUE(peer.Connect("::1", share.manager->LocalTcpPort()));
    ASSERT_TRUE(peer.Send(Network::kControlCommandPacketType,
                          CommandPayload(ShareScreen::ShareScreenCommandType::StartClient, 1280, 720, kShareScreenStartClientFlagsTcpMedia, 0)));
    ASSERT_TRUE(Eventually([&] { return share.engine->HandledCount(Network::kControlCommandPacketType) == 1; }));
    share.engine->receiving = item.receiving;
    ASSERT_TRUE(peer.Send(Network::kRtpSignalPacketType, Signal(ShareScreenRtpSignalType::Offer, item.session, item.sdp)));
    ASSERT_TRUE(Eventually([&] { return log.Has("[RTP] signal=Offer"); }));
    if (item.reply) {
      ASSERT_TRUE(Eventually([&] { return !Signals(peer.listener->Packets()).empty(); }));
      const auto reply = Signals(peer.listener->Packets()).back();
      EXPECT_EQ(ShareScreen::ShareScreenRtpSignalTypeName(reply.type), std::string(item.reply));
      EXPECT_EQ(reply.session, item.session);
      EXPECT_TRUE(log.Has("rejected SDP without candidate on selected network path"));
    } else {
      // A command after the offer shows the offer was read and left unanswered.
      ASSERT_TRUE(peer.Send(Network::kControlCommandPacketType,
                            CommandPayload(ShareScreen::ShareScreenCommandType::Ping, 0, 0, 0, 0)));
      ASSERT_TRUE(Eventually([&] { return share.engine->HandledCount(Network::kControlCommandPacketType) == 2; }));
      EXPECT_TRUE(Signals(peer.listener->Packets()).empty());
    }
  }
}

TEST(ReceiverSignals, SignalsFromAConnectionThatIsNotTheControlConnectionAreIgnored) {
  LogCapture log;
  ManagedShare share;
  ASSERT_TRUE(share.Start());
  RawPeer stranger;
  ASSERT_TRUE(stranger.Connect("::1", share.manager->LocalTcpPort()));
  ASSERT_TRUE(stranger.Send(Network::kRtpSignalPacketType, Signal(ShareScreenRtpSignalType::Failed, 3)));
  ASSERT_TRUE(Eventually([&] { return log.Has("ignored signal from unassigned control connection"); }));
  ASSERT_TRUE(stranger.Send(Network::kRtpSignalPacketType, {1, 2, 3}));
  ASSERT_TRUE(Eventually([&] { return log.Count("ignored signal from unassigned control connection") == 2; }));
  EXPECT_FALSE(log.Has("transport unavailable"));
}

}  // namespace
}  // namespace ZolmarenScreen::Share::Testing

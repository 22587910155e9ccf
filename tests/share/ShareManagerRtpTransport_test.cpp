// ZM_TSAN: RTP signalling runs on the control connection's threads while frames cross on the WebRTC layer's.
// The transport decision between two share managers with scripted engines:
// both sides offer RTP and the share moves onto the peer connection; without
// an answer the decision falls back to the TCP media connection, or, with RTP
// required, keeps dropping frames.

#include <gtest/gtest.h>

#include "rtc/PeerConnection.h"
#include "tests/share/ShareManagerTestSupport.h"

namespace ZolmarenScreen::Share::Testing {
namespace {

using ZolmarenScreen::Testing::LogCapture;

constexpr uint32_t kStartClientRtp = ShareScreen::kShareScreenStartClientFlagsRtp;
constexpr uint32_t kNegotiated = 0x40;
constexpr uint32_t kH264 = 0x02;

// A key picture with its parameter sets: what the RTP session lets through first.
std::vector<uint8_t> KeyFramePayload(uint32_t sequence) {
  const std::vector<uint8_t> bytes = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1f, 0xe9, 0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80,
                                      0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21, 0xa0};
  return ShareScreen::MakeShareScreenFramePayload(
      ShareScreen::MakeShareScreenFrameHeader(1, sequence, 1280, 720, bytes.size(), true), bytes);
}

struct RtpPair {
  explicit RtpPair(ShareManagerTimings senderTimings = {}) : sender(senderTimings) {
    receiver.engine->startClientStartsReceiver = true;
  }
  bool Start() {
    // The crypto library loads once per process, slowly under the sanitizers:
    // before the share, so the peer connection's readiness wait does not count it.
    if (!rtc::Preload()) return false;
    if (!receiver.Start() || !sender.Start()) return false;
    NetworkEndpoint endpoint{"::1", receiver.manager->LocalTcpPort(), 0, ""};
    return sender.manager->StartShareScreenTo(endpoint, 0, ShareScreen::ShareScreenConfig{});
  }
  ManagedShare receiver;
  ManagedShare sender;
};

TEST(ShareManagerRtpTransport, BothSidesOfferingRtpMoveTheShareOntoThePeerConnection) {
  LogCapture log;
  RtpPair pair;
  ASSERT_TRUE(pair.Start());
  ASSERT_TRUE(Eventually([&] { return log.Has("asynchronous fallback ready"); }));
  ASSERT_TRUE(pair.sender.engine->StartSending(kStartClientRtp | kNegotiated | kH264));
  EXPECT_TRUE(log.Has("sender transport selected=AwaitingRTP previous=Undecided reason=StartClient rtpRequested=YES "
                      "rtpRequired=YES"));
  // Until the switch nothing carries frames.
  EXPECT_FALSE(pair.sender.engine->SendMedia(Network::kImageFramePacketType, KeyFramePayload(0)));

  ASSERT_TRUE(Eventually([&] { return log.Has("transport ready role=sender"); }, std::chrono::seconds(20)));
  // Each side reports its own readiness on its own thread: the receiver's may come second.
  EXPECT_TRUE(Eventually([&] { return log.Has("transport ready role=receiver"); }, std::chrono::seconds(20)));
  EXPECT_EQ(pair.sender.engine->CallCount("KeyFrame:forced"), 1u);
  EXPECT_NE(pair.sender.manager->ReadyRtpSession(), nullptr);
  EXPECT_EQ(pair.sender.engine->CallCount("RetryStartClient"), 0u);

  // Video: the receiver's engine gets a frame payload rebuilt at the Start Client's size.
  const size_t before = pair.receiver.engine->HandledCount(Network::kImageFramePacketType);
  ASSERT_TRUE(pair.sender.engine->SendMedia(Network::kImageFramePacketType, KeyFramePayload(7)));
  ASSERT_TRUE(Eventually([&] { return pair.receiver.engine->HandledCount(Network::kImageFramePacketType) > before; }));
  for (const auto& packet : pair.receiver.engine->HandledPackets()) {
    if (packet.type != Network::kImageFramePacketType) continue;
    EXPECT_EQ(packet.payload, [] {
      auto expected = KeyFramePayload(0);  // numbered from 0 on the receiving side
      return expected;
    }());
  }
  EXPECT_TRUE(log.Has("received video keyFrame=YES count=1 sequence=0"));

  // Cursor state and images on the data channel, pointer input back the same way.
  EXPECT_TRUE(pair.sender.engine->SendCursorState(Network::kCursorDataPacketType, CursorStatePayload(1)));
  EXPECT_TRUE(pair.sender.engine->SendMedia(Network::kCursorDataPacketType, CursorStatePayload(2)));
  ASSERT_TRUE(Eventually([&] { return pair.receiver.engine->HandledCount(Network::kCursorDataPacketType) == 2; }));
  const auto pointer = ShareScreen::MakeShareScreenPointerInputPayload(
      {1, ShareScreen::ShareScreenPointerEventType::LeftMouseDown, 0.5f, 0.5f, 1});
  EXPECT_TRUE(pair.receiver.engine->SendControl(Network::kPointerInputPacketType, pointer));
  ASSERT_TRUE(Eventually([&] { return pair.sender.engine->HandledCount(Network::kPointerInputPacketType) == 1; }));
  // Nothing went the TCP ways.
  EXPECT_FALSE(log.Has("from unassigned TCP connection"));
  EXPECT_FALSE(log.Has("[UDP Cursor] ignored"));

  // A stop ends the session.
  pair.sender.manager->StopShareScreen();
  EXPECT_EQ(pair.sender.manager->ReadyRtpSession(), nullptr);
  EXPECT_FALSE(pair.sender.engine->SendMedia(Network::kImageFramePacketType, KeyFramePayload(8)));
}

TEST(ShareManagerRtpTransport, WithoutAnAnswerTheShareFallsBackToTheMediaConnection) {
  // A required transport gets one more offer before the share gives up on
  // RTP; either way it ends up streaming over the media connection.
  const struct {
    const char* name;
    uint32_t flags;
    const char* action;
    bool retried;
  } cases[] = {
      {"RTP requested, not required", kStartClientRtp | kH264, "select-tcp-fallback", false},
      {"RTP required by the negotiation", kStartClientRtp | kNegotiated | kH264, "offer-rtp-again", true},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    LogCapture log;
    ShareManagerTimings timings;
    timings.transportDecisionWait = std::chrono::milliseconds(300);
    RtpPair pair(timings);
    // A viewer that takes the stream but never answers an RTP offer.
    pair.receiver.engine->startClientStartsReceiver = false;
    ASSERT_TRUE(pair.Start());
    ASSERT_TRUE(Eventually([&] { return log.Has("asynchronous fallback ready"); }));
    ASSERT_TRUE(pair.sender.engine->StartSending(item.flags));
    ASSERT_TRUE(Eventually([&] { return log.Has("tcpFallbackSelected=YES"); }, std::chrono::seconds(30)));
    EXPECT_TRUE(log.Has(std::string("transport decision timed out before first video frame; rtpRequired=") +
                        (item.retried ? "YES" : "NO") + " action=" + item.action));
    EXPECT_EQ(log.Has("offering once more"), item.retried);
    EXPECT_EQ(log.Has("second offer did not come up"), item.retried);
    EXPECT_TRUE(pair.sender.engine->SendMedia(Network::kImageFramePacketType, KeyFramePayload(0)));
    ASSERT_TRUE(Eventually([&] { return pair.receiver.engine->HandledCount(Network::kImageFramePacketType) == 1; }));
    EXPECT_EQ(pair.sender.engine->CallCount("RetryStartClient"), 1u);
    pair.sender.manager->StopShareScreen();
  }
}

}  // namespace
}  // namespace ZolmarenScreen::Share::Testing

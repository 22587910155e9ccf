// ZM_TSAN: ICE, DTLS and SCTP callbacks run on the connection thread while the test thread sends and closes.
// Two of our own peer connections over [::1]: ICE, DTLS, SRTP and SCTP end to end.
#include "rtc/PeerConnection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "platform/SystemLog.h"
#include "tests/rtc/RtcTestPeers.h"

using namespace ZolmarenScreen::Testing;

namespace {

rtc::binary Bytes(const std::string& text) {
  rtc::binary out(text.size());
  std::memcpy(out.data(), text.data(), text.size());
  return out;
}

rtc::binary RtpPacket(uint16_t sequence, uint32_t timestamp, uint32_t ssrc, size_t payload) {
  rtc::binary packet(12 + payload);
  auto* p = reinterpret_cast<uint8_t*>(packet.data());
  p[0] = 0x80;
  p[1] = 0x80 | 96;
  p[2] = sequence >> 8;
  p[3] = sequence & 0xFF;
  p[4] = timestamp >> 24;
  p[5] = (timestamp >> 16) & 0xFF;
  p[6] = (timestamp >> 8) & 0xFF;
  p[7] = timestamp & 0xFF;
  p[8] = ssrc >> 24;
  p[9] = (ssrc >> 16) & 0xFF;
  p[10] = (ssrc >> 8) & 0xFF;
  p[11] = ssrc & 0xFF;
  for (size_t i = 0; i < payload; ++i) p[12 + i] = static_cast<uint8_t>(i * 7 + sequence);
  return packet;
}

// Records the RTCP that reaches a track and sends a PLI when asked for a key frame.
class RtcpProbe : public rtc::MediaHandler {
 public:
  void incoming(rtc::message_vector& messages, const rtc::message_callback&) override {
    for (const auto& message : messages) {
      if (message->type != rtc::Message::Control) continue;
      ++controls;
      if (message->size() >= 12) {
        const auto* p = reinterpret_cast<const uint8_t*>(message->data());
        std::lock_guard lock(mutex);
        mediaSources.push_back((uint32_t(p[8]) << 24) | (uint32_t(p[9]) << 16) | (uint32_t(p[10]) << 8) | p[11]);
      }
    }
  }
  bool Saw(uint32_t mediaSource) {
    std::lock_guard lock(mutex);
    return std::find(mediaSources.begin(), mediaSources.end(), mediaSource) != mediaSources.end();
  }
  bool requestKeyframe(const rtc::message_callback& send) override {
    // PLI (RFC 4585): V=2 FMT=1 PT=206 length=2, sender SSRC, media SSRC.
    const uint8_t pli[12] = {0x81, 206, 0, 2, 0, 0, 0, 1, 0x12, 0x34, 0x56, 0x78};
    send(rtc::make_message(reinterpret_cast<const rtc::byte*>(pli), sizeof(pli), rtc::Message::Control));
    return true;
  }
  std::atomic<int> controls{0};
  std::mutex mutex;
  std::vector<uint32_t> mediaSources;
};

// Sends, when asked for a key frame, one PLI from each of `senders` about `media`.
class PliFlood : public rtc::MediaHandler {
 public:
  PliFlood(std::vector<uint32_t> senders, uint32_t media) : senders_(std::move(senders)), media_(media) {}
  bool requestKeyframe(const rtc::message_callback& send) override {
    for (uint32_t sender : senders_) {
      const uint8_t pli[12] = {0x81, 206, 0, 2, uint8_t(sender >> 24), uint8_t(sender >> 16), uint8_t(sender >> 8),
                               uint8_t(sender), uint8_t(media_ >> 24), uint8_t(media_ >> 16), uint8_t(media_ >> 8),
                               uint8_t(media_)};
      send(rtc::make_message(reinterpret_cast<const rtc::byte*>(pli), sizeof(pli), rtc::Message::Control));
    }
    return true;
  }

 private:
  const std::vector<uint32_t> senders_;
  const uint32_t media_;
};

}  // namespace

// Collects the WebRTC layer's log lines for the life of the object.
class WebRtcLog {
 public:
  WebRtcLog() {
    ZolmarenScreen::Platform::SetSystemLogSinkForTesting([this](std::string_view line) {
      if (line.find("[Zolmaren Screen][WebRTC]") == std::string_view::npos) return;
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~WebRtcLog() { ZolmarenScreen::Platform::SetSystemLogSinkForTesting({}); }
  size_t Count() {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }
  // The first line holding `text`, or empty.
  std::string Find(const std::string& text) {
    std::lock_guard lock(mutex_);
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) return line;
    }
    return {};
  }
  std::string All() {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& line : lines_) all += line + "\n";
    return all;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST(PeerConnection, LoopbackCarriesDataChannelAndVideoTrack) {
  WebRtcLog log;
  TestPeer sender("::1");
  TestPeer receiver("::1");
  constexpr uint32_t kSsrc = 0x12345678;
  sender.localTrack = sender.pc->addTrack(H264Video(kSsrc));
  auto senderProbe = std::make_shared<RtcpProbe>();
  sender.localTrack->setMediaHandler(senderProbe);

  ASSERT_TRUE(Negotiate(sender, receiver));
  ASSERT_TRUE(WaitConnected(sender, receiver)) << "sender " << Describe(sender) << "\nreceiver " << Describe(receiver)
                                               << "\n" << log.All();
  ASSERT_TRUE(WaitFor([&] { return sender.localTrack->isOpen() && receiver.RemoteTrack() && receiver.RemoteTrack()->isOpen(); },
                      kRtcDeadline));

  // The selected pair is on the bind addresses.
  rtc::Candidate local, remote;
  ASSERT_TRUE(sender.pc->getSelectedCandidatePair(&local, &remote));
  EXPECT_EQ(local.address().value_or(""), "::1");
  EXPECT_EQ(remote.address().value_or(""), "::1");
  EXPECT_EQ(local.type(), rtc::Candidate::Type::Host);

  // The remote track is the offered video, reciprocated.
  auto track = receiver.RemoteTrack();
  EXPECT_EQ(track->mid(), "video");
  EXPECT_EQ(track->direction(), rtc::Description::Direction::RecvOnly);
  const auto description = track->description();
  ASSERT_NE(description.rtpMap(96), nullptr);
  EXPECT_EQ(description.rtpMap(96)->format, "H264");
  EXPECT_EQ(description.rtpMap(96)->clockRate, 90000);

  // Data channel, both ways, binary and text.
  ASSERT_TRUE(sender.channel->send(Bytes("to receiver")));
  ASSERT_TRUE(sender.channel->send(std::string("text to receiver")));
  ASSERT_TRUE(receiver.channel->send(Bytes("to sender")));
  ASSERT_TRUE(receiver.channel->send(rtc::binary()));
  ASSERT_TRUE(WaitFor([&] { return receiver.inbox.Count() == 2 && sender.inbox.Count() == 2; }, kRtcDeadline));
  auto atReceiver = receiver.inbox.Take();
  EXPECT_EQ(std::get<rtc::binary>(atReceiver[0]), Bytes("to receiver"));
  EXPECT_EQ(std::get<std::string>(atReceiver[1]), "text to receiver");
  auto atSender = sender.inbox.Take();
  EXPECT_EQ(std::get<rtc::binary>(atSender[0]), Bytes("to sender"));
  EXPECT_TRUE(std::get<rtc::binary>(atSender[1]).empty());

  // RTP through SRTP, and RTCP back.
  Inbox rtp;
  track->onMessage([&](rtc::message_variant message) { rtp.Add(std::move(message)); });
  for (uint16_t i = 0; i < 20; ++i) ASSERT_TRUE(sender.localTrack->send(RtpPacket(i, 9000 * i, kSsrc, 1000)));
  ASSERT_TRUE(WaitFor([&] { return rtp.Count() == 20; }, kRtcDeadline));
  auto packets = rtp.Take();
  for (uint16_t i = 0; i < 20; ++i) EXPECT_EQ(std::get<rtc::binary>(packets[i]), RtpPacket(i, 9000 * i, kSsrc, 1000));

  auto receiverProbe = std::make_shared<RtcpProbe>();
  track->setMediaHandler(receiverProbe);
  EXPECT_TRUE(track->requestKeyframe());
  EXPECT_TRUE(WaitFor([&] { return senderProbe->controls > 0; }, kRtcDeadline));

  sender.pc->close();
  EXPECT_EQ(sender.pc->state(), rtc::PeerConnection::State::Closed);
  EXPECT_TRUE(sender.channel->isClosed());
  // The peer sees the association go.
  EXPECT_TRUE(WaitFor([&] { return receiver.channel->isClosed(); }, kRtcDeadline));
}

TEST(PeerConnection, BufferedAmountRisesAndFallsAndEveryByteArrivesInOrder) {
  TestPeer a("::1");
  TestPeer b("::1");
  ASSERT_TRUE(Negotiate(a, b));
  ASSERT_TRUE(WaitConnected(a, b));

  constexpr size_t kMessage = 256 * 1024;
  constexpr int kCount = 48;
  std::atomic<int> lowCalls{0};
  a.channel->setBufferedAmountLowThreshold(64 * 1024);
  a.channel->onBufferedAmountLow([&] { ++lowCalls; });
  size_t highest = 0;
  for (int i = 0; i < kCount; ++i) {
    rtc::binary message(kMessage, static_cast<rtc::byte>(i));
    ASSERT_TRUE(a.channel->send(std::move(message)));
    highest = std::max(highest, a.channel->bufferedAmount());
  }
  EXPECT_GT(highest, 0u);
  ASSERT_TRUE(WaitFor([&] { return b.inbox.Count() == kCount; }, kRtcDeadline));
  EXPECT_EQ(a.channel->bufferedAmount(), 0u);
  EXPECT_GE(lowCalls.load(), 1);
  auto messages = b.inbox.Take();
  for (int i = 0; i < kCount; ++i) {
    const auto& bytes = std::get<rtc::binary>(messages[i]);
    ASSERT_EQ(bytes.size(), kMessage);
    EXPECT_EQ(bytes.front(), static_cast<rtc::byte>(i));
    EXPECT_EQ(bytes.back(), static_cast<rtc::byte>(i));
  }
  // Larger than the peer announced: refused, nothing queued.
  EXPECT_FALSE(a.channel->send(rtc::binary(524305)));
  EXPECT_TRUE(a.channel->send(rtc::binary(524304)));
  ASSERT_TRUE(WaitFor([&] { return b.inbox.Count() == 1; }, kRtcDeadline));
}

TEST(PeerConnection, ClosingTheChannelClosesItOnThePeer) {
  TestPeer a("::1");
  TestPeer b("::1");
  std::atomic<int> closedCallbacks{0};
  b.channel->onClosed([&] { ++closedCallbacks; });
  ASSERT_TRUE(Negotiate(a, b));
  ASSERT_TRUE(WaitConnected(a, b));
  a.channel->close();
  EXPECT_TRUE(a.channel->isClosed());
  EXPECT_FALSE(a.channel->send(std::string("too late")));
  EXPECT_TRUE(WaitFor([&] { return b.channel->isClosed() && closedCallbacks == 1; }, kRtcDeadline));
  EXPECT_FALSE(b.channel->send(std::string("too late")));
  // The association itself stays up.
  EXPECT_EQ(a.pc->state(), rtc::PeerConnection::State::Connected);
}

TEST(PeerConnection, CloseFromItsOwnCallbackThreadDoesNotHang) {
  TestPeer a("::1");
  TestPeer b("::1");
  std::atomic<bool> closedInCallback{false};
  b.channel->onMessage([&](rtc::message_variant) {
    b.pc->close();
    closedInCallback = true;
  });
  ASSERT_TRUE(Negotiate(a, b));
  ASSERT_TRUE(WaitConnected(a, b));
  ASSERT_TRUE(a.channel->send(std::string("close now")));
  ASSERT_TRUE(WaitFor([&] { return closedInCallback.load(); }, kRtcDeadline));
  EXPECT_EQ(b.pc->state(), rtc::PeerConnection::State::Closed);
  EXPECT_TRUE(WaitFor([&] { return a.channel->isClosed(); }, kRtcDeadline));
}

namespace {

// Replaces the value of every "a=fingerprint:" line.
std::string WithFingerprint(const std::string& sdp, const std::string& fingerprint) {
  std::string out;
  size_t start = 0;
  while (start < sdp.size()) {
    size_t end = sdp.find("\r\n", start);
    if (end == std::string::npos) end = sdp.size();
    std::string line = sdp.substr(start, end - start);
    if (line.rfind("a=fingerprint:", 0) == 0) line = "a=fingerprint:" + fingerprint;
    out += line + "\r\n";
    start = end + 2;
  }
  return out;
}

}  // namespace


// The layer tells what it does: each state change of ICE, DTLS and SCTP, the
// selected pair and the SRTP profile; nothing per packet; and a healthy
// association ends with SHUTDOWN, which the peer sees as such.
TEST(PeerConnection, LogsStateChangesButNothingPerPacket) {
  WebRtcLog log;
  TestPeer sender("::1");
  TestPeer receiver("::1");
  constexpr uint32_t kSsrc = 0x0BADF00D;
  sender.localTrack = sender.pc->addTrack(H264Video(kSsrc));
  ASSERT_TRUE(Negotiate(sender, receiver));
  ASSERT_TRUE(WaitConnected(sender, receiver));
  ASSERT_TRUE(WaitFor([&] { return receiver.RemoteTrack() && receiver.RemoteTrack()->isOpen(); }, kRtcDeadline));
  for (const char* expected :
       {"ICE state=checking", "ICE state=connected", "ICE selected pair local=candidate:", "DTLS state=connecting role=client",
        "DTLS state=connected role=client srtpProfile=SRTP_AES128_CM_SHA1_80",
        "DTLS state=connected role=server srtpProfile=SRTP_AES128_CM_SHA1_80", "SCTP state=connecting",
        "SCTP state=connected", "peer connection state=connected"}) {
    EXPECT_FALSE(log.Find(expected).empty()) << expected << "\n" << log.All();
  }

  Inbox rtp;
  receiver.RemoteTrack()->onMessage([&](rtc::message_variant message) { rtp.Add(std::move(message)); });
  ASSERT_TRUE(sender.channel->send(std::string("before")));
  ASSERT_TRUE(WaitFor([&] { return receiver.inbox.Count() == 1; }, kRtcDeadline));
  const size_t before = log.Count();
  for (uint16_t i = 0; i < 200; ++i) ASSERT_TRUE(sender.localTrack->send(RtpPacket(i, 9000 * i, kSsrc, 500)));
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(sender.channel->send(std::string("message")));
  ASSERT_TRUE(WaitFor([&] { return rtp.Count() == 200 && receiver.inbox.Count() == 51; }, kRtcDeadline));
  EXPECT_EQ(log.Count(), before) << log.All();

  // The peer's answer, sent after all of ours arrived, carries (or follows)
  // its acknowledgement of them: nothing is left in flight, so close sends SHUTDOWN.
  ASSERT_TRUE(receiver.channel->send(std::string("after")));
  ASSERT_TRUE(WaitFor([&] { return sender.inbox.Count() == 1; }, kRtcDeadline));
  sender.pc->close();
  ASSERT_TRUE(WaitFor([&] { return receiver.channel->isClosed(); }, kRtcDeadline));
  EXPECT_FALSE(log.Find("SCTP state=closing reason=shutdown sent").empty()) << log.All();
  EXPECT_TRUE(WaitFor([&] { return !log.Find("SCTP state=closed reason=shutdown by the peer").empty(); },
                      kRtcDeadline))
      << log.All();
  // The closing side waited for the acknowledgement of its SHUTDOWN.
  EXPECT_TRUE(WaitFor([&] { return !log.Find("SCTP state=closed reason=shutdown error=0").empty(); }, kRtcDeadline))
      << log.All();
  EXPECT_TRUE(log.Find("shutdown not acknowledged").empty()) << log.All();
}

TEST(PeerConnection, CertificateNotMatchingTheRemoteFingerprintFailsBothSides) {
  struct Case {
    const char* name;
    bool tamperOffer;
  };
  for (const Case& c : {Case{"offer names another certificate", true}, Case{"answer names another certificate", false}}) {
    SCOPED_TRACE(c.name);
    WebRtcLog log;
    TestPeer sender("::1");
    TestPeer receiver("::1");
    rtc::PeerConnection stranger(RtcConfig("::1"));
    const std::string otherFingerprint = stranger.localFingerprint();

    std::string offer = Gather(*sender.pc, rtc::Description::Type::Offer);
    ASSERT_FALSE(offer.empty());
    if (c.tamperOffer) offer = WithFingerprint(offer, otherFingerprint);
    receiver.pc->setRemoteDescription(rtc::Description(offer, rtc::Description::Type::Offer));
    std::string answer = Gather(*receiver.pc, rtc::Description::Type::Answer);
    ASSERT_FALSE(answer.empty());
    if (!c.tamperOffer) answer = WithFingerprint(answer, otherFingerprint);
    sender.pc->setRemoteDescription(rtc::Description(answer, rtc::Description::Type::Answer));

    EXPECT_TRUE(WaitFor(
        [&] {
          return sender.pc->state() == rtc::PeerConnection::State::Failed &&
                 receiver.pc->state() == rtc::PeerConnection::State::Failed;
        },
        kRtcDeadline));
    EXPECT_FALSE(sender.channel->isOpen());
    EXPECT_FALSE(receiver.channel->isOpen());
    // The reasons, as OpenSSL gives them, reach the log: the side that
    // checked the certificate, and the side that heard its alert.
    EXPECT_FALSE(log.Find("certificate verify failed").empty()) << log.All();
    EXPECT_FALSE(log.Find("alert certificate unknown").empty()) << log.All();
  }
}

TEST(PeerConnection, UnusableRemoteDescriptionsAreErrorsNotCrashes) {
  rtc::PeerConnection pc(RtcConfig("::1"));
  const std::string offer = [] {
    TestPeer other("::1");
    return Gather(*other.pc, rtc::Description::Type::Offer);
  }();
  ASSERT_FALSE(offer.empty());
  auto without = [&](const std::string& prefix) {
    std::string out;
    size_t start = 0;
    while (start < offer.size()) {
      size_t end = offer.find("\r\n", start);
      const std::string line = offer.substr(start, end - start);
      if (line.rfind(prefix, 0) != 0) out += line + "\r\n";
      start = end + 2;
    }
    return out;
  };
  struct Case {
    const char* name;
    std::string sdp;
  };
  const Case cases[] = {
      {"garbage", "this is not a session description"},
      {"binary noise", std::string("\x01\x02\xff\x00v=0", 7)},
      {"no fingerprint", without("a=fingerprint:")},
      {"no ICE credentials", without("a=ice-ufrag:")},
      {"unknown fingerprint hash", [&] {
         std::string sdp = offer;
         for (size_t at = sdp.find("a=fingerprint:sha-256"); at != std::string::npos; at = sdp.find("a=fingerprint:sha-256"))
           sdp.replace(at, 21, "a=fingerprint:md2");
         return sdp;
       }()},
      {"bad candidate", without("a=candidate:") + "a=candidate:1 1 UDP notanumber ::1 9 typ host\r\n"},
      {"no media", "v=0\r\no=- 1 0 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuv\r\n"
                   "a=fingerprint:sha-256 00:11\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(pc.setRemoteDescription(rtc::Description(c.sdp, rtc::Description::Type::Offer)), std::invalid_argument);
  }
  // Still usable afterwards.
  EXPECT_NO_THROW(pc.setRemoteDescription(rtc::Description(offer, rtc::Description::Type::Offer)));
  EXPECT_THROW(pc.setRemoteDescription(rtc::Description(offer, rtc::Description::Type::Offer)), std::logic_error);
}

TEST(PeerConnection, BindAddressThatIsNoAddressIsAnError) {
  for (const char* address : {"not-an-address", "fe80::1%no-such-interface", "::1%"}) {
    SCOPED_TRACE(address);
    rtc::PeerConnection pc(RtcConfig(address));
    pc.createDataChannel("zolmaren-screen-mouse-v2", NegotiatedChannel());
    EXPECT_THROW(pc.setLocalDescription(rtc::Description::Type::Offer), std::invalid_argument);
    EXPECT_FALSE(pc.localDescription());
    pc.close();
  }
}

// Each inbound source costs a libsrtp stream: RTP is taken only from the
// sources the remote description announced (or, for a section announced
// without any, the first that comes), RTCP from those, ours and a few
// reporters of its own. Everything else is dropped before decryption.
TEST(PeerConnection, InboundMediaOnlyFromAnnouncedSources) {
  constexpr uint32_t kSsrc = 0x0A0B0C0D;
  for (bool announced : {true, false}) {
    SCOPED_TRACE(announced ? "SSRC announced" : "no SSRC announced");
    TestPeer sender("::1");
    TestPeer receiver("::1");
    auto video = H264Video(kSsrc);
    if (!announced) {
      video = rtc::Description::Video("video", rtc::Description::Direction::SendOnly);
      video.addH264Codec(96);
    }
    sender.localTrack = sender.pc->addTrack(video);
    auto senderProbe = std::make_shared<RtcpProbe>();
    sender.localTrack->setMediaHandler(senderProbe);
    ASSERT_TRUE(Negotiate(sender, receiver));
    ASSERT_TRUE(WaitConnected(sender, receiver));
    ASSERT_TRUE(WaitFor([&] { return sender.localTrack->isOpen() && receiver.RemoteTrack() && receiver.RemoteTrack()->isOpen(); },
                        kRtcDeadline));
    auto track = receiver.RemoteTrack();
    Inbox rtp;
    track->onMessage([&](rtc::message_variant message) { rtp.Add(std::move(message)); });

    // The stream's first packet, 300 invented sources, then the stream again:
    // in order over loopback, so once the last is in, every other was handled.
    ASSERT_TRUE(sender.localTrack->send(RtpPacket(1, 0, kSsrc, 100)));
    for (uint32_t source = 1; source <= 300; ++source) {
      ASSERT_TRUE(sender.localTrack->send(RtpPacket(uint16_t(source), 0, 0x70000000 + source, 100)));
    }
    ASSERT_TRUE(sender.localTrack->send(RtpPacket(2, 0, kSsrc, 100)));
    ASSERT_TRUE(WaitFor(
        [&] {
          std::lock_guard lock(rtp.mutex);
          return std::any_of(rtp.messages.begin(), rtp.messages.end(),
                             [](const auto& m) { return std::get<rtc::binary>(m) == RtpPacket(2, 0, kSsrc, 100); });
        },
        kRtcDeadline));
    const auto packets = rtp.Take();
    EXPECT_EQ(packets.size(), 2u);

    // PLIs from 100 reporting sources of the receiver's own, then one from
    // the first of them about another stream.
    std::vector<uint32_t> reporters;
    for (uint32_t reporter = 1; reporter <= 100; ++reporter) reporters.push_back(reporter);
    track->setMediaHandler(std::make_shared<PliFlood>(reporters, kSsrc));
    EXPECT_TRUE(track->requestKeyframe());
    constexpr uint32_t kSentinel = 0x5E5E5E5E;
    track->setMediaHandler(std::make_shared<PliFlood>(std::vector<uint32_t>{1}, kSentinel));
    EXPECT_TRUE(track->requestKeyframe());
    ASSERT_TRUE(WaitFor([&] { return senderProbe->Saw(kSentinel); }, kRtcDeadline));
    EXPECT_GE(senderProbe->controls, 2);
    EXPECT_LE(senderProbe->controls, 9) << "a few reporting sources, not one per invented SSRC";
  }
}

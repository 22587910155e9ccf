// SDP generation and parsing for what two peers exchange.
#include "rtc/Description.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// An answer as a browser-style peer writes it (LF line ends, candidates with
// extra fields, session-level fingerprint).
const char* kForeignAnswer =
    "v=0\n"
    "o=- 3911116207 3911116207 IN IP4 0.0.0.0\n"
    "s=-\n"
    "t=0 0\n"
    "a=group:BUNDLE video data\n"
    "a=msid-semantic:WMS *\n"
    "a=fingerprint:sha-256 0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9:0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9\n"
    "m=video 50000 UDP/TLS/RTP/SAVPF 96 97\n"
    "c=IN IP6 ::1\n"
    "a=recvonly\n"
    "a=mid:video\n"
    "a=rtcp:9 IN IP4 0.0.0.0\n"
    "a=rtcp-mux\n"
    "a=ssrc:2206171823 cname:aiortc-cname\n"
    "a=rtpmap:96 H264/90000\n"
    "a=rtcp-fb:96 nack\n"
    "a=rtcp-fb:96 nack pli\n"
    "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\n"
    "a=rtpmap:97 rtx/90000\n"
    "a=fmtp:97 apt=96\n"
    "a=candidate:5c5b0b3c 1 udp 2130706431 ::1 50000 typ host generation 0\n"
    "a=end-of-candidates\n"
    "a=ice-ufrag:Ab3d\n"
    "a=ice-pwd:0123456789abcdefghijkl\n"
    "a=setup:active\n"
    "m=application 50000 DTLS/SCTP 5000\n"
    "c=IN IP6 ::1\n"
    "a=mid:data\n"
    "a=sctpmap:5000 webrtc-datachannel 65535\n"
    "a=max-message-size:65536\n"
    "a=candidate:5c5b0b3c 1 udp 2130706431 ::1 50000 typ host generation 0\n"
    "a=ice-ufrag:Ab3d\n"
    "a=ice-pwd:0123456789abcdefghijkl\n"
    "a=setup:active\n";

}  // namespace

TEST(Description, ParsesAForeignAnswer) {
  rtc::Description answer(kForeignAnswer, "answer");
  EXPECT_EQ(answer.type(), rtc::Description::Type::Answer);
  EXPECT_EQ(answer.role(), rtc::Description::Role::Active);
  EXPECT_EQ(answer.iceUfrag().value_or(""), "Ab3d");
  EXPECT_EQ(answer.icePwd().value_or(""), "0123456789abcdefghijkl");
  ASSERT_TRUE(answer.fingerprint());
  EXPECT_EQ(answer.fingerprint()->substr(0, 14), "sha-256 0A:1B:");
  ASSERT_EQ(answer.mediaCount(), 2);
  EXPECT_EQ(answer.bundleMid(), "video");

  auto* video = std::get<rtc::Description::Media*>(answer.media(0));
  EXPECT_EQ(video->mid(), "video");
  EXPECT_EQ(video->type(), "video");
  EXPECT_EQ(video->direction(), rtc::Description::Direction::RecvOnly);
  EXPECT_EQ(video->payloadTypes(), (std::vector<int>{96, 97}));
  ASSERT_NE(video->rtpMap(96), nullptr);
  EXPECT_EQ(video->rtpMap(96)->format, "H264");
  EXPECT_EQ(video->rtpMap(96)->clockRate, 90000);
  EXPECT_EQ(video->rtpMap(96)->rtcpFbs, (std::vector<std::string>{"nack", "nack pli"}));
  EXPECT_EQ(video->rtpMap(96)->fmtps,
            (std::vector<std::string>{"level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"}));
  EXPECT_TRUE(video->hasSSRC(2206171823u));
  EXPECT_EQ(video->getCNameForSsrc(2206171823u).value_or(""), "aiortc-cname");

  const auto* application = answer.application();
  ASSERT_NE(application, nullptr);
  EXPECT_EQ(application->sctpPort().value_or(0), 5000);
  EXPECT_EQ(application->maxMessageSize().value_or(0), 65536u);

  // The same candidate in both bundled sections is one candidate.
  ASSERT_EQ(answer.candidates().size(), 1u);
  const auto candidate = answer.candidates()[0];
  EXPECT_EQ(candidate.address().value_or(""), "::1");
  EXPECT_EQ(candidate.port().value_or(0), 50000);
  EXPECT_EQ(candidate.type(), rtc::Candidate::Type::Host);
  EXPECT_EQ(candidate.transportType(), rtc::Candidate::TransportType::Udp);
  EXPECT_TRUE(answer.ended());
}

TEST(Description, GeneratedOfferReadsBackTheSame) {
  rtc::Description offer("v=0", rtc::Description::Type::Offer);
  rtc::Description::Video video("video", rtc::Description::Direction::SendOnly);
  video.addH265Codec(96, "profile-id=2;x-zolmaren-profile=main10;x-zolmaren-chroma=420;x-zolmaren-bit-depth=8");
  video.rtpMap(96)->removeFeedback("goog-remb");
  video.addSSRC(4294967294u, "zolmaren-screen-video");
  offer.addMedia(video);
  rtc::Description::Application application("data");
  application.setSctpPort(5000);
  application.setMaxMessageSize(524304);
  offer.addMedia(application);
  offer.setIceAttribute("ufrag", "passwordpasswordpassword");
  offer.setFingerprint("sha-256 AA:BB");
  offer.addCandidate(rtc::Candidate("a=candidate:1 1 UDP 2013266431 fe80::1%3 40000 typ host"));
  offer.endCandidates();

  const std::string sdp = offer.generateSdp("\r\n");
  EXPECT_NE(sdp.find("a=group:BUNDLE video data\r\n"), std::string::npos);
  EXPECT_NE(sdp.find("m=video 40000 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP6 fe80::1\r\n"), std::string::npos);
  EXPECT_NE(sdp.find("a=rtpmap:96 H265/90000\r\n"), std::string::npos);
  EXPECT_NE(sdp.find("a=rtcp-fb:96 nack pli\r\n"), std::string::npos);
  EXPECT_EQ(sdp.find("goog-remb"), std::string::npos);
  EXPECT_NE(sdp.find("a=ssrc:4294967294 cname:zolmaren-screen-video\r\n"), std::string::npos);
  EXPECT_NE(sdp.find("a=setup:actpass\r\n"), std::string::npos);
  EXPECT_NE(sdp.find("a=sctp-port:5000\r\n"), std::string::npos);
  EXPECT_NE(sdp.find("a=max-message-size:524304\r\n"), std::string::npos);
  EXPECT_NE(sdp.find("a=rtcp-mux\r\n"), std::string::npos);
  EXPECT_NE(sdp.find("a=candidate:1 1 UDP 2013266431 fe80::1%3 40000 typ host\r\n"), std::string::npos);
  EXPECT_EQ(sdp.find("\n\n"), std::string::npos);

  rtc::Description parsed(sdp, rtc::Description::Type::Offer);
  EXPECT_EQ(parsed.generateSdp("\r\n").substr(sdp.find("s=-")), sdp.substr(sdp.find("s=-")));
  auto* media = std::get<rtc::Description::Media*>(parsed.media(0));
  EXPECT_EQ(media->rtpMap(96)->fmtps.at(0),
            "profile-id=2;x-zolmaren-profile=main10;x-zolmaren-chroma=420;x-zolmaren-bit-depth=8");
  EXPECT_EQ(parsed.candidates().at(0).address().value_or(""), "fe80::1%3");

  // The answer side: directions swap, codecs stay, no SSRC of the sender.
  const auto reciprocal = media->reciprocate();
  EXPECT_EQ(reciprocal.direction(), rtc::Description::Direction::RecvOnly);
  EXPECT_TRUE(reciprocal.hasPayloadType(96));
  EXPECT_TRUE(reciprocal.getSSRCs().empty());
}

TEST(Description, RejectsTextThatIsNoSdp) {
  for (const char* text : {"", "hello", "x", "v=1\r\n", "m=video 9\r\nv=0\r\n", "v=0\r\nm=video\r\n", "v=0\r\nA=b\r\n",
                           "v=0\r\na=candidate:1 1 UDP 1 ::1 99999 typ host\r\n"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(rtc::Description(text, rtc::Description::Type::Offer), std::invalid_argument);
  }
}

TEST(Candidate, ReadsAndWritesCandidateLines) {
  struct Case {
    const char* line;
    const char* address;
    uint16_t port;
    rtc::Candidate::Type type;
    rtc::Candidate::Family family;
  };
  const Case cases[] = {
      {"a=candidate:1 1 UDP 2130706431 ::1 50000 typ host", "::1", 50000, rtc::Candidate::Type::Host,
       rtc::Candidate::Family::Ipv6},
      {"candidate:ab 1 udp 100 fe80::1%eth0 4000 typ host generation 0", "fe80::1%eth0", 4000,
       rtc::Candidate::Type::Host, rtc::Candidate::Family::Ipv6},
      {"candidate:2 1 UDP 1694498815 192.0.2.7 3478 typ srflx raddr 0.0.0.0 rport 0", "192.0.2.7", 3478,
       rtc::Candidate::Type::ServerReflexive, rtc::Candidate::Family::Ipv4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    rtc::Candidate candidate(c.line);
    EXPECT_EQ(candidate.address().value_or(""), c.address);
    EXPECT_EQ(candidate.port().value_or(0), c.port);
    EXPECT_EQ(candidate.type(), c.type);
    EXPECT_EQ(candidate.family(), c.family);
    EXPECT_EQ(candidate.component(), 1u);
    EXPECT_EQ(rtc::Candidate(std::string(candidate)), candidate);
  }
  for (const char* bad : {"candidate:1 1 UDP", "a=candidate:1 0 UDP 1 ::1 9 typ host", "candidate:1 1 UDP 1 ::1 70000 typ host",
                          "candidate:1 1 UDP 1 ::1 9 type host", "a=mid:video"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(rtc::Candidate{bad}, std::invalid_argument);
  }
}

// Numbers in a peer's SDP: within range they are taken, anything else (too
// many digits for any type, a sign, trailing text) is refused and the line
// has no effect.
TEST(Description, TakesNumbersOnlyWithinRange) {
  struct Case {
    const char* line;  // in the video section, or the application section for sctp-port and max-message-size
    bool application;
    std::optional<uint64_t> expected;
  };
  const Case cases[] = {
      {"a=sctp-port:5000", true, 5000},
      {"a=sctp-port:65535", true, 65535},
      {"a=sctp-port:65536", true, std::nullopt},
      {"a=sctp-port:9999999999999999999", true, std::nullopt},   // 19 digits: past long long
      {"a=sctp-port:99999999999999999999", true, std::nullopt},  // 20 digits
      {"a=sctp-port:-1", true, std::nullopt},
      {"a=sctp-port:+5000", true, std::nullopt},
      {"a=sctp-port:5000x", true, std::nullopt},
      {"a=max-message-size:262144", true, 262144},
      {"a=max-message-size:18446744073709551616", true, std::nullopt},
      {"a=ssrc:4294967295 cname:x", false, 4294967295u},
      {"a=ssrc:4294967296 cname:x", false, std::nullopt},
      {"a=ssrc:9223372036854775808 cname:x", false, std::nullopt},
      {"a=ssrc:9999999999999999999 cname:x", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string sdp = "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:video\r\na=rtpmap:96 H264/90000\r\n";
    if (!c.application) sdp += std::string(c.line) + "\r\n";
    sdp += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:data\r\n";
    if (c.application) sdp += std::string(c.line) + "\r\n";
    const rtc::Description description(sdp, rtc::Description::Type::Offer);
    std::optional<uint64_t> found;
    const std::string line = c.line;
    if (line.find("sctp-port") != std::string::npos) {
      if (auto port = description.application()->sctpPort()) found = *port;
    } else if (line.find("max-message-size") != std::string::npos) {
      if (auto size = description.application()->maxMessageSize()) found = *size;
    } else {
      const auto ssrcs = std::get<const rtc::Description::Media*>(description.media(0))->getSSRCs();
      if (!ssrcs.empty()) found = ssrcs.front();
    }
    EXPECT_EQ(found, c.expected);
  }
  // Payload types and clock rates: a number past long long is no payload type.
  const rtc::Description description(
      "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96 9999999999999999999\r\na=mid:video\r\n"
      "a=rtpmap:96 H264/99999999999999999999\r\na=rtpmap:9999999999999999999 VP8/90000\r\n",
      rtc::Description::Type::Offer);
  const auto* video = std::get<const rtc::Description::Media*>(description.media(0));
  EXPECT_EQ(video->payloadTypes(), std::vector<int>{96});
  EXPECT_EQ(video->rtpMap(96)->clockRate, 0);
}

// The answer to an offered section promises only what we implement.
TEST(Description, AnswerHoldsOnlyWhatWeImplement) {
  const char* kStandardOffer =
      "v=0\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 100 96 97 102 98\r\n"
      "a=mid:0\r\n"
      "a=sendrecv\r\n"
      "a=rtcp-mux\r\n"
      "a=rtcp-mux-only\r\n"
      "a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
      "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
      "a=rtpmap:100 VP8/90000\r\n"
      "a=rtcp-fb:100 nack\r\n"
      "a=rtpmap:96 H264/90000\r\n"
      "a=rtcp-fb:96 goog-remb\r\n"
      "a=rtcp-fb:96 transport-cc\r\n"
      "a=rtcp-fb:96 ccm fir\r\n"
      "a=rtcp-fb:96 nack\r\n"
      "a=rtcp-fb:96 nack pli\r\n"
      "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640034\r\n"
      "a=rtpmap:97 rtx/90000\r\n"
      "a=fmtp:97 apt=96\r\n"
      "a=rtpmap:102 H264/90000\r\n"
      "a=rtcp-fb:102 nack pli\r\n"
      "a=fmtp:102 x-zolmaren-profile=high444;sprop-parameter-sets=Z0IAH5WoFAFuQA==,aM48gA==;x-zolmaren-chroma=444;"
      "x-zolmaren-bit-depth=8\r\n"
      "a=rtpmap:98 H265/90000\r\n"
      "a=rtcp-fb:98 nack\r\n"
      "a=fmtp:98 profile-id=2;sprop-vps=QAEMAf//;x-zolmaren-profile=main10;x-zolmaren-chroma=420;x-zolmaren-bit-depth=8\r\n"
      "a=ssrc:1234 cname:peer\r\n";
  const rtc::Description offer(kStandardOffer, rtc::Description::Type::Offer);
  const auto* offered = std::get<const rtc::Description::Media*>(offer.media(0));
  EXPECT_FALSE(offered->reducedSizeRtcp());

  // 102 names no packetization mode: mode 0, single units only, which we
  // take but never send (we fragment). 97 resends 96 (RFC 4588).
  struct Case {
    rtc::Description::Direction offeredDirection;
    std::vector<int> payloadTypes;
    std::vector<std::string> expectedLines;
  };
  const Case cases[] = {
      {rtc::Description::Direction::SendRecv,
       {96, 98, 97},
       {"a=rtcp-mux", "a=rtpmap:96 H264/90000", "a=rtcp-fb:96 ccm fir", "a=rtcp-fb:96 nack", "a=rtcp-fb:96 nack pli",
        "a=fmtp:96 profile-level-id=640034;packetization-mode=1;level-asymmetry-allowed=1",
        "a=rtpmap:98 H265/90000", "a=rtcp-fb:98 nack",
        "a=fmtp:98 profile-id=2;x-zolmaren-profile=main10;x-zolmaren-chroma=420;x-zolmaren-bit-depth=8",
        "a=rtpmap:97 rtx/90000", "a=fmtp:97 apt=96"}},
      // Receiving only, we never send a FIR, and take single units.
      {rtc::Description::Direction::SendOnly,
       {96, 102, 98, 97},
       {"a=rtcp-mux", "a=rtpmap:96 H264/90000", "a=rtcp-fb:96 nack", "a=rtcp-fb:96 nack pli",
        "a=fmtp:96 profile-level-id=640034;packetization-mode=1;level-asymmetry-allowed=1", "a=rtpmap:102 H264/90000",
        "a=rtcp-fb:102 nack pli", "a=fmtp:102 profile-level-id=42e01f;level-asymmetry-allowed=1;x-zolmaren-profile=high444;"
        "x-zolmaren-chroma=444;x-zolmaren-bit-depth=8",
        "a=rtpmap:98 H265/90000", "a=rtcp-fb:98 nack",
        "a=fmtp:98 profile-id=2;x-zolmaren-profile=main10;x-zolmaren-chroma=420;x-zolmaren-bit-depth=8",
        "a=rtpmap:97 rtx/90000", "a=fmtp:97 apt=96"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(rtc::to_string(c.offeredDirection));
    rtc::Description::Media media = *offered;
    media.setDirection(c.offeredDirection);
    const rtc::Description::Media answer = media.reciprocate();
    EXPECT_EQ(answer.payloadTypes(), c.payloadTypes);
    EXPECT_TRUE(answer.getSSRCs().empty());
    std::vector<std::string> lines;
    const std::string text = answer.generateSdpLines("\n");
    for (size_t start = 0, end; start < text.size(); start = end + 1) {
      end = text.find('\n', start);
      lines.push_back(text.substr(start, end - start));
    }
    EXPECT_EQ(lines, c.expectedLines);
  }

  // Offered with reduced-size RTCP: answered with it. Nothing we carry: inactive.
  const rtc::Description withReducedSize(
      "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtcp-rsize\r\na=rtpmap:96 H264/90000\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 opus/48000/2\r\n",
      rtc::Description::Type::Offer);
  const auto video = std::get<const rtc::Description::Media*>(withReducedSize.media(0))->reciprocate();
  EXPECT_NE(video.generateSdpLines("\n").find("a=rtcp-rsize\n"), std::string::npos);
  const auto audio = std::get<const rtc::Description::Media*>(withReducedSize.media(1))->reciprocate();
  EXPECT_EQ(audio.direction(), rtc::Description::Direction::Inactive);
  EXPECT_EQ(audio.generateSdpLines("\n").find("opus"), std::string::npos);
}

// RFC 6184: an answer keeps the offered packetization mode of an H.264
// payload type or leaves the type out. We send mode 1 (FU-A); we take
// modes 0 and 1. None left: the section is inactive.
TEST(Description, AnswerKeepsTheOfferedH264PacketizationMode) {
  const std::string offer =
      "v=0\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96 97 98 99\r\n"
      "a=mid:0\r\n"
      "a=%DIRECTION%\r\n"
      "a=rtpmap:96 H264/90000\r\n"
      "a=fmtp:96 profile-level-id=42e01f;packetization-mode=1\r\n"
      "a=rtpmap:97 H264/90000\r\n"
      "a=fmtp:97 profile-level-id=42e01f;packetization-mode=0\r\n"
      "a=rtpmap:98 H264/90000\r\n"
      "a=fmtp:98 profile-level-id=42e01f\r\n"
      "a=rtpmap:99 H264/90000\r\n"
      "a=fmtp:99 profile-level-id=42e01f;packetization-mode=2\r\n";
  struct Case {
    const char* direction;  // the offer's
    std::vector<int> answered;
    rtc::Description::Direction answerDirection;
  };
  const Case cases[] = {
      {"sendonly", {96, 97, 98}, rtc::Description::Direction::RecvOnly},
      {"recvonly", {96}, rtc::Description::Direction::SendOnly},
      {"sendrecv", {96}, rtc::Description::Direction::SendRecv},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.direction);
    std::string text = offer;
    text.replace(text.find("%DIRECTION%"), 11, c.direction);
    const rtc::Description parsed(text, rtc::Description::Type::Offer);
    const auto answer = std::get<const rtc::Description::Media*>(parsed.media(0))->reciprocate();
    EXPECT_EQ(answer.payloadTypes(), c.answered);
    EXPECT_EQ(answer.direction(), c.answerDirection);
    for (int payloadType : c.answered) {
      const auto& fmtps = answer.rtpMap(payloadType)->fmtps;
      ASSERT_EQ(fmtps.size(), 1u);
      const std::string expected = payloadType == 96 ? "packetization-mode=1"
                                   : payloadType == 97 ? "packetization-mode=0"
                                                       : "";
      if (expected.empty()) {
        EXPECT_EQ(fmtps[0].find("packetization-mode"), std::string::npos) << fmtps[0];
      } else {
        EXPECT_NE(fmtps[0].find(expected), std::string::npos) << fmtps[0];
      }
    }
  }

  // Only modes we cannot send, and we are to send: inactive, as for any section we cannot carry.
  const rtc::Description onlyMode0(
      "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 97 98\r\na=recvonly\r\na=rtpmap:97 H264/90000\r\n"
      "a=fmtp:97 packetization-mode=0\r\na=rtpmap:98 rtx/90000\r\na=fmtp:98 apt=97\r\n",
      rtc::Description::Type::Offer);
  const auto inactive = std::get<const rtc::Description::Media*>(onlyMode0.media(0))->reciprocate();
  EXPECT_EQ(inactive.direction(), rtc::Description::Direction::Inactive);
  EXPECT_EQ(inactive.generateSdpLines("\n").find("packetization-mode=1"), std::string::npos);
  EXPECT_EQ(inactive.generateSdpLines("\n").find("rtx"), std::string::npos);
}

// RFC 4588: a retransmission type is answered when the type it resends is;
// the FID group names the stream of each source's resends and reads back.
TEST(Description, RetransmissionTypesAndStreams) {
  rtc::Description::Video video("video", rtc::Description::Direction::SendOnly);
  video.addH264Codec(96);
  video.addH265Codec(100);
  video.addRetransmission(97, 96);
  video.addRetransmission(101, 100);
  video.addSSRC(1111, "zolmaren-screen-video");
  video.addSSRC(2222, "zolmaren-screen-video");
  video.addRetransmissionSsrc(1111, 2222);
  rtc::Description offer("v=0", rtc::Description::Type::Offer);
  offer.addMedia(video);
  const std::string sdp = offer.generateSdp("\r\n");
  EXPECT_NE(sdp.find("m=video 9 UDP/TLS/RTP/SAVPF 96 100 97 101\r\n"), std::string::npos) << sdp;
  EXPECT_NE(sdp.find("a=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n"), std::string::npos) << sdp;
  EXPECT_NE(sdp.find("a=ssrc-group:FID 1111 2222\r\n"), std::string::npos) << sdp;
  EXPECT_NE(sdp.find("a=ssrc:2222 cname:zolmaren-screen-video\r\n"), std::string::npos) << sdp;

  const rtc::Description parsed(sdp, rtc::Description::Type::Offer);
  const auto* media = std::get<const rtc::Description::Media*>(parsed.media(0));
  EXPECT_EQ(media->retransmissionPayloadType(96), 97);
  EXPECT_EQ(media->retransmittedPayloadType(101), 100);
  EXPECT_EQ(media->retransmittedPayloadType(96), std::nullopt);
  EXPECT_EQ(media->retransmissionSsrc(1111), 2222u);
  EXPECT_EQ(media->retransmittedSsrc(2222), 1111u);
  EXPECT_EQ(media->retransmittedSsrc(1111), std::nullopt);

  // The answer: both retransmission types, no sources of the sender.
  const auto answer = media->reciprocate();
  EXPECT_EQ(answer.retransmissionPayloadType(96), 97);
  EXPECT_EQ(answer.retransmissionPayloadType(100), 101);
  EXPECT_TRUE(answer.getSSRCs().empty());
  EXPECT_EQ(answer.generateSdpLines("\n").find("ssrc-group"), std::string::npos);

  // A retransmission type of a type not answered, or naming none, is left out.
  const rtc::Description foreign(
      "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96 97 98 99\r\na=sendonly\r\na=rtpmap:96 H264/90000\r\n"
      "a=fmtp:96 packetization-mode=1\r\na=rtpmap:97 VP8/90000\r\na=rtpmap:98 rtx/90000\r\na=fmtp:98 apt=97\r\n"
      "a=rtpmap:99 rtx/90000\r\na=fmtp:99 rtx-time=3000\r\n",
      rtc::Description::Type::Offer);
  EXPECT_EQ(std::get<const rtc::Description::Media*>(foreign.media(0))->reciprocate().payloadTypes(),
            std::vector<int>{96});
}

// RFC 8839: the connection line and port are the default candidate's, its
// family included; without a candidate the placeholder stays.
TEST(Description, ConnectionLineNamesTheDefaultCandidate) {
  struct Case {
    std::vector<std::string> candidates;
    std::string mline;
    std::string connection;
  };
  const Case cases[] = {
      {{}, "m=video 9 ", "c=IN IP4 0.0.0.0\r\n"},
      {{"a=candidate:1 1 UDP 2013266431 fe80::1%3 40000 typ host",
        "a=candidate:2 1 UDP 2113266431 fd00::7 40002 typ host"},
       "m=video 40002 ", "c=IN IP6 fd00::7\r\n"},
      {{"a=candidate:1 1 UDP 2013266431 fe80::1%3 40000 typ host"}, "m=video 40000 ", "c=IN IP6 fe80::1\r\n"},
      {{"a=candidate:1 1 UDP 2013266431 192.0.2.4 40004 typ host"}, "m=video 40004 ", "c=IN IP4 192.0.2.4\r\n"},
  };
  for (const auto& c : cases) {
    rtc::Description description("v=0", rtc::Description::Type::Offer);
    rtc::Description::Video video("video", rtc::Description::Direction::SendOnly);
    video.addH264Codec(96);
    description.addMedia(video);
    rtc::Description::Application application("data");
    description.addMedia(application);
    for (const auto& line : c.candidates) description.addCandidate(rtc::Candidate(line));
    description.endCandidates();
    const std::string sdp = description.generateSdp("\r\n");
    SCOPED_TRACE(sdp);
    EXPECT_NE(sdp.find(c.mline + "UDP/TLS/RTP/SAVPF 96\r\n" + c.connection), std::string::npos);
    EXPECT_NE(sdp.find(c.mline.substr(0, 2) + "application " + c.mline.substr(8) + "UDP/DTLS/SCTP webrtc-datachannel\r\n" +
                       c.connection),
              std::string::npos);
    EXPECT_EQ(sdp.find("c=IN IP6 fe80::1%"), std::string::npos);
  }
}

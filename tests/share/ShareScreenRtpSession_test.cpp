// ZM_TSAN: frames and channel messages arrive on the WebRTC layer's threads.
// Two RTP sessions of our own over [::1]: offer, answer, readiness on the
// control connection's addresses, real x264 and x265 pictures with the
// start-up skip, auxiliary frames both ways, picture-loss requests.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <net/if.h>
#include <sstream>
#include <mutex>

#include "rtc/PeerConnection.h"
#include "share/ShareScreenRtpSession.h"
#include "sharescreen/ShareScreenWireFormats.h"
#include "tests/network/BonjourTestSupport.h"
#include "tests/support/RtcMediaTestSupport.h"
#include "tests/support/TestSupport.h"

namespace ZolmarenScreen::Share {
namespace {

using namespace std::chrono_literals;
using ShareScreen::ShareScreenCodec;
using ZolmarenScreen::Testing::LogCapture;
using ZolmarenScreen::Testing::TestVideoCodec;

struct Received {
  std::mutex mutex;
  std::vector<std::vector<uint8_t>> pictures;
  std::vector<bool> keys;
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> packets;
  int keyFrameRequests = 0;
  int failures = 0;
  template <typename F>
  auto Read(F f) {
    std::lock_guard lock(mutex);
    return f();
  }
};

void Listen(ShareScreenRtpSession& session, Received& into) {
  session.SetVideoHandler([&into](const std::vector<uint8_t>& bytes, bool key) {
    std::lock_guard lock(into.mutex);
    into.pictures.push_back(bytes);
    into.keys.push_back(key);
  });
  session.SetPacketHandler([&into](uint32_t type, const std::vector<uint8_t>& payload) {
    std::lock_guard lock(into.mutex);
    into.packets.emplace_back(type, payload);
  });
  session.SetKeyFrameHandler([&into] {
    std::lock_guard lock(into.mutex);
    ++into.keyFrameRequests;
  });
  session.SetFailureHandler([&into] {
    std::lock_guard lock(into.mutex);
    ++into.failures;
  });
}

// Offer, answer and both readiness waits, as the two share managers do them.
// These tests check what crosses, not how fast: a sanitized build on a busy
// machine may gather and connect more slowly than a share allows.
[[maybe_unused]] const bool kWideTimeLimits = [] {
  ShareScreenRtpSession::SetTimeLimitsForTesting(std::chrono::seconds(30), std::chrono::seconds(30));
  return true;
}();

bool Connect(ShareScreenRtpSession& sender, ShareScreenRtpSession& receiver) {
  // The crypto library loads once per process; under ThreadSanitizer that
  // alone takes longer than a connection may.
  if (!rtc::Preload()) return false;
  const auto offer = sender.CreateOffer();
  if (offer.empty()) return false;
  const auto answer = receiver.AnswerOffer(offer);
  if (answer.empty()) return false;
  auto receiverReady = std::async(std::launch::async, [&] { return receiver.WaitUntilReady(); });
  const bool accepted = sender.AcceptAnswer(answer);
  const bool senderReady = accepted && sender.WaitUntilReady();
  return receiverReady.get() && senderReady;
}

// What the WebRTC layer said, for a failure's message.
std::string WebRtcLines(const LogCapture& log) {
  std::string text;
  for (const auto& line : log.Lines("[WebRTC]")) text += line + "\n";
  return text;
}

std::vector<uint8_t> FramePayload(ShareScreenCodec codec, uint32_t sequence, const std::vector<std::byte>& unit) {
  const std::vector<uint8_t> bytes(reinterpret_cast<const uint8_t*>(unit.data()),
                                   reinterpret_cast<const uint8_t*>(unit.data()) + unit.size());
  return ShareScreen::MakeShareScreenFramePayload(
      ShareScreen::MakeShareScreenFrameHeader(uint32_t(codec), sequence, 320, 240, bytes.size(), false), bytes);
}

TEST(ShareScreenRtpSession, InvalidFormatsMakeNoSession) {
  LogCapture log;
  const struct {
    const char* profile;
    const char* chroma;
    uint32_t bitDepth;
  } cases[] = {{"main", "420", 10}, {"main", "411", 8}, {"", "420", 8}};
  for (const auto& item : cases) {
    ShareScreenRtpSession session(true, ShareScreenCodec::H264, "::1", "::1", 0, item.profile, item.chroma,
                                  item.bitDepth);
    EXPECT_FALSE(session.IsValid());
    EXPECT_EQ(session.CreateOffer(), "");
    EXPECT_FALSE(session.SendAuxiliaryPacket(0x53435255, {1}, false));
  }
  EXPECT_EQ(log.Count("setup rejected invalid video format"), 3u);
}

// Formats beyond 8-bit 4:2:0 travel in our own format parameters, which the
// answer must carry back for either side to accept the other.
TEST(ShareScreenRtpSession, RicherFormatsConnectOnLoopback) {
  const struct {
    ShareScreenCodec codec;
    const char* profile;
    const char* chroma;
    uint32_t bitDepth;
  } cases[] = {{ShareScreenCodec::H264, "high444", "444", 8},
               {ShareScreenCodec::H264, "high422", "422", 8},
               {ShareScreenCodec::H265, "main444", "444", 8}};
  for (const auto& item : cases) {
    SCOPED_TRACE(item.profile);
    LogCapture log;
    ShareScreenRtpSession sender(true, item.codec, "::1", "::1", 0, item.profile, item.chroma, item.bitDepth);
    ShareScreenRtpSession receiver(false, item.codec, "::1", "::1", 0, item.profile, item.chroma, item.bitDepth);
    ASSERT_TRUE(sender.IsValid() && receiver.IsValid());
    EXPECT_TRUE(Connect(sender, receiver));
    EXPECT_FALSE(log.Has("rejected SDP video format"));
    EXPECT_FALSE(log.Has("rejected unexpected track"));
  }
}

// What the offer and answer state: resends on a retransmission stream of
// their own (RFC 4588), taken by both of our sides and used only when the
// answer takes it; H.265's profile, tier and level; the connection line of
// the default candidate.
TEST(ShareScreenRtpSession, OfferAndAnswerStateWhatTheyCarry) {
  for (const bool answerTakesRetransmission : {true, false}) {
    SCOPED_TRACE(answerTakesRetransmission ? "answer takes rtx" : "answer without rtx");
    LogCapture log;
    ShareScreenRtpSession sender(true, ShareScreenCodec::H265, "::1", "::1", 0, "main", "420", 8);
    ShareScreenRtpSession receiver(false, ShareScreenCodec::H265, "::1", "::1", 0, "main", "420", 8);
    ASSERT_TRUE(sender.IsValid() && receiver.IsValid());
    const auto offer = sender.CreateOffer();
    ASSERT_FALSE(offer.empty());
    EXPECT_NE(offer.find("a=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n"), std::string::npos) << offer;
    EXPECT_NE(offer.find("a=ssrc-group:FID "), std::string::npos) << offer;
    EXPECT_NE(offer.find("a=fmtp:96 profile-id=1;tier-flag=0;level-id=156\r\n"), std::string::npos) << offer;
    EXPECT_NE(offer.find("\r\nc=IN IP6 ::1\r\n"), std::string::npos) << offer;
    EXPECT_EQ(offer.find("m=video 9 "), std::string::npos) << offer;
    auto answer = receiver.AnswerOffer(offer);
    ASSERT_FALSE(answer.empty());
    EXPECT_NE(answer.find("a=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("a=fmtp:96 profile-id=1;tier-flag=0;level-id=156\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("\r\nc=IN IP6 ::1\r\n"), std::string::npos) << answer;
    if (!answerTakesRetransmission) {
      // An answer as an older peer writes it: no retransmission type.
      for (const std::string line : {"a=rtpmap:97 rtx/90000\r\n", "a=fmtp:97 apt=96\r\n"}) {
        answer.erase(answer.find(line), line.size());
      }
      const auto mline = answer.find(" 96 97\r\n");
      ASSERT_NE(mline, std::string::npos);
      answer.erase(mline + 3, 3);
    }
    ASSERT_TRUE(sender.AcceptAnswer(answer));
    EXPECT_TRUE(log.Has(answerTakesRetransmission ? "video resends on retransmission stream=YES"
                                                  : "video resends on retransmission stream=NO"));
  }
}

TEST(ShareScreenRtpSession, PicturesAndAuxiliaryFramesCrossOnLoopback) {
  for (const bool h265 : {false, true}) {
    SCOPED_TRACE(h265 ? "H.265" : "H.264");
    LogCapture log;
    const auto codec = h265 ? ShareScreenCodec::H265 : ShareScreenCodec::H264;
    ZolmarenScreen::Testing::TempDir dir;
    ZolmarenScreen::Testing::TestClipOptions options;
    options.frames = 8;
    options.keyInterval = 4;
    const auto clip = ZolmarenScreen::Testing::EncodeTestClip(dir.Path(), h265 ? TestVideoCodec::H265 : TestVideoCodec::H264,
                                                             options);
    ASSERT_TRUE(clip && clip->size() == 8u);

    ShareScreenRtpSession sender(true, codec, "::1", "::1", 0, "main", "420", 8);
    ShareScreenRtpSession receiver(false, codec, "::1", "::1", 0, "main", "420", 8);
    ASSERT_TRUE(sender.IsValid() && receiver.IsValid());
    Received atSender, atReceiver;
    Listen(sender, atSender);
    Listen(receiver, atReceiver);
    ASSERT_TRUE(Connect(sender, receiver)) << WebRtcLines(log);

    // Before activation nothing goes out.
    EXPECT_FALSE(sender.SendVideoPacket(FramePayload(codec, 0, (*clip)[0])));
    sender.Activate();
    receiver.Activate();

    // Start from an inter picture: it and the next ones are skipped until the key picture.
    for (uint32_t i = 1; i < 8; ++i) {
      ASSERT_TRUE(sender.SendVideoPacket(FramePayload(codec, i, (*clip)[i]))) << i;
      std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(log.Count("startup picture skipped"), 1u);
    EXPECT_TRUE(log.Has("skippedStartupPictures=3"));
    ASSERT_TRUE(ZolmarenScreen::Testing::WaitFor([&] { return atReceiver.Read([&] { return atReceiver.pictures.size(); }) == 4; }, 10s));
    atReceiver.Read([&] {
      ASSERT_EQ(atReceiver.pictures.size(), 4u);
      for (size_t i = 0; i < 4; ++i) {
        const auto& unit = (*clip)[4 + i];
        EXPECT_EQ(atReceiver.pictures[i], std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(unit.data()),
                                                               reinterpret_cast<const uint8_t*>(unit.data()) + unit.size()))
            << i;
        EXPECT_EQ(atReceiver.keys[i], i == 0);
      }
    });
    // A frame of the other codec is refused.
    EXPECT_FALSE(sender.SendVideoPacket(
        FramePayload(h265 ? ShareScreenCodec::H264 : ShareScreenCodec::H265, 9, (*clip)[4])));

    // Cursor data one way, pointer input the other.
    EXPECT_TRUE(sender.SendAuxiliaryPacket(0x53435255, {1, 2, 3}, true));
    EXPECT_TRUE(receiver.SendAuxiliaryPacket(0x53435249, {4, 5}, false));
    EXPECT_FALSE(receiver.SendAuxiliaryPacket(0x53435243, {4, 5}, false));
    ASSERT_TRUE(ZolmarenScreen::Testing::WaitFor(
        [&] { return atReceiver.Read([&] { return atReceiver.packets.size(); }) == 1 &&
                     atSender.Read([&] { return atSender.packets.size(); }) == 1; },
        10s));
    EXPECT_EQ(atReceiver.packets[0], (std::pair<uint32_t, std::vector<uint8_t>>(0x53435255, {1, 2, 3})));
    EXPECT_EQ(atSender.packets[0], (std::pair<uint32_t, std::vector<uint8_t>>(0x53435249, {4, 5})));

    // Two requests in quick succession make one picture-loss indication.
    const auto before = std::chrono::steady_clock::now();
    receiver.RequestKeyFrame();
    receiver.RequestKeyFrame();
    const bool quick = std::chrono::steady_clock::now() - before < 500ms;
    ASSERT_TRUE(ZolmarenScreen::Testing::WaitFor([&] { return atSender.Read([&] { return atSender.keyFrameRequests; }) >= 1; }, 10s));
    if (quick) {
      // A second indication would follow the first on the same path at once.
      EXPECT_FALSE(ZolmarenScreen::Testing::WaitFor(
          [&] { return atSender.Read([&] { return atSender.keyFrameRequests; }) >= 2; }, 1s));
    }

    // Closing one side reports the failure on the other, which is active.
    sender.Close();
    EXPECT_FALSE(sender.SendAuxiliaryPacket(0x53435255, {1}, false));
    ASSERT_TRUE(ZolmarenScreen::Testing::WaitFor([&] { return atReceiver.Read([&] { return atReceiver.failures; }) >= 1; }, 10s));
    EXPECT_EQ(atSender.Read([&] { return atSender.failures; }), 0);
  }
}

// 3% of the datagrams into the receiver's namespace are dropped at random:
// pictures are repaired by NACK; one that cannot be brings a key frame.
// The two sessions talk over the veth pair's link-local addresses.
TEST(ShareScreenRtpSession, PicturesSurviveThreePercentLossBetweenNamespaces) {
  ZolmarenScreen::Testing::VethPair veth;
  if (!veth.Available()) GTEST_SKIP() << "no network namespaces here";
  ASSERT_EQ(ZolmarenScreen::Testing::RunCommand(
                "ip netns exec " + veth.NamespaceB() +
                " sh -c \"nft add table inet zm_loss && nft add chain inet zm_loss input "
                "'{ type filter hook input priority 0; }' && nft add rule inet zm_loss input meta l4proto udp "
                "numgen random mod 100 '<' 3 drop\""),
            0);
  ZolmarenScreen::Testing::TempDir dir;
  ZolmarenScreen::Testing::TestClipOptions options;
  options.frames = 60;
  options.keyInterval = 10;
  options.width = 640;
  options.height = 480;
  options.qp = 18;  // pictures of several packets each
  const auto clip = ZolmarenScreen::Testing::EncodeTestClip(dir.Path(), TestVideoCodec::H264, options);
  ASSERT_TRUE(clip && clip->size() == 60u);

  // Loaded before the offer: the answering side starts its checks at once,
  // and a slow first load on this side would let them run out.
  ASSERT_TRUE(rtc::Preload());
  const std::string addressA = veth.LinkLocalA() + "%" + veth.InterfaceA();
  const std::string addressB = veth.LinkLocalB() + "%" + veth.InterfaceB();
  LogCapture log;
  std::unique_ptr<ShareScreenRtpSession> sender, receiver;
  Received atSender, atReceiver;
  std::string offer, answer;
  {
    // The sockets are made while gathering: inside each side's namespace.
    ZolmarenScreen::Testing::ScopedNetns in(veth.NamespaceA());
    ASSERT_TRUE(in.Entered());
    sender = std::make_unique<ShareScreenRtpSession>(true, ShareScreenCodec::H264, addressA, addressB,
                                                     if_nametoindex(veth.InterfaceA().c_str()), "main", "420", 8);
    Listen(*sender, atSender);
    offer = sender->CreateOffer();
  }
  ASSERT_FALSE(offer.empty());
  {
    ZolmarenScreen::Testing::ScopedNetns in(veth.NamespaceB());
    ASSERT_TRUE(in.Entered());
    receiver = std::make_unique<ShareScreenRtpSession>(false, ShareScreenCodec::H264, addressB, addressA,
                                                       if_nametoindex(veth.InterfaceB().c_str()), "main", "420", 8);
    Listen(*receiver, atReceiver);
    answer = receiver->AnswerOffer(offer);
  }
  ASSERT_FALSE(answer.empty());
  auto receiverReady = std::async(std::launch::async, [&] { return receiver->WaitUntilReady(); });
  ASSERT_TRUE(sender->AcceptAnswer(answer));
  ASSERT_TRUE(sender->WaitUntilReady()) << WebRtcLines(log);
  ASSERT_TRUE(receiverReady.get()) << WebRtcLines(log);
  sender->Activate();
  receiver->Activate();

  // 15 frames a second; a key-frame request makes the next picture the clip's next key picture.
  size_t next = 0;
  int requestsSeen = 0;
  std::vector<std::vector<uint8_t>> sent;
  for (int i = 0; i < 150; ++i) {
    const int requests = atSender.Read([&] { return atSender.keyFrameRequests; });
    if (requests > requestsSeen) {
      requestsSeen = requests;
      next = (next + 9) / 10 * 10 % clip->size();
    }
    const auto& unit = (*clip)[next];
    // What the receiver hands on: the same units, parameter sets first.
    std::vector<uint8_t> ordered;
    bool randomAccess = false;
    RtpDetail::SplitVideo(reinterpret_cast<const uint8_t*>(unit.data()), unit.size(), false, ordered, randomAccess, false);
    sent.push_back(ordered);
    ASSERT_TRUE(sender->SendVideoPacket(FramePayload(ShareScreenCodec::H264, uint32_t(i), unit)))
        << i << "\n" << WebRtcLines(log);
    next = (next + 1) % clip->size();
    std::this_thread::sleep_for(66ms);
  }
  std::this_thread::sleep_for(1s);
  const auto delivered = atReceiver.Read([&] { return atReceiver.pictures; });
  // Every picture that came is one that was sent, whole, in sending order; and
  // the picture never stood still for long. The gap is counted in pictures
  // sent, which a loaded machine sends more slowly, never faster.
  size_t last = 0;
  size_t longestGap = 0;
  for (const auto& picture : delivered) {
    auto at = std::find(sent.begin() + long(last), sent.end(), picture);
    ASSERT_NE(at, sent.end()) << "picture " << (&picture - &delivered[0]) << " of " << picture.size()
                              << " bytes arrived damaged or out of order";
    longestGap = std::max(longestGap, size_t(at - sent.begin()) - last);
    last = size_t(at - sent.begin());
  }
  longestGap = std::max(longestGap, sent.size() - 1 - last);
  // The picture assembly waits at most 1.5 s for a key picture and the
  // requests come at most every 0.5 s: 45 pictures (3 s) is a bound with room.
  EXPECT_LE(longestGap, 45u) << "delivered " << delivered.size() << " of " << sent.size() << ", key-frame requests "
                             << requestsSeen;
  // Lost packets are asked for again and resent, so nearly every picture
  // comes. A picture whose resend is lost too (or comes too late on a loaded
  // machine) ends in a key-frame request, and the pictures up to the clip's
  // next key picture (at most 10) are skipped: apart from those, nine in ten
  // come. Without resends, pictures of several packets would lose one several
  // times a second: a request at nearly every request interval, far more
  // than eight.
  EXPECT_LE(requestsSeen, 8) << WebRtcLines(log);
  EXPECT_GE((delivered.size() + 10 * size_t(requestsSeen)) * 10, sent.size() * 9)
      << "delivered " << delivered.size() << " of " << sent.size() << ", key-frame requests " << requestsSeen << "\n"
      << WebRtcLines(log);
  // The resends came on the retransmission stream both sides took.
  EXPECT_TRUE(log.Has("video resends on retransmission stream=YES"));
  EXPECT_FALSE(log.Has("retransmission from a source no FID group names"));
  EXPECT_FALSE(log.Has("inbound packet from an unannounced source dropped"));
  sender->Close();
  receiver->Close();
}

std::filesystem::path SourceDir() { return ZolmarenScreen::Testing::SourcePath(""); }

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// aiortc as the viewer: it answers our session's offer (retransmission
// stream included), decodes our H.264 and speaks our auxiliary frames on the
// data channel.
TEST(ShareScreenRtpSession, AnIndependentPeerAnswersOurOfferAndDecodesOurVideo) {
  if (ZolmarenScreen::Testing::RunCommand("/usr/bin/python3 -c 'import aiortc, av' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3-aiortc is not installed";
  }
  ZolmarenScreen::Testing::TempDir dir;
  ZolmarenScreen::Testing::TestClipOptions options;
  options.frames = 30;
  options.keyInterval = 10;
  const auto clip = ZolmarenScreen::Testing::EncodeTestClip(dir.Path(), TestVideoCodec::H264, options);
  ASSERT_TRUE(clip && clip->size() == 30u);

  ASSERT_TRUE(rtc::Preload());  // before the peer answers and starts its checks
  LogCapture log;
  ShareScreenRtpSession sender(true, ShareScreenCodec::H264, "::1", "::1", 0, "main", "420", 8);
  ASSERT_TRUE(sender.IsValid());
  Received atSender;
  Listen(sender, atSender);
  const auto offer = sender.CreateOffer();
  ASSERT_FALSE(offer.empty());
  {
    std::ofstream out(dir / "offer.sdp");
    out << offer;
  }
  const auto script = SourceDir() / "tests" / "share" / "aiortc_share_peer.py";
  ZolmarenScreen::Testing::ChildProcess peer(
      {"/usr/bin/python3", script.string(), (dir / "offer.sdp").string(), (dir / "answer.sdp").string(), "40"});
  ASSERT_TRUE(ZolmarenScreen::Testing::WaitFor([&] { return std::filesystem::exists(dir / "answer.sdp"); }, 20s));
  // Its answer passes our candidate rules as it stands.
  ASSERT_TRUE(sender.AcceptAnswer(ReadText(dir / "answer.sdp")));
  // It takes our retransmission stream too.
  EXPECT_TRUE(log.Has("video resends on retransmission stream=YES"));
  ASSERT_TRUE(sender.WaitUntilReady());
  sender.Activate();

  for (uint32_t i = 0; i < clip->size(); ++i) {
    ASSERT_TRUE(sender.SendVideoPacket(FramePayload(ShareScreenCodec::H264, i, (*clip)[i])));
    std::this_thread::sleep_for(33ms);
  }
  // aiortc hands a picture on once the next one begins: all but the last.
  std::string report;
  const bool decoded = ZolmarenScreen::Testing::WaitFor(
      [&] {
        if (!sender.SendAuxiliaryPacket(0x53435249, {1}, false)) return false;
        std::this_thread::sleep_for(200ms);
        return atSender.Read([&] {
          for (const auto& [type, payload] : atSender.packets) {
            if (type != 0x53435255) continue;
            report.assign(payload.begin(), payload.end());
            int count = 0;
            if (std::sscanf(report.c_str(), "decoded %d", &count) == 1 && count >= 29) return true;
          }
          return false;
        });
      },
      20s);
  EXPECT_TRUE(decoded) << report;
  EXPECT_NE(report.find(" 320x240"), std::string::npos) << report;
  sender.Close();
}

}  // namespace
}  // namespace ZolmarenScreen::Share

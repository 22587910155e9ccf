// Two real instances when the link or the peer misbehaves: the receiver
// killed mid-share, UDP blocked between the hosts, and packets lost on the
// link. The share ends cleanly or keeps streaming; nothing hangs.

#include <gtest/gtest.h>
#include <signal.h>

#include "tests/e2e/TwoInstances.h"

namespace ZolmarenScreen::Testing {
namespace {

using namespace std::chrono_literals;

struct Colour {
  const char* name;
  int r, g, b;
};
constexpr Colour kColours[] = {
    {"#e03c1e", 0xe0, 0x3c, 0x1e},
    {"#1e5adc", 0x1e, 0x5a, 0xdc},
    {"#28b43c", 0x28, 0xb4, 0x3c},
    {"#dcc81e", 0xdc, 0xc8, 0x1e},
};
constexpr int kTolerance = 28;
constexpr double kShownShare = 0.30;

constexpr const char* kRunning = "[Zolmaren Screen][ShareScreen] service state changed running=YES";
constexpr const char* kStopped = "[Zolmaren Screen][ShareScreen] service state changed running=NO";

class FaultsTest : public TwoInstancesTest {
 protected:
  // Extends to the receiver (placed right of the sender's main display)
  // and waits until the receiver shows the sender's pattern.
  void ExtendAndSeePattern(const Colour& colour) {
    const size_t mark = sender_->Log().size();
    ASSERT_TRUE(sender_->Click("Place Virtual Display on Right"));
    // The receiver's user lets the sender's screen show there.
    ASSERT_TRUE(receiver_->AnswerQuestion("Zolmaren Screen", true));
    ASSERT_NE(sender_->WaitForLog(kRunning, mark), std::string::npos);
    ASSERT_TRUE(WaitFor([&] { return sender_->Monitors().size() == 2; }, kE2eDeadline));
    const auto& size = ReceiverOptions();  // the virtual display takes the receiver's size
    ASSERT_TRUE(sender_->ShowPattern(SenderOptions().width, 0, size.width, size.height, colour.name));
    ASSERT_TRUE(receiver_->WaitForScreenShare(colour.r, colour.g, colour.b, kTolerance, kShownShare))
        << "the receiver never showed the sender's pattern";
  }

  // The receiver's picture follows each of the sender's colour changes.
  void ExpectPictureFollows(int changes) {
    for (int i = 0; i < changes; ++i) {
      const Colour& colour = kColours[(i + 1) % std::size(kColours)];
      sender_->SetPatternColour(colour.name);
      ASSERT_TRUE(receiver_->WaitForScreenShare(colour.r, colour.g, colour.b, kTolerance, kShownShare))
          << "the picture stopped following the sender at change " << i << " (" << colour.name << ")";
    }
  }

  // Filter rules for the sender's namespace (its only link is the veth to the
  // receiver); removed with the namespace.
  bool Filter(const std::string& rules) {
    const std::string table = "table inet zme2e {\n"
                              "  chain out { type filter hook output priority 0; policy accept;\n" + rules + "\n  }\n"
                              "  chain in { type filter hook input priority 0; policy accept;\n" + rules + "\n  }\n"
                              "}\n";
    return RunCommand("printf '%s' '" + table + "' | ip netns exec " + sender_->Namespace() + " nft -f -") == 0;
  }

  bool SenderLogged(const std::string& text, size_t from) const {
    return sender_->Log().find(text, from) != std::string::npos;
  }
};

constexpr const char* kRtpReady = "[Zolmaren Screen][RTP] transport ready role=sender video=SRTP";

TEST_F(FaultsTest, AReceiverKilledMidShareEndsTheShareAndIsFoundAgainAfterItsRestart) {
  ASSERT_NO_FATAL_FAILURE(ExtendAndSeePattern(kColours[0]));
  const size_t mark = sender_->Log().size();

  receiver_->Kill(SIGKILL);
  EXPECT_EQ(receiver_->WaitForExit(kE2eDeadline), -1);

  // The sender notices within its time-outs, ends the share and takes the
  // virtual display away; the peer that vanished cools down.
  EXPECT_NE(sender_->WaitForLog(kStopped, mark), std::string::npos);
  EXPECT_TRUE(WaitFor([&] { return sender_->Monitors().size() == 1; }, kE2eDeadline));
  EXPECT_NE(sender_->WaitForLog("[Zolmaren Screen][Discovery] device cooldown id=", mark), std::string::npos);
  EXPECT_TRUE(WaitFor([&] { return !sender_->FindRow("Stop Share Screen"); }, kE2eDeadline));

  // Restarted with its folders as they were, the receiver is found again and
  // a new share streams.
  ASSERT_TRUE(receiver_->Launch());
  ASSERT_TRUE(WaitUntilBothListEachOther());
  const size_t again = sender_->Log().size();
  ASSERT_TRUE(sender_->Click("Place Virtual Display on Right"));
  // A new receiver process asks again.
  ASSERT_TRUE(receiver_->AnswerQuestion("Zolmaren Screen", true));
  ASSERT_NE(sender_->WaitForLog(kRunning, again), std::string::npos);
  ASSERT_TRUE(WaitFor([&] { return sender_->Monitors().size() == 2; }, kE2eDeadline));
  sender_->SetPatternColour(kColours[1].name);
  EXPECT_TRUE(receiver_->WaitForScreenShare(kColours[1].r, kColours[1].g, kColours[1].b, kTolerance, kShownShare));
}

TEST_F(FaultsTest, WithUdpBlockedTheShareFallsBackToTheMediaConnectionAndStreams) {
  // Only multicast DNS passes: no ICE, no DTLS, no RTP, no cursor datagrams.
  ASSERT_TRUE(Filter("    udp sport != 5353 udp dport != 5353 drop"));
  const size_t senderMark = sender_->Log().size();
  const size_t receiverMark = receiver_->Log().size();
  ASSERT_TRUE(sender_->Click("Place Virtual Display on Right"));
  ASSERT_TRUE(receiver_->AnswerQuestion("Zolmaren Screen", true));
  ASSERT_NE(sender_->WaitForLog(kRunning, senderMark), std::string::npos);
  ASSERT_TRUE(WaitFor([&] { return sender_->Monitors().size() == 2; }, kE2eDeadline));
  const auto& size = ReceiverOptions();
  ASSERT_TRUE(sender_->ShowPattern(SenderOptions().width, 0, size.width, size.height, kColours[0].name));

  // Two instances both offer RTP, so the negotiated share requires it: the
  // first offer times out, the second too, and the share moves to the TCP
  // media connection instead of ending or sending into nothing.
  EXPECT_NE(sender_->WaitForLog("[Zolmaren Screen][RTP] required transport failed; offering once more", senderMark),
            std::string::npos);
  EXPECT_NE(sender_->WaitForLog("tcpFallbackSelected=YES", senderMark), std::string::npos);
  EXPECT_TRUE(receiver_->WaitForScreenShare(kColours[0].r, kColours[0].g, kColours[0].b, kTolerance, kShownShare))
      << "the receiver never showed the pattern over the media connection";
  ExpectPictureFollows(2);
  EXPECT_FALSE(SenderLogged(kRtpReady, senderMark));
  EXPECT_FALSE(SenderLogged(kStopped, senderMark)) << "the share ended instead of falling back";
  EXPECT_FALSE(receiver_->Log().find(kStopped, receiverMark) != std::string::npos);
}

TEST_F(FaultsTest, ThreePercentLossOnTheLinkIsRecovered) {
  const size_t mark = sender_->Log().size();
  ASSERT_NO_FATAL_FAILURE(ExtendAndSeePattern(kColours[0]));
  ASSERT_TRUE(SenderLogged(kRtpReady, mark));
  // Every UDP packet in either direction, on the sender's side of the link.
  ASSERT_TRUE(Filter("    meta l4proto udp numgen random mod 100 < 3 drop"));
  ExpectPictureFollows(6);
  EXPECT_FALSE(sender_->Log().find(kStopped, mark) != std::string::npos) << "the share ended under loss";
}

}  // namespace
}  // namespace ZolmarenScreen::Testing

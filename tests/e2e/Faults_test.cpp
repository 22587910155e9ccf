// Two real instances when the link or the peer misbehaves: the receiver
// killed mid-share, UDP blocked between the hosts, packets lost on the link,
// and a receiver that another share holds. The share ends cleanly or keeps
// streaming, or does not start and says why; nothing hangs.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "network/Packet.h"
#include "sharescreen/ShareScreenVideoCapabilities.h"
#include "sharescreen/ShareScreenVideoNegotiation.h"
#include "tests/e2e/TwoInstances.h"
#include "tests/network/NetworkTestHelpers.h"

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

// Another device's share that holds the receiver: a connection of its own,
// made from inside the receiver's namespace to its loopback, that opens an
// Extend as that device's sender would and offers the first format the two
// have in common. Its offer again every few seconds keeps the receiver's
// negotiation waiting for it (up to the negotiation's bound, 20 s).
class ShareHolder {
 public:
  using Type = ShareScreen::VideoNegotiationMessageType;
  static constexpr uint32_t kRequestId = 300001;

  ShareHolder() : listener_(std::make_shared<Network::Testing::RecordingConnectionListener>()) {
    connection_->SetListener(listener_);
  }
  ~ShareHolder() { connection_->Close(); }
  ShareHolder(const ShareHolder&) = delete;
  ShareHolder& operator=(const ShareHolder&) = delete;

  // The socket is made inside the namespace and stays there.
  bool Connect(const std::string& ns, uint16_t port) {
    ScopedNetns inside(ns);
    return inside.Entered() && connection_->Connect("::1", port, 5000, {});
  }

  // Its opening, the receiver's capabilities, its offer and the receiver's accept.
  void Open() {
    ShareScreen::VideoNegotiationMessage opening;
    opening.type = Type::VideoCapabilities;
    opening.requestId = kRequestId;
    opening.capabilities = Capabilities();
    ASSERT_TRUE(Send(opening));
    ASSERT_TRUE(WaitFor([&] { return !Received(Type::VideoCapabilities).empty(); }, kE2eDeadline))
        << "the receiver never answered the holder's opening";
    const auto candidates =
        ShareScreen::SelectVideoCandidates(Capabilities(), Received(Type::VideoCapabilities)[0].capabilities,
                                           1920, 1080, 0, 1);
    ASSERT_FALSE(candidates.empty()) << "no format in common with the receiver";
    offer_.type = Type::VideoOffer;
    offer_.requestId = kRequestId;
    offer_.candidate = candidates[0];
    offer_.candidate.requestId = kRequestId;
    offer_.streamEpoch = offer_.candidate.streamEpoch;
    offer_.negotiationId = offer_.candidate.negotiationId;
    ASSERT_TRUE(Offer());
    ASSERT_TRUE(WaitFor([&] { return Answered(); }, kE2eDeadline)) << "the receiver did not accept the offer";
  }

  // Offers again when the last offer is 3 s old.
  void Hold() {
    if (std::chrono::steady_clock::now() - lastOffer_ >= std::chrono::seconds(3)) Offer();
  }
  // Whether the receiver accepted every offer so far.
  bool Answered() { return Received(Type::VideoAccept).size() == offers_; }
  bool Connected() const { return connection_->IsConnected(); }

  std::vector<ShareScreen::VideoNegotiationMessage> Received(Type type) {
    std::vector<ShareScreen::VideoNegotiationMessage> out;
    for (const auto& packet : listener_->Packets()) {
      ShareScreen::VideoNegotiationMessage message;
      if (packet.type == Network::kVideoNegotiationPacketType &&
          ShareScreen::ParseVideoNegotiationPayload(packet.payload, message) && message.type == type) {
        out.push_back(std::move(message));
      }
    }
    return out;
  }

 private:
  // An Extend's sender with one H.264 format at 1920x1080.
  static ShareScreen::VideoCapabilities Capabilities() {
    ShareScreen::VideoCapabilities capabilities;
    capabilities.requestId = kRequestId;
    capabilities.operation = ShareScreen::VideoNegotiationOperation::Extend;
    capabilities.direction = ShareScreen::VideoCapabilityDirection::Encode;
    capabilities.pixelWidth = capabilities.logicalWidth = 1920;
    capabilities.pixelHeight = capabilities.logicalHeight = 1080;
    ShareScreen::VideoFormatCapability format;
    format.capabilityId = "h264-main-420";
    format.maxWidth = format.maxHeight = 4096;
    format.maxFps = 60;
    format.maxPixelsPerSecond = 4096ull * 4096 * 60;
    capabilities.formats = {format};
    return capabilities;
  }
  bool Send(const ShareScreen::VideoNegotiationMessage& message) {
    return connection_->Send(
        Network::RawPacket(Network::kVideoNegotiationPacketType, ShareScreen::BuildVideoNegotiationPayload(message)));
  }
  bool Offer() {
    lastOffer_ = std::chrono::steady_clock::now();
    if (!Send(offer_)) return false;
    ++offers_;
    return true;
  }

  std::shared_ptr<Network::Testing::RecordingConnectionListener> listener_;
  std::shared_ptr<Network::TcpConnection> connection_ = std::make_shared<Network::TcpConnection>();
  ShareScreen::VideoNegotiationMessage offer_;
  size_t offers_ = 0;
  std::chrono::steady_clock::time_point lastOffer_;
};

// The receiver's control port, from its log.
uint16_t TcpPortIn(const std::string& log) {
  static const std::string kReady = "[Zolmaren Screen][ShareManager] network ready tcpPort=";
  const size_t at = log.rfind(kReady);
  return at == std::string::npos ? 0 : uint16_t(std::strtoul(log.c_str() + at + kReady.size(), nullptr, 10));
}

// The device a menu row names ("Extend Screen to <name>", the name between
// the isolation marks of a peer's text).
std::string RowDeviceName(std::string label, const std::string& prefix) {
  label.erase(0, prefix.size());
  for (const char* mark : {"\u2068", "\u2069"}) {
    for (size_t at; (at = label.find(mark)) != std::string::npos;) label.erase(at, std::strlen(mark));
  }
  return label;
}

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

// A receiver that another device's share holds (its negotiation under way)
// answers the sender's start "busy": the sender brings no virtual display up,
// tells its user why, and the share that holds the receiver goes on.
TEST_F(FaultsTest, AReceiverThatAnotherShareHoldsAnswersBusyAndTheSenderBringsNothingUp) {
  // A notification service on the sender's session bus receives its notices.
  std::optional<ChildProcess> notices;
  const TempDir noticeDir;
  const auto noticeCalls = noticeDir.Path() / "calls";
  if (RunCommand("/usr/bin/python3 -c 'import dbusmock' 2>/dev/null") == 0) {
    notices.emplace(std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock", "--session", "--template",
                                             "notification_daemon", "-l", noticeCalls.string()},
                    std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=" + sender_->SessionBusAddress()});
    ASSERT_TRUE(WaitFor(
        [&] {
          return RunCommand("DBUS_SESSION_BUS_ADDRESS='" + sender_->SessionBusAddress() +
                            "' gdbus call --session --dest org.freedesktop.Notifications --object-path "
                            "/org/freedesktop/Notifications --method "
                            "org.freedesktop.Notifications.GetServerInformation >/dev/null 2>&1") == 0;
        },
        kE2eDeadline));
  }
  const std::string rowPrefix = "Extend Screen to ";
  const auto row = sender_->FindRow(rowPrefix);
  ASSERT_TRUE(row);
  const std::string device = RowDeviceName(*row, rowPrefix);
  ASSERT_EQ(sender_->Monitors().size(), 1u);

  const size_t senderMark = sender_->Log().size();
  const size_t receiverMark = receiver_->Log().size();
  const uint16_t port = TcpPortIn(receiver_->Log());
  ASSERT_NE(port, 0) << receiver_->Log();
  ShareHolder holder;
  ASSERT_TRUE(holder.Connect(receiver_->Namespace(), port));
  ASSERT_NO_FATAL_FAILURE(holder.Open());
  ASSERT_NE(receiver_->WaitForLog("[Zolmaren Screen][ShareManager] claimed incoming control connection", receiverMark),
            std::string::npos);

  // The user extends to the receiver; its start ends as the receiver's busy
  // answer arrives, and for three seconds after that the sender's screen
  // still has its one monitor.
  ASSERT_TRUE(sender_->Click("Place Virtual Display on Right"));
  size_t mostMonitors = 0;
  ASSERT_TRUE(WaitFor(
      [&] {
        holder.Hold();
        mostMonitors = std::max(mostMonitors, sender_->Monitors().size());
        const std::string log = sender_->Log().substr(senderMark);
        return log.find("[Zolmaren Screen][ShareScreen] share start failed reason=") != std::string::npos ||
               log.find(kRunning) != std::string::npos;
      },
      kE2eDeadline))
      << "the sender's start neither ran nor failed";
  EXPECT_NE(sender_->Log().find("[Zolmaren Screen][ShareScreen] share start failed reason=peer-busy", senderMark),
            std::string::npos);
  const auto quietUntil = std::chrono::steady_clock::now() + 3s;
  WaitFor(
      [&] {
        holder.Hold();
        mostMonitors = std::max(mostMonitors, sender_->Monitors().size());
        return std::chrono::steady_clock::now() >= quietUntil;
      },
      kE2eDeadline);
  EXPECT_EQ(mostMonitors, 1u) << "a virtual display came up on the sender";

  const std::string receiverLog = receiver_->Log().substr(receiverMark);
  EXPECT_NE(receiverLog.find("[Zolmaren Screen][ShareManager] claim refused: another share holds this machine"),
            std::string::npos);
  const std::string senderLog = sender_->Log().substr(senderMark);
  EXPECT_EQ(senderLog.find("starting legacy Extend"), std::string::npos);
  EXPECT_EQ(senderLog.find(kRunning), std::string::npos);

  // The user reads that the device is busy with another share.
  EXPECT_NE(senderLog.find("[Zolmaren Screen][ShareScreen] share start failed notice peer=" + device + " "),
            std::string::npos)
      << "no notice naming " << device;
  EXPECT_NE(senderLog.find("reason=The other device is busy with another share."), std::string::npos);
  if (notices) {
    std::string call;
    EXPECT_TRUE(WaitFor(
        [&] {
          std::ifstream in(noticeCalls);
          for (std::string line; std::getline(in, line);) {
            if (line.find(" Notify ") != std::string::npos) call = line;
          }
          return !call.empty();
        },
        kE2eDeadline))
        << "no notice reached the notification service";
    EXPECT_NE(call.find("Screen sharing with \u2068" + device + "\u2069 could not start"), std::string::npos) << call;
    EXPECT_NE(call.find("\"The other device is busy with another share.\""), std::string::npos) << call;
  }

  // The share that holds the receiver goes on: its connection is open, the
  // receiver answers its latest offer and has neither aborted nor ended it.
  EXPECT_TRUE(holder.Connected());
  EXPECT_TRUE(WaitFor([&] { return holder.Answered(); }, kE2eDeadline)) << "the receiver stopped answering the holder";
  EXPECT_TRUE(holder.Received(ShareHolder::Type::VideoAbort).empty());
  EXPECT_TRUE(holder.Connected());
  const std::string receiverAfter = receiver_->Log().substr(receiverMark);
  EXPECT_EQ(receiverAfter.find("[Zolmaren Screen][ShareManager] share ended before it ran"), std::string::npos);
  EXPECT_EQ(receiverAfter.find("[Zolmaren Screen][ShareScreen][Video Negotiation] aborted"), std::string::npos);
}

}  // namespace
}  // namespace ZolmarenScreen::Testing

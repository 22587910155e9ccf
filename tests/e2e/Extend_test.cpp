// Extend and Mirror between two real instances: the user picks the device
// in the tray menu, the receiver's window shows what the sender's display
// shows (a pattern that changes colour, compared within the codec's
// tolerance), and Stop from either side ends both; the virtual display goes
// with the share, and a share the peer ended puts the peer into cooldown. The
// sender's menu says the share is starting until the receiver shows it (its
// user is asked first, while the sender already runs), and each side learns
// why the share ended.

#include <gtest/gtest.h>

#include <regex>

#include "tests/e2e/TwoInstances.h"

namespace ZolmarenScreen::Testing {
namespace {

using namespace std::chrono_literals;

struct Colour {
  const char* name;
  int r, g, b;
};
// Saturated, far apart, and far from the desktop's black: each survives
// 4:2:0 chroma and the encoder's quantisation within the tolerance.
constexpr Colour kFirst{"#e03c1e", 0xe0, 0x3c, 0x1e};
constexpr Colour kSecond{"#1e5adc", 0x1e, 0x5a, 0xdc};
constexpr int kTolerance = 28;
// The pattern fills the whole shared area; the receiver's window shows it
// scaled to its screen, so well over a third of that screen takes its colour.
constexpr double kShownShare = 0.30;
constexpr double kGoneShare = 0.02;

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};

// "WIDTH/mmxHEIGHT/mm+X+Y" of an "xrandr --listmonitors" line.
std::optional<Geometry> MonitorGeometry(const std::string& line) {
  static const std::regex pattern(R"((\d+)/\d+x(\d+)/\d+\+(\d+)\+(\d+))");
  std::smatch match;
  if (!std::regex_search(line, match, pattern)) return std::nullopt;
  return Geometry{std::stoi(match[3]), std::stoi(match[4]), std::stoi(match[1]), std::stoi(match[2])};
}

std::string Text(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

class ExtendTest : public TwoInstancesTest {
 protected:
  // The area of the sender's screen the share shows: the virtual display of
  // an Extend, the main display of a Mirror.
  std::optional<Geometry> SharedArea(bool extend) {
    std::optional<Geometry> area;
    WaitFor(
        [&] {
          const auto monitors = sender_->Monitors();
          if (extend && monitors.size() < 2) return false;
          area = MonitorGeometry(monitors[extend ? 1 : 0]);
          return area.has_value();
        },
        kE2eDeadline);
    return area;
  }

  // The receiver shows the sender's pattern, then follows it to a new colour.
  void ExpectReceiverFollowsPattern(const Geometry& area) {
    ASSERT_TRUE(sender_->ShowPattern(area.x, area.y, area.width, area.height, kFirst.name));
    EXPECT_TRUE(receiver_->WaitForScreenShare(kFirst.r, kFirst.g, kFirst.b, kTolerance, kShownShare))
        << "the receiver's screen never showed the sender's pattern";
    sender_->SetPatternColour(kSecond.name);
    EXPECT_TRUE(receiver_->WaitForScreenShare(kSecond.r, kSecond.g, kSecond.b, kTolerance, kShownShare))
        << "the receiver's picture did not follow the sender's display";
  }

  // The sender's pointer over the shared area (which shows kSecond): the
  // receiver draws the cursor where it is, and nowhere else. The capture
  // holds no cursor: what the receiver shows there is its own drawing.
  void ExpectReceiverDrawsTheCursor(const Geometry& area) {
    const double scale = double(ReceiverOptions().width) / area.width;
    // Off-colour pixels in a box around where the receiver shows a point of the shared area.
    const auto cursorAt = [&](double fx, double fy) {
      const int x = int(area.width * fx * scale), y = int(area.height * fy * scale);
      return 1.0 - receiver_->AreaShare(kSecond.r, kSecond.g, kSecond.b, kTolerance, x - 8, y - 8, 32, 32);
    };
    const struct {
      double x, y;
    } spots[] = {{0.25, 0.3}, {0.7, 0.65}};
    for (size_t i = 0; i < std::size(spots); ++i) {
      const auto& spot = spots[i];
      const auto& other = spots[1 - i];
      ASSERT_TRUE(sender_->MovePointer(area.x + int(area.width * spot.x), area.y + int(area.height * spot.y)));
      EXPECT_TRUE(WaitFor([&] { return cursorAt(spot.x, spot.y) > 0.04; }, kE2eDeadline))
          << "no cursor drawn at " << spot.x << "," << spot.y << " (off-colour share "
          << cursorAt(spot.x, spot.y) << ")";
      EXPECT_TRUE(WaitFor([&] { return cursorAt(other.x, other.y) < 0.01; }, kE2eDeadline))
          << "the cursor stayed at " << other.x << "," << other.y;
    }
  }
};

struct StopCase {
  const char* name;
  bool extend;            // Extend to the right, else Mirror
  bool stopFromReceiver;  // the receiver's Stop, else the sender's
};

void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }

class ExtendStopTest : public ExtendTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(ExtendStopTest, TheReceiverShowsTheSendersPixelsAndStopEndsBoth) {
  const StopCase& c = GetParam();
  const size_t senderMark = sender_->Log().size();
  const size_t receiverMark = receiver_->Log().size();
  const auto monitorsBefore = sender_->Monitors();

  ASSERT_TRUE(sender_->Click(c.extend ? "Place Virtual Display on Right" : "Mirror Screen to "));
  // The sender runs while the receiver's user is still asked: still starting.
  ASSERT_NE(sender_->WaitForLog("[Zolmaren Screen][ShareScreen] service state changed running=YES", senderMark),
            std::string::npos);
  EXPECT_TRUE(sender_->ShowsRow(c.extend ? "Starting share screen..." : "Starting mirror screen..."));
  EXPECT_FALSE(sender_->ShowsRow("Share screen active"));
  // The receiver's user lets the sender's screen show there.
  ASSERT_TRUE(receiver_->AnswerQuestion("Zolmaren Screen", true));
  EXPECT_TRUE(WaitFor([&] { return sender_->ShowsRow("Share screen active"); }, kE2eDeadline));
  const auto area = SharedArea(c.extend);
  ASSERT_TRUE(area) << Text(sender_->Monitors());
  if (c.extend) {
    EXPECT_EQ(sender_->Monitors().size(), monitorsBefore.size() + 1);
    EXPECT_EQ(area->x, SenderOptions().width) << "placed right of the main display";
  }
  ExpectReceiverFollowsPattern(*area);
  ExpectReceiverDrawsTheCursor(*area);
  // Both instances offer RTP: the pictures came over it, not the media connection.
  EXPECT_NE(sender_->Log().find("[Zolmaren Screen][RTP] transport ready role=sender", senderMark), std::string::npos);
  EXPECT_EQ(sender_->Log().find("tcpFallbackSelected=YES", senderMark), std::string::npos);

  // Stop from one side ends the share on both.
  AppInstance& stopper = c.stopFromReceiver ? *receiver_ : *sender_;
  ASSERT_TRUE(WaitFor([&] { return stopper.FindRow("Stop Share Screen").has_value(); }, kE2eDeadline));
  ASSERT_TRUE(stopper.Click("Stop Share Screen"));
  EXPECT_NE(sender_->WaitForLog("[Zolmaren Screen][ShareScreen] service state changed running=NO", senderMark),
            std::string::npos);
  EXPECT_TRUE(WaitFor([&] { return sender_->Monitors() == monitorsBefore; }, kE2eDeadline))
      << "the virtual display stayed:\n" << Text(sender_->Monitors());
  EXPECT_TRUE(WaitFor([&] { return receiver_->ScreenShare(kSecond.r, kSecond.g, kSecond.b, kTolerance) < kGoneShare; },
                      kE2eDeadline))
      << "the receiver's window stayed";
  EXPECT_FALSE(sender_->FindRow("Stop Share Screen"));

  // The side that did not stop saw the peer end the share: it cools the peer
  // down (no row that starts a share with it for ten seconds); the side that
  // stopped does not.
  AppInstance& other = c.stopFromReceiver ? *sender_ : *receiver_;
  const size_t otherMark = &other == sender_.get() ? senderMark : receiverMark;
  EXPECT_NE(other.WaitForLog(c.stopFromReceiver ? "session ended reason=peer-stopped-viewing"
                                                : "session ended reason=peer-stopped-sending",
                             otherMark),
            std::string::npos);
  if (&other == sender_.get()) {
    EXPECT_NE(sender_->WaitForLog("[Zolmaren Screen][Discovery] device cooldown id=", otherMark), std::string::npos);
    EXPECT_FALSE(sender_->FindRow("Extend Screen to ")) << "a restart was offered while the peer cools down";
  }
  EXPECT_EQ(stopper.Log().find("[Zolmaren Screen][Discovery] device cooldown id=",
                               &stopper == sender_.get() ? senderMark : receiverMark),
            std::string::npos);

  // Discovery runs again: both find each other and can share again.
  EXPECT_TRUE(WaitUntilBothListEachOther());
}

INSTANTIATE_TEST_SUITE_P(Shares, ExtendStopTest,
                         ::testing::Values(StopCase{"ExtendStoppedBySender", true, false},
                                           StopCase{"ExtendStoppedByReceiver", true, true},
                                           StopCase{"MirrorStoppedBySender", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ZolmarenScreen::Testing

// The viewer's pointer input injected on a private X server: order of
// sequences, where positions land, who may drive the pointer, and the
// buttons it holds let go whenever its input ends.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>

#include "platform/AccessRights.h"
#include "platform/Clock.h"
#include "platform/DisplayServices.h"
#include "sharescreen/ShareScreenManager.h"
#include "tests/sharescreen/ShareScreenEngineFakes.h"
#include "tests/support/DisplayTestSupport.h"

namespace ZolmarenScreen::ShareScreen {
namespace {

using namespace std::chrono_literals;
using namespace EngineTesting;
using E = ShareScreenPointerEventType;

const ShareScreenPeer kViewer{"peer-b", "Bravo"};
const ShareScreenPeer kStranger{"peer-c", "Charlie"};

// Coordinates are compared exactly, with no tolerance, so expected values must be the very pixels
// the server reports.
struct Point {
  double x, y;
  bool operator==(const Point&) const = default;
};

void PrintTo(const Point& p, std::ostream* os) { *os << "(" << p.x << ", " << p.y << ")"; }

// The order of the members matters: the X server comes first, so it is up before the window and
// the engine connect and goes after both. TearDown ends the engine while the window, fakes and
// sender are still there.
class PointerInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Started());
    window_.emplace(100, 100, 200, 150, "#3050a0");
    ASSERT_TRUE(window_->Shown());
    // Real display and input services; media objects and grants are fakes.
    engine_.emplace(fakes_.Environment(false));
    sender_.Install(*engine_);
    engine_->SetSessionPeer(kViewer);
    ShareScreenConfig mirror;
    mirror.virtualDisplay = false;
    ASSERT_TRUE(engine_->StartSender(mirror));
    // Parks the pointer at a known place that no test expects as a result, so a move that was
    // dropped can't look like one that landed. It is posted directly, not through the engine, and
    // uses up no sequence number.
    Platform::PostMouseEvent(Platform::MouseEventType::MouseMoved, {5, 5}, Platform::MouseButton::Left, 1);
  }
  void TearDown() override { engine_.reset(); }

  // The engine returns true for dropped input as well, for a stranger's or a repeated sequence
  // alike: the packet counts as handled. Whether the input took effect shows only in the pointer's
  // position or the window's events.
  void Send(uint32_t sequence, E event, float x, float y, const ShareScreenPeer& from = kViewer) {
    ShareScreenPointerInput input;
    input.sequence = sequence;
    input.event = event;
    input.x = x;
    input.y = y;
    input.clickCount = 1;
    EXPECT_TRUE(engine_->HandleNetworkPacket(Network::kPointerInputPacketType,
                                             MakeShareScreenPointerInputPayload(input), false, from));
  }
  // An unreadable position becomes (-1, -1), which lies outside the display and so matches no
  // expected point.
  static Point Pointer() {
    auto at = Platform::CurrentPointerLocation();
    return at ? Point{at->x, at->y} : Point{-1, -1};
  }
  std::vector<std::string> ButtonEvents() const {
    std::vector<std::string> events;
    for (const auto& line : window_->Events())
      if (line != "mapped") events.push_back(line);
    return events;
  }

  // The expected positions come from this size: 0.25 of 640 by 480 is (160, 120). Changing it
  // means working them out again.
  ZolmarenScreen::Testing::XServer server_{ZolmarenScreen::Testing::XServer::Kind::Xvfb, 640, 480};
  std::optional<ZolmarenScreen::Testing::TestWindow> window_;
  EngineFakes fakes_;
  RecordingSender sender_;
  std::optional<ShareScreenManager> engine_;
};

struct MoveCase {
  const char* name;
  uint32_t sequence;
  float x, y;
  Point expected;  // where the pointer is afterwards
};

// The cases build on one another, as the engine keeps the last sequence it accepted, so they can't
// be reordered. From 0xFFFFFFFF to 1 is a step of 2 in 32-bit arithmetic, thus forward; from 1
// back to 0xFFFFFFFF is a step of -2, thus old. A dropped case expects the position of the case
// before it. At 1.0 the product would be 640, one past the last column, so 639 is expected.
TEST_F(PointerInputTest, SequencesAdvanceInSerialNumberOrderAndEdgesStayOnTheDisplay) {
  const MoveCase moves[] = {
      {"first input, any sequence", 0xFFFFFFFE, 0.25f, 0.25f, {160, 120}},
      {"next", 0xFFFFFFFF, 0.5f, 0.5f, {320, 240}},
      {"wraps: 1 after 0xFFFFFFFF", 1, 0.75f, 0.75f, {480, 360}},
      {"repeated sequence dropped", 1, 0.1f, 0.1f, {480, 360}},
      {"older sequence dropped", 0xFFFFFFFF, 0.1f, 0.1f, {480, 360}},
      {"right and bottom edge: last pixel", 2, 1.0f, 1.0f, {639, 479}},
      {"left and top edge", 3, 0.0f, 0.0f, {0, 0}},
  };
  for (const auto& move : moves) {
    SCOPED_TRACE(move.name);
    Send(move.sequence, E::MouseMoved, move.x, move.y);
    EXPECT_EQ(Pointer(), move.expected);
  }
}

// Sequences rise from 1 to 7 throughout, so no drop here can be put down to an old sequence.
TEST_F(PointerInputTest, InputIsDroppedUnlessThisSendersViewerSendsItWithTheGrant) {
  const Point start = Pointer();
  Send(1, E::MouseMoved, 0.5f, 0.5f, kStranger);
  EXPECT_EQ(Pointer(), start) << "another peer";
  // A packet without a peer counts as coming from the session's current peer, which is still the
  // viewer at this point.
  Send(2, E::MouseMoved, 0.25f, 0.25f, ShareScreenPeer{});
  EXPECT_EQ(Pointer(), (Point{160, 120})) << "the session's own media transport";
  // The sender keeps running for the viewer it started with. A packet without a peer now stands
  // for the stranger and must not reach the pointer.
  engine_->SetSessionPeer(kStranger);  // the owner moved on to another peer
  Send(3, E::MouseMoved, 0.75f, 0.75f, ShareScreenPeer{});
  EXPECT_EQ(Pointer(), (Point{160, 120})) << "not the peer the sender belongs to";
  engine_->SetSessionPeer(kViewer);
  const Point granted = Pointer();

  fakes_.machine->eventPosting = false;
  Send(4, E::MouseMoved, 0.5f, 0.5f);
  Send(5, E::LeftMouseDown, 0.5f, 0.5f);
  EXPECT_EQ(Pointer(), granted) << "no grant";
  // Two inputs were refused, yet the user is asked for the grant only once.
  EXPECT_EQ(fakes_.machine->eventPostingRequests.load(), 1);

  fakes_.machine->eventPosting = true;
  // The regained grant works at once, without restarting the sender.
  Send(6, E::MouseMoved, 0.5f, 0.5f);
  EXPECT_EQ(Pointer(), (Point{320, 240})) << "granted";

  engine_->StopSender();
  Send(7, E::MouseMoved, 0.25f, 0.25f);
  EXPECT_EQ(Pointer(), (Point{320, 240})) << "not sending";
  EXPECT_EQ(fakes_.machine->eventPostingRequests.load(), 1);
}

TEST_F(PointerInputTest, HeldLeftButtonIsReleasedOnceWhenTheSenderStops) {
  Send(1, E::LeftMouseDown, 0.3125f, 0.3125f);  // (200, 150), inside the window
  // The press has to be in the window's record before the stop, so that the release that follows
  // clearly belongs to it.
  ASSERT_TRUE(window_->WaitForEvents(1, 20s));
  engine_->StopSender();
  // The second stop must find no button held and post nothing more.
  engine_->StopSender();
  // A marker click after the stops: everything the stops posted arrives before it.
  ASSERT_TRUE(Platform::PostMouseEvent(Platform::MouseEventType::RightMouseDown, {250, 200},
                                       Platform::MouseButton::Right, 1));
  ASSERT_TRUE(Platform::PostMouseEvent(Platform::MouseEventType::RightMouseUp, {250, 200},
                                       Platform::MouseButton::Right, 1));
  ASSERT_TRUE(window_->WaitForEvents(4, 20s));
  // X numbers the left button 1 and the right one 3. The exact list also proves the release lands
  // where the press did.
  EXPECT_EQ(ButtonEvents(), (std::vector<std::string>{"press 1 200 150", "release 1 200 150", "press 3 250 200",
                                                      "release 3 250 200"}));
}

// However the peer's input ends, nothing it pressed stays down on this
// machine: the X server's own button state says so after each way. The grant
// is the user's own, in the user defaults, withdrawn as the About window
// withdraws it.
TEST_F(PointerInputTest, ButtonsThePeerHoldsAreLetGoHoweverItsInputEnds) {
  // Each way below builds its own engine; the fixture's is already sharing this display and has to
  // go first.
  engine_.reset();
  Platform::ManualClock clock;
  Platform::ScopedClockOverride clockOverride(clock);
  struct Share {
    EngineFakes fakes;
    RecordingSender sender;  // outlives the engine, which sends as it ends
    std::optional<ShareScreenManager> engine;
  };
  // Each way gets a share with both buttons held and ends the peer's input. The last one empties
  // the optional, so nothing after the call may use the engine without checking it.
  const struct {
    const char* name;
    std::function<void(Share&)> end;
  } ways[] = {
      {"the user stops the share", [](Share& share) { share.engine->StopSender(); }},
      {"the user withdraws the pointer grant; the share runs on",
       [](Share& share) {
         Platform::SetAccessGranted(Platform::AccessRight::EventPosting, false);
         EXPECT_TRUE(share.engine->IsSending());
       }},
      {"the grant withdrawn, then the share stopped",
       [](Share& share) {
         Platform::SetAccessGranted(Platform::AccessRight::EventPosting, false);
         share.engine->StopSender();
       }},
      {"the viewer stops its share",
       [](Share& share) {
         EXPECT_TRUE(share.engine->HandleNetworkPacket(Network::kControlCommandPacketType,
                                                       CommandPayload(ShareScreenCommandType::RequestStopServer, 0,
                                                                      0, 0, 0),
                                                       false, kViewer));
         EXPECT_FALSE(share.engine->IsSending());
       }},
      {"the viewer is lost (no Pong)",
       [&clock](Share& share) {
         clock.Advance(1s);  // idle for the heartbeat's period
         share.fakes.timers->Fire(1.0);  // a Ping
         clock.Advance(5s);  // unanswered for its time-out
         share.fakes.timers->Fire(1.0);
         EXPECT_FALSE(share.engine->IsSending());
       }},
      {"the application quits", [](Share& share) { share.engine.reset(); }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    // Granted anew in each round, because two of the ways withdraw it and the next share could
    // press nothing without it.
    Testing::GrantDisplayAccess(true, true);
    Share share;
    ShareScreenEnvironment environment = share.fakes.Environment(false);
    environment.postEventAccess = nullptr;  // the grant as the program reads it
    share.engine.emplace(std::move(environment));
    share.sender.Install(*share.engine);
    share.engine->SetSessionPeer(kViewer);
    ShareScreenConfig mirror;
    mirror.virtualDisplay = false;
    ASSERT_TRUE(share.engine->StartSender(mirror));
    ShareScreenPointerInput input;
    input.clickCount = 1;
    input.x = input.y = 0.3125f;
    // The second event needs the higher sequence, or it would be dropped as a repeat. Starting at
    // 1 again in every round works because a new engine takes any first sequence.
    for (auto [sequence, event] : {std::pair{1u, E::LeftMouseDown}, std::pair{2u, E::RightMouseDown}}) {
      input.sequence = sequence;
      input.event = event;
      EXPECT_TRUE(share.engine->HandleNetworkPacket(Network::kPointerInputPacketType,
                                                    MakeShareScreenPointerInputPayload(input), false, kViewer));
    }
    // This must hold before going on: had the presses never arrived, the check for no pressed
    // buttons would pass without proving anything.
    ASSERT_TRUE(Testing::WaitFor([] { return Testing::PressedMouseButtons() == std::vector<int>{1, 3}; }, 20s))
        << "the peer holds the left and right buttons";

    way.end(share);
    // A failure here doesn't end the test, so the remaining ways are still tried.
    EXPECT_TRUE(Testing::WaitFor([] { return Testing::PressedMouseButtons().empty(); }, 5s))
        << "still down: " << ::testing::PrintToString(Testing::PressedMouseButtons());

    // Whatever a failure left down goes before the next way.
    share.engine.reset();
    // The engine is gone, so these releases go straight to the platform. A button still down would
    // let the next round's wait for buttons 1 and 3 succeed before its own presses arrived.
    Platform::PostMouseEvent(Platform::MouseEventType::LeftMouseUp, {5, 5}, Platform::MouseButton::Left, 1);
    Platform::PostMouseEvent(Platform::MouseEventType::RightMouseUp, {5, 5}, Platform::MouseButton::Right, 1);
  }
}

}  // namespace
}  // namespace ZolmarenScreen::ShareScreen

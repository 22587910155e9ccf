// ZM_TSAN: the decode worker hands frames on while the user answers.
// A peer's screen is shown here only after the local user allows it: the
// receiver takes the stream while the question is open but shows nothing; a
// yes shows the window and is remembered for that peer until 10 minutes after
// its last share here ends, a no or no answer refuses the start and keeps the
// peer from asking again for 30 seconds. The
// window lets the user end the share at any time.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "tests/sharescreen/ShareScreenEngineTestWorld.h"
#include "tests/support/RenderTestSupport.h"

namespace ZolmarenScreen::ShareScreen {
namespace {

using namespace std::chrono_literals;
using Platform::ConsentAnswer;
using ReceiverTesting::EngineUnderTest;
using ReceiverTesting::Types;
using Type = ShareScreenCommandType;

// A peer on a connection of its own, as the share layer names it: the
// connection's identity and its host.
ShareScreenPeer PeerAt(const std::string& host, uint16_t port) {
  return {"[" + host + "]:" + std::to_string(port), {}, host};
}

// What discovery lists: one machine, found at two link-local addresses, with
// its label as the menu shows it.
std::vector<ShareScreenKnownDevice> PadAtTwoAddresses() {
  return {{"\u2068Pad\u2069", {"fe80::1%veth1", "fe80::2%veth2"}}};
}

class ConsentTest : public ::testing::Test {
 protected:
  void SetUp() override { viewer.world.holdViewConsent = true; }

  // A Start Client from the peer (no request id: the peer began it).
  void StartClientFromPeer() { viewer.StartClient(1920, 1080, 0, 0); }
  size_t Shows() {
    std::lock_guard lock(viewer.world.window->mutex);
    return size_t(viewer.world.window->shows);
  }
  size_t Questions() {
    std::lock_guard lock(viewer.world.consentMutex);
    return viewer.world.viewQuestions.size();
  }

  Platform::ManualClock clock;
  Platform::ScopedClockOverride clockOverride{clock};
  Testing::LogCapture log;
  EngineUnderTest viewer{clock};
};

TEST_F(ConsentTest, APeersScreenShowsOnlyAfterTheUserAllowsIt) {
  StartClientFromPeer();
  ASSERT_TRUE(viewer.manager->IsReceiving());
  EXPECT_EQ(Questions(), 1u);
  EXPECT_EQ(Shows(), 0u) << "no window before the answer";
  // The stream is taken meanwhile, and the sender's heartbeat answered, but
  // nothing is shown.
  viewer.Frame(ShareScreenCodec::H264, 1920, 1080, true);
  viewer.world.h264Decoder->DeliverOutputs();
  EXPECT_EQ(viewer.world.window->FrameCount(), 0u);
  viewer.TakeCommands();
  viewer.Command(Type::Ping, 0, 0, 0, 0);
  EXPECT_EQ(Types(viewer.TakeCommands()), std::vector<Type>{Type::Pong});

  ASSERT_TRUE(viewer.world.AnswerView(ConsentAnswer::Allow));
  EXPECT_EQ(Shows(), 1u);
  viewer.Frame(ShareScreenCodec::H264, 1920, 1080, false);
  viewer.world.h264Decoder->DeliverOutputs();
  EXPECT_EQ(viewer.world.window->FrameCount(), 1u);

  // Remembered for this peer: the next share shows at once.
  viewer.manager->StopReceiver();
  StartClientFromPeer();
  EXPECT_EQ(Questions(), 1u);
  EXPECT_EQ(Shows(), 2u);
}

TEST_F(ConsentTest, AStartThisMachineAskedForIsNotQuestioned) {
  ShareScreenConfig config;
  ASSERT_TRUE(viewer.manager->RequestRemoteSenderStart(config, 0));
  viewer.TakeSent();
  viewer.StartClient(1920, 1080, 0, 1);
  EXPECT_TRUE(viewer.manager->IsReceiving());
  EXPECT_EQ(Questions(), 0u);
  EXPECT_EQ(Shows(), 1u);
}

// A Deny, or a question nobody answered, refuses the start as a Start Client
// that cannot be served is refused; the same peer is then refused without a
// question for 30 seconds, logged once.
TEST_F(ConsentTest, ARefusalEndsTheStartAndKeepsThePeerFromAskingAgainAtOnce) {
  for (ConsentAnswer answer : {ConsentAnswer::Deny, ConsentAnswer::TimedOut}) {
    SCOPED_TRACE(Platform::ConsentAnswerName(answer));
    Testing::LogCapture lines;
    EngineUnderTest fresh{clock};
    fresh.world.holdViewConsent = true;
    fresh.StartClient(1920, 1080, 0, 0);
    fresh.TakeCommands();
    ASSERT_TRUE(fresh.world.AnswerView(answer));
    EXPECT_EQ(Types(fresh.TakeCommands()), std::vector<Type>{Type::RequestStopServer});
    EXPECT_FALSE(fresh.manager->IsReceiving());
    EXPECT_EQ(fresh.ServiceStates(), (std::vector<bool>{true, false}));
    EXPECT_EQ(fresh.world.window->shows, 0);

    for (int again = 0; again < 3; ++again) {
      fresh.StartClient(1920, 1080, 0, 0);
      EXPECT_FALSE(fresh.manager->IsReceiving());
      EXPECT_EQ(Types(fresh.TakeCommands()), std::vector<Type>{Type::RequestStopServer});
    }
    EXPECT_EQ(fresh.world.viewQuestions.size(), 1u);
    EXPECT_EQ(lines.Count("StartClient refused without asking reason=recently-refused"), 1u);
    // Refused quietly: the owner lets the connection go, the user is not told again.
    EXPECT_EQ(fresh.TakeStartFailures(), (std::vector<EngineUnderTest::StartFailure>(
                                             3, {ShareStartFailure::Refused, false})));

    clock.Advance(30s);
    fresh.StartClient(1920, 1080, 0, 0);
    EXPECT_TRUE(fresh.manager->IsReceiving());
    EXPECT_EQ(fresh.world.viewQuestions.size(), 2u);
  }
}

TEST_F(ConsentTest, AReceiverStoppedBeforeTheAnswerWithdrawsTheQuestion) {
  StartClientFromPeer();
  viewer.Command(Type::StopClient, 0, 0, 0, 0);
  EXPECT_FALSE(viewer.manager->IsReceiving());
  EXPECT_EQ(viewer.world.viewWithdrawals.load(), 1);
  // The answer that still arrives changes nothing and is not remembered.
  viewer.TakeCommands();
  ASSERT_TRUE(viewer.world.AnswerView(ConsentAnswer::Deny));
  EXPECT_TRUE(viewer.TakeCommands().empty());
  EXPECT_EQ(Shows(), 0u);
  StartClientFromPeer();
  EXPECT_EQ(Questions(), 2u);
}

// Escape or the window's close button ends the share as the Stop item does:
// the peer is asked to stop sending and this side stops receiving.
TEST_F(ConsentTest, TheUserEndsTheShareFromTheWindow) {
  viewer.world.holdViewConsent = false;
  StartClientFromPeer();
  ASSERT_TRUE(viewer.manager->IsReceiving());
  viewer.TakeCommands();
  viewer.world.window->RequestClose();
  // After the window's own event, on the main queue.
  EXPECT_TRUE(viewer.manager->IsReceiving());
  viewer.world.queue->RunPosted();
  EXPECT_FALSE(viewer.manager->IsReceiving());
  EXPECT_EQ(Types(viewer.TakeCommands()), std::vector<Type>{Type::RequestStopServer});
  EXPECT_EQ(viewer.world.window->closes, 1);
}

// Each question names the asking peer as the menu names its device, from
// whichever of the device's addresses it asks; a host that is no listed
// device's is named by its address alone, without port or zone.
TEST_F(ConsentTest, BothQuestionsNameThePeerAsTheMenuDoes) {
  const struct {
    const char* name;
    ShareScreenPeer from;
    std::string named;
  } cases[] = {
      {"the device's first address", PeerAt("fe80::1%veth1", 33666), "\u2068Pad\u2069"},
      {"the device's second address", PeerAt("fe80::2%veth2", 40001), "\u2068Pad\u2069"},
      {"a host no device has", PeerAt("fe80::e86c:cdff:fed6:fc5e%veth1", 33666),
       "\u2068fe80::e86c:cdff:fed6:fc5e\u2069"},
      {"the device's address on another link", PeerAt("fe80::1%veth9", 33666), "\u2068fe80::1\u2069"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineUnderTest fresh{clock};
    fresh.manager->SetKnownDevices(PadAtTwoAddresses());
    fresh.from = c.from;
    // Asked to mirror this screen (nobody there to answer: nothing is remembered).
    fresh.world.screenAnswer = ConsentAnswer::Unavailable;
    fresh.Command(Type::RequestStartServer, 1920, 1080, kShareScreenCommandFlagTcpMedia, 7);
    // Asked to show the peer's screen here.
    fresh.world.holdViewConsent = true;
    fresh.StartClient(1920, 1080, 0, 0);
    EXPECT_EQ(fresh.world.screenQuestions, std::vector<std::string>{c.named});
    EXPECT_EQ(fresh.world.viewQuestions, std::vector<std::string>{c.named});
  }
}

// A Deny keeps the whole device it came from quiet, whichever address it asks
// from next and for either question; a host of another device is asked. An
// Allow holds for the address it was given to only.
TEST_F(ConsentTest, ADenyQuietsTheDeviceAndAnAllowOnlyItsAddress) {
  const ShareScreenPeer first = PeerAt("fe80::1%veth1", 33666);
  const ShareScreenPeer second = PeerAt("fe80::2%veth2", 33667);
  const ShareScreenPeer stranger = PeerAt("fe80::9%veth1", 33668);
  {
    SCOPED_TRACE("deny");
    EngineUnderTest e{clock};
    e.manager->SetKnownDevices(PadAtTwoAddresses());
    e.world.holdViewConsent = true;
    e.from = first;
    e.StartClient(1920, 1080, 0, 0);
    ASSERT_TRUE(e.world.AnswerView(ConsentAnswer::Deny));
    e.TakeCommands();

    e.from = second;
    e.StartClient(1920, 1080, 0, 0);
    EXPECT_FALSE(e.manager->IsReceiving());
    EXPECT_EQ(e.world.viewQuestions.size(), 1u);
    e.Command(Type::RequestStartServer, 1920, 1080, kShareScreenCommandFlagTcpMedia, 9);
    EXPECT_TRUE(e.world.screenQuestions.empty());
    EXPECT_EQ(Types(e.TakeCommands()), (std::vector<Type>{Type::RequestStopServer, Type::RequestStartRejected}));

    e.from = stranger;
    e.StartClient(1920, 1080, 0, 0);
    EXPECT_TRUE(e.manager->IsReceiving());
    EXPECT_EQ(e.world.viewQuestions.size(), 2u);
    ASSERT_TRUE(e.world.AnswerView(ConsentAnswer::Allow));
    e.manager->StopReceiver();

    clock.Advance(30s);
    e.from = second;
    e.StartClient(1920, 1080, 0, 0);
    EXPECT_EQ(e.world.viewQuestions.size(), 3u) << "asked again once the quiet is over";
  }
  {
    SCOPED_TRACE("allow");
    EngineUnderTest e{clock};
    e.manager->SetKnownDevices(PadAtTwoAddresses());
    e.world.holdViewConsent = true;
    e.from = first;
    e.StartClient(1920, 1080, 0, 0);
    ASSERT_TRUE(e.world.AnswerView(ConsentAnswer::Allow));
    e.manager->StopReceiver();
    e.StartClient(1920, 1080, 0, 0);
    EXPECT_EQ(e.world.viewQuestions.size(), 1u);
    EXPECT_EQ(e.world.window->shows, 2);
    e.manager->StopReceiver();

    e.from = second;
    e.StartClient(1920, 1080, 0, 0);
    EXPECT_EQ(e.world.viewQuestions.size(), 2u);
    EXPECT_EQ(e.world.window->shows, 2);
  }
}

// An Allow covers the peer's shares until 10 minutes after its last share
// here ends: a share that runs for hours, its restart and the peer's
// reconnect within those minutes are not asked about; then the address,
// which may have passed to another machine, is asked about again.
TEST_F(ConsentTest, AnAllowLastsUntilTenMinutesAfterThePeersLastShareEnds) {
  viewer.from = PeerAt("fe80::1%veth1", 33666);
  StartClientFromPeer();
  ASSERT_TRUE(viewer.world.AnswerView(ConsentAnswer::Allow));
  clock.Advance(3h);
  StartClientFromPeer();  // the running share restarts
  EXPECT_EQ(Questions(), 1u) << "a restart after hours";
  viewer.manager->StopReceiver();

  clock.Advance(9min + 59s);
  viewer.from = PeerAt("fe80::1%veth1", 40002);  // the peer reconnects
  StartClientFromPeer();
  EXPECT_EQ(Questions(), 1u) << "a reconnect within 10 minutes";
  EXPECT_TRUE(viewer.manager->IsReceiving());
  viewer.manager->StopReceiver();

  clock.Advance(10min);
  const size_t shown = Shows();
  StartClientFromPeer();
  EXPECT_EQ(Questions(), 2u) << "forgotten 10 minutes after the last share ended";
  EXPECT_EQ(Shows(), shown) << "the new question holds the window back";
}

}  // namespace
}  // namespace ZolmarenScreen::ShareScreen

// ZM_TSAN: a start's thread races stops, newer starts and the manager's end.
// Starts that return at once: the connect and the engine's negotiation begin
// run on the manager's start thread, the result comes on the main queue, and
// a stop, a newer start or the manager's end supersedes a start under way.

#include <gtest/gtest.h>

#include <fcntl.h>

#include "tests/share/ShareManagerTestSupport.h"

namespace ZolmarenScreen::Share::Testing {
namespace {

using ZolmarenScreen::Testing::LogCapture;

// Runs what the manager posts until `done` holds.
bool RunPostedUntil(ManagedShare& share, const std::function<bool()>& done) {
  return Eventually([&] {
    share.RunPosted();
    return done();
  });
}

TEST(ShareManagerAsyncStart, TheCallReturnsAtOnceAndTheResultComesOnTheMainQueue) {
  struct Case {
    const char* name;
    bool mirror;
    bool beginResult;
    std::string expected;
  };
  const Case cases[] = {
      {"extend begins", false, true, "start:started"},
      {"mirror begins", true, true, "start:started"},
      {"the engine refuses", false, false, "start:failed:none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManagedShare sender, peer;
    ASSERT_TRUE(sender.Start());
    ASSERT_TRUE(peer.Start());
    Gate gate;
    sender.engine->SetBeginHook([&] { gate.Enter(); });
    sender.engine->beginResult = c.beginResult;
    StartResults results;
    const NetworkEndpoint target{"::1", peer.manager->LocalTcpPort(), 0, ""};
    if (c.mirror) {
      sender.manager->BeginMirrorScreenTo(target, 0, ShareScreen::ShareScreenConfig{}, results.For("start"));
    } else {
      sender.manager->BeginShareScreenTo(target, 0, ShareScreen::ShareScreenConfig{}, results.For("start"));
    }
    // The call returned while the engine's begin is held on the start thread.
    ASSERT_TRUE(gate.WaitEntered(1));
    EXPECT_EQ(sender.RunPosted(), 0u);
    EXPECT_TRUE(results.List().empty());
    gate.Open();
    ASSERT_TRUE(RunPostedUntil(sender, [&] { return !results.List().empty(); }));
    EXPECT_EQ(results.List(), std::vector<std::string>{c.expected});
    if (c.beginResult) {
      EXPECT_EQ(sender.engine->SessionPeer(), "[::1]:" + std::to_string(peer.manager->LocalTcpPort()));
      EXPECT_TRUE(Eventually([&] { return peer.engine->HandledCount(Network::kVideoNegotiationPacketType) == 1; }));
    } else {
      EXPECT_EQ(sender.engine->SessionPeer(), "");
    }
  }
}

TEST(ShareManagerAsyncStart, AStopDuringTheConnectEndsItAtOnce) {
  LogCapture log;
  SilentListener silent;
  ManagedShare sender;
  ASSERT_TRUE(sender.Start());
  StartResults results;
  sender.manager->BeginShareScreenTo(silent.Endpoint(), 0, ShareScreen::ShareScreenConfig{}, results.For("start"));
  std::this_thread::sleep_for(200ms);  // most likely in the connect by now; either way it must end
  const auto stopping = std::chrono::steady_clock::now();
  sender.manager->StopShareScreen();
  // The stop does not wait for the connect (a bound well under its 5 s time-out,
  // far above a stop's own work).
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 3s);
  ASSERT_TRUE(Eventually([&] { return log.Has("sender start superseded before or during its connect"); }, 30s));
  // Cancelled, not timed out: a connect that timed out would have reported its error.
  EXPECT_EQ(sender.listener->Count("error:"), 0u);
  EXPECT_EQ(sender.listener->Count("ready:"), 0u);
  EXPECT_EQ(sender.RunPosted(), 0u);
  EXPECT_TRUE(results.List().empty());
  EXPECT_EQ(sender.engine->CallCount("BeginExtend"), 0u);
  EXPECT_FALSE(sender.engine->SendControl(Network::kVideoNegotiationPacketType, {1}));
}

TEST(ShareManagerAsyncStart, AStopDuringTheNegotiationBeginStopsWhatItBeganOnceItReturns) {
  LogCapture log;
  ManagedShare sender, peer;
  ASSERT_TRUE(sender.Start());
  ASSERT_TRUE(peer.Start());
  Gate gate;
  // The begin is held, then starts the sender (as the engine's start without
  // negotiation does) although the stop came meanwhile.
  sender.engine->SetBeginHook([&] {
    gate.Enter();
    sender.engine->sending = true;
  });
  StartResults results;
  sender.manager->BeginShareScreenTo({"::1", peer.manager->LocalTcpPort(), 0, ""}, 0, ShareScreen::ShareScreenConfig{},
                                     results.For("start"));
  ASSERT_TRUE(gate.WaitEntered(1));
  ASSERT_TRUE(Eventually([&] { return peer.listener->Count("ready:") == 1; }));
  const auto stopping = std::chrono::steady_clock::now();
  sender.manager->StopShareScreen();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 3s);
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return log.Has("sender start superseded during the negotiation begin"); }));
  EXPECT_TRUE(Eventually([&] { return !sender.engine->sending; }));
  // The start's connection is closed; nothing is left to send on.
  EXPECT_TRUE(Eventually([&] { return peer.listener->Count("closed:") == 1; }));
  EXPECT_EQ(sender.engine->SessionPeer(), "");
  EXPECT_FALSE(sender.engine->SendControl(Network::kVideoNegotiationPacketType, {1}));
  EXPECT_FALSE(log.Has("asynchronous fallback"));
  EXPECT_EQ(sender.RunPosted(), 0u);
  EXPECT_TRUE(results.List().empty());
}

TEST(ShareManagerAsyncStart, ASupersededStartNeverReportsItsResult) {
  // Superseded while its begin is held, or after its result was posted but
  // before the main queue ran it.
  for (const bool alreadyPosted : {false, true}) {
    SCOPED_TRACE(alreadyPosted ? "result already posted" : "begin under way");
    ManagedShare sender, peer;
    ASSERT_TRUE(sender.Start());
    ASSERT_TRUE(peer.Start());
    const NetworkEndpoint target{"::1", peer.manager->LocalTcpPort(), 0, ""};
    Gate gate;
    std::atomic<int> begins{0};
    sender.engine->SetBeginHook([&] {
      if (++begins == 1 && !alreadyPosted) gate.Enter();
    });
    StartResults results;
    sender.manager->BeginShareScreenTo(target, 0, ShareScreen::ShareScreenConfig{}, results.For("first"));
    if (alreadyPosted) {
      ASSERT_TRUE(Eventually([&] {
        std::lock_guard lock(sender.postedMutex);
        return !sender.posted.empty();
      }));
    } else {
      ASSERT_TRUE(gate.WaitEntered(1));
    }
    sender.manager->BeginShareScreenTo(target, 0, ShareScreen::ShareScreenConfig{}, results.For("second"));
    gate.Open();
    ASSERT_TRUE(RunPostedUntil(sender, [&] { return !results.List().empty(); }));
    sender.RunPosted();
    EXPECT_EQ(results.List(), std::vector<std::string>{"second:started"});
    EXPECT_EQ(begins.load(), 2);
    // The second start's connection is the share's; the first one's, when
    // superseded in its begin, is closed, and its begin sent nothing on it.
    if (!alreadyPosted) {
      EXPECT_TRUE(Eventually([&] { return peer.listener->Count("closed:") == 1; }));
      EXPECT_TRUE(Eventually([&] { return peer.engine->HandledCount(Network::kVideoNegotiationPacketType) == 1; }));
      EXPECT_EQ(peer.listener->Count("peer-disconnected:"), 0u);
    }
    EXPECT_TRUE(sender.engine->SendControl(Network::kVideoNegotiationPacketType, SenderCapabilitiesPayload()));
  }
}

TEST(ShareManagerAsyncStart, TheManagersEndDuringAStartEndsCleanly) {
  // The manager goes while the start connects to a silent peer, or while its
  // begin is held: the destruction does not wait for the start, whose thread
  // ends by itself, gives no result and lets the machinery go.
  for (const bool inBegin : {false, true}) {
    SCOPED_TRACE(inBegin ? "during the begin" : "during the connect");
    SilentListener silent;
    ManagedShare peer;
    ASSERT_TRUE(peer.Start());
    auto sender = std::make_unique<ManagedShare>();
    ASSERT_TRUE(sender->Start());
    Gate gate;
    sender->engine->SetBeginHook([&] { gate.Enter(); });
    const auto destroyed = sender->engine->destroyed;
    StartResults results;
    const NetworkEndpoint target = inBegin ? NetworkEndpoint{"::1", peer.manager->LocalTcpPort(), 0, ""}
                                           : silent.Endpoint();
    sender->manager->BeginShareScreenTo(target, 0, ShareScreen::ShareScreenConfig{}, results.For("start"));
    if (inBegin) {
      ASSERT_TRUE(gate.WaitEntered(1));
    } else {
      std::this_thread::sleep_for(200ms);
    }
    const auto ending = std::chrono::steady_clock::now();
    sender->manager.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - ending, 3s);
    EXPECT_EQ(sender->RunPosted(), 0u);
    sender.reset();
    gate.Open();
    EXPECT_TRUE(Eventually([&] { return destroyed->load(); }, 30s));
    EXPECT_TRUE(results.List().empty());
    if (inBegin) {
      EXPECT_TRUE(Eventually([&] { return peer.listener->Count("closed:") == 1; }));
    }
  }
}

}  // namespace
}  // namespace ZolmarenScreen::Share::Testing

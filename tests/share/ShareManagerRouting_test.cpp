// ZM_TSAN: the routing runs on connection threads while the test thread reads.
// Which connection becomes a share's control connection, what reaches the
// engine and the listener, which cursor datagrams count as the peer's, and the
// order of the reports when connections close. A real share manager on
// loopback with a scripted engine; the peer is a plain connection.

#include <gtest/gtest.h>

#include "network/UdpPacketSocket.h"
#include "share/ShareManagerImpl.h"
#include "tests/share/ShareManagerTestSupport.h"

namespace ZolmarenScreen::Share::Testing {
namespace {

using ShareScreen::ShareScreenCommandType;
using ZolmarenScreen::Testing::LogCapture;

constexpr const char* kClaimLine = "claimed incoming control connection";
constexpr const char* kIgnoredLine = "from unassigned TCP connection";
constexpr const char* kBusyLine = "claim refused: another share holds this machine";

enum class Busy { None, Sending, Receiving, RemoteStartPending, OtherControlConnection };

struct ClaimCase {
  const char* name;
  uint32_t type;
  std::vector<uint8_t> payload;
  Busy busy;
  bool claims;
};

class ShareManagerRoutingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(share.Start());
    port = share.manager->LocalTcpPort();
    ASSERT_NE(port, 0);
  }

  // Sends and waits until the packet was either handed to the engine or dropped.
  void SendAndSettle(RawPeer& peer, uint32_t type, std::vector<uint8_t> payload) {
    const size_t handled = share.engine->HandledCount(type);
    const size_t ignored = log.Count(kIgnoredLine) + log.Count(kBusyLine);
    const size_t forwarded = share.listener->Count("packet:");
    ASSERT_TRUE(peer.Send(type, std::move(payload)));
    ASSERT_TRUE(Eventually([&] {
      return share.engine->HandledCount(type) > handled || log.Count(kIgnoredLine) + log.Count(kBusyLine) > ignored ||
             share.listener->Count("packet:") > forwarded;
    }));
  }
  // A Start Client that another share turned away: it hears the refusal
  // and its connection closes.
  void ExpectTurnedAwayAsBusy(RawPeer& peer) {
    ASSERT_TRUE(Eventually([&] { return !peer.connection->IsConnected(); })) << "its connection stays open";
    bool refused = false;
    for (const auto& payload : peer.ReceivedPayloads(Network::kControlCommandPacketType)) {
      ShareScreen::ShareScreenCommandHeader command;
      refused = refused || (ShareScreen::ParseShareScreenCommandPayload(payload, command) &&
                            command.command == ShareScreenCommandType::RequestStopServer);
    }
    EXPECT_TRUE(refused) << "no Request Stop Server";
  }

  LogCapture log;
  ManagedShare share;
  uint16_t port = 0;
};

TEST_F(ShareManagerRoutingTest, OnlyStreamStartsClaimAnIdleConnection) {
  const auto startClient = CommandPayload(ShareScreenCommandType::StartClient, 1280, 720, kShareScreenStartClientFlagsRtp, 0);
  const ClaimCase cases[] = {
      {"start client with media support", Network::kControlCommandPacketType, startClient, Busy::None, true},
      {"start client without media support", Network::kControlCommandPacketType,
       CommandPayload(ShareScreenCommandType::StartClient, 1280, 720, kShareScreenStartClientFlagsRtp & ~kShareScreenCommandFlagTcpMedia, 0), Busy::None, false},
      {"start client of no size", Network::kControlCommandPacketType,
       CommandPayload(ShareScreenCommandType::StartClient, 0, 720, kShareScreenStartClientFlagsRtp, 0), Busy::None, false},
      {"mirror request with an id", Network::kControlCommandPacketType,
       CommandPayload(ShareScreenCommandType::RequestStartServer, 1920, 1080, kShareScreenRequestStartServerFlags, 7), Busy::None, true},
      {"mirror request without an id", Network::kControlCommandPacketType,
       CommandPayload(ShareScreenCommandType::RequestStartServer, 1920, 1080, kShareScreenRequestStartServerFlags, 0), Busy::None, false},
      {"stop client", Network::kControlCommandPacketType,
       CommandPayload(ShareScreenCommandType::StopClient, 1280, 720, kShareScreenStartClientFlagsRtp, 0), Busy::None, false},
      {"sender's opening capabilities", Network::kVideoNegotiationPacketType, SenderCapabilitiesPayload(), Busy::None,
       true},
      {"viewer's capabilities", Network::kVideoNegotiationPacketType,
       SenderCapabilitiesPayload(ShareScreen::VideoCapabilityDirection::Decode), Busy::None, false},
      {"pointer input", Network::kPointerInputPacketType,
       ShareScreen::MakeShareScreenPointerInputPayload({1, ShareScreen::ShareScreenPointerEventType::MouseMoved, 0.5f,
                                                        0.5f, 1}),
       Busy::None, false},
      {"image frame", Network::kImageFramePacketType, {1, 2, 3}, Busy::None, false},
      {"start client while sending", Network::kControlCommandPacketType, startClient, Busy::Sending, false},
      {"start client while receiving", Network::kControlCommandPacketType, startClient, Busy::Receiving, false},
      {"start client while a mirror request waits", Network::kControlCommandPacketType, startClient,
       Busy::RemoteStartPending, false},
      {"start client while another control connection is up", Network::kControlCommandPacketType, startClient,
       Busy::OtherControlConnection, false},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    LogCapture caseLog;
    ManagedShare fresh;
    ASSERT_TRUE(fresh.Start());
    const uint16_t freshPort = fresh.manager->LocalTcpPort();
    RawPeer holder;
    if (item.busy == Busy::OtherControlConnection) {
      ASSERT_TRUE(holder.Connect("::1", freshPort));
      ASSERT_TRUE(holder.Send(Network::kControlCommandPacketType, startClient));
      ASSERT_TRUE(Eventually([&] { return fresh.engine->HandledCount(Network::kControlCommandPacketType) == 1; }));
    }
    fresh.engine->sending = item.busy == Busy::Sending;
    fresh.engine->receiving = item.busy == Busy::Receiving;
    fresh.engine->pending = item.busy == Busy::RemoteStartPending;
    const size_t handledBefore = fresh.engine->HandledCount(item.type);
    const size_t claimsBefore = caseLog.Count(kClaimLine);
    const size_t peersBefore = fresh.listener->Count("peer-connected:");

    RawPeer peer;
    ASSERT_TRUE(peer.Connect("::1", freshPort));
    ASSERT_TRUE(peer.Send(item.type, item.payload));
    ASSERT_TRUE(Eventually([&] {
      return fresh.engine->HandledCount(item.type) > handledBefore || caseLog.Has(kIgnoredLine) ||
             caseLog.Has(kBusyLine);
    }));
    EXPECT_EQ(fresh.engine->HandledCount(item.type) > handledBefore, item.claims);
    EXPECT_EQ(caseLog.Count(kClaimLine) > claimsBefore, item.claims);
    // What no share may take is ignored; a start that another share keeps
    // out is told so, and its connection closes.
    EXPECT_EQ(caseLog.Has(kIgnoredLine), !item.claims && item.busy == Busy::None);
    EXPECT_EQ(caseLog.Has(kBusyLine), item.busy != Busy::None);
    if (item.busy != Busy::None) ExpectTurnedAwayAsBusy(peer);
    EXPECT_EQ(fresh.listener->Count("peer-connected:") > peersBefore, item.claims);
  }
}

TEST_F(ShareManagerRoutingTest, ClaimedConnectionCarriesControlButNotMedia) {
  RawPeer peer;
  ASSERT_TRUE(peer.Connect("::1", port));
  SendAndSettle(peer, Network::kControlCommandPacketType,
                CommandPayload(ShareScreenCommandType::StartClient, 1280, 720, kShareScreenStartClientFlagsRtp, 0));
  ASSERT_TRUE(log.Has(kClaimLine));
  const auto connected = share.listener->Matching("peer-connected:");
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected[0].rfind("peer-connected:::1#", 0), 0u) << connected[0];

  // Control types now pass without claiming again; frames do not belong here.
  SendAndSettle(peer, Network::kControlCommandPacketType,
                CommandPayload(ShareScreenCommandType::Ping, 0, 0, 0, 0));
  EXPECT_EQ(share.engine->HandledCount(Network::kControlCommandPacketType), 2u);
  SendAndSettle(peer, Network::kImageFramePacketType, {1, 2, 3});
  EXPECT_EQ(share.engine->HandledCount(Network::kImageFramePacketType), 0u);
  EXPECT_EQ(log.Count(kIgnoredLine), 1u);
  EXPECT_EQ(log.Count(kClaimLine), 1u);
  EXPECT_EQ(share.listener->Count("peer-connected:"), 1u);
}

// A claimed control connection is the share layer's: a crowd of idle
// connections past the network manager's bound on unclaimed ones never
// pushes it out.
TEST_F(ShareManagerRoutingTest, AClaimedConnectionOutlastsACrowdOfUnclaimedOnes) {
  RawPeer peer;
  ASSERT_TRUE(peer.Connect("::1", port));
  SendAndSettle(peer, Network::kControlCommandPacketType,
                CommandPayload(ShareScreenCommandType::StartClient, 1280, 720, kShareScreenStartClientFlagsRtp, 0));
  ASSERT_TRUE(log.Has(kClaimLine));
  std::vector<std::unique_ptr<RawPeer>> crowd;
  for (int i = 0; i < 80; ++i) {
    crowd.push_back(std::make_unique<RawPeer>());
    ASSERT_TRUE(crowd.back()->Connect("::1", port));
  }
  // The oldest unclaimed ones are closed to make room.
  ASSERT_TRUE(Eventually([&] { return !crowd.front()->connection->IsConnected(); }));
  SendAndSettle(peer, Network::kControlCommandPacketType, CommandPayload(ShareScreenCommandType::Ping, 0, 0, 0, 0));
  EXPECT_EQ(share.engine->HandledCount(Network::kControlCommandPacketType), 2u);
}

TEST_F(ShareManagerRoutingTest, UnknownPacketTypesReachTheListenerFromAnyConnection) {
  RawPeer unclaimed;
  ASSERT_TRUE(unclaimed.Connect("::1", port));
  SendAndSettle(unclaimed, Network::FourCharCode("ABCD"), {9, 9});
  RawPeer control;
  ASSERT_TRUE(control.Connect("::1", port));
  SendAndSettle(control, Network::kControlCommandPacketType,
                CommandPayload(ShareScreenCommandType::StartClient, 1280, 720, kShareScreenStartClientFlagsRtp, 0));
  SendAndSettle(control, Network::FourCharCode("ABCD"), {});
  EXPECT_EQ(share.listener->Count("packet:" + std::to_string(Network::FourCharCode("ABCD"))), 2u);
  EXPECT_FALSE(log.Has(kIgnoredLine));
}

TEST_F(ShareManagerRoutingTest, AReleasedControlConnectionLetsAnotherPeerClaim) {
  const auto startClient = CommandPayload(ShareScreenCommandType::StartClient, 1280, 720, kShareScreenStartClientFlagsRtp, 0);
  RawPeer first;
  ASSERT_TRUE(first.Connect("::1", port));
  SendAndSettle(first, Network::kControlCommandPacketType, startClient);
  {
    RawPeer early;
    ASSERT_TRUE(early.Connect("::1", port));
    SendAndSettle(early, Network::kControlCommandPacketType, startClient);
    ExpectTurnedAwayAsBusy(early);
  }
  EXPECT_EQ(share.engine->HandledCount(Network::kControlCommandPacketType), 1u);

  // The engine became idle: the share lets go of the connection (it stays open).
  share.engine->ReportService(false);
  EXPECT_TRUE(first.connection->IsConnected());
  RawPeer second;
  ASSERT_TRUE(second.Connect("::1", port));
  SendAndSettle(second, Network::kControlCommandPacketType, startClient);
  EXPECT_EQ(share.engine->HandledCount(Network::kControlCommandPacketType), 2u);
  // Same address, another source port: a new peer (the one turned away never was one).
  EXPECT_EQ(share.listener->Count("peer-connected:"), 2u);
}

// The claimed connection's peer is the session's: what it sends over the
// session's media transport (its RTP data channel) counts as its own.
TEST_F(ShareManagerRoutingTest, ClaimingNamesTheSessionPeerToTheEngine) {
  RawPeer peer;
  ASSERT_TRUE(peer.Connect("::1", port));
  SendAndSettle(peer, Network::kControlCommandPacketType,
                CommandPayload(ShareScreenCommandType::RequestStartServer, 1280, 720, kShareScreenStartClientFlagsRtp, 7));
  // The peer's own port, as the connection's identity ends.
  const auto calls = share.engine->Calls();
  EXPECT_NE(std::find_if(calls.begin(), calls.end(),
                         [](const std::string& call) {
                           return call.rfind("SessionPeer:[::1]:", 0) == 0 && call.size() > 18;
                         }),
            calls.end());
}

// The engine's session peer is the claimed connection's while its share
// lasts: cleared when the share ends or its connection closes, so that
// nothing later is taken for that peer's.
TEST_F(ShareManagerRoutingTest, TheSessionPeerGoesWithItsShareOrConnection) {
  const auto startClient = CommandPayload(ShareScreenCommandType::StartClient, 1280, 720, kShareScreenStartClientFlagsRtp, 0);
  const struct {
    const char* name;
    std::function<void(RawPeer&)> end;
  } cases[] = {
      {"the share ends", [this](RawPeer&) { share.engine->ReportService(false); }},
      {"the connection closes", [](RawPeer& peer) { peer.connection->Close(); }},
      {"the start fails", [this](RawPeer&) { share.engine->ReportStartFailure(ShareStartFailure::NoCommonFormat); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer;
    ASSERT_TRUE(peer.Connect("::1", port));
    SendAndSettle(peer, Network::kControlCommandPacketType, startClient);
    ASSERT_EQ(share.engine->SessionPeer().rfind("[::1]:", 0), 0u);
    share.engine->ReportService(true);
    c.end(peer);
    EXPECT_TRUE(Eventually([&] { return share.engine->SessionPeer().empty(); }));
  }
}

// A start failure reported after the share already let its connection go
// names no peer: the one it had is not the failed session's.
TEST_F(ShareManagerRoutingTest, AStartFailureAfterTheShareLetGoNamesNoPeer) {
  RawPeer peer;
  ASSERT_TRUE(peer.Connect("::1", port));
  SendAndSettle(peer, Network::kControlCommandPacketType,
                CommandPayload(ShareScreenCommandType::StartClient, 1280, 720, kShareScreenStartClientFlagsRtp, 0));
  share.engine->ReportService(true);
  share.engine->ReportService(false);
  share.engine->ReportStartFailure(ShareStartFailure::NegotiationTimedOut);
  EXPECT_EQ(share.listener->Matching("start-failed:"),
            std::vector<std::string>{"start-failed:negotiation-timed-out:#0"});
}

// A session that ended before it ran leaves nothing claimed: another peer
// may start at once, and the listener hears why (unless the engine refused
// a repeat quietly).
TEST_F(ShareManagerRoutingTest, AStartFailureReleasesTheClaimAndReachesTheListener) {
  const auto startClient = CommandPayload(ShareScreenCommandType::StartClient, 1280, 720, kShareScreenStartClientFlagsRtp, 0);
  const struct {
    ShareStartFailure reason;
    bool tellUser;
  } cases[] = {{ShareStartFailure::Refused, false}, {ShareStartFailure::NoCommonFormat, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(ShareStartFailureName(c.reason));
    RawPeer first;
    ASSERT_TRUE(first.Connect("::1", port));
    SendAndSettle(first, Network::kControlCommandPacketType, startClient);
    const size_t handled = share.engine->HandledCount(Network::kControlCommandPacketType);
    {
      RawPeer early;
      ASSERT_TRUE(early.Connect("::1", port));
      SendAndSettle(early, Network::kControlCommandPacketType, startClient);
      ExpectTurnedAwayAsBusy(early);
    }
    EXPECT_EQ(share.engine->HandledCount(Network::kControlCommandPacketType), handled) << "the first holds the claim";

    const size_t told = share.listener->Count("start-failed:");
    share.engine->ReportStartFailure(c.reason, c.tellUser);
    const auto expected = std::string("start-failed:") + ShareStartFailureName(c.reason) + ":::1#";
    if (c.tellUser) {
      ASSERT_EQ(share.listener->Count("start-failed:"), told + 1);
      EXPECT_EQ(share.listener->Matching("start-failed:").back().rfind(expected, 0), 0u);
    } else {
      EXPECT_EQ(share.listener->Count("start-failed:"), told);
    }
    RawPeer second;
    ASSERT_TRUE(second.Connect("::1", port));
    SendAndSettle(second, Network::kControlCommandPacketType, startClient);
    EXPECT_EQ(share.engine->HandledCount(Network::kControlCommandPacketType), handled + 1) << "released";
    share.engine->ReportStartFailure(ShareStartFailure::Refused, false);
  }
}

TEST_F(ShareManagerRoutingTest, ClosingReportsPeerDisconnectedBeforeConnectionClosed) {
  RawPeer control;
  ASSERT_TRUE(control.Connect("::1", port));
  SendAndSettle(control, Network::kControlCommandPacketType,
                CommandPayload(ShareScreenCommandType::StartClient, 1280, 720, kShareScreenStartClientFlagsRtp, 0));
  share.engine->receiving = true;
  RawPeer other;
  ASSERT_TRUE(other.Connect("::1", port));
  ASSERT_TRUE(Eventually([&] { return share.listener->Count("ready:") == 2; }));

  other.connection->Close();
  ASSERT_TRUE(Eventually([&] { return share.listener->Count("closed:") == 1; }));
  EXPECT_EQ(share.listener->Count("peer-disconnected:"), 0u);
  EXPECT_TRUE(share.engine->receiving);

  control.connection->Close();
  ASSERT_TRUE(Eventually([&] { return share.listener->Count("closed:") == 2; }));
  std::vector<std::string> order;
  for (const auto& event : share.listener->Events()) {
    if (event.rfind("peer-disconnected:", 0) == 0 || event.rfind("closed:", 0) == 0) order.push_back(event);
  }
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[1].substr(0, order[1].find(':')), "peer-disconnected");
  EXPECT_EQ(order[2].substr(0, order[2].find(':')), "closed");
  EXPECT_EQ(order[1].substr(order[1].find(':')), order[2].substr(order[2].find(':')));
  // The engine was stopped on the way.
  EXPECT_FALSE(share.engine->receiving);
  EXPECT_EQ(share.engine->CallCount("StopReceiver"), 1u);
}

TEST_F(ShareManagerRoutingTest, RemoteStartStatesReachTheListenerOneToOne) {
  const struct {
    uint32_t engineState;
    MirrorScreenStartState reported;
  } cases[] = {
      {0, MirrorScreenStartState::Idle},      {1, MirrorScreenStartState::Pending},
      {2, MirrorScreenStartState::Accepted},  {3, MirrorScreenStartState::Started},
      {4, MirrorScreenStartState::Rejected},  {5, MirrorScreenStartState::StartFailed},
      {6, MirrorScreenStartState::TimedOut},  {7, MirrorScreenStartState::StartFailed},
      {9, MirrorScreenStartState::StartFailed},
  };
  for (const auto& item : cases) {
    share.engine->ReportRemoteStart(item.engineState);
    const auto events = share.listener->Matching("mirror-state:");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "mirror-state:" + std::to_string(uint32_t(item.reported)) + ":#0")
        << "engine state " << item.engineState;
  }
}

// The engine's word that the viewer shows the stream, and why a share ended,
// reach the listener as they come: the reason before the end's service state.
TEST_F(ShareManagerRoutingTest, TheEndsReasonAndTheViewersShowingReachTheListener) {
  share.engine->sending = true;
  share.engine->ReportService(true);
  share.engine->ReportShown();
  share.engine->ReportEnd(ShareEndReason::PeerStoppedViewing);
  const std::vector<std::string> expected = {"service:on", "shown", "ended:peer-stopped-viewing", "service:off"};
  std::vector<std::string> seen;
  for (const auto& event : share.listener->Events()) {
    if (event.rfind("service:", 0) == 0 || event == "shown" || event.rfind("ended:", 0) == 0) seen.push_back(event);
  }
  EXPECT_EQ(seen, expected);
}

// --- The cursor filter -----------------------------------------------------------------------------

TEST(ShareManagerCursorAddress, ParsesAddressesAndZones) {
  const uint32_t loopbackIndex = Network::MacNetworkUtility::InterfaceIndexForName("lo").value_or(0);
  ASSERT_NE(loopbackIndex, 0u);
  const struct {
    const char* name;
    NetworkEndpoint endpoint;
    bool ok;
    uint32_t scope;
  } cases[] = {
      {"plain", {"2001:db8::1", 1, 0, ""}, true, 0},
      {"plain keeps the endpoint's scope", {"fe80::1", 1, 7, ""}, true, 7},
      {"numeric zone", {"fe80::1%7", 1, 0, ""}, true, 7},
      {"named zone", {"fe80::1%lo", 1, 0, ""}, true, loopbackIndex},
      {"zone equal to the scope", {"fe80::1%lo", 1, loopbackIndex, ""}, true, loopbackIndex},
      {"zone other than the scope", {"fe80::1%lo", 1, loopbackIndex + 1, ""}, false, 0},
      {"empty zone", {"fe80::1%", 1, 0, ""}, false, 0},
      {"zone zero", {"fe80::1%0", 1, 0, "no-such-interface-0"}, false, 0},
      {"unknown interface", {"fe80::1%no-such-if", 1, 0, ""}, false, 0},
      {"not IPv6", {"192.0.2.1", 1, 0, ""}, false, 0},
      {"empty", {"", 1, 0, ""}, false, 0},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    uint8_t address[16];
    uint32_t scope = 99;
    EXPECT_EQ(Detail::ParseCursorPeerAddress(item.endpoint, address, scope), item.ok);
    if (item.ok) {
      EXPECT_EQ(scope, item.scope);
    }
  }
}

TEST_F(ShareManagerRoutingTest, CursorDatagramsCountOnlyFromThePeersAddress) {
  RawPeer control;
  ASSERT_TRUE(control.Connect("::1", port));
  SendAndSettle(control, Network::kControlCommandPacketType,
                CommandPayload(ShareScreenCommandType::StartClient, 1280, 720, kShareScreenStartClientFlagsRtp, 0));
  const uint16_t udpPort = share.manager->LocalUdpPort();
  ASSERT_NE(udpPort, 0);

  Network::UdpPacketSocket socket;
  ASSERT_TRUE(socket.Open(0));
  const auto sendAndSettle = [&](uint32_t type, const std::vector<uint8_t>& payload, const char* expectedLine) {
    const size_t handled = share.engine->HandledCount(Network::kCursorDataPacketType);
    const size_t lines = expectedLine ? log.Count(expectedLine) : 0;
    ASSERT_TRUE(socket.Send("::1", udpPort, type, payload, {}));
    if (expectedLine) {
      ASSERT_TRUE(Eventually([&] { return log.Count(expectedLine) > lines; }));
    } else {
      ASSERT_TRUE(Eventually([&] { return share.engine->HandledCount(Network::kCursorDataPacketType) > handled; }));
    }
  };
  // From the peer's address at any port: accepted.
  sendAndSettle(Network::kCursorDataPacketType, CursorStatePayload(1), nullptr);
  // Not cursor state: dropped and logged.
  sendAndSettle(Network::kCursorDataPacketType, {1, 2, 3}, "reason=invalid-payload");
  // Another type: dropped without a word; a cursor datagram after it proves it was read.
  const size_t linesBefore = log.Lines().size();
  ASSERT_TRUE(socket.Send("::1", udpPort, Network::kImageFramePacketType, CursorStatePayload(2), {}));
  sendAndSettle(Network::kCursorDataPacketType, CursorStatePayload(3), nullptr);
  EXPECT_EQ(log.Lines().size(), linesBefore);
  EXPECT_EQ(share.engine->HandledCount(Network::kCursorDataPacketType), 2u);
  EXPECT_EQ(share.engine->HandledCount(Network::kImageFramePacketType), 0u);

  // Without a share the same datagram belongs to nobody.
  share.engine->ReportService(false);
  sendAndSettle(Network::kCursorDataPacketType, CursorStatePayload(4), "reason=unassigned-endpoint");
  EXPECT_EQ(share.engine->HandledCount(Network::kCursorDataPacketType), 2u);
}

}  // namespace
}  // namespace ZolmarenScreen::Share::Testing

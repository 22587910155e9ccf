// ZM_TSAN: claims (connection threads) race their release and a host's quieting (the engine's timers).
// The claim a peer's negotiation puts on this machine's one share, with the
// real engine (on the fakes of its own tests) behind a real share manager on
// loopback; the peers are plain connections that speak the negotiation by
// hand. A peer that gives up, or that talks past the bound without getting
// anywhere, lets go of the claim, and another device is heard; a host that
// starts over and over is quieted.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "sharescreen/ShareScreenVideoCapabilities.h"
#include "tests/share/RealEngineShareTest.h"

namespace ZolmarenScreen::Share::Testing {
namespace {

using ShareScreen::VideoCapabilities;
using ShareScreen::VideoCapabilityDirection;
using ShareScreen::VideoNegotiationMessage;
using Msg = ShareScreen::VideoNegotiationMessageType;
using ZolmarenScreen::Testing::LogCapture;

constexpr const char* kBusyLine = "claim refused: another share holds this machine";

std::vector<uint8_t> Payload(const VideoNegotiationMessage& message) {
  return ShareScreen::BuildVideoNegotiationPayload(message);
}

class ShareNegotiationClaimTest : public RealEngineShareTest {
 protected:
  // The peer's message, and the wait until the engine answered it with `reply`.
  void SendAndAwait(RawPeer& peer, std::vector<uint8_t> payload, Msg reply) {
    const size_t before = ReceivedNegotiation(peer, reply);
    ASSERT_TRUE(peer.Send(Network::kVideoNegotiationPacketType, std::move(payload)));
    ASSERT_TRUE(Eventually([&] { return ReceivedNegotiation(peer, reply) > before; })) << "no answer";
  }
  // A whole negotiation of the peer's, its Start Client, and the wait until
  // this machine receives the stream.
  void NegotiateAndStart(RawPeer& peer, uint32_t requestId) {
    SendAndAwait(peer, OpeningPayload(requestId), Msg::VideoCapabilities);
    SendAndAwait(peer, Payload(OfferMessage(requestId)), Msg::VideoAccept);
    ASSERT_TRUE(peer.Send(Network::kControlCommandPacketType,
                          CommandPayload(ShareScreen::ShareScreenCommandType::StartClient, 1920, 1080,
                                         kShareScreenStartClientFlagsTcpMedia | kShareScreenCommandFlagNegotiated |
                                             kShareScreenCommandFlagH264,
                                         0)));
    ASSERT_TRUE(Eventually([&] { return manager->IsShareScreenReceiving(); }));
  }
  // Another device's claim (a Start Client, or a mirror request of id 7),
  // and the wait until the share manager turned it away as busy: it says so
  // and closes the connection. (Another device's opening negotiation is
  // turned away alike; on loopback every peer is one host, whose new
  // opening would take over from its own earlier one instead.)
  void SendAndAwaitBusy(RawPeer& peer, ShareScreen::ShareScreenCommandType claim) {
    const size_t before = log.Count(kBusyLine);
    const uint32_t requestId = claim == ShareScreen::ShareScreenCommandType::StartClient ? 0 : 7;
    ASSERT_TRUE(peer.Send(Network::kControlCommandPacketType,
                          CommandPayload(claim, 1920, 1080, kShareScreenStartClientFlagsTcpMedia, requestId)));
    ASSERT_TRUE(Eventually([&] { return log.Count(kBusyLine) > before; })) << "not turned away";
    ASSERT_TRUE(Eventually([&] { return !peer.connection->IsConnected(); })) << "its connection stays open";
    const auto aborts = ReceivedNegotiations(peer, Msg::VideoAbort);
    if (requestId == 0) {
      EXPECT_TRUE(aborts.empty()) << "an abort names a request";
      EXPECT_EQ(peer.Received(Network::kControlCommandPacketType), 1u) << "the refusal every sender reads";
    } else {
      ASSERT_EQ(aborts.size(), 1u);
      EXPECT_EQ(aborts[0].requestId, requestId);
      EXPECT_EQ(aborts[0].reason, "busy");
    }
  }
  void Seconds(int n) {
    for (int i = 0; i < n * 4; ++i) {
      clock.Advance(std::chrono::milliseconds(250));
      world.queue->Tick(0.25);
    }
  }

};

// A sender that gives up on its start says so, and this machine lets go at
// once: a retry a second later, on a new connection, is heard. Another
// device's claim meanwhile is told that this machine is busy.
TEST_F(ShareNegotiationClaimTest, ARetryASecondAfterTheSenderGaveUpIsHeard) {
  RawPeer first;
  ASSERT_TRUE(first.Connect("::1", port));
  SendAndAwait(first, OpeningPayload(100001), Msg::VideoCapabilities);
  for (const auto claim : {ShareScreen::ShareScreenCommandType::StartClient,
                           ShareScreen::ShareScreenCommandType::RequestStartServer}) {
    RawPeer other;
    ASSERT_TRUE(other.Connect("::1", port));
    SendAndAwaitBusy(other, claim);
  }

  // The sender's wait ran out before any offer: an abort of the whole request.
  VideoNegotiationMessage abort;
  abort.type = Msg::VideoAbort;
  abort.requestId = 100001;
  abort.reason = "negotiation_timed_out";
  ASSERT_TRUE(first.Send(Network::kVideoNegotiationPacketType, Payload(abort)));
  ASSERT_TRUE(Eventually([&] { return listener->Count("start-failed:peer-aborted") == 1; }));

  Seconds(1);
  RawPeer retry;
  ASSERT_TRUE(retry.Connect("::1", port));
  SendAndAwait(retry, OpeningPayload(100002), Msg::VideoCapabilities);
  SendAndAwait(retry, Payload(OfferMessage(100002)), Msg::VideoAccept);
}

// A sender that begins again on a new connection (its user's new start)
// while this machine still holds its earlier negotiation takes over from it
// at once, and is not told this machine is busy; the earlier one ends, as one
// without a stream. Doing so again and again is starting over: it is quieted.
TEST_F(ShareNegotiationClaimTest, ASenderThatBeginsAgainTakesOverFromItsEarlierNegotiation) {
  RawPeer first;
  ASSERT_TRUE(first.Connect("::1", port));
  SendAndAwait(first, OpeningPayload(100001), Msg::VideoCapabilities);
  RawPeer again;
  ASSERT_TRUE(again.Connect("::1", port));
  SendAndAwait(again, OpeningPayload(100002), Msg::VideoCapabilities);
  EXPECT_EQ(log.Count("host begins again on a new connection"), 1u);
  EXPECT_EQ(log.Count(kBusyLine), 0u);
  ASSERT_NO_FATAL_FAILURE(SendAndAwait(again, Payload(OfferMessage(100002)), Msg::VideoAccept));
  // The earlier negotiation is over: its offer moves nothing.
  ASSERT_TRUE(first.Send(Network::kVideoNegotiationPacketType, Payload(OfferMessage(100001))));
  Seconds(1);
  EXPECT_EQ(ReceivedNegotiation(first, Msg::VideoAccept), 0u);

  RawPeer third;
  ASSERT_TRUE(third.Connect("::1", port));
  const size_t before = log.Count("claim refused: host quieted");
  ASSERT_TRUE(third.Send(Network::kVideoNegotiationPacketType, OpeningPayload(100003)));
  ASSERT_TRUE(Eventually([&] { return log.Count("host quieted:") == 1; })) << "the second end in a row";
  ASSERT_TRUE(Eventually([&] { return log.Count("claim refused: host quieted") > before; }));
  EXPECT_TRUE(Eventually([&] { return !third.connection->IsConnected(); }));
  EXPECT_EQ(ReceivedNegotiation(third, Msg::VideoCapabilities), 0u);
}

// A peer that sends an offer every 8 s holds the claim no longer than the
// bound (20 s from its first message), whatever it sends; the other device's
// share starts then.
TEST_F(ShareNegotiationClaimTest, ARepeatingPeerLosesTheClaimAtTheBound) {
  RawPeer repeating;
  ASSERT_TRUE(repeating.Connect("::1", port));
  SendAndAwait(repeating, OpeningPayload(100001), Msg::VideoCapabilities);
  for (int second = 0; second < 20; ++second) {
    if (second % 8 == 0) SendAndAwait(repeating, Payload(OfferMessage(100001)), Msg::VideoAccept);
    if (second == 12) {
      RawPeer early;
      ASSERT_TRUE(early.Connect("::1", port));
      SendAndAwaitBusy(early, ShareScreen::ShareScreenCommandType::StartClient);
    }
    EXPECT_EQ(listener->Count("start-failed:"), 0u) << "at " << second << " s";
    Seconds(1);
  }
  ASSERT_TRUE(Eventually([&] { return ReceivedNegotiation(repeating, Msg::VideoAbort) == 1; }));
  EXPECT_EQ(listener->Count("start-failed:negotiation-timed-out"), 1u);

  RawPeer other;
  ASSERT_TRUE(other.Connect("::1", port));
  ASSERT_NO_FATAL_FAILURE(NegotiateAndStart(other, 200002));
  EXPECT_EQ(ReceivedNegotiation(repeating, Msg::VideoProbeReady), 0u);
  EXPECT_TRUE(Eventually([&] { return ReceivedNegotiation(other, Msg::VideoProbeReady) == 1; }));
}

// A host that starts over: every 8 s it opens a negotiation on its
// connection and says nothing more, and it connects again (from a new port)
// whenever this machine closes its connection.
class StartingOverHost {
 public:
  StartingOverHost(LogCapture& log, uint16_t port) : log_(log), port_(port) {}

  // Its opening at each 8th second, once this machine has taken it in.
  void Act(int second) {
    if (second % 8 != 0) return;
    const size_t closings = Closings();
    if (!peer_ || closings > closingsSeen_) {
      if (peer_) {
        ASSERT_TRUE(Eventually([&] { return !peer_->connection->IsConnected(); })) << "at " << second << " s";
      }
      peer_ = std::make_unique<RawPeer>();
      ASSERT_TRUE(peer_->Connect("::1", port_)) << "at " << second << " s";
      ++connections;
      closingsSeen_ = closings;
    }
    // Taken in: answered (a repeat on the claim it holds too; the engine's
    // deadlines run from before the answer), or turned away.
    const size_t answers = ReceivedNegotiation(*peer_, Msg::VideoCapabilities);
    const size_t turnedAway = TurnedAway();
    ASSERT_TRUE(peer_->Send(Network::kVideoNegotiationPacketType, OpeningPayload(100001)));
    ASSERT_TRUE(Eventually([&] {
      return ReceivedNegotiation(*peer_, Msg::VideoCapabilities) > answers || TurnedAway() > turnedAway;
    })) << "at " << second << " s";
  }
  size_t Claims() const { return Lines("claimed incoming control connection"); }
  // Whether its claim holds this machine now (claims and the share manager's releases).
  bool Holds() const { return Claims() > Lines("share ended before it ran reason="); }

  int connections = 0;

 private:
  // The share manager's lines about this host (on loopback) that contain `fragment`.
  size_t Lines(const std::string& fragment) const {
    size_t n = 0;
    for (const auto& line : log_.Lines()) {
      n += line.find(fragment) != std::string::npos && line.find("remote=::1:") != std::string::npos;
    }
    return n;
  }
  size_t Closings() const {
    return Lines("host quieted:") + Lines("claim refused: host quieted") + Lines("claim refused: another share");
  }
  size_t TurnedAway() const { return log_.Count(kBusyLine) + log_.Count("claim refused: host quieted"); }

  LogCapture& log_;
  uint16_t port_;
  std::unique_ptr<RawPeer> peer_;
  size_t closingsSeen_ = 0;
};

// Each of its negotiations is bounded, but the host claimed this machine again
// 6 s after each end (40 of the first 58 s). After two ends in a row it is
// quieted, for longer each time it goes on: over 5 minutes it holds this
// machine at most 5 times, 50 s in all.
TEST_F(ShareNegotiationClaimTest, AHostThatStartsOverIsQuietedForLongerEachTime) {
  StartingOverHost host(log, port);
  int heldSeconds = 0;
  for (int second = 0; second < 300; ++second) {
    host.Act(second);
    if (HasFatalFailure()) return;
    Seconds(1);
    heldSeconds += host.Holds();
  }
  EXPECT_LE(host.Claims(), 5u);
  EXPECT_LE(heldSeconds, 50);
  EXPECT_GT(host.connections, 1) << "its connection was never closed";
  EXPECT_EQ(log.Count("host quieted:"), host.Claims() - 1) << "every end after the first quiets it";
  EXPECT_EQ(listener->Count("start-failed:negotiation-timed-out"), host.Claims());
}

// A negotiation of the host's that gets its stream going forgets the end
// before it: the next end is the first in a row again and quiets nothing,
// the one after it does.
TEST_F(ShareNegotiationClaimTest, AStreamStartedForgetsTheHostsEarlierEnd) {
  RawPeer host;
  ASSERT_TRUE(host.Connect("::1", port));
  SendAndAwait(host, OpeningPayload(100001), Msg::VideoCapabilities);
  Seconds(11);
  ASSERT_EQ(listener->Count("start-failed:negotiation-timed-out"), 1u);

  ASSERT_NO_FATAL_FAILURE(NegotiateAndStart(host, 100002));
  manager->StopShareScreen();

  RawPeer next;
  ASSERT_TRUE(next.Connect("::1", port));
  SendAndAwait(next, OpeningPayload(100003), Msg::VideoCapabilities);
  Seconds(11);
  ASSERT_EQ(listener->Count("start-failed:negotiation-timed-out"), 2u);
  EXPECT_EQ(log.Count("host quieted:"), 0u);
  // The second end in a row since the stream does.
  SendAndAwait(next, OpeningPayload(100004), Msg::VideoCapabilities);
  Seconds(11);
  EXPECT_EQ(log.Count("host quieted:"), 1u);
  EXPECT_TRUE(Eventually([&] { return !next.connection->IsConnected(); }));
}

// A quieted host cannot claim this machine with a media handshake's Offer
// on a new connection either.
TEST_F(ShareNegotiationClaimTest, AQuietedHostsOfferClaimsNothing) {
  StartingOverHost host(log, port);
  for (int second = 0; second < 28; ++second) {
    host.Act(second);
    if (HasFatalFailure()) return;
    Seconds(1);
  }
  ASSERT_EQ(log.Count("host quieted:"), 1u);
  RawPeer again;
  ASSERT_TRUE(again.Connect("::1", port));
  ASSERT_TRUE(again.Send(Network::kMediaHandshakePacketType,
                         HandshakePayload(ShareScreen::ShareScreenMediaHandshakeType::Offer, 77)));
  ASSERT_TRUE(Eventually([&] { return !again.connection->IsConnected(); }));
  EXPECT_EQ(log.Count("claim refused: host quieted"), 1u);
  EXPECT_EQ(log.Count("handshake=Offer session=77"), 0u) << "the Offer claimed this machine";
}

// Another device (listed, on another address) begins its Extend 34 s after
// the host's first message, when the host would hold this machine again
// were it not quiet: its share starts.
TEST_F(ShareNegotiationClaimTest, AListedDevicesExtendStartsWhileTheHostIsQuiet) {
  ZolmarenScreen::Testing::VethPair veth;
  if (!veth.Available()) GTEST_SKIP() << "no network namespaces here";
  // This machine and the host in one namespace (the host on its loopback),
  // the other device across the link.
  ZolmarenScreen::Testing::ScopedNetns inside(veth.NamespaceA());
  ASSERT_TRUE(inside.Entered());
  ASSERT_TRUE(Listen());
  manager->SetKnownDevices({{"Other", {veth.LinkLocalB() + "%" + veth.InterfaceA()}}});
  RawPeer other;
  {
    ZolmarenScreen::Testing::ScopedNetns across(veth.NamespaceB());
    ASSERT_TRUE(across.Entered());
    ASSERT_TRUE(other.Connect(veth.LinkLocalA(), port, veth.InterfaceB()));
  }

  StartingOverHost host(log, port);
  for (int second = 0; second < 34; ++second) {
    host.Act(second);
    if (HasFatalFailure()) return;
    Seconds(1);
  }
  ASSERT_NO_FATAL_FAILURE(NegotiateAndStart(other, 200002));
  EXPECT_TRUE(Eventually([&] { return ReceivedNegotiation(other, Msg::VideoProbeReady) == 1; }));
  // The host, connecting again meanwhile, is still turned away.
  for (int second = 34; second < 50; ++second) {
    host.Act(second);
    if (HasFatalFailure()) return;
    Seconds(1);
  }
  EXPECT_EQ(host.Claims(), 2u);
  EXPECT_TRUE(manager->IsShareScreenReceiving());
}

// A host that ends its own negotiations, or takes a new address now and
// then, speaking from the calling thread's network namespace. Each quarter
// of a second it may act: with no claim open it connects (from its current
// address) and opens a negotiation; a claim it holds it closes itself just
// before this machine's 10 s deadline (`closesItself`), or, waiting for
// this machine to end it, starts over on a new connection when it does. A
// new address every `newAddressEvery` negotiations; turned away (quieted or
// busy), it tries again a second later.
class ClaimingHost {
 public:
  ClaimingHost(LogCapture& log, RecordingShareListener& listener, uint16_t port, bool closesItself,
               int newAddressEvery, std::vector<std::string> addresses)
      : log_(log),
        listener_(listener),
        port_(port),
        closesItself_(closesItself),
        newAddressEvery_(newAddressEvery),
        addresses_(std::move(addresses)) {}

  void Act(int quarter) {
    if (peer_ && ClaimEnded(quarter)) peer_.reset();
    if (peer_ || quarter < retryAt_) return;
    if (newAddressEvery_ > 0 && negotiations_ > 0 && negotiations_ % newAddressEvery_ == 0 && !addressTaken_) {
      address_ = (address_ + 1) % addresses_.size();
      addressTaken_ = true;
    }
    peer_ = std::make_unique<RawPeer>();
    ASSERT_TRUE(ConnectFrom(*peer_, addresses_[address_])) << "at " << quarter / 4.0 << " s";
    const size_t turnedAway = TurnedAway();
    ASSERT_TRUE(peer_->Send(Network::kVideoNegotiationPacketType, OpeningPayload(100001)));
    ASSERT_TRUE(Eventually([&] {
      return ReceivedNegotiation(*peer_, Msg::VideoCapabilities) > 0 || TurnedAway() > turnedAway;
    })) << "at " << quarter / 4.0 << " s";
    if (ReceivedNegotiation(*peer_, Msg::VideoCapabilities) == 0) {
      peer_.reset();
      retryAt_ = quarter + 4;
      return;
    }
    ++claims;
    ++negotiations_;
    addressTaken_ = false;
    claimedAt_ = quarter;
    endsSeen_ = Lines("share ended before it ran");
  }
  // Whether its claim holds this machine now.
  bool Holds() const { return peer_ != nullptr; }

  int claims = 0;

 private:
  bool ClaimEnded(int quarter) {
    if (closesItself_) {
      if (quarter - claimedAt_ < 38) return false;  // 9.5 s
      const size_t seen = listener_.Count("peer-disconnected:");
      peer_->connection->Close();
      EXPECT_TRUE(Eventually([&] { return listener_.Count("peer-disconnected:") > seen; }))
          << "its close went unnoticed";
      return true;
    }
    // This machine ends it on its main queue (the test's thread): once it
    // has, its abort is on the way.
    if (Lines("share ended before it ran") == endsSeen_) return false;
    EXPECT_TRUE(Eventually([&] {
      return ReceivedNegotiation(*peer_, Msg::VideoAbort) > 0 || !peer_->connection->IsConnected();
    })) << "this machine ended the claim without a word";
    return true;
  }
  bool ConnectFrom(RawPeer& peer, const std::string& source) {
    if (source == "::1") return peer.Connect("::1", port_);
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    inet_pton(AF_INET6, source.c_str(), &local.sin6_addr);
    sockaddr_in6 target{};
    target.sin6_family = AF_INET6;
    target.sin6_port = htons(port_);
    target.sin6_addr = in6addr_loopback;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
      if (fd >= 0) close(fd);
      return false;
    }
    return peer.connection->StartWithSocket(fd, "::1", port_, {});
  }
  size_t Lines(const std::string& fragment) const { return log_.Count(fragment); }
  size_t TurnedAway() const { return Lines(kBusyLine) + Lines("claim refused: host quieted"); }

  LogCapture& log_;
  RecordingShareListener& listener_;
  uint16_t port_;
  bool closesItself_;
  int newAddressEvery_;
  std::vector<std::string> addresses_;
  size_t address_ = 0;
  bool addressTaken_ = false;
  int negotiations_ = 0;
  int claimedAt_ = 0;
  size_t endsSeen_ = 0;
  int retryAt_ = 0;
  std::unique_ptr<RawPeer> peer_;
};

// A host that closes its own negotiation just before this machine's deadline
// and claims again at once, and one that takes a new address every two
// negotiations (in a namespace of the test's, whose loopback has 16 addresses
// for it): their ends count as any other, and all hosts discovery does not
// list are one. Over 5 minutes each holds this machine at most 5 times, and
// a listed device's Extend made while the host is quiet starts.
TEST_F(ShareNegotiationClaimTest, HostsThatCloseOrMoveAreQuietedAsAny) {
  const struct {
    const char* name;
    bool closesItself;
    int newAddressEvery;
  } cases[] = {
      {"closes its own negotiations", true, 0},
      {"takes a new address every two negotiations", false, 2},
      {"closes its own and moves", true, 2},
  };
  ZolmarenScreen::Testing::VethPair veth;
  if (!veth.Available()) GTEST_SKIP() << "no network namespaces here";
  std::vector<std::string> addresses;
  for (int n = 1; n <= 16; ++n) {
    addresses.push_back("fd00:5::" + std::to_string(n));
    ASSERT_EQ(ZolmarenScreen::Testing::RunCommand("ip -n " + veth.NamespaceA() + " -6 addr add " + addresses.back() +
                                                  "/128 dev lo nodad"),
              0);
  }
  ZolmarenScreen::Testing::ScopedNetns inside(veth.NamespaceA());
  ASSERT_TRUE(inside.Entered());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh machine for each host: nothing of the last one is remembered.
    manager.reset();
    SetUp();
    manager->SetKnownDevices({{"Other", {veth.LinkLocalB() + "%" + veth.InterfaceA()}}});
    ClaimingHost host(log, *listener, port, c.closesItself, c.newAddressEvery,
                      c.newAddressEvery ? addresses : std::vector<std::string>{"::1"});
    int heldQuarters = 0;
    for (int quarter = 0; quarter < 300 * 4; ++quarter) {
      host.Act(quarter);
      if (HasFatalFailure()) return;
      clock.Advance(std::chrono::milliseconds(250));
      world.queue->Tick(0.25);
      heldQuarters += host.Holds();
    }
    EXPECT_LE(host.claims, 5);
    EXPECT_LE(heldQuarters, 5 * 11 * 4) << "about 10 s a claim";
    ASSERT_FALSE(host.Holds()) << "the host is quiet after 5 minutes";

    RawPeer other;
    {
      ZolmarenScreen::Testing::ScopedNetns across(veth.NamespaceB());
      ASSERT_TRUE(across.Entered());
      ASSERT_TRUE(other.Connect(veth.LinkLocalA(), port, veth.InterfaceB()));
    }
    ASSERT_NO_FATAL_FAILURE(NegotiateAndStart(other, 200002));
    manager->StopShareScreen();
  }
}

}  // namespace
}  // namespace ZolmarenScreen::Share::Testing

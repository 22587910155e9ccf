// ZM_TSAN: a connection thread or the answer thread in a stalled send races the main thread's Stop and quit.
// A peer whose control connection is full (it stopped reading) while the
// engine answers it: a refused Start Client, or the user's Deny. What the
// engine says then waits for the peer, but the Stop and the quit on the main
// thread do not, and neither does the receiver's stop after the Deny. The
// real engine (on the fakes of its own tests) runs behind a real share
// manager on loopback; the peer is a plain socket with a small receive
// buffer that reads nothing.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>

#include "network/Packet.h"
#include "tests/share/RealEngineShareTest.h"

namespace ZolmarenScreen::Share::Testing {
namespace {

using Command = ShareScreen::ShareScreenCommandType;
using Msg = ShareScreen::VideoNegotiationMessageType;
using ZolmarenScreen::Testing::LogCapture;
using Network::Testing::RawSocket;
using Clock = std::chrono::steady_clock;

// The bound is for correctness: a send stalled on the peer lasts 10 s.
constexpr auto kPromptly = std::chrono::seconds(1);

// A peer that never reads: its receive buffer is small, so that what this
// machine sends soon stalls.
RawSocket ConnectNonReadingPeer(uint16_t port) {
  RawSocket peer(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (peer.Fd() < 0) return peer;
  int small = 4096;
  setsockopt(peer.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  int on = 1;
  setsockopt(peer.Fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_in6 target{};
  target.sin6_family = AF_INET6;
  target.sin6_port = htons(port);
  target.sin6_addr = in6addr_loopback;
  if (connect(peer.Fd(), reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) peer.Reset();
  return peer;
}

bool Send(const RawSocket& peer, uint32_t type, std::vector<uint8_t> payload) {
  return peer.SendAll(Network::RawPacket(type, std::move(payload)).Serialize());
}

class ShareStalledPeerTest : public RealEngineShareTest {
 protected:
  ShareScreen::ShareScreenEnvironment EngineEnvironment() override {
    auto engineEnvironment = world.Environment();
    engineEnvironment.runAnswerSend = nullptr;  // the engine's own answer thread, as in the application
    return engineEnvironment;
  }

  // The peer's negotiation and its Start Client: this machine receives.
  void NegotiateAndStart(const RawSocket& peer, uint32_t requestId) {
    const size_t answers = log.Count("message=VideoCapabilities result=Sent");
    ASSERT_TRUE(Send(peer, Network::kVideoNegotiationPacketType, OpeningPayload(requestId)));
    ASSERT_TRUE(Eventually([&] { return log.Count("message=VideoCapabilities result=Sent") > answers; }));
    const size_t accepts = log.Count("message=VideoAccept result=Sent");
    ASSERT_TRUE(Send(peer, Network::kVideoNegotiationPacketType,
                     ShareScreen::BuildVideoNegotiationPayload(OfferMessage(requestId))));
    ASSERT_TRUE(Eventually([&] { return log.Count("message=VideoAccept result=Sent") > accepts; }));
    ASSERT_TRUE(Send(peer, Network::kControlCommandPacketType,
                     CommandPayload(Command::StartClient, 1920, 1080,
                                    kShareScreenStartClientFlagsTcpMedia | kShareScreenCommandFlagNegotiated |
                                        kShareScreenCommandFlagH264,
                                    0)));
    ASSERT_TRUE(Eventually([&] { return manager->IsShareScreenReceiving(); }));
  }
  // The main thread's control sends (through the share manager's outbox)
  // until the connection to the peer is full: a probe of the peer's, which
  // the engine answers at once, is then left unanswered (its answer stalls).
  // True when it stalled.
  bool FillTheConnection(const RawSocket& peer, bool probeWithStartClient) {
    for (uint32_t probe = 900001; probe < 900041; ++probe) {
      for (int i = 0; i < 20000; ++i) manager->SetVideoInfoEnabled(i % 2 == 0);
      const std::string answered = probeWithStartClient
                                       ? "command=Request Stop Server result=Sent version=2 payloadBytes=32 requestId=" +
                                             std::to_string(probe) + " "
                                       : "command=Time Sync Response result=Sent version=4 payloadBytes=56 requestId=" +
                                             std::to_string(probe);
      const auto request =
          probeWithStartClient
              ? CommandPayload(Command::StartClient, 1920, 1080, kShareScreenStartClientFlagsTcpMedia, probe)
              : ShareScreen::MakeShareScreenCommandPayload(
                    ShareScreen::MakeShareScreenTimeSyncCommandHeader(Command::TimeSyncRequest, probe, 1, 0, 0));
      if (!Send(peer, Network::kControlCommandPacketType, request)) return false;
      if (!Eventually([&] { return log.Count(answered) > 0; }, std::chrono::milliseconds(300))) return true;
    }
    return false;
  }
  // Stop, then quit as the application does: each returns promptly.
  void StopAndQuitPromptly() {
    auto began = Clock::now();
    manager->StopShareScreen();
    EXPECT_LT(Clock::now() - began, kPromptly) << "Stop waited for the peer";
    began = Clock::now();
    manager->UninitializeNetwork();
    manager.reset();
    EXPECT_LT(Clock::now() - began, kPromptly) << "quit waited for the peer";
  }

};

// The engine is in its answer to the peer when the user stops and quits:
// a Start Client refused (a request this machine never made) while the
// peer's share holds this machine, or the Request Stop Server of the user's
// Deny, after which the receiver stops without waiting for the peer.
TEST_F(ShareStalledPeerTest, StopAndQuitDoNotWaitForAnAnswerStalledOnThePeer) {
  const struct {
    const char* name;
    bool deny;
  } cases[] = {
      {"a refused Start Client", false},
      {"the Request Stop Server of a Deny", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!manager) SetUp();
    world.holdViewConsent = c.deny;
    RawSocket peer = ConnectNonReadingPeer(port);
    ASSERT_GE(peer.Fd(), 0);
    ASSERT_NO_FATAL_FAILURE(NegotiateAndStart(peer, 100001));
    // A refused Start Client (a request this machine never made) is the
    // probe that stalls; after a Deny, the probe is a time sync request.
    ASSERT_TRUE(FillTheConnection(peer, !c.deny)) << "the peer's connection never filled";
    if (c.deny) {
      ASSERT_TRUE(world.AnswerView(Platform::ConsentAnswer::Deny));
      const auto began = Clock::now();
      ASSERT_TRUE(Eventually([&] { return !manager->IsShareScreenReceiving(); }, std::chrono::seconds(30)));
      EXPECT_LT(Clock::now() - began, kPromptly) << "the receiver's stop waited for its Request Stop Server";
    }
    StopAndQuitPromptly();
  }
}

}  // namespace
}  // namespace ZolmarenScreen::Share::Testing

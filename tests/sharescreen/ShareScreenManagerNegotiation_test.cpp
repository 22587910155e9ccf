// ZM_TSAN: decoded images arrive on several threads at once.
// The video negotiation session of the engine on fakes: both roles, driven by
// hand-made peer messages or by a second engine wired back to back.

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "network/Packet.h"
#include "network/TcpConnection.h"
#include "platform/Clock.h"
#include "platform/SystemLog.h"
#include "sharescreen/ShareScreenVideoCapabilities.h"
#include "tests/sharescreen/ShareScreenEngineTestWorld.h"
#include "tests/network/NetworkTestHelpers.h"
#include "tests/support/TestSupport.h"

namespace ZolmarenScreen::ShareScreen {
namespace {

using namespace std::chrono_literals;
using ReceiverTesting::EngineUnderTest;
using ReceiverTesting::Types;
using Msg = VideoNegotiationMessageType;
using Type = ShareScreenCommandType;

VideoFormatCapability Format(ShareScreenCodec codec, const char* profile, const char* chroma) {
  VideoFormatCapability f;
  f.capabilityId = std::string(codec == ShareScreenCodec::H264 ? "h264-" : "hevc-") + profile + "-" + chroma;
  f.codec = codec;
  f.profile = profile;
  f.chroma = chroma;
  f.maxWidth = 8192;
  f.maxHeight = 8192;
  f.maxFps = 60;
  f.maxPixelsPerSecond = 8192ull * 8192 * 60;
  return f;
}

VideoCapabilities Capabilities(VideoCapabilityDirection direction) {
  VideoCapabilities c;
  c.direction = direction;
  c.rtpTransport = true;
  c.formats = {Format(ShareScreenCodec::H265, "main444", "444"), Format(ShareScreenCodec::H265, "main", "420"),
               Format(ShareScreenCodec::H264, "high", "420")};
  return c;
}

std::vector<Msg> MessageTypes(const std::vector<VideoNegotiationMessage>& messages) {
  std::vector<Msg> out;
  for (const auto& m : messages) out.push_back(m.type);
  return out;
}

VideoNegotiationMessage Reply(Msg type, const VideoNegotiationMessage& to) {
  VideoNegotiationMessage m;
  m.type = type;
  m.requestId = to.requestId;
  m.streamEpoch = to.streamEpoch;
  m.negotiationId = to.negotiationId;
  return m;
}

class NegotiationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* e : {&sender, &viewer}) {
      e->world.encodeCapabilities = Capabilities(VideoCapabilityDirection::Encode);
      e->world.decodeCapabilities = Capabilities(VideoCapabilityDirection::Decode);
    }
  }

  // The sender's opening and the viewer's answer, by hand.
  VideoNegotiationMessage SenderCapabilities(uint32_t requestId,
                                             VideoNegotiationOperation operation = VideoNegotiationOperation::Extend) {
    VideoNegotiationMessage m;
    m.type = Msg::VideoCapabilities;
    m.requestId = requestId;
    m.capabilities = Capabilities(VideoCapabilityDirection::Encode);
    m.capabilities.requestId = requestId;
    m.capabilities.operation = operation;
    m.capabilities.pixelWidth = 1920;
    m.capabilities.pixelHeight = 1080;
    return m;
  }
  VideoNegotiationMessage ViewerCapabilities(uint32_t requestId) {
    VideoNegotiationMessage m = SenderCapabilities(requestId);
    m.capabilities.direction = VideoCapabilityDirection::Decode;
    return m;
  }

  // The sender engine opens an Extend and gets the viewer's decode formats:
  // returns its first offer.
  VideoNegotiationMessage SenderOffering() {
    ShareScreenConfig config;
    config.width = 1920;
    config.height = 1080;
    EXPECT_TRUE(sender.manager->BeginExtendVideoNegotiation(config));
    auto opening = sender.TakeNegotiation();
    EXPECT_EQ(MessageTypes(opening), std::vector<Msg>{Msg::VideoCapabilities});
    if (opening.empty()) return {};
    sender.Negotiation(ViewerCapabilities(opening[0].requestId));
    auto offer = sender.TakeNegotiation();
    EXPECT_EQ(MessageTypes(offer), std::vector<Msg>{Msg::VideoOffer});
    return offer.empty() ? VideoNegotiationMessage{} : offer[0];
  }

  // The viewer engine, opened by a sender's capabilities, answers them:
  // returns the sender's offer of the first common candidate (not yet sent).
  VideoNegotiationMessage ViewerOpenedWithOffer(uint32_t requestId = 100001) {
    viewer.Negotiation(SenderCapabilities(requestId));
    auto answer = viewer.TakeNegotiation();
    EXPECT_EQ(MessageTypes(answer), std::vector<Msg>{Msg::VideoCapabilities});
    if (answer.empty()) return {};
    EXPECT_EQ(answer[0].capabilities.direction, VideoCapabilityDirection::Decode);
    auto candidates = SelectVideoCandidates(SenderCapabilities(requestId).capabilities, answer[0].capabilities,
                                            1920, 1080, 0, 3);
    EXPECT_FALSE(candidates.empty());
    if (candidates.empty()) return {};
    VideoNegotiationMessage offer;
    offer.type = Msg::VideoOffer;
    offer.requestId = requestId;
    offer.streamEpoch = candidates[0].streamEpoch;
    offer.negotiationId = candidates[0].negotiationId;
    offer.candidate = candidates[0];
    return offer;
  }

  // The viewer engine, opened by a sender's capabilities, accepts the first
  // candidate and gets the negotiated Start Client. Returns the offer.
  VideoNegotiationMessage ViewerReceiving(uint32_t requestId = 100001) {
    const auto offer = ViewerOpenedWithOffer(requestId);
    if (offer.type != Msg::VideoOffer) return {};
    viewer.Negotiation(offer);
    EXPECT_EQ(MessageTypes(viewer.TakeNegotiation()), std::vector<Msg>{Msg::VideoAccept});
    const uint32_t h264 = offer.candidate.codec == ShareScreenCodec::H264 ? uint32_t(kShareScreenCommandFlagH264) : 0u;
    viewer.StartClient(offer.candidate.width, offer.candidate.height, kShareScreenCommandFlagNegotiated | h264);
    EXPECT_TRUE(viewer.manager->IsReceiving());
    EXPECT_EQ(MessageTypes(viewer.TakeNegotiation()), std::vector<Msg>{Msg::VideoProbeReady});
    return offer;
  }

  ReceiverTesting::FakeDecoder& DecoderFor(EngineUnderTest& e, ShareScreenCodec codec) {
    return codec == ShareScreenCodec::H264 ? *e.world.h264Decoder : *e.world.hevcDecoder;
  }

  // An Extend negotiated between two engines, whose first frames the viewer
  // has decoded while its user is asked whether the stream may show.
  void StreamWhileTheViewerIsAsked(EngineUnderTest& s, EngineUnderTest& v);

  Platform::ManualClock clock;
  Platform::ScopedClockOverride clockOverride{clock};
  EngineUnderTest sender{clock};
  EngineUnderTest viewer{clock};
};

TEST_F(NegotiationTest, ViewerSendsExactlyOneVideoReadyAfterFourFramesOfTheCandidate) {
  const auto offer = ViewerReceiving();
  const VideoCandidate& c = offer.candidate;
  auto& decoder = DecoderFor(viewer, c.codec);
  EXPECT_EQ(decoder.expectedProfile, c.profile);
  EXPECT_EQ(decoder.expectedChroma, c.chroma);
  // Decoded images of another size do not count.
  decoder.outputs.push_back({{}, c.width / 2, c.height / 2, 0});
  decoder.DeliverOutputs();
  for (int i = 0; i < 3; ++i) viewer.Frame(c.codec, c.width, c.height, i == 0);
  decoder.DeliverOutputs();
  EXPECT_TRUE(viewer.TakeNegotiation().empty());
  viewer.Frame(c.codec, c.width, c.height, false);
  decoder.DeliverOutputs();
  auto ready = viewer.TakeNegotiation();
  ASSERT_EQ(MessageTypes(ready), std::vector<Msg>{Msg::VideoReady});
  EXPECT_EQ(ready[0].decodedFrames, 4u);
  EXPECT_EQ(ready[0].requestId, offer.requestId);
  EXPECT_EQ(ready[0].streamEpoch, offer.streamEpoch);
  EXPECT_EQ(ready[0].negotiationId, offer.negotiationId);
  for (int i = 0; i < 5; ++i) viewer.Frame(c.codec, c.width, c.height, false);
  decoder.DeliverOutputs();
  EXPECT_TRUE(viewer.TakeNegotiation().empty());
}

// VideoReady tells the sender that its stream shows. While the viewer's user
// has not let the peer show here, the frames are decoded and counted but the
// VideoReady waits; it goes once the user says yes.
TEST_F(NegotiationTest, VideoReadyWaitsForTheUsersYes) {
  viewer.world.holdViewConsent = true;
  const auto offer = ViewerReceiving();
  const VideoCandidate& c = offer.candidate;
  auto& decoder = DecoderFor(viewer, c.codec);
  for (int i = 0; i < 6; ++i) viewer.Frame(c.codec, c.width, c.height, i == 0);
  decoder.DeliverOutputs();
  EXPECT_TRUE(viewer.TakeNegotiation().empty()) << "nothing shows yet";

  ASSERT_TRUE(viewer.world.AnswerView(Platform::ConsentAnswer::Allow));
  auto ready = viewer.TakeNegotiation();
  ASSERT_EQ(MessageTypes(ready), std::vector<Msg>{Msg::VideoReady});
  EXPECT_EQ(ready[0].decodedFrames, 4u);
  EXPECT_EQ(ready[0].requestId, offer.requestId);
  EXPECT_EQ(ready[0].negotiationId, offer.negotiationId);
  for (int i = 0; i < 3; ++i) viewer.Frame(c.codec, c.width, c.height, false);
  decoder.DeliverOutputs();
  EXPECT_TRUE(viewer.TakeNegotiation().empty());
}

// The user's yes may come while decoder threads count the first frames:
// exactly one VideoReady, after the yes.
TEST_F(NegotiationTest, AYesRacingDecodedFramesSendsOneVideoReady) {
  viewer.world.holdViewConsent = true;
  const auto offer = ViewerReceiving();
  const VideoCandidate& c = offer.candidate;
  auto& decoder = DecoderFor(viewer, c.codec);
  viewer.Frame(c.codec, c.width, c.height, true);
  decoder.DeliverOutputs();
  auto handler = decoder.handler;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) handler(Platform::PixelBufferRef{}, c.width, c.height, 0);
    });
  }
  threads.emplace_back([&] { EXPECT_TRUE(viewer.world.AnswerView(Platform::ConsentAnswer::Allow)); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(MessageTypes(viewer.TakeNegotiation()), std::vector<Msg>{Msg::VideoReady});
}

TEST_F(NegotiationTest, DecoderThreadsRacingSendOneVideoReady) {
  const auto offer = ViewerReceiving();
  const VideoCandidate& c = offer.candidate;
  auto& decoder = DecoderFor(viewer, c.codec);
  viewer.Frame(c.codec, c.width, c.height, true);
  decoder.DeliverOutputs();
  auto handler = decoder.handler;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) handler(Platform::PixelBufferRef{}, c.width, c.height, 0);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(MessageTypes(viewer.TakeNegotiation()), std::vector<Msg>{Msg::VideoReady});
  EXPECT_EQ(viewer.world.window->FrameCount(), 161u);
}

// The decoder delivers inside Decode, under the decoder lock; what follows
// (VideoReady, the window) runs after the lock is released, so a VideoReady
// send that stalls on a peer that does not read never holds up a stop.
TEST_F(NegotiationTest, AStalledVideoReadyDoesNotHoldUpStopReceiver) {
  const auto offer = ViewerReceiving();
  const VideoCandidate& c = offer.candidate;
  std::mutex mutex;
  std::condition_variable changed;
  bool stalled = false, release = false;
  viewer.manager->SetPacketSender([&](uint32_t type, std::vector<uint8_t> payload) {
    VideoNegotiationMessage message;
    if (type == Network::kVideoNegotiationPacketType && ParseVideoNegotiationPayload(payload, message) &&
        message.type == Msg::VideoReady) {
      std::unique_lock lock(mutex);
      stalled = true;
      changed.notify_all();
      changed.wait(lock, [&] { return release; });
    }
    return true;
  });
  std::thread frames([&] {
    for (int i = 0; i < 4; ++i) viewer.Frame(c.codec, c.width, c.height, i == 0);
  });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return stalled; }));
  }
  std::atomic<bool> stopped{false};
  std::thread stop([&] {
    viewer.manager->StopReceiver();
    stopped = true;
  });
  const bool stoppedWhileStalled = Testing::WaitFor([&] { return stopped.load(); }, 10s);
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  frames.join();
  stop.join();
  EXPECT_TRUE(stoppedWhileStalled);
  EXPECT_FALSE(viewer.manager->IsReceiving());
}

// The user answers while the peer's control connection does not drain (it
// stopped reading, and a long message of another thread waits there): the
// answer returns at once and the receiver's starts and stops are free; the
// VideoReady of a yes, or the Request Stop Server of a no, goes out on the
// engine's answer thread once the peer reads again.
TEST_F(NegotiationTest, TheUsersAnswerDoesNotWaitForAPeerThatStoppedReading) {
  for (const auto answer : {Platform::ConsentAnswer::Allow, Platform::ConsentAnswer::Deny}) {
    SCOPED_TRACE(Platform::ConsentAnswerName(answer));
    viewer.UseEngineAnswerThread();
    viewer.world.holdViewConsent = true;
    const auto offer = ViewerReceiving();
    const VideoCandidate& c = offer.candidate;
    for (int i = 0; i < 6; ++i) viewer.Frame(c.codec, c.width, c.height, i == 0);
    DecoderFor(viewer, c.codec).DeliverOutputs();

    // The control connection, on loopback, to a peer that reads nothing.
    auto listening = Network::Testing::RawSocket::ListenOn("::1");
    auto control = std::make_shared<Network::TcpConnection>();
    ASSERT_TRUE(control->Connect("::1", listening.Port(), 5000, {}));
    auto peer = listening.Accept();
    ASSERT_GE(peer.Fd(), 0);
    viewer.manager->SetPacketSender([control](uint32_t type, std::vector<uint8_t> payload) {
      return control->Send(Network::RawPacket(type, std::move(payload)));
    });
    std::thread longMessage([&] {
      control->Send(Network::RawPacket(Network::kControlCommandPacketType, std::vector<uint8_t>(15u << 20, 0x42)));
    });
    // Under way once the peer's socket holds its first bytes.
    ASSERT_TRUE(Testing::WaitFor(
        [&] {
          int waiting = 0;
          return ioctl(peer.Fd(), FIONREAD, &waiting) == 0 && waiting > 0;
        },
        10s));

    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(viewer.world.AnswerView(answer));
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_EQ(viewer.world.window->shows, answer == Platform::ConsentAnswer::Allow ? 1 : 0);

    // The peer reads again: after the long message, the answer.
    bool answered = false;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!answered && std::chrono::steady_clock::now() < deadline) {
      auto header = peer.Receive(Network::kPacketHeaderSize, 10s);
      Network::PacketHeader h;
      if (!Network::Packet::TryReadHeader(header.data(), header.size(), h)) break;
      auto payload = peer.Receive(h.length - Network::kPacketHeaderSize, 10s);
      VideoNegotiationMessage message;
      ShareScreenCommandHeader command;
      if (answer == Platform::ConsentAnswer::Allow) {
        answered = h.type == Network::kVideoNegotiationPacketType &&
                   ParseVideoNegotiationPayload(payload, message) && message.type == Msg::VideoReady;
      } else {
        answered = h.type == Network::kControlCommandPacketType && ParseShareScreenCommandPayload(payload, command) &&
                   command.command == Type::RequestStopServer;
      }
    }
    EXPECT_TRUE(answered);
    if (answer == Platform::ConsentAnswer::Deny) {
      EXPECT_TRUE(Testing::WaitFor([&] { return !viewer.manager->IsReceiving(); }, 10s));
    }
    // The long message ends with the peer.
    peer.Reset();
    longMessage.join();
    control->Close();
  }
}

// The fourth frame's VideoReady stalls on the peer, which stopped reading;
// meanwhile the user ends the share and asks another device for its screen.
// The stalled frame belongs to a session that has ended: it never shows in
// the new session's window. (A peer whose question is still open gets no
// VideoReady at all until the yes.)
TEST_F(NegotiationTest, AFrameStalledInVideoReadyNeverShowsInALaterSession) {
  const auto offer = ViewerReceiving();
  const VideoCandidate& c = offer.candidate;
  std::mutex mutex;
  std::condition_variable changed;
  bool stalled = false, release = false;
  std::vector<ShareScreenCommandHeader> commands;
  viewer.manager->SetPacketSender([&](uint32_t type, std::vector<uint8_t> payload) {
    VideoNegotiationMessage message;
    ShareScreenCommandHeader header;
    std::unique_lock lock(mutex);
    if (type == Network::kVideoNegotiationPacketType && ParseVideoNegotiationPayload(payload, message) &&
        message.type == Msg::VideoReady) {
      stalled = true;
      changed.notify_all();
      changed.wait(lock, [&] { return release; });
    } else if (type == Network::kControlCommandPacketType && ParseShareScreenCommandPayload(payload, header)) {
      commands.push_back(header);
    }
    return true;
  });
  std::thread frames([&] {
    for (int i = 0; i < 4; ++i) viewer.Frame(c.codec, c.width, c.height, i == 0);
  });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return stalled; }));
  }
  viewer.manager->StopReceiver();
  ASSERT_TRUE(viewer.manager->RequestRemoteSenderStart(ShareScreenConfig{}, 0));
  uint32_t requestId = 0;
  {
    std::lock_guard lock(mutex);
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.back().command, Type::RequestStartServer);
    requestId = commands.back().requestId;
  }
  viewer.StartClient(1920, 1080, kShareScreenCommandFlagH264, requestId);
  ASSERT_TRUE(viewer.manager->IsReceiving());
  const size_t shown = viewer.world.window->FrameCount();
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  frames.join();
  EXPECT_EQ(viewer.world.window->FrameCount(), shown) << "the ended session's frame is not shown";
  viewer.Frame(ShareScreenCodec::H264, 1920, 1080, true);
  EXPECT_EQ(viewer.world.window->FrameCount(), shown + 1);
}

TEST_F(NegotiationTest, ViewerCommitsOnlyTheAcceptedStream) {
  const auto offer = ViewerReceiving();
  VideoNegotiationMessage commit = Reply(Msg::VideoCommit, offer);
  commit.candidate = offer.candidate;
  commit.candidate.width += 2;
  viewer.Negotiation(commit);
  EXPECT_TRUE(viewer.TakeNegotiation().empty());
  commit.candidate = offer.candidate;
  viewer.Negotiation(commit);
  auto ack = viewer.TakeNegotiation();
  ASSERT_EQ(MessageTypes(ack), std::vector<Msg>{Msg::VideoCommitAck});
  EXPECT_EQ(ack[0].negotiationId, offer.negotiationId);
  // Committed: decoded frames no longer report readiness.
  for (int i = 0; i < 4; ++i) viewer.Frame(offer.candidate.codec, offer.candidate.width, offer.candidate.height, !i);
  DecoderFor(viewer, offer.candidate.codec).DeliverOutputs();
  EXPECT_TRUE(viewer.TakeNegotiation().empty());
}

TEST_F(NegotiationTest, VideoAbortActsOnlyForTheCurrentCandidate) {
  const auto offer = ViewerReceiving();
  VideoNegotiationMessage abort = Reply(Msg::VideoAbort, offer);
  abort.negotiationId = "00000000-0000-0000-0000-000000000000";
  viewer.Negotiation(abort);
  EXPECT_TRUE(viewer.manager->IsReceiving());
  abort.negotiationId = offer.negotiationId;
  abort.streamEpoch = offer.streamEpoch + 1;
  viewer.Negotiation(abort);
  EXPECT_TRUE(viewer.manager->IsReceiving());
  abort.streamEpoch = offer.streamEpoch;
  viewer.Negotiation(abort);
  EXPECT_FALSE(viewer.manager->IsReceiving());
  // The peer ended it: nothing goes back.
  EXPECT_TRUE(viewer.TakeNegotiation().empty());
  ShareScreenCodec codec;
  std::string profile, chroma;
  uint32_t bitDepth = 0;
  EXPECT_FALSE(viewer.manager->CurrentNegotiatedVideoFormat(codec, profile, chroma, bitDepth));
}

TEST_F(NegotiationTest, CapabilitiesThatOpenNoSessionAreIgnored) {
  // A viewer's answer with no session.
  viewer.Negotiation(ViewerCapabilities(100001));
  EXPECT_TRUE(viewer.TakeNegotiation().empty());
  // A second sender while a session with another request id runs.
  viewer.Negotiation(SenderCapabilities(100001));
  ASSERT_EQ(MessageTypes(viewer.TakeNegotiation()), std::vector<Msg>{Msg::VideoCapabilities});
  viewer.Negotiation(SenderCapabilities(200002));
  EXPECT_TRUE(viewer.TakeNegotiation().empty());
  // Another operation under the same id is ignored too.
  viewer.Negotiation(SenderCapabilities(100001, VideoNegotiationOperation::Mirror));
  EXPECT_TRUE(viewer.TakeNegotiation().empty());
}

TEST_F(NegotiationTest, UnexpectedFramesAndDecoderFailuresAbortFromTheMainQueue) {
  struct Case {
    const char* name;
    bool sameFormat;  // false: a frame of another size
    bool decoderFails;
    const char* reason;
  };
  const Case cases[] = {{"frame of another size", false, false, "unexpected_format"},
                        {"decoder cannot be created", true, true, "decoder_create_failed"}};
  uint32_t requestId = 100001;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto offer = ViewerReceiving(requestId++);
    const VideoCandidate& candidate = offer.candidate;
    auto& decoder = DecoderFor(viewer, candidate.codec);
    decoder.result = [&](const ReceiverTesting::DecodeCall&) { return !c.decoderFails; };
    decoder.creationFailed = c.decoderFails;
    viewer.Frame(candidate.codec, candidate.width, candidate.height + (c.sameFormat ? 0 : 2), true);
    // Not on the frame's own thread.
    EXPECT_TRUE(viewer.manager->IsReceiving());
    EXPECT_TRUE(viewer.TakeNegotiation().empty());
    EXPECT_GE(viewer.world.queue->RunPosted(), 1u);
    EXPECT_FALSE(viewer.manager->IsReceiving());
    auto abort = viewer.TakeNegotiation();
    ASSERT_EQ(MessageTypes(abort), std::vector<Msg>{Msg::VideoAbort});
    EXPECT_EQ(abort[0].reason, c.reason);
    EXPECT_EQ(abort[0].negotiationId, offer.negotiationId);
    decoder.result = [](const ReceiverTesting::DecodeCall&) { return true; };
    decoder.creationFailed = false;
  }
}

TEST_F(NegotiationTest, RefusedNegotiatedStartClientTellsTheSender) {
  const auto offer = ViewerOpenedWithOffer();
  ASSERT_EQ(offer.type, Msg::VideoOffer);
  viewer.Negotiation(offer);
  viewer.TakeSent();
  // A Start Client of another size than the accepted candidate.
  viewer.StartClient(offer.candidate.width + 2, offer.candidate.height, kShareScreenCommandFlagNegotiated);
  EXPECT_FALSE(viewer.manager->IsReceiving());
  auto sent = viewer.TakeSent();
  bool abortSent = false, stopSent = false;
  for (const auto& packet : sent) {
    VideoNegotiationMessage m;
    ShareScreenCommandHeader h;
    if (packet.type == Network::kVideoNegotiationPacketType && ParseVideoNegotiationPayload(packet.payload, m)) {
      abortSent = m.type == Msg::VideoAbort && m.negotiationId == offer.negotiationId && !m.reason.empty();
    } else if (ParseShareScreenCommandPayload(packet.payload, h)) {
      stopSent = h.command == Type::RequestStopServer;
    }
  }
  EXPECT_TRUE(abortSent);
  EXPECT_TRUE(stopSent);
}

TEST_F(NegotiationTest, SenderOffersEachCandidateOnRejectThenAbortsWithTheLastIdentity) {
  auto offer = SenderOffering();
  ASSERT_EQ(offer.type, Msg::VideoOffer);
  ShareScreenCodec codec;
  std::string profile, chroma;
  uint32_t bitDepth = 0;
  ASSERT_TRUE(sender.manager->CurrentNegotiatedVideoFormat(codec, profile, chroma, bitDepth));
  EXPECT_EQ(codec, offer.candidate.codec);
  EXPECT_EQ(chroma, offer.candidate.chroma);

  std::vector<VideoNegotiationMessage> offers{offer};
  for (;;) {
    const auto& current = offers.back();
    // A late reject of an earlier candidate and a duplicate change nothing.
    if (offers.size() > 1) {
      sender.Negotiation(Reply(Msg::VideoReject, offers[offers.size() - 2]));
      EXPECT_TRUE(sender.TakeNegotiation().empty());
    }
    sender.Negotiation(Reply(Msg::VideoReject, current));
    auto next = sender.TakeNegotiation();
    ASSERT_EQ(next.size(), 1u);
    if (next[0].type == Msg::VideoAbort) {
      EXPECT_EQ(next[0].reason, "no_common_format");
      EXPECT_EQ(next[0].streamEpoch, current.streamEpoch);
      EXPECT_EQ(next[0].negotiationId, current.negotiationId);
      break;
    }
    ASSERT_EQ(next[0].type, Msg::VideoOffer);
    offers.push_back(next[0]);
  }
  ASSERT_EQ(offers.size(), 3u);
  for (size_t i = 0; i < offers.size(); ++i) EXPECT_EQ(offers[i].streamEpoch, i + 1);
  EXPECT_FALSE(sender.manager->CurrentNegotiatedVideoFormat(codec, profile, chroma, bitDepth));
  // The session is gone: a duplicate reject is stale.
  sender.Negotiation(Reply(Msg::VideoReject, offers.back()));
  EXPECT_TRUE(sender.TakeNegotiation().empty());
}

TEST_F(NegotiationTest, SenderTriesTheNextCandidateWhenTheEncoderCannotStart) {
  sender.world.h264Encoder->startResult = false;
  sender.world.hevcEncoder->startResult = false;
  auto offer = SenderOffering();
  sender.Negotiation(Reply(Msg::VideoAccept, offer));
  auto next = sender.TakeNegotiation();
  ASSERT_EQ(MessageTypes(next), std::vector<Msg>{Msg::VideoOffer});
  EXPECT_EQ(next[0].streamEpoch, 2u);
  EXPECT_FALSE(sender.manager->IsSending());
}

TEST_F(NegotiationTest, SenderCommitsAfterTheFourthDecodedFrame) {
  auto offer = SenderOffering();
  VideoNegotiationMessage ready = Reply(Msg::VideoReady, offer);
  ready.decodedFrames = 3;
  sender.Negotiation(ready);
  EXPECT_TRUE(sender.TakeNegotiation().empty());
  ready.decodedFrames = 4;
  sender.Negotiation(ready);
  auto commit = sender.TakeNegotiation();
  ASSERT_EQ(MessageTypes(commit), std::vector<Msg>{Msg::VideoCommit});
  EXPECT_EQ(commit[0].candidate.width, offer.candidate.width);
  EXPECT_EQ(commit[0].candidate.codec, offer.candidate.codec);
  EXPECT_EQ(commit[0].negotiationId, offer.negotiationId);
}

TEST_F(NegotiationTest, MirrorWithoutAnswerEndsAfterTwoSeconds) {
  EXPECT_TRUE(sender.manager->BeginMirrorVideoNegotiation(ShareScreenConfig{}));
  auto opening = sender.TakeNegotiation();
  ASSERT_EQ(MessageTypes(opening), std::vector<Msg>{Msg::VideoCapabilities});
  EXPECT_EQ(opening[0].capabilities.operation, VideoNegotiationOperation::Mirror);
  EXPECT_EQ(opening[0].capabilities.pixelWidth, 1920u);
  auto& queue = *sender.world.queue;
  for (int i = 0; i < 7; ++i) {
    clock.Advance(250ms);
    queue.Tick(0.25);
  }
  clock.Advance(249ms);
  queue.Tick(0.25);
  EXPECT_EQ(queue.RunningTimers(0.25), 1u);
  clock.Advance(1ms);
  queue.Tick(0.25);
  EXPECT_EQ(queue.RunningTimers(0.25), 0u);
  EXPECT_FALSE(sender.manager->IsSending());
  EXPECT_EQ(sender.world.hevcEncoder->starts + sender.world.h264Encoder->starts, 0);
  // The side that gives up tells the other: an abort of the whole request,
  // since no candidate was ever offered.
  auto abort = sender.TakeNegotiation();
  ASSERT_EQ(MessageTypes(abort), std::vector<Msg>{Msg::VideoAbort});
  EXPECT_EQ(abort[0].requestId, opening[0].requestId);
  EXPECT_EQ(abort[0].streamEpoch, 0u);
  EXPECT_EQ(abort[0].negotiationId, "");
  EXPECT_EQ(abort[0].reason, "negotiation_timed_out");
  // A late answer finds no session.
  VideoNegotiationMessage late = ViewerCapabilities(opening[0].requestId);
  late.capabilities.operation = VideoNegotiationOperation::Mirror;
  sender.Negotiation(late);
  EXPECT_TRUE(sender.TakeNegotiation().empty());
}

// Moves control and negotiation packets between the two engines until
// neither has anything more to say.
void Exchange(EngineUnderTest& a, EngineUnderTest& b) {
  for (int round = 0; round < 50; ++round) {
    auto fromA = a.TakeSent();
    auto fromB = b.TakeSent();
    if (fromA.empty() && fromB.empty()) return;
    for (auto& p : fromA) {
      if (p.type != Network::kImageFramePacketType) b.manager->HandleNetworkPacket(p.type, p.payload, false);
    }
    for (auto& p : fromB) {
      if (p.type != Network::kImageFramePacketType) a.manager->HandleNetworkPacket(p.type, p.payload, false);
    }
  }
  ADD_FAILURE() << "the engines never went quiet";
}

void NegotiationTest::StreamWhileTheViewerIsAsked(EngineUnderTest& s, EngineUnderTest& v) {
  for (auto* e : {&s, &v}) {
    e->world.encodeCapabilities = Capabilities(VideoCapabilityDirection::Encode);
    e->world.decodeCapabilities = Capabilities(VideoCapabilityDirection::Decode);
  }
  v.world.holdViewConsent = true;
  ShareScreenConfig config;
  config.width = 1920;
  config.height = 1080;
  ASSERT_TRUE(s.manager->BeginExtendVideoNegotiation(config));
  Exchange(s, v);
  ASSERT_TRUE(s.manager->IsSending());
  ASSERT_TRUE(v.manager->IsReceiving());
  ShareScreenCodec codec;
  std::string profile, chroma;
  uint32_t bitDepth = 0;
  ASSERT_TRUE(v.manager->CurrentNegotiatedVideoFormat(codec, profile, chroma, bitDepth));
  for (int i = 0; i < 4; ++i) v.Frame(codec, 1920, 1080, i == 0);
  DecoderFor(v, codec).DeliverOutputs();
}

TEST_F(NegotiationTest, TwoEnginesNegotiateStartAndCommit) {
  ShareScreenConfig config;
  config.width = 1920;
  config.height = 1080;
  ASSERT_TRUE(sender.manager->BeginExtendVideoNegotiation(config));
  Exchange(sender, viewer);
  ASSERT_TRUE(sender.manager->IsSending());
  ASSERT_TRUE(viewer.manager->IsReceiving());
  ShareScreenCodec codec;
  std::string profile, chroma;
  uint32_t bitDepth = 0;
  ASSERT_TRUE(viewer.manager->CurrentNegotiatedVideoFormat(codec, profile, chroma, bitDepth));
  // The best common format: HEVC 4:4:4 at the requested size.
  EXPECT_EQ(codec, ShareScreenCodec::H265);
  EXPECT_EQ(chroma, "444");
  auto& encoder = *sender.world.hevcEncoder;
  EXPECT_EQ(encoder.width, 1920u);
  EXPECT_EQ(encoder.chroma, "444");
  EXPECT_EQ(encoder.profile, profile);
  auto& decoder = DecoderFor(viewer, codec);
  EXPECT_EQ(decoder.expectedChroma, "444");
  EXPECT_TRUE(sender.world.queue->RunningTimers(0.25) == 0);

  // The stream's first frames: VideoReady after the fourth, then commit.
  for (int i = 0; i < 6; ++i) {
    viewer.Frame(codec, 1920, 1080, i == 0);
    decoder.DeliverOutputs();
    auto sent = viewer.TakeSent();
    size_t ready = 0;
    for (auto& p : sent) {
      VideoNegotiationMessage m;
      if (p.type == Network::kVideoNegotiationPacketType && ParseVideoNegotiationPayload(p.payload, m)) {
        ready += m.type == Msg::VideoReady;
      }
      sender.manager->HandleNetworkPacket(p.type, p.payload, false);
    }
    EXPECT_EQ(ready, i == 3 ? 1u : 0u) << "frame " << i + 1;
    Exchange(sender, viewer);
  }
  EXPECT_TRUE(sender.manager->IsSending());
  EXPECT_TRUE(viewer.manager->IsReceiving());
  ASSERT_TRUE(sender.manager->CurrentNegotiatedVideoFormat(codec, profile, chroma, bitDepth));

  // The viewer's stop ends the sender's negotiated stream too.
  viewer.manager->StopReceiver();
  Exchange(sender, viewer);
  EXPECT_FALSE(viewer.manager->CurrentNegotiatedVideoFormat(codec, profile, chroma, bitDepth));
}

TEST_F(NegotiationTest, ViewerEndingBeforeTheCommitEndsTheSendersStream) {
  struct Case {
    const char* name;
    std::function<void(EngineUnderTest&)> end;
  };
  const Case cases[] = {
      {"receiver stopped", [](EngineUnderTest& v) { v.manager->StopReceiver(); }},
      {"silent sender time-out", [this](EngineUnderTest& v) {
         clock.Advance(6s);
         v.world.queue->Tick(1.0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShareScreenConfig config;
    config.width = 1920;
    config.height = 1080;
    ASSERT_TRUE(sender.manager->BeginExtendVideoNegotiation(config));
    Exchange(sender, viewer);
    ASSERT_TRUE(sender.manager->IsSending());
    ASSERT_TRUE(viewer.manager->IsReceiving());
    c.end(viewer);
    EXPECT_FALSE(viewer.manager->IsReceiving());
    Exchange(sender, viewer);
    EXPECT_FALSE(sender.manager->IsSending());
    ShareScreenCodec codec;
    std::string profile, chroma;
    uint32_t bitDepth = 0;
    EXPECT_FALSE(sender.manager->CurrentNegotiatedVideoFormat(codec, profile, chroma, bitDepth));
    // The sender ran: its stop reports the end, not a failed start.
    EXPECT_TRUE(sender.TakeStartFailures().empty());
  }
}

// A viewer whose user refuses the stream (Deny, or no answer in the time the
// question stays open) stops it before anything showed there: the sender
// hears a refusal, not a lost stream, and its last start failure says so by
// the time it reports the stream's end (the stream ran: no terminal report). The same stop after the viewer showed the stream (its user
// closed the window) is an ordinary end. The sender streams on for as long as
// the question may stay open.
TEST_F(NegotiationTest, TheSenderTellsARefusalFromAnEnd) {
  using Platform::ConsentAnswer;
  const struct {
    const char* name;
    ConsentAnswer answer;
    bool closeWindowAfter;
    std::vector<ShareStartFailure> reasonAtEnd;
  } cases[] = {
      {"deny", ConsentAnswer::Deny, false, {ShareStartFailure::Declined}},
      {"no answer", ConsentAnswer::TimedOut, false, {ShareStartFailure::Declined}},
      {"allowed, then the window closed", ConsentAnswer::Allow, true, {ShareStartFailure::None}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineUnderTest s{clock};
    EngineUnderTest v{clock};
    std::vector<ShareStartFailure> reasonAtEnd;  // the sender's last failure as it reports its end
    s.manager->SetServiceStateHandler([&](bool active) {
      if (!active) reasonAtEnd.push_back(s.manager->LastStartFailure());
    });
    ASSERT_NO_FATAL_FAILURE(StreamWhileTheViewerIsAsked(s, v));
    // The question stays open up to 8 s; heartbeats and deadlines run meanwhile.
    for (int second = 0; second < 8; ++second) {
      clock.Advance(1s);
      for (auto* e : {&s, &v}) {
        e->world.queue->Tick(0.25);
        e->world.queue->Tick(1.0);
      }
      Exchange(s, v);
    }
    ASSERT_TRUE(s.manager->IsSending());
    ASSERT_TRUE(v.manager->IsReceiving());

    ASSERT_TRUE(v.world.AnswerView(c.answer));
    Exchange(s, v);
    if (c.closeWindowAfter) {
      EXPECT_TRUE(s.manager->IsSending());
      v.world.window->RequestClose();
      v.world.queue->RunPosted();
      Exchange(s, v);
    }
    EXPECT_FALSE(s.manager->IsSending());
    EXPECT_FALSE(v.manager->IsReceiving());
    EXPECT_EQ(reasonAtEnd, c.reasonAtEnd);
    EXPECT_TRUE(s.TakeStartFailures().empty());
  }
}

// Each side says why a share that ran ended, just before it reports that
// nothing runs: the viewer's user said no or let the question lapse, closed
// the window, the sender's user stopped, or the sender fell silent; and the
// sender hears that its stream shows only once the viewer's VideoReady came,
// after its user's yes, never while the question is open.
TEST_F(NegotiationTest, EachSideTellsWhyTheShareEndedAndTheSenderWhenItShows) {
  using Platform::ConsentAnswer;
  using Events = std::vector<std::string>;
  const struct {
    const char* name;
    ConsentAnswer answer;
    std::function<void(EngineUnderTest& s, EngineUnderTest& v, Platform::ManualClock& clock)> end;
    Events viewer;                 // after the answer
    std::optional<Events> sender;  // after the answer; none: the owner's own stop, which the owner knows
  } cases[] = {
      {"deny", ConsentAnswer::Deny, nullptr, {"ended view-denied", "stopped"},
       Events{"ended peer-stopped-viewing", "stopped"}},
      {"no answer", ConsentAnswer::TimedOut, nullptr, {"ended view-unanswered", "stopped"},
       Events{"ended peer-stopped-viewing", "stopped"}},
      {"allowed, then the viewer's window closed", ConsentAnswer::Allow,
       [](EngineUnderTest&, EngineUnderTest& v, Platform::ManualClock&) {
         v.world.window->RequestClose();
         v.world.queue->RunPosted();
       },
       {"ended local-stop", "stopped"}, Events{"shown", "ended peer-stopped-viewing", "stopped"}},
      {"allowed, then the sender's user stopped", ConsentAnswer::Allow,
       [](EngineUnderTest& s, EngineUnderTest&, Platform::ManualClock&) { s.manager->StopSender(); },
       {"ended peer-stopped-sending", "stopped"}, std::nullopt},
      {"allowed, then the sender fell silent", ConsentAnswer::Allow,
       [](EngineUnderTest&, EngineUnderTest& v, Platform::ManualClock& clock) {
         v.TakeSent();
         for (int second = 0; second < 6 && v.manager->IsReceiving(); ++second) {
           clock.Advance(1s);
           v.world.queue->Tick(1.0);
         }
         v.TakeSent();  // nothing of the viewer reaches the silent sender
       },
       {"ended connection-lost", "stopped"}, Events{"shown"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineUnderTest s{clock};
    EngineUnderTest v{clock};
    ASSERT_NO_FATAL_FAILURE(StreamWhileTheViewerIsAsked(s, v));
    Exchange(s, v);
    // The sender runs while the viewer's user is asked: not shown yet.
    EXPECT_EQ(s.TakeSessionEvents(), Events{"running"});
    EXPECT_EQ(v.TakeSessionEvents(), Events{"running"});

    ASSERT_TRUE(v.world.AnswerView(c.answer));
    Exchange(s, v);
    if (c.end) {
      c.end(s, v, clock);
      Exchange(s, v);
    }
    EXPECT_FALSE(v.manager->IsReceiving());
    EXPECT_EQ(v.TakeSessionEvents(), c.viewer);
    if (c.sender) {
      EXPECT_EQ(s.TakeSessionEvents(), *c.sender);
    }
  }
}

// A stream started without a negotiation has no VideoReady to wait for: it
// counts as shown as it starts.
TEST_F(NegotiationTest, AStreamWithoutNegotiationShowsAsItStarts) {
  ShareScreenConfig config;
  config.width = 1920;
  config.height = 1080;
  ASSERT_TRUE(sender.manager->StartSender(config));
  EXPECT_EQ(sender.TakeSessionEvents(), (std::vector<std::string>{"running", "shown"}));
}

TEST_F(NegotiationTest, ViewerThatNeverAnswersGetsALegacyExtendAfterTwoSeconds) {
  ShareScreenConfig config;
  config.width = 1920;
  config.height = 1080;
  ASSERT_TRUE(sender.manager->BeginExtendVideoNegotiation(config));
  sender.TakeSent();
  auto& queue = *sender.world.queue;
  for (int i = 0; i < 7; ++i) {
    clock.Advance(250ms);
    queue.Tick(0.25);
  }
  clock.Advance(249ms);
  queue.Tick(0.25);
  EXPECT_FALSE(sender.manager->IsSending());
  clock.Advance(1ms);
  queue.Tick(0.25);
  EXPECT_TRUE(sender.manager->IsSending());
  EXPECT_EQ(queue.RunningTimers(0.25), 0u);
  // A start without negotiation: the Start Client does not carry the flag.
  bool startClient = false;
  for (const auto& c : sender.TakeCommands()) {
    if (c.command != Type::StartClient) continue;
    startClient = true;
    EXPECT_EQ(c.flags & kShareScreenCommandFlagNegotiated, 0u);
  }
  EXPECT_TRUE(startClient);
}

// The start without negotiation runs the codec the sender's own probe found,
// never an encoder it refused.
TEST_F(NegotiationTest, ALegacyExtendKeepsToTheProbedCodec) {
  struct Case {
    const char* name;
    std::vector<VideoFormatCapability> probed;
    bool h264;
  };
  const Case cases[] = {
      {"H.264 only", {Format(ShareScreenCodec::H264, "main", "420")}, true},
      {"HEVC found", {Format(ShareScreenCodec::H265, "main", "420"), Format(ShareScreenCodec::H264, "main", "420")},
       false},
  };
  for (const Case& c : cases) {
    EngineUnderTest engine{clock};
    engine.world.encodeCapabilities = Capabilities(VideoCapabilityDirection::Encode);
    engine.world.encodeCapabilities.formats = c.probed;
    ShareScreenConfig config;
    config.width = 1920;
    config.height = 1080;
    ASSERT_TRUE(engine.manager->BeginExtendVideoNegotiation(config)) << c.name;
    engine.TakeSent();
    clock.Advance(2s);
    engine.world.queue->Tick(0.25);
    ASSERT_TRUE(engine.manager->IsSending()) << c.name;
    bool startClient = false;
    for (const auto& command : engine.TakeCommands()) {
      if (command.command != Type::StartClient) continue;
      startClient = true;
      EXPECT_EQ((command.flags & kShareScreenCommandFlagH264) != 0, c.h264) << c.name;
    }
    EXPECT_TRUE(startClient) << c.name;
    engine.manager->StopSender();
  }
}

TEST_F(NegotiationTest, AnAnswerStopsTheDeadline) {
  auto offer = SenderOffering();
  ASSERT_EQ(offer.type, Msg::VideoOffer);
  EXPECT_EQ(sender.world.queue->RunningTimers(0.25), 0u);
  clock.Advance(5s);
  sender.world.queue->Tick(0.25);
  sender.Negotiation(Reply(Msg::VideoReject, offer));
  EXPECT_EQ(MessageTypes(sender.TakeNegotiation()), std::vector<Msg>{Msg::VideoOffer});
}

TEST_F(NegotiationTest, PeerTextsReachTheLogEscaped) {
  std::vector<std::string> lines;
  std::mutex mutex;
  Platform::SetSystemLogSinkForTesting([&](std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  });
  const auto offer = ViewerReceiving();
  VideoNegotiationMessage abort = Reply(Msg::VideoAbort, offer);
  abort.reason = "bad\n[Zolmaren Screen] forged line";
  viewer.Negotiation(abort);
  Platform::SetSystemLogSinkForTesting(nullptr);
  bool sawReason = false;
  for (const auto& line : lines) {
    EXPECT_EQ(line.find('\n'), std::string::npos);
    sawReason |= line.find("forged line") != std::string::npos;
  }
  EXPECT_TRUE(sawReason);
}

// A share that never starts sending ends with a terminal report and its
// reason, so that its owner lets the connection go; a session that ran, or
// that the owner ended, reports nothing.
TEST_F(NegotiationTest, ASessionThatNeverSendsEndsWithItsReason) {
  using F = ShareStartFailure;
  auto tickPastTwoSeconds = [this] {
    clock.Advance(2001ms);
    sender.world.queue->Tick(0.25);
  };
  struct Case {
    const char* name;
    bool encodersFail;
    std::function<void()> run;
    F reason;
  };
  const Case cases[] = {
      {"no common format", false,
       [&] {
         ShareScreenConfig config;
         ASSERT_TRUE(sender.manager->BeginExtendVideoNegotiation(config));
         auto opening = sender.TakeNegotiation();
         ASSERT_EQ(opening.size(), 1u);
         // The viewer decodes only what this side cannot encode.
         VideoNegotiationMessage none = ViewerCapabilities(opening[0].requestId);
         none.capabilities.formats = {Format(ShareScreenCodec::H264, "high444", "444")};
         sender.Negotiation(none);
       },
       F::NoCommonFormat},
      {"the viewer aborts before the sender runs", false,
       [&] { sender.Negotiation(Reply(Msg::VideoAbort, SenderOffering())); }, F::PeerAborted},
      {"every accepted candidate finds no encoder", true,
       [&] {
         auto offer = SenderOffering();
         for (int i = 0; i < 3 && offer.type == Msg::VideoOffer; ++i) {
           sender.Negotiation(Reply(Msg::VideoAccept, offer));
           auto next = sender.TakeNegotiation();
           ASSERT_EQ(next.size(), 1u);
           offer = next[0];
         }
         EXPECT_EQ(offer.type, Msg::VideoAbort);
       },
       F::NoEncoder},
      {"no encoder after the silent viewer's two seconds", true,
       [&] {
         ASSERT_TRUE(sender.manager->BeginExtendVideoNegotiation(ShareScreenConfig{}));
         tickPastTwoSeconds();
       },
       F::NoEncoder},
      {"a mirror the viewer never answers", false,
       [&] {
         ASSERT_TRUE(sender.manager->BeginMirrorVideoNegotiation(ShareScreenConfig{}));
         tickPastTwoSeconds();
       },
       F::NegotiationTimedOut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sender.world.h264Encoder->startResult = !c.encodersFail;
    sender.world.hevcEncoder->startResult = !c.encodersFail;
    c.run();
    sender.TakeSent();
    EXPECT_FALSE(sender.manager->IsSending());
    EXPECT_EQ(sender.TakeStartFailures(), (std::vector<EngineUnderTest::StartFailure>{{c.reason, true}}));
    EXPECT_EQ(sender.manager->LastStartFailure(), c.reason);
  }
  // Ended by its owner (the user's Stop), a negotiation reports nothing.
  sender.world.h264Encoder->startResult = true;
  sender.world.hevcEncoder->startResult = true;
  SenderOffering();
  sender.manager->CancelRemoteSenderStart();
  EXPECT_TRUE(sender.TakeStartFailures().empty());
}

// The side that answers a peer's negotiation waits for the commit no longer
// than a remote start waits for its Start Client: a peer that sends its
// capabilities and falls silent does not hold this machine.
TEST_F(NegotiationTest, AViewerWhosePeerFallsSilentLetsGoAfterTenSeconds) {
  auto& queue = *viewer.world.queue;
  viewer.Negotiation(SenderCapabilities(100001));
  ASSERT_EQ(MessageTypes(viewer.TakeNegotiation()), std::vector<Msg>{Msg::VideoCapabilities});
  // Repeating the opening does not move the deadline; another sender waits.
  clock.Advance(5s);
  queue.Tick(0.25);
  viewer.Negotiation(SenderCapabilities(100001));
  viewer.Negotiation(SenderCapabilities(200002));
  ASSERT_EQ(MessageTypes(viewer.TakeNegotiation()), std::vector<Msg>{Msg::VideoCapabilities});
  clock.Advance(4999ms);
  queue.Tick(0.25);
  EXPECT_TRUE(viewer.TakeNegotiation().empty());
  clock.Advance(1ms);
  queue.Tick(0.25);
  // No candidate was offered: the abort names the whole request.
  auto abort = viewer.TakeNegotiation();
  ASSERT_EQ(MessageTypes(abort), std::vector<Msg>{Msg::VideoAbort});
  EXPECT_EQ(abort[0].requestId, 100001u);
  EXPECT_EQ(abort[0].negotiationId, "");
  EXPECT_EQ(abort[0].reason, "negotiation_timed_out");
  EXPECT_EQ(viewer.TakeStartFailures(),
            (std::vector<EngineUnderTest::StartFailure>{{ShareStartFailure::NegotiationTimedOut, true}}));
  EXPECT_EQ(queue.RunningTimers(0.25), 0u);
  // Free again: the other sender is answered, with a deadline of its own.
  viewer.Negotiation(SenderCapabilities(200002));
  EXPECT_EQ(MessageTypes(viewer.TakeNegotiation()), std::vector<Msg>{Msg::VideoCapabilities});
  EXPECT_EQ(queue.RunningTimers(0.25), 1u);
}

// Each message of the peer that moves the session on restarts the wait; a
// stream that started has no deadline of the negotiation (its own heartbeat
// notices a silent peer), only the bound up to its first decoded frame.
TEST_F(NegotiationTest, AViewerWaitsTenSecondsForEachMessageUntilTheStreamStarts) {
  auto& queue = *viewer.world.queue;
  const auto offer = ViewerOpenedWithOffer();
  ASSERT_EQ(offer.type, Msg::VideoOffer);
  clock.Advance(9s);
  queue.Tick(0.25);
  viewer.Negotiation(offer);
  ASSERT_EQ(MessageTypes(viewer.TakeNegotiation()), std::vector<Msg>{Msg::VideoAccept});
  clock.Advance(9999ms);
  queue.Tick(0.25);
  EXPECT_TRUE(viewer.TakeNegotiation().empty());
  clock.Advance(1ms);
  queue.Tick(0.25);
  auto abort = viewer.TakeNegotiation();
  ASSERT_EQ(MessageTypes(abort), std::vector<Msg>{Msg::VideoAbort});
  EXPECT_EQ(abort[0].reason, "negotiation_timed_out");
  EXPECT_EQ(abort[0].negotiationId, offer.negotiationId);
  EXPECT_EQ(viewer.TakeStartFailures(),
            (std::vector<EngineUnderTest::StartFailure>{{ShareStartFailure::NegotiationTimedOut, true}}));

  // The next session's stream starts: no deadline from there on, and once
  // its first frame decodes no bound either.
  const auto second = ViewerReceiving(100002);
  clock.Advance(11s);
  queue.Tick(0.25);
  EXPECT_TRUE(viewer.manager->IsReceiving());
  EXPECT_TRUE(viewer.TakeStartFailures().empty());
  viewer.Frame(second.candidate.codec, second.candidate.width, second.candidate.height, true);
  DecoderFor(viewer, second.candidate.codec).DeliverOutputs();
  queue.Tick(0.25);
  EXPECT_EQ(queue.RunningTimers(0.25), 0u);
  clock.Advance(60s);
  queue.Tick(0.25);
  EXPECT_TRUE(viewer.manager->IsReceiving());
  EXPECT_TRUE(viewer.TakeStartFailures().empty());
}

// A peer that keeps talking without getting anywhere holds this machine's
// one share no longer than the bound, counted from its first message to the
// first decoded frame, whatever it sends; a message this side rejects is no
// progress, and does not restart the wait for the next one.
TEST_F(NegotiationTest, APeerHoldsTheViewerNoLongerThanTheBound) {
  auto& queue = *viewer.world.queue;
  struct Case {
    const char* name;
    bool receives;  // the stream started
    int endsAt;     // seconds after the peer's first message
    std::function<void(const VideoNegotiationMessage& offer)> talk;  // at once, then every 8 s
  };
  const Case cases[] = {
      {"rejected offers: the silence deadline", false, 10,
       [&](const VideoNegotiationMessage& offer) {
         VideoNegotiationMessage unsupported = offer;
         unsupported.candidate.profile = "no-such-profile";
         viewer.Negotiation(unsupported);
         EXPECT_EQ(MessageTypes(viewer.TakeNegotiation()), std::vector<Msg>{Msg::VideoReject});
       }},
      {"accepted offers: the bound", false, 20,
       [&](const VideoNegotiationMessage& offer) {
         viewer.Negotiation(offer);
         EXPECT_EQ(MessageTypes(viewer.TakeNegotiation()), std::vector<Msg>{Msg::VideoAccept});
       }},
      {"a stream that never decodes, committed early: the bound", true, 20,
       [&](const VideoNegotiationMessage& offer) {
         VideoNegotiationMessage commit = Reply(Msg::VideoCommit, offer);
         commit.candidate = offer.candidate;
         viewer.Negotiation(commit);
         viewer.TakeNegotiation();
       }},
  };
  uint32_t requestId = 100001;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto offer = c.receives ? ViewerReceiving(++requestId) : ViewerOpenedWithOffer(++requestId);
    ASSERT_EQ(offer.type, Msg::VideoOffer);
    for (int second = 0; second < c.endsAt; ++second) {
      if (second % 8 == 0) c.talk(offer);
      EXPECT_TRUE(viewer.TakeStartFailures().empty()) << "at " << second << " s";
      EXPECT_EQ(viewer.manager->IsReceiving(), c.receives) << "at " << second << " s";
      clock.Advance(1s);
      queue.Tick(0.25);
    }
    EXPECT_FALSE(viewer.manager->IsReceiving());
    auto abort = viewer.TakeNegotiation();
    ASSERT_EQ(MessageTypes(abort), std::vector<Msg>{Msg::VideoAbort});
    EXPECT_EQ(abort[0].reason, "negotiation_timed_out");
    if (!c.receives) {
      EXPECT_EQ(viewer.TakeStartFailures(),
                (std::vector<EngineUnderTest::StartFailure>{{ShareStartFailure::NegotiationTimedOut, true}}));
    }
    EXPECT_EQ(queue.RunningTimers(0.25), 0u);
    // Another device's share is heard.
    viewer.Negotiation(SenderCapabilities(900000 + requestId));
    EXPECT_EQ(MessageTypes(viewer.TakeNegotiation()), std::vector<Msg>{Msg::VideoCapabilities});
    viewer.manager->CancelRemoteSenderStart();
    viewer.TakeSent();
    viewer.TakeStartFailures();
  }
}

// A sender that gives up on a mirror tells the viewer, which lets go at
// once: a new start a second later is answered.
TEST_F(NegotiationTest, AGivenUpStartFreesTheViewerAtOnce) {
  ASSERT_TRUE(sender.manager->BeginMirrorVideoNegotiation(ShareScreenConfig{}));
  auto opening = sender.TakeSent();
  for (auto& p : opening) viewer.manager->HandleNetworkPacket(p.type, p.payload, false);
  // The viewer's answer is lost on the way.
  ASSERT_EQ(MessageTypes(viewer.TakeNegotiation()), std::vector<Msg>{Msg::VideoCapabilities});
  clock.Advance(2s);
  sender.world.queue->Tick(0.25);
  viewer.world.queue->Tick(0.25);
  EXPECT_EQ(sender.TakeStartFailures(),
            (std::vector<EngineUnderTest::StartFailure>{{ShareStartFailure::NegotiationTimedOut, true}}));
  for (auto& p : sender.TakeSent()) viewer.manager->HandleNetworkPacket(p.type, p.payload, false);
  EXPECT_EQ(viewer.TakeStartFailures(),
            (std::vector<EngineUnderTest::StartFailure>{{ShareStartFailure::PeerAborted, true}}));
  EXPECT_EQ(viewer.world.queue->RunningTimers(0.25), 0u);

  clock.Advance(1s);
  ASSERT_TRUE(sender.manager->BeginMirrorVideoNegotiation(ShareScreenConfig{}));
  Exchange(sender, viewer);
  EXPECT_TRUE(sender.manager->IsSending());
  EXPECT_TRUE(viewer.manager->IsReceiving());
}

// A mirror the peer asked for (and the user allowed) holds the claim on the
// request until the peer answers, ends it, or the deadline passes.
TEST_F(NegotiationTest, ARequestedMirrorReleasesItsClaimWhenThePeerFallsSilentOrStops) {
  struct Case {
    const char* name;
    std::function<void()> end;
    std::vector<Type> replies;  // the commands the requester hears at the end
    ShareStartFailure reason;
  };
  const Case cases[] = {
      {"silent for ten seconds",
       [&] {
         clock.Advance(9999ms);
         sender.world.queue->Tick(0.25);
         EXPECT_TRUE(sender.TakeCommands().empty());
         clock.Advance(1ms);
         sender.world.queue->Tick(0.25);
       },
       {Type::RequestStartFailed}, ShareStartFailure::NegotiationTimedOut},
      {"Request Stop Server while nothing runs",
       [&] { sender.Command(Type::RequestStopServer, 0, 0, 0, 7); }, {}, ShareStartFailure::PeerAborted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t negotiated = kShareScreenCommandFlagTcpMedia | kShareScreenCommandFlagNegotiated;
    sender.Command(Type::RequestStartServer, 1920, 1080, negotiated, 7);
    EXPECT_EQ(Types(sender.TakeCommands()), std::vector<Type>{Type::RequestStartAccepted});
    c.end();
    EXPECT_EQ(Types(sender.TakeCommands()), c.replies);
    EXPECT_EQ(sender.TakeStartFailures(), (std::vector<EngineUnderTest::StartFailure>{{c.reason, true}}));
    // The next request is served, not rejected.
    sender.Command(Type::RequestStartServer, 1920, 1080, negotiated, 8);
    EXPECT_EQ(Types(sender.TakeCommands()), std::vector<Type>{Type::RequestStartAccepted});
    sender.manager->CancelRemoteSenderStart();
    sender.TakeSent();
  }
}

}  // namespace
}  // namespace ZolmarenScreen::ShareScreen

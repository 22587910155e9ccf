// ZM_TSAN: the handshake runs on the fallback thread and two receive threads.
// The dedicated media connection: a share start from one share manager to
// another over [::1] and over link-local addresses between two namespaces,
// the receiver's side of the handshake against a scripted sender, the waits
// that give up, and what happens when the media connection cannot carry the
// share. Engines are scripted; sockets, threads and timers are real.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "platform/MainQueue.h"
#include "share/ShareManagerImpl.h"
#include "tests/share/ShareManagerTestSupport.h"

namespace ZolmarenScreen::Share::Testing {
namespace {

using ShareScreen::ShareScreenCommandType;
using ShareScreen::ShareScreenMediaHandshakeType;
using ZolmarenScreen::Testing::LogCapture;

constexpr const char* kMediaReady = "dedicated media connection ready";
constexpr const char* kFallbackReady = "asynchronous fallback ready";
constexpr const char* kFallbackUnavailable = "asynchronous fallback unavailable";

std::vector<uint8_t> FramePayload(uint32_t sequence) {
  const std::vector<uint8_t> bytes = {0, 0, 0, 1, 0x65, 1, 2, 3};
  return ShareScreen::MakeShareScreenFramePayload(
      ShareScreen::MakeShareScreenFrameHeader(1, sequence, 1280, 720, bytes.size(), true), bytes);
}

std::string Dump(const LogCapture& log) {
  std::string all;
  for (const auto& line : log.Lines()) all += line + "\n";
  return all;
}

// A sender and a receiver share manager. Where a namespace pair is given, the
// receiver lives in the first and the sender in the second.
struct SharePair {
  explicit SharePair(ShareManagerTimings senderTimings = {}) : sender(senderTimings) {}

  bool Start() { return receiver.Start() && sender.Start(); }
  bool StartExtend(const std::string& address, const std::string& interfaceName = {}) {
    NetworkEndpoint endpoint{address, receiver.manager->LocalTcpPort(), 0, interfaceName};
    return sender.manager->StartShareScreenTo(endpoint, 0, ShareScreen::ShareScreenConfig{});
  }

  ManagedShare receiver;
  ManagedShare sender;
};

// --- Two share managers -----------------------------------------------------------------------

void ExpectStreamsOverTcpMedia(SharePair& pair, LogCapture& log) {
  // The receiver claimed the control connection with the capabilities and
  // adopted the media connection with the handshake.
  ASSERT_TRUE(Eventually([&] { return log.Has(kFallbackReady); })) << Dump(log);
  EXPECT_EQ(log.Count(kMediaReady), 1u);
  EXPECT_EQ(pair.receiver.listener->Count("peer-connected:"), 1u);
  EXPECT_EQ(pair.receiver.engine->HandledCount(Network::kVideoNegotiationPacketType), 1u);

  // Before the sender runs, nothing carries media.
  EXPECT_FALSE(pair.sender.engine->SendMedia(Network::kImageFramePacketType, FramePayload(0)));

  // The sender starts with the dedicated TCP media as its negotiated transport;
  // the fallback thread announces the stream again and asks for a key frame.
  ASSERT_TRUE(pair.sender.engine->StartSending(kShareScreenStartClientFlagsTcpMedia | kShareScreenCommandFlagNegotiated));
  ASSERT_TRUE(Eventually([&] { return pair.sender.engine->CallCount("KeyFrame:plain") == 1; }));
  EXPECT_EQ(pair.sender.engine->CallCount("RetryStartClient"), 1u);
  EXPECT_TRUE(log.Has("sender transport selected=TCP"));
  ASSERT_TRUE(Eventually(
      [&] { return pair.receiver.engine->HandledCount(Network::kControlCommandPacketType) == 2; }));

  for (uint32_t sequence = 0; sequence < 3; ++sequence) {
    EXPECT_TRUE(pair.sender.engine->SendMedia(Network::kImageFramePacketType, FramePayload(sequence)));
  }
  ASSERT_TRUE(Eventually([&] { return pair.receiver.engine->HandledCount(Network::kImageFramePacketType) == 3; }));
  const auto handled = pair.receiver.engine->HandledPackets();
  uint32_t expected = 0;
  for (const auto& packet : handled) {
    if (packet.type == Network::kImageFramePacketType) {
      EXPECT_EQ(packet.payload, FramePayload(expected++));
    }
  }

  // Cursor state goes both as a datagram and on the media connection; both pass the receiver's filters.
  EXPECT_TRUE(pair.sender.engine->SendCursorState(Network::kCursorDataPacketType, CursorStatePayload(1)));
  ASSERT_TRUE(Eventually([&] { return pair.receiver.engine->HandledCount(Network::kCursorDataPacketType) == 2; }));
  EXPECT_FALSE(log.Has("reason=unassigned-endpoint"));
  EXPECT_FALSE(log.Has("from unassigned TCP connection"));
}

TEST(ShareManagerMediaConnection, ExtendStreamsOverTheMediaConnectionOnLoopback) {
  LogCapture log;
  SharePair pair;
  ASSERT_TRUE(pair.Start());
  ASSERT_TRUE(pair.StartExtend("::1"));
  ExpectStreamsOverTcpMedia(pair, log);

  // A stop on the sender closes the media connection; the receiver's share goes on over its control connection.
  pair.sender.manager->StopShareScreen();
  ASSERT_TRUE(Eventually([&] { return pair.receiver.listener->Count("closed:") == 1; }));
  EXPECT_EQ(pair.receiver.listener->Count("peer-disconnected:"), 0u);
  EXPECT_TRUE(log.Has("fallback connection closed; keeping control"));
  EXPECT_FALSE(pair.sender.engine->SendMedia(Network::kImageFramePacketType, FramePayload(9)));
}

// The viewer stops reading its media connection while a frame is being sent
// to it, and the sender's share manager goes (the application quits): the
// frame's send ends at once, so the engine's stop, which waits for its send
// worker, does not wait for the transport to give up on the viewer.
TEST(ShareManagerMediaConnection, DestructionDoesNotWaitForAViewerThatStoppedReading) {
  LogCapture log;
  // The viewer takes the first frame and then reads nothing more. Its receive
  // thread may still be on its way out of that frame when the test ends: it
  // holds what it waits on.
  struct Viewer {
    std::mutex mutex;
    std::condition_variable changed;
    bool reading = false, busy = false;
    void ReadAgain() {
      {
        std::lock_guard lock(mutex);
        reading = true;
      }
      changed.notify_all();
    }
  };
  auto viewer = std::make_shared<Viewer>();
  std::atomic<int> sent{0};
  std::thread sendWorker;
  SharePair pair;
  struct ReadsAgain {
    std::shared_ptr<Viewer> viewer;
    ~ReadsAgain() { viewer->ReadAgain(); }
  } readsAgain{viewer};
  ASSERT_TRUE(pair.Start());
  ASSERT_TRUE(pair.StartExtend("::1"));
  ASSERT_TRUE(Eventually([&] { return log.Has(kFallbackReady); })) << Dump(log);
  ASSERT_TRUE(pair.sender.engine->StartSending(kShareScreenStartClientFlagsTcpMedia | kShareScreenCommandFlagNegotiated));
  ASSERT_TRUE(Eventually([&] { return log.Has("sender transport selected=TCP"); }));
  pair.receiver.engine->SetPacketHook([viewer](uint32_t type) {
    if (type != Network::kImageFramePacketType) return;
    std::unique_lock lock(viewer->mutex);
    viewer->busy = true;
    viewer->changed.notify_all();
    viewer->changed.wait(lock, [&] { return viewer->reading; });
  });
  // The send worker: frames until the viewer's buffers are full and a send
  // waits; the engine's stop joins it.
  sendWorker = std::thread([&] {
    const std::vector<uint8_t> bytes(4u << 20, 0x41);
    const auto frame = ShareScreen::MakeShareScreenFramePayload(
        ShareScreen::MakeShareScreenFrameHeader(1, 0, 1280, 720, bytes.size(), true), bytes);
    for (int i = 0; i < 32; ++i) {
      if (!pair.sender.engine->SendMedia(Network::kImageFramePacketType, frame)) return;
      ++sent;
    }
  });
  pair.sender.engine->SetStopSenderHook([&] {
    if (sendWorker.joinable()) sendWorker.join();
  });
  {
    std::unique_lock lock(viewer->mutex);
    ASSERT_TRUE(viewer->changed.wait_for(lock, 30s, [&] { return viewer->busy; }));
  }
  pair.sender.manager.reset();
  EXPECT_FALSE(sendWorker.joinable());
  EXPECT_LT(sent.load(), 32) << "the sends outran the viewer's buffers";
  EXPECT_FALSE(log.Has("send made no progress")) << "the stop waited for the transport's stall limit";
}

// A share whose viewer stops reading both its connections in the middle: a
// frame send (the send worker's) waits on its media connection, and (unless
// the test sends it itself) a long control message on a thread of its own on
// its control connection. The viewer's receive threads hold the next frame
// and the next command until it reads again; the stalled control message
// ends when it does or when the sender's network stops.
struct StalledViewerShare {
  struct Viewer {
    std::mutex mutex;
    std::condition_variable changed;
    bool reading = false, mediaBusy = false, controlBusy = false;
    void ReadAgain() {
      {
        std::lock_guard lock(mutex);
        reading = true;
      }
      changed.notify_all();
    }
  };

  ~StalledViewerShare() {
    viewer->ReadAgain();
    pair.sender.manager.reset();
    if (sendWorker.joinable()) sendWorker.join();
    if (controlSender.joinable()) controlSender.join();
  }

  // More than the control connection's buffers take.
  static std::vector<uint8_t> LongControlMessage() { return std::vector<uint8_t>(15u << 20, 0x42); }

  // Brings the share up and stalls it; the fatal failure of a step ends it.
  void Stall(LogCapture& log, bool sendLongControlMessage = true) {
    ASSERT_TRUE(pair.Start());
    ASSERT_TRUE(pair.StartExtend("::1"));
    ASSERT_TRUE(Eventually([&] { return log.Has(kFallbackReady); })) << Dump(log);
    ASSERT_TRUE(
        pair.sender.engine->StartSending(kShareScreenStartClientFlagsTcpMedia | kShareScreenCommandFlagNegotiated));
    ASSERT_TRUE(Eventually([&] { return log.Has("sender transport selected=TCP"); }));
    ASSERT_TRUE(Eventually(
        [&] { return pair.receiver.engine->HandledCount(Network::kControlCommandPacketType) == 2; }));
    pair.receiver.engine->SetPacketHook([viewer = viewer](uint32_t type) {
      std::unique_lock lock(viewer->mutex);
      (type == Network::kImageFramePacketType ? viewer->mediaBusy : viewer->controlBusy) = true;
      viewer->changed.notify_all();
      viewer->changed.wait(lock, [&] { return viewer->reading; });
    });
    sendWorker = std::thread([this] {
      const std::vector<uint8_t> bytes(4u << 20, 0x41);
      const auto frame = ShareScreen::MakeShareScreenFramePayload(
          ShareScreen::MakeShareScreenFrameHeader(1, 0, 1280, 720, bytes.size(), true), bytes);
      for (int i = 0; i < 32; ++i) {
        if (!pair.sender.engine->SendMedia(Network::kImageFramePacketType, frame)) return;
      }
    });
    ASSERT_TRUE(pair.sender.engine->SendControl(
        Network::kControlCommandPacketType, CommandPayload(ShareScreenCommandType::Ping, 0, 0, 0, 0)));
    {
      std::unique_lock lock(viewer->mutex);
      ASSERT_TRUE(viewer->changed.wait_for(lock, 30s, [&] { return viewer->mediaBusy && viewer->controlBusy; }));
    }
    if (!sendLongControlMessage) return;
    // Sent while the viewer reads nothing: it waits there until the
    // connection ends.
    std::atomic<bool> controlSending{false};
    controlSender = std::thread([this, &controlSending] {
      const auto bytes = LongControlMessage();
      controlSending = true;
      pair.sender.engine->SendControl(Network::kControlCommandPacketType, bytes);
    });
    ASSERT_TRUE(Eventually([&] { return controlSending.load(); }));
    std::this_thread::sleep_for(200ms);
  }

  std::shared_ptr<Viewer> viewer = std::make_shared<Viewer>();
  SharePair pair;
  std::thread sendWorker, controlSender;
};

// The user's Stop, or quit in the application's order (the share's stop, the
// network's, the manager's end), returns within a second while the viewer
// reads nothing: the media goes before the engine's stop joins its send
// worker, and the engine's goodbye (the Stop Client) does not wait for the peer.
TEST(ShareManagerMediaConnection, StopAndQuitDoNotWaitForAViewerThatStoppedReading) {
  for (const bool quit : {false, true}) {
    SCOPED_TRACE(quit ? "quit" : "stop");
    LogCapture log;
    StalledViewerShare share;
    ASSERT_NO_FATAL_FAILURE(share.Stall(log));
    auto& pair = share.pair;
    // As the engine stops: its send worker joined, then the Stop Client.
    pair.sender.engine->SetStopSenderHook([&] {
      if (share.sendWorker.joinable()) share.sendWorker.join();
      pair.sender.engine->SendControl(Network::kControlCommandPacketType,
                                      CommandPayload(ShareScreenCommandType::StopClient, 0, 0, 0, 0));
    });

    const auto began = std::chrono::steady_clock::now();
    if (quit) {
      pair.sender.manager->StopShareScreen();
      pair.sender.manager->UninitializeNetwork();
      pair.sender.manager->SetListener(nullptr);
      pair.sender.manager.reset();
    } else {
      pair.sender.manager->StopShareScreen();
    }
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_FALSE(share.sendWorker.joinable());
    if (!quit) {
      EXPECT_FALSE(pair.sender.engine->IsSending());
    }
    EXPECT_FALSE(log.Has("send made no progress")) << "the stop waited for the transport's stall limit";
  }
}

// The main thread's own control sends while the viewer's control connection
// does not drain (a long message, then the heartbeat's Ping, a time-out's
// VideoAbort and Request Stop Server) each return at once: the control
// outbox's thread waits instead. A viewer that reads again gets them in the
// order they were said. A Stop made while they still wait returns within a
// second (its goodbye waits for them only within its bound); they are that
// session's words and still reach its peer on its connection.
TEST(ShareManagerMediaConnection, MainThreadControlSendsDoNotWaitForAViewerThatStoppedReading) {
  using Said = ScriptedEngine::Handled;
  ShareScreen::VideoNegotiationMessage abort;
  abort.type = ShareScreen::VideoNegotiationMessageType::VideoAbort;
  abort.requestId = 100001;
  abort.reason = "timeout";
  const auto ping = CommandPayload(ShareScreenCommandType::Ping, 0, 0, 0, 0);
  const auto stopClient = CommandPayload(ShareScreenCommandType::StopClient, 0, 0, 0, 0);
  const std::vector<Said> said = {
      {Network::kControlCommandPacketType, StalledViewerShare::LongControlMessage()},
      {Network::kControlCommandPacketType, ping},
      {Network::kVideoNegotiationPacketType, ShareScreen::BuildVideoNegotiationPayload(abort)},
      {Network::kControlCommandPacketType, CommandPayload(ShareScreenCommandType::RequestStopServer, 0, 0, 0, 0)},
  };
  ASSERT_FALSE(said[2].payload.empty());
  ASSERT_TRUE(Platform::IsMainThread());
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "the user stops" : "the viewer reads again");
    LogCapture log;
    StalledViewerShare share;
    ASSERT_NO_FATAL_FAILURE(share.Stall(log, false));
    auto& pair = share.pair;
    // What the viewer took on its control connection, frames aside, and the
    // stop's goodbye aside (it goes before them when they had not begun to
    // leave within its bound).
    const auto controlHandled = [&] {
      std::vector<Said> packets;
      for (auto& packet : pair.receiver.engine->HandledPackets()) {
        if (packet.type != Network::kImageFramePacketType && packet.payload != stopClient) {
          packets.push_back(std::move(packet));
        }
      }
      return packets;
    };
    const size_t before = controlHandled().size();
    for (const auto& packet : said) {
      const auto began = std::chrono::steady_clock::now();
      EXPECT_TRUE(pair.sender.engine->SendControl(packet.type, packet.payload));
      const auto took = std::chrono::steady_clock::now() - began;
      // The long message's bytes take their time to copy under a sanitizer;
      // a send that waits for the viewer takes 10 s.
      EXPECT_LT(took, &packet == &said[0] ? 5s : 1s)
          << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    }
    if (stop) {
      pair.sender.engine->SetStopSenderHook([&] {
        if (share.sendWorker.joinable()) share.sendWorker.join();
        pair.sender.engine->SendControl(Network::kControlCommandPacketType, stopClient);
      });
      const auto began = std::chrono::steady_clock::now();
      pair.sender.manager->StopShareScreen();
      const auto took = std::chrono::steady_clock::now() - began;
      EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    }
    // The viewer takes the command it held, then the long message, then
    // the main thread's others, in order.
    share.viewer->ReadAgain();
    ASSERT_TRUE(Eventually([&] { return controlHandled().size() >= before + 1 + said.size(); }, 30s));
    const auto handled = controlHandled();
    ASSERT_EQ(handled.size(), before + 1 + said.size());
    EXPECT_EQ(handled[before].payload, ping) << "the command the viewer held";
    for (size_t i = 0; i < said.size(); ++i) {
      EXPECT_EQ(handled[before + 1 + i].type, said[i].type) << i;
      EXPECT_EQ(handled[before + 1 + i].payload, said[i].payload) << i;
    }
    EXPECT_FALSE(log.Has("send made no progress")) << "a send waited for the transport's stall limit";
  }
}

// A session the engine ends itself (here a silent heartbeat's end) leaves
// its connection open, and the outbox may still hold its words (the viewer
// reads nothing for a moment). When the viewer begins again on that
// connection, its new session hears nothing of the old one: not the ended
// session's Request Stop Server, which would stop the new share.
TEST(ShareManagerMediaConnection, AnEndedSessionsQueuedWordsNeverReachTheNextOnItsConnection) {
  using Said = ScriptedEngine::Handled;
  ASSERT_TRUE(Platform::IsMainThread());
  LogCapture log;
  StalledViewerShare share;
  ASSERT_NO_FATAL_FAILURE(share.Stall(log, false));
  auto& pair = share.pair;
  const auto longMessage = StalledViewerShare::LongControlMessage();
  const auto stopServer = CommandPayload(ShareScreenCommandType::RequestStopServer, 0, 0, 0, 0);
  const auto marker = CommandPayload(ShareScreenCommandType::Ping, 0, 0, 0, 7);
  EXPECT_TRUE(pair.sender.engine->SendControl(Network::kControlCommandPacketType, longMessage));
  EXPECT_TRUE(pair.sender.engine->SendControl(Network::kControlCommandPacketType, stopServer));

  pair.sender.engine->ReportEnd(ShareEndReason::ConnectionLost);
  const size_t claims = log.Count("claimed incoming control connection");
  ASSERT_TRUE(pair.receiver.engine->SendControl(Network::kVideoNegotiationPacketType, OpeningPayload(100002)));
  ASSERT_TRUE(Eventually([&] { return log.Count("claimed incoming control connection") > claims; }))
      << "the viewer's new session did not claim the connection";
  // Said in the new session, after everything the outbox held.
  EXPECT_TRUE(pair.sender.engine->SendControl(Network::kControlCommandPacketType, marker));

  share.viewer->ReadAgain();
  const auto controlHandled = [&] {
    std::vector<Said> packets;
    for (auto& packet : pair.receiver.engine->HandledPackets()) {
      if (packet.type == Network::kControlCommandPacketType) packets.push_back(std::move(packet));
    }
    return packets;
  };
  ASSERT_TRUE(Eventually(
      [&] {
        const auto handled = controlHandled();
        return !handled.empty() && handled.back().payload == marker;
      },
      30s))
      << "the new session's word never came";
  for (const auto& packet : controlHandled()) {
    EXPECT_NE(packet.payload, stopServer) << "the ended session's Request Stop Server reached the new one";
  }
}

TEST(ShareManagerMediaConnection, ExtendStreamsBetweenNamespacesOverLinkLocal) {
  ZolmarenScreen::Testing::VethPair veth;
  if (!veth.Available()) GTEST_SKIP() << "no network namespaces here";
  LogCapture log;
  SharePair pair;
  {
    ZolmarenScreen::Testing::ScopedNetns inside(veth.NamespaceA());
    ASSERT_TRUE(inside.Entered());
    ASSERT_TRUE(pair.receiver.Start());
  }
  ZolmarenScreen::Testing::ScopedNetns inside(veth.NamespaceB());
  ASSERT_TRUE(inside.Entered());
  ASSERT_TRUE(pair.sender.Start());
  ASSERT_TRUE(pair.StartExtend(veth.LinkLocalA(), veth.InterfaceB()));
  ExpectStreamsOverTcpMedia(pair, log);
  // The receiver knows its peer by a zoned link-local address.
  const auto peers = pair.receiver.listener->Matching("peer-connected:");
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_NE(peers[0].find("fe80::"), std::string::npos) << peers[0];
  EXPECT_NE(peers[0].find('%'), std::string::npos) << peers[0];
}

TEST(ShareManagerMediaConnection, RefusedStartsMakeNoConnection) {
  LogCapture log;
  SharePair pair;
  ASSERT_TRUE(pair.Start());
  const ShareScreen::ShareScreenConfig config;
  EXPECT_FALSE(pair.sender.manager->StartShareScreenTo(std::string("::1"), 0, config));
  EXPECT_FALSE(pair.sender.manager->StartShareScreenTo(std::string(), pair.receiver.manager->LocalTcpPort(), config));
  EXPECT_FALSE(pair.sender.manager->StartShareScreen(config));
  EXPECT_EQ(log.Count("target address and Bonjour port are required"), 2u);
  EXPECT_EQ(pair.sender.listener->Count("ready:"), 0u);

  // The engine refuses the negotiation: the control connection is forgotten, not closed.
  pair.sender.engine->beginResult = false;
  EXPECT_FALSE(pair.StartExtend("::1"));
  EXPECT_EQ(pair.sender.listener->Count("ready:"), 1u);
  EXPECT_FALSE(log.Has(kMediaReady));
  EXPECT_FALSE(pair.sender.engine->SendControl(Network::kControlCommandPacketType,
                                               CommandPayload(ShareScreenCommandType::Ping, 0, 0, 0, 0)));
}

TEST(ShareManagerMediaConnection, ASecondStartReplacesTheFirstMediaConnection) {
  LogCapture log;
  SharePair pair;
  ASSERT_TRUE(pair.Start());
  ASSERT_TRUE(pair.StartExtend("::1"));
  ASSERT_TRUE(Eventually([&] { return log.Has(kFallbackReady); })) << Dump(log);
  // The receiver lets go of the first share (its viewer stopped), which stays connected.
  pair.receiver.engine->ReportService(false);
  ASSERT_TRUE(pair.StartExtend("::1"));
  ASSERT_TRUE(Eventually([&] { return log.Count(kFallbackReady) == 2; }));
  // The first media connection was closed by the second start; only the new one carries frames.
  ASSERT_TRUE(pair.sender.engine->StartSending(kShareScreenStartClientFlagsTcpMedia));
  ASSERT_TRUE(Eventually([&] { return pair.sender.engine->CallCount("KeyFrame:plain") == 1; }));
  EXPECT_TRUE(pair.sender.engine->SendMedia(Network::kImageFramePacketType, FramePayload(0)));
  ASSERT_TRUE(Eventually([&] { return pair.receiver.engine->HandledCount(Network::kImageFramePacketType) == 1; }));
}

TEST(ShareManagerMediaConnection, ALateStopOfTheLastShareLeavesTheNextOneAlone) {
  LogCapture log;
  SharePair first;
  ManagedShare otherReceiver;
  ASSERT_TRUE(first.Start());
  ASSERT_TRUE(otherReceiver.Start());
  ASSERT_TRUE(first.StartExtend("::1"));
  ASSERT_TRUE(Eventually([&] { return log.Has(kFallbackReady); }));
  ASSERT_TRUE(first.sender.engine->StartSending(kShareScreenStartClientFlagsTcpMedia));
  // The next share starts before the engine reports the end of the last one.
  first.sender.engine->sending = false;
  ASSERT_TRUE(first.sender.manager->StartShareScreenTo({"::1", otherReceiver.manager->LocalTcpPort(), 0, ""}, 0,
                                                       ShareScreen::ShareScreenConfig{}));
  ASSERT_TRUE(Eventually([&] { return log.Count(kFallbackReady) == 2; }));
  first.sender.engine->ReportService(false);
  EXPECT_TRUE(log.Has("the share started since keeps its connections"));
  // The new share's control and media connections still carry it.
  ASSERT_TRUE(first.sender.engine->StartSending(kShareScreenStartClientFlagsTcpMedia));
  EXPECT_TRUE(first.sender.engine->SendMedia(Network::kImageFramePacketType, FramePayload(0)));
  ASSERT_TRUE(Eventually([&] { return otherReceiver.engine->HandledCount(Network::kImageFramePacketType) == 1; }));
}

// --- The receiver's side against a scripted sender ---------------------------------------------

// Rejections do not depend on how long an early Open waits for its Offer.
ShareManagerTimings ShortOpenWait() {
  ShareManagerTimings timings;
  timings.openWaitsForOffer = std::chrono::milliseconds(100);
  return timings;
}

class ReceiverHandshakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(share.Start());
    port = share.manager->LocalTcpPort();
  }

  // Offers `token` on a new control connection and waits until it is taken.
  void Offer(RawPeer& control, uint64_t token) {
    const size_t before = log.Count("handshake=Offer");
    ASSERT_TRUE(control.Send(Network::kMediaHandshakePacketType, HandshakePayload(ShareScreenMediaHandshakeType::Offer, token)));
    ASSERT_TRUE(Eventually([&] { return log.Count("handshake=Offer") > before; }));
  }
  // Opens with `token` and waits for the receiver's decision.
  void Open(RawPeer& media, uint64_t token) {
    const size_t before = log.Count("handshake=Open");
    ASSERT_TRUE(media.Send(Network::kMediaHandshakePacketType, HandshakePayload(ShareScreenMediaHandshakeType::Open, token)));
    ASSERT_TRUE(Eventually([&] { return log.Count("handshake=Open") > before; }));
  }

  LogCapture log;
  ManagedShare share;
  uint16_t port = 0;
};

TEST_F(ReceiverHandshakeTest, OfferAndOpenMakeTheMediaConnection) {
  RawPeer control, media;
  ASSERT_TRUE(control.Connect("::1", port));
  Offer(control, 77);
  // The listener hears the new peer just after the log line.
  EXPECT_TRUE(Eventually([&] { return share.listener->Count("peer-connected:") == 1u; }));
  ASSERT_TRUE(media.Connect("::1", port));
  Open(media, 77);
  ASSERT_TRUE(Eventually([&] { return media.Received(Network::kMediaHandshakePacketType) == 1; }));
  ShareScreen::ShareScreenMediaHandshake ready;
  ASSERT_TRUE(ShareScreen::ParseShareScreenMediaHandshakePayload(
      media.ReceivedPayloads(Network::kMediaHandshakePacketType)[0], ready));
  EXPECT_EQ(ready.type, ShareScreenMediaHandshakeType::Ready);
  EXPECT_EQ(ready.session, 77u);

  // Frames count on the media connection only; control commands on the control connection only.
  ASSERT_TRUE(media.Send(Network::kImageFramePacketType, FramePayload(0)));
  ASSERT_TRUE(control.Send(Network::kImageFramePacketType, FramePayload(1)));
  ASSERT_TRUE(Eventually([&] { return log.Has("from unassigned TCP connection"); }));
  ASSERT_TRUE(Eventually([&] { return share.engine->HandledCount(Network::kImageFramePacketType) == 1; }));
  EXPECT_EQ(share.engine->HandledPackets().back().payload, FramePayload(0));
  // The Offer counted the peer once; the Open's own connection is no new peer.
  EXPECT_EQ(share.listener->Count("peer-connected:"), 1u);
}

TEST_F(ReceiverHandshakeTest, AnOpenReadBeforeItsOfferWaitsForIt) {
  // Each connection has its own reading thread, so the Open may come first.
  RawPeer control, media;
  ASSERT_TRUE(control.Connect("::1", port));
  ASSERT_TRUE(media.Connect("::1", port));
  ASSERT_TRUE(media.Send(Network::kMediaHandshakePacketType, HandshakePayload(ShareScreenMediaHandshakeType::Open, 41)));
  ASSERT_TRUE(control.Send(Network::kMediaHandshakePacketType, HandshakePayload(ShareScreenMediaHandshakeType::Offer, 41)));
  ASSERT_TRUE(Eventually([&] { return media.Received(Network::kMediaHandshakePacketType) == 1; }));
  EXPECT_FALSE(log.Has("handshake=Open rejected"));
}

TEST_F(ReceiverHandshakeTest, OpensThatDoNotMatchTheOfferGetNoReady) {
  const struct {
    const char* name;
    bool offerFirst;
    uint64_t offered;
    uint64_t opened;
  } cases[] = {
      {"token other than the offered one", true, 77, 78},
      {"no offer at all", false, 0, 77},
      {"the same token twice", true, 77, 77},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    LogCapture caseLog;
    ManagedShare fresh(ShortOpenWait());
    ASSERT_TRUE(fresh.Start());
    RawPeer control, media, second;
    ASSERT_TRUE(control.Connect("::1", fresh.manager->LocalTcpPort()));
    if (item.offerFirst) {
      ASSERT_TRUE(control.Send(Network::kMediaHandshakePacketType,
                               HandshakePayload(ShareScreenMediaHandshakeType::Offer, item.offered)));
      ASSERT_TRUE(Eventually([&] { return caseLog.Has("handshake=Offer"); }));
    }
    ASSERT_TRUE(media.Connect("::1", fresh.manager->LocalTcpPort()));
    if (item.offered == item.opened) {
      // The first Open is taken; the token is used up, so a second one is not.
      ASSERT_TRUE(media.Send(Network::kMediaHandshakePacketType,
                             HandshakePayload(ShareScreenMediaHandshakeType::Open, item.opened)));
      ASSERT_TRUE(Eventually([&] { return media.Received(Network::kMediaHandshakePacketType) == 1; }));
      ASSERT_TRUE(second.Connect("::1", fresh.manager->LocalTcpPort()));
    }
    RawPeer& opener = item.offered == item.opened ? second : media;
    ASSERT_TRUE(opener.Send(Network::kMediaHandshakePacketType,
                            HandshakePayload(ShareScreenMediaHandshakeType::Open, item.opened)));
    ASSERT_TRUE(Eventually([&] { return caseLog.Has("handshake=Open rejected"); }));
    // A frame on the rejected connection proves the Ready would have come first.
    ASSERT_TRUE(opener.Send(Network::kImageFramePacketType, FramePayload(0)));
    ASSERT_TRUE(Eventually([&] { return caseLog.Has("from unassigned TCP connection"); }));
    EXPECT_EQ(opener.Received(Network::kMediaHandshakePacketType), 0u);
  }
}

TEST_F(ReceiverHandshakeTest, AnOpenFromAnotherAddressIsRejected) {
  ZolmarenScreen::Testing::VethPair veth;
  if (!veth.Available()) GTEST_SKIP() << "no network namespaces here";
  ZolmarenScreen::Testing::ScopedNetns inside(veth.NamespaceA());
  ASSERT_TRUE(inside.Entered());
  LogCapture caseLog;
  ManagedShare fresh(ShortOpenWait());
  ASSERT_TRUE(fresh.Start());
  const uint16_t freshPort = fresh.manager->LocalTcpPort();
  RawPeer control, media;
  ASSERT_TRUE(control.Connect("::1", freshPort));
  ASSERT_TRUE(control.Send(Network::kMediaHandshakePacketType, HandshakePayload(ShareScreenMediaHandshakeType::Offer, 5)));
  ASSERT_TRUE(Eventually([&] { return caseLog.Has("handshake=Offer"); }));
  // Same machine, same token, but from the link-local address rather than [::1].
  ASSERT_TRUE(media.Connect(veth.LinkLocalA() + "%" + veth.InterfaceA(), freshPort, veth.InterfaceA()));
  ASSERT_TRUE(media.Send(Network::kMediaHandshakePacketType, HandshakePayload(ShareScreenMediaHandshakeType::Open, 5)));
  ASSERT_TRUE(Eventually([&] { return caseLog.Has("handshake=Open rejected"); }));
  EXPECT_TRUE(caseLog.Has("samePeer=NO"));
  EXPECT_EQ(media.Received(Network::kMediaHandshakePacketType), 0u);
}

TEST_F(ReceiverHandshakeTest, AnOfferNeverTakesOverAControlConnectionInUse) {
  const struct {
    const char* name;
    bool receiving;
    bool holdControl;  // a control connection that is still up (a negotiation, or this machine's own start)
    bool onControl;    // the Offer comes on that control connection itself
    bool accepted;
  } cases[] = {
      {"idle, on a new connection", false, false, false, true},
      {"receiving, on another connection", true, true, false, false},
      {"receiving, on the control connection", true, true, true, true},
      {"negotiating, on another connection", false, true, false, false},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    LogCapture caseLog;
    ManagedShare fresh;
    ASSERT_TRUE(fresh.Start());
    const uint16_t freshPort = fresh.manager->LocalTcpPort();
    RawPeer holder, other;
    if (item.holdControl) {
      ASSERT_TRUE(holder.Connect("::1", freshPort));
      ASSERT_TRUE(holder.Send(Network::kVideoNegotiationPacketType, SenderCapabilitiesPayload()));
      ASSERT_TRUE(Eventually([&] { return fresh.engine->HandledCount(Network::kVideoNegotiationPacketType) == 1; }));
    }
    fresh.engine->receiving = item.receiving;
    RawPeer& offerer = item.onControl ? holder : other;
    if (!item.onControl) {
      ASSERT_TRUE(other.Connect("::1", freshPort));
    }
    ASSERT_TRUE(offerer.Send(Network::kMediaHandshakePacketType, HandshakePayload(ShareScreenMediaHandshakeType::Offer, 9)));
    ASSERT_TRUE(Eventually([&] { return caseLog.Has("handshake=Offer"); }));
    EXPECT_EQ(caseLog.Has("handshake=Offer rejected"), !item.accepted);
    // A control command on the offering connection shows whether it became the control connection.
    ASSERT_TRUE(offerer.Send(Network::kControlCommandPacketType, CommandPayload(ShareScreenCommandType::Ping, 0, 0, 0, 0)));
    ASSERT_TRUE(Eventually([&] {
      return fresh.engine->HandledCount(Network::kControlCommandPacketType) == 1 ||
             caseLog.Has("from unassigned TCP connection");
    }));
    EXPECT_EQ(fresh.engine->HandledCount(Network::kControlCommandPacketType), item.accepted ? 1u : 0u);
  }
}

// An Offer's check that no share holds the control connection and its claim
// are one step: an Offer held between the two while a second connection's
// Offer claims finds the claim taken, and the session stays with the second.
// Either way an Offer's claim names its peer to the engine.
TEST_F(ReceiverHandshakeTest, AnOfferChecksAndClaimsInOneStep) {
  RawPeer first, second;
  ASSERT_TRUE(first.Connect("::1", port));
  ASSERT_TRUE(second.Connect("::1", port));
  std::atomic<int> checks{0};
  std::atomic<bool> firstHeld{false};
  share.engine->SetPendingCheck([&] {
    if (checks.fetch_add(1) != 0) return;
    // The first Offer waits here until the second has claimed.
    firstHeld = true;
    Eventually([&] { return log.Count("handshake=Offer session=") >= 1; });
  });
  ASSERT_TRUE(first.Send(Network::kMediaHandshakePacketType, HandshakePayload(ShareScreenMediaHandshakeType::Offer, 1)));
  ASSERT_TRUE(Eventually([&] { return firstHeld.load(); }));
  ASSERT_TRUE(second.Send(Network::kMediaHandshakePacketType, HandshakePayload(ShareScreenMediaHandshakeType::Offer, 2)));
  ASSERT_TRUE(Eventually([&] { return log.Has("handshake=Offer rejected") || log.Count("handshake=Offer session=") >= 2; }));
  EXPECT_TRUE(log.Has("handshake=Offer rejected"));
  EXPECT_EQ(log.Count("handshake=Offer session="), 1u);
  // The engine was told the session's peer by the one claim.
  const auto calls = share.engine->Calls();
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const std::string& call) { return call.rfind("SessionPeer:[::1]:", 0) == 0; }),
            1);
  EXPECT_EQ(share.engine->SessionPeer().rfind("[::1]:", 0), 0u);
  // The session is the second connection's.
  ASSERT_TRUE(first.Send(Network::kControlCommandPacketType, CommandPayload(ShareScreenCommandType::Ping, 0, 0, 0, 0)));
  ASSERT_TRUE(Eventually([&] { return log.Has("from unassigned TCP connection"); }));
  ASSERT_TRUE(second.Send(Network::kControlCommandPacketType, CommandPayload(ShareScreenCommandType::Ping, 0, 0, 0, 0)));
  ASSERT_TRUE(Eventually([&] { return share.engine->HandledCount(Network::kControlCommandPacketType) == 1; }));
}

// --- Waits that give up, and shares that cannot be carried ---------------------------------------

// A peer that takes the control and media connections and answers every Open
// with a Ready of another token.
struct StaleReadyPeer {
  StaleReadyPeer() : listener(std::make_shared<Network::Testing::RecordingServerListener>()) {
    server.SetListener(listener);
    server.SetConnectionListener(connectionListener);
    connectionListener->onPacket = [](Network::TcpConnection& connection) {
      // Every packet: an Open gets a Ready that matches nothing.
      connection.Send(Network::RawPacket(Network::kMediaHandshakePacketType,
                                         HandshakePayload(ShareScreenMediaHandshakeType::Ready, 1)));
    };
  }
  std::shared_ptr<Network::Testing::RecordingServerListener> listener;
  std::shared_ptr<Network::Testing::RecordingConnectionListener> connectionListener =
      std::make_shared<Network::Testing::RecordingConnectionListener>();
  Network::TcpServer server;
};

TEST(ShareManagerMediaConnection, AStaleReadyLeavesTheWaiterToGiveUp) {
  LogCapture log;
  ShareManagerTimings timings;
  timings.mediaHandshakeWait = std::chrono::milliseconds(300);
  ManagedShare sender(timings);
  ASSERT_TRUE(sender.Start());
  StaleReadyPeer peer;
  ASSERT_TRUE(peer.server.Start(0));
  NetworkEndpoint endpoint{"::1", peer.server.Port(), 0, ""};
  ASSERT_TRUE(sender.manager->StartShareScreenTo(endpoint, 0, ShareScreen::ShareScreenConfig{}));
  ASSERT_TRUE(Eventually([&] { return log.Has(kFallbackUnavailable); }));
  EXPECT_TRUE(log.Has("media handshake timed out"));
  // Stale Readies were received and changed nothing.
  EXPECT_GE(log.Count("handshake=Ready session=1 "), 1u);
  EXPECT_FALSE(log.Has(kMediaReady));
}

TEST(ShareManagerMediaConnection, TcpMediaWithoutAMediaConnectionEndsTheShareVisibly) {
  LogCapture log;
  ShareManagerTimings timings;
  timings.mediaHandshakeWait = std::chrono::milliseconds(300);
  ManagedShare sender(timings);
  ASSERT_TRUE(sender.Start());
  StaleReadyPeer peer;
  ASSERT_TRUE(peer.server.Start(0));
  NetworkEndpoint endpoint{"::1", peer.server.Port(), 0, ""};
  ASSERT_TRUE(sender.manager->StartShareScreenTo(endpoint, 0, ShareScreen::ShareScreenConfig{}));
  ASSERT_TRUE(Eventually([&] { return log.Has(kFallbackUnavailable); }));

  // The negotiation ends and the sender starts on TCP media that nothing can carry.
  ASSERT_TRUE(sender.engine->StartSending(kShareScreenStartClientFlagsTcpMedia));
  ASSERT_TRUE(Eventually([&] { return log.Has("TCP media selected without a media connection"); }));
  ASSERT_TRUE(Eventually([&] { return sender.RunPosted() > 0; }));
  EXPECT_FALSE(sender.engine->sending);
  EXPECT_EQ(sender.listener->Matching("service:").back(), "service:off");
  EXPECT_EQ(sender.engine->CallCount("RetryStartClient"), 0u);
}

TEST(ShareManagerMediaConnection, AStopReachedFromTheFallbackThreadLetsItEnd) {
  // A sender that stops itself when the fallback thread's key-frame request
  // fails ends the share from that very thread: the media reset must not wait
  // for the thread it runs on.
  LogCapture log;
  SharePair pair;
  ASSERT_TRUE(pair.Start());
  ScriptedEngine* engine = pair.sender.engine;
  engine->onKeyFrameRequest = [engine] { engine->StopSender(); };
  ASSERT_TRUE(pair.StartExtend("::1"));
  ASSERT_TRUE(Eventually([&] { return log.Has(kFallbackReady); })) << Dump(log);
  ASSERT_TRUE(engine->StartSending(kShareScreenStartClientFlagsTcpMedia)) << Dump(log);
  ASSERT_TRUE(Eventually([&] { return engine->CallCount("StopSender") == 1; }));
  ASSERT_TRUE(Eventually([&] { return pair.sender.listener->Matching("service:").back() == "service:off"; }));
  engine->onKeyFrameRequest = nullptr;
  // Both Start Clients arrived before the receiver lets go of the share.
  ASSERT_TRUE(Eventually(
      [&] { return pair.receiver.engine->HandledCount(Network::kControlCommandPacketType) == 2; }));
  pair.receiver.engine->ReportService(false);

  // The manager is whole: another share starts and streams.
  ASSERT_TRUE(pair.StartExtend("::1"));
  ASSERT_TRUE(Eventually([&] { return log.Count(kFallbackReady) == 2; }));
  ASSERT_TRUE(engine->StartSending(kShareScreenStartClientFlagsTcpMedia));
  ASSERT_TRUE(Eventually([&] { return engine->CallCount("KeyFrame:plain") == 2; }));
  EXPECT_TRUE(engine->SendMedia(Network::kImageFramePacketType, FramePayload(0)));
  pair.sender.manager->StopShareScreen();
}

}  // namespace
}  // namespace ZolmarenScreen::Share::Testing

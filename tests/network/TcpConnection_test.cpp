// ZM_TSAN: receive threads, concurrent sends and Close from other threads.
// TcpConnection against raw IPv6 peers on loopback and across a veth pair.
#include "network/TcpConnection.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <gtest/gtest.h>

#include <atomic>
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Set only in address or thread sanitizer builds. The tests that measure allocated bytes skip
// themselves without it.
#define ZM_HAVE_ALLOCATOR_STATS 1
// Supplied by the sanitizer runtime, so it is declared only where that runtime is linked in.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif
#include <csignal>
#include <thread>

#include "network/TcpServer.h"
#include "tests/network/NetworkTestHelpers.h"
#include "tests/support/ForkedTest.h"
#include "tests/support/TestSupport.h"

namespace ZolmarenScreen::Network {
namespace {

using namespace Testing;
using ZolmarenScreen::Testing::ScopedNetns;
using ZolmarenScreen::Testing::VethPair;

// Atomic because the signal handler changes it, on whichever thread the signal reaches.
std::atomic<int> gBrokenPipeSignals{0};

// A connection to a raw peer on [::1], with a recording listener.
class TcpConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Counted rather than fatal, so that a raised signal shows as a failure.
    std::signal(SIGPIPE, [](int) { ++gBrokenPipeSignals; });
    gBrokenPipeSignals = 0;
    listener_ = std::make_shared<RecordingConnectionListener>();
  }
  void TearDown() override { std::signal(SIGPIPE, SIG_DFL); }

  // Opens the connection under test and returns the raw peer.
  RawSocket Open(std::shared_ptr<PacketFactory> factory = nullptr) {
    // Open runs on one thread: the system completes the handshake from the listen queue, so
    // Connect returns before Accept is called. The listening socket closes on return, which leaves
    // the accepted peer open. Each call replaces connection_, so a test that opens several must
    // keep the earlier ones itself.
    RawSocket server = RawSocket::ListenOn();
    EXPECT_GE(server.Fd(), 0);
    connection_ = std::make_shared<TcpConnection>(std::move(factory));
    // Set before Connect, so that the "connected" event is not missed.
    connection_->SetListener(listener_);
    EXPECT_TRUE(connection_->Connect("::1", server.Port(), 2000, ""));
    return server.Accept();
  }

  std::shared_ptr<RecordingConnectionListener> listener_;
  std::shared_ptr<TcpConnection> connection_;
};

TEST_F(TcpConnectionTest, ConnectRecordsBothEnds) {
  RawSocket peer = Open();
  ASSERT_GE(peer.Fd(), 0);
  EXPECT_TRUE(connection_->IsConnected());
  EXPECT_EQ(connection_->RemoteAddress(), "::1");
  EXPECT_EQ(connection_->LocalAddress(), "::1");
  EXPECT_EQ(connection_->InterfaceName(), "lo");
  EXPECT_GT(connection_->RemotePort(), 0);
  // Read without waiting: "connected" must have been reported by the time Connect returns.
  EXPECT_EQ(listener_->log.Events(), std::vector<std::string>{"connected"});
}

TEST_F(TcpConnectionTest, FrameSentByteByByteAndAnEmptyFrameArriveWhole) {
  RawSocket peer = Open();
  ASSERT_GE(peer.Fd(), 0);
  auto frame = Frame(kControlCommandPacketType, {'h', 'e', 'l', 'l', 'o'});
  // Thirteen separate writes, with pauses, so that the receiver is likely to see both the header
  // and the payload in fragments.
  for (uint8_t byte : frame) {
    ASSERT_TRUE(peer.SendAll({byte}));
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(peer.SendAll(Frame(kCursorDataPacketType, {})));
  // "connected" and two packets make three events.
  ASSERT_TRUE(listener_->log.WaitFor([](const auto& events) { return events.size() == 3; }));
  auto packets = listener_->Packets();
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].type, kControlCommandPacketType);
  EXPECT_EQ(packets[0].payload, (std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'}));
  EXPECT_EQ(packets[1].type, kCursorDataPacketType);
  EXPECT_TRUE(packets[1].payload.empty());
  EXPECT_TRUE(connection_->IsConnected());
}

TEST_F(TcpConnectionTest, LargestValidFrameArrives) {
  RawSocket peer = Open();
  // The header counts towards the length, so this payload brings the frame to exactly
  // kMaxPacketLength.
  std::vector<uint8_t> payload(kMaxPacketLength - kPacketHeaderSize);
  // Neighbouring bytes differ, so a lost or shifted piece is likely to show in the comparison.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 7);
  // Sent from its own thread, because a frame of this size can block the sender until the
  // connection has read part of it.
  std::thread sender([&] { peer.SendAll(Frame(kImageFramePacketType, payload)); });
  const bool arrived = listener_->log.WaitForEvent("packet", 60s);
  if (!arrived) connection_->Close();  // the peer's writes fail and its thread ends
  sender.join();
  ASSERT_TRUE(arrived);
  auto packets = listener_->Packets();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_TRUE(packets[0].payload == payload);
}

TEST_F(TcpConnectionTest, BadFramesEndTheConnection) {
  auto refusing = std::make_shared<PacketFactory>();
  // The null packet makes the factory refuse type 77, while other types still get the default
  // packet.
  refusing->Register(77, [] { return std::unique_ptr<Packet>(); });
  // Bad data is reported as an error before the end, while a peer that merely closes, even in the
  // middle of a frame, gives "disconnected" alone. The oversize header announces 0x01000001 =
  // 16777217, one past the limit.
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
    bool closeAfter;
    std::vector<std::string> events;
  } cases[] = {
      {"oversize header",
       {0x01, 0x00, 0x00, 0x01, 'S', 'C', 'R', 'F'},
       false,
       {"connected", "error:Invalid packet header received over IPv6 TCP", "disconnected"}},
      {"header of 7", {0, 0, 0, 7, 0, 0, 0, 1}, false,
       {"connected", "error:Invalid packet header received over IPv6 TCP", "disconnected"}},
      {"refused type", Frame(77, {1}), false,
       {"connected", "error:Packet factory rejected packet type 77", "disconnected"}},
      {"close mid-frame", {0, 0, 0, 100, 'S', 'C', 'R', 'C', 1, 2, 3}, true, {"connected", "disconnected"}},
      {"close mid-header", {0, 0, 0}, true, {"connected", "disconnected"}},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.what);
    // A new listener for each case keeps the events of earlier connections out of the comparison.
    listener_ = std::make_shared<RecordingConnectionListener>();
    RawSocket peer = Open(refusing);
    ASSERT_TRUE(peer.SendAll(item.bytes));
    if (item.closeAfter) peer.Reset();
    ASSERT_TRUE(listener_->log.WaitForEvent("disconnected"));
    EXPECT_EQ(listener_->log.Events(), item.events);
    // A frame that was cut short or refused must not reach the listener.
    EXPECT_TRUE(listener_->Packets().empty());
    EXPECT_FALSE(connection_->IsConnected());
    // The addresses survive an end the peer caused.
    EXPECT_EQ(connection_->LocalAddress(), "::1");
    // Where the connection gave up by itself, it must also close its socket, which the peer sees
    // as the end of the stream.
    if (!item.closeAfter) {
      EXPECT_TRUE(peer.WaitForEndOfStream());
    }
  }
}

// Six peers each announce 0x01000000 = 16 MiB, the largest valid length, but send ten bytes of
// payload. Reserving by announcement would take 96 MiB; the test allows 8 MiB for all six
// together.
TEST_F(TcpConnectionTest, AnnouncedPayloadIsNotReservedBeforeItArrives) {
#ifndef ZM_HAVE_ALLOCATOR_STATS
  GTEST_SKIP() << "needs the sanitizer allocator's statistics";
#else
  constexpr int kPeers = 6;
  std::vector<RawSocket> peers;
  std::vector<std::shared_ptr<TcpConnection>> connections;
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(Open());
    // The next Open replaces connection_, so each one is kept here to be closed at the end.
    connections.push_back(connection_);
  }
  // Gives the receive threads time to start, so that their start-up memory falls before the first
  // reading.
  std::this_thread::sleep_for(100ms);
  const size_t before = __sanitizer_get_current_allocated_bytes();
  // Each peer announces the largest frame and sends a few bytes of it.
  std::vector<uint8_t> start = {0x01, 0x00, 0x00, 0x00, 'S', 'C', 'R', 'F', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  for (auto& peer : peers) ASSERT_TRUE(peer.SendAll(start));
  std::this_thread::sleep_for(300ms);
  const size_t after = __sanitizer_get_current_allocated_bytes();
  // The sizes are unsigned: if memory was freed in between, a plain subtraction would wrap round
  // to a huge number.
  EXPECT_LT(after > before ? after - before : 0, size_t(8) << 20);
  for (auto& connection : connections) connection->Close();
#endif
}

// A receive thread's buffers are mapped from the system, not taken from the
// allocator, whose per-thread arenas would keep them after the thread ended.
TEST_F(TcpConnectionTest, ReceiveBuffersStayOutOfTheAllocator) {
#ifndef ZM_HAVE_ALLOCATOR_STATS
  GTEST_SKIP() << "needs the sanitizer allocator's statistics";
#else
  // Most of a 1 MiB frame, the rest held back.
  std::vector<uint8_t> bytes = {0x00, 0x10, 0x00, 0x00, 'S', 'C', 'R', 'F'};
  // 600 KiB lies past the 512 KiB awaited below and short of the announced 1 MiB, so the frame is
  // still partial when memory is measured.
  bytes.resize(bytes.size() + 600 * 1024, 0x5A);
  std::this_thread::sleep_for(100ms);
  // Taken after the test's own 600 KiB buffer is built, so that buffer does not count as growth.
  const size_t before = __sanitizer_get_current_allocated_bytes();
  RawSocket peer = Open();
  ASSERT_TRUE(peer.SendAll(bytes));
  // Waits for the byte count, not for a fixed time, so the second reading is taken while the
  // partial frame is really held.
  ASSERT_TRUE(ZolmarenScreen::Testing::WaitFor([] { return TcpConnection::PartialPacketBytes() > 512 * 1024; }, 10s));
  const size_t during = __sanitizer_get_current_allocated_bytes();
  // 256 KiB is less than half of what has arrived, so a payload kept in the allocator would exceed
  // it.
  EXPECT_LT(during > before ? during - before : 0, size_t(256) << 10);
  // The frame still arrives whole.
  ASSERT_TRUE(peer.SendAll(std::vector<uint8_t>((1 << 20) - bytes.size(), 0x5A)));
  // The peer has just sent the missing 1048576 - 614408 = 434168 bytes, which complete the frame.
  ASSERT_TRUE(listener_->log.WaitForEvent("packet", 10s));
  EXPECT_EQ(listener_->Packets()[0].payload, std::vector<uint8_t>(size_t(1 << 20) - 8, 0x5A));
  connection_->Close();
#endif
}

TEST_F(TcpConnectionTest, SendsFramesAndRefusesEmptyOnes) {
  RawSocket peer = Open();
  EXPECT_TRUE(connection_->Send(RawPacket(kVideoNegotiationPacketType, {'{', '}'})));
  EXPECT_TRUE(connection_->Send(Packet(kRtpSignalPacketType)));
  // A complete frame written by hand: length 9, type 5 and one payload byte.
  const uint8_t raw[] = {0, 0, 0, 9, 0, 0, 0, 5, 42};
  EXPECT_TRUE(connection_->SendRaw(raw, sizeof raw));
  EXPECT_FALSE(connection_->SendRaw(raw, 0));
  EXPECT_FALSE(connection_->SendRaw(nullptr, 4));
  auto expected = Frame(kVideoNegotiationPacketType, {'{', '}'});
  auto empty = Frame(kRtpSignalPacketType, {});
  expected.insert(expected.end(), empty.begin(), empty.end());
  expected.insert(expected.end(), raw, raw + sizeof raw);
  // The three frames, 10 + 8 + 9 = 27 bytes, must arrive in the order they were sent, with nothing
  // from the two refused calls ahead of or between them.
  EXPECT_EQ(peer.Receive(expected.size()), expected);

  connection_->Close();
  EXPECT_FALSE(connection_->IsConnected());
  EXPECT_FALSE(connection_->Send(RawPacket(1, {1})));
  // Close clears the local address and the interface name but keeps the remote address. After an
  // end the peer caused, the local address stays, as BadFramesEndTheConnection checks.
  EXPECT_TRUE(connection_->LocalAddress().empty());
  EXPECT_TRUE(connection_->InterfaceName().empty());
  EXPECT_EQ(connection_->RemoteAddress(), "::1");
  EXPECT_TRUE(peer.WaitForEndOfStream());
  // A Close from this side is silent: no "disconnected" follows.
  EXPECT_EQ(listener_->log.Events(), std::vector<std::string>{"connected"});
}

TEST_F(TcpConnectionTest, ConcurrentSendsNeverInterleave) {
  RawSocket peer = Open();
  constexpr int kThreads = 4;
  constexpr int kPackets = 60;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kPackets; ++i) {
        // Each payload repeats its sender's number, in sizes up to 40 KiB.
        std::vector<uint8_t> payload(size_t(1 + (i * 977 + t * 131) % 40000), uint8_t(t));
        // The type carries the sender's number: a frame of type 102 must hold nothing but twos.
        // With t = 1 and i = 2 the size is 1 + (1954 + 131) = 2086 bytes.
        EXPECT_TRUE(connection_->Send(RawPacket(uint32_t(100 + t), std::move(payload))));
      }
    });
  }
  int frames = 0;
  // Read before the senders are joined, because they can block once the socket buffers are full.
  // Interleaved writes would put payload where a header belongs, or mix two senders' bytes in one
  // payload.
  while (frames < kThreads * kPackets) {
    auto headerBytes = peer.Receive(8);
    ASSERT_EQ(headerBytes.size(), 8u);
    PacketHeader header;
    ASSERT_TRUE(Packet::TryReadHeader(headerBytes.data(), 8, header));
    // Keeps header.type - 100 below from wrapping round.
    ASSERT_GE(header.type, 100u);
    auto payload = peer.Receive(header.length - 8);
    ASSERT_EQ(payload.size(), header.length - 8);
    EXPECT_TRUE(std::all_of(payload.begin(), payload.end(), [&](uint8_t b) { return b == header.type - 100; }));
    ++frames;
  }
  for (auto& sender : senders) sender.join();
}

TEST_F(TcpConnectionTest, CloseEndsASendThatAPeerWhichDoesNotReadHasStalled) {
  RawSocket peer = Open();
  ASSERT_GE(peer.Fd(), 0);
  std::atomic<bool> finished{false};
  // Starts as true, so the final check passes only if Send really returned false.
  std::atomic<bool> result{true};
  std::thread sender([&] {
    // Far more than the socket buffers on both sides can hold.
    result = connection_->Send(RawPacket(kImageFramePacketType, std::vector<uint8_t>(64 << 20, 1)));
    finished = true;
  });
  // The peer reads nothing, so the send fills both buffers and stalls.
  std::this_thread::sleep_for(300ms);
  // Makes sure that Close meets a send still under way.
  EXPECT_FALSE(finished);
  connection_->Close();
  // Waiting with a limit first records a failure if Close does not free the sender; the join alone
  // would just hang.
  EXPECT_TRUE(ZolmarenScreen::Testing::WaitFor([&] { return finished.load(); }, 30s));
  sender.join();
  EXPECT_FALSE(result);
  EXPECT_EQ(gBrokenPipeSignals, 0);
  // Close says nothing, and neither does the send it ended.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(listener_->log.Events(), std::vector<std::string>{"connected"});
}

// A bounded send to a peer that reads nothing gives up at its bound: one that
// could not begin (another thread's send holds the connection) leaves the
// connection as it was; one the bound cut short ends it, as a stalled send
// does. A peer that reads takes it whole.
TEST_F(TcpConnectionTest, ABoundedSendGivesUpOnAPeerThatDoesNotRead) {
  // In the first case 64 bytes wait behind a stalled 64 MiB send and give up unsent, so the stream
  // is still intact and the connection may live on. In the second, 16 MiB begin to flow and stop
  // in the middle of a frame, after which the peer could no longer tell where the next frame
  // starts, so the connection has to end.
  const struct {
    const char* name;
    bool heldByAnotherSend;
    size_t bytes;
    bool ends;
  } cases[] = {
      {"behind another thread's stalled send", true, 64, false},
      {"cut short by its bound", false, 16u << 20, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    listener_ = std::make_shared<RecordingConnectionListener>();
    RawSocket peer = Open();
    ASSERT_GE(peer.Fd(), 0);
    std::thread other;
    if (c.heldByAnotherSend) {
      other = std::thread(
          [&] { connection_->Send(RawPacket(kImageFramePacketType, std::vector<uint8_t>(64 << 20, 1))); });
      // Under way once the peer's socket holds its first bytes.
      ASSERT_TRUE(ZolmarenScreen::Testing::WaitFor(
          [&] {
            int waiting = 0;
            // FIONREAD tells how many bytes wait without taking them, so the peer still reads
            // nothing.
            return ioctl(peer.Fd(), FIONREAD, &waiting) == 0 && waiting > 0;
          },
          10s));
    }
    const RawPacket packet(kControlCommandPacketType, std::vector<uint8_t>(c.bytes, 2));
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(connection_->SendWithin(packet, 200));
    // The bound is 200 ms; the rest is slack for a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
    if (c.ends) {
      // The connection's end may follow a little after SendWithin returns, hence a wait and not a
      // single check.
      EXPECT_TRUE(ZolmarenScreen::Testing::WaitFor([&] { return !connection_->IsConnected(); }, 10s));
    } else {
      EXPECT_TRUE(connection_->IsConnected());
    }
    // Also frees the other thread's stalled send; without it the join would not return.
    connection_->Close();
    if (other.joinable()) other.join();
  }
  // A peer that reads takes it whole.
  RawSocket peer = Open();
  ASSERT_TRUE(connection_->SendWithin(RawPacket(kControlCommandPacketType, {1, 2, 3}), 200));
  EXPECT_EQ(peer.Receive(kPacketHeaderSize + 3).size(), kPacketHeaderSize + 3);
  EXPECT_EQ(gBrokenPipeSignals, 0);
}

TEST_F(TcpConnectionTest, SendToAPeerThatWentAwayFailsWithoutSignal) {
  RawSocket peer = Open();
  peer.Reset();
  // Once this is logged the connection knows of the end, so the Send below must fail rather than
  // fill a socket buffer.
  ASSERT_TRUE(listener_->log.WaitForEvent("disconnected"));
  EXPECT_FALSE(connection_->Send(RawPacket(1, std::vector<uint8_t>(1 << 20, 1))));
  // By default, writing to a broken connection raises SIGPIPE, which would kill a program that
  // does not handle it.
  EXPECT_EQ(gBrokenPipeSignals, 0);
}

TEST_F(TcpConnectionTest, CloseFromInsideThePacketCallbackEndsTheLoopAfterIt) {
  // Set before Open, because the receive thread reads onPacket without a lock.
  listener_->onPacket = [](TcpConnection& connection) { connection.Close(); };
  RawSocket peer = Open();
  auto frames = Frame(kControlCommandPacketType, {1});
  auto second = Frame(kControlCommandPacketType, {2});
  frames.insert(frames.end(), second.begin(), second.end());
  // Both frames go out in one write, so the second may already have been received when the first
  // one's callback closes the connection.
  ASSERT_TRUE(peer.SendAll(frames));
  EXPECT_TRUE(peer.WaitForEndOfStream());
  std::this_thread::sleep_for(50ms);
  // The first packet is logged after its callback has closed the connection. The second is
  // dropped, and there is no "disconnected", since the end came from this side.
  EXPECT_EQ(listener_->log.Events(), (std::vector<std::string>{"connected", "packet"}));
  EXPECT_FALSE(connection_->IsConnected());
}

TEST_F(TcpConnectionTest, ConnectionOwnedOnlyByItsThreadEndsThere) {
  RawSocket peer = Open();
  // Watches the connection without keeping it alive.
  std::weak_ptr<TcpConnection> weak = connection_;
  connection_.reset();
  EXPECT_FALSE(weak.expired());  // its receive thread keeps it
  peer.Reset();
  ASSERT_TRUE(listener_->log.WaitForEvent("disconnected"));
  // The last reference is dropped on the receive thread itself, so the connection's destruction
  // cannot depend on joining that thread.
  EXPECT_TRUE(ZolmarenScreen::Testing::WaitFor([&] { return weak.expired(); }, 5s));
}

TEST_F(TcpConnectionTest, ConnectFailures) {
  RawSocket unused = RawSocket::ListenOn();
  // A port the system has just handed out and taken back is very likely free, so connecting to it
  // is refused at once.
  const uint16_t port = unused.Port();
  unused.Reset();  // nothing listens there now
  auto connection = std::make_shared<TcpConnection>();
  connection->SetListener(listener_);
  EXPECT_FALSE(connection->Connect("::1", port, 2000, ""));
  // The unknown interface gives its own error, "No such device", so it is found before the port
  // can refuse.
  EXPECT_FALSE(connection->Connect("::1", port, 2000, "zm-no-such0"));
  EXPECT_EQ(listener_->log.Events(),
            (std::vector<std::string>{"error:Failed to connect IPv6 TCP socket: Connection refused",
                                      "error:Failed to connect IPv6 TCP socket: No such device"}));
  EXPECT_FALSE(connection->IsConnected());
  // The target is recorded even when the attempt fails.
  EXPECT_EQ(connection->RemoteAddress(), "::1");
  EXPECT_EQ(connection->RemotePort(), port);
  EXPECT_FALSE(connection->StartWithSocket(-1, "::1", 1, ""));
}

// Starts non-blocking connections without waiting for them.
std::vector<RawSocket> StartConnections(uint16_t port, int count) {
  // The caller must hold on to the returned sockets: closing one gives up its attempt and may free
  // the queue. The result of each connect is not looked at, since a non-blocking one normally
  // reports that it is still in progress.
  std::vector<RawSocket> sockets;
  for (int i = 0; i < count; ++i) {
    RawSocket socket(::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in6 target{};
    target.sin6_family = AF_INET6;
    target.sin6_port = htons(port);
    target.sin6_addr = in6addr_loopback;
    connect(socket.Fd(), reinterpret_cast<sockaddr*>(&target), sizeof target);
    sockets.push_back(std::move(socket));
  }
  return sockets;
}

TEST_F(TcpConnectionTest, ConnectToASilentAddressTimesOut) {
  // A listener whose accept queue is full drops further SYNs without an answer.
  RawSocket silent = RawSocket::ListenOn("::1", 0);
  // On Linux a backlog of 0 still admits one finished connection, so three attempts are more than
  // enough to fill the queue.
  auto fillers = StartConnections(silent.Port(), 3);
  std::this_thread::sleep_for(100ms);
  auto connection = std::make_shared<TcpConnection>();
  connection->SetListener(listener_);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(connection->Connect("::1", silent.Port(), 300, ""));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Slightly under the 300 ms asked for, to allow for clock rounding.
  EXPECT_GE(elapsed, 290ms);
  EXPECT_LT(elapsed, 5s);
  EXPECT_EQ(listener_->log.Events(),
            std::vector<std::string>{"error:Failed to connect IPv6 TCP socket: Connection timed out"});
}

TEST_F(TcpConnectionTest, CloseCancelsAConnectUnderWay) {
  RawSocket silent = RawSocket::ListenOn("::1", 0);
  auto fillers = StartConnections(silent.Port(), 3);
  std::this_thread::sleep_for(100ms);
  auto connection = std::make_shared<TcpConnection>();
  connection->SetListener(listener_);
  std::atomic<bool> finished{false};
  std::thread connecting([&] {
    EXPECT_FALSE(connection->Connect("::1", silent.Port(), 20000, ""));
    finished = true;
  });
  // Lets the other thread get into its wait, so that Close meets a connect under way.
  std::this_thread::sleep_for(200ms);
  connection->Close();
  EXPECT_TRUE(ZolmarenScreen::Testing::WaitFor([&] { return finished.load(); }, 30s));
  connecting.join();
  // The empty log shows that Close ended the connect: one that ran its full 20 s would have
  // reported a time-out.
  EXPECT_TRUE(listener_->log.Events().empty());
}

// A connect that another thread will make can be ended before it begins as
// well as while it waits: either way it fails at once, without a report.
TEST_F(TcpConnectionTest, CancelConnectEndsAConnectBeforeOrWhileItWaits) {
  RawSocket silent = RawSocket::ListenOn("::1", 0);
  auto fillers = StartConnections(silent.Port(), 3);
  std::this_thread::sleep_for(100ms);
  for (const bool before : {true, false}) {
    SCOPED_TRACE(before ? "cancelled before" : "cancelled while waiting");
    auto connection = std::make_shared<TcpConnection>();
    connection->SetListener(listener_);
    // Nothing is waiting yet, so the cancellation has to be remembered until Connect is called and
    // not just wake a waiter.
    if (before) connection->CancelConnect();
    std::atomic<bool> finished{false};
    std::thread connecting([&] {
      EXPECT_FALSE(connection->Connect("::1", silent.Port(), 20000, ""));
      finished = true;
    });
    if (!before) {
      std::this_thread::sleep_for(200ms);
      connection->CancelConnect();
    }
    // Well short of the 20 s the connect would wait for the silent listener.
    EXPECT_TRUE(ZolmarenScreen::Testing::WaitFor([&] { return finished.load(); }, 10s));
    connecting.join();
    EXPECT_FALSE(connection->IsConnected());
    // A connection once cancelled stays so.
    EXPECT_FALSE(connection->Connect("::1", silent.Port(), 20000, ""));
  }
  // Covers both connections, including their second attempts: a cancelled connect reports no
  // error.
  EXPECT_TRUE(listener_->log.Events().empty());
}

// Server in namespace B, client in namespace A, over the veth pair's
// link-local addresses: the zone travels with every address.
TEST(TcpConnectionLinkLocalTest, ZonedAddressesAcrossAVethPair) {
  VethPair pair;
  if (!pair.Available()) GTEST_SKIP() << "network namespaces are not available";
  auto serverListener = std::make_shared<RecordingServerListener>();
  auto acceptedListener = std::make_shared<RecordingConnectionListener>();
  TcpServer server;
  server.SetListener(serverListener);
  server.SetConnectionListener(acceptedListener);
  {
    // A socket keeps the network namespace it was created in, so the listener goes on serving B
    // after this thread has moved to A.
    ScopedNetns inside(pair.NamespaceB());
    ASSERT_TRUE(inside.Entered());
    ASSERT_TRUE(server.Start(0));
  }
  ScopedNetns inside(pair.NamespaceA());
  ASSERT_TRUE(inside.Entered());
  auto listener = std::make_shared<RecordingConnectionListener>();
  auto scoped = std::make_shared<TcpConnection>();
  scoped->SetListener(listener);
  // A zone has meaning only on the machine that uses it, so B's address is paired with the name of
  // A's interface.
  ASSERT_TRUE(scoped->Connect(pair.LinkLocalB() + "%" + pair.InterfaceA(), server.Port(), 3000, ""));
  EXPECT_EQ(scoped->RemoteAddress(), pair.LinkLocalB() + "%" + pair.InterfaceA());
  EXPECT_EQ(scoped->LocalAddress(), pair.LinkLocalA() + "%" + pair.InterfaceA());
  EXPECT_EQ(scoped->InterfaceName(), pair.InterfaceA());

  // Without a zone the interface name binds the socket to the link.
  auto bound = std::make_shared<TcpConnection>();
  bound->SetListener(listener);
  ASSERT_TRUE(bound->Connect(pair.LinkLocalB(), server.Port(), 3000, pair.InterfaceA()));
  EXPECT_EQ(bound->InterfaceName(), pair.InterfaceA());
  // Although the address was given without a zone, the connection reports it with one.
  EXPECT_EQ(bound->RemoteAddress(), pair.LinkLocalB() + "%" + pair.InterfaceA());

  // The server may report an accept later than Connect returns on the client side, so the test
  // waits for both.
  ASSERT_TRUE(serverListener->log.WaitFor([](const auto& events) { return events.size() == 2; }));
  auto accepted = serverListener->Accepted(0);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->InterfaceName(), pair.InterfaceB());
  EXPECT_EQ(accepted->LocalAddress(), pair.LinkLocalB() + "%" + pair.InterfaceB());
  // Seen from B, the client's address carries B's interface as its zone.
  EXPECT_EQ(accepted->RemoteAddress(), pair.LinkLocalA() + "%" + pair.InterfaceB());

  ASSERT_TRUE(scoped->Send(RawPacket(kControlCommandPacketType, {7})));
  ASSERT_TRUE(acceptedListener->log.WaitForEvent("packet"));
  EXPECT_EQ(acceptedListener->Packets()[0].payload, std::vector<uint8_t>{7});

  // No name server can be reached from inside the namespace.
  auto unresolved = std::make_shared<TcpConnection>();
  unresolved->SetListener(listener);
  EXPECT_FALSE(unresolved->Connect("zm-no-such-host.invalid", 1, 1000, ""));
  // This listener also holds the "connected" events of the two earlier connections, so any
  // position will do. Just the start of the text is compared, since the resolver's reason may
  // vary.
  EXPECT_TRUE(listener->log.WaitFor([](const auto& events) {
    return std::any_of(events.begin(), events.end(),
                       [](const auto& e) { return e.rfind("error:Failed to resolve IPv6 TCP address: ", 0) == 0; });
  }));
  server.Stop();
  scoped->Close();
  bound->Close();
}


// A name with two addresses whose first never answers: each address gets the
// whole time-out, and the second one connects. The name comes from a hosts
// file mounted in a private mount namespace of a child process.
TEST(TcpConnectionTwoAddressTest, EachAddressHasTheWholeTimeout) {
  VethPair pair;
  if (!pair.Available()) GTEST_SKIP() << "network namespaces are not available";
  // Both addresses go on the loopback interface of namespace A, so no second host is needed.
  ASSERT_EQ(ZolmarenScreen::Testing::RunCommand("ip -n " + pair.NamespaceA() +
                                                " -6 addr add 2001:db8:7::1/128 dev lo && ip -n " +
                                                pair.NamespaceA() + " -6 addr add 2001:db8:7::2/128 dev lo"),
            0);
  ZolmarenScreen::Testing::TempDir dir;
  {
    FILE* hosts = fopen((dir / "hosts").c_str(), "w");
    ASSERT_TRUE(hosts);
    // Two lines with the same name give it two addresses, the silent one first.
    fputs("2001:db8:7::1 zm-two-addresses\n2001:db8:7::2 zm-two-addresses\n", hosts);
    fclose(hosts);
  }
  const std::string hostsFile = dir / "hosts";
  const std::string netns = pair.NamespaceA();
  ZolmarenScreen::Testing::RunInChild([&] {
    ASSERT_EQ(unshare(CLONE_NEWNS), 0);
    // Stops mounts made here from spreading to the parent's namespace. It must come before the
    // bind mount, which could otherwise replace /etc/hosts for other processes as well.
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ASSERT_EQ(mount(hostsFile.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0);
    ScopedNetns inside(netns);
    ASSERT_TRUE(inside.Entered());
    RawSocket silent = RawSocket::ListenOn("2001:db8:7::1", 0);
    ASSERT_GE(silent.Fd(), 0);
    // Fills the silent listener's queue as StartConnections does, but at the first address. The
    // sockets stay in fillers, which keeps the queue full until the connect is over.
    auto fillers = [&] {
      std::vector<RawSocket> sockets;
      for (int i = 0; i < 3; ++i) {
        RawSocket socket(::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        sockaddr_in6 target{};
        target.sin6_family = AF_INET6;
        target.sin6_port = htons(silent.Port());
        inet_pton(AF_INET6, "2001:db8:7::1", &target.sin6_addr);
        connect(socket.Fd(), reinterpret_cast<sockaddr*>(&target), sizeof target);
        sockets.push_back(std::move(socket));
      }
      return sockets;
    }();
    RawSocket answering(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    // Connect takes one port for the whole name, so the second listener needs the same port as the
    // silent one; two sockets may share it because their addresses differ.
    local.sin6_port = htons(silent.Port());
    inet_pton(AF_INET6, "2001:db8:7::2", &local.sin6_addr);
    ASSERT_EQ(bind(answering.Fd(), reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    ASSERT_EQ(listen(answering.Fd(), 8), 0);
    std::this_thread::sleep_for(100ms);

    auto listener = std::make_shared<RecordingConnectionListener>();
    auto connection = std::make_shared<TcpConnection>();
    connection->SetListener(listener);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(connection->Connect("zm-two-addresses", silent.Port(), 400, ""));
    // At least 390 ms shows that the first address was tried and used up its 400 ms. That the
    // connect succeeded even so shows that the second address had time of its own.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 390ms);
    EXPECT_EQ(connection->RemoteAddress(), "2001:db8:7::2");
    // The first address's time-out is not reported, because the connect as a whole succeeded.
    EXPECT_EQ(listener->log.Events(), std::vector<std::string>{"connected"});
    connection->Close();
  });
}

}  // namespace
}  // namespace ZolmarenScreen::Network

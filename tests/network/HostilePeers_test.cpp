// ZM_TSAN: receive threads ended by deadlines, evictions and stalled sends.
// The network layer against peers that connect and idle, stop in the middle
// of a frame, hold back the last byte of large frames, or never read: each is
// bounded, and a good peer is still served.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>

#include "network/DiscoveryProbe.h"
#include "network/NetworkManager.h"
#include "network/TcpConnection.h"
#include "network/TcpServer.h"
#include "tests/network/NetworkTestHelpers.h"
#include "tests/support/TestSupport.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZM_HAVE_ALLOCATOR_STATS 1
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace ZolmarenScreen::Network {
namespace {

using namespace Testing;
using ZolmarenScreen::Testing::WaitFor;

size_t CountEntries(const char* folder) {
  size_t count = 0;
  if (DIR* dir = opendir(folder)) {
    while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
    closedir(dir);
  }
  return count;
}

// The start of a frame of `length` bytes in all (header included).
std::vector<uint8_t> FrameStart(uint32_t length, size_t payloadBytes) {
  const uint8_t header[8] = {uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length),
                             'S',                   'C',                   'R',                  'F'};
  std::vector<uint8_t> bytes(8 + payloadBytes, 0x5A);
  std::copy(std::begin(header), std::end(header), bytes.begin());
  return bytes;
}

bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// A server whose accepted connections carry short limits, with a recording
// connection listener.
class LimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = std::make_shared<RecordingConnectionListener>();
    serverListener_ = std::make_shared<RecordingServerListener>();
    server_.SetListener(serverListener_);
    server_.SetConnectionListener(listener_);
  }
  void TearDown() override {
    server_.Stop();
    for (auto& connection : serverListener_->accepted) connection->Close();
  }
  void Start(const TcpConnectionLimits& limits) {
    server_.SetConnectionLimits(limits);
    ASSERT_TRUE(server_.Start(0));
  }
  std::string ErrorText() const { return ErrorText(*listener_); }
  static std::string ErrorText(const RecordingConnectionListener& listener) {
    for (const auto& event : listener.log.Events()) {
      if (StartsWith(event, "error:")) return event.substr(6);
    }
    return {};
  }

  std::shared_ptr<RecordingConnectionListener> listener_;
  std::shared_ptr<RecordingServerListener> serverListener_;
  TcpServer server_;
};

TEST_F(LimitsTest, SilentAndStalledPeersAreClosedWithTheirReason) {
  struct Case {
    const char* name;
    std::vector<uint8_t> sent;  // then the peer goes silent
    const char* error;          // prefix of the reported error; empty: stays open
  };
  const std::vector<uint8_t> whole = Frame(kImageFramePacketType, {1, 2, 3});
  std::vector<uint8_t> wholeThenHalf = whole;
  wholeThenHalf.insert(wholeThenHalf.end(), whole.begin(), whole.begin() + 5);
  const Case cases[] = {
      {"idle from the start", {}, "No packet received over IPv6 TCP within 400 ms of connecting"},
      {"half a header", {0x10, 0x00}, "IPv6 TCP receive stalled in the middle of a packet"},
      {"header without its payload", FrameStart(64, 0), "IPv6 TCP receive stalled in the middle of a packet"},
      {"a frame, then half of the next", wholeThenHalf, "IPv6 TCP receive stalled in the middle of a packet"},
      {"a whole frame, then quiet", whole, ""},
  };
  Start({400, 400, 10000});
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto listener = std::make_shared<RecordingConnectionListener>();
    server_.SetConnectionListener(listener);
    RawSocket peer = RawSocket::ConnectTo("::1", server_.Port());
    ASSERT_GE(peer.Fd(), 0);
    ASSERT_TRUE(serverListener_->log.WaitFor([&](const auto& events) { return events.size() > i; }));
    if (!cases[i].sent.empty()) {
      ASSERT_TRUE(peer.SendAll(cases[i].sent));
    }
    if (*cases[i].error) {
      EXPECT_TRUE(peer.WaitForEndOfStream(10s));
      EXPECT_TRUE(listener->log.WaitForEvent("disconnected"));
      EXPECT_TRUE(StartsWith(ErrorText(*listener), cases[i].error)) << ErrorText(*listener);
    } else {
      // Well past both limits the connection that delivered a frame is open.
      EXPECT_FALSE(peer.WaitForEndOfStream(1500ms));
      EXPECT_TRUE(serverListener_->Accepted(i)->IsConnected());
      EXPECT_EQ(listener->log.Count("disconnected"), 0u);
    }
  }
}

TEST_F(LimitsTest, PartialFramesOfUnclaimedConnectionsShareOneBound) {
  constexpr size_t kBudget = 8u << 20;
  TcpConnection::SetPartialPacketBudget(kBudget);
  Start({0, 30000, 10000});
  // Each peer sends all of a 2 MiB frame but its last byte.
  constexpr uint32_t kFrame = 2u << 20;
  std::vector<RawSocket> peers;
  for (int i = 0; i < 12; ++i) peers.push_back(RawSocket::ConnectTo("::1", server_.Port()));
  ASSERT_TRUE(serverListener_->log.WaitFor([](const auto& events) { return events.size() == 12; }));
  std::atomic<size_t> peak{0};
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak.load(), TcpConnection::PartialPacketBytes());
      std::this_thread::sleep_for(1ms);
    }
  });
  std::vector<std::thread> senders;
  for (auto& peer : peers) senders.emplace_back([&] { peer.SendAll(FrameStart(kFrame, kFrame - 9)); });
  for (auto& sender : senders) sender.join();
  // Those that did not fit were closed with the reason.
  EXPECT_TRUE(listener_->log.WaitFor([](const auto& events) {
    return std::count(events.begin(), events.end(), "disconnected") >= 6;
  }));
  sampling = false;
  sampler.join();
  EXPECT_LE(peak.load(), kBudget);
  EXPECT_GE(peak.load(), kFrame - 8);
  bool sawReason = false;
  for (const auto& event : listener_->log.Events()) sawReason |= event.find("at their memory bound") != std::string::npos;
  EXPECT_TRUE(sawReason);
  // When the peers go, nothing of the bound stays taken.
  peers.clear();
  EXPECT_TRUE(WaitFor([] { return TcpConnection::PartialPacketBytes() == 0; }, 10s));
  TcpConnection::SetPartialPacketBudget(TcpConnection::kDefaultPartialPacketBudget);
}

TEST_F(LimitsTest, ClaimedConnectionsAreOutsideTheBoundAndLargeBuffersAreLetGo) {
  TcpConnection::SetPartialPacketBudget(1u << 20);
  Start({0, 30000, 10000});
  listener_->onPacket = [](TcpConnection&) {};
  RawSocket peer = RawSocket::ConnectTo("::1", server_.Port());
  ASSERT_TRUE(serverListener_->log.WaitForEvent("accepted"));
  serverListener_->Accepted(0)->MarkClaimed();
#ifdef ZM_HAVE_ALLOCATOR_STATS
  const size_t before = __sanitizer_get_current_allocated_bytes();
#endif
  std::vector<uint8_t> payload(12u << 20, 7);
  ASSERT_TRUE(peer.SendAll(Frame(kImageFramePacketType, payload)));
  ASSERT_TRUE(listener_->log.WaitForEvent("packet", 20s));
  EXPECT_EQ(listener_->Packets().at(0).payload.size(), payload.size());
  EXPECT_EQ(TcpConnection::PartialPacketBytes(), 0u);
#ifdef ZM_HAVE_ALLOCATOR_STATS
  // A second small frame: once it is handed on, the first is gone from the
  // receive path.
  ASSERT_TRUE(peer.SendAll(Frame(kImageFramePacketType, {1})));
  ASSERT_TRUE(listener_->log.WaitFor(
      [](const auto& events) { return std::count(events.begin(), events.end(), "packet") == 2; }));
  {
    std::lock_guard lock(listener_->mutex);
    listener_->packets.clear();
    listener_->packets.shrink_to_fit();
  }
  std::vector<uint8_t>().swap(payload);
  // The receive buffer of the large frame was released after it: the heap
  // is back near where it was, though the connection stays open.
  EXPECT_TRUE(WaitFor([&] { return __sanitizer_get_current_allocated_bytes() < before + (4u << 20); }, 5s))
      << __sanitizer_get_current_allocated_bytes() - before;
#endif
  EXPECT_TRUE(serverListener_->Accepted(0)->IsConnected());
  TcpConnection::SetPartialPacketBudget(TcpConnection::kDefaultPartialPacketBudget);
}

TEST_F(LimitsTest, AnExceptionInTheReceivePathEndsThatConnectionOnly) {
  Start({0, 10000, 10000});
  listener_->onPacket = [](TcpConnection&) { throw std::bad_alloc(); };
  RawSocket peer = RawSocket::ConnectTo("::1", server_.Port());
  ASSERT_TRUE(peer.SendAll(Frame(kImageFramePacketType, {1, 2})));
  EXPECT_TRUE(listener_->log.WaitForEvent("disconnected"));
  EXPECT_EQ(ErrorText(), "IPv6 TCP connection closed: out of memory for a received packet");
  EXPECT_TRUE(peer.WaitForEndOfStream());
}

TEST(SendStallTest, ASendThatMakesNoProgressFailsAndEndsTheConnection) {
  RawSocket server = RawSocket::ListenOn();
  auto listener = std::make_shared<RecordingConnectionListener>();
  auto connection = std::make_shared<TcpConnection>();
  connection->SetListener(listener);
  connection->SetLimits({0, 10000, 300});
  ASSERT_TRUE(connection->Connect("::1", server.Port(), 2000, ""));
  RawSocket peer = server.Accept();  // and never reads
  EXPECT_FALSE(connection->Send(RawPacket(kImageFramePacketType, std::vector<uint8_t>(64u << 20, 1))));
  EXPECT_TRUE(listener->log.WaitForEvent("disconnected"));
  const auto events = listener->log.Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1], "error:IPv6 TCP send made no progress for 300 ms");
  EXPECT_FALSE(connection->IsConnected());
}

// A manager whose connections carry short limits.
NetworkConfig HostileConfig() {
  NetworkConfig config;
  config.localId = "device-good";
  config.enableMulticast = false;
  config.acceptedLimits = {500, 500, 500};
  config.maxUnclaimedConnections = 64;
  return config;
}

TEST(NetworkManagerSendTest, OneReaderIsNotHeldUpByAPeerThatDoesNotRead) {
  NetworkManager manager;
  ASSERT_TRUE(manager.Start(HostileConfig()));
  RawSocket stalled = RawSocket::ConnectTo("::1", manager.LocalTcpPort());
  RawSocket reader = RawSocket::ConnectTo("::1", manager.LocalTcpPort());
  // Each sends a frame first, so neither is closed for silence.
  ASSERT_TRUE(stalled.SendAll(Frame(kImageFramePacketType, {1})));
  ASSERT_TRUE(reader.SendAll(Frame(kImageFramePacketType, {1})));
  ASSERT_TRUE(WaitFor([&] { return manager.Connections().size() == 2; }, 5s));
  constexpr size_t kFrames = 32;
  constexpr size_t kBytes = 1u << 20;
  std::atomic<size_t> received{0};
  std::thread reading([&] {
    std::vector<uint8_t> buffer(256 * 1024);
    for (;;) {
      ssize_t got = recv(reader.Fd(), buffer.data(), buffer.size(), 0);
      if (got <= 0) return;
      received += size_t(got);
    }
  });
  std::atomic<bool> done{false};
  std::thread sending([&] {
    const RawPacket packet(kImageFramePacketType, std::vector<uint8_t>(kBytes, 3));
    for (size_t i = 0; i < kFrames; ++i) manager.SendToAll(packet);
    done = true;
  });
  // Every frame reaches the reader; the silent peer's sends end at their limit.
  EXPECT_TRUE(WaitFor([&] { return received.load() == kFrames * (kBytes + 8); }, 60s)) << received.load();
  EXPECT_TRUE(WaitFor([&] { return done.load(); }, 60s));
  sending.join();
  // The silent peer's connection was ended (its unread bytes still sit in
  // its socket here).
  EXPECT_TRUE(WaitFor([&] { return manager.Connections().size() == 1; }, 10s));
  manager.Stop();  // the reader sees the end of its stream
  reading.join();
}

TEST(NetworkManagerFloodTest, AGoodProberIsServedWhileHostileConnectionsComeAndGo) {
  NetworkManager manager;
  ASSERT_TRUE(manager.Start(HostileConfig()));
  const uint16_t port = manager.LocalTcpPort();
  const size_t baseThreads = CountEntries("/proc/self/task");
  const size_t baseDescriptors = CountEntries("/proc/self/fd");
  std::atomic<bool> flooding{true};
  std::atomic<size_t> peakThreads{0}, peakDescriptors{0}, peakConnections{0};
  // 2,000 hostile connections: idle, stopped in a frame, or garbage; the
  // hostile side keeps up to 100 of its own sockets open at once.
  std::thread flood([&] {
    std::deque<RawSocket> open;
    for (int i = 0; i < 2000; ++i) {
      RawSocket socket = RawSocket::ConnectTo("::1", port);
      if (socket.Fd() < 0) continue;
      if (i % 3 == 1) socket.SendAll(FrameStart(1u << 20, 1000));
      if (i % 3 == 2) socket.SendAll({0xFF, 0xFF, 0xFF, 0xFF, 'J', 'U', 'N', 'K'});
      open.push_back(std::move(socket));
      if (open.size() > 100) open.pop_front();
      peakThreads = std::max(peakThreads.load(), CountEntries("/proc/self/task"));
      peakDescriptors = std::max(peakDescriptors.load(), CountEntries("/proc/self/fd"));
      peakConnections = std::max(peakConnections.load(), manager.Connections().size());
    }
    flooding = false;
  });
  // Each round a good prober asks once more if its connection was closed
  // before its probe was read (as a prober does on its next pass): under a
  // flood of new connections an unread one may be among the oldest.
  int served = 0, rounds = 0;
  while (flooding || rounds < 5) {
    ++rounds;
    for (int attempt = 0; attempt < 3; ++attempt) {
      RawSocket prober = RawSocket::ConnectTo("::1", port);
      ASSERT_GE(prober.Fd(), 0);
      ASSERT_TRUE(prober.SendAll(
          Frame(kDiscoveryProbeRequestPacketType, MakeDiscoveryProbePayload(uint64_t(rounds), "device-good"))));
      if (prober.Receive(8, 10s).size() == 8) {
        ++served;
        break;
      }
    }
  }
  flood.join();
  EXPECT_EQ(served, rounds);
  // Unclaimed connections stay within the bound, and so do the threads and
  // descriptors they cost (each: a receive thread, a socket, a wake-up; the
  // hostile side adds its own 100 sockets here).
  EXPECT_LE(peakConnections.load(), 64u);
  // Closed connections let go of their thread and descriptors a little later
  // (when their receive thread has run): a few caps' worth, never thousands.
  EXPECT_LT(peakThreads.load(), baseThreads + 4 * 64);
  EXPECT_LT(peakDescriptors.load(), baseDescriptors + 100 + 4 * 2 * 64);
  manager.Stop();
}

}  // namespace
}  // namespace ZolmarenScreen::Network

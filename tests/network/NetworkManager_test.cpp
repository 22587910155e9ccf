// ZM_TSAN: accept, receive and UDP threads against Start, Stop and destruction.
// NetworkManager over [::1]: the probe responder, ports, restarts and the
// connection list.
#include "network/NetworkManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "network/DiscoveryProbe.h"
#include "tests/network/NetworkTestHelpers.h"
#include "tests/support/TestSupport.h"

namespace ZolmarenScreen::Network {
namespace {

using namespace Testing;
using ZolmarenScreen::Testing::RunCommand;
using ZolmarenScreen::Testing::ScopedNetns;
using ZolmarenScreen::Testing::VethPair;

// Drives a network manager over loopback with raw sockets as peers and records each callback it
// makes. Callbacks arrive on receive threads or on the calling thread; they store details under a
// mutex and then log an event, which the tests wait for before reading. The fixture gives each
// test a fresh manager and listener, but the test calls Start itself. Many checks compare the
// complete event list, so an extra callback fails a test just as a missing one does. A last group
// of tests narrows the system's port range to decide which automatic ports the manager can get.
class RecordingNetworkListener : public NetworkListener {
 public:
  void OnDiscoveryData(std::vector<uint8_t>, const MulticastEndpoint&) override { log.Add("discovery"); }
  void OnConnectionReady(const std::shared_ptr<TcpConnection>& connection) override {
    {
      std::lock_guard lock(mutex);
      ready.push_back(connection);
    }
    log.Add("ready");
  }
  void OnConnectionClosed(TcpConnection&) override { log.Add("closed"); }
  void OnConnectionError(TcpConnection&, const std::string& message) override {
    {
      std::lock_guard lock(mutex);
      // Kept so that a test can tell whether an error was reported on its own thread or on
      // another.
      errorThread = std::this_thread::get_id();
    }
    log.Add("connection-error:" + message);
  }
  void OnPacket(TcpConnection& connection, std::unique_ptr<Packet> packet) override {
    {
      std::lock_guard lock(mutex);
      // A packet of some other class gives null here and is stored with an empty payload, so its
      // type is still recorded.
      auto* raw = dynamic_cast<RawPacket*>(packet.get());
      packets.push_back({packet->Type(), raw ? raw->Payload() : std::vector<uint8_t>{}});
    }
    // Called without the mutex, so a hook may block or use the listener. While it blocks, "packet"
    // is not logged yet.
    if (onPacket) onPacket(connection);
    log.Add("packet");
  }
  void OnUdpPacket(uint32_t type, std::vector<uint8_t> payload, const UdpEndpoint&) override {
    {
      std::lock_guard lock(mutex);
      // UDP packets go into the same vector as TCP packets; the events "udp" and "packet" tell
      // them apart.
      packets.push_back({type, std::move(payload)});
    }
    log.Add("udp");
  }
  void OnUdpError(const std::string& message) override { log.Add("udp-error:" + message); }
  void OnNetworkError(const std::string& message) override { log.Add("network-error:" + message); }

  // Returns a copy made under the lock, so the caller can look through it while more packets come
  // in.
  std::vector<ReceivedPacket> Packets() {
    std::lock_guard lock(mutex);
    return packets;
  }

  EventLog log;
  // Read by receive threads without a lock, so it has to be set before a peer connects.
  std::function<void(TcpConnection&)> onPacket;
  std::mutex mutex;
  std::vector<std::shared_ptr<TcpConnection>> ready;
  std::vector<ReceivedPacket> packets;
  std::thread::id errorThread;
};

// Multicast is off because loopback cannot carry it. The ports keep their defaults, which lets the
// manager choose them.
NetworkConfig LoopbackConfig(const std::string& localId) {
  NetworkConfig config;
  config.localId = localId;
  config.enableMulticast = false;
  return config;
}

class NetworkManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = std::make_shared<RecordingNetworkListener>();
    manager_ = std::make_unique<NetworkManager>();
    manager_->SetListener(listener_);
  }
  void TearDown() override {
    // Takes the listener away before the manager goes. The pointer is null when a test has already
    // destroyed the manager itself.
    if (manager_) manager_->SetListener({});
  }

  // A raw prober connected to the manager, once the manager has it listed.
  RawSocket ConnectProber() {
    // Counted before connecting, because "ready" may be logged as soon as the connection is up.
    // For a second prober the count is 1 here, and the wait ends when it reaches 2.
    const size_t before = listener_->log.Count("ready");
    RawSocket prober = RawSocket::ConnectTo("::1", manager_->LocalTcpPort());
    // EXPECT and not ASSERT, since ASSERT can be used only in functions that return void.
    EXPECT_GE(prober.Fd(), 0);
    EXPECT_TRUE(listener_->log.WaitFor(
        [&](const auto& events) { return size_t(std::count(events.begin(), events.end(), "ready")) > before; }));
    return prober;
  }

  std::shared_ptr<RecordingNetworkListener> listener_;
  std::unique_ptr<NetworkManager> manager_;
};

TEST_F(NetworkManagerTest, AnswersProbesForItsOwnIdOnly) {
  ASSERT_TRUE(manager_->Start(LoopbackConfig("device-A")));
  RawSocket prober = ConnectProber();

  ASSERT_TRUE(prober.SendAll(Frame(kDiscoveryProbeRequestPacketType,
                                   MakeDiscoveryProbePayload(0x1122334455667788, "device-A"))));
  // A header is 8 bytes, and its length field counts the whole frame, header included. That is why
  // 8 is subtracted to find how much payload is still to be read.
  auto header = prober.Receive(8);
  PacketHeader decoded;
  ASSERT_TRUE(Packet::TryReadHeader(header.data(), header.size(), decoded));
  EXPECT_EQ(decoded.type, kDiscoveryProbeResponsePacketType);
  auto payload = prober.Receive(decoded.length - 8);
  // The response has to carry the same number and id as the request, which ties it to this probe.
  EXPECT_TRUE(ValidateDiscoveryProbeResponse(payload, 0x1122334455667788, "device-A"));

  // Another id, a malformed request and a stray response get silence...
  ASSERT_TRUE(prober.SendAll(Frame(kDiscoveryProbeRequestPacketType, MakeDiscoveryProbePayload(5, "device-B"))));
  ASSERT_TRUE(prober.SendAll(Frame(kDiscoveryProbeRequestPacketType, {1, 2, 3})));
  ASSERT_TRUE(prober.SendAll(Frame(kDiscoveryProbeResponsePacketType, MakeDiscoveryProbePayload(5, "device-A"))));
  // A legacy ping with a two-byte payload goes unanswered, unlike the well-formed one below.
  ASSERT_TRUE(prober.SendAll(Frame(kLegacyDiscoveryPingPacketType, {9, 9})));
  // One wait covers all four frames: a reply to any of them would put at least one byte here
  // within 200 ms.
  EXPECT_TRUE(prober.Receive(1, 200ms).empty());
  // ...and the connection stays: a legacy ping comes back byte for byte.
  auto ping = Frame(kLegacyDiscoveryPingPacketType, MakeDiscoveryProbePayload(77, "whoever"));
  ASSERT_TRUE(prober.SendAll(ping));
  EXPECT_EQ(prober.Receive(ping.size()), ping);

  // Probe traffic is dealt with inside the manager and does not reach the listener, whether it was
  // answered or not.
  EXPECT_TRUE(listener_->Packets().empty());
  EXPECT_EQ(listener_->log.Events(), std::vector<std::string>{"ready"});
  EXPECT_EQ(manager_->Connections().size(), 1u);
  prober.Reset();
  EXPECT_TRUE(listener_->log.WaitForEvent("closed"));
  // Checked without waiting: the connection has to be off the list by the time "closed" is logged.
  EXPECT_TRUE(manager_->Connections().empty());
}

TEST_F(NetworkManagerTest, WithoutALocalIdNoProbeIsAnswered) {
  ASSERT_TRUE(manager_->Start(LoopbackConfig("")));
  RawSocket prober = ConnectProber();
  ASSERT_TRUE(prober.SendAll(Frame(kDiscoveryProbeRequestPacketType, MakeDiscoveryProbePayload(5, "x"))));
  EXPECT_TRUE(prober.Receive(1, 200ms).empty());
  // An ordinary packet after the ignored probe shows that the connection is still in use, and the
  // count of one shows that the probe was not passed on.
  ASSERT_TRUE(prober.SendAll(Frame(kControlCommandPacketType, {4})));
  ASSERT_TRUE(listener_->log.WaitForEvent("packet"));
  EXPECT_EQ(listener_->Packets().size(), 1u);
  EXPECT_EQ(listener_->Packets()[0].type, kControlCommandPacketType);
}

TEST_F(NetworkManagerTest, AutomaticPortsAreEqual) {
  ASSERT_TRUE(manager_->Start(LoopbackConfig("a")));
  EXPECT_GT(manager_->LocalTcpPort(), 0);
  // Peers can rely on one number for both protocols when the manager chooses the ports.
  EXPECT_EQ(manager_->LocalTcpPort(), manager_->LocalUdpPort());

  NetworkConfig udpOnly = LoopbackConfig("a");
  udpOnly.listenTcp = false;
  // Start on a running manager replaces the old setup, with no Stop needed in between. Without a
  // TCP listener the TCP port reads 0.
  ASSERT_TRUE(manager_->Start(udpOnly));
  EXPECT_EQ(manager_->LocalTcpPort(), 0);
  EXPECT_GT(manager_->LocalUdpPort(), 0);

  manager_->Stop();
  EXPECT_EQ(manager_->LocalTcpPort(), 0);
  EXPECT_EQ(manager_->LocalUdpPort(), 0);
  // Neither the restart nor the stop of an idle manager produces a callback.
  EXPECT_TRUE(listener_->log.Events().empty());
}

TEST_F(NetworkManagerTest, RestartDropsConnectionsWithoutCallbacks) {
  ASSERT_TRUE(manager_->Start(LoopbackConfig("a")));
  RawSocket first = ConnectProber();
  RawSocket second = ConnectProber();
  ASSERT_EQ(manager_->Connections().size(), 2u);
  // Drops both connections as part of the restart. The probers see their streams end, while the
  // listener hears nothing about it.
  ASSERT_TRUE(manager_->Start(LoopbackConfig("a")));
  EXPECT_TRUE(manager_->Connections().empty());
  EXPECT_TRUE(first.WaitForEndOfStream());
  EXPECT_TRUE(second.WaitForEndOfStream());
  // Gives a late "closed" time to show up; without the pause the next check could pass too early.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(listener_->log.Events(), (std::vector<std::string>{"ready", "ready"}));
  // With no connection left there is nobody to send to, which counts as failure and not as an
  // empty success.
  EXPECT_FALSE(manager_->SendToAll(RawPacket(1, {1})));
}

TEST_F(NetworkManagerTest, ConnectSendAndFailures) {
  ASSERT_TRUE(manager_->Start(LoopbackConfig("a")));
  EXPECT_FALSE(manager_->SendToAll(RawPacket(kControlCommandPacketType, {1})));

  RawSocket peerServer = RawSocket::ListenOn();
  auto connection = manager_->Connect("::1", peerServer.Port(), "");
  ASSERT_TRUE(connection);
  RawSocket peer = peerServer.Accept();
  // Checked without waiting, so "ready" has to be logged before Connect returns.
  EXPECT_EQ(listener_->log.Events(), std::vector<std::string>{"ready"});
  EXPECT_EQ(manager_->Connections().size(), 1u);
  EXPECT_TRUE(manager_->SendToAll(RawPacket(kControlCommandPacketType, {1})));
  // An 8-byte header and one byte of payload make 9 bytes.
  EXPECT_EQ(peer.Receive(9), Frame(kControlCommandPacketType, {1}));

  // Read before the listening socket is closed. Afterwards nothing listens on this port and a
  // connect is refused, while the connection accepted earlier stays open.
  const uint16_t deadPort = peerServer.Port();
  peerServer.Reset();
  EXPECT_FALSE(manager_->Connect("::1", deadPort, ""));
  EXPECT_EQ(listener_->log.Events().back(), "connection-error:Failed to connect IPv6 TCP socket: Connection refused");
  {
    std::lock_guard lock(listener_->mutex);
    // Connect reports its failure on the calling thread before it returns, so the id needs no
    // waiting for.
    EXPECT_EQ(listener_->errorThread, std::this_thread::get_id());
  }
  peer.Reset();
  EXPECT_TRUE(listener_->log.WaitForEvent("closed"));
  EXPECT_TRUE(manager_->Connections().empty());
  EXPECT_FALSE(manager_->SendToAll(RawPacket(kControlCommandPacketType, {1})));
}

TEST_F(NetworkManagerTest, UdpBetweenTwoManagers) {
  auto otherListener = std::make_shared<RecordingNetworkListener>();
  NetworkManager other;
  other.SetListener(otherListener);
  ASSERT_TRUE(manager_->Start(LoopbackConfig("a")));
  ASSERT_TRUE(other.Start(LoopbackConfig("b")));
  EXPECT_TRUE(manager_->SendUdp("::1", other.LocalUdpPort(), kCursorDataPacketType, {1, 2, 3}, ""));
  // 513 bytes are refused before anything is sent, so the three-byte packet is the one the other
  // manager receives.
  EXPECT_FALSE(manager_->SendUdp("::1", other.LocalUdpPort(), kCursorDataPacketType, std::vector<uint8_t>(513), ""));
  ASSERT_TRUE(otherListener->log.WaitForEvent("udp"));
  EXPECT_EQ(otherListener->Packets()[0].type, kCursorDataPacketType);
  EXPECT_EQ(otherListener->Packets()[0].payload, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_FALSE(manager_->SendDiscovery({1}, ""));  // multicast is off
}

TEST_F(NetworkManagerTest, ConnectionsThatComeAndGoNeverPileUp) {
  ASSERT_TRUE(manager_->Start(LoopbackConfig("a")));
  // Probers connect and reset at once, from several threads, so that many
  // connections end before they have joined the list.
  constexpr int kThreads = 4;
  // Four threads with 100 connections each make 400 attempts.
  constexpr int kEach = 100;
  std::vector<std::thread> probers;
  for (int t = 0; t < kThreads; ++t) {
    probers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        RawSocket prober = RawSocket::ConnectTo("::1", manager_->LocalTcpPort());
        // Lingering switched on with a time of zero makes the close send a reset instead of an
        // orderly end. The close happens when prober goes out of scope at the end of each round.
        linger reset{1, 0};
        setsockopt(prober.Fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      }
    });
  }
  // The threads use the manager and this function's locals by reference, so they have to finish
  // before the test goes on.
  for (auto& prober : probers) prober.join();
  // Some resets may beat the handshake; every connection that was accepted
  // reports its end.
  EXPECT_TRUE(listener_->log.WaitFor([](const auto& events) {
    auto ready = std::count(events.begin(), events.end(), "ready");
    // Requiring at least one "ready" keeps 0 == 0 from passing before anything has been accepted.
    return ready > 0 && ready == std::count(events.begin(), events.end(), "closed");
  }));
  // Polled, because connections that end before they are listed can leave the list a little later
  // than their events suggest.
  EXPECT_TRUE(ZolmarenScreen::Testing::WaitFor([&] { return manager_->Connections().empty(); }, 5s))
      << manager_->Connections().size() << " ended connections still listed";
}

TEST_F(NetworkManagerTest, DestroyedWhileAReceiveThreadIsInsideThePacketCallback) {
  ASSERT_TRUE(manager_->Start(LoopbackConfig("a")));
  // Shared between the test thread and the receive thread that runs the hook, hence atomic.
  std::atomic<bool> inside{false};
  std::atomic<bool> release{false};
  // Holds the receive thread inside the callback until release is set. It is installed before the
  // prober connects, so no thread can read it half set.
  listener_->onPacket = [&](TcpConnection&) {
    inside = true;
    while (!release) std::this_thread::sleep_for(1ms);
  };
  RawSocket prober = ConnectProber();
  ASSERT_TRUE(prober.SendAll(Frame(kControlCommandPacketType, {1})));
  ASSERT_TRUE(ZolmarenScreen::Testing::WaitFor([&] { return inside.load(); }, 5s));
  // If the destructor joined the receive thread, this line would hang, because release is set only
  // after it.
  manager_.reset();  // must not wait for the callback
  release = true;
  // The callback finishes on the listener after the manager is gone; the fixture's own pointer
  // keeps the listener alive for the check.
  ASSERT_TRUE(listener_->log.WaitForEvent("packet"));
  prober.SendAll(Frame(kControlCommandPacketType, {2}));  // may already meet the closed end
  EXPECT_TRUE(prober.WaitForEndOfStream());
  std::this_thread::sleep_for(50ms);
  // Destruction stays silent: no "closed" for the dropped connection, and no second "packet" for
  // the late frame.
  EXPECT_EQ(listener_->log.Events(), (std::vector<std::string>{"ready", "packet"}));
}

// Port choice is steered through a private namespace's local port range, so
// that the automatic TCP port is bound to land on taken UDP ports first.
class NetworkManagerPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pair_.Available()) GTEST_SKIP() << "network namespaces are not available";
    // Leaves four ports, 40000 to 40003, for automatic choice. The setting belongs to the
    // namespace, so the host's range is untouched.
    ASSERT_EQ(RunCommand("ip netns exec " + pair_.NamespaceA() +
                         " sysctl -q -w net.ipv4.ip_local_port_range='40000 40003'"),
              0);
  }
  // Binds the given UDP ports on all IPv6 addresses. They stay taken for as long as the returned
  // vector lives, so callers have to keep it. It must run inside the namespace whose ports are
  // meant.
  static std::vector<RawSocket> HoldUdpPorts(std::initializer_list<uint16_t> ports) {
    std::vector<RawSocket> held;
    for (uint16_t port : ports) {
      RawSocket socket(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      int on = 1;
      // Has to come before bind; the sockets then occupy the IPv6 side alone.
      setsockopt(socket.Fd(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
      sockaddr_in6 local{};
      local.sin6_family = AF_INET6;
      local.sin6_port = htons(port);
      EXPECT_EQ(bind(socket.Fd(), reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << port;
      held.push_back(std::move(socket));
    }
    return held;
  }
  VethPair pair_;
};

TEST_F(NetworkManagerPortTest, AutomaticPortsMoveOnWhenTheUdpPortIsTaken) {
  // Stays in force for the whole test, so the held sockets and the manager compete for the same
  // ports.
  ScopedNetns inside(pair_.NamespaceA());
  ASSERT_TRUE(inside.Entered());
  // Leaves 40003 as the one port free for UDP. TCP may first be given 40001, for example, but UDP
  // cannot follow it there, so the manager has to try again until both fit on 40003.
  auto held = HoldUdpPorts({40000, 40001, 40002});
  auto listener = std::make_shared<RecordingNetworkListener>();
  NetworkManager manager;
  manager.SetListener(listener);
  ASSERT_TRUE(manager.Start(LoopbackConfig("a")));
  EXPECT_EQ(manager.LocalTcpPort(), 40003);
  EXPECT_EQ(manager.LocalUdpPort(), 40003);
  // The tries that fail on the way to a good port are not reported.
  EXPECT_TRUE(listener->log.Events().empty());
  // The ports tried before are free again for TCP.
  RawSocket probe = RawSocket::ListenOn("::", 1);
  EXPECT_GE(probe.Fd(), 0);
}

TEST_F(NetworkManagerPortTest, AFixedPortStillFails) {
  ScopedNetns inside(pair_.NamespaceA());
  ASSERT_TRUE(inside.Entered());
  auto held = HoldUdpPorts({40000});
  auto listener = std::make_shared<RecordingNetworkListener>();
  NetworkManager manager;
  manager.SetListener(listener);
  NetworkConfig config = LoopbackConfig("a");
  // TCP port 40000 is itself free, as the held socket is UDP. The start fails because the UDP
  // socket has to use the same number, and a fixed port is not swapped for another.
  config.tcpPort = 40000;
  EXPECT_FALSE(manager.Start(config));
  // A failed start leaves no TCP listener behind, so the port reads 0 again.
  EXPECT_EQ(manager.LocalTcpPort(), 0);
  EXPECT_EQ(listener->log.Events(),
            std::vector<std::string>{"udp-error:Failed to bind IPv6 UDP socket: Address already in use"});

  // Every automatic choice taken: the start fails after a few tries, with one report.
  auto more = HoldUdpPorts({40001, 40002, 40003});
  EXPECT_FALSE(manager.Start(LoopbackConfig("a")));
  // One event comes from the fixed port above and one from the whole automatic attempt, however
  // many ports that attempt went through.
  EXPECT_EQ(listener->log.Events().size(), 2u);
  EXPECT_EQ(manager.LocalTcpPort(), 0);
}

}  // namespace
}  // namespace ZolmarenScreen::Network

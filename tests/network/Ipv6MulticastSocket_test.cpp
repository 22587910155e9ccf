// ZM_TSAN: receive threads of sockets in two namespaces.
// Multicast and link-local UDP across a veth pair between two private network
// namespaces (loopback has no multicast).
#include "network/Ipv6MulticastSocket.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "network/NetworkManager.h"
#include "network/UdpPacketSocket.h"
#include "tests/network/NetworkTestHelpers.h"
#include "tests/support/TestSupport.h"

namespace ZolmarenScreen::Network {
namespace {

using namespace Testing;
using ZolmarenScreen::Testing::RunCommand;
using ZolmarenScreen::Testing::ScopedNetns;
using ZolmarenScreen::Testing::VethPair;

// Sends datagrams between two network namespaces and checks what arrives, first through the
// sockets themselves and then through whole network managers. A socket or manager is opened inside
// a ScopedNetns block, because a Linux socket belongs to the namespace that is current when it is
// created; once open it can be used from outside. Incoming data reaches a recording listener,
// which stores the details and then logs an event. The tests wait for that event before they read
// the stored details, so waiting comes first and comparing second.
constexpr const char* kGroup = "ff12::5e3:2ee3";

// Serves both socket kinds. Both data callbacks append to the same data vector but to different
// sender vectors, so data[i] and senders[i] belong together as long as a test uses one kind of
// socket per listener.
class RecordingMulticastListener : public Ipv6MulticastListener, public UdpPacketSocketListener {
 public:
  void OnMulticastData(std::vector<uint8_t> bytes, const MulticastEndpoint& from) override {
    {
      std::lock_guard lock(mutex);
      data.push_back(std::move(bytes));
      senders.push_back(from);
    }
    // Logged after the vectors are filled and the lock is released, so a test woken by "data"
    // finds its entry in place and can take the mutex at once.
    log.Add("data");
  }
  void OnMulticastError(const std::string& message) override { log.Add("error:" + message); }
  void OnUdpPacket(uint32_t type, std::vector<uint8_t> payload, const UdpEndpoint& from) override {
    {
      std::lock_guard lock(mutex);
      data.push_back(std::move(payload));
      udpSenders.push_back(from);
    }
    log.Add("udp:" + std::to_string(type));
  }
  void OnUdpError(const std::string& message) override { log.Add("udp-error:" + message); }

  EventLog log;
  // Guards data, senders and udpSenders. The log is used outside it.
  std::mutex mutex;
  std::vector<std::vector<uint8_t>> data;
  std::vector<MulticastEndpoint> senders;
  std::vector<UdpEndpoint> udpSenders;
};

TEST(Ipv6MulticastSocketTest, RefusesAnAddressThatIsNotMulticast) {
  auto listener = std::make_shared<RecordingMulticastListener>();
  Ipv6MulticastSocket socket;
  socket.SetListener(listener);
  // fe80::1 is a valid IPv6 address but lies outside ff00::/8, the multicast range. It fails with
  // the same message as text that does not parse at all.
  EXPECT_FALSE(socket.Open("fe80::1", 12003, false));
  EXPECT_FALSE(socket.Open("not-an-address", 12003, false));
  EXPECT_EQ(listener->log.Events(), (std::vector<std::string>{"error:Invalid IPv6 multicast address: fe80::1",
                                                              "error:Invalid IPv6 multicast address: not-an-address"}));
  EXPECT_FALSE(socket.IsOpen());
  // Sending on a socket that failed to open returns false.
  EXPECT_FALSE(socket.Send({1}, ""));
}

TEST(Ipv6MulticastSocketTest, FailsWithoutAMulticastCapableInterface) {
  // A namespace of our own with nothing but its loopback interface.
  struct LoopbackOnlyNamespace {
    // The process id keeps namespaces of test processes running side by side apart.
    const std::string name = "zmM" + std::to_string(getpid());
    // Runs on every way out of the test, including an early return from a failed ASSERT, so the
    // namespace does not outlive it.
    ~LoopbackOnlyNamespace() { RunCommand("ip netns del " + name); }
  } space;
  const std::string& name = space.name;
  ASSERT_EQ(RunCommand("ip netns add " + name + " && ip -n " + name + " link set lo up"), 0);
  {
    // The inner block makes the thread leave the namespace, and the socket go away, before the
    // destructor of space deletes the namespace.
    ScopedNetns inside(name);
    ASSERT_TRUE(inside.Entered());
    auto listener = std::make_shared<RecordingMulticastListener>();
    Ipv6MulticastSocket socket;
    socket.SetListener(listener);
    EXPECT_FALSE(socket.Open(kGroup, 12003, true));
    EXPECT_EQ(listener->log.Events(),
              std::vector<std::string>{std::string("error:No multicast-capable IPv6 interface could join ") + kGroup});
  }
}

class VethTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the tests below use pair_ without
    // checking it again.
    if (!pair_.Available()) GTEST_SKIP() << "network namespaces are not available";
  }
  VethPair pair_;
};

TEST_F(VethTest, GroupDatagramsCrossTheLinkWithTheirInterface) {
  auto listenerA = std::make_shared<RecordingMulticastListener>();
  auto listenerB = std::make_shared<RecordingMulticastListener>();
  Ipv6MulticastSocket socketA;
  Ipv6MulticastSocket socketB;
  socketA.SetListener(listenerA);
  socketB.SetListener(listenerB);
  {
    ScopedNetns inside(pair_.NamespaceB());
    // B joins the group before A sends anything; a datagram sent to a group that nobody has joined
    // yet is lost.
    ASSERT_TRUE(socketB.Open(kGroup, 12003, false));
  }
  uint32_t indexA = 0;
  {
    ScopedNetns inside(pair_.NamespaceA());
    ASSERT_TRUE(socketA.Open(kGroup, 12003, false));
    // Interface names and indexes are private to a namespace, so this lookup has to run inside A.
    // B's index is looked up inside B for the same reason.
    indexA = *MacNetworkUtility::InterfaceIndexForName(pair_.InterfaceA());
    EXPECT_FALSE(socketA.Send({1}, "zm-no-such0"));  // not a joined interface: nothing sent
    // An empty payload is refused as well.
    EXPECT_FALSE(socketA.Send({}, ""));
  }
  uint32_t indexB = 0;
  {
    ScopedNetns inside(pair_.NamespaceB());
    indexB = *MacNetworkUtility::InterfaceIndexForName(pair_.InterfaceB());
  }
  const std::vector<uint8_t> hello = {'h', 'e', 'l', 'l', 'o'};
  // Multicast listener reports need a moment before the first datagram is
  // certain to be delivered; send until one arrives.
  ASSERT_TRUE(ZolmarenScreen::Testing::WaitFor(
      [&] {
        // This runs outside A's namespace, so the interface name has to match one the socket
        // joined in Open; the current namespace does not have it. Each try waits 100 ms, and
        // several copies may arrive before the loop ends, which is why the checks below look at
        // the first entry.
        EXPECT_TRUE(socketA.Send(hello, pair_.InterfaceA()));
        return listenerB->log.WaitForEvent("data", 100ms);
      },
      5s));
  // The receive thread may still be appending copies from earlier tries while the entries are
  // read.
  std::lock_guard lock(listenerB->mutex);
  EXPECT_EQ(listenerB->data[0], hello);
  const auto& from = listenerB->senders[0];
  // The address is A's, but the zone is the receiver's interface: a link-local address has a
  // meaning on B only together with the link it came in on.
  EXPECT_EQ(from.address, pair_.LinkLocalA() + "%" + pair_.InterfaceB());
  EXPECT_EQ(from.port, 12003);
  EXPECT_EQ(from.interfaceIndex, indexB);
  EXPECT_EQ(from.interfaceName, pair_.InterfaceB());
  // Loop-back is on: the sender hears itself on its own interface.
  EXPECT_TRUE(listenerA->log.WaitForEvent("data"));
  std::lock_guard lockA(listenerA->mutex);
  EXPECT_EQ(listenerA->senders[0].interfaceIndex, indexA);
  socketA.Close();
  socketB.Close();
  EXPECT_FALSE(socketA.IsOpen());
}

TEST_F(VethTest, UdpToALinkLocalAddressThroughANamedInterface) {
  auto listenerB = std::make_shared<RecordingMulticastListener>();
  UdpPacketSocket receiver;
  receiver.SetListener(listenerB);
  UdpPacketSocket sender;
  {
    ScopedNetns inside(pair_.NamespaceB());
    // Port 0 lets the system choose, so the senders ask LocalPort for the real number after
    // opening.
    ASSERT_TRUE(receiver.Open(0));
  }
  // Stays in force to the end of the test, so both sends run where the interface name and the zone
  // can be resolved.
  ScopedNetns inside(pair_.NamespaceA());
  ASSERT_TRUE(sender.Open(0));
  // Unscoped: the interface gives the scope. Scoped: the zone is kept.
  EXPECT_TRUE(sender.Send(pair_.LinkLocalB(), receiver.LocalPort(), 21, {1}, pair_.InterfaceA()));
  EXPECT_TRUE(sender.Send(pair_.LinkLocalB() + "%" + pair_.InterfaceA(), receiver.LocalPort(), 22, {2}, ""));
  // Both datagrams come from the same socket, so the checks on the first sender hold whichever of
  // the two arrives first.
  ASSERT_TRUE(listenerB->log.WaitFor([](const auto& events) { return events.size() == 2; }));
  std::lock_guard lock(listenerB->mutex);
  EXPECT_EQ(listenerB->udpSenders[0].address, pair_.LinkLocalA() + "%" + pair_.InterfaceB());
  EXPECT_EQ(listenerB->udpSenders[0].interfaceName, pair_.InterfaceB());
  // A link-local sender needs a nonzero scope id before a reply can be addressed to it.
  EXPECT_NE(listenerB->udpSenders[0].scopeId, 0u);
  EXPECT_EQ(listenerB->udpSenders[0].port, sender.LocalPort());
}

// Folds payload and interface into one event text, so a test can wait for an exact arrival without
// storing anything else. The bytes of "ping" received on B's end become "discovery:ping@" followed
// by B's interface name.
class DiscoveryRecorder : public NetworkListener {
 public:
  void OnDiscoveryData(std::vector<uint8_t> bytes, const MulticastEndpoint& from) override {
    log.Add("discovery:" + std::string(bytes.begin(), bytes.end()) + "@" + from.interfaceName);
  }
  void OnNetworkError(const std::string& message) override { log.Add("error:" + message); }
  EventLog log;
};

TEST_F(VethTest, ManagersWithMulticastHearEachOther) {
  auto listenerA = std::make_shared<DiscoveryRecorder>();
  auto listenerB = std::make_shared<DiscoveryRecorder>();
  NetworkManager managerA;
  NetworkManager managerB;
  managerA.SetListener(listenerA);
  managerB.SetListener(listenerB);
  NetworkConfig config;
  config.enableMulticast = true;
  {
    ScopedNetns inside(pair_.NamespaceA());
    ASSERT_TRUE(managerA.Start(config));
  }
  {
    ScopedNetns inside(pair_.NamespaceB());
    ASSERT_TRUE(managerB.Start(config));
  }
  const std::string expected = "discovery:ping@" + pair_.InterfaceB();
  ASSERT_TRUE(ZolmarenScreen::Testing::WaitFor(
      [&] {
        // Repeated for the same reason as in the group test: the first datagrams may go out before
        // the other side's membership is known. The empty name asks for no particular interface.
        EXPECT_TRUE(managerA.SendDiscovery({'p', 'i', 'n', 'g'}, ""));
        return listenerB->log.WaitForEvent(expected, 100ms);
      },
      5s));
  managerA.Stop();
  // After Stop there is no multicast socket left to send through, so the call reports failure.
  EXPECT_FALSE(managerA.SendDiscovery({'p'}, ""));
}

}  // namespace
}  // namespace ZolmarenScreen::Network

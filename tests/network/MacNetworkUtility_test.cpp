// Interface helpers, against the loopback interface and a veth pair between
// two private network namespaces.
#include "network/MacNetworkUtility.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "tests/support/TestSupport.h"

namespace ZolmarenScreen::Network {
namespace {

using ZolmarenScreen::Testing::RunCommand;
using ZolmarenScreen::Testing::ScopedNetns;
using ZolmarenScreen::Testing::VethPair;

// Checks address text handling, interface lookups, socket options and interface enumeration
// through direct calls. The text checks run from tables and need nothing from the system. The
// lookups and options rely on the loopback interface being called "lo", and the enumeration gets
// its own namespaces so that the host's interfaces cannot change the result. That last test adds
// addresses before it enters a namespace, since the lists are read from the system at the time of
// the call.
TEST(MacNetworkUtilityTest, StripScope) {
  // The text is cut at the first percent sign: "fe80::1%a%b" gives "fe80::1", and "%en0" leaves
  // nothing. Text without a percent sign comes back whole.
  const std::pair<std::string, std::string> cases[] = {
      {"fe80::1%en0", "fe80::1"}, {"%en0", ""}, {"2001:db8::1", "2001:db8::1"}, {"fe80::1%a%b", "fe80::1"}, {"", ""}};
  for (const auto& [input, expected] : cases) EXPECT_EQ(StripScope(input), expected) << input;
}

TEST(MacNetworkUtilityTest, ScopedAddressScopesOnlyUnscopedLinkLocalAddresses) {
  // Link-local is fe80::/10, which runs from fe80 to febf. So febf::1 gains "%en0" while fec0::1,
  // just past the end, stays bare. An existing zone wins over the given name, and an empty name
  // adds no percent sign.
  const struct {
    std::string address, name, expected;
  } cases[] = {
      {"fe80::1", "en0", "fe80::1%en0"}, {"febf::1", "en0", "febf::1%en0"},   {"fec0::1", "en0", "fec0::1"},
      {"2001:db8::1", "en0", "2001:db8::1"}, {"fe80::1%en1", "en0", "fe80::1%en1"}, {"fe80::1", "", "fe80::1"},
      {"not an address", "en0", "not an address"},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(MacNetworkUtility::ScopedAddress(item.address, item.name), item.expected) << item.address;
  }
}

TEST(MacNetworkUtilityTest, LoopbackLookups) {
  auto index = MacNetworkUtility::InterfaceIndexForName("lo");
  ASSERT_TRUE(index);
  // Zero is the system's value for no interface, so a found index has to be above it. A failed
  // lookup is an empty optional, not a zero.
  EXPECT_GT(*index, 0u);
  EXPECT_FALSE(MacNetworkUtility::InterfaceIndexForName("zm-no-such0"));
  EXPECT_FALSE(MacNetworkUtility::InterfaceIndexForName(""));
  EXPECT_EQ(MacNetworkUtility::InterfaceNameForIpv6Address("::1"), "lo");
  EXPECT_EQ(MacNetworkUtility::InterfaceNameForIpv6Address("::1%lo"), "lo");
  // A zone that names no interface falls back to the address.
  EXPECT_EQ(MacNetworkUtility::InterfaceNameForIpv6Address("::1%zm-no-such0"), "lo");
  // An address that no interface holds and a host name both give an empty string; there is no
  // error to handle separately.
  EXPECT_EQ(MacNetworkUtility::InterfaceNameForIpv6Address("2001:db8::dead"), "");
  EXPECT_EQ(MacNetworkUtility::InterfaceNameForIpv6Address("host.example"), "");
  EXPECT_FALSE(MacNetworkUtility::IsWiFiInterface("lo"));
  EXPECT_FALSE(MacNetworkUtility::IsWiFiInterface(""));
  EXPECT_FALSE(MacNetworkUtility::IsWiFiInterface("../lo"));
  EXPECT_FALSE(MacNetworkUtility::IsWiFiInterface("zm-no-such0"));
}

TEST(MacNetworkUtilityTest, SocketOptions) {
  // A stream socket, because the no-delay option belongs to TCP.
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(MacNetworkUtility::SetTcpNoDelay(fd));
  // An empty name means no binding is wanted and counts as success. The last check of this test
  // shows that it succeeds even with descriptor -1, so callers can pass an unset name straight
  // through.
  EXPECT_TRUE(MacNetworkUtility::BindSocketToInterface(fd, ""));
  EXPECT_FALSE(MacNetworkUtility::BindSocketToInterface(fd, "zm-no-such0"));
  EXPECT_TRUE(MacNetworkUtility::BindSocketToInterface(fd, "lo"));
  close(fd);
  EXPECT_FALSE(MacNetworkUtility::SetTcpNoDelay(-1));
  EXPECT_FALSE(MacNetworkUtility::BindSocketToInterface(-1, "lo"));
  EXPECT_TRUE(MacNetworkUtility::BindSocketToInterface(-1, ""));
}

TEST(MacNetworkUtilityTest, EnumeratesOneEntryPerInterfaceInANamespace) {
  VethPair pair;
  if (!pair.Available()) GTEST_SKIP() << "network namespaces are not available";
  // A global address beside the link-local one on A; B keeps only its link-local one.
  ASSERT_EQ(RunCommand("ip -n " + pair.NamespaceA() + " -6 addr add 2001:db8:5::1/64 dev " + pair.InterfaceA() +
                       " nodad"),
            0);
  // Gives the loopback interface a global address too, so the later check that it has no routable
  // address tests the treatment of loopback itself and not a mere lack of addresses.
  ASSERT_EQ(RunCommand("ip -n " + pair.NamespaceA() + " -6 addr add 2001:db8:6::1/128 dev lo"), 0);
  {
    ScopedNetns inside(pair.NamespaceA());
    ASSERT_TRUE(inside.Entered());
    auto withLoopback = MacNetworkUtility::EnumerateIpv6Interfaces(true, false);
    auto veth = std::find_if(withLoopback.begin(), withLoopback.end(),
                             [&](const auto& item) { return item.name == pair.InterfaceA(); });
    ASSERT_NE(veth, withLoopback.end());
    // A's end holds two addresses, a link-local and a global one, yet has to appear once.
    EXPECT_EQ(std::count_if(withLoopback.begin(), withLoopback.end(),
                            [&](const auto& item) { return item.name == pair.InterfaceA(); }),
              1);
    // Of the two addresses the global one is reported, and without a zone.
    EXPECT_EQ(veth->address, "2001:db8:5::1");
    EXPECT_TRUE(veth->hasRoutableAddress);
    EXPECT_TRUE(veth->multicast);
    EXPECT_FALSE(veth->loopback);
    EXPECT_EQ(veth->index, *MacNetworkUtility::InterfaceIndexForName(pair.InterfaceA()));
    auto loopback = std::find_if(withLoopback.begin(), withLoopback.end(), [](const auto& item) { return item.loopback; });
    ASSERT_NE(loopback, withLoopback.end());
    EXPECT_FALSE(loopback->hasRoutableAddress);

    // With false as the first argument loopback entries are left out.
    auto withoutLoopback = MacNetworkUtility::EnumerateIpv6Interfaces(false, true);
    EXPECT_TRUE(std::none_of(withoutLoopback.begin(), withoutLoopback.end(), [](const auto& item) { return item.loopback; }));

    EXPECT_EQ(MacNetworkUtility::InterfaceNameForIpv6Address(pair.LinkLocalA()), pair.InterfaceA());
    EXPECT_EQ(MacNetworkUtility::InterfaceNameForIpv6Address(pair.LinkLocalA() + "%zm-no-such0"), pair.InterfaceA());
    // No interface holds fe80::99, so the answer can come from the zone alone.
    EXPECT_EQ(MacNetworkUtility::InterfaceNameForIpv6Address("fe80::99%" + pair.InterfaceA()), pair.InterfaceA());
  }
  {
    ScopedNetns inside(pair.NamespaceB());
    ASSERT_TRUE(inside.Entered());
    auto list = MacNetworkUtility::EnumerateIpv6Interfaces(false, false);
    // Without loopback just B's end of the pair remains. Its one address is link-local, so it is
    // listed with its zone and is not counted as routable.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, pair.InterfaceB());
    EXPECT_EQ(list[0].address, pair.LinkLocalB() + "%" + pair.InterfaceB());
    EXPECT_FALSE(list[0].hasRoutableAddress);
  }
}

}  // namespace
}  // namespace ZolmarenScreen::Network

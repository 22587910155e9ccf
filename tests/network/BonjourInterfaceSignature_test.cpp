/*
 * Checks the text that sums up the usable network addresses, first on hand-made entries and then
 * on a real veth interface in its own network namespace. Each usable address becomes interface
 * name, family digit and address, and the sorted parts are joined with semicolons, so the order in
 * which the system lists them does not matter.
 */
#include "network/BonjourInterfaceSignature.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include "tests/support/TestSupport.h"

namespace ZolmarenScreen::Network {
namespace {

using Family = InterfaceAddressEntry::Family;

// The defaults describe an interface that counts, up and not loopback, so a case spells out only
// what differs.
InterfaceAddressEntry Entry(std::string name, Family family, std::string address, uint32_t scope = 0, bool up = true,
                            bool loopback = false) {
  return {std::move(name), up, loopback, family, std::move(address), scope};
}

TEST(BonjourInterfaceSignatureTest, CountsUsableAddressesSortedAndJoined) {
  // In the first case the zone "%en0" gives way to the numeric scope 4, and the IPv4 part sorts
  // first because "4" comes before "6".
  const struct {
    const char* what;
    std::vector<InterfaceAddressEntry> entries;
    std::string signature;
  } cases[] = {
      {"the documented example",
       {Entry("en0", Family::IPv6, "fe80::1%en0", 4), Entry("en0", Family::IPv4, "192.168.1.20")},
       "en0/4/192.168.1.20;en0/6/fe80::1%4"},
      {"a global IPv6 address carries scope 0", {Entry("eth0", Family::IPv6, "2001:db8::5")}, "eth0/6/2001:db8::5%0"},
      {"utun, loopback and down interfaces are skipped",
       {Entry("utun0", Family::IPv6, "fe80::2%utun0", 9), Entry("lo", Family::IPv6, "::1", 0, true, true),
        Entry("eth1", Family::IPv4, "10.0.0.1", 0, false), Entry("eth0", Family::IPv4, "10.0.0.2")},
       "eth0/4/10.0.0.2"},
      {"entries without address, name or numeric text are skipped",
       {Entry("eth0", Family::None, ""), Entry("", Family::IPv4, "10.0.0.3"), Entry("eth0", Family::IPv4, ""),
        Entry("eth0", Family::Other, "aa:bb")},
       ""},
      {"sorted by byte order, duplicates stay",
       {Entry("wlan0", Family::IPv4, "10.0.0.9"), Entry("eth0", Family::IPv4, "10.0.0.9"),
        Entry("eth0", Family::IPv4, "10.0.0.9")},
       "eth0/4/10.0.0.9;eth0/4/10.0.0.9;wlan0/4/10.0.0.9"},
  };
  for (const auto& c : cases) EXPECT_EQ(InterfaceSignature(c.entries), c.signature) << c.what;
  // No list at all gives the same empty text as a list with nothing usable.
  EXPECT_EQ(InterfaceSignature(std::nullopt), "");
}

TEST(BonjourInterfaceSignatureTest, ReadsTheMachinesInterfaces) {
  Testing::VethPair link;
  if (!link.Available()) GTEST_SKIP() << "network namespaces need root";
  Testing::ScopedNetns inside(link.NamespaceA());
  ASSERT_TRUE(inside.Entered());
  // Looked up only after entering the namespace, since interface names and indexes belong to the
  // current one.
  const unsigned index = if_nametoindex(link.InterfaceA().c_str());
  ASSERT_NE(index, 0u);
  // Only the veth end counts: loopback is skipped.
  EXPECT_EQ(LocalNetworkInterfaceSignature(),
            link.InterfaceA() + "/6/" + link.LinkLocalA() + "%" + std::to_string(index));
}

}  // namespace
}  // namespace ZolmarenScreen::Network

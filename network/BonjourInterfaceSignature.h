#pragma once
// The local interface signature: a text that changes whenever the usable
// local addresses change, so that discovery can restart when the network
// under it moved.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ZolmarenScreen::Network {

// One address of one local interface, as the machine lists it.
struct InterfaceAddressEntry {
  enum class Family { None, IPv4, IPv6, Other };
  std::string interfaceName;
  bool up = false;
  bool loopback = false;
  Family family = Family::None;
  std::string numericAddress;  // numeric text, possibly with a zone; empty when it could not be formatted
  uint32_t scopeId = 0;        // IPv6 scope id
};

// The machine's interface addresses; none when they cannot be listed.
std::optional<std::vector<InterfaceAddressEntry>> ListInterfaceAddresses();

// "eth0/4/192.168.1.20;eth0/6/fe80::1%4": one text per IPv4 or IPv6 address
// of an up, non-loopback interface whose name does not begin with "utun",
// sorted and joined with ";". Empty text when the list is none.
std::string InterfaceSignature(const std::optional<std::vector<InterfaceAddressEntry>>& entries);

std::string LocalNetworkInterfaceSignature();

}  // namespace ZolmarenScreen::Network

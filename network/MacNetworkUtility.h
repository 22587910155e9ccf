#pragma once
// Interface names, indexes and the zone suffix ("%" + interface name) of
// link-local IPv6 addresses, shared by the network code.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ZolmarenScreen::Network {

struct NetworkInterface {
  std::string name;
  uint32_t index = 0;
  std::string address;  // link-local with "%" + name; a routable one without
  bool loopback = false;
  bool multicast = false;
  bool hasRoutableAddress = false;
};

// The text before the first "%" (empty when it comes first), else the whole text.
std::string StripScope(const std::string& address);

class MacNetworkUtility {
 public:
  // address + "%" + name for an unscoped fe80::/10 address and a non-empty name;
  // the address unchanged otherwise.
  static std::string ScopedAddress(const std::string& address, const std::string& interfaceName);
  static std::optional<uint32_t> InterfaceIndexForName(const std::string& name);
  // The zone when it names an interface, else the interface that holds the
  // address, else empty.
  static std::string InterfaceNameForIpv6Address(const std::string& address);
  // Interfaces that are up and running with an IPv6 address, in system order,
  // one entry per interface (a routable address replaces a link-local one).
  static std::vector<NetworkInterface> EnumerateIpv6Interfaces(bool includeLoopback, bool multicastOnly);
  // Binds the socket to the interface (true at once for an empty name).
  static bool BindSocketToInterface(int socket, const std::string& interfaceName);
  static bool SetTcpNoDelay(int socket);
  static bool IsWiFiInterface(const std::string& name);
};

}  // namespace ZolmarenScreen::Network

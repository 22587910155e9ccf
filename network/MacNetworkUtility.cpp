/*
 * Looks up the machine's network interfaces and sets socket options for them, with getifaddrs,
 * interface indexes and sysfs as its sources. No results are cached, so answers follow interfaces
 * as they come and go. Link-local addresses mean little without their interface, so the
 * enumeration adds a "%name" suffix to them, while the reverse lookup strips it before comparing.
 */
#include "network/MacNetworkUtility.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "network/SocketSupport.h"

namespace ZolmarenScreen::Network {

std::string StripScope(const std::string& address) {
  auto percent = address.find('%');
  return percent == std::string::npos ? address : address.substr(0, percent);
}

// "fe80::1" on "eth0" becomes "fe80::1%eth0". Addresses that are not link-local, already have a
// suffix or do not parse come back unchanged.
std::string MacNetworkUtility::ScopedAddress(const std::string& address, const std::string& interfaceName) {
  if (interfaceName.empty() || address.find('%') != std::string::npos) return address;
  in6_addr parsed{};
  if (inet_pton(AF_INET6, address.c_str(), &parsed) != 1 || !Detail::IsLinkLocal(parsed)) return address;
  return address + "%" + interfaceName;
}

std::optional<uint32_t> MacNetworkUtility::InterfaceIndexForName(const std::string& name) {
  if (name.empty()) return std::nullopt;
  // Index 0 is the system's answer for an unknown name, never a real interface.
  unsigned index = if_nametoindex(name.c_str());
  if (index == 0) return std::nullopt;
  return uint32_t(index);
}

// A suffix that names an existing interface decides at once. Otherwise the bare address is
// searched for among the local ones, and the first match wins; the result is empty if there is
// none.
std::string MacNetworkUtility::InterfaceNameForIpv6Address(const std::string& address) {
  auto percent = address.find('%');
  if (percent != std::string::npos && percent + 1 < address.size()) {
    std::string zone = address.substr(percent + 1);
    if (InterfaceIndexForName(zone)) return zone;
  }
  in6_addr wanted{};
  if (inet_pton(AF_INET6, StripScope(address).c_str(), &wanted) != 1) return {};
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::string name;
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET6 || !entry->ifa_name) continue;
    auto* address6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
    // Compared in binary, so different spellings such as "::1" and "0:0:0:0:0:0:0:1" match.
    if (std::memcmp(&address6->sin6_addr, &wanted, sizeof wanted) == 0) {
      name = entry->ifa_name;
      break;
    }
  }
  freeifaddrs(list);
  return name;
}

// getifaddrs lists one entry per address, while the result holds one per interface. If the listing
// fails, the result is empty.
std::vector<NetworkInterface> MacNetworkUtility::EnumerateIpv6Interfaces(bool includeLoopback, bool multicastOnly) {
  std::vector<NetworkInterface> result;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return result;
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET6 || !entry->ifa_name) continue;
    const unsigned flags = entry->ifa_flags;
    if (!(flags & IFF_UP) || !(flags & IFF_RUNNING)) continue;
    const bool loopback = flags & IFF_LOOPBACK;
    const bool multicast = flags & IFF_MULTICAST;
    if (loopback && !includeLoopback) continue;
    if (multicastOnly && !multicast) continue;
    auto* address6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
    const in6_addr& raw = address6->sin6_addr;
    if (IN6_IS_ADDR_UNSPECIFIED(&raw) || raw.s6_addr[0] == 0xFF) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET6, &raw, text, sizeof text)) continue;
    const std::string name = entry->ifa_name;
    const unsigned index = if_nametoindex(name.c_str());
    if (index == 0) continue;
    const bool routable = !Detail::IsLinkLocal(raw) && !loopback;
    // With fe80::1 listed first and 2001:db8::5 later on the same index, the one entry ends up
    // with 2001:db8::5 and hasRoutableAddress set. Of several routable addresses the last listed
    // stays; a later link-local one changes nothing.
    auto existing = std::find_if(result.begin(), result.end(), [&](const auto& item) { return item.index == index; });
    if (existing == result.end()) {
      result.push_back({name, uint32_t(index), ScopedAddress(text, name), loopback, multicast, routable});
    } else if (routable) {
      existing->address = text;
      existing->hasRoutableAddress = true;
    }
  }
  freeifaddrs(list);
  return result;
}

// An empty name means no binding is wanted and counts as success, even for a negative descriptor.
// A name that has no index fails.
bool MacNetworkUtility::BindSocketToInterface(int socket, const std::string& interfaceName) {
  if (interfaceName.empty()) return true;
  if (socket < 0) return false;
  auto index = InterfaceIndexForName(interfaceName);
  if (!index) return false;
  int value = int(*index);
  return setsockopt(socket, SOL_SOCKET, SO_BINDTOIFINDEX, &value, sizeof value) == 0;
}

// Turns off Nagle's algorithm, so small writes are not held back to be merged.
bool MacNetworkUtility::SetTcpNoDelay(int socket) {
  if (socket < 0) return false;
  int on = 1;
  return setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

bool MacNetworkUtility::IsWiFiInterface(const std::string& name) {
  // A wireless interface has a "wireless" folder in its sysfs entry. The name
  // becomes part of a path, so only plain interface names are looked at.
  if (name.empty() || name.size() >= IFNAMSIZ || name == "." || name == ".." ||
      name.find('/') != std::string::npos) {
    return false;
  }
  struct stat info{};
  // If the interface or the folder does not exist, stat fails and the answer is false.
  return stat(("/sys/class/net/" + name + "/wireless").c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace ZolmarenScreen::Network

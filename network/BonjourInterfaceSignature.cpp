#include "network/BonjourInterfaceSignature.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include "network/MacNetworkUtility.h"

namespace ZolmarenScreen::Network {

std::optional<std::vector<InterfaceAddressEntry>> ListInterfaceAddresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::vector<InterfaceAddressEntry> entries;
  for (ifaddrs* item = list; item != nullptr; item = item->ifa_next) {
    InterfaceAddressEntry entry;
    if (item->ifa_name != nullptr) entry.interfaceName = item->ifa_name;
    entry.up = (item->ifa_flags & IFF_UP) != 0;
    entry.loopback = (item->ifa_flags & IFF_LOOPBACK) != 0;
    if (const sockaddr* address = item->ifa_addr; address != nullptr) {
      socklen_t length = 0;
      if (address->sa_family == AF_INET) {
        entry.family = InterfaceAddressEntry::Family::IPv4;
        length = sizeof(sockaddr_in);
      } else if (address->sa_family == AF_INET6) {
        entry.family = InterfaceAddressEntry::Family::IPv6;
        length = sizeof(sockaddr_in6);
        entry.scopeId = reinterpret_cast<const sockaddr_in6*>(address)->sin6_scope_id;
      } else {
        entry.family = InterfaceAddressEntry::Family::Other;
      }
      char host[NI_MAXHOST] = {};
      if (length != 0 && getnameinfo(address, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) == 0) {
        entry.numericAddress = host;
      }
    }
    entries.push_back(std::move(entry));
  }
  freeifaddrs(list);
  return entries;
}

std::string InterfaceSignature(const std::optional<std::vector<InterfaceAddressEntry>>& entries) {
  if (!entries) return {};
  std::vector<std::string> texts;
  for (const auto& entry : *entries) {
    if (entry.family == InterfaceAddressEntry::Family::None || entry.interfaceName.empty()) continue;
    if (entry.interfaceName.starts_with("utun") || !entry.up || entry.loopback) continue;
    const bool ipv6 = entry.family == InterfaceAddressEntry::Family::IPv6;
    if (!ipv6 && entry.family != InterfaceAddressEntry::Family::IPv4) continue;
    if (entry.numericAddress.empty()) continue;
    std::string text = entry.interfaceName + (ipv6 ? "/6/" : "/4/") + StripScope(entry.numericAddress);
    if (ipv6) text += "%" + std::to_string(entry.scopeId);
    texts.push_back(std::move(text));
  }
  std::sort(texts.begin(), texts.end());
  std::string signature;
  for (const auto& text : texts) {
    if (!signature.empty()) signature += ';';
    signature += text;
  }
  return signature;
}

std::string LocalNetworkInterfaceSignature() { return InterfaceSignature(ListInterfaceAddresses()); }

}  // namespace ZolmarenScreen::Network

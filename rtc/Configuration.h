#pragma once
// How a peer connection gathers and what it offers.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rtc {

struct IceServer {
  std::string hostname;
  uint16_t port = 3478;
};

struct Configuration {
  // Only host candidates are gathered; servers are kept for the shape of the
  // interface and not contacted.
  std::vector<IceServer> iceServers;
  // The one local address ICE binds to. An IPv6 link-local address carries its
  // zone ("fe80::1%eth0" or "fe80::1%3"). Without one every interface is used.
  std::optional<std::string> bindAddress;
  // With automatic negotiation off, the local description is made only when
  // setLocalDescription is called.
  bool disableAutoNegotiation = false;
  uint16_t portRangeBegin = 1024;
  uint16_t portRangeEnd = 65535;
  std::optional<size_t> mtu;
  // Largest data-channel message this side accepts (announced in the SDP).
  std::optional<size_t> maxMessageSize;
};

}  // namespace rtc

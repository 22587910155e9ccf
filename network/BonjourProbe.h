#pragma once
// The reachability probe of one device, run off the main thread: every
// candidate endpoint gets one TCP connection to the peer's own server with
// one discovery probe frame each way, and the fastest answer wins (within a
// millisecond, the preferred interface). Host names are resolved through the
// DNS-SD layer's address query, never the system resolver.

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "network/BonjourDiscoveryTypes.h"

namespace ZolmarenScreen::Platform {
class DnsSd;
}

namespace ZolmarenScreen::Network {

// The copy of one device record that a probe works on.
struct DeviceProbeRequest {
  std::string id;
  std::string name;
  uint64_t session = 0;
  uint64_t generation = 0;
  uint32_t discoveryProtocol = 0;
  BonjourDiscoveryEndpoint activeEndpoint;
  std::vector<BonjourDiscoveryEndpoint> endpoints;
  // The connections this probe may open in all, and to one address (a host
  // name's addresses count each): what the manager's rate bounds left it.
  size_t maxConnections = SIZE_MAX;
  size_t maxConnectionsPerAddress = SIZE_MAX;
};

struct DeviceProbeOutcome {
  BonjourDiscoveryEndpoint selected;
  double roundTripMs = 0;
  bool success = false;
};

using ProbeDeadline = std::chrono::steady_clock::time_point;

// 0 for "bridge0", 1 for other names beginning with "bridge", else 2.
int EndpointInterfacePreference(const BonjourDiscoveryEndpoint& endpoint);
// A nonce no other call in this process returns: a bijective mix of the
// monotonic clock at the first call plus a process-wide sequence.
uint64_t NextProbeNonce();

// The candidates in probe order: the active endpoint first while it is
// listed, then the others, none twice by address (without zone), port and
// scope id.
std::vector<BonjourDiscoveryEndpoint> ProbeCandidates(const DeviceProbeRequest& request);

// The running choice of a winner among passed candidates.
struct ProbeWinner {
  std::optional<BonjourDiscoveryEndpoint> endpoint;
  double roundTripMs = 0;
  // Takes the candidate when it is the first, more than 1 ms faster, or
  // within 1 ms and on a preferred interface.
  void Consider(const BonjourDiscoveryEndpoint& candidate, double roundTripMs);
};

// One TCP probe of one socket address. True, with the round-trip time in
// milliseconds, when the peer answered this probe for this id; every failure
// (including the deadline of each phase) gives false.
bool ProbeSocketAddress(const sockaddr_in6& address, socklen_t length, const std::string& interfaceName,
                        const std::string& deviceId, bool modern, double timeout, double& roundTripMs);
// Waits for the socket to become writable or readable before the deadline.
bool WaitForProbeSocket(int socket, bool writable, ProbeDeadline deadline);
// Reads exactly `count` bytes before the deadline.
bool ReceiveProbeBytes(int socket, uint8_t* buffer, size_t count, ProbeDeadline deadline);

// The default address probe: a numeric IPv6 endpoint through
// ProbeSocketAddress.
std::optional<double> ProbeNumericEndpoint(const BonjourDiscoveryEndpoint& address, const std::string& deviceId,
                                           bool modern, double timeout);

// Resolves a host name to its IPv6 addresses with the DNS-SD address query
// (on the main queue), waiting on the calling thread no later than the
// deadline. At most kMaxProbeHostAddresses come back.
inline constexpr size_t kMaxProbeHostAddresses = 8;
std::vector<BonjourDiscoveryEndpoint> ResolveProbeHostName(const std::shared_ptr<Platform::DnsSd>& dnsSd,
                                                           const BonjourDiscoveryEndpoint& candidate,
                                                           ProbeDeadline deadline);

// The whole probe of one device, with its summary log line.
struct DeviceProbeTools {
  std::function<std::optional<double>(const BonjourDiscoveryEndpoint&, const std::string&, bool, double)> probeAddress;
  std::shared_ptr<Platform::DnsSd> dnsSd;
};
DeviceProbeOutcome RunDeviceProbe(const DeviceProbeRequest& request, double timeout, uint32_t requestType,
                                  uint32_t responseType, const DeviceProbeTools& tools);

}  // namespace ZolmarenScreen::Network

#pragma once
// What the Bonjour discovery manager takes and hands out: the endpoints of a
// peer, the start parameters, the peers as the listener sees them, and the
// listener.

#include <cstdint>
#include <string>
#include <vector>

namespace ZolmarenScreen::Network {

// One way to reach a peer.
struct BonjourDiscoveryEndpoint {
  std::string address;  // numeric IPv6 text without zone, or a host name
  uint16_t port = 0;    // host byte order
  uint32_t scopeId = 0;  // interface the address was seen on; 0 when unknown
  std::string interfaceName;

  // "[fe80::1]:5000 scope=4 interface=eth0"
  std::string ToString() const;
};

struct BonjourDiscoveryConfig {
  std::string id;          // local instance id
  std::string name;        // this device's name
  uint32_t width = 0;      // main display size in pixels
  uint32_t height = 0;
  uint32_t osType = 1;     // 1 Mac, 2 iOS or iPadOS, 3 Android, 4 Windows
  uint16_t tcpPort = 0;    // port of the local TCP server
  double resolveTimeout = 5.0;
  double refreshInterval = 10.0;
  double endpointSettleDelay = 1.0;
  double probeInterval = 3.0;
  double probeTimeout = 1.0;
  double unreachableTtl = 7.5;
  bool includesPeerToPeer = true;
};

// A peer. Times are wall-clock seconds since 1 January 2001 00:00 UTC.
struct BonjourDiscoveryDevice {
  std::string id;
  std::string name;
  std::string serviceName;
  std::vector<BonjourDiscoveryEndpoint> endpoints;
  BonjourDiscoveryEndpoint activeEndpoint;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t osType = 0;
  double lastSeen = 0;
  double lastProbeSuccess = 0;
  double cooldownUntil = 0;
  std::string cooldownReason;
  bool reachable = false;
};

class BonjourDiscoveryListener {
 public:
  virtual ~BonjourDiscoveryListener() = default;
  // The whole device list after every change, on the main thread.
  virtual void OnBonjourDevicesChanged(const std::vector<BonjourDiscoveryDevice>& devices) { (void)devices; }
  // Whether the machine's DNS-SD service works, on the main thread, at each
  // change: false with the service's error text when publishing or browsing
  // fails, true again once the service is published.
  virtual void OnBonjourServiceAvailabilityChanged(bool available, const std::string& error) {
    (void)available;
    (void)error;
  }
};

}  // namespace ZolmarenScreen::Network

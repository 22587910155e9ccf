#pragma once
// Makes this machine known on the local network as a DNS-SD service and keeps
// the table of the peers it finds. All its state lives on the main thread:
// operations called from another thread are carried over there (and the
// caller waits), except SetListener, IsRunning and Devices, which are safe
// anywhere, and ProbeNow, which is posted.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "network/BonjourDiscoveryTypes.h"
#include "network/BonjourInterfaceSignature.h"

namespace ZolmarenScreen::Platform {
class DnsSd;
}

namespace ZolmarenScreen::Network {

class BonjourDiscoveryManagerImpl;

// What the manager takes from the machine. Empty members are filled with the
// machine's own; tests put their fakes in.
struct BonjourDiscoveryEnvironment {
  std::shared_ptr<Platform::DnsSd> dnsSd;
  std::function<std::optional<std::vector<InterfaceAddressEntry>>()> interfaceAddresses;
  std::function<void(std::chrono::nanoseconds, std::function<void()>)> postToMainQueueAfter;
  // Runs a device's probe off the main thread (the utility worker pool).
  std::function<void(std::function<void()>)> runProbeTask;
  // Probes one numeric address from a probe task: the round-trip time in
  // milliseconds when the device with this id answered. The default speaks
  // the discovery probe over TCP.
  std::function<std::optional<double>(const BonjourDiscoveryEndpoint& address, const std::string& deviceId,
                                      bool modern, double timeout)>
      probeAddress;
};

class BonjourDiscoveryManager {
 public:
  BonjourDiscoveryManager();
  explicit BonjourDiscoveryManager(BonjourDiscoveryEnvironment environment);
  ~BonjourDiscoveryManager();
  BonjourDiscoveryManager(const BonjourDiscoveryManager&) = delete;
  BonjourDiscoveryManager& operator=(const BonjourDiscoveryManager&) = delete;

  // Kept weakly.
  void SetListener(const std::shared_ptr<BonjourDiscoveryListener>& listener);

  void Start(const BonjourDiscoveryConfig& config);
  void Stop();
  void Refresh(const std::string& reason, bool force);
  void UpdateLocalDevice(uint32_t width, uint32_t height, uint32_t osType);
  void CooldownDevice(const std::string& deviceId, double seconds, const std::string& reason);
  void CooldownEndpoint(const BonjourDiscoveryEndpoint& endpoint, double seconds, const std::string& reason);
  void ProbeNow();

  bool IsRunning() const;
  std::vector<BonjourDiscoveryDevice> Devices() const;

 private:
  std::unique_ptr<BonjourDiscoveryManagerImpl> impl_;
};

}  // namespace ZolmarenScreen::Network

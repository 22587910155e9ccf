// Reachability: endpoint selection, the TCP probe of each device and the pass
// the probe timer runs.

#include "network/BonjourDiscoveryManagerImpl.h"

namespace ZolmarenScreen::Network {

// Selection and probing need the probe task; until then no device is probed
// and none becomes reachable.
void BonjourDiscoveryManagerImpl::ScheduleEndpointSelection(const std::string&, const std::string&) {}

void BonjourDiscoveryManagerImpl::ProbeDeviceWithId(const std::string&, const std::string&) {}

void BonjourDiscoveryManagerImpl::ProbeDiscoveredDevices() {
  if (!running) return;
  const double passTime = BonjourNow();
  // Finalising settled selections, probing the devices that are due and
  // expiring lost ones come before this with the probe task.
  if (HasCurrentReachableDevice(BonjourNow())) {
    ResetSelfRecovery();
  } else if (!unavailableTracking) {
    StartUnavailableClock(passTime);
  }
}

}  // namespace ZolmarenScreen::Network

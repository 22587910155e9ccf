#pragma once
// What the application needs of the Bonjour discovery manager. The real one
// (MakeBonjourDiscoveryControl) forwards to Network::BonjourDiscoveryManager;
// tests put a recording fake in.

#include <memory>
#include <string>
#include <vector>

#include "network/BonjourDiscoveryTypes.h"

namespace ZolmarenScreen::App {

class DiscoveryControl {
 public:
  virtual ~DiscoveryControl() = default;
  virtual void SetListener(const std::shared_ptr<Network::BonjourDiscoveryListener>& listener) = 0;
  virtual void Start(const Network::BonjourDiscoveryConfig& config) = 0;
  virtual void Stop() = 0;
  virtual void Refresh(const std::string& reason, bool force) = 0;
  virtual void UpdateLocalDevice(uint32_t width, uint32_t height, uint32_t osType) = 0;
  virtual void CooldownDevice(const std::string& deviceId, double seconds, const std::string& reason) = 0;
  virtual bool IsRunning() const = 0;
};

std::unique_ptr<DiscoveryControl> MakeBonjourDiscoveryControl();

}  // namespace ZolmarenScreen::App

#pragma once
// Whether the machine has a usable network path, and over which medium.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace ZolmarenScreen::Platform {

enum class NetworkPathStatus : uint32_t { Invalid = 0, Satisfied = 1, Unsatisfied = 2, Satisfiable = 3 };

struct NetworkPath {
  NetworkPathStatus status = NetworkPathStatus::Invalid;
  bool usesWiFi = false;   // the default route leaves through a wireless interface
  bool usesWired = false;  // ... through a wired Ethernet interface
};

// Reports the path once soon after creation and after every change, on the
// main queue. Create and destroy on the main thread.
class NetworkPathMonitor {
 public:
  static std::unique_ptr<NetworkPathMonitor> Create(std::function<void(const NetworkPath&)> handler);
  virtual ~NetworkPathMonitor() = default;
};

// True when `name` is a wireless interface of this machine; false for "".
bool IsWiFiInterfaceName(const std::string& name);

}  // namespace ZolmarenScreen::Platform

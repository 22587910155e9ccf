// The network path from GIO's network monitor; the medium from the interface
// of the default route.

#include <gio/gio.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/MainQueue.h"
#include "platform/NetworkPathMonitor.h"

namespace ZolmarenScreen::Platform {

namespace {

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The interface of the IPv4 or IPv6 default route, "" when there is none.
std::string DefaultRouteInterface() {
  std::ifstream routes("/proc/net/route");
  std::string line;
  std::getline(routes, line);  // header
  while (std::getline(routes, line)) {
    std::istringstream fields(line);
    std::string name, destination;
    if (fields >> name >> destination && destination == "00000000") return name;
  }
  std::ifstream routes6("/proc/net/ipv6_route");
  while (std::getline(routes6, line)) {
    std::istringstream fields(line);
    std::string destination, length, source, sourceLength, nextHop, metric, refs, use, flags, name;
    if (!(fields >> destination >> length >> source >> sourceLength >> nextHop >> metric >> refs >> use >> flags >>
          name)) {
      continue;
    }
    if (destination == std::string(32, '0') && length == "00" && name != "lo") return name;
  }
  return "";
}

bool IsWiredEthernet(const std::string& name) {
  if (name.empty() || IsWiFiInterfaceName(name)) return false;
  std::ifstream type("/sys/class/net/" + name + "/type");
  int value = 0;
  // ARPHRD_ETHER with a device behind it (not a bridge, veth or tunnel of software alone).
  return (type >> value) && value == 1 && Exists("/sys/class/net/" + name + "/device");
}

class GioNetworkPathMonitor final : public NetworkPathMonitor {
 public:
  explicit GioNetworkPathMonitor(std::function<void(const NetworkPath&)> handler) : handler_(std::move(handler)) {
    monitor_ = g_network_monitor_get_default();
    if (monitor_ != nullptr) {
      g_object_ref(monitor_);
      changed_ = g_signal_connect(monitor_, "network-changed", G_CALLBACK(+[](GNetworkMonitor*, gboolean, gpointer self) {
                                    static_cast<GioNetworkPathMonitor*>(self)->Report();
                                  }),
                                  this);
    }
    // The first report, as a path monitor gives once it starts.
    std::weak_ptr<bool> alive = alive_;
    PostToMainQueue([this, alive] {
      if (alive.lock()) Report();
    });
  }

  ~GioNetworkPathMonitor() override {
    alive_.reset();
    if (monitor_ != nullptr) {
      g_signal_handler_disconnect(monitor_, changed_);
      g_object_unref(monitor_);
    }
  }

 private:
  void Report() {
    NetworkPath path;
    const bool available = monitor_ == nullptr || g_network_monitor_get_network_available(monitor_);
    path.status = available ? NetworkPathStatus::Satisfied : NetworkPathStatus::Unsatisfied;
    const std::string interface = DefaultRouteInterface();
    path.usesWiFi = IsWiFiInterfaceName(interface);
    path.usesWired = IsWiredEthernet(interface);
    auto handler = handler_;
    if (handler) handler(path);
  }

  std::function<void(const NetworkPath&)> handler_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  GNetworkMonitor* monitor_ = nullptr;
  gulong changed_ = 0;
};

}  // namespace

std::unique_ptr<NetworkPathMonitor> NetworkPathMonitor::Create(std::function<void(const NetworkPath&)> handler) {
  return std::make_unique<GioNetworkPathMonitor>(std::move(handler));
}

bool IsWiFiInterfaceName(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return false;
  const std::string base = "/sys/class/net/" + name;
  return Exists(base + "/wireless") || Exists(base + "/phy80211");
}

}  // namespace ZolmarenScreen::Platform

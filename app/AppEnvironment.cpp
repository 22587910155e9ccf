// This machine's own pieces for every seam of the delegate.

#include "app/AppEnvironment.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <random>

#include "app/ShareManagerControl.h"
#include "app/ZolmarenScreenAppDelegate.h"
#include "log/ZolmarenLog.h"
#include "network/BonjourDiscoveryManager.h"
#include "platform/AccessRights.h"
#include "platform/DesktopNotifications.h"
#include "platform/DisplayServices.h"
#include "platform/HostIdentity.h"
#include "platform/MainQueue.h"
#include "platform/Paths.h"

namespace ZolmarenScreen::App {

namespace {

class BonjourDiscoveryControl final : public DiscoveryControl {
 public:
  void SetListener(const std::shared_ptr<Network::BonjourDiscoveryListener>& listener) override {
    manager_.SetListener(listener);
  }
  void Start(const Network::BonjourDiscoveryConfig& config) override { manager_.Start(config); }
  void Stop() override { manager_.Stop(); }
  void Refresh(const std::string& reason, bool force) override { manager_.Refresh(reason, force); }
  void UpdateLocalDevice(uint32_t width, uint32_t height, uint32_t osType) override {
    manager_.UpdateLocalDevice(width, height, osType);
  }
  void CooldownDevice(const std::string& deviceId, double seconds, const std::string& reason) override {
    manager_.CooldownDevice(deviceId, seconds, reason);
  }
  bool IsRunning() const override { return manager_.IsRunning(); }

 private:
  Network::BonjourDiscoveryManager manager_;
};

uint32_t RandomDeviceWord() {
  uint32_t word = 0;
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    if (::read(fd, &word, sizeof word) != static_cast<ssize_t>(sizeof word)) word = 0;
    ::close(fd);
  }
  if (word == 0) word = std::random_device{}();
  return word;
}

std::filesystem::path LoginItemEntryPath() {
  const auto folder = Platform::UserAutostartDirectory();
  if (!folder) return {};
  return *folder / (std::string(Platform::BundleInfo::kLoginHelperIdentifier) + ".desktop");
}

// The helper program lies beside this one in the install tree.
std::filesystem::path LoginHelperProgram() {
  const auto self = Platform::CurrentExecutablePath();
  if (!self) return {};
  return self->parent_path() / "ZolmarenLoginHelper";
}

}  // namespace

std::unique_ptr<DiscoveryControl> MakeBonjourDiscoveryControl() { return std::make_unique<BonjourDiscoveryControl>(); }

DisplayResolution MainScreenResolution() {
  const Platform::DisplayId display = Platform::MainDisplayId();
  if (display == 0) return DisplayResolution{};
  uint32_t width = 0;
  uint32_t height = 0;
  if (const auto mode = Platform::DisplayCopyCurrentMode(display)) {
    width = mode->pixelWidth;
    height = mode->pixelHeight;
  }
  if (width == 0 || height == 0) {
    width = Platform::DisplayPixelsWide(display);
    height = Platform::DisplayPixelsHigh(display);
  }
  if (width != 0 && height != 0) return DisplayResolution{width, height};
  double scale = Platform::DisplayBackingScaleFactor(display).value_or(1.0);
  if (!(scale > 0)) scale = 1.0;
  const Platform::DisplayRect bounds = Platform::DisplayBounds(display);
  return DisplayResolution{static_cast<uint32_t>(bounds.width * scale + 0.5),
                           static_cast<uint32_t>(bounds.height * scale + 0.5)};
}

std::string CurrentAppVersionString() {
  if (!Platform::BundleInfo::kShortVersion.empty()) return std::string(Platform::BundleInfo::kShortVersion);
  if (!Platform::BundleInfo::kBuildVersion.empty()) return std::string(Platform::BundleInfo::kBuildVersion);
  return "Unknown";
}

std::string CurrentAppBuildString() {
  if (!Platform::BundleInfo::kBuildVersion.empty()) return std::string(Platform::BundleInfo::kBuildVersion);
  return "Unknown";
}

AppEnvironment DefaultAppEnvironment(AppEnvironment env) {
  if (!env.makeShareControl) env.makeShareControl = [] { return MakeShareManagerControl(); };
  if (!env.makeDiscoveryControl) env.makeDiscoveryControl = [] { return MakeBonjourDiscoveryControl(); };
  if (!env.makeUsageReporting) env.makeUsageReporting = [] { return MakeUsageReporting(); };
  if (!env.makePowerObserver) {
    env.makePowerObserver = [](std::function<void(Platform::SystemPowerEvent)> handler) {
      return Platform::SystemPowerObserver::Create(std::move(handler));
    };
  }
  if (!env.isLidClosed) env.isLidClosed = [] { return Platform::IsLidClosedNow(); };
  if (!env.makePathMonitor) {
    env.makePathMonitor = [](std::function<void(const Platform::NetworkPath&)> handler) {
      return Platform::NetworkPathMonitor::Create(std::move(handler));
    };
  }
  if (!env.isWiFiInterfaceName) env.isWiFiInterfaceName = [](const std::string& name) { return Platform::IsWiFiInterfaceName(name); };
  if (!env.mainScreenResolution) env.mainScreenResolution = [] { return MainScreenResolution(); };
  if (!env.localizedHostName) env.localizedHostName = [] { return Platform::LocalizedHostName(); };
  if (!env.hostName) env.hostName = [] { return Platform::HostName(); };
  if (!env.randomSeed) env.randomSeed = [] { return RandomDeviceWord(); };
  if (!env.makeStatusItem) {
    env.makeStatusItem = [](Platform::StatusItemHandlers handlers) {
      return Platform::StatusItem::Create(std::string(Platform::BundleInfo::kIdentifier), std::move(handlers));
    };
  }
  if (!env.runModalAlert) env.runModalAlert = [](const Platform::AlertSpec& alert) { return Platform::RunModalAlert(alert); };
  if (!env.makeWindow) env.makeWindow = [](const Platform::WindowSpec& spec) { return Platform::FixedWindow::Create(spec); };
  if (!env.preflightScreenCapture) env.preflightScreenCapture = [] { return Platform::PreflightScreenCaptureAccess(); };
  if (!env.preflightPostEvent) env.preflightPostEvent = [] { return Platform::PreflightPostEventAccess(); };
  if (!env.openURI) env.openURI = [](const std::string& uri) { return Platform::OpenURI(uri); };
  if (!env.canComposeEmail) env.canComposeEmail = [] { return Platform::CanComposeEmail(); };
  if (!env.composeEmail) env.composeEmail = [](const Platform::EmailDraft& draft) { return Platform::ComposeEmail(draft); };
  if (!env.logDirectory) env.logDirectory = [] { return ZolmarenLogDirectoryURL(); };
  if (!env.showNotification) {
    env.showNotification = [](const std::string& summary, const std::string& body) {
      return Platform::ShowDesktopNotification(summary, body);
    };
  }
  if (!env.loginItemStatus) {
    env.loginItemStatus = [] {
      const auto entry = LoginItemEntryPath();
      return entry.empty() ? Platform::AutostartStatus::NotRegistered : Platform::ReadAutostartStatus(entry);
    };
  }
  if (!env.registerLoginItem) {
    env.registerLoginItem = [](std::string* error) {
      const auto entry = LoginItemEntryPath();
      const auto helper = LoginHelperProgram();
      if (entry.empty() || helper.empty()) {
        *error = "no autostart folder";
        return false;
      }
      if (::access(helper.c_str(), X_OK) != 0) {
        *error = "login helper missing at " + helper.string();
        return false;
      }
      return Platform::WriteAutostartEntry(entry, "Zolmaren Screen Login Helper", helper, error);
    };
  }
  if (!env.openLoginItemsSettings) {
    env.openLoginItemsSettings = [] {
      if (const auto folder = Platform::UserAutostartDirectory()) Platform::OpenURI(Platform::FileURI(*folder));
    };
  }
  if (!env.makeUpdateChecker) {
    env.makeUpdateChecker = [](Platform::UpdateChecker::Handlers handlers) {
      return Platform::UpdateChecker::Create(std::string(Platform::BundleInfo::kUpdateFeedURL),
                                             CurrentAppVersionString(), std::move(handlers));
    };
  }
  if (!env.requestTermination) env.requestTermination = [] { EndRun(); };
  if (env.appVersion.empty()) env.appVersion = CurrentAppVersionString();
  if (env.appBuild.empty()) env.appBuild = CurrentAppBuildString();
  return env;
}

}  // namespace ZolmarenScreen::App

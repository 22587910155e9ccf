#pragma once
// What the application delegate takes from the machine and from the managers
// it owns, gathered in one object. Empty members are filled with this
// machine's own (DefaultAppEnvironment); tests put their fakes in.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/DiscoveryControl.h"
#include "app/ShareControl.h"
#include "app/UsageReporting.h"
#include "platform/AppWindows.h"
#include "platform/AutostartEntry.h"
#include "platform/Launcher.h"
#include "platform/NetworkPathMonitor.h"
#include "platform/StatusItem.h"
#include "platform/SystemPowerEvents.h"
#include "platform/UpdateFeed.h"

namespace ZolmarenScreen::Platform {
class UserDefaults;
}

namespace ZolmarenScreen::App {

struct DisplayResolution {
  uint32_t width = 1280;
  uint32_t height = 720;
};

struct AppEnvironment {
  Platform::UserDefaults* userDefaults = nullptr;  // the standard defaults when null

  std::function<std::unique_ptr<ShareControl>()> makeShareControl;
  std::function<std::unique_ptr<DiscoveryControl>()> makeDiscoveryControl;
  std::function<std::unique_ptr<UsageReporting>()> makeUsageReporting;

  std::function<std::unique_ptr<Platform::SystemPowerObserver>(std::function<void(Platform::SystemPowerEvent)>)>
      makePowerObserver;
  std::function<bool()> isLidClosed;
  std::function<std::unique_ptr<Platform::NetworkPathMonitor>(std::function<void(const Platform::NetworkPath&)>)>
      makePathMonitor;
  std::function<bool(const std::string&)> isWiFiInterfaceName;

  std::function<DisplayResolution()> mainScreenResolution;
  std::function<std::string()> localizedHostName;
  std::function<std::string()> hostName;
  std::function<uint32_t()> randomSeed;  // one word from the system's random device

  std::function<std::unique_ptr<Platform::StatusItem>(Platform::StatusItemHandlers)> makeStatusItem;
  // Device changes reach the menu at most once in this time.
  std::chrono::milliseconds menuPublicationInterval{250};
  std::function<bool(const Platform::AlertSpec&)> runModalAlert;  // false: not shown
  std::function<std::unique_ptr<Platform::FixedWindow>(const Platform::WindowSpec&)> makeWindow;
  std::function<bool()> preflightScreenCapture;
  std::function<bool()> preflightPostEvent;
  std::function<bool(const std::string&)> openURI;
  std::function<bool()> canComposeEmail;
  std::function<bool(const Platform::EmailDraft&)> composeEmail;
  std::function<std::optional<std::filesystem::path>()> logDirectory;
  // A desktop notification (summary, body); false when none could be sent.
  std::function<bool(const std::string&, const std::string&)> showNotification;

  // The login item: the helper program's autostart entry.
  std::function<Platform::AutostartStatus()> loginItemStatus;
  std::function<bool(std::string* error)> registerLoginItem;
  std::function<void()> openLoginItemsSettings;

  std::function<std::unique_ptr<Platform::UpdateChecker>(Platform::UpdateChecker::Handlers)> makeUpdateChecker;

  // Ends the run as every way to quit does (EndRun: every alert and window
  // closed, the main loop ended); termination follows.
  std::function<void()> requestTermination;

  std::string appVersion;  // CurrentAppVersionString() when empty
  std::string appBuild;    // CurrentAppBuildString() when empty
};

// Fills every empty member with this machine's own.
AppEnvironment DefaultAppEnvironment(AppEnvironment environment = {});

// The pixel size of the main display; 1280 x 720 without one.
DisplayResolution MainScreenResolution();
// The bundle's short version, else its build version, else "Unknown".
std::string CurrentAppVersionString();
// The bundle's build version, else "Unknown".
std::string CurrentAppBuildString();

}  // namespace ZolmarenScreen::App

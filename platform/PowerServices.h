#pragma once
// Power services: keeping the display awake while something is being watched,
// and learning when the screens or the whole system go to sleep. Main thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace ZolmarenScreen::Platform {

// Result codes of the display-awake assertion calls.
constexpr uint32_t kPowerResultSuccess = 0;
constexpr uint32_t kPowerResultError = 0xE00002BC;        // the service refused
constexpr uint32_t kPowerResultUnsupported = 0xE00002C7;  // no service to ask

// Keeps the displays on and the screensaver away until released: through the
// session's screensaver service where one runs, else by suspending the X
// screensaver for this client. On success `*id` is non-zero.
uint32_t CreateDisplayAwakeAssertion(const std::string& name, uint32_t* id);
uint32_t ReleaseDisplayAwakeAssertion(uint32_t id);

enum class PowerNotification {
  ScreensDidSleep,  // the screensaver came on / the displays went dark
  WillSleep,        // the system is about to suspend
};

// "NSWorkspaceScreensDidSleepNotification", "NSWorkspaceWillSleepNotification".
std::string PowerNotificationName(PowerNotification notification);

// Delivers power notifications on the main thread until destroyed. A service
// that is not there (no system bus, no logind, no X server) sends nothing.
class PowerNotificationObserver {
 public:
  static std::unique_ptr<PowerNotificationObserver> Create(std::function<void(PowerNotification)> handler);
  virtual ~PowerNotificationObserver() = default;
};

}  // namespace ZolmarenScreen::Platform

#pragma once
// The power and screen events the application gates its network on: the
// system going to sleep and waking, the screens going dark and coming back,
// and a change of the screens' layout; and the lid's state.
//
// On this machine: logind's PrepareForSleep on the system bus (with a delay
// lock, so the system waits until the will-sleep handler has returned), the X
// screensaver's on/off events, and XRandR's screen-change events. A service
// that is not there sends nothing.

#include <functional>
#include <memory>
#include <string>

namespace ZolmarenScreen::Platform {

enum class SystemPowerEvent {
  WillSleep,
  DidWake,
  ScreensDidSleep,
  ScreensDidWake,
  ScreenParametersChanged,
};

// "NSWorkspaceWillSleepNotification", "NSWorkspaceDidWakeNotification",
// "NSWorkspaceScreensDidSleepNotification", "NSWorkspaceScreensDidWakeNotification",
// "NSApplicationDidChangeScreenParametersNotification".
std::string SystemPowerEventName(SystemPowerEvent event);

// Delivers the events on the main thread until destroyed. WillSleep's handler
// runs while the system is held back from sleeping; the hold is let go when
// the handler returns. Create and destroy on the main thread.
class SystemPowerObserver {
 public:
  static std::unique_ptr<SystemPowerObserver> Create(std::function<void(SystemPowerEvent)> handler);
  virtual ~SystemPowerObserver() = default;
};

// Closed exactly when logind reports LidClosed as true; no bus, no logind or
// no such property: open. Asks synchronously (bounded wait).
bool IsLidClosedNow();

}  // namespace ZolmarenScreen::Platform

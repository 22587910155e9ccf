#pragma once
// Notifications after which the calendar day may differ from what a reader
// last saw: the wall clock was set, the time zone changed, or the system woke
// from sleep. Handlers run on the main thread; a service that is not there
// (no system bus, no logind) simply sends nothing.

#include <functional>
#include <memory>
#include <string>

namespace ZolmarenScreen::Platform {

enum class DayChangeNotification {
  SystemClockDidChange,     // the wall clock was set
  SystemTimeZoneDidChange,  // the machine's time zone changed
  DidWake,                  // the system resumed from sleep
};

// "NSSystemClockDidChangeNotification", "NSSystemTimeZoneDidChangeNotification",
// "NSWorkspaceDidWakeNotification".
std::string DayChangeNotificationName(DayChangeNotification notification);

class DayChangeObserver {
 public:
  // Sets itself up on the main thread; notifications come until destroyed.
  // The object may be created and destroyed on any thread; destroyed off the
  // main thread, a notification already on its way may still arrive.
  static std::unique_ptr<DayChangeObserver> Create(std::function<void(DayChangeNotification)> handler);
  virtual ~DayChangeObserver() = default;
};

}  // namespace ZolmarenScreen::Platform

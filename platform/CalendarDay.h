#pragma once
// Gregorian calendar days in a named time zone (from the machine's time-zone
// database), whatever the machine's own zone is.

#include <optional>
#include <string>
#include <string_view>

#include "platform/Clock.h"

namespace ZolmarenScreen::Platform {

struct CalendarDay {
  std::string text;    // "yyyy-MM-dd"
  WallTime start;      // the day's first instant
  WallTime nextStart;  // the next day's first instant
};

// The day that contains `time` in the zone `zoneIdentifier` ("Asia/Taipei");
// none when the zone is unknown to the machine.
std::optional<CalendarDay> CalendarDayInTimeZone(std::string_view zoneIdentifier, WallTime time);

}  // namespace ZolmarenScreen::Platform

#include <glib.h>

#include "platform/CalendarDay.h"

namespace ZolmarenScreen::Platform {
namespace {

WallTime ToWallTime(GDateTime* time) {
  return WallTime{} + std::chrono::seconds(g_date_time_to_unix(time)) +
         std::chrono::microseconds(g_date_time_get_microsecond(time));
}

}  // namespace

std::optional<CalendarDay> CalendarDayInTimeZone(std::string_view zoneIdentifier, WallTime time) {
  const std::string zoneName(zoneIdentifier);
  GTimeZone* zone = g_time_zone_new_identifier(zoneName.c_str());
  if (!zone) return std::nullopt;
  const auto sinceEpoch = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch());
  auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
  GDateTime* utc = g_date_time_new_from_unix_utc(seconds.count());
  GDateTime* local = utc ? g_date_time_to_timezone(utc, zone) : nullptr;
  std::optional<CalendarDay> day;
  if (local) {
    GDateTime* start = g_date_time_new(zone, g_date_time_get_year(local), g_date_time_get_month(local),
                                       g_date_time_get_day_of_month(local), 0, 0, 0);
    GDateTime* next = start ? g_date_time_add_days(start, 1) : nullptr;
    gchar* text = g_date_time_format(local, "%Y-%m-%d");
    if (start && next && text) day = CalendarDay{text, ToWallTime(start), ToWallTime(next)};
    g_free(text);
    if (next) g_date_time_unref(next);
    if (start) g_date_time_unref(start);
    g_date_time_unref(local);
  }
  if (utc) g_date_time_unref(utc);
  g_time_zone_unref(zone);
  return day;
}

}  // namespace ZolmarenScreen::Platform

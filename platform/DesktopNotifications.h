#pragma once
// A short message from the application in the desktop's notification area,
// through the notification service on the session bus
// (org.freedesktop.Notifications). Main thread.

#include <string>

namespace ZolmarenScreen::Platform {

// Sends the notification and returns at once; both texts are plain (never
// read as markup). False, after a log line, when there is no session bus to
// send it on (none is ever started for it); a service that refuses or does
// not answer is logged when that is known.
bool ShowDesktopNotification(const std::string& summary, const std::string& body);

}  // namespace ZolmarenScreen::Platform

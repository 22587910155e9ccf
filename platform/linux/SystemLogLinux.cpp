/*
 * Writes log lines to syslog, or hands them to a replacement sink while one is installed.
 */
#include <syslog.h>

#include <mutex>
#include <string>

#include "platform/SystemLog.h"

namespace ZolmarenScreen::Platform {
namespace {

std::mutex gSinkMutex;
std::function<void(std::string_view)>* gSink = nullptr;

}  // namespace

void WriteSystemLog(std::string_view line) {
  {
    std::lock_guard lock(gSinkMutex);
    if (gSink != nullptr) {
      (*gSink)(line);
      return;
    }
  }
  static std::once_flag opened;
  std::call_once(opened, [] { openlog("ZolmarenScreen", LOG_PID, LOG_USER); });
  // The view need not end in a null, so the precision bounds the read; percent signs in the line
  // stay plain text.
  syslog(LOG_NOTICE, "%.*s", static_cast<int>(line.size()), line.data());
}

void SetSystemLogSinkForTesting(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(gSinkMutex);
  delete gSink;
  gSink = sink ? new std::function<void(std::string_view)>(std::move(sink)) : nullptr;
}

}  // namespace ZolmarenScreen::Platform

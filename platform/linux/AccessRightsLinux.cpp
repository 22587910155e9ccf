// Access rights as user grants in the standard user defaults.

#include <mutex>

#include "platform/AccessRights.h"
#include "platform/MainQueue.h"
#include "platform/UserDefaults.h"

namespace ZolmarenScreen::Platform {
namespace {

std::mutex gHandlerMutex;
std::function<void(AccessRight)> gHandler;

std::string_view KeyOf(AccessRight right) {
  return right == AccessRight::ScreenRecording ? kScreenRecordingGrantKey : kEventPostingGrantKey;
}

bool Request(AccessRight right) {
  if (UserDefaults::Standard().Bool(KeyOf(right))) return true;
  std::function<void(AccessRight)> handler;
  {
    std::lock_guard lock(gHandlerMutex);
    handler = gHandler;
  }
  if (handler) PostToMainQueue([handler, right] { handler(right); });
  return false;
}

}  // namespace

bool PreflightScreenCaptureAccess() { return UserDefaults::Standard().Bool(kScreenRecordingGrantKey); }
bool PreflightPostEventAccess() { return UserDefaults::Standard().Bool(kEventPostingGrantKey); }
bool RequestPostEventAccess() { return Request(AccessRight::EventPosting); }
bool RequestScreenCaptureAccess() { return Request(AccessRight::ScreenRecording); }

void SetAccessGranted(AccessRight right, bool granted) { UserDefaults::Standard().SetBool(KeyOf(right), granted); }

void SetAccessRequestHandler(std::function<void(AccessRight)> handler) {
  std::lock_guard lock(gHandlerMutex);
  gHandler = std::move(handler);
}

}  // namespace ZolmarenScreen::Platform

// Access rights as user grants in the standard user defaults.

#include <map>
#include <mutex>
#include <vector>

#include "platform/AccessRights.h"
#include "platform/MainQueue.h"
#include "platform/UserDefaults.h"

namespace ZolmarenScreen::Platform {
namespace {

std::mutex gHandlerMutex;
std::function<void(AccessRight)> gHandler;
uint64_t gLastObserverId = 0;
std::map<uint64_t, std::function<void(AccessRight, bool)>> gObservers;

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

void SetAccessGranted(AccessRight right, bool granted) {
  UserDefaults::Standard().SetBool(KeyOf(right), granted);
  std::vector<std::function<void(AccessRight, bool)>> observers;
  {
    std::lock_guard lock(gHandlerMutex);
    for (const auto& [id, observer] : gObservers) observers.push_back(observer);
  }
  for (const auto& observer : observers) observer(right, granted);
}

void SetAccessRequestHandler(std::function<void(AccessRight)> handler) {
  std::lock_guard lock(gHandlerMutex);
  gHandler = std::move(handler);
}

uint64_t AddAccessObserver(std::function<void(AccessRight, bool granted)> observer) {
  std::lock_guard lock(gHandlerMutex);
  const uint64_t id = ++gLastObserverId;
  gObservers.emplace(id, std::move(observer));
  return id;
}

void RemoveAccessObserver(uint64_t id) {
  std::lock_guard lock(gHandlerMutex);
  gObservers.erase(id);
}

}  // namespace ZolmarenScreen::Platform

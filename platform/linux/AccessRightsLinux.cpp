// Access rights as user grants in the standard user defaults.

#include <map>
#include <mutex>
#include <vector>

#include "platform/AccessRights.h"
#include "platform/MainQueue.h"
#include "platform/UserDefaults.h"

namespace ZolmarenScreen::Platform {
namespace {

// The request handler and the observers. Never destroyed: an engine that a
// thread let go at quit still removes its observer while the process exits,
// after static objects are gone.
struct Registry {
  std::mutex mutex;
  std::function<void(AccessRight)> handler;
  // Incremented before use, so the first id is 1 and 0 is not handed out.
  uint64_t lastObserverId = 0;
  std::map<uint64_t, std::function<void(AccessRight, bool)>> observers;
};

Registry& Rights() {
  static auto& registry = *new Registry;
  return registry;
}

std::string_view KeyOf(AccessRight right) {
  return right == AccessRight::ScreenRecording ? kScreenRecordingGrantKey : kEventPostingGrantKey;
}

// Returns the stored grant at once and does not wait for the user: without one it queues the
// handler and returns false, and a later SetAccessGranted changes what the next call finds.
bool Request(AccessRight right) {
  if (UserDefaults::Standard().Bool(KeyOf(right))) return true;
  std::function<void(AccessRight)> handler;
  {
    auto& rights = Rights();
    std::lock_guard lock(rights.mutex);
    // Copied under the lock and called later without it, so the handler may itself call functions
    // that take the mutex, and replacing it does not disturb a queued call.
    handler = rights.handler;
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
  // Stored before the observers run, so one that calls a preflight function sees the new value.
  UserDefaults::Standard().SetBool(KeyOf(right), granted);
  std::vector<std::function<void(AccessRight, bool)>> observers;
  {
    auto& rights = Rights();
    std::lock_guard lock(rights.mutex);
    // std::mutex is not recursive; calling copies after unlocking lets an observer add or remove
    // observers. A removal during the loop takes effect from the next change, and the map's order
    // runs the oldest first.
    for (const auto& [id, observer] : rights.observers) observers.push_back(observer);
  }
  for (const auto& observer : observers) observer(right, granted);
}

void SetAccessRequestHandler(std::function<void(AccessRight)> handler) {
  auto& rights = Rights();
  std::lock_guard lock(rights.mutex);
  rights.handler = std::move(handler);
}

uint64_t AddAccessObserver(std::function<void(AccessRight, bool granted)> observer) {
  auto& rights = Rights();
  std::lock_guard lock(rights.mutex);
  const uint64_t id = ++rights.lastObserverId;
  rights.observers.emplace(id, std::move(observer));
  return id;
}

void RemoveAccessObserver(uint64_t id) {
  auto& rights = Rights();
  std::lock_guard lock(rights.mutex);
  rights.observers.erase(id);
}

}  // namespace ZolmarenScreen::Platform

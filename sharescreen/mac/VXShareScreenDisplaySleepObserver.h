#pragma once
// Tells a running sender when the screens or the system go to sleep. The
// handler runs on the main thread. Create and stop it on the main thread.

#include <functional>
#include <memory>
#include <string>

namespace ZolmarenScreen::ShareScreen {

class VXShareScreenDisplaySleepObserver {
 public:
  explicit VXShareScreenDisplaySleepObserver(std::function<void()> handler);
  ~VXShareScreenDisplaySleepObserver();  // stops
  VXShareScreenDisplaySleepObserver(const VXShareScreenDisplaySleepObserver&) = delete;
  VXShareScreenDisplaySleepObserver& operator=(const VXShareScreenDisplaySleepObserver&) = delete;

  // Final: no notification reaches the handler afterwards.
  void Stop();

  // One notification by name, as the platform delivers it.
  void HandlePowerNotification(const std::string& name);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace ZolmarenScreen::ShareScreen

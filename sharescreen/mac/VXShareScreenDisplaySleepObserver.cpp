/*
 * Passes the platform's power notifications to one handler until stopped. The registered callback
 * hands the notification's name to HandlePowerNotification, which logs it and runs the handler;
 * Stop, which the destructor also calls, ends the registration and drops the handler.
 */
#include "sharescreen/mac/VXShareScreenDisplaySleepObserver.h"

#include "log/ZolmarenLog.h"
#include "platform/PowerServices.h"

namespace ZolmarenScreen::ShareScreen {

struct VXShareScreenDisplaySleepObserver::Impl {
  std::function<void()> handler;
  bool stopped = false;
  std::unique_ptr<Platform::PowerNotificationObserver> observer;
};

VXShareScreenDisplaySleepObserver::VXShareScreenDisplaySleepObserver(std::function<void()> handler)
    : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
  std::weak_ptr<Impl> weak = impl_;
  impl_->observer = Platform::PowerNotificationObserver::Create([this, weak](Platform::PowerNotification notification) {
    // Impl goes away with the observer, so an expired pointer means that `this` must not be
    // touched.
    if (weak.expired()) return;
    HandlePowerNotification(Platform::PowerNotificationName(notification));
  });
}

VXShareScreenDisplaySleepObserver::~VXShareScreenDisplaySleepObserver() { Stop(); }

void VXShareScreenDisplaySleepObserver::HandlePowerNotification(const std::string& name) {
  if (impl_->stopped || !impl_->handler) return;
  ZolmarenLog("[Zolmaren Screen][ShareScreen] sender display sleep notification=%@", name);
  // The handler may stop (or destroy) this observer.
  auto handler = impl_->handler;
  handler();
}

void VXShareScreenDisplaySleepObserver::Stop() {
  if (impl_->stopped) return;
  // Set first, so a notification that arrives while the registration is being torn down is
  // ignored.
  impl_->stopped = true;
  impl_->observer.reset();
  impl_->handler = nullptr;
}

}  // namespace ZolmarenScreen::ShareScreen

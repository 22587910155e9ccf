#pragma once
// The application: brings the system up when launching finishes and takes it
// down in reverse when it ends; gates the network on sleep, screens, lid and
// network path; keeps the discovered devices and turns the menu's commands
// into shares; owns the status item, the windows and the alerts. Main thread
// only.

#include <functional>
#include <memory>
#include <string>

#include "app/AppEnvironment.h"

namespace ZolmarenScreen::App {

class ZolmarenScreenAppDelegateImpl;

class ZolmarenScreenAppDelegate {
 public:
  explicit ZolmarenScreenAppDelegate(AppEnvironment environment = {});
  ~ZolmarenScreenAppDelegate();
  ZolmarenScreenAppDelegate(const ZolmarenScreenAppDelegate&) = delete;
  ZolmarenScreenAppDelegate& operator=(const ZolmarenScreenAppDelegate&) = delete;

  void ApplicationDidFinishLaunching();
  void ApplicationWillTerminate();

  // The update framework's question before it relaunches the application to
  // finish an installed update: true postpones; `resume` then runs once the
  // share has ended.
  bool ShouldPostponeRelaunchForUpdate(std::function<void()> resume);

  ZolmarenScreenAppDelegateImpl& Impl() { return *impl_; }

 private:
  std::shared_ptr<ZolmarenScreenAppDelegateImpl> impl_;
};

// Every way to quit ends the run this way, on the main thread: every alert
// and window closed (an alert's nested loop would otherwise hold the end back
// until someone answered it), and the main loop told to end; the caller then
// runs the terminate order. The menu's Quit comes here through the
// environment's `requestTermination`.
void EndRun();

// What SIGTERM, SIGINT and SIGHUP do: one log line, then EndRun().
void EndRunForTerminationSignal(int signal);

}  // namespace ZolmarenScreen::App

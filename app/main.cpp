// The program: one instance per user, then the application until it is
// asked to end (Quit, SIGTERM, SIGINT, SIGHUP).

#include <csignal>

#include "app/SingleInstanceLock.h"
#include "app/ZolmarenScreenAppDelegate.h"
#include "log/ZolmarenLog.h"
#include "platform/MainQueue.h"
#include "platform/ProcessSignals.h"
#include "platform/Window.h"

using namespace ZolmarenScreen;

int main() {
  auto lock = App::AcquireSingleInstanceLock(ZolmarenLogDirectoryURL());
  if (!lock) return 0;

  Platform::BindMainQueueToCurrentThread();
  if (!Platform::EnsureWindowSystem()) {
    ZolmarenLog("[Zolmaren Screen][App] no display; running without windows or status item");
  }
  // A peer that goes away mid-send must not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  App::ZolmarenScreenAppDelegate delegate;
  Platform::HandleTerminationSignalsOnMainQueue([](int signal) {
    ZolmarenLog("[Zolmaren Screen][App] termination requested signal=%d", signal);
    Platform::QuitMainLoop();
  });
  Platform::PostToMainQueue([&delegate] { delegate.ApplicationDidFinishLaunching(); });
  Platform::RunMainLoop();
  delegate.ApplicationWillTerminate();
  return 0;
}

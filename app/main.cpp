// The program: one instance per user, then the application until it is
// asked to end (Quit, SIGTERM, SIGINT, SIGHUP). Where it cannot run it says
// why on standard error and exits with status 1.

#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>

#include "app/AppEnvironment.h"
#include "app/SingleInstanceLock.h"
#include "app/ZolmarenScreenAppDelegate.h"
#include "log/ZolmarenLog.h"
#include "platform/MainQueue.h"
#include "platform/ProcessSignals.h"
#include "platform/Window.h"

using namespace ZolmarenScreen;

namespace {

constexpr const char* kUsage =
    "Usage: zolmaren-screen [--help | --version]\n"
    "\n"
    "Zolmaren Screen extends or mirrors this computer's X11 display to another\n"
    "device on the local network that runs Zolmaren Screen, and shows the screen\n"
    "such a device sends. It runs in the background with an icon in the desktop's\n"
    "tray; the icon's menu lists the devices found and starts and stops sharing.\n"
    "\n"
    "Options:\n"
    "  --help     show this text and exit\n"
    "  --version  show the version and exit\n"
    "\n"
    "It needs an X11 session (DISPLAY) and a writable folder for its settings and\n"
    "logs (\"Zolmaren Screen\" in $XDG_DATA_HOME, else ~/.local/share); without\n"
    "either it says so here and exits with status 1. One instance runs per user:\n"
    "a second start says so here and ends. Devices are found through the Avahi\n"
    "daemon; while it is not running the menu says so.\n";

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (option == "--help" || option == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (option == "--version") {
      std::printf("Zolmaren Screen %s (%s)\n", App::CurrentAppVersionString().c_str(),
                  App::CurrentAppBuildString().c_str());
      return 0;
    }
    std::fprintf(stderr, "zolmaren-screen: unknown option '%s'\nTry 'zolmaren-screen --help'.\n", argv[i]);
    return 2;
  }

  App::SingleInstanceRefusal refusal;
  auto lock = App::AcquireSingleInstanceLock(ZolmarenLogDirectoryURL(), &refusal);
  if (!lock) {
    std::fprintf(stderr, "%s\n", refusal.message.c_str());
    return refusal.anotherInstance ? 0 : 1;
  }

  Platform::BindMainQueueToCurrentThread();
  if (!Platform::EnsureWindowSystem()) {
    const std::string reason = Platform::WindowSystemUnavailableReason();
    ZolmarenLog("[Zolmaren Screen][App] no X11 display reason=%@; exiting", reason);
    std::fprintf(stderr, "Zolmaren Screen needs an X11 session: %s.\n", reason.c_str());
    return 1;
  }
  // A peer that goes away mid-send must not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  App::ZolmarenScreenAppDelegate delegate;
  Platform::HandleTerminationSignalsOnMainQueue(App::EndRunForTerminationSignal);
  Platform::PostToMainQueue([&delegate] { delegate.ApplicationDidFinishLaunching(); });
  Platform::RunMainLoop();
  delegate.ApplicationWillTerminate();
  return 0;
}

// Connections to the X server with errors caught rather than fatal.

#include "platform/linux/X11Connection.h"

#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include "log/ZolmarenLog.h"

namespace ZolmarenScreen::Platform::X11 {
namespace {

std::mutex gRegistryMutex;
std::set<Display*> gOurDisplays;
std::set<Display*> gDeadDisplays;
XErrorHandler gPreviousErrorHandler = nullptr;
std::atomic<XIOErrorHandler> gPreviousIOErrorHandler{nullptr};

// Errors trapped on this thread: depth of nested traps and the first code.
thread_local int tTrapDepth = 0;
thread_local int tTrapCode = 0;

bool IsOurs(Display* display) {
  std::lock_guard lock(gRegistryMutex);
  return gOurDisplays.count(display) != 0;
}

int HandleError(Display* display, XErrorEvent* event) {
  if (IsOurs(display)) {
    // Requests of ours fail into the trap; an untrapped one is dropped, since
    // every caller treats a missing answer as a failure anyway.
    if (tTrapDepth > 0 && tTrapCode == 0) tTrapCode = event->error_code;
    return 0;
  }
  return gPreviousErrorHandler != nullptr ? gPreviousErrorHandler(display, event) : 0;
}

std::atomic<bool> gLogConnectionLoss{false};

int HandleIOError(Display* display) {
  if (IsOurs(display)) return 0;  // the exit handler below marks it dead
  if (gLogConnectionLoss.load()) {
    const int error = errno;
    const char* name = DisplayString(display);
    ZolmarenLog("[Zolmaren Screen][App] X server connection lost display=%@ errno=%d (%@); exiting with status 1",
                std::string(name != nullptr ? name : ""), error, std::string(std::strerror(error)));
  }
  const XIOErrorHandler previous = gPreviousIOErrorHandler.load();
  return previous != nullptr ? previous(display) : 0;
}

// Puts HandleIOError in front of whatever handler is there now (the
// toolkit's, which ends the process), once.
void TakeIOErrorHandler() {
  const XIOErrorHandler previous = XSetIOErrorHandler(HandleIOError);
  if (previous != HandleIOError) gPreviousIOErrorHandler.store(previous);
}

// Xlib ends the process after an I/O error unless the exit handler returns;
// ours returns, and the connection is only marked dead.
void HandleIOErrorExit(Display* display, void*) {
  std::lock_guard lock(gRegistryMutex);
  gDeadDisplays.insert(display);
}

void InstallHandlersOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    gPreviousErrorHandler = XSetErrorHandler(HandleError);
    TakeIOErrorHandler();
  });
}

std::recursive_mutex gSharedMutex;
Display* gShared = nullptr;
std::string gSharedName;

// A server that went away leaves its socket hung up or at end of file; seen
// before any request, the connection is dropped without a round of errors.
bool SocketClosed(Display* display) {
  pollfd pfd{ConnectionNumber(display), POLLIN, 0};
  if (poll(&pfd, 1, 0) <= 0) return false;
  if (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) return true;
  char byte = 0;
  return recv(pfd.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

std::string CurrentDisplayName() {
  const char* name = std::getenv("DISPLAY");
  return name != nullptr ? name : "";
}

}  // namespace

Display* OpenDisplay() {
  InstallHandlersOnce();
  const std::string name = CurrentDisplayName();
  if (name.empty()) return nullptr;
  Display* display = XOpenDisplay(name.c_str());
  if (display == nullptr) return nullptr;
  XSetIOErrorExitHandler(display, HandleIOErrorExit, nullptr);
  std::lock_guard lock(gRegistryMutex);
  gOurDisplays.insert(display);
  return display;
}

void LogToolkitConnectionLoss() {
  // In front of the toolkit's handler, which it installed when it started.
  TakeIOErrorHandler();
  gLogConnectionLoss.store(true);
}

bool IsDead(Display* display) {
  std::lock_guard lock(gRegistryMutex);
  return gDeadDisplays.count(display) != 0;
}

void CloseDisplay(Display* display) {
  if (display == nullptr) return;
  if (IsDead(display)) {
    // Closing a dead connection would talk to the server again; its memory
    // stays with Xlib, and the registry keeps it so late errors stay ours.
    return;
  }
  XCloseDisplay(display);
  std::lock_guard lock(gRegistryMutex);
  gOurDisplays.erase(display);
}

SharedDisplay::SharedDisplay() : lock_(gSharedMutex) {
  const std::string name = CurrentDisplayName();
  if (gShared != nullptr && !IsDead(gShared) && SocketClosed(gShared)) {
    std::lock_guard lock(gRegistryMutex);
    gDeadDisplays.insert(gShared);
  }
  if (gShared != nullptr && (IsDead(gShared) || name != gSharedName)) {
    CloseDisplay(gShared);
    gShared = nullptr;
  }
  if (gShared == nullptr && !name.empty()) {
    gShared = OpenDisplay();
    gSharedName = name;
    if (gShared != nullptr) {
      int eventBase = 0, errorBase = 0;
      int major = 6, minor = 0;
      // The client must say which XFixes it speaks before using it.
      if (XFixesQueryExtension(gShared, &eventBase, &errorBase)) XFixesQueryVersion(gShared, &major, &minor);
      if (XRRQueryExtension(gShared, &eventBase, &errorBase)) {
        XRRSelectInput(gShared, DefaultRootWindow(gShared),
                       RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
      }
    }
  }
  display_ = gShared;
  // Display-change events wait for WaitForDisplayEvents; should nobody come
  // for them, they are dropped here before they pile up.
  if (display_ != nullptr && XEventsQueued(display_, QueuedAlready) > 64) {
    while (XEventsQueued(display_, QueuedAlready) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      XRRUpdateConfiguration(&event);
    }
  }
}

SharedDisplay::~SharedDisplay() = default;

ErrorTrap::ErrorTrap(Display* display) : display_(display), previous_(tTrapCode) {
  if (tTrapDepth == 0) previous_ = 0;
  ++tTrapDepth;
  tTrapCode = 0;
}

int ErrorTrap::Finish() {
  if (!finished_) {
    finished_ = true;
    if (display_ != nullptr && !IsDead(display_)) XSync(display_, False);
    code_ = tTrapCode;
    if (display_ != nullptr && IsDead(display_) && code_ == 0) code_ = BadImplementation;
  }
  return code_;
}

ErrorTrap::~ErrorTrap() {
  Finish();
  --tTrapDepth;
  tTrapCode = previous_;
}

}  // namespace ZolmarenScreen::Platform::X11

#pragma once
// The layer's connections to the X server. One shared connection serves the
// display, pointer and event services under a lock; capture threads open
// private ones. Both survive a server that goes away: the connection is
// marked dead instead of ending the process, and the shared one is opened
// again (also when DISPLAY names another server).

#include <X11/Xlib.h>

#include <mutex>
#include <string>

namespace ZolmarenScreen::Platform::X11 {

// Opens a connection with the layer's error handling in place; null when no
// server answers. Close it with CloseDisplay.
Display* OpenDisplay();
void CloseDisplay(Display* display);
bool IsDead(Display* display);

// The toolkit's own connection still ends the process when the server goes
// away (nothing can be shown any more); from this call on a log line names
// the reason first. Call after the toolkit has opened its connection.
void LogToolkitConnectionLoss();

// Holds the shared connection for the life of the object; Get() is null when
// there is no server.
class SharedDisplay {
 public:
  SharedDisplay();
  ~SharedDisplay();
  SharedDisplay(const SharedDisplay&) = delete;
  SharedDisplay& operator=(const SharedDisplay&) = delete;
  Display* Get() const { return display_; }
  explicit operator bool() const { return display_ != nullptr; }

 private:
  std::unique_lock<std::recursive_mutex> lock_;
  Display* display_ = nullptr;
};

// Catches the X protocol errors of the requests made while it lives on this
// thread, instead of the default handler's exit. Finish() syncs and returns
// the first error code (0 = none).
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  int Finish();

 private:
  Display* display_;
  int previous_;
  bool finished_ = false;
  int code_ = 0;
};

}  // namespace ZolmarenScreen::Platform::X11

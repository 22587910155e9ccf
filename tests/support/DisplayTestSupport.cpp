/*
 * Prepares desktop tests: it moves the user defaults to a scratch folder, sets access rights
 * there, reads the pointer's buttons from the X server and runs a helper window in a child
 * process. The window reports through a text file, which the waiting methods poll.
 */
#include "tests/support/DisplayTestSupport.h"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/AccessRights.h"

// Xlib last: its macros (None, Status) would rename what comes after.
#include <X11/Xlib.h>

namespace ZolmarenScreen::Testing {

void UseScratchUserDefaults() {
  static std::once_flag once;
  std::call_once(once, [] {
    static TempDir* folder = new TempDir();  // kept for the process: defaults may be read until exit
    setenv("XDG_CONFIG_HOME", folder->Path().c_str(), 1);
  });
}

// The scratch folder must be in place first, or the grants would go to the user's own settings.
void GrantDisplayAccess(bool screenRecording, bool eventPosting) {
  UseScratchUserDefaults();
  Platform::SetAccessGranted(Platform::AccessRight::ScreenRecording, screenRecording);
  Platform::SetAccessGranted(Platform::AccessRight::EventPosting, eventPosting);
}

// An empty result means no button is down, or that the display could not be opened. Buttons 1 and
// 3 held together give {1, 3}.
std::vector<int> PressedMouseButtons() {
  std::vector<int> pressed;
  ::Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return pressed;
  Window root = 0, child = 0;
  int rootX = 0, rootY = 0, winX = 0, winY = 0;
  unsigned int mask = 0;
  if (XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rootX, &rootY, &winX, &winY, &mask)) {
    const unsigned int buttons[] = {Button1Mask, Button2Mask, Button3Mask, Button4Mask, Button5Mask};
    for (int i = 0; i < 5; ++i)
      if ((mask & buttons[i]) != 0) pressed.push_back(i + 1);
  }
  XCloseDisplay(display);
  return pressed;
}

TestWindow::TestWindow(int x, int y, int width, int height, const std::string& colour) {
  events_ = dir_ / "events.txt";
  // Creates the file empty before the script starts.
  std::ofstream(events_).close();
  const std::filesystem::path script = SourcePath("tests/support/display_test_window.py");
  process_.emplace(std::vector<std::string>{"/usr/bin/python3", script.string(), std::to_string(x), std::to_string(y),
                                            std::to_string(width), std::to_string(height), colour, events_.string()});
  shown_ = WaitFor(
      [&] {
        for (const auto& line : Events())
          if (line == "mapped") return true;
        return false;
      },
      std::chrono::seconds(10));
  // Give the server a moment to draw the background after the map.
  if (shown_) std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

// Reads the file from the start on every call; a missing file gives an empty list.
std::vector<std::string> TestWindow::Events() const {
  std::vector<std::string> lines;
  std::ifstream in(events_);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Counts from the window's creation, not from this call, so a caller waiting for further events
// adds those already seen.
bool TestWindow::WaitForEvents(size_t count, std::chrono::milliseconds timeout) const {
  return WaitFor(
      [&] {
        size_t n = 0;
        for (const auto& line : Events())
          if (line != "mapped") ++n;
        return n >= count;
      },
      timeout);
}

}  // namespace ZolmarenScreen::Testing

#pragma once
// Helpers for the display, capture and pointer tests: scratch user defaults
// with the access grants, the X server's button state, and a plain X window
// drawn by another client that reports the button events it receives.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace ZolmarenScreen::Testing {

// Points the standard user defaults at a scratch folder (once per process,
// before their first use) and records the two access grants.
void UseScratchUserDefaults();
void GrantDisplayAccess(bool screenRecording, bool eventPosting);

// The mouse buttons the X server of $DISPLAY holds down now (1 left, 2 middle,
// 3 right), read from its pointer state; empty when none is or there is no
// server.
std::vector<int> PressedMouseButtons();

// A solid-coloured window at a place on the X screen (screen coordinates),
// made by a separate client, that writes the button presses, releases and
// double clicks it receives.
class TestWindow {
 public:
  TestWindow(int x, int y, int width, int height, const std::string& colour);
  bool Shown() const { return shown_; }
  // The event lines so far: "press 1 X Y", "release 1 X Y", "double 1 X Y".
  std::vector<std::string> Events() const;
  bool WaitForEvents(size_t count, std::chrono::milliseconds timeout) const;

 private:
  TempDir dir_;
  std::filesystem::path events_;
  std::optional<ChildProcess> process_;
  bool shown_ = false;
};

}  // namespace ZolmarenScreen::Testing

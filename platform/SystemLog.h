#pragma once

#include <functional>
#include <string_view>

namespace ZolmarenScreen::Platform {

// Hands one line (without its line feed) to the system log. The text is
// passed as data, never as a format.
void WriteSystemLog(std::string_view line);

// Tests: receive the system-log lines instead of the system log (empty
// function restores it).
void SetSystemLogSinkForTesting(std::function<void(std::string_view)> sink);

}  // namespace ZolmarenScreen::Platform

#pragma once
// The CPU time this process has used, all its threads together: what work
// costs, however long a busy machine made it wait for a core.

#include <chrono>

namespace ZolmarenScreen::Platform {

// Under a clock a test installed (SetClockForTesting), this is that clock's
// monotonic time: it moves only when the test moves it, as if the process
// worked all the time.
std::chrono::nanoseconds ProcessCpuNow();

}  // namespace ZolmarenScreen::Platform

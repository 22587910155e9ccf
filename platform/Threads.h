#pragma once

#include <thread>

namespace ZolmarenScreen::Platform {

// Joins `thread`, or lets it go when the caller is that thread (a stop called
// from inside the thread's own callback): a thread never joins itself. A
// released thread must hold what it still uses and end by itself.
inline void JoinOrRelease(std::thread& thread) {
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
  } else {
    thread.join();
  }
}

}  // namespace ZolmarenScreen::Platform

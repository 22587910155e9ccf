#pragma once
// The signals that end a desktop program (SIGTERM when the session ends or
// someone asks, SIGINT from a terminal, SIGHUP when the terminal or the
// session goes away), delivered on the main queue instead of interrupting
// whatever runs.

#include <functional>

namespace ZolmarenScreen::Platform {

// `handler` runs on the main thread with the signal number, once per signal
// received. Call once, on the main thread, before RunMainLoop.
void HandleTerminationSignalsOnMainQueue(std::function<void(int signal)> handler);

}  // namespace ZolmarenScreen::Platform

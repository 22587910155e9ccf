#pragma once
// The main queue: work that must run on the application's main thread (UI,
// discovery state, timers). It is backed by the process's default main loop.

#include <chrono>
#include <functional>
#include <memory>

namespace ZolmarenScreen::Platform {

using Task = std::function<void()>;

// The main thread is the thread that started the process, unless a test binds
// another one before using the queue.
bool IsMainThread();
void BindMainQueueToCurrentThread();

// Runs `task` on the main thread later, in posting order.
void PostToMainQueue(Task task);
void PostToMainQueueAfter(std::chrono::nanoseconds delay, Task task);

// Runs `task` on the main thread and returns when it has run. On the main
// thread it runs inline, so a caller already there never waits for itself.
void RunOnMainQueueSync(const Task& task);

// Runs the main loop until QuitMainLoop() is called (from any thread).
void RunMainLoop();
void QuitMainLoop();

// For tests and for code that must wait on the main thread without running
// the whole loop: dispatches main-queue work until `done` holds or the timeout
// passes. Work posted before the call runs even when the timeout has passed
// by the time this thread gets to it. Returns the final value of `done`.
bool PumpMainQueueUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
void PumpMainQueueFor(std::chrono::milliseconds duration);

// A repeating timer on the main queue. The first fire comes one interval after
// Start unless another first delay is given; leeway lets the system coalesce
// wake-ups. Start and Stop may be called from any thread; after Stop returns on
// the main thread the handler is not called again.
class MainQueueTimer {
 public:
  MainQueueTimer();
  ~MainQueueTimer();
  MainQueueTimer(const MainQueueTimer&) = delete;
  MainQueueTimer& operator=(const MainQueueTimer&) = delete;

  void Start(std::chrono::nanoseconds interval, std::chrono::nanoseconds leeway, Task handler,
             std::chrono::nanoseconds firstDelay = std::chrono::nanoseconds(-1));
  void Stop();
  bool IsRunning() const;

  struct State;  // shared with the sources the timer has armed

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ZolmarenScreen::Platform

#pragma once
// A serial queue: one thread runs its tasks one at a time, in posting order;
// delayed tasks run when due. Destroying the queue drops the tasks not yet
// started and waits for the running one, unless it is destroyed from its own
// thread, in which case the thread ends by itself after that task.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace ZolmarenScreen::Platform {

using Task = std::function<void()>;

enum class QueuePriority { UserInteractive, UserInitiated, Default, Utility, Background };

class SerialQueue {
 public:
  explicit SerialQueue(std::string label, QueuePriority priority = QueuePriority::Default);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& Label() const;
  void Post(Task task);
  void PostAfter(std::chrono::nanoseconds delay, Task task);
  // Runs `task` on the queue and waits for it; inline when already on it.
  void Sync(const Task& task);
  bool IsCurrent() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Runs `task` on the shared pool of utility-priority worker threads.
void PostToUtilityPool(Task task);

}  // namespace ZolmarenScreen::Platform

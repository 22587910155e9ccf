#include "platform/SerialQueue.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Threads.h"

namespace ZolmarenScreen::Platform {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

void ApplyPriority(const std::string& label, QueuePriority priority) {
  // Thread names are limited to 15 bytes: keep the role, the end of the label.
  std::string name = label.size() > 15 ? label.substr(label.size() - 15) : label;
  pthread_setname_np(pthread_self(), name.c_str());
  int nice = 0;
  switch (priority) {
    case QueuePriority::UserInteractive:
    case QueuePriority::UserInitiated:
    case QueuePriority::Default: nice = 0; break;
    case QueuePriority::Utility: nice = 5; break;
    case QueuePriority::Background: nice = 10; break;
  }
  // Linux applies the nice value per thread; lowering priority needs no rights.
  if (nice != 0) setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice);
}

}  // namespace

struct SerialQueue::Impl : std::enable_shared_from_this<SerialQueue::Impl> {
  std::string label;
  QueuePriority priority;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Task> ready;
  std::multimap<SteadyTime, Task> delayed;
  bool stopping = false;
  std::thread::id threadId;
  std::thread thread;

  void Run() {
    ApplyPriority(label, priority);
    std::unique_lock lock(mutex);
    while (true) {
      const auto now = std::chrono::steady_clock::now();
      while (!delayed.empty() && delayed.begin()->first <= now) {
        ready.push_back(std::move(delayed.begin()->second));
        delayed.erase(delayed.begin());
      }
      if (stopping) break;
      if (!ready.empty()) {
        Task task = std::move(ready.front());
        ready.pop_front();
        lock.unlock();
        task();
        task = nullptr;
        lock.lock();
        continue;
      }
      if (delayed.empty()) {
        wake.wait(lock);
      } else {
        wake.wait_until(lock, delayed.begin()->first);
      }
    }
  }
};

SerialQueue::SerialQueue(std::string label, QueuePriority priority) : impl_(std::make_shared<Impl>()) {
  impl_->label = std::move(label);
  impl_->priority = priority;
  // The thread keeps the state alive, so that a queue destroyed from its own
  // thread can still finish the task it is in.
  std::lock_guard lock(impl_->mutex);
  impl_->thread = std::thread([impl = impl_] { impl->Run(); });
  impl_->threadId = impl_->thread.get_id();
}

SerialQueue::~SerialQueue() {
  std::deque<Task> dropped;
  std::multimap<SteadyTime, Task> droppedLater;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    dropped.swap(impl_->ready);
    droppedLater.swap(impl_->delayed);
  }
  impl_->wake.notify_all();
  JoinOrRelease(impl_->thread);
  // Dropped tasks are destroyed here, outside the lock: their captures may
  // themselves own queues.
}

const std::string& SerialQueue::Label() const { return impl_->label; }

void SerialQueue::Post(Task task) {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping) return;
    impl_->ready.push_back(std::move(task));
  }
  impl_->wake.notify_one();
}

void SerialQueue::PostAfter(std::chrono::nanoseconds delay, Task task) {
  if (delay.count() <= 0) {
    Post(std::move(task));
    return;
  }
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping) return;
    impl_->delayed.emplace(std::chrono::steady_clock::now() + delay, std::move(task));
  }
  impl_->wake.notify_one();
}

void SerialQueue::Sync(const Task& task) {
  if (IsCurrent()) {
    task();
    return;
  }
  std::mutex doneMutex;
  std::condition_variable doneSignal;
  bool done = false;
  Post([&] {
    task();
    std::lock_guard lock(doneMutex);
    done = true;
    doneSignal.notify_all();
  });
  std::unique_lock lock(doneMutex);
  doneSignal.wait(lock, [&] { return done; });
}

bool SerialQueue::IsCurrent() const { return std::this_thread::get_id() == impl_->threadId; }

namespace {

class UtilityPool {
 public:
  UtilityPool() {
    const unsigned count = std::max(2u, std::min(4u, std::thread::hardware_concurrency()));
    for (unsigned i = 0; i < count; ++i) {
      std::thread([this] { Run(); }).detach();
    }
  }

  void Post(Task task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
  }

 private:
  void Run() {
    ApplyPriority("zm.utility", QueuePriority::Utility);
    while (true) {
      Task task;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !tasks_.empty(); });
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> tasks_;
};

}  // namespace

void PostToUtilityPool(Task task) {
  // Never destroyed: its detached workers may still be running at exit.
  static UtilityPool* pool = new UtilityPool();
  pool->Post(std::move(task));
}

}  // namespace ZolmarenScreen::Platform

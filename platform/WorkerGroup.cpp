#include "platform/WorkerGroup.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace ZolmarenScreen::Platform {

struct WorkerGroup::Impl {
  size_t helperCount = 0;
  std::mutex mutex;
  std::condition_variable wake;  // a job has parts left, or the group stops
  std::condition_variable done;  // the last part of a job has returned
  const std::function<void(size_t)>* part = nullptr;  // the current job, null between jobs
  size_t count = 0;
  size_t next = 0;      // the next part to hand out
  size_t finished = 0;  // parts that have returned
  bool stopping = false;
  std::vector<std::thread> threads;  // started with the first job of several parts

  // Runs parts of the current job until none is left to hand out. Called
  // with the lock held; parts run without it.
  void RunParts(std::unique_lock<std::mutex>& lock) {
    while (part && next < count) {
      const size_t index = next++;
      const std::function<void(size_t)>* job = part;
      lock.unlock();
      (*job)(index);
      lock.lock();
      if (++finished == count) done.notify_all();
    }
  }

  void HelperLoop() {
    pthread_setname_np(pthread_self(), "zm-workers");
    std::unique_lock lock(mutex);
    while (true) {
      wake.wait(lock, [&] { return stopping || (part && next < count); });
      if (stopping) return;
      RunParts(lock);
    }
  }

  // Starts the helpers once; a thread the system refuses is left out.
  void StartHelpers() {
    if (!threads.empty() || helperCount == 0) return;
    for (size_t i = 0; i < helperCount; ++i) {
      try {
        threads.emplace_back([this] { HelperLoop(); });
      } catch (const std::system_error&) {
        break;
      }
    }
  }
};

WorkerGroup::WorkerGroup(size_t helpers) : impl_(std::make_unique<Impl>()) { impl_->helperCount = helpers; }

WorkerGroup::~WorkerGroup() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  for (std::thread& thread : impl_->threads) thread.join();
}

size_t WorkerGroup::HelperCount() const { return impl_->helperCount; }

void WorkerGroup::Run(size_t count, const std::function<void(size_t)>& part) {
  if (count == 0) return;
  if (count == 1 || impl_->helperCount == 0) {
    for (size_t i = 0; i < count; ++i) part(i);
    return;
  }
  Impl& s = *impl_;
  std::unique_lock lock(s.mutex);
  s.StartHelpers();
  s.part = &part;
  s.count = count;
  s.next = 0;
  s.finished = 0;
  lock.unlock();
  s.wake.notify_all();
  lock.lock();
  s.RunParts(lock);
  // Parts taken by the helpers may still be running: `part` must outlive them.
  s.done.wait(lock, [&] { return s.finished == s.count; });
  s.part = nullptr;
  s.count = 0;
}

void WorkerGroup::RunBands(int rows, int pixelsPerRow, int rowStep, const std::function<void(int, int)>& part) {
  if (rows <= 0) return;
  const int step = std::max(1, rowStep);
  const int rowsPerBand = std::max(step, kPixelsPerBand / std::max(1, pixelsPerRow) / step * step);
  Run(size_t((rows + rowsPerBand - 1) / rowsPerBand), [&](size_t band) {
    const int begin = int(band) * rowsPerBand;
    part(begin, std::min(begin + rowsPerBand, rows));
  });
}

size_t DefaultHelperCount() {
  const unsigned processors = std::thread::hardware_concurrency();
  if (processors <= 1) return 0;
  return processors - 1 < 3 ? processors - 1 : 3;
}

}  // namespace ZolmarenScreen::Platform

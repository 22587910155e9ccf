#include "sharescreen/ShareScreenFrameWorkers.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/Threads.h"
#include "sharescreen/mac/ShareScreenLatestFrameSlot.h"

namespace ZolmarenScreen::ShareScreen {

using Platform::JoinOrRelease;  // a released worker ends once its generation has moved on

namespace {

// Starts a worker's thread for `generation`. The thread keeps the state alive,
// so that even a worker released from its own thread never outlives what it
// reads. When no thread can be made, the worker stops running and `takeBack`
// (called under the state's mutex) hands back the callables it was given, to
// be released after the mutex.
template <typename Impl, typename TakeBack>
bool StartWorkerThread(const std::shared_ptr<Impl>& impl, uint64_t generation, TakeBack takeBack) {
  try {
    std::thread worker([impl, generation] { impl->Run(generation); });
    std::lock_guard lock(impl->mutex);
    impl->threadId = worker.get_id();
    impl->thread = std::move(worker);
    return true;
  } catch (const std::system_error&) {
    auto released = [&] {
      std::lock_guard lock(impl->mutex);
      impl->running = false;
      return takeBack();
    }();
    return false;
  }
}

// What every worker keeps of its thread: the thread runs while `generation`
// is the one it started with.
struct WorkerThreadState {
  // Serialises Start and Stop against each other, so that a Stop never
  // returns while another one is still joining the thread.
  std::mutex lifecycleMutex;

  mutable std::mutex mutex;
  std::condition_variable condition;
  bool running = false;
  uint64_t generation = 0;
  std::thread thread;
  std::thread::id threadId;

  bool IsWorkerThread() const {
    std::lock_guard lock(mutex);
    return threadId == std::this_thread::get_id();
  }
  // Under `mutex`: ends the current run and hands out its thread.
  std::thread EndRunLocked() {
    running = false;
    ++generation;
    threadId = {};
    return std::move(thread);
  }
};

// Stop for every worker: from its own thread it lets the thread go (a Start or
// Stop elsewhere may hold the lifecycle lock while joining this very thread).
template <typename Impl, typename... StopArgs>
void StopWorker(Impl& impl, StopArgs... args) {
  if (impl.IsWorkerThread()) {
    impl.StopLocked(args...);
    return;
  }
  std::lock_guard lifecycle(impl.lifecycleMutex);
  impl.StopLocked(args...);
}

}  // namespace

// --- Encode worker -------------------------------------------------------------------

struct ShareScreenFrameEncodeWorker::Impl : WorkerThreadState {
  ShareScreenLatestFrameSlot<Frame> slot;
  Handler handler;

  void Run(uint64_t myGeneration) {
    std::unique_lock lock(mutex);
    while (true) {
      condition.wait(lock, [&] { return generation != myGeneration || slot.HasFrame(); });
      if (generation != myGeneration) return;
      Frame frame = std::move(*slot.Take());
      Handler call = handler;
      lock.unlock();
      if (call) call(frame);
      // Release the surface and the handler copy before taking the lock again.
      frame = Frame{};
      call = nullptr;
      lock.lock();
    }
  }

  void StopLocked() {
    std::optional<Frame> dropped;
    std::thread worker;
    {
      std::lock_guard lock(mutex);
      dropped = slot.Take();
      worker = EndRunLocked();
    }
    condition.notify_all();
    dropped.reset();
    JoinOrRelease(worker);
    Handler old;
    {
      std::lock_guard lock(mutex);
      if (!running) old = std::move(handler);
    }
  }
};

ShareScreenFrameEncodeWorker::ShareScreenFrameEncodeWorker() : impl_(std::make_shared<Impl>()) {}

ShareScreenFrameEncodeWorker::~ShareScreenFrameEncodeWorker() { Stop(); }

bool ShareScreenFrameEncodeWorker::Start(Handler handler) {
  if (impl_->IsWorkerThread()) return false;
  std::lock_guard lifecycle(impl_->lifecycleMutex);
  impl_->StopLocked();
  if (!handler) return false;
  uint64_t generation = 0;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->handler = std::move(handler);
    impl_->running = true;
    generation = ++impl_->generation;
  }
  return StartWorkerThread(impl_, generation, [this] { return std::move(impl_->handler); });
}

bool ShareScreenFrameEncodeWorker::Enqueue(Platform::PixelBufferRef surface, uint64_t captureTimeUs, uint32_t width,
                                           uint32_t height, size_t& replaced) {
  replaced = 0;
  if (!surface) return false;
  Frame frame;
  frame.surface = std::move(surface);
  frame.captureTimeUs = captureTimeUs;
  frame.width = width;
  frame.height = height;
  std::optional<Frame> dropped;
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->running) return false;  // `frame` releases the surface
    dropped = impl_->slot.Put(std::move(frame));
    replaced = dropped ? 1 : 0;
  }
  impl_->condition.notify_one();
  return true;  // `dropped` releases the replaced frame's surface outside the lock
}

void ShareScreenFrameEncodeWorker::Stop() { StopWorker(*impl_); }

size_t ShareScreenFrameEncodeWorker::PendingFrameCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->slot.HasFrame() ? 1 : 0;
}

// --- Send worker ---------------------------------------------------------------------

struct ShareScreenFrameSendWorker::Impl : WorkerThreadState {
  std::deque<Buffer> queue;
  size_t queuedBytes = 0;  // payload bytes in `queue`
  SendFunction send;
  DoneFunction done;

  void Run(uint64_t myGeneration) {
    std::unique_lock lock(mutex);
    while (true) {
      condition.wait(lock, [&] { return generation != myGeneration || !queue.empty(); });
      if (generation != myGeneration) return;
      Buffer buffer = std::move(queue.front());
      queue.pop_front();
      queuedBytes -= buffer.payload.size();
      SendFunction sendCall = send;
      DoneFunction doneCall = done;
      lock.unlock();

      Result result;
      result.sequence = buffer.sequence;
      result.codec = buffer.codec;
      result.frameBytes = buffer.frameBytes;
      result.keyFrame = buffer.keyFrame;
      if (sendCall) result.sent = sendCall(std::move(buffer));
      if (doneCall) {
        {
          std::lock_guard countLock(mutex);
          result.pendingBuffers = queue.size();
        }
        doneCall(result);
      }
      buffer = Buffer{};
      sendCall = nullptr;
      doneCall = nullptr;
      lock.lock();
    }
  }

  void StopLocked() {
    std::deque<Buffer> dropped;
    std::thread worker;
    {
      std::lock_guard lock(mutex);
      dropped.swap(queue);
      queuedBytes = 0;
      worker = EndRunLocked();
    }
    condition.notify_all();
    dropped.clear();
    JoinOrRelease(worker);
    SendFunction oldSend;
    DoneFunction oldDone;
    {
      std::lock_guard lock(mutex);
      if (!running) {
        oldSend = std::move(send);
        oldDone = std::move(done);
      }
    }
  }
};

ShareScreenFrameSendWorker::ShareScreenFrameSendWorker() : impl_(std::make_shared<Impl>()) {}

ShareScreenFrameSendWorker::~ShareScreenFrameSendWorker() { Stop(); }

bool ShareScreenFrameSendWorker::Start(SendFunction send, DoneFunction done) {
  if (impl_->IsWorkerThread()) return false;
  std::lock_guard lifecycle(impl_->lifecycleMutex);
  impl_->StopLocked();
  if (!send) return false;
  uint64_t generation = 0;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->send = std::move(send);
    impl_->done = std::move(done);
    impl_->running = true;
    generation = ++impl_->generation;
  }
  return StartWorkerThread(impl_, generation,
                           [this] { return std::make_pair(std::move(impl_->send), std::move(impl_->done)); });
}

bool ShareScreenFrameSendWorker::Enqueue(Buffer&& buffer, size_t& pending, size_t& discarded) {
  discarded = 0;
  std::deque<Buffer> dropped;
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->running) {
      pending = impl_->queue.size();
      return false;
    }
    if (buffer.keyFrame && !impl_->queue.empty()) {
      discarded = impl_->queue.size();
      dropped.swap(impl_->queue);
      impl_->queuedBytes = 0;
    }
    impl_->queuedBytes += buffer.payload.size();
    impl_->queue.push_back(std::move(buffer));
    pending = impl_->queue.size();
  }
  impl_->condition.notify_one();
  return true;
}

void ShareScreenFrameSendWorker::Stop() { StopWorker(*impl_); }

size_t ShareScreenFrameSendWorker::DropQueued() {
  std::deque<Buffer> dropped;
  {
    std::lock_guard lock(impl_->mutex);
    dropped.swap(impl_->queue);
    impl_->queuedBytes = 0;
  }
  return dropped.size();  // released outside the lock
}

bool ShareScreenFrameSendWorker::IsRunning() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->running;
}

size_t ShareScreenFrameSendWorker::PendingBufferCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->queue.size();
}

size_t ShareScreenFrameSendWorker::PendingByteCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->queuedBytes;
}

// --- Decode worker -------------------------------------------------------------------

struct ShareScreenFrameDecodeWorker::Impl : WorkerThreadState {
  explicit Impl(Limits bounds) : limits(bounds) {}

  const Limits limits;
  mutable std::condition_variable idle;  // a call ended with the queue empty, or a stop
  std::deque<Frame> queue;
  size_t queuedBytes = 0;
  size_t callsInProgress = 0;  // of any generation
  bool awaitingKeyFrame = false;
  Handler handler;
  // Runs let go with a frame possibly in hand, joined by the next Stop; the
  // ids of those that have ended (their join does not wait).
  std::vector<std::thread> letGo;
  std::vector<std::thread::id> ended;

  void Run(uint64_t myGeneration) {
    std::unique_lock lock(mutex);
    while (true) {
      condition.wait(lock, [&] { return generation != myGeneration || !queue.empty(); });
      if (generation != myGeneration) {
        ended.push_back(std::this_thread::get_id());
        return;
      }
      Frame frame = std::move(queue.front());
      queue.pop_front();
      queuedBytes -= frame.bytes.size();
      Handler call = handler;
      ++callsInProgress;
      lock.unlock();
      if (call) call(frame);
      frame = Frame{};
      call = nullptr;
      lock.lock();
      --callsInProgress;
      if (queue.empty()) idle.notify_all();
    }
  }

  // Drops the queued frames before the last queued key frame; false when
  // there is none after the first.
  bool DropBeforeLastKeyFrame(size_t& discarded) {
    const auto last = std::find_if(queue.rbegin(), queue.rend(), [](const Frame& f) { return f.keyFrame; });
    if (last == queue.rend() || std::next(last) == queue.rend()) return false;
    const auto first = std::prev(last.base());
    for (auto it = queue.begin(); it != first; ++it) queuedBytes -= it->bytes.size();
    discarded += size_t(first - queue.begin());
    queue.erase(queue.begin(), first);
    return true;
  }

  bool Fits(const Frame& frame) const {
    return queue.empty() ||
           (queue.size() < limits.frames && queuedBytes + frame.bytes.size() <= limits.bytes);
  }

  void StopLocked(bool wait = true) {
    std::deque<Frame> dropped;
    std::thread worker;
    {
      std::lock_guard lock(mutex);
      dropped.swap(queue);
      queuedBytes = 0;
      awaitingKeyFrame = false;
      worker = EndRunLocked();
    }
    condition.notify_all();
    idle.notify_all();
    dropped.clear();
    std::vector<std::thread> earlier;
    {
      std::lock_guard lock(mutex);
      if (worker.joinable()) letGo.push_back(std::move(worker));
      // Without waiting, only the runs that have ended are joined now.
      for (auto it = letGo.begin(); it != letGo.end();) {
        if (wait || std::find(ended.begin(), ended.end(), it->get_id()) != ended.end()) {
          earlier.push_back(std::move(*it));
          it = letGo.erase(it);
        } else {
          ++it;
        }
      }
    }
    // Each holds what it reads and ends after the call in hand.
    std::vector<std::thread::id> joined;
    for (auto& run : earlier) {
      joined.push_back(run.get_id());
      JoinOrRelease(run);
    }
    {
      std::lock_guard lock(mutex);
      std::erase_if(ended, [&](std::thread::id id) { return std::find(joined.begin(), joined.end(), id) != joined.end(); });
    }
    Handler old;
    {
      std::lock_guard lock(mutex);
      if (!running) old = std::move(handler);
    }
  }
};

ShareScreenFrameDecodeWorker::ShareScreenFrameDecodeWorker(Limits limits) : impl_(std::make_shared<Impl>(limits)) {}

ShareScreenFrameDecodeWorker::~ShareScreenFrameDecodeWorker() { Stop(); }

bool ShareScreenFrameDecodeWorker::Start(Handler handler) {
  if (impl_->IsWorkerThread()) return false;
  std::lock_guard lifecycle(impl_->lifecycleMutex);
  impl_->StopLocked(false);
  if (!handler) return false;
  uint64_t generation = 0;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->handler = std::move(handler);
    impl_->running = true;
    generation = ++impl_->generation;
  }
  return StartWorkerThread(impl_, generation, [this] { return std::move(impl_->handler); });
}

ShareScreenFrameDecodeWorker::Admission ShareScreenFrameDecodeWorker::Enqueue(Frame&& frame, size_t& discarded) {
  discarded = 0;
  std::deque<Frame> dropped;
  Admission admission = Admission::Queued;
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->running) return Admission::NotRunning;
    if (impl_->awaitingKeyFrame) {
      if (!frame.keyFrame) return Admission::AwaitingKeyFrame;
      impl_->awaitingKeyFrame = false;
    }
    if (!impl_->Fits(frame)) {
      const bool trimmed = impl_->DropBeforeLastKeyFrame(discarded);
      if (!trimmed || !impl_->Fits(frame)) {
        discarded += impl_->queue.size();
        dropped.swap(impl_->queue);
        impl_->queuedBytes = 0;
        if (!frame.keyFrame) {
          impl_->awaitingKeyFrame = true;
          admission = Admission::Overflow;
        }
      }
    }
    if (admission == Admission::Queued) {
      impl_->queuedBytes += frame.bytes.size();
      impl_->queue.push_back(std::move(frame));
    }
  }
  if (admission == Admission::Queued) impl_->condition.notify_one();
  return admission;  // `dropped` goes outside the lock
}

void ShareScreenFrameDecodeWorker::Stop() { StopWorker(*impl_); }

void ShareScreenFrameDecodeWorker::StopWithoutWaiting() { StopWorker(*impl_, false); }

size_t ShareScreenFrameDecodeWorker::PendingFrameCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->queue.size();
}

bool ShareScreenFrameDecodeWorker::WaitUntilIdle(std::chrono::milliseconds timeout) const {
  if (impl_->IsWorkerThread()) return false;
  std::unique_lock lock(impl_->mutex);
  return impl_->idle.wait_for(lock, timeout, [&] { return impl_->queue.empty() && impl_->callsInProgress == 0; });
}

}  // namespace ZolmarenScreen::ShareScreen

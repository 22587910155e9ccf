#include "sharescreen/mac/MacCursorTracker.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

#include "log/ZolmarenLog.h"
#include "platform/Clock.h"
#include "platform/DisplayServices.h"
#include "platform/MainQueue.h"
#include "platform/PngEncoder.h"
#include "platform/SerialQueue.h"

namespace ZolmarenScreen::ShareScreen {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::nanoseconds kPositionInterval{16'666'666};
constexpr std::chrono::milliseconds kAppearanceInterval{100};
constexpr std::chrono::milliseconds kAppearanceLeeway{5};
constexpr std::chrono::milliseconds kKeepAliveInterval{1000};
constexpr std::chrono::milliseconds kMinCaptureSpacing{250};
constexpr float kScaleTolerance = 0.001f;

// Sequence and revision numbers run on for the whole process, across tracker
// restarts: a viewer keeps its last-seen numbers when the sender rebuilds its
// pipeline (an Extend resize restarts the tracker), and numbers starting again
// at 1 would look old to it and freeze the cursor. Both skip 0, which the wire
// reserves.
std::atomic<uint32_t> gCursorSequence{0};
std::atomic<uint32_t> gCursorRevision{0};

uint32_t NextNonZero(std::atomic<uint32_t>& counter) {
  uint32_t value = counter.fetch_add(1) + 1;
  while (value == 0) value = counter.fetch_add(1) + 1;
  return value;
}

struct CursorAppearanceSnapshot {
  Platform::CursorImage image;  // the picture, as straight RGBA
  double pointWidth = 0;
  double pointHeight = 0;
  double hotSpotX = 0;
  double hotSpotY = 0;
  float scale = 1.0f;
  uint64_t resendCounter = 0;
};

}  // namespace

float CursorAccessibilityScale(std::optional<double> preference) {
  if (!preference || !std::isfinite(*preference)) return 1.0f;
  return std::clamp(static_cast<float>(*preference), 1.0f, 4.0f);
}

uint64_t CursorImageHash(const std::vector<uint8_t>& bytes) {
  uint64_t hash = 0x14650fb0739d0383ULL;
  for (uint8_t byte : bytes) hash = (hash ^ byte) * 0x100000001b3ULL;
  return hash;
}

struct MacCursorTracker::Impl : std::enable_shared_from_this<MacCursorTracker::Impl> {
  // Setup.
  std::atomic<uint32_t> displayId{0};
  std::atomic<bool> running{false};
  std::mutex lifecycleMutex;  // guards `started` and the hand-over of the queues in Stop
  bool started = false;
  StateHandler onState;
  ImageHandler onImage;

  // Dispatch objects.
  std::unique_ptr<Platform::SerialQueue> trackerQueue;
  std::unique_ptr<Platform::SerialQueue> imageQueue;
  Platform::SerialQueue* imagePoster = nullptr;  // the image queue, as the main queue reaches it
  Platform::MainQueueTimer appearanceTimer;  // main thread only
  // The 60 Hz tick follows the machine's clock even when a test replaces the
  // system's clock (which the keep-alive and the capture spacing read).
  std::chrono::steady_clock::time_point nextPositionTick{};

  // Hand-over from the main queue to the image queue.
  std::mutex pendingMutex;
  std::shared_ptr<CursorAppearanceSnapshot> pending;
  bool processingScheduled = false;

  // Position state (tracker queue).
  bool lastVisible = false;
  int32_t lastX = 0;
  int32_t lastY = 0;
  Platform::MonotonicTime lastStateTime{};
  bool haveState = false;

  // Appearance state (main queue).
  std::optional<Platform::MonotonicTime> lastCaptureTime;
  uint64_t lastCursorSerial = 0;
  uint64_t resendSeen = 0;
  float currentScale = 1.0f;
  bool haveAppearance = false;

  // Image state (image queue).
  uint64_t lastImageHash = 0;
  uint64_t lastImageResend = 0;
  float lastImageScale = 1.0f;
  bool imageDelivered = false;

  std::atomic<uint64_t> resendCounter{0};

  void SchedulePositionTick(Platform::SerialQueue* queue);
  void SamplePosition();
  void SampleAppearance();
  void ProcessPendingAppearances();
  void StopTracking();
};

void MacCursorTracker::Impl::SchedulePositionTick(Platform::SerialQueue* queue) {
  // A repeating tick on the tracker queue; it ends when the queue goes (Stop
  // drops the waiting tick) or the tracker stops running.
  const auto now = std::chrono::steady_clock::now();
  nextPositionTick += kPositionInterval;
  if (nextPositionTick < now) nextPositionTick = now;
  // The task keeps the state alive: a Stop from inside onState returns to it.
  queue->PostAfter(nextPositionTick - now, [self = shared_from_this(), queue] {
    if (!self->running) return;
    self->SamplePosition();
    if (self->running) self->SchedulePositionTick(queue);
  });
}

void MacCursorTracker::Impl::SamplePosition() {
  if (!running) return;
  const uint32_t display = displayId.load();
  const Platform::DisplayRect bounds = Platform::DisplayBounds(display);
  if (bounds.IsEmpty()) return;
  const auto location = Platform::CurrentPointerLocation();
  if (!location) return;
  const bool visible = bounds.Contains(*location);
  const float x = std::clamp(static_cast<float>((location->x - bounds.MinX()) / bounds.width), 0.0f, 1.0f);
  const float y = std::clamp(static_cast<float>((location->y - bounds.MinY()) / bounds.height), 0.0f, 1.0f);
  const auto xq = static_cast<int32_t>(lroundf(x * 1000000.0f));
  const auto yq = static_cast<int32_t>(lroundf(y * 1000000.0f));
  const auto now = Platform::MonotonicNow();
  if (haveState && visible == lastVisible && xq == lastX && yq == lastY && now - lastStateTime < kKeepAliveInterval)
    return;
  ShareScreenCursorState state;
  state.sequence = NextNonZero(gCursorSequence);
  state.x = x;
  state.y = y;
  state.visible = visible;
  lastVisible = visible;
  lastX = xq;
  lastY = yq;
  lastStateTime = now;
  haveState = true;
  const StateHandler handler = onState;  // a Stop from inside it clears the stored one
  if (handler) handler(state);
}

void MacCursorTracker::Impl::SampleAppearance() {
  if (!running || !onImage) return;
  const float scale = CursorAccessibilityScale(Platform::AccessibilityCursorSizePreference());
  auto cursor = Platform::CopyCurrentCursorImage();
  if (!cursor) return;
  const uint64_t resend = resendCounter.load();
  const bool changed = !haveAppearance || cursor->serial != lastCursorSerial ||
                       std::fabs(scale - currentScale) >= kScaleTolerance || resend != resendSeen;
  if (!changed) return;
  const auto now = Platform::MonotonicNow();
  // A change this soon after a capture waits: it is still there next tick.
  if (lastCaptureTime && now - *lastCaptureTime < kMinCaptureSpacing) return;
  lastCaptureTime = now;
  if (cursor->width == 0 || cursor->height == 0 || cursor->rgba.empty()) return;

  auto snapshot = std::make_shared<CursorAppearanceSnapshot>();
  snapshot->pointWidth = cursor->pointWidth;
  snapshot->pointHeight = cursor->pointHeight;
  snapshot->hotSpotX = cursor->hotSpotX;
  snapshot->hotSpotY = cursor->hotSpotY;
  snapshot->scale = scale;
  snapshot->resendCounter = resend;
  lastCursorSerial = cursor->serial;
  snapshot->image = std::move(*cursor);
  currentScale = scale;
  resendSeen = resend;
  haveAppearance = true;

  bool schedule = false;
  {
    std::lock_guard lock(pendingMutex);
    pending = std::move(snapshot);  // a snapshot still waiting is dropped
    if (!processingScheduled) {
      processingScheduled = true;
      schedule = true;
    }
  }
  if (schedule) imagePoster->Post([self = shared_from_this()] { self->ProcessPendingAppearances(); });
}

void MacCursorTracker::Impl::ProcessPendingAppearances() {
  while (running) {
    std::shared_ptr<CursorAppearanceSnapshot> snapshot;
    {
      std::lock_guard lock(pendingMutex);
      snapshot = std::move(pending);
      pending.reset();
      if (snapshot == nullptr) {
        processingScheduled = false;
        return;
      }
    }
    const ImageHandler handler = onImage;  // a Stop from inside it clears the stored one
    if (!handler) continue;
    const auto& picture = snapshot->image;
    std::vector<uint8_t> png =
        Platform::EncodePngRgba(picture.rgba.data(), picture.width, picture.height, size_t(picture.width) * 4);
    if (png.empty()) {
      resendCounter.fetch_add(1);
      continue;
    }
    const uint64_t hash = CursorImageHash(png);
    if (imageDelivered && hash == lastImageHash && std::fabs(snapshot->scale - lastImageScale) < kScaleTolerance &&
        snapshot->resendCounter == lastImageResend)
      continue;

    ShareScreenCursorImage image;
    image.revision = NextNonZero(gCursorRevision);
    image.pixelWidth = picture.width;
    image.pixelHeight = picture.height;
    image.pointWidth = static_cast<float>(snapshot->pointWidth * snapshot->scale);
    image.pointHeight = static_cast<float>(snapshot->pointHeight * snapshot->scale);
    image.hotSpotX = static_cast<float>(snapshot->hotSpotX * snapshot->scale);
    image.hotSpotY = static_cast<float>(snapshot->hotSpotY * snapshot->scale);
    image.pngData = std::move(png);
    const float renderedWidth = image.pointWidth, renderedHeight = image.pointHeight;
    if (handler(std::move(image))) {
      lastImageHash = hash;
      if (!imageDelivered || std::fabs(snapshot->scale - lastImageScale) >= kScaleTolerance) {
        ZolmarenLog(
            "[Zolmaren Screen][ShareScreen][Cursor] accessibility scale updated scale=%.3f renderedPoints=%.1fx%.1f",
            double(snapshot->scale), double(renderedWidth), double(renderedHeight));
      }
      lastImageScale = snapshot->scale;
      lastImageResend = snapshot->resendCounter;
      imageDelivered = true;
    } else {
      // Not handed on: the next appearance tick after the spacing captures again.
      resendCounter.fetch_add(1);
    }
  }
  std::lock_guard lock(pendingMutex);
  pending.reset();
  processingScheduled = false;
}

void MacCursorTracker::Impl::StopTracking() {
  running = false;
  std::unique_ptr<Platform::SerialQueue> tracker, image;
  {
    // Only the first of several Stops does the work (a Stop from a tracker
    // queue may meet the owner's own); a tracker never started has nothing to
    // hand to the main thread, which may not be running its queue.
    std::lock_guard lock(lifecycleMutex);
    if (!started) return;
    started = false;
    tracker = std::move(trackerQueue);
    image = std::move(imageQueue);
  }
  // The appearance timer posts to the image queue: it stops before the queue goes.
  Platform::RunOnMainQueueSync([this] {
    appearanceTimer.Stop();
    imagePoster = nullptr;
  });
  // Destroying a queue drops its waiting ticks and waits for the task in
  // progress, unless it is the queue this runs on: that one ends by itself.
  tracker.reset();
  image.reset();
  {
    std::lock_guard lock(pendingMutex);
    pending.reset();
    processingScheduled = false;
  }
  std::lock_guard lock(lifecycleMutex);
  if (started) return;  // started again meanwhile: its setup stays
  const uint32_t display = displayId.exchange(0);
  onState = nullptr;
  onImage = nullptr;
  lastCursorSerial = 0;
  haveState = false;
  haveAppearance = false;
  imageDelivered = false;
  if (display != 0) ZolmarenLog("[Zolmaren Screen][ShareScreen][Cursor] tracker stopped");
}

MacCursorTracker::MacCursorTracker() : impl_(std::make_shared<Impl>()) {}

MacCursorTracker::~MacCursorTracker() { Stop(); }

bool MacCursorTracker::Start(uint32_t displayId, StateHandler onState, ImageHandler onImage) {
  Stop();
  if (displayId == 0 || !onState || !onImage || Platform::DisplayBounds(displayId).IsEmpty()) return false;
  Impl& impl = *impl_;
  std::unique_lock setup(impl.lifecycleMutex);  // a Stop still ending on a tracker queue keeps off
  try {
    impl.trackerQueue = std::make_unique<Platform::SerialQueue>("bundle.zolmaren.screen.cursor-tracker",
                                                                Platform::QueuePriority::UserInteractive);
    impl.imageQueue = std::make_unique<Platform::SerialQueue>("bundle.zolmaren.screen.cursor-image",
                                                              Platform::QueuePriority::UserInitiated);
  } catch (const std::exception&) {
    impl.trackerQueue.reset();
    impl.imageQueue.reset();
    return false;
  }
  impl.displayId = displayId;
  impl.onState = std::move(onState);
  impl.onImage = std::move(onImage);
  impl.haveState = false;
  impl.haveAppearance = false;
  impl.imageDelivered = false;
  impl.lastStateTime = {};
  impl.resendCounter = 0;
  impl.resendSeen = 0;
  impl.imagePoster = impl.imageQueue.get();  // read on the main queue only after the hop below
  impl.started = true;
  impl.running = true;
  impl.nextPositionTick = std::chrono::steady_clock::now() - kPositionInterval;  // the first tick fires at once
  Platform::SerialQueue* queue = impl.trackerQueue.get();
  setup.unlock();

  queue->Post([self = impl_, queue] { self->SchedulePositionTick(queue); });

  // The first position tick may already have reached a handler that stopped
  // the tracker: it did start then, and the timer is not wanted any more.
  bool timerStarted = false;
  bool stoppedMeanwhile = false;
  Platform::RunOnMainQueueSync([&impl, &timerStarted, &stoppedMeanwhile] {
    if (!impl.running) {
      stoppedMeanwhile = true;
      return;
    }
    impl.appearanceTimer.Start(kAppearanceInterval, kAppearanceLeeway, [&impl] { impl.SampleAppearance(); },
                               std::chrono::nanoseconds(0));
    timerStarted = impl.appearanceTimer.IsRunning();
  });
  if (!timerStarted && !stoppedMeanwhile) {
    Stop();
    return false;
  }
  ZolmarenLog("[Zolmaren Screen][ShareScreen][Cursor] tracker started display=%u positionRate=%lluHz imageRate=%lluHz",
              displayId, 60ULL, 10ULL);
  return true;
}

void MacCursorTracker::Stop() { impl_->StopTracking(); }

void MacCursorTracker::RequestImageResend() {
  if (impl_->running) impl_->resendCounter.fetch_add(1);
}

}  // namespace ZolmarenScreen::ShareScreen

#include "sharescreen/mac/MacRenderWindow.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>
#include <sstream>
#include <vector>

#include "log/ZolmarenLog.h"
#include "platform/Clock.h"
#include "platform/MainQueue.h"
#include "platform/Window.h"
#include "sharescreen/mac/MacPowerAssertion.h"
#include "sharescreen/mac/ShareScreenLatestFrameSlot.h"
#include "sharescreen/mac/VXShareScreenView.h"

namespace ZolmarenScreen::ShareScreen {
namespace {

constexpr auto kFrameSizeDebounce = std::chrono::milliseconds(150);
constexpr const char* kWindowTitle = "Zolmaren Screen";

double NowSeconds() {
  return std::chrono::duration<double>(Platform::MonotonicNow().time_since_epoch()).count();
}

template <typename... Args>
std::string Format(const char* format, Args... args) {
  char text[1024];
  std::snprintf(text, sizeof text, format, args...);
  return text;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream stream(text);
  while (std::getline(stream, line)) lines.push_back(line);
  return lines;
}

// Reports the window's content size in backing pixels, 150 ms after the last
// of a burst of changes. The quiet period is read from the platform clock, so
// a timer that comes due early in a burst waits out the rest of it.
class VXShareScreenWindowObserver : public std::enable_shared_from_this<VXShareScreenWindowObserver> {
 public:
  explicit VXShareScreenWindowObserver(Platform::Window* window) : window_(window) {}

  void SetFrameSizeHandler(MacRenderWindow::FrameSizeHandler handler) { frameSizeHandler_ = std::move(handler); }

  void ScheduleFrameSizeUpdate() {
    if (window_ == nullptr || !frameSizeHandler_) return;
    lastChange_ = Platform::MonotonicNow();
    ArmTimer(kFrameSizeDebounce);
  }

  // The size a report would carry now; nothing while the window is too small.
  std::optional<std::pair<uint32_t, uint32_t>> FrameSize() const {
    if (window_ == nullptr) return std::nullopt;
    const double scale = window_->BackingScaleFactor();
    const double width = std::round(window_->ContentWidth() * scale);
    const double height = std::round(window_->ContentHeight() * scale);
    constexpr double kMax = double(std::numeric_limits<uint32_t>::max());
    if (!(width >= 2 && height >= 2 && width <= kMax && height <= kMax)) return std::nullopt;
    return std::make_pair(uint32_t(width), uint32_t(height));
  }

  void Invalidate() {
    ++generation_;
    frameSizeHandler_ = nullptr;
    window_ = nullptr;
  }

 private:
  void ArmTimer(std::chrono::nanoseconds delay) {
    const uint64_t generation = ++generation_;
    std::weak_ptr<VXShareScreenWindowObserver> weak = weak_from_this();
    Platform::PostToMainQueueAfter(delay, [weak, generation] {
      auto self = weak.lock();
      if (!self || self->generation_ != generation || self->window_ == nullptr) return;
      self->TimerFired();
    });
  }

  void TimerFired() {
    const auto quiet = Platform::MonotonicNow() - lastChange_;
    if (quiet >= std::chrono::nanoseconds::zero() && quiet < kFrameSizeDebounce) {
      ArmTimer(kFrameSizeDebounce - quiet);
      return;
    }
    Update();
  }

  void Update() {
    const auto size = FrameSize();
    if (!size) return;
    auto handler = frameSizeHandler_;
    if (handler) handler(size->first, size->second);
  }

  Platform::Window* window_;
  uint64_t generation_ = 0;
  Platform::MonotonicTime lastChange_{};
  MacRenderWindow::FrameSizeHandler frameSizeHandler_;
};

struct PendingFrame {
  Platform::PixelBufferRef buffer;
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t captureTimestamp = 0;
  bool captureTimestampValid = false;
  int64_t clockOffset = 0;
  uint64_t networkLatency = 0;
  MacRenderWindow::VideoTransport transport = MacRenderWindow::VideoTransport::TCP;
  uint64_t generation = 0;
};

}  // namespace

// The main-thread side of the window.
struct RenderWindowImpl {
  std::unique_ptr<Platform::Window> window;
  std::unique_ptr<VXShareScreenView> view;
  std::shared_ptr<VXShareScreenWindowObserver> observer;
  MacRenderWindow::FrameSizeHandler frameSizeHandler;
  std::function<void()> closeRequestHandler;
  MacPowerAssertion assertion;
  bool fullScreen = false;
  bool localCursorHidden = false;
  bool overlayVisible = false;
  bool overlayInstalled = false;
  MacRenderWindow::VideoInfoFormat format;
  std::string interfaceName;
  uint64_t keyFrameSize = 0;
  std::string statisticsText;
  double fpsWindowStart = 0;
  double lastStatisticsUpdate = 0;
  uint32_t fpsWindowFrameCount = 0;
};

struct MacRenderWindow::Shared {
  std::mutex stateMutex;  // orders show and close requests against each other
  std::atomic<uint64_t> generation{0};
  std::atomic<bool> active{false};

  // One-slot mailboxes: decoded frames and cursor states wait here, newest
  // only, for the one hop to the main queue that is scheduled at a time.
  std::mutex frameMutex;
  ShareScreenLatestFrameSlot<PendingFrame> frameSlot;
  bool frameDrainScheduled = false;

  std::mutex cursorMutex;
  ShareScreenLatestFrameSlot<ShareScreenCursorState> cursorSlot;
  bool cursorHopScheduled = false;

  RenderWindowImpl impl;  // main thread only

  bool IsCurrent(uint64_t requestGeneration) const { return active.load() && generation.load() == requestGeneration; }

  // ---- main thread ----

  void InstallOverlay() {
    if (!impl.window || !impl.view || impl.overlayInstalled) return;
    impl.overlayInstalled = true;
    impl.window->SetOverlayVisible(impl.overlayVisible);
    RebuildOverlayText();
  }

  void RebuildOverlayText() {
    if (!impl.overlayInstalled || !impl.window) return;
    const std::string line = "I-Frame Size: " + KeyFrameSizeText(impl.keyFrameSize);
    const std::string text = impl.statisticsText.empty() ? line : impl.statisticsText + "\n" + line;
    impl.window->SetOverlayText(text);
    LayoutOverlay();
  }

  // Frame in the view's coordinates with the origin at the bottom left: 14
  // points from the right edge, its top 52 points below the view's top.
  void LayoutOverlay() {
    if (!impl.overlayInstalled || !impl.window) return;
    Platform::Window& window = *impl.window;
    const double viewWidth = window.ContentWidth();
    const double viewHeight = window.ContentHeight();
    const auto lines = SplitLines(window.OverlayText());
    double widest = 0;
    for (const auto& line : lines) widest = std::max(widest, std::ceil(window.OverlayTextWidth(line)));
    const double wanted = lines.empty() ? 16 : widest + 16;
    const double width = std::min(std::clamp(wanted, 170.0, 260.0), std::max(viewWidth - 28, 1.0));
    const double lineHeight = std::ceil(window.OverlayLineHeight());
    const double height = std::ceil(double(lines.size()) * lineHeight + 8);
    const double x = std::max(viewWidth - width - 14, 14.0);
    const double y = std::max(viewHeight - height - 52, 14.0);
    window.SetOverlayFrame({x, viewHeight - y - height, width, height});
  }

  void CreateObserver() {
    impl.observer = std::make_shared<VXShareScreenWindowObserver>(impl.window.get());
    impl.observer->SetFrameSizeHandler(impl.frameSizeHandler);
    std::weak_ptr<VXShareScreenWindowObserver> weakObserver = impl.observer;
    impl.window->SetGeometryChangedHandler([this, weakObserver] {
      if (auto observer = weakObserver.lock()) observer->ScheduleFrameSizeUpdate();
      LayoutOverlay();
    });
  }

  // Builds the view and the overlay inside a new window.
  void AttachContent(bool fullScreenWindow) {
    impl.view = std::make_unique<VXShareScreenView>();
    impl.view->AttachToWindow(impl.window.get());
    impl.overlayInstalled = false;
    InstallOverlay();
    impl.fullScreen = fullScreenWindow;
    CreateObserver();
    impl.window->SetCloseRequestHandler([this] {
      auto handler = impl.closeRequestHandler;
      if (!handler) return;
      ZolmarenLog("[Zolmaren Screen][ShareScreen] render window close requested by user");
      handler();
    });
  }

  void FinishShow(bool hideCursor) {
    impl.window->MakeKeyAndOrderFront();
    if (impl.observer) impl.observer->ScheduleFrameSizeUpdate();
    if (!impl.assertion.AcquireDisplaySleepAssertion()) {
      ZolmarenLog("[Zolmaren Screen][ShareScreen] render window opened without display sleep assertion");
    }
    if (hideCursor && !impl.localCursorHidden) {
      Platform::HideLocalCursor();
      impl.localCursorHidden = true;
      ZolmarenLog("[Zolmaren Screen][ShareScreen] local cursor hidden for render window");
    }
  }

  void ShowFullscreenOnMain() {
    Platform::WindowRect frame{0, 0, 1280, 720};
    if (auto screen = Platform::MainScreenFrame()) frame = *screen;
    if (impl.window && !impl.fullScreen) CloseOnMain();
    if (impl.window) {
      impl.window->SetFrame(frame);
    } else {
      impl.window = Platform::Window::Create(Platform::Window::Style::FullScreen, frame, kWindowTitle);
      if (!impl.window) {
        ZolmarenLog("[Zolmaren Screen][ShareScreen] render window create failed fullscreen=%@", true);
        return;
      }
      AttachContent(true);
    }
    FinishShow(true);
  }

  void ShowWindowedOnMain(uint32_t width, uint32_t height) {
    double w = width == 0 ? 1280 : width;
    double h = height == 0 ? 720 : height;
    const double scale = std::min({1280.0 / w, 800.0 / h, 1.0});
    w *= scale;
    h *= scale;
    if (impl.window) {
      impl.window->SetContentSize(w, h);
    } else {
      impl.window = Platform::Window::Create(Platform::Window::Style::Titled, {100, 100, w, h}, kWindowTitle);
      if (!impl.window) {
        ZolmarenLog("[Zolmaren Screen][ShareScreen] render window create failed fullscreen=%@", false);
        return;
      }
      AttachContent(false);
    }
    FinishShow(false);
  }

  void CloseOnMain() {
    if (impl.localCursorHidden) {
      Platform::ShowLocalCursor();
      impl.localCursorHidden = false;
      ZolmarenLog("[Zolmaren Screen][ShareScreen] local cursor restored after render window closed");
    }
    impl.assertion.Release();
    if (impl.observer) impl.observer->Invalidate();
    if (impl.window) {
      impl.window->SetGeometryChangedHandler({});
      impl.window->SetCloseRequestHandler({});
      // The view releases its GL objects while the window's context goes.
      impl.window->Close();
    }
    impl.view.reset();
    impl.window.reset();
    impl.overlayInstalled = false;
    impl.statisticsText.clear();
    impl.fullScreen = false;
    impl.observer.reset();
  }

  void DrainFrame() {
    std::optional<PendingFrame> taken;
    {
      std::lock_guard lock(frameMutex);
      taken = frameSlot.Take();
      frameDrainScheduled = false;
    }
    if (!taken || !taken->buffer || !IsCurrent(taken->generation)) return;
    const PendingFrame& frame = *taken;
    if (!impl.window || !impl.view) ShowWindowedOnMain(frame.width, frame.height);
    if (!impl.view) return;
    impl.view->DisplayImageBuffer(frame.buffer);
    UpdateStatistics(frame);
  }

  void UpdateStatistics(const PendingFrame& frame) {
    if (!impl.overlayVisible || !impl.overlayInstalled || !impl.view) return;
    const double now = NowSeconds();
    const uint32_t count = impl.view->DisplayedFrameCount();
    if (impl.fpsWindowStart <= 0) {
      impl.fpsWindowStart = now;
      impl.lastStatisticsUpdate = now;
      impl.fpsWindowFrameCount = count;
      return;
    }
    if (now - impl.lastStatisticsUpdate < 1.0) return;
    const double seconds = now - impl.fpsWindowStart;
    const double fps = seconds > 0 ? double(count - impl.fpsWindowFrameCount) / seconds : 0;
    impl.fpsWindowStart = now;
    impl.fpsWindowFrameCount = count;
    impl.lastStatisticsUpdate = now;

    const std::string capture = CaptureLatencyText(frame.captureTimestamp, frame.captureTimestampValid,
                                                   frame.clockOffset, Platform::MonotonicMicroseconds());
    const std::string network =
        frame.networkLatency == 0 ? "N/A" : Format("%.1f ms", double(frame.networkLatency) / 1000.0);
    const std::string interfaceName = impl.interfaceName.empty() ? "N/A" : impl.interfaceName;
    const char* codec = impl.format.codec == 2 ? "H.265" : "H.264";
    const char* decoding = impl.format.hardware ? "HW" : "SW";
    const char* transport = frame.transport == VideoTransport::RTP   ? "RTP"
                            : frame.transport == VideoTransport::TCP ? "TCP"
                                                                     : "N/A";
    std::string colour = impl.format.chroma;
    if (colour == "420") {
      colour = "4:2:0";
    } else if (colour == "422") {
      colour = "4:2:2";
    } else if (colour == "444") {
      colour = "4:4:4";
    } else if (colour.empty()) {
      colour = "unknown";
    }
    impl.statisticsText = Format(
        "Resolution: %u x %u\nCodec: %s (%s)\nTransport: %s\nColor: %s / %u-bit\nFPS: %.1f\nNetwork: %s (%s)\n"
        "Capture: %s",
        frame.width, frame.height, codec, decoding, transport, colour.c_str(), impl.format.bitDepth, fps,
        network.c_str(), interfaceName.c_str(), capture.c_str());
    RebuildOverlayText();
  }
};

std::string MacRenderWindow::KeyFrameSizeText(uint64_t bytes) {
  if (bytes == 0) return "N/A";
  if (bytes < 1000) return Format("%zu B", size_t(bytes));
  return Format("%.1f KB", double(bytes) / 1000.0);
}

std::string MacRenderWindow::CaptureLatencyText(uint64_t captureTimestamp, bool valid, int64_t clockOffset,
                                                uint64_t nowMicroseconds) {
  if (captureTimestamp == 0 || !valid) return "N/A";
  // In doubles: any of the three may be far off when a clock is wrong.
  const double latency = double(clockOffset) + (double(nowMicroseconds) - double(captureTimestamp));
  if (!(latency >= 0 && latency <= 60000000.0)) return "N/A";
  return Format("%.1f ms", latency / 1000.0);
}

MacRenderWindow::MacRenderWindow() : shared_(std::make_shared<Shared>()) {}

MacRenderWindow::~MacRenderWindow() {
  ClearPendingFrame();
  {
    std::lock_guard lock(shared_->stateMutex);
    shared_->active = false;
    ++shared_->generation;
  }
  auto shared = shared_;
  Platform::RunOnMainQueueSync([shared] { shared->CloseOnMain(); });
}

void MacRenderWindow::ShowFullscreen(uint32_t, uint32_t) {
  uint64_t generation;
  {
    std::lock_guard lock(shared_->stateMutex);
    shared_->active = true;
    generation = ++shared_->generation;
  }
  if (Platform::IsMainThread()) {
    shared_->ShowFullscreenOnMain();
    return;
  }
  std::weak_ptr<Shared> weak = shared_;
  Platform::PostToMainQueue([weak, generation] {
    auto shared = weak.lock();
    if (shared && shared->IsCurrent(generation)) shared->ShowFullscreenOnMain();
  });
}

void MacRenderWindow::Show(uint32_t width, uint32_t height) {
  uint64_t generation;
  {
    std::lock_guard lock(shared_->stateMutex);
    shared_->active = true;
    generation = ++shared_->generation;
  }
  if (Platform::IsMainThread()) {
    shared_->ShowWindowedOnMain(width, height);
    return;
  }
  std::weak_ptr<Shared> weak = shared_;
  Platform::PostToMainQueue([weak, generation, width, height] {
    auto shared = weak.lock();
    if (shared && shared->IsCurrent(generation)) shared->ShowWindowedOnMain(width, height);
  });
}

void MacRenderWindow::Close() {
  uint64_t generation;
  {
    std::lock_guard lock(shared_->stateMutex);
    shared_->active = false;
    generation = ++shared_->generation;
  }
  ClearPendingFrame();
  if (Platform::IsMainThread()) {
    shared_->CloseOnMain();
    return;
  }
  std::weak_ptr<Shared> weak = shared_;
  Platform::PostToMainQueue([weak, generation] {
    auto shared = weak.lock();
    if (shared && shared->generation.load() == generation) shared->CloseOnMain();
  });
}

void MacRenderWindow::DisplayFrame(Platform::PixelBufferRef buffer, uint32_t width, uint32_t height,
                                   uint64_t captureTimestamp, bool captureTimestampValid, int64_t clockOffset,
                                   uint64_t networkLatency, VideoTransport transport) {
  if (!buffer || !shared_->active.load()) return;
  PendingFrame pending;
  pending.buffer = std::move(buffer);
  pending.width = width;
  pending.height = height;
  pending.captureTimestamp = captureTimestamp;
  pending.captureTimestampValid = captureTimestampValid;
  pending.clockOffset = clockOffset;
  pending.networkLatency = networkLatency;
  pending.transport = transport;
  bool schedule = false;
  std::optional<PendingFrame> replaced;  // released outside the lock
  {
    std::lock_guard lock(shared_->frameMutex);
    pending.generation = shared_->generation.load();
    replaced = shared_->frameSlot.Put(std::move(pending));
    schedule = !shared_->frameDrainScheduled;
    shared_->frameDrainScheduled = true;
  }
  if (!schedule) return;
  std::weak_ptr<Shared> weak = shared_;
  Platform::PostToMainQueue([weak] {
    if (auto shared = weak.lock()) shared->DrainFrame();
  });
}

void MacRenderWindow::DisplayCursor(const ShareScreenCursorState& state) {
  if (!shared_->active.load()) return;
  bool schedule = false;
  uint64_t generation = 0;
  {
    std::lock_guard lock(shared_->cursorMutex);
    (void)shared_->cursorSlot.Put(state);
    schedule = !shared_->cursorHopScheduled;
    shared_->cursorHopScheduled = true;
    generation = shared_->generation.load();
  }
  if (!schedule) return;
  std::weak_ptr<Shared> weak = shared_;
  Platform::PostToMainQueue([weak, generation] {
    auto shared = weak.lock();
    if (!shared) return;
    std::optional<ShareScreenCursorState> cursor;
    {
      std::lock_guard lock(shared->cursorMutex);
      cursor = shared->cursorSlot.Take();
      shared->cursorHopScheduled = false;
    }
    if (cursor && shared->IsCurrent(generation) && shared->impl.view) {
      shared->impl.view->DisplayCursor(cursor->x, cursor->y, cursor->visible);
    }
  });
}

void MacRenderWindow::DisplayCursorImage(ShareScreenCursorImage image) {
  if (!shared_->active.load()) return;
  const uint64_t generation = shared_->generation.load();
  std::weak_ptr<Shared> weak = shared_;
  Platform::PostToMainQueue([weak, generation, image = std::move(image)] {
    auto shared = weak.lock();
    if (!shared || !shared->IsCurrent(generation) || !shared->impl.view || image.pngData.empty()) return;
    shared->impl.view->DisplayCursorImageData(image.pngData, image.pointWidth, image.pointHeight, image.hotSpotX,
                                              image.hotSpotY, image.revision);
  });
}

void MacRenderWindow::SetVideoInfoVisible(bool visible) {
  std::weak_ptr<Shared> weak = shared_;
  Platform::PostToMainQueue([weak, visible] {
    auto shared = weak.lock();
    if (!shared) return;
    RenderWindowImpl& impl = shared->impl;
    impl.overlayVisible = visible;
    if (visible) impl.fpsWindowStart = 0;  // the first figures come a second after showing
    if (impl.overlayInstalled && impl.window) impl.window->SetOverlayVisible(visible);
  });
}

void MacRenderWindow::SetVideoInfoFormat(VideoInfoFormat format) {
  std::weak_ptr<Shared> weak = shared_;
  Platform::PostToMainQueue([weak, format = std::move(format)] {
    auto shared = weak.lock();
    if (!shared) return;
    shared->impl.format = format;
    shared->impl.lastStatisticsUpdate = 0;
  });
}

void MacRenderWindow::SetVideoInfoNetworkInterface(std::string name) {
  std::weak_ptr<Shared> weak = shared_;
  Platform::PostToMainQueue([weak, name = std::move(name)] {
    auto shared = weak.lock();
    if (!shared) return;
    shared->impl.interfaceName = name;
    shared->impl.lastStatisticsUpdate = 0;
  });
}

void MacRenderWindow::SetVideoInfoKeyFrameSize(uint64_t bytes) {
  std::weak_ptr<Shared> weak = shared_;
  Platform::PostToMainQueue([weak, bytes] {
    auto shared = weak.lock();
    if (!shared) return;
    shared->impl.keyFrameSize = bytes;
    shared->RebuildOverlayText();
  });
}

void MacRenderWindow::SetFrameSizeHandler(FrameSizeHandler handler) {
  auto shared = shared_;
  Platform::RunOnMainQueueSync([shared, &handler] {
    shared->impl.frameSizeHandler = handler;
    if (shared->impl.observer) shared->impl.observer->SetFrameSizeHandler(handler);
  });
}

void MacRenderWindow::SetCloseRequestHandler(std::function<void()> handler) {
  auto shared = shared_;
  Platform::RunOnMainQueueSync([shared, &handler] { shared->impl.closeRequestHandler = handler; });
}

void MacRenderWindow::ClearPendingFrame() {
  std::optional<PendingFrame> dropped;  // released after the lock
  std::lock_guard lock(shared_->frameMutex);
  dropped = shared_->frameSlot.Take();
}

bool MacRenderWindow::HasWindow() const { return shared_->impl.window != nullptr; }
bool MacRenderWindow::IsFullScreen() const { return shared_->impl.fullScreen; }
bool MacRenderWindow::IsLocalCursorHidden() const { return shared_->impl.localCursorHidden; }
VXShareScreenView* MacRenderWindow::View() const { return shared_->impl.view.get(); }
std::optional<std::pair<uint32_t, uint32_t>> MacRenderWindow::ContentPixelSize() const {
  return shared_->impl.observer ? shared_->impl.observer->FrameSize() : std::nullopt;
}
std::string MacRenderWindow::OverlayText() const {
  return shared_->impl.window ? shared_->impl.window->OverlayText() : std::string();
}

}  // namespace ZolmarenScreen::ShareScreen

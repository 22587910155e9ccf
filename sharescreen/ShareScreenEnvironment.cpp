// The machine's own media objects, timers, display services and grants,
// behind the engine's seams.

#include "sharescreen/ShareScreenEnvironment.h"

#include <atomic>
#include <utility>

#include "platform/AccessRights.h"
#include "platform/MainQueue.h"
#include "sharescreen/ShareScreenConsentMemory.h"
#include "sharescreen/ShareScreenVideoCapabilities.h"
#include "sharescreen/mac/MacCursorTracker.h"
#include "sharescreen/mac/MacH264Decoder.h"
#include "sharescreen/mac/MacH265Decoder.h"
#include "sharescreen/mac/MacH265Encoder.h"
#include "sharescreen/mac/MacScreenCapture.h"
#include "sharescreen/mac/MacVirtualDisplay.h"
#include "sharescreen/mac/VXShareScreenDisplaySleepObserver.h"
#include "sharescreen/mac/VXShareScreenRepeatingTimer.h"

namespace ZolmarenScreen::ShareScreen {

namespace {

class VirtualDisplayObject final : public EngineVirtualDisplay {
 public:
  bool Create(uint32_t width, uint32_t height, bool hiDPI, VirtualDisplayPlacement placement) override {
    return display_.Create(width, height, hiDPI, placement);
  }
  void Remove() override { display_.Remove(); }
  uint32_t DisplayId() const override { return display_.DisplayId(); }
  MacVirtualDisplayGeometry Geometry() const override { return display_.Geometry(); }

 private:
  MacVirtualDisplay display_;
};

class ScreenCaptureObject final : public EngineScreenCapture {
 public:
  void SetFrameHandler(FrameHandler handler) override { capture_.SetFrameHandler(std::move(handler)); }
  bool Start(uint32_t displayId, uint32_t width, uint32_t height, uint32_t fps, bool showsCursor,
             uint32_t pixelFormat) override {
    return capture_.Start(displayId, width, height, fps, showsCursor, pixelFormat);
  }
  void Stop() override { capture_.Stop(); }

 private:
  MacScreenCapture capture_;
};

class CursorTrackerObject final : public EngineCursorTracker {
 public:
  bool Start(uint32_t displayId, StateHandler onState, ImageHandler onImage) override {
    return tracker_.Start(displayId, std::move(onState), std::move(onImage));
  }
  void Stop() override { tracker_.Stop(); }
  void RequestImageResend() override { tracker_.RequestImageResend(); }

 private:
  MacCursorTracker tracker_;
};

template <typename Encoder>
class EncoderObject final : public EngineVideoEncoder {
 public:
  void SetFrameHandler(FrameHandler handler) override { encoder_.SetFrameHandler(std::move(handler)); }
  bool Start(uint32_t width, uint32_t height, uint32_t fps, uint32_t bitrate, float quality, uint32_t maxQP,
             uint32_t baseQP, const std::string& profile, const std::string& chroma) override {
    return encoder_.Start(width, height, fps, bitrate, quality, maxQP, baseQP, profile, chroma);
  }
  bool Encode(const Platform::PixelBufferRef& surface, uint64_t captureTimestamp) override {
    return encoder_.Encode(surface, captureTimestamp);
  }
  void RequestKeyFrame() override { encoder_.RequestKeyFrame(); }
  void Stop() override { encoder_.Stop(); }

 private:
  Encoder encoder_;
};

class H264DecoderObject final : public EngineVideoDecoder {
 public:
  void SetFrameHandler(FrameHandler handler) override { decoder_.SetFrameHandler(std::move(handler)); }
  void SetExpectedFormat(const std::string& profile, const std::string& chroma) override {
    decoder_.SetExpectedFormat(profile, chroma);
  }
  void SetRequireHardwareDecoder(bool require) override { decoder_.SetRequireHardwareDecoder(require); }
  bool Decode(const uint8_t* data, size_t size, uint32_t width, uint32_t height, uint64_t timestamp) override {
    return decoder_.Decode(data, size, width, height, timestamp);
  }
  void Stop() override { decoder_.Stop(); }
  bool LastSessionCreationFailed() const override { return false; }
  int32_t LastSessionCreationStatus() const override { return 0; }

 private:
  MacH264Decoder decoder_;
};

class HevcDecoderObject final : public EngineVideoDecoder {
 public:
  void SetFrameHandler(FrameHandler handler) override { decoder_.SetFrameHandler(std::move(handler)); }
  void SetExpectedFormat(const std::string& profile, const std::string& chroma) override {
    decoder_.SetExpectedFormat(profile, chroma);
  }
  void SetRequireHardwareDecoder(bool) override {}
  bool Decode(const uint8_t* data, size_t size, uint32_t width, uint32_t height, uint64_t timestamp) override {
    return decoder_.Decode(data, size, width, height, timestamp);
  }
  void Stop() override { decoder_.Stop(); }
  bool LastSessionCreationFailed() const override { return decoder_.LastSessionCreationFailed(); }
  int32_t LastSessionCreationStatus() const override { return decoder_.LastSessionCreationStatus(); }

 private:
  MacH265Decoder decoder_;
};

class RenderWindowObject final : public EngineRenderWindow {
 public:
  void ShowFullscreen(uint32_t width, uint32_t height) override { window_.ShowFullscreen(width, height); }
  void Close() override { window_.Close(); }
  void DisplayFrame(Platform::PixelBufferRef buffer, uint32_t width, uint32_t height, uint64_t captureTimestamp,
                    bool captureTimestampValid, int64_t clockOffset, uint64_t networkLatency,
                    VideoTransport transport) override {
    window_.DisplayFrame(std::move(buffer), width, height, captureTimestamp, captureTimestampValid, clockOffset,
                         networkLatency, transport);
  }
  void DisplayCursor(const ShareScreenCursorState& state) override { window_.DisplayCursor(state); }
  void DisplayCursorImage(ShareScreenCursorImage image) override { window_.DisplayCursorImage(std::move(image)); }
  void SetVideoInfoVisible(bool visible) override { window_.SetVideoInfoVisible(visible); }
  void SetVideoInfoFormat(VideoInfoFormat format) override { window_.SetVideoInfoFormat(std::move(format)); }
  void SetVideoInfoNetworkInterface(std::string name) override {
    window_.SetVideoInfoNetworkInterface(std::move(name));
  }
  void SetVideoInfoKeyFrameSize(uint64_t bytes) override { window_.SetVideoInfoKeyFrameSize(bytes); }
  void SetFrameSizeHandler(FrameSizeHandler handler) override { window_.SetFrameSizeHandler(std::move(handler)); }
  void SetCloseRequestHandler(std::function<void()> handler) override {
    window_.SetCloseRequestHandler(std::move(handler));
  }

 private:
  MacRenderWindow window_;
};

class TimerObject final : public EngineTimer {
 public:
  TimerObject(double intervalSeconds, std::function<void()> tick) : timer_(intervalSeconds, std::move(tick)) {}
  void Start() override { timer_.Start(); }
  void Stop() override { timer_.Stop(); }

 private:
  VXShareScreenRepeatingTimer timer_;
};

// The observer lives and stops on the main thread.
class DisplaySleepObserverObject final : public EngineDisplaySleepObserver {
 public:
  explicit DisplaySleepObserverObject(std::function<void()> sleeping) {
    Platform::RunOnMainQueueSync(
        [&] { observer_ = std::make_unique<VXShareScreenDisplaySleepObserver>(std::move(sleeping)); });
  }
  ~DisplaySleepObserverObject() override {
    Platform::RunOnMainQueueSync([&] { observer_.reset(); });
  }
  void Stop() override {
    Platform::RunOnMainQueueSync([&] {
      if (observer_) observer_->Stop();
    });
  }

 private:
  std::unique_ptr<VXShareScreenDisplaySleepObserver> observer_;
};

class GrantObserverObject final : public EngineGrantObserver {
 public:
  explicit GrantObserverObject(std::function<void()> withdrawn)
      : id_(Platform::AddAccessObserver([withdrawn = std::move(withdrawn)](Platform::AccessRight right, bool granted) {
          if (right == Platform::AccessRight::EventPosting && !granted) withdrawn();
        })) {}
  ~GrantObserverObject() override { Platform::RemoveAccessObserver(id_); }

 private:
  uint64_t id_;
};

ShareScreenFrameSize DisplayPhysicalPixelSize(uint32_t displayId) {
  if (displayId == 0) return {};
  if (auto mode = Platform::DisplayCopyCurrentMode(displayId)) {
    if (mode->pixelWidth != 0 && mode->pixelHeight != 0) return {mode->pixelWidth, mode->pixelHeight};
  }
  return {Platform::DisplayPixelsWide(displayId), Platform::DisplayPixelsHigh(displayId)};
}

Platform::ConsentQuestion ConsentQuestion(std::string text, std::chrono::milliseconds timeout) {
  Platform::ConsentQuestion question;
  question.title = "Zolmaren Screen";
  question.text = std::move(text);
  question.timeout = timeout;
  return question;
}

// One open question of a kind: asking again replaces the ticket, withdrawing
// closes the question still open.
struct ConsentSeam {
  std::function<void(const std::string&, std::chrono::milliseconds, std::function<void(Platform::ConsentAnswer)>)> ask;
  std::function<void()> withdraw;
};

ConsentSeam MakeConsentSeam(std::string before, std::string after) {
  auto ticket = std::make_shared<std::atomic<uint64_t>>(0);
  ConsentSeam seam;
  seam.ask = [ticket, before = std::move(before), after = std::move(after)](
                 const std::string& deviceName, std::chrono::milliseconds timeout,
                 std::function<void(Platform::ConsentAnswer)> answer) {
    ticket->store(Platform::AskConsent(ConsentQuestion(before + deviceName + after, timeout), std::move(answer)));
  };
  seam.withdraw = [ticket] { Platform::WithdrawConsentQuestion(ticket->exchange(0)); };
  return seam;
}

}  // namespace

ShareScreenEnvironment MakeShareScreenEnvironment(ShareScreenEnvironment e) {
  if (!e.makeVirtualDisplay) e.makeVirtualDisplay = [] { return std::make_unique<VirtualDisplayObject>(); };
  if (!e.makeScreenCapture) e.makeScreenCapture = [] { return std::make_unique<ScreenCaptureObject>(); };
  if (!e.makeCursorTracker) e.makeCursorTracker = [] { return std::make_unique<CursorTrackerObject>(); };
  if (!e.makeEncoder) {
    e.makeEncoder = [](ShareScreenCodec codec) -> std::unique_ptr<EngineVideoEncoder> {
      if (codec == ShareScreenCodec::H265) return std::make_unique<EncoderObject<MacH265Encoder>>();
      return std::make_unique<EncoderObject<MacH264Encoder>>();
    };
  }
  if (!e.makeDecoder) {
    e.makeDecoder = [](ShareScreenCodec codec) -> std::unique_ptr<EngineVideoDecoder> {
      if (codec == ShareScreenCodec::H265) return std::make_unique<HevcDecoderObject>();
      return std::make_unique<H264DecoderObject>();
    };
  }
  if (!e.makeRenderWindow) e.makeRenderWindow = [] { return std::make_unique<RenderWindowObject>(); };
  if (!e.makeTimer) {
    e.makeTimer = [](double interval, std::function<void()> tick) {
      return std::make_unique<TimerObject>(interval, std::move(tick));
    };
  }
  if (!e.makeDisplaySleepObserver) {
    e.makeDisplaySleepObserver = [](std::function<void()> sleeping) {
      return std::make_unique<DisplaySleepObserverObject>(std::move(sleeping));
    };
  }
  if (!e.postToMainQueue) e.postToMainQueue = [](std::function<void()> task) { Platform::PostToMainQueue(std::move(task)); };
  if (!e.isMainThread) e.isMainThread = [] { return Platform::IsMainThread(); };
  if (!e.pumpMainQueue) e.pumpMainQueue = [](std::chrono::milliseconds d) { Platform::PumpMainQueueFor(d); };
  if (!e.mainDisplayId) e.mainDisplayId = [] { return Platform::MainDisplayId(); };
  if (!e.displayBounds) e.displayBounds = [](uint32_t id) { return Platform::DisplayBounds(id); };
  if (!e.physicalPixelSize) e.physicalPixelSize = DisplayPhysicalPixelSize;
  if (!e.pointerLocation) e.pointerLocation = [] { return Platform::CurrentPointerLocation(); };
  if (!e.postMouseEvent) e.postMouseEvent = Platform::PostMouseEvent;
  if (!e.screenCaptureAccess) e.screenCaptureAccess = Platform::PreflightScreenCaptureAccess;
  if (!e.postEventAccess) e.postEventAccess = Platform::PreflightPostEventAccess;
  if (!e.requestPostEventAccess) e.requestPostEventAccess = [] { Platform::RequestPostEventAccess(); };
  if (!e.observePostEventAccessWithdrawal) {
    e.observePostEventAccessWithdrawal = [](std::function<void()> withdrawn) {
      return std::make_unique<GrantObserverObject>(std::move(withdrawn));
    };
  }
  if (!e.askScreenConsent) {
    auto seam = MakeConsentSeam("Allow \u201c", "\u201d to view this screen?");
    e.askScreenConsent = std::move(seam.ask);
    if (!e.withdrawScreenConsent) e.withdrawScreenConsent = std::move(seam.withdraw);
  }
  if (!e.withdrawScreenConsent) e.withdrawScreenConsent = [] {};
  if (!e.askViewConsent) {
    auto seam = MakeConsentSeam("\u201c", "\u201d wants to show its screen here.\n" + std::string(kConsentAllowanceNote));
    e.askViewConsent = std::move(seam.ask);
    if (!e.withdrawViewConsent) e.withdrawViewConsent = std::move(seam.withdraw);
  }
  if (!e.withdrawViewConsent) e.withdrawViewConsent = [] {};
  if (!e.probeCapabilities) e.probeCapabilities = ProbeLocalVideoCapabilities;
  return e;
}

}  // namespace ZolmarenScreen::ShareScreen

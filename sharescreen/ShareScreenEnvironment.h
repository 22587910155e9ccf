#pragma once
// What the engine takes from the machine, gathered in one place so that tests
// can put fakes in: the media objects it holds for its whole life (one of
// each), the main-queue timers and the display-sleep observer, the display
// and input services, the access rights, the user's consent and the local
// capability probe. MakeShareScreenEnvironment fills every empty member with
// the machine's own.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ConsentDialog.h"
#include "platform/DisplayServices.h"
#include "platform/PixelBuffer.h"
#include "sharescreen/ShareScreenFrameSize.h"
#include "sharescreen/ShareScreenVideoNegotiation.h"
#include "sharescreen/mac/MacH264Encoder.h"
#include "sharescreen/mac/MacRenderWindow.h"
#include "sharescreen/mac/MacVirtualDisplayGeometry.h"
#include "sharescreen/mac/ShareScreenTypes.h"

namespace ZolmarenScreen::ShareScreen {

// --- Media objects --------------------------------------------------------------
// The operations the engine uses of the media layer, with the same meaning.

class EngineVirtualDisplay {
 public:
  virtual ~EngineVirtualDisplay() = default;
  virtual bool Create(uint32_t width, uint32_t height, bool hiDPI, VirtualDisplayPlacement placement) = 0;
  virtual void Remove() = 0;
  virtual uint32_t DisplayId() const = 0;
  virtual MacVirtualDisplayGeometry Geometry() const = 0;
};

class EngineScreenCapture {
 public:
  using FrameHandler = std::function<void(const Platform::PixelBufferRef& frame, uint64_t captureMicroseconds)>;
  virtual ~EngineScreenCapture() = default;
  virtual void SetFrameHandler(FrameHandler handler) = 0;
  virtual bool Start(uint32_t displayId, uint32_t width, uint32_t height, uint32_t fps, bool showsCursor,
                     uint32_t pixelFormat) = 0;
  virtual void Stop() = 0;
};

class EngineCursorTracker {
 public:
  using StateHandler = std::function<void(const ShareScreenCursorState&)>;
  using ImageHandler = std::function<bool(ShareScreenCursorImage)>;
  virtual ~EngineCursorTracker() = default;
  virtual bool Start(uint32_t displayId, StateHandler onState, ImageHandler onImage) = 0;
  virtual void Stop() = 0;
  virtual void RequestImageResend() = 0;
};

using EngineEncodedFrame = MacH264Encoder::EncodedFrame;

class EngineVideoEncoder {
 public:
  using FrameHandler = std::function<void(EngineEncodedFrame frame)>;
  virtual ~EngineVideoEncoder() = default;
  // Only while the encoder has no session.
  virtual void SetFrameHandler(FrameHandler handler) = 0;
  virtual bool Start(uint32_t width, uint32_t height, uint32_t fps, uint32_t bitrate, float quality, uint32_t maxQP,
                     uint32_t baseQP, const std::string& profile, const std::string& chroma) = 0;
  virtual bool Encode(const Platform::PixelBufferRef& surface, uint64_t captureTimestamp) = 0;
  virtual void RequestKeyFrame() = 0;
  virtual void Stop() = 0;
};

class EngineVideoDecoder {
 public:
  using FrameHandler =
      std::function<void(const Platform::PixelBufferRef& image, uint32_t width, uint32_t height, uint64_t timestamp)>;
  virtual ~EngineVideoDecoder() = default;
  virtual void SetFrameHandler(FrameHandler handler) = 0;
  virtual void SetExpectedFormat(const std::string& profile, const std::string& chroma) = 0;
  // H.264 only; the HEVC decoder always requires hardware.
  virtual void SetRequireHardwareDecoder(bool require) = 0;
  virtual bool Decode(const uint8_t* data, size_t size, uint32_t width, uint32_t height, uint64_t timestamp) = 0;
  virtual void Stop() = 0;
  // HEVC only (false and 0 for H.264).
  virtual bool LastSessionCreationFailed() const = 0;
  virtual int32_t LastSessionCreationStatus() const = 0;
};

class EngineRenderWindow {
 public:
  using VideoInfoFormat = MacRenderWindow::VideoInfoFormat;
  using VideoTransport = MacRenderWindow::VideoTransport;
  using FrameSizeHandler = MacRenderWindow::FrameSizeHandler;
  virtual ~EngineRenderWindow() = default;
  virtual void ShowFullscreen(uint32_t width, uint32_t height) = 0;
  virtual void Close() = 0;
  virtual void DisplayFrame(Platform::PixelBufferRef buffer, uint32_t width, uint32_t height, uint64_t captureTimestamp,
                            bool captureTimestampValid, int64_t clockOffset, uint64_t networkLatency,
                            VideoTransport transport) = 0;
  virtual void DisplayCursor(const ShareScreenCursorState& state) = 0;
  virtual void DisplayCursorImage(ShareScreenCursorImage image) = 0;
  virtual void SetVideoInfoVisible(bool visible) = 0;
  virtual void SetVideoInfoFormat(VideoInfoFormat format) = 0;
  virtual void SetVideoInfoNetworkInterface(std::string name) = 0;
  virtual void SetVideoInfoKeyFrameSize(uint64_t bytes) = 0;
  virtual void SetFrameSizeHandler(FrameSizeHandler handler) = 0;
  // Escape or the window's close button (main thread).
  virtual void SetCloseRequestHandler(std::function<void()> /*handler*/) {}
};

// A repeating timer on the main queue; the first tick comes one period after
// Start. Stop is final.
class EngineTimer {
 public:
  virtual ~EngineTimer() = default;
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

// Tells a running sender when the screens or the system go to sleep.
class EngineDisplaySleepObserver {
 public:
  virtual ~EngineDisplaySleepObserver() = default;
  virtual void Stop() = 0;
};

// Tells the engine when the user withdraws the pointer grant, for as long as
// it lives.
class EngineGrantObserver {
 public:
  virtual ~EngineGrantObserver() = default;
};

struct ShareScreenEnvironment {
  // Media objects, made once when the engine is made.
  std::function<std::unique_ptr<EngineVirtualDisplay>()> makeVirtualDisplay;
  std::function<std::unique_ptr<EngineScreenCapture>()> makeScreenCapture;
  std::function<std::unique_ptr<EngineCursorTracker>()> makeCursorTracker;
  std::function<std::unique_ptr<EngineVideoEncoder>(ShareScreenCodec)> makeEncoder;
  std::function<std::unique_ptr<EngineVideoDecoder>(ShareScreenCodec)> makeDecoder;
  std::function<std::unique_ptr<EngineRenderWindow>()> makeRenderWindow;

  // Main queue: timers ticking there, the display-sleep observer, and posting.
  std::function<std::unique_ptr<EngineTimer>(double intervalSeconds, std::function<void()> tick)> makeTimer;
  std::function<std::unique_ptr<EngineDisplaySleepObserver>(std::function<void()> sleeping)> makeDisplaySleepObserver;
  std::function<void(std::function<void()>)> postToMainQueue;
  // True on the main thread.
  std::function<bool()> isMainThread;
  // Runs main-queue work for a moment on the main thread (while it waits for
  // a lock that a start on another thread holds across a hop to it).
  std::function<void(std::chrono::milliseconds)> pumpMainQueue;
  // Runs what answers the user's question on the wire (the VideoReady after
  // a yes; the Request Stop Server and the receiver's stop after a no).
  // Empty: a thread of the engine's own, which nothing on the main thread
  // waits for, so that a peer that stopped reading holds only it. The
  // engine's tests on fakes run it at once.
  std::function<void(std::function<void()>)> runAnswerSend;

  // Displays and input.
  std::function<uint32_t()> mainDisplayId;
  // Global points; empty when the display is unknown.
  std::function<Platform::DisplayRect(uint32_t displayId)> displayBounds;
  // The pixel size of the display's current mode (its size in pixels when it
  // has no mode); 0 x 0 for display 0.
  std::function<ShareScreenFrameSize(uint32_t displayId)> physicalPixelSize;
  std::function<std::optional<Platform::DisplayPoint>()> pointerLocation;
  std::function<bool(Platform::MouseEventType, Platform::DisplayPoint, Platform::MouseButton, int64_t clickState)>
      postMouseEvent;

  // The user's grants.
  std::function<bool()> screenCaptureAccess;
  std::function<bool()> postEventAccess;
  std::function<void()> requestPostEventAccess;
  // Calls `withdrawn` on the thread that takes the pointer grant back (the
  // user's, on the main thread), after the grant reads as withdrawn.
  std::function<std::unique_ptr<EngineGrantObserver>(std::function<void()> withdrawn)>
      observePostEventAccessWithdrawal;

  // Asks the user whether `deviceName` may see this screen; `answer` runs
  // once, on the main thread, within `timeout` (then with TimedOut).
  std::function<void(const std::string& deviceName, std::chrono::milliseconds timeout,
                     std::function<void(Platform::ConsentAnswer)> answer)>
      askScreenConsent;
  // Closes the question still open from askScreenConsent (its answer, Deny,
  // still arrives): the request went away.
  std::function<void()> withdrawScreenConsent;
  // Asks the user whether `deviceName` may show its screen here, the same
  // way; withdrawViewConsent closes that question.
  std::function<void(const std::string& deviceName, std::chrono::milliseconds timeout,
                     std::function<void(Platform::ConsentAnswer)> answer)>
      askViewConsent;
  std::function<void()> withdrawViewConsent;

  // The local capability probe (trial sessions, cached); it stops at its
  // next trial once `stopped` (when given) holds.
  std::function<VideoCapabilities(VideoCapabilityDirection, VideoNegotiationOperation, uint32_t pixelWidth,
                                  uint32_t pixelHeight, uint32_t logicalWidth, uint32_t logicalHeight,
                                  float backingScale, uint32_t requestId, bool rtpTransport,
                                  const std::string& maxChroma, const std::function<bool()>& stopped)>
      probeCapabilities;
};

// The environment with every empty member filled with the machine's own.
ShareScreenEnvironment MakeShareScreenEnvironment(ShareScreenEnvironment environment = {});

}  // namespace ZolmarenScreen::ShareScreen

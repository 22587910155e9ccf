#pragma once
// Screen capture: a display's pixels, a frame whenever the display changed
// (at most at the configured rate, and now and then while nothing changes),
// handed over as shared pixel buffers with the moment each frame was taken.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/DisplayServices.h"
#include "platform/PixelBuffer.h"

namespace ZolmarenScreen::Platform {

struct ShareableDisplay {
  DisplayId id = 0;
  uint32_t width = 0;  // points
  uint32_t height = 0;
};

// The displays that may be captured. False with a reason when none can be
// (no display server, screen recording not granted).
bool CopyShareableDisplays(std::vector<ShareableDisplay>* displays, std::string* error);

struct ScreenCaptureConfiguration {
  DisplayId display = 0;
  uint32_t width = 0;  // output size; the display is scaled to it
  uint32_t height = 0;
  uint32_t fps = 1;
  bool showsCursor = false;
  PixelFormat pixelFormat = PixelFormat::BGRA;  // BGRA or 420f
};

// One running capture of one display. Frames arrive on the stream's own
// capture thread; the buffer is the handler's to keep (a pool reuses it once
// every reference is gone).
class ScreenCaptureStream {
 public:
  using FrameHandler = std::function<void(const PixelBufferRef& frame, uint64_t captureMicroseconds)>;

  // Blocks until the stream runs; null with a reason when it cannot start.
  static std::unique_ptr<ScreenCaptureStream> Start(const ScreenCaptureConfiguration& configuration,
                                                    FrameHandler handler, std::string* error);

  // Stops and waits for the capture thread: no frame reaches the handler once
  // Stop has returned. Called from the handler itself it does not wait, and
  // the frame in hand is the last.
  ~ScreenCaptureStream();
  void Stop();

  ScreenCaptureStream(const ScreenCaptureStream&) = delete;
  ScreenCaptureStream& operator=(const ScreenCaptureStream&) = delete;

  // Changes the output size of the running stream; takes effect with the next
  // frame.
  bool UpdateOutputSize(uint32_t width, uint32_t height, std::string* error);
  ScreenCaptureConfiguration Configuration() const;

  struct Impl;

 private:
  explicit ScreenCaptureStream(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace ZolmarenScreen::Platform

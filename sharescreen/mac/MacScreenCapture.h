#pragma once
// Captures one display and hands every frame, with the moment it was taken
// (monotonic microseconds), to one handler on the capture thread.

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/PixelBuffer.h"

namespace ZolmarenScreen::ShareScreen {

class MacScreenCapture {
 public:
  using FrameHandler = std::function<void(const Platform::PixelBufferRef& frame, uint64_t captureMicroseconds)>;

  MacScreenCapture();
  ~MacScreenCapture();  // stops as Stop does
  MacScreenCapture(const MacScreenCapture&) = delete;
  MacScreenCapture& operator=(const MacScreenCapture&) = delete;

  // Blocks until the stream runs or fails. A width or height of 0 means the
  // display's own size; pixelFormat is a four-character code ('BGRA' or
  // '420f').
  bool Start(uint32_t displayId, uint32_t width, uint32_t height, uint32_t fps, bool showsCursor,
             uint32_t pixelFormat);
  // Stops and waits for the capture thread, so that no frame reaches the
  // handler after it returns (from the handler itself it cannot wait).
  void Stop();
  // Kept across Start and Stop; set it before Start.
  void SetFrameHandler(FrameHandler handler);
  // Resizes the running stream.
  bool UpdateFrameSize(uint32_t width, uint32_t height);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ZolmarenScreen::ShareScreen

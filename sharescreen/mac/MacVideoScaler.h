#pragma once
// Turns a captured BGRA image into a bi-planar, video-range BT.709 YCbCr
// image (4:2:0, 4:2:2 or 4:4:4) of the encoder's size, scaling with a Lanczos
// filter when the sizes differ. One caller at a time; a large image is
// converted in bands by the caller and a few helper threads of its own. The
// arithmetic is the platform's (platform/YCbCrConversion.h).

#include <cstdint>
#include <memory>

#include "platform/PixelBuffer.h"

namespace ZolmarenScreen::ShareScreen {

class MacVideoScaler {
 public:
  MacVideoScaler();
  ~MacVideoScaler();
  MacVideoScaler(const MacVideoScaler&) = delete;
  MacVideoScaler& operator=(const MacVideoScaler&) = delete;

  bool IsAvailable() const;
  // A new image of the given size and format ('420v', '422v' or '444v'), or
  // null. The output is never larger than the source; sizes must be even.
  Platform::PixelBufferRef Convert(const Platform::PixelBufferRef& surface, uint32_t width, uint32_t height,
                                   uint32_t pixelFormat);

 private:
  Platform::PixelBufferRef ConvertChangedRows(const Platform::PixelBufferRef& surface);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ZolmarenScreen::ShareScreen

#pragma once
// Image scaling and format conversion on the CPU.

#include <memory>

#include "platform/PixelBuffer.h"

namespace ZolmarenScreen::Platform {

// Scales BGRA images with a Lanczos filter, edges clamped. Keeps its filter
// set up between calls of the same sizes. One caller at a time.
class LanczosScaler {
 public:
  LanczosScaler();
  ~LanczosScaler();
  LanczosScaler(const LanczosScaler&) = delete;
  LanczosScaler& operator=(const LanczosScaler&) = delete;

  // Both images 'BGRA'; false when either is not or the scaler fails.
  bool Scale(const PixelBuffer& source, PixelBuffer& destination);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Converts between any two of the media layer's formats at the same size
// (BT.709 matrix, ranges as the formats say). False when unsupported.
bool ConvertPixelBuffer(const PixelBuffer& source, PixelBuffer& destination);

}  // namespace ZolmarenScreen::Platform

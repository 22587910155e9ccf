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

// Turns any of the media layer's images into a 'BGRA' image of any size
// (bilinear, BT.709, ranges as the formats say), on a few threads. Keeps its
// set-up between calls of the same sizes and formats. One caller at a time.
class PictureScaler {
 public:
  PictureScaler();
  ~PictureScaler();
  PictureScaler(const PictureScaler&) = delete;
  PictureScaler& operator=(const PictureScaler&) = delete;

  // `destination` must be 'BGRA'; false when the source format is not one of
  // the media layer's or the scaler fails.
  bool Scale(const PixelBuffer& source, PixelBuffer& destination);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Converts between any two of the media layer's formats at the same size
// (BT.709 matrix, ranges as the formats say). False when unsupported.
bool ConvertPixelBuffer(const PixelBuffer& source, PixelBuffer& destination);

}  // namespace ZolmarenScreen::Platform

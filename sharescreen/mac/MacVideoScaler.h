#pragma once
// Turns a captured BGRA image into a bi-planar, video-range BT.709 YCbCr
// image (4:2:0, 4:2:2 or 4:4:4) of the encoder's size, scaling with a Lanczos
// filter when the sizes differ. One caller at a time; a large image is
// converted in bands by the caller and a few helper threads of its own.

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
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

namespace Detail {
// The converter's arithmetic over one image of the output's size: BT.709
// video range, luma per pixel, chroma from the unweighted mean of the block.
// Every path gives the same bytes; the fastest one the machine runs is used.
void ConvertBGRAToYCbCr(const Platform::PixelBuffer& source, Platform::PixelBuffer& destination);

// Chroma rows [begin, end) only, each with the luma rows it covers: the
// bands of one image may be converted on different threads at once.
void ConvertBGRAToYCbCrBand(const Platform::PixelBuffer& source, Platform::PixelBuffer& destination, int begin,
                            int end);

enum class ConversionPath { Portable, Avx2, Avx512 };
// One path by name (for the tests); false when this machine cannot run it.
bool ConvertBGRAToYCbCr(ConversionPath path, const Platform::PixelBuffer& source,
                        Platform::PixelBuffer& destination);
}  // namespace Detail

}  // namespace ZolmarenScreen::ShareScreen

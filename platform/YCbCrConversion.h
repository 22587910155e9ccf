#pragma once
// BGRA to bi-planar BT.709 YCbCr of the same size (4:2:0, 4:2:2 or 4:4:4,
// video or full range as the destination's format says): luma per pixel,
// chroma from the unweighted mean of each block. The arithmetic is defined
// in single precision and every path gives the same bytes; the fastest one
// the machine runs is used. Shared by the screen capture and the encoders'
// colour converter.

#include "platform/PixelBuffer.h"

namespace ZolmarenScreen::Platform {

// The whole image. Source and destination have the same size.
void ConvertBGRAToYCbCr(const PixelBuffer& source, PixelBuffer& destination);

// Chroma rows [begin, end) only, each with the luma rows it covers: the
// bands of one image may be converted on different threads at once.
void ConvertBGRAToYCbCrBand(const PixelBuffer& source, PixelBuffer& destination, int begin, int end);

enum class ConversionPath { Portable, Avx2, Avx512 };
// One path by name (tests, benchmarks); false when this machine cannot run it.
bool ConvertBGRAToYCbCr(ConversionPath path, const PixelBuffer& source, PixelBuffer& destination);

}  // namespace ZolmarenScreen::Platform

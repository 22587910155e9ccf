#pragma once
// Bi-planar BT.709 YCbCr (4:2:0, 4:2:2 or 4:4:4, video or full range as the
// source's format says) to opaque 'BGRA' of the same size, each chroma
// sample applied to every pixel of its block. Fixed-point arithmetic,
// vectorised where the machine allows; the receiver shows most pictures
// through it.

#include "platform/PixelBuffer.h"

namespace ZolmarenScreen::Platform {

// Whether the pair is one this converts: a bi-planar YCbCr source and a
// 'BGRA' destination of the same size.
bool ConvertsYCbCrToBGRA(const PixelBuffer& source, const PixelBuffer& destination);

// Rows [begin, end) of the destination (begin even for vertically
// subsampled chroma); the bands of one picture may be converted on different
// threads at once. False when the pair is not one this converts.
bool ConvertYCbCrToBGRABand(const PixelBuffer& source, PixelBuffer& destination, int begin, int end);

}  // namespace ZolmarenScreen::Platform

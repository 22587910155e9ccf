#pragma once
// PNG encoding of small RGBA pictures (cursor images).

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ZolmarenScreen::Platform {

// Encodes 8-bit RGBA with straight alpha, rows `bytesPerRow` apart. Empty on
// failure (no pixels, a size of 0, an encoder error).
std::vector<uint8_t> EncodePngRgba(const uint8_t* rgba, uint32_t width, uint32_t height, size_t bytesPerRow);

}  // namespace ZolmarenScreen::Platform

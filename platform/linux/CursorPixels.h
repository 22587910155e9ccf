#pragma once
// The cursor picture as the X server hands it: one premultiplied ARGB value in
// the low 32 bits of each long. Kept apart from the X headers so that it can
// be checked on its own.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ZolmarenScreen::Platform {

// Straight-alpha RGBA bytes from premultiplied ARGB longs.
std::vector<uint8_t> UnpremultipliedRgbaFromArgb(const unsigned long* pixels, size_t count);

}  // namespace ZolmarenScreen::Platform

#pragma once
// PNG decoding for images that arrive from a peer (cursor images). The
// header's size is checked against the caller's bound before any pixel is
// decoded, so a small file cannot expand into a huge image.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace ZolmarenScreen::Platform {

struct DecodedImage {
  uint32_t width = 0;
  uint32_t height = 0;
  // 8-bit R, G, B, A per pixel, rows top to bottom, width * 4 bytes a row,
  // colour premultiplied by alpha.
  std::vector<uint8_t> rgbaPremultiplied;
};

// Decodes a complete PNG file. Nothing when the data is not a PNG, is damaged
// or truncated, or when its width or height is 0 or above the bound.
std::optional<DecodedImage> DecodePng(const uint8_t* data, size_t size, uint32_t maxWidth, uint32_t maxHeight);

}  // namespace ZolmarenScreen::Platform

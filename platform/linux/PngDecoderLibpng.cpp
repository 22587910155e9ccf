// PNG decoding with libpng's simplified API. The header is read on its own
// first: a size above the bound is refused before the image buffer exists.

#include <png.h>

#include <cstring>

#include "platform/PngDecoder.h"

namespace ZolmarenScreen::Platform {

std::optional<DecodedImage> DecodePng(const uint8_t* data, size_t size, uint32_t maxWidth, uint32_t maxHeight) {
  if (data == nullptr || size < 8 || png_sig_cmp(data, 0, 8) != 0) return std::nullopt;
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data, size)) {
    png_image_free(&image);
    return std::nullopt;
  }
  if (image.width == 0 || image.height == 0 || image.width > maxWidth || image.height > maxHeight) {
    png_image_free(&image);
    return std::nullopt;
  }
  // Straight sRGB RGBA; libpng's own premultiplied forms are linear light,
  // which would change the colours, so the alpha is applied below.
  image.format = PNG_FORMAT_RGBA;
  DecodedImage decoded;
  decoded.width = image.width;
  decoded.height = image.height;
  decoded.rgbaPremultiplied.resize(size_t(image.width) * image.height * 4);
  if (!png_image_finish_read(&image, nullptr, decoded.rgbaPremultiplied.data(), int(image.width * 4), nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  png_image_free(&image);
  // Premultiply (rounded) so that the image blends with "one, one minus source alpha".
  uint8_t* p = decoded.rgbaPremultiplied.data();
  for (size_t i = 0, n = size_t(decoded.width) * decoded.height; i < n; ++i, p += 4) {
    const unsigned a = p[3];
    if (a == 255) continue;
    p[0] = uint8_t((p[0] * a + 127) / 255);
    p[1] = uint8_t((p[1] * a + 127) / 255);
    p[2] = uint8_t((p[2] * a + 127) / 255);
  }
  return decoded;
}

}  // namespace ZolmarenScreen::Platform

// PNG files from a peer (cursor images): any bytes must decode to a bounded
// image or be refused, never crash or allocate beyond the bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/PngDecoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto image = ZolmarenScreen::Platform::DecodePng(data, size, 512, 512);
  if (image) {
    if (image->width == 0 || image->height == 0 || image->width > 512 || image->height > 512) std::abort();
    if (image->rgbaPremultiplied.size() != size_t(image->width) * image->height * 4) std::abort();
    // Premultiplied: no colour above its alpha.
    for (size_t i = 0; i < image->rgbaPremultiplied.size(); i += 4) {
      const uint8_t a = image->rgbaPremultiplied[i + 3];
      if (image->rgbaPremultiplied[i] > a || image->rgbaPremultiplied[i + 1] > a || image->rgbaPremultiplied[i + 2] > a) {
        std::abort();
      }
    }
  }
  return 0;
}

#include "platform/linux/CursorPixels.h"

#include <gtest/gtest.h>

namespace ZolmarenScreen::Platform {
namespace {

TEST(CursorPixelsTest, RepacksPremultipliedArgbLongsToStraightRgba) {
  // High bits of the long are not part of the pixel.
  const unsigned long pixels[] = {
      0xff102030UL,                       // opaque: unchanged
      0x80400000UL,                       // half alpha, red 0x40 premultiplied: 0x80 straight
      0x00000000UL,                       // transparent
      0x10ffffffUL,                       // impossible colour above alpha: clamped to 255
      (0xabcdUL << 32) | 0x40202020UL,    // garbage above bit 31 ignored
  };
  const auto rgba = UnpremultipliedRgbaFromArgb(pixels, 5);
  const std::vector<uint8_t> expected{0x10, 0x20, 0x30, 0xff, 0x80, 0x00, 0x00, 0x80, 0, 0, 0, 0,
                                      0xff, 0xff, 0xff, 0x10, 0x80, 0x80, 0x80, 0x40};
  EXPECT_EQ(rgba, expected);
  EXPECT_TRUE(UnpremultipliedRgbaFromArgb(pixels, 0).empty());
}

}  // namespace
}  // namespace ZolmarenScreen::Platform

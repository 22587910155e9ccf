// Bi-planar YCbCr back to BGRA: every layout and range brings the colours the
// forward conversion made back within a rounding step, at odd sizes and in
// bands.
#include "platform/YCbCrToBGRA.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/YCbCrConversion.h"
#include "tests/support/VideoTestSupport.h"

namespace ZolmarenScreen::Platform {
namespace {

// Blocks of 2x2 pixels of one colour each (chroma blocks are never mixed),
// cycling through greys, primaries and an even spread of colours.
PixelBufferRef ColourBlocks(int width, int height) {
  auto image = PixelBuffer::Create(PixelFormat::BGRA, width, height);
  for (int y = 0; y < height; ++y) {
    uint8_t* row = image->PlaneData(0) + size_t(y) * image->PlaneBytesPerRow(0);
    for (int x = 0; x < width; ++x) {
      const uint32_t block = uint32_t((y / 2) * ((width + 1) / 2) + x / 2);
      const uint32_t spread = block * 2654435761u;
      row[4 * x + 0] = block % 7 == 0 ? 0 : uint8_t(spread >> 8);
      row[4 * x + 1] = block % 11 == 0 ? 255 : uint8_t(spread >> 16);
      row[4 * x + 2] = uint8_t(spread >> 24);
      row[4 * x + 3] = 255;
    }
  }
  return image;
}

TEST(YCbCrToBGRATest, EveryLayoutAndRangeRoundTrips) {
  struct Case {
    PixelFormat format;
    int tolerance;  // video range quantises more coarsely
  };
  const Case cases[] = {
      {PixelFormat::YUV420BiPlanarVideoRange, 3}, {PixelFormat::YUV420BiPlanarFullRange, 2},
      {PixelFormat::YUV422BiPlanarVideoRange, 3}, {PixelFormat::YUV422BiPlanarFullRange, 2},
      {PixelFormat::YUV444BiPlanarVideoRange, 3}, {PixelFormat::YUV444BiPlanarFullRange, 2},
  };
  for (const auto& [width, height] : {std::pair{198, 64}, std::pair{37, 11}}) {
    const auto original = ColourBlocks(width, height);
    for (const Case& c : cases) {
      SCOPED_TRACE(PixelFormatName(c.format) + " " + std::to_string(width) + "x" + std::to_string(height));
      auto ycbcr = PixelBuffer::Create(c.format, width, height);
      ConvertBGRAToYCbCr(*original, *ycbcr);
      auto back = PixelBuffer::Create(PixelFormat::BGRA, width, height);
      ASSERT_TRUE(ConvertsYCbCrToBGRA(*ycbcr, *back));
      // In two bands, split at an even row as subsampled chroma needs.
      ASSERT_TRUE(ConvertYCbCrToBGRABand(*ycbcr, *back, 0, height / 4 * 2));
      ASSERT_TRUE(ConvertYCbCrToBGRABand(*ycbcr, *back, height / 4 * 2, height));
      int worst = 0;
      for (int y = 0; y < height; ++y) {
        const uint8_t* a = original->PlaneData(0) + size_t(y) * original->PlaneBytesPerRow(0);
        const uint8_t* b = back->PlaneData(0) + size_t(y) * back->PlaneBytesPerRow(0);
        for (int x = 0; x < width; ++x) {
          for (int k = 0; k < 3; ++k) worst = std::max(worst, std::abs(int(a[4 * x + k]) - int(b[4 * x + k])));
          ASSERT_EQ(b[4 * x + 3], 255) << x << "," << y;
        }
      }
      EXPECT_LE(worst, c.tolerance);
    }
  }
}

TEST(YCbCrToBGRATest, OtherPairsAreRefused) {
  auto ycbcr = PixelBuffer::Create(PixelFormat::YUV420BiPlanarVideoRange, 64, 32);
  auto bgra = PixelBuffer::Create(PixelFormat::BGRA, 64, 32);
  auto smaller = PixelBuffer::Create(PixelFormat::BGRA, 32, 32);
  auto otherYCbCr = PixelBuffer::Create(PixelFormat::YUV444BiPlanarFullRange, 64, 32);
  EXPECT_FALSE(ConvertYCbCrToBGRABand(*ycbcr, *smaller, 0, 32));
  EXPECT_FALSE(ConvertYCbCrToBGRABand(*bgra, *bgra, 0, 32));
  EXPECT_FALSE(ConvertYCbCrToBGRABand(*ycbcr, *otherYCbCr, 0, 32));
  EXPECT_TRUE(ConvertYCbCrToBGRABand(*ycbcr, *bgra, 0, 32));
}

}  // namespace
}  // namespace ZolmarenScreen::Platform

// BGRA to bi-planar YCbCr in both ranges: every vector path gives the
// portable path's bytes, and known colours land where BT.709 puts them.
#include "platform/YCbCrConversion.h"

#include <gtest/gtest.h>

#include "tests/support/VideoTestSupport.h"

namespace ZolmarenScreen::Platform {
namespace {

// Pixels that reach every byte value in every channel, in an odd layout:
// widths that leave a remainder after every vector step.
PixelBufferRef NoisePicture(int width, int height) {
  auto image = PixelBuffer::Create(PixelFormat::BGRA, width, height);
  uint32_t state = 12345;
  for (int y = 0; y < height; ++y) {
    uint8_t* row = image->PlaneData(0) + size_t(y) * image->PlaneBytesPerRow(0);
    for (int x = 0; x < width * 4; ++x) {
      state = state * 1664525u + 1013904223u;
      row[x] = uint8_t(state >> 24);
    }
  }
  return image;
}

TEST(YCbCrConversionTest, EveryPathGivesThePortableBytes) {
  const PixelFormat formats[] = {PixelFormat::YUV420BiPlanarFullRange, PixelFormat::YUV422BiPlanarFullRange,
                                 PixelFormat::YUV444BiPlanarFullRange, PixelFormat::YUV420BiPlanarVideoRange};
  // Odd sizes too: a last row or column of a subsampled image is a block of
  // its own (and nothing past the image is read or written).
  for (const auto& [width, height] : {std::pair{198, 64}, std::pair{37, 11}}) {
    const auto source = NoisePicture(width, height);
    for (PixelFormat format : formats) {
      auto portable = PixelBuffer::Create(format, width, height);
      ASSERT_TRUE(ConvertBGRAToYCbCr(ConversionPath::Portable, *source, *portable));
      for (ConversionPath path : {ConversionPath::Avx2, ConversionPath::Avx512}) {
        auto out = PixelBuffer::Create(format, width, height);
        if (!ConvertBGRAToYCbCr(path, *source, *out)) continue;  // not on this machine
        EXPECT_TRUE(Testing::SamePixels(*portable, *out)) << PixelFormatName(format) << " path " << int(path);
      }
      // The automatic choice, in bands, is one of them.
      auto banded = PixelBuffer::Create(format, width, height);
      const int rows = banded->PlaneHeight(1);
      ConvertBGRAToYCbCrBand(*source, *banded, 0, rows / 3);
      ConvertBGRAToYCbCrBand(*source, *banded, rows / 3, rows);
      EXPECT_TRUE(Testing::SamePixels(*portable, *banded)) << PixelFormatName(format);
    }
  }
}

TEST(YCbCrConversionTest, KnownColoursInBothRanges) {
  struct Case {
    const char* name;
    uint8_t b, g, r;
    PixelFormat format;
    uint8_t y, cb, cr;
  };
  const Case cases[] = {
      {"black full", 0, 0, 0, PixelFormat::YUV420BiPlanarFullRange, 0, 128, 128},
      {"white full", 255, 255, 255, PixelFormat::YUV420BiPlanarFullRange, 255, 128, 128},
      {"red full", 0, 0, 255, PixelFormat::YUV420BiPlanarFullRange, 54, 99, 255},
      {"blue full", 255, 0, 0, PixelFormat::YUV420BiPlanarFullRange, 18, 255, 116},
      {"black video", 0, 0, 0, PixelFormat::YUV420BiPlanarVideoRange, 16, 128, 128},
      {"white video", 255, 255, 255, PixelFormat::YUV420BiPlanarVideoRange, 235, 128, 128},
      {"red video", 0, 0, 255, PixelFormat::YUV420BiPlanarVideoRange, 63, 102, 240},
  };
  for (const Case& c : cases) {
    auto source = PixelBuffer::Create(PixelFormat::BGRA, 64, 4);
    for (int y = 0; y < 4; ++y) {
      uint8_t* row = source->PlaneData(0) + size_t(y) * source->PlaneBytesPerRow(0);
      for (int x = 0; x < 64; ++x) {
        row[4 * x] = c.b;
        row[4 * x + 1] = c.g;
        row[4 * x + 2] = c.r;
        row[4 * x + 3] = 255;
      }
    }
    // Every path this machine has: a value rounding past 255 (full-range
    // red's Cr, blue's Cb) stays 255 in each.
    for (ConversionPath path : {ConversionPath::Portable, ConversionPath::Avx2, ConversionPath::Avx512}) {
      auto out = PixelBuffer::Create(c.format, 64, 4);
      if (!ConvertBGRAToYCbCr(path, *source, *out)) continue;  // not on this machine
      EXPECT_EQ(out->PlaneData(0)[33], c.y) << c.name << " path " << int(path);
      EXPECT_EQ(out->PlaneData(1)[2 * 17], c.cb) << c.name << " path " << int(path);
      EXPECT_EQ(out->PlaneData(1)[2 * 17 + 1], c.cr) << c.name << " path " << int(path);
    }
  }
}

}  // namespace
}  // namespace ZolmarenScreen::Platform

// ZM_TSAN: a large image is converted in bands on several threads.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "sharescreen/mac/MacVideoScaler.h"
#include "platform/YCbCrConversion.h"
#include "tests/support/VideoTestSupport.h"

namespace ZolmarenScreen::ShareScreen {
namespace {

using Platform::FourCC;
using Platform::PixelBuffer;
using Platform::PixelBufferRef;
using Platform::PixelFormat;

TEST(MacVideoScalerBandsTest, BandedConversionEqualsTheWholeImageOnOneThread) {
  // Sizes whose rows do not divide into whole bands, so the last band is
  // short; every band boundary must fall between whole 4:2:0 row pairs.
  struct Size {
    int width, height;
  };
  MacVideoScaler scaler;
  for (Size size : {Size{1280, 720}, Size{1000, 602}, Size{66, 4000}}) {
    PixelBufferRef source = PixelBuffer::Create(PixelFormat::BGRA, size.width, size.height);
    std::mt19937 random(unsigned(size.width));
    for (int y = 0; y < size.height; ++y) {
      uint8_t* row = source->PlaneData(0) + size_t(y) * source->PlaneBytesPerRow(0);
      for (int x = 0; x < size.width * 4; ++x) row[x] = uint8_t(random());
    }
    for (uint32_t code : {FourCC("420v"), FourCC("422v"), FourCC("444v")}) {
      SCOPED_TRACE(testing::Message() << Platform::PixelFormatName(PixelFormat(code)) << " " << size.width << "x"
                                      << size.height);
      PixelBufferRef banded = scaler.Convert(source, uint32_t(size.width), uint32_t(size.height), code);
      ASSERT_TRUE(banded);
      PixelBufferRef whole = PixelBuffer::Create(PixelFormat(code), size.width, size.height);
      Platform::ConvertBGRAToYCbCr(*source, *whole);
      EXPECT_TRUE(Testing::SamePixels(*banded, *whole));
    }
  }
}

}  // namespace
}  // namespace ZolmarenScreen::ShareScreen

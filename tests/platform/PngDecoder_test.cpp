#include "platform/PngDecoder.h"

#include <gtest/gtest.h>

#include "tests/support/RenderTestSupport.h"

namespace ZolmarenScreen::Platform {
namespace {

using Testing::MakeOversizedHeaderPng;
using Testing::MakeSolidPng;
using Testing::MakeTestPng;

TEST(PngDecoderTest, DecodesRowsTopDownWithPremultipliedAlpha) {
  // Two rows: opaque red over half-transparent white.
  const std::vector<uint8_t> rgba = {255, 0, 0, 255, 255, 0, 0, 255, 255, 255, 255, 128, 255, 255, 255, 128};
  const auto png = MakeTestPng(2, 2, rgba);
  auto image = DecodePng(png.data(), png.size(), 512, 512);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->width, 2u);
  EXPECT_EQ(image->height, 2u);
  ASSERT_EQ(image->rgbaPremultiplied.size(), 16u);
  EXPECT_EQ((std::vector<uint8_t>(image->rgbaPremultiplied.begin(), image->rgbaPremultiplied.begin() + 4)),
            (std::vector<uint8_t>{255, 0, 0, 255}));
  EXPECT_EQ((std::vector<uint8_t>(image->rgbaPremultiplied.begin() + 8, image->rgbaPremultiplied.begin() + 12)),
            (std::vector<uint8_t>{128, 128, 128, 128}));
}

TEST(PngDecoderTest, SizeBoundIsInclusive) {
  const auto atBound = MakeSolidPng(512, 1, 1, 2, 3, 255);
  EXPECT_TRUE(DecodePng(atBound.data(), atBound.size(), 512, 512).has_value());
  const auto wide = MakeSolidPng(513, 1, 1, 2, 3, 255);
  EXPECT_FALSE(DecodePng(wide.data(), wide.size(), 512, 512).has_value());
  const auto tall = MakeSolidPng(1, 513, 1, 2, 3, 255);
  EXPECT_FALSE(DecodePng(tall.data(), tall.size(), 512, 512).has_value());
}

TEST(PngDecoderTest, HugeHeaderWithTinyDataIsRefusedBeforeDecoding) {
  // 60000 x 60000 RGBA would need 14 GB; the refusal must come from the header.
  const auto png = MakeOversizedHeaderPng(60000, 60000);
  ASSERT_LT(png.size(), 200u);
  EXPECT_FALSE(DecodePng(png.data(), png.size(), 512, 512).has_value());
}

TEST(PngDecoderTest, RefusesBrokenInput) {
  const auto png = MakeSolidPng(8, 8, 10, 20, 30, 255);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<uint8_t> badCrc = png;
  badCrc[20] ^= 0xFF;  // inside IHDR
  const std::vector<Case> cases = {
      {"empty", {}},
      {"signature only", std::vector<uint8_t>(png.begin(), png.begin() + 8)},
      {"truncated data", std::vector<uint8_t>(png.begin(), png.begin() + long(png.size() / 2))},
      {"not a png", std::vector<uint8_t>(64, 0x42)},
      {"damaged header", badCrc},
      {"image data too short", MakeOversizedHeaderPng(8, 8)},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(DecodePng(c.bytes.data(), c.bytes.size(), 512, 512).has_value()) << c.name;
  }
  EXPECT_FALSE(DecodePng(nullptr, 0, 512, 512).has_value());
}

}  // namespace
}  // namespace ZolmarenScreen::Platform

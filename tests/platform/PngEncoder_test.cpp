#include "platform/PngEncoder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/support/TestSupport.h"

namespace ZolmarenScreen::Platform {
namespace {

TEST(PngEncoderTest, EncodesStraightAlphaRgbaThatAnotherDecoderReadsBack) {
  // 3 x 2 pixels with a padded row, a transparent pixel and half alpha.
  const uint32_t width = 3, height = 2;
  const size_t stride = 16;
  std::vector<uint8_t> pixels(stride * height, 0xee);
  const uint8_t rows[2][12] = {{255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 0, 0},
                               {10, 20, 30, 40, 255, 255, 255, 255, 1, 2, 3, 255}};
  for (uint32_t y = 0; y < height; ++y) std::copy(rows[y], rows[y] + 12, pixels.begin() + y * stride);
  const auto png = EncodePngRgba(pixels.data(), width, height, stride);
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(std::vector<uint8_t>(png.begin(), png.begin() + 8),
            (std::vector<uint8_t>{0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a}));

  Testing::TempDir dir;
  const auto file = dir / "image.png";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
  std::string raw;
  const auto reader = Testing::SourcePath("tests/support/png_to_rgba.py");
  ASSERT_EQ(Testing::RunCommand("/usr/bin/python3 '" + reader.string() + "' '" + file.string() + "'", &raw), 0) << raw;
  std::vector<int> decoded;
  std::istringstream in(raw);
  for (int v; in >> v;) decoded.push_back(v);
  std::vector<int> expected;
  for (const auto& row : rows) expected.insert(expected.end(), row, row + 12);
  EXPECT_EQ(decoded, expected);
}

TEST(PngEncoderTest, RefusesEmptyOrShortInput) {
  const uint8_t pixel[4] = {1, 2, 3, 4};
  EXPECT_TRUE(EncodePngRgba(nullptr, 1, 1, 4).empty());
  EXPECT_TRUE(EncodePngRgba(pixel, 0, 1, 4).empty());
  EXPECT_TRUE(EncodePngRgba(pixel, 1, 0, 4).empty());
  EXPECT_TRUE(EncodePngRgba(pixel, 2, 1, 4).empty());  // rows shorter than the width
  EXPECT_FALSE(EncodePngRgba(pixel, 1, 1, 4).empty());
}

}  // namespace
}  // namespace ZolmarenScreen::Platform

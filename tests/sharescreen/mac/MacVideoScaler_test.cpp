#include "sharescreen/mac/MacVideoScaler.h"

#include <gtest/gtest.h>

#include <random>

#include "platform/VideoScale.h"
#include "tests/support/VideoTestSupport.h"

namespace ZolmarenScreen::ShareScreen {
namespace {

using Platform::FourCC;
using Platform::PixelBuffer;
using Platform::PixelBufferRef;
using Platform::PixelFormat;

struct Ycc {
  int y, cb, cr;
};

// The converter's formulas, written out plainly, one pixel or block at a time.
int Round(float v) { return int(v + 0.5f); }
int LumaOf(const uint8_t* bgra) {
  float b = float(bgra[0]) / 255.0f, g = float(bgra[1]) / 255.0f, r = float(bgra[2]) / 255.0f;
  return Round(16.0f + 219.0f * (0.2126f * r + 0.7152f * g + 0.0722f * b));
}

PixelBufferRef RandomBGRA(int width, int height, unsigned seed) {
  PixelBufferRef image = PixelBuffer::Create(PixelFormat::BGRA, width, height);
  std::mt19937 random(seed);
  for (int y = 0; y < height; ++y) {
    uint8_t* row = image->PlaneData(0) + size_t(y) * image->PlaneBytesPerRow(0);
    for (int x = 0; x < width * 4; ++x) row[x] = uint8_t(random());
  }
  return image;
}

void ExpectExactConversion(const PixelBuffer& source, const PixelBuffer& out) {
  int sx = Platform::ChromaWidthDivisor(out.Format()), sy = Platform::ChromaHeightDivisor(out.Format());
  float inverse = 1.0f / float(sx * sy);
  int mismatches = 0;
  for (int cy = 0; cy < out.PlaneHeight(1); ++cy) {
    for (int cx = 0; cx < out.PlaneWidth(1); ++cx) {
      float r = 0, g = 0, b = 0;
      for (int dy = 0; dy < sy; ++dy) {
        for (int dx = 0; dx < sx; ++dx) {
          int x = cx * sx + dx, y = cy * sy + dy;
          const uint8_t* p = source.PlaneData(0) + size_t(y) * source.PlaneBytesPerRow(0) + 4 * size_t(x);
          mismatches += out.PlaneData(0)[size_t(y) * out.PlaneBytesPerRow(0) + size_t(x)] != LumaOf(p);
          b += float(p[0]) / 255.0f * inverse;
          g += float(p[1]) / 255.0f * inverse;
          r += float(p[2]) / 255.0f * inverse;
        }
      }
      const uint8_t* c = out.PlaneData(1) + size_t(cy) * out.PlaneBytesPerRow(1) + 2 * size_t(cx);
      mismatches += c[0] != Round(128.0f + 224.0f * (-0.1145721f * r - 0.3854279f * g + 0.5f * b));
      mismatches += c[1] != Round(128.0f + 224.0f * (0.5f * r - 0.4541529f * g - 0.0458471f * b));
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(MacVideoScalerTest, ExactValuesForEveryChroma) {
  MacVideoScaler scaler;
  ASSERT_TRUE(scaler.IsAvailable());
  PixelBufferRef source = RandomBGRA(96, 64, 7);
  for (const char* format : {"420v", "422v", "444v"}) {
    SCOPED_TRACE(format);
    uint32_t code = (uint32_t(uint8_t(format[0])) << 24) | (uint32_t(uint8_t(format[1])) << 16) |
           (uint32_t(uint8_t(format[2])) << 8) | uint32_t(uint8_t(format[3]));
    PixelBufferRef out = scaler.Convert(source, 96, 64, code);
    ASSERT_TRUE(out);
    EXPECT_EQ(uint32_t(out->Format()), code);
    EXPECT_EQ(out->Width(), 96);
    EXPECT_EQ(out->Attachments().yCbCrMatrix, "ITU_R_709_2");
    ExpectExactConversion(*source, *out);
  }
}

TEST(MacVideoScalerTest, ExactForEveryChannelValue) {
  // Every 8-bit value in every channel, at every chroma.
  PixelBufferRef source = PixelBuffer::Create(PixelFormat::BGRA, 256, 4);
  for (int y = 0; y < 4; ++y) {
    uint8_t* row = source->PlaneData(0) + size_t(y) * source->PlaneBytesPerRow(0);
    for (int x = 0; x < 256; ++x) {
      row[4 * x] = uint8_t(x);
      row[4 * x + 1] = uint8_t(y % 2 ? 255 - x : x);
      row[4 * x + 2] = uint8_t((x * 7 + y * 31) & 255);
      row[4 * x + 3] = 255;
    }
  }
  MacVideoScaler scaler;
  for (uint32_t code : {FourCC("420v"), FourCC("422v"), FourCC("444v")}) {
    PixelBufferRef out = scaler.Convert(source, 256, 4, code);
    ASSERT_TRUE(out);
    ExpectExactConversion(*source, *out);
  }
}

TEST(MacVideoScalerTest, KnownColours) {
  struct Case {
    uint8_t b, g, r;
    Ycc expected;
  };
  const Case cases[] = {
      {0, 0, 0, {16, 128, 128}},   {255, 255, 255, {235, 128, 128}}, {0, 0, 255, {63, 102, 240}},
      {0, 255, 0, {173, 42, 26}},  {255, 0, 0, {32, 240, 118}},      {128, 128, 128, {126, 128, 128}},
  };
  MacVideoScaler scaler;
  for (const Case& c : cases) {
    PixelBufferRef source = PixelBuffer::Create(PixelFormat::BGRA, 4, 4);
    for (int y = 0; y < 4; ++y) {
      for (int x = 0; x < 4; ++x) {
        uint8_t* p = source->PlaneData(0) + size_t(y) * source->PlaneBytesPerRow(0) + 4 * size_t(x);
        p[0] = c.b, p[1] = c.g, p[2] = c.r, p[3] = 255;
      }
    }
    PixelBufferRef out = scaler.Convert(source, 4, 4, FourCC("420v"));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->PlaneData(0)[0], c.expected.y);
    EXPECT_EQ(out->PlaneData(1)[0], c.expected.cb);
    EXPECT_EQ(out->PlaneData(1)[1], c.expected.cr);
  }
}

TEST(MacVideoScalerTest, Refusals) {
  MacVideoScaler scaler;
  PixelBufferRef source = RandomBGRA(64, 48, 1);
  struct Case {
    const char* name;
    PixelBufferRef surface;
    uint32_t width, height, format;
  };
  const Case cases[] = {
      {"no surface", nullptr, 32, 24, FourCC("420v")},
      {"full-range target", source, 32, 24, FourCC("420f")},
      {"BGRA target", source, 32, 24, FourCC("BGRA")},
      {"source not BGRA", Testing::MakeYCbCrPicture(PixelFormat::YUV444BiPlanarVideoRange, 64, 48), 32, 24,
       FourCC("444v")},
      {"odd width", source, 33, 24, FourCC("420v")},
      {"odd height", source, 32, 23, FourCC("444v")},
      {"width of 1", source, 1, 24, FourCC("444v")},
      {"enlarging the width", source, 66, 48, FourCC("422v")},
      {"enlarging the height", source, 64, 50, FourCC("422v")},
  };
  for (const Case& c : cases) EXPECT_EQ(scaler.Convert(c.surface, c.width, c.height, c.format), nullptr) << c.name;
  EXPECT_NE(scaler.Convert(source, 64, 48, FourCC("422v")), nullptr);
}

TEST(MacVideoScalerTest, ScalesWithLanczosThenConverts) {
  MacVideoScaler scaler;
  PixelBufferRef source = Testing::MakeBGRAPicture(256, 144);
  PixelBufferRef out = scaler.Convert(source, 128, 72, FourCC("444v"));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Width(), 128);
  EXPECT_EQ(out->Height(), 72);
  PixelBufferRef scaled = PixelBuffer::Create(PixelFormat::BGRA, 128, 72);
  Platform::LanczosScaler lanczos;
  ASSERT_TRUE(lanczos.Scale(*source, *scaled));
  ExpectExactConversion(*scaled, *out);

  // Pooled buffers are not handed out again while the caller holds them.
  PixelBufferRef second = scaler.Convert(source, 128, 72, FourCC("444v"));
  ASSERT_TRUE(second);
  EXPECT_NE(second.get(), out.get());
  ExpectExactConversion(*scaled, *second);
}

}  // namespace
}  // namespace ZolmarenScreen::ShareScreen

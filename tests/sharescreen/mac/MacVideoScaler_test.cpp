/*
 * Checks the conversion from BGRA to video-range YCbCr bit for bit against a plain scalar
 * reference. A typical test fills a source image, converts it and passes both images to
 * ExpectExactConversion. Some tests go through MacVideoScaler::Convert, which adds scaling,
 * refusals, pooled outputs and the reuse of unchanged rows; others call ConvertBGRAToYCbCr with a
 * chosen path, so that each vector version the machine supports meets the same reference. Because
 * the comparison is exact, the order of the float operations in the reference matters as much as
 * the coefficients.
 */
#include "sharescreen/mac/MacVideoScaler.h"
#include "platform/YCbCrConversion.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "platform/VideoScale.h"
#include "tests/support/VideoTestSupport.h"

namespace ZolmarenScreen::ShareScreen {
namespace {

using Platform::FourCC;
using Platform::PixelBuffer;
using Platform::PixelBufferRef;
using Platform::PixelFormat;
using Platform::ConversionPath;

struct Ycc {
  int y, cb, cr;
};

// The converter's formulas, written out plainly, one pixel or block at a time.
int Round(float v) { return int(v + 0.5f); }
// The bytes lie in the order B, G, R. White gives 16 + 219 = 235, and pure red gives 16 + 219 *
// 0.2126 = 62.56, which rounds to 63.
int LumaOf(const uint8_t* bgra) {
  float b = float(bgra[0]) / 255.0f, g = float(bgra[1]) / 255.0f, r = float(bgra[2]) / 255.0f;
  return Round(16.0f + 219.0f * (0.2126f * r + 0.7152f * g + 0.0722f * b));
}

PixelBufferRef RandomBGRA(int width, int height, unsigned seed) {
  PixelBufferRef image = PixelBuffer::Create(PixelFormat::BGRA, width, height);
  std::mt19937 random(seed);
  for (int y = 0; y < height; ++y) {
    // Rows are found through the stride, since a buffer may pad them. The fixed seed makes a
    // failure repeatable.
    uint8_t* row = image->PlaneData(0) + size_t(y) * image->PlaneBytesPerRow(0);
    for (int x = 0; x < width * 4; ++x) row[x] = uint8_t(random());
  }
  return image;
}

// Walks the chroma samples and checks the luma of the pixels under each one along the way. Both
// images must have the same size, and it must divide evenly by the chroma divisors, or pixels at
// the edge would go unchecked.
void ExpectExactConversion(const PixelBuffer& source, const PixelBuffer& out) {
  int sx = Platform::ChromaWidthDivisor(out.Format()), sy = Platform::ChromaHeightDivisor(out.Format());
  // This is 0.25 for 4:2:0, 0.5 for 4:2:2 and 1 for 4:4:4. Powers of two scale a float exactly, so
  // rounding in the average comes only from the additions.
  float inverse = 1.0f / float(sx * sy);
  int mismatches = 0;
  for (int cy = 0; cy < out.PlaneHeight(1); ++cy) {
    for (int cx = 0; cx < out.PlaneWidth(1); ++cx) {
      float r = 0, g = 0, b = 0;
      for (int dy = 0; dy < sy; ++dy) {
        for (int dx = 0; dx < sx; ++dx) {
          int x = cx * sx + dx, y = cy * sy + dy;
          const uint8_t* p = source.PlaneData(0) + size_t(y) * source.PlaneBytesPerRow(0) + 4 * size_t(x);
          // Differences are counted and reported once at the end, so a broken conversion gives one
          // failure and not one per pixel.
          mismatches += out.PlaneData(0)[size_t(y) * out.PlaneBytesPerRow(0) + size_t(x)] != LumaOf(p);
          // The sums run left to right, then down. Float addition depends on order, so a converter
          // that adds the same pixels differently can end up one off after rounding.
          b += float(p[0]) / 255.0f * inverse;
          g += float(p[1]) / 255.0f * inverse;
          r += float(p[2]) / 255.0f * inverse;
        }
      }
      const uint8_t* c = out.PlaneData(1) + size_t(cy) * out.PlaneBytesPerRow(1) + 2 * size_t(cx);
      // The three weights add up to zero, so any grey gives 128. Pure blue gives 128 + 112 = 240,
      // the top of the chroma range.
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
    // Packs the characters with the first one in the highest byte, so 420v becomes 0x34323076, the
    // same layout the format codes use.
    uint32_t code = (uint32_t(uint8_t(format[0])) << 24) | (uint32_t(uint8_t(format[1])) << 16) |
           (uint32_t(uint8_t(format[2])) << 8) | uint32_t(uint8_t(format[3]));
    PixelBufferRef out = scaler.Convert(source, 96, 64, code);
    ASSERT_TRUE(out);
    EXPECT_EQ(uint32_t(out->Format()), code);
    EXPECT_EQ(out->Width(), 96);
    // The tag has to name the matrix whose weights the reference uses; a viewer applying another
    // matrix would show shifted colours.
    EXPECT_EQ(out->Attachments().yCbCrMatrix, "ITU_R_709_2");
    ExpectExactConversion(*source, *out);
  }
}

TEST(MacVideoScalerTest, ExactForEveryChannelValue) {
  // Every 8-bit value in every channel, at every chroma.
  PixelBufferRef source = PixelBuffer::Create(PixelFormat::BGRA, 256, 4);
  // Red steps by 7, which is odd, so 256 pixels visit all 256 values. Green runs backwards in odd
  // rows, so blue and green are not equal everywhere and a swap of the two would show.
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

struct PathCase {
  ConversionPath path;
  const char* name;
};
// The list can name every path on any machine: ConvertBGRAToYCbCr returns false for one that is
// unsupported, and the tests go by that.
constexpr PathCase kPaths[] = {
    {ConversionPath::Portable, "portable"}, {ConversionPath::Avx2, "AVX2"}, {ConversionPath::Avx512, "AVX-512"}};
constexpr uint32_t kFormats[] = {FourCC("420v"), FourCC("422v"), FourCC("444v")};

// An image over memory of its own with the given row strides (odd ones put
// rows at unaligned addresses); the bytes outside the rows keep a marker.
struct StridedImage {
  // WrittenOutside recognises a stray write as a byte that no longer has this value.
  static constexpr uint8_t kMarker = 0xA5;
  std::vector<uint8_t> luma, chroma;
  // Points into the two vectors and does not own their memory. A copy of the struct would still
  // refer to the original's vectors, and resizing either vector would leave the planes dangling.
  PixelBufferRef buffer;

  StridedImage(PixelFormat format, int width, int height, size_t extraLuma, size_t extraChroma) {
    const bool bgra = format == PixelFormat::BGRA;
    const int chromaWidth = bgra ? 0 : width / Platform::ChromaWidthDivisor(format);
    const int chromaHeight = bgra ? 0 : height / Platform::ChromaHeightDivisor(format);
    std::array<Platform::PlaneLayout, 2> planes{};
    planes[0].bytesPerRow = size_t(width) * (bgra ? 4 : 1) + extraLuma;
    planes[0].width = width;
    planes[0].height = height;
    // The extra byte in front moves the first row off the allocation's own alignment even when the
    // stride has no padding, and it doubles as a guard against writes before the row.
    luma.assign(planes[0].bytesPerRow * size_t(height) + 1, kMarker);
    planes[0].data = luma.data() + 1;
    if (!bgra) {
      planes[1].bytesPerRow = size_t(chromaWidth) * 2 + extraChroma;
      planes[1].width = chromaWidth;
      planes[1].height = chromaHeight;
      chroma.assign(planes[1].bytesPerRow * size_t(chromaHeight) + 1, kMarker);
      planes[1].data = chroma.data() + 1;
    }
    // The release callback is empty because the vectors free the memory themselves.
    buffer = PixelBuffer::Wrap(format, width, height, planes, [] {});
  }

  // Bytes past the end of a row that the conversion changed.
  int WrittenOutside() const {
    int written = 0;
    for (size_t plane = 0; plane < buffer->PlaneCount(); ++plane) {
      const std::vector<uint8_t>& memory = plane == 0 ? luma : chroma;
      const size_t used = size_t(buffer->PlaneWidth(plane)) * buffer->PlaneBytesPerSample(plane);
      // The guard byte in front of the first row counts too.
      written += memory[0] != kMarker;
      for (size_t offset = 0; offset + 1 < memory.size(); ++offset) {
        // Offsets are taken from the first row, one past the start of the memory, hence the + 1.
        // With 6 luma bytes in a stride of 7, offsets 6, 13, 20 and so on are padding.
        written += offset % buffer->PlaneBytesPerRow(plane) >= used && memory[offset + 1] != kMarker;
      }
    }
    return written;
  }
};

// Pixel i of the image holds B = i, G = 3i + 85 and R = 7i + 170 + i / 256
// (mod 256): any 256 pixels in a row take every value in every channel.
void FillSweep(PixelBuffer& image) {
  // The counter runs on across rows, so narrow images sweep the values too. The i / 256 term makes
  // later rounds differ: pixel 0 has red 170, while pixel 256 has the same blue and green but red
  // 171.
  int i = 0;
  for (int y = 0; y < image.Height(); ++y) {
    uint8_t* row = image.PlaneData(0) + size_t(y) * image.PlaneBytesPerRow(0);
    for (int x = 0; x < image.Width(); ++x, ++i) {
      row[4 * x] = uint8_t(i);
      row[4 * x + 1] = uint8_t(3 * i + 85);
      row[4 * x + 2] = uint8_t(7 * i + 170 + i / 256);
      // The reference ignores alpha, so varying it exposes a path that lets it leak into a sum.
      row[4 * x + 3] = uint8_t(i * 5);
    }
  }
}

void FillRandom(PixelBuffer& image, unsigned seed) {
  std::mt19937 random(seed);
  for (int y = 0; y < image.Height(); ++y) {
    uint8_t* row = image.PlaneData(0) + size_t(y) * image.PlaneBytesPerRow(0);
    for (int x = 0; x < image.Width() * 4; ++x) row[x] = uint8_t(random());
  }
}

TEST(MacVideoScalerTest, EveryPathExactForEveryShapeAndStride) {
  // Widths around the 8- and 32-pixel steps of the vector code and below
  // them (all in the scalar remainder), strides that are odd or padded.
  struct Shape {
    int width, height;
    size_t extraSource, extraLuma, extraChroma;
  };
  // 34 is 32 + 2, and 62 is 32 + 3 * 8 + 6, so different mixes of steps and remainder are run.
  // Widths and heights are even because 4:2:0 halves both.
  const Shape shapes[] = {
      {256, 4, 0, 0, 0}, {2, 256, 0, 0, 0},   {6, 90, 3, 1, 1},     {30, 18, 0, 0, 0},  {34, 18, 5, 3, 7},
      {40, 16, 64, 0, 2}, {62, 10, 1, 1, 1},  {66, 10, 0, 9, 3},    {98, 6, 12, 2, 0},  {130, 8, 7, 5, 5},
  };
  for (const PathCase& path : kPaths) {
    StridedImage probe(PixelFormat::BGRA, 2, 2, 0, 0);
    StridedImage probeOut(PixelFormat::YUV444BiPlanarVideoRange, 2, 2, 0, 0);
    // A 2 by 2 conversion is the cheapest way to ask whether the path can run. An unsupported path
    // is printed and skipped, so the test still passes on older processors.
    if (!Platform::ConvertBGRAToYCbCr(path.path, *probe.buffer, *probeOut.buffer)) {
      std::printf("%s path not supported on this machine: not tested\n", path.name);
      continue;
    }
    for (const Shape& shape : shapes) {
      for (bool random : {false, true}) {
        StridedImage source(PixelFormat::BGRA, shape.width, shape.height, shape.extraSource, 0);
        // The sweep guarantees that the channel values occur, while the random fill puts unrelated
        // colours side by side in one chroma block.
        random ? FillRandom(*source.buffer, unsigned(shape.width * 131 + shape.height)) : FillSweep(*source.buffer);
        for (uint32_t code : kFormats) {
          SCOPED_TRACE(testing::Message() << path.name << " " << Platform::PixelFormatName(PixelFormat(code)) << " "
                                          << shape.width << "x" << shape.height << (random ? " random" : " sweep"));
          StridedImage out(PixelFormat(code), shape.width, shape.height, shape.extraLuma, shape.extraChroma);
          ASSERT_TRUE(Platform::ConvertBGRAToYCbCr(path.path, *source.buffer, *out.buffer));
          ExpectExactConversion(*source.buffer, *out.buffer);
          EXPECT_EQ(out.WrittenOutside(), 0);
        }
      }
    }
  }
}

TEST(MacVideoScalerTest, EveryPathExactForEveryColour) {
  // Luma, and chroma at 4:4:4, depend on one pixel only: all 2^24 colours
  // prove them for every input. Rows of 4096 colours, 64 rows an image, 64
  // images.
  constexpr int kWidth = 4096, kHeight = 64;
  PixelBufferRef source = PixelBuffer::Create(PixelFormat::BGRA, kWidth, kHeight);
  PixelBufferRef out = PixelBuffer::Create(PixelFormat::YUV444BiPlanarVideoRange, kWidth, kHeight);
  for (const PathCase& path : kPaths) {
    int mismatches = 0;
    bool supported = true;
    for (int chunk = 0; chunk < (1 << 24) / (kWidth * kHeight) && supported; ++chunk) {
      for (int y = 0; y < kHeight; ++y) {
        uint8_t* row = source->PlaneData(0) + size_t(y) * source->PlaneBytesPerRow(0);
        for (int x = 0; x < kWidth; ++x) {
          // Numbers the colours without gaps across all images: chunk 1 starts at 64 * 4096 =
          // 0x040000, which is blue 0, green 0, red 4.
          const int colour = (chunk * kHeight + y) * kWidth + x;
          row[4 * x] = uint8_t(colour);
          row[4 * x + 1] = uint8_t(colour >> 8);
          row[4 * x + 2] = uint8_t(colour >> 16);
          row[4 * x + 3] = 255;
        }
      }
      // A false result ends both this check and the chunk loop, because the output then holds
      // nothing from this path.
      supported = Platform::ConvertBGRAToYCbCr(path.path, *source, *out);
      for (int y = 0; y < kHeight && supported; ++y) {
        const uint8_t* row = source->PlaneData(0) + size_t(y) * source->PlaneBytesPerRow(0);
        const uint8_t* luma = out->PlaneData(0) + size_t(y) * out->PlaneBytesPerRow(0);
        const uint8_t* chroma = out->PlaneData(1) + size_t(y) * out->PlaneBytesPerRow(1);
        for (int x = 0; x < kWidth; ++x) {
          const float b = float(row[4 * x]) / 255.0f, g = float(row[4 * x + 1]) / 255.0f,
                      r = float(row[4 * x + 2]) / 255.0f;
          mismatches += luma[x] != LumaOf(row + 4 * x);
          mismatches += chroma[2 * x] != Round(128.0f + 224.0f * (-0.1145721f * r - 0.3854279f * g + 0.5f * b));
          mismatches += chroma[2 * x + 1] != Round(128.0f + 224.0f * (0.5f * r - 0.4541529f * g - 0.0458471f * b));
        }
      }
    }
    // Must come before the comparison: an unsupported path has counted no mismatches and would
    // otherwise look like a pass.
    if (!supported) {
      std::printf("%s path not supported on this machine: not tested\n", path.name);
      continue;
    }
    EXPECT_EQ(mismatches, 0) << path.name;
  }
}

TEST(MacVideoScalerTest, EveryPathAddsFourTwoZeroBlocksInRowOrder) {
  // Blocks (B, G, R of the top-left, top-right, bottom-left, bottom-right
  // pixel) whose chroma changes by one if the four values are added in
  // another order: column by column, in pairs, or backwards.
  struct Block {
    uint8_t pixels[4][3];
  };
  const Block blocks[] = {
      {{{150, 83, 22}, {38, 36, 23}, {156, 131, 250}, {54, 59, 136}}},
      {{{86, 199, 162}, {166, 82, 199}, {37, 226, 108}, {249, 157, 188}}},
      {{{48, 117, 148}, {238, 221, 216}, {21, 88, 131}, {105, 112, 36}}},
      {{{10, 163, 195}, {18, 80, 202}, {119, 196, 98}, {110, 2, 77}}},
      {{{66, 44, 189}, {65, 79, 11}, {58, 65, 213}, {204, 116, 13}}},
      {{{146, 70, 148}, {245, 12, 159}, {156, 199, 193}, {17, 70, 244}}},
      {{{100, 201, 30}, {52, 81, 167}, {50, 217, 135}, {48, 245, 144}}},
      {{{90, 131, 111}, {123, 21, 147}, {222, 81, 21}, {125, 238, 59}}},
      {{{23, 146, 110}, {35, 226, 153}, {233, 214, 94}, {33, 232, 193}}},
  };
  // Every block at every chroma column of a row pair: inside the vector
  // steps, at their edges and in the scalar remainder.
  constexpr int kWidth = 70;
  const int count = int(std::size(blocks));
  // Each of the 9 blocks gets a row pair of its own for each of the 35 chroma columns, which makes
  // 630 rows. The random fill supplies the neighbours.
  PixelBufferRef source = PixelBuffer::Create(PixelFormat::BGRA, kWidth, 2 * count * (kWidth / 2));
  FillRandom(*source, 3);
  for (int b = 0; b < count; ++b) {
    for (int cx = 0; cx < kWidth / 2; ++cx) {
      // Block 1 at chroma column 2 lands on row 2 * (35 + 2) = 74.
      const int y = 2 * (b * (kWidth / 2) + cx);
      for (int i = 0; i < 4; ++i) {
        uint8_t* row = source->PlaneData(0) + size_t(y + i / 2) * source->PlaneBytesPerRow(0);
        // Pixel i goes to row i / 2 and column i % 2 of the block, so 1 is the top right. Three
        // bytes are copied, which leaves the random alpha in place.
        std::memcpy(row + 4 * size_t(2 * cx + i % 2), blocks[b].pixels[i], 3);
      }
    }
  }
  for (const PathCase& path : kPaths) {
    SCOPED_TRACE(path.name);
    PixelBufferRef out = PixelBuffer::Create(PixelFormat::YUV420BiPlanarVideoRange, source->Width(), source->Height());
    if (Platform::ConvertBGRAToYCbCr(path.path, *source, *out)) ExpectExactConversion(*source, *out);
  }
}

TEST(MacVideoScalerTest, KnownColours) {
  struct Case {
    uint8_t b, g, r;
    Ycc expected;
  };
  // Literal values guard against a mistake shared by the converter and the reference formulas. For
  // red, Cb is 128 - 224 * 0.1145721 = 102.3, so 102, and Cr is 128 + 112 = 240.
  const Case cases[] = {
      {0, 0, 0, {16, 128, 128}},   {255, 255, 255, {235, 128, 128}}, {0, 0, 255, {63, 102, 240}},
      {0, 255, 0, {173, 42, 26}},  {255, 0, 0, {32, 240, 118}},      {128, 128, 128, {126, 128, 128}},
  };
  MacVideoScaler scaler;
  for (const Case& c : cases) {
    // With one colour throughout, the 4:2:0 average equals the pixel itself, so the first sample
    // of each plane is enough.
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
  // The odd height is tried with 4:4:4, where chroma is not halved, to show that even sizes are
  // required for every format. The enlarging rows exceed the 64 by 48 source in one direction
  // only.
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
  // Converting at the source's own size is allowed, and the earlier refusals must not have left
  // the scaler unusable.
  EXPECT_NE(scaler.Convert(source, 64, 48, FourCC("422v")), nullptr);
}

TEST(MacVideoScalerTest, ScalesWithLanczosThenConverts) {
  MacVideoScaler scaler;
  PixelBufferRef source = Testing::MakeBGRAPicture(256, 144);
  PixelBufferRef out = scaler.Convert(source, 128, 72, FourCC("444v"));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Width(), 128);
  EXPECT_EQ(out->Height(), 72);
  // Repeats the two steps separately. The outputs match only if Convert filters in BGRA first and
  // then converts the scaled image, since filtering the YCbCr planes would round differently.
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

// The rows a captured frame names as changed since the frame converted last
// are the only ones converted again: into the last output once nothing else
// holds it, else into a copy of it. Either way the output is the whole
// conversion of the frame, and names the frame's rows. A scaled frame names
// none.
TEST(MacVideoScalerTest, OnlyTheChangedRowsOfAFrameAreConvertedAgain) {
  for (uint32_t format : {FourCC("420v"), FourCC("444v")}) {
    for (bool held : {false, true}) {
      SCOPED_TRACE(std::string(format == FourCC("420v") ? "420v" : "444v") + (held ? " held" : " let go"));
      // A new scaler for each combination, because it remembers the last frame and output, and
      // these would carry over into the next round.
      MacVideoScaler scaler;
      PixelBufferRef frame = Testing::MakeBGRAPicture(128, 72, 0);
      // The first number is the frame's own and the second is the frame its changed rows are
      // counted from. This frame names no rows and has no predecessor in the scaler, so it is
      // converted whole.
      frame->Changes() = Platform::FrameChanges{7, 0, {}};
      PixelBufferRef first = scaler.Convert(frame, 128, 72, format);
      ASSERT_TRUE(first);
      ExpectExactConversion(*frame, *first);
      // The bare address is kept only for comparison and never followed, since the reference may
      // be dropped on the next line.
      const PixelBuffer* firstAt = first.get();
      if (!held) first.reset();
      // The box moves right: its rows 30 to 90 change (the picture is 72 high).
      PixelBufferRef next = Testing::MakeBGRAPicture(128, 72, 3);
      // The end row is exclusive, so 72 reaches the bottom of the picture. Naming 7 as the base
      // matches the frame just converted, which is what permits the partial conversion.
      next->Changes() = Platform::FrameChanges{8, 7, {{30, 72}}};
      PixelBufferRef second = scaler.Convert(next, 128, 72, format);
      ASSERT_TRUE(second);
      // While the caller holds the first output, writing into it would change a picture still in
      // use, so a different buffer is expected; once let go, the same one must come back.
      EXPECT_EQ(second.get() == firstAt, !held);
      ExpectExactConversion(*next, *second);
      EXPECT_EQ(second->Changes().since, 7u);
      EXPECT_EQ(second->Changes().rows, (std::vector<std::pair<int, int>>{{30, 72}}));
      // Not following the frame converted last: whole.
      PixelBufferRef other = Testing::MakeBGRAPicture(128, 72, 6);
      // The rows are counted from frame 9, but the scaler last saw 8. Converting only those rows
      // would keep stale ones from the earlier picture, as the exact comparison would show.
      other->Changes() = Platform::FrameChanges{10, 9, {{30, 72}}};
      PixelBufferRef third = scaler.Convert(other, 128, 72, format);
      ASSERT_TRUE(third);
      ExpectExactConversion(*other, *third);
    }
  }
  MacVideoScaler scaler;
  PixelBufferRef source = Testing::MakeBGRAPicture(128, 72);
  // Source rows 10 to 20 do not map cleanly onto output rows, because the scaling filter also
  // reads neighbouring rows. The result therefore makes no claim: base 0 and an empty list.
  source->Changes() = Platform::FrameChanges{8, 7, {{10, 20}}};
  PixelBufferRef smaller = scaler.Convert(source, 64, 36, FourCC("420v"));
  ASSERT_TRUE(smaller);
  EXPECT_EQ(smaller->Changes().since, 0u);
  EXPECT_TRUE(smaller->Changes().rows.empty());
}

}  // namespace
}  // namespace ZolmarenScreen::ShareScreen

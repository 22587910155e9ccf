/*
 * Converts bands of rows of a two-plane YCbCr picture into 32-bit pixels with integer arithmetic.
 * ConvertYCbCrToBGRABand checks the pair, trims the band, picks one of two coefficient sets by the
 * source's range and hands the rows to the AVX2 or the portable build. Both run the same inlined
 * chain, which settles the chroma width once per band, finds the plane rows and ends in Pixel. The
 * shared state is constants built on first use, so bands with different rows do not touch each
 * other's output.
 */
#include "platform/YCbCrToBGRA.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace ZolmarenScreen::Platform {
namespace {

// R = Y' + 1.5748 Cr', G = Y' - 0.1873 Cb' - 0.4681 Cr', B = Y' + 1.8556 Cb',
// with Y' and the chroma differences scaled to full range first; all in
// 16.16 fixed point, rounded once at the end.
struct Matrix {
  // The five multipliers are 16.16; yOffset alone is a plain sample value, subtracted before
  // scaling.
  int32_t yScale, yOffset, rCr, gCb, gCr, bCb;
};

Matrix MatrixFor(bool fullRange) {
  // Video luma spans 219 steps and chroma 224, so both are stretched to 255: 255 / 219 * 65536
  // rounds to 76309.
  const double luma = fullRange ? 1.0 : 255.0 / 219.0;
  const double chroma = fullRange ? 1.0 : 255.0 / 224.0;
  auto fixed = [](double v) { return int32_t(std::lround(v * 65536.0)); };
  return {fixed(luma),
          fullRange ? 0 : 16,
          fixed(2 * (1 - 0.2126) * chroma),
          fixed(2 * 0.0722 * (1 - 0.0722) / 0.7152 * chroma),
          fixed(2 * 0.2126 * (1 - 0.2126) / 0.7152 * chroma),
          fixed(2 * (1 - 0.0722) * chroma)};
}

[[gnu::always_inline]] inline uint32_t Pixel(int32_t y, int32_t cb, int32_t cr, const Matrix& m) {
  // 32768 is one half in 16.16, so the later shift rounds to nearest. Video white, 235, gives 219
  // * 76309 = 16711671; without the half it would shift down to 254, with it to 255.
  const int32_t base = (y - m.yOffset) * m.yScale + 32768;
  // Some YCbCr triples lie outside RGB; unclamped, they would spill into the neighbouring bytes of
  // the packed pixel.
  const int32_t r = std::clamp((base + m.rCr * cr) >> 16, 0, 255);
  const int32_t g = std::clamp((base - m.gCb * cb - m.gCr * cr) >> 16, 0, 255);
  const int32_t b = std::clamp((base + m.bCb * cb) >> 16, 0, 255);
  return uint32_t(b) | uint32_t(g) << 8 | uint32_t(r) << 16 | 0xFF000000u;
}

// One row; chroma pairs at full or half width. Written for the compiler's
// vectoriser: straight loops over independent pixels.
template <bool kHalfWidth>
[[gnu::always_inline]] inline void Row(const uint8_t* luma, const uint8_t* chroma, uint32_t* out, int width,
                                       const Matrix& m) {
  if constexpr (kHalfWidth) {
    const int pairs = width / 2;
    for (int i = 0; i < pairs; ++i) {
      const int32_t cb = int32_t(chroma[2 * i]) - 128;
      const int32_t cr = int32_t(chroma[2 * i + 1]) - 128;
      out[2 * i] = Pixel(luma[2 * i], cb, cr, m);
      out[2 * i + 1] = Pixel(luma[2 * i + 1], cb, cr, m);
    }
    // An odd last pixel has a chroma pair to itself: width 5 gives pairs = 2 and reads chroma[4]
    // and chroma[5], so the chroma row must hold (width + 1) / 2 pairs.
    if (width % 2 != 0) {
      out[width - 1] = Pixel(luma[width - 1], int32_t(chroma[2 * pairs]) - 128, int32_t(chroma[2 * pairs + 1]) - 128, m);
    }
  } else {
    for (int x = 0; x < width; ++x) {
      out[x] = Pixel(luma[x], int32_t(chroma[2 * x]) - 128, int32_t(chroma[2 * x + 1]) - 128, m);
    }
  }
}

template <bool kHalfWidth>
[[gnu::always_inline]] inline void Rows(const PixelBuffer& source, PixelBuffer& destination, int begin, int end,
                                        const Matrix& m) {
  // With the shift at 1, rows 6 and 7 both read chroma row 3; at 0 each row has its own.
  const int chromaRowShift = ChromaHeightDivisor(source.Format()) == 2 ? 1 : 0;
  for (int row = begin; row < end; ++row) {
    Row<kHalfWidth>(source.PlaneData(0) + size_t(row) * source.PlaneBytesPerRow(0),
                    source.PlaneData(1) + size_t(row >> chromaRowShift) * source.PlaneBytesPerRow(1),
                    reinterpret_cast<uint32_t*>(destination.PlaneData(0) + size_t(row) * destination.PlaneBytesPerRow(0)),
                    source.Width(), m);
  }
}

[[gnu::always_inline]] inline void AnyRows(const PixelBuffer& source, PixelBuffer& destination, int begin, int end,
                                            const Matrix& m) {
  if (ChromaWidthDivisor(source.Format()) == 2) {
    Rows<true>(source, destination, begin, end, m);
  } else {
    Rows<false>(source, destination, begin, end, m);
  }
}

// The same code compiled twice: for any x86-64 and for AVX2.
void PortableRows(const PixelBuffer& source, PixelBuffer& destination, int begin, int end, const Matrix& m) {
  AnyRows(source, destination, begin, end, m);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// Forced inlining puts the whole loop inside this function, where the compiler may use AVX2; call
// it only after HaveAvx2 says yes.
[[gnu::target("avx2")]] void Avx2Rows(const PixelBuffer& source, PixelBuffer& destination, int begin, int end,
                                      const Matrix& m) {
  AnyRows(source, destination, begin, end, m);
}

bool HaveAvx2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}
#endif

}  // namespace

bool ConvertsYCbCrToBGRA(const PixelBuffer& source, const PixelBuffer& destination) {
  return IsBiPlanarYCbCr(source.Format()) && destination.Format() == PixelFormat::BGRA &&
         source.Width() == destination.Width() && source.Height() == destination.Height() && source.Width() > 0 &&
         source.Height() > 0;
}

bool ConvertYCbCrToBGRABand(const PixelBuffer& source, PixelBuffer& destination, int begin, int end) {
  if (!ConvertsYCbCrToBGRA(source, destination)) return false;
  begin = std::clamp(begin, 0, destination.Height());
  // With begin as the lower bound, a reversed or out-of-picture band becomes an empty one, which
  // still returns true. At height 1080, rows 1000 to 1200 become 1000 to 1080.
  end = std::clamp(end, begin, destination.Height());
  static const Matrix video = MatrixFor(false), full = MatrixFor(true);
  const Matrix& m = IsFullRange(source.Format()) ? full : video;
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  if (HaveAvx2()) {
    Avx2Rows(source, destination, begin, end, m);
    return true;
  }
#endif
  PortableRows(source, destination, begin, end, m);
  return true;
}

}  // namespace ZolmarenScreen::Platform

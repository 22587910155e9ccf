// BGRA to bi-planar BT.709 YCbCr of the same size, in video or full range.
// See YCbCrConversion.h for the arithmetic; every path gives the same bytes.

#include "platform/YCbCrConversion.h"

#include <algorithm>
#include <cstring>
#include <vector>

#if defined(__x86_64__) && defined(__clang__)
#include <immintrin.h>
#elif defined(__x86_64__)
// GCC 12 reports the placeholder operands inside its own AVX-512 intrinsics
// as maybe uninitialised (fixed in GCC 13).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#endif

// The arithmetic must come out the same on every build: no fused
// multiply-add may change a rounding, except the explicit ones below.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

namespace ZolmarenScreen::Platform {

namespace {

// v / 255 correctly rounded. With fused multiply-add, 1/255 split into a
// float and the float of its remainder gives v / 255 in one multiplication
// and one fused multiply-add, rounded once: the same float as the division
// for every 8-bit value (the tests put every value of every channel through
// it), at a fraction of its cost.
constexpr float kInverseHigh = 1.0f / 255.0f;
constexpr float kInverseLow = float(1.0 / 255.0 - double(kInverseHigh));

template <bool kFma>
[[gnu::always_inline]] inline float Normalized(uint8_t value) {
  const float v = float(value);
  if constexpr (kFma) {
    return __builtin_fmaf(v, kInverseHigh, v * kInverseLow);
  } else {
    return v / 255.0f;
  }
}

// The scale of one range: Y' = yOffset + yScale x luma, C' = 128 + cScale x
// chroma. Video range is 16 + 219 and 128 + 224, full range 0 + 255 and
// 128 + 255.
struct RangeScale {
  float yOffset;
  float yScale;
  float cScale;
};

RangeScale ScaleFor(PixelFormat format) {
  return IsFullRange(format) ? RangeScale{0.0f, 255.0f, 255.0f} : RangeScale{16.0f, 219.0f, 224.0f};
}

// Luma and chroma of one block of SX x SY pixels, per the converter's
// formulas in single precision, as the graphics pipeline computes them
// (video range shown; full range scales as RangeScale says):
//   Y'  = 16 + 219 (0.2126 R + 0.7152 G + 0.0722 B)
//   Cb' = 128 + 224 (-0.1145721 R - 0.3854279 G + 0.5 B)
//   Cr' = 128 + 224 (0.5 R - 0.4541529 G - 0.0458471 B)
// with R, G, B in 0..1, chroma from the mean of the block, and the 8-bit
// value rounded half up. This order of operations defines the output; the
// vector code below repeats it exactly.
// A value rounded half up and held to a byte: full-range red's Cr and
// blue's Cb round to 256.
[[gnu::always_inline]] inline uint8_t RoundToByte(float v) { return uint8_t(std::clamp(int(v + 0.5f), 0, 255)); }

template <int SX, int SY, bool kFma>
[[gnu::always_inline]] inline void ConvertRow(const uint8_t* const* rows, uint8_t* const* luma, uint8_t* chroma,
                                              int chromaWidth, const RangeScale& k) {
  constexpr float inverseCount = 1.0f / float(SX * SY);
  for (int cx = 0; cx < chromaWidth; ++cx) {
    float sumR = 0, sumG = 0, sumB = 0;
    for (int dy = 0; dy < SY; ++dy) {
      for (int dx = 0; dx < SX; ++dx) {
        const uint8_t* p = rows[dy] + 4 * (cx * SX + dx);
        float b = Normalized<kFma>(p[0]);
        float g = Normalized<kFma>(p[1]);
        float r = Normalized<kFma>(p[2]);
        float y = k.yOffset + k.yScale * (0.2126f * r + 0.7152f * g + 0.0722f * b);
        luma[dy][cx * SX + dx] = RoundToByte(y);
        sumR += r * inverseCount;
        sumG += g * inverseCount;
        sumB += b * inverseCount;
      }
    }
    float cb = 128.0f + k.cScale * (-0.1145721f * sumR - 0.3854279f * sumG + 0.5f * sumB);
    float cr = 128.0f + k.cScale * (0.5f * sumR - 0.4541529f * sumG - 0.0458471f * sumB);
    chroma[2 * cx] = RoundToByte(cb);
    chroma[2 * cx + 1] = RoundToByte(cr);
  }
}

// Chroma rows [begin, end) of an image, each with the one or two luma rows
// it covers, through the row functions of one instruction set.
// An odd last row or column of a subsampled image makes a block of its own
// pixels repeated: the last chroma row of an odd height comes from its one
// luma row, the last chroma sample of an odd width from its one column.
template <typename Rows>
void ConvertBand(const PixelBuffer& source, PixelBuffer& destination, int begin, int end) {
  const int width = destination.Width();
  const int height = destination.Height();
  const int sx = ChromaWidthDivisor(destination.Format());
  const int sy = ChromaHeightDivisor(destination.Format());
  const RangeScale k = ScaleFor(destination.Format());
  std::vector<uint8_t> spareLuma;  // the luma of a row past the end
  for (int cy = begin; cy < end; ++cy) {
    const uint8_t* rows[2] = {};
    uint8_t* luma[2] = {};
    for (int dy = 0; dy < sy; ++dy) {
      const int y = cy * sy + dy;
      if (y < height) {
        rows[dy] = source.PlaneData(0) + size_t(y) * source.PlaneBytesPerRow(0);
        luma[dy] = destination.PlaneData(0) + size_t(y) * destination.PlaneBytesPerRow(0);
      } else {
        spareLuma.resize(size_t(width) + 64);
        rows[dy] = rows[0];
        luma[dy] = spareLuma.data();
      }
    }
    uint8_t* chroma = destination.PlaneData(1) + size_t(cy) * destination.PlaneBytesPerRow(1);
    if (sx == 1) {
      Rows::Full(rows, width, luma, chroma, k);
      continue;
    }
    if (sy == 1) {
      Rows::template HalfWidth<1>(rows, width, luma, chroma, k);
    } else {
      Rows::template HalfWidth<2>(rows, width, luma, chroma, k);
    }
    if (width % 2 != 0) {
      uint8_t pairs[2][8];
      uint8_t pairLuma[2][2];
      const uint8_t* pairRows[2] = {};
      uint8_t* pairLumaRows[2] = {};
      for (int dy = 0; dy < sy; ++dy) {
        std::memcpy(pairs[dy], rows[dy] + size_t(width - 1) * 4, 4);
        std::memcpy(pairs[dy] + 4, rows[dy] + size_t(width - 1) * 4, 4);
        pairRows[dy] = pairs[dy];
        pairLumaRows[dy] = pairLuma[dy];
      }
      uint8_t* last = chroma + size_t(width / 2) * 2;
      if (sy == 1) {
        Rows::template HalfWidth<1>(pairRows, 2, pairLumaRows, last, k);
      } else {
        Rows::template HalfWidth<2>(pairRows, 2, pairLumaRows, last, k);
      }
      for (int dy = 0; dy < sy; ++dy) luma[dy][width - 1] = pairLuma[dy][0];
    }
  }
}

struct PortableRows {
  static void Full(const uint8_t* const* rows, int width, uint8_t* const* luma, uint8_t* chroma,
                   const RangeScale& k) {
    ConvertRow<1, 1, false>(rows, luma, chroma, width, k);
  }
  template <int SY>
  static void HalfWidth(const uint8_t* const* rows, int width, uint8_t* const* luma, uint8_t* chroma,
                        const RangeScale& k) {
    ConvertRow<2, SY, false>(rows, luma, chroma, width / 2, k);
  }
};

// The rest of a row after the vector steps, with the scalar formulas.
template <int SX, int SY>
[[gnu::always_inline]] inline void ConvertRemainder(const uint8_t* const* rows, int x, int width,
                                                    uint8_t* const* luma, uint8_t* chroma, const RangeScale& k) {
  if (x >= width) return;
  const uint8_t* restRows[SY];
  uint8_t* restLuma[SY];
  for (int dy = 0; dy < SY; ++dy) {
    restRows[dy] = rows[dy] + 4 * x;
    restLuma[dy] = luma[dy] + x;
  }
  ConvertRow<SX, SY, true>(restRows, restLuma, chroma + 2 * (x / SX), (width - x) / SX, k);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ZM_HAVE_X86_PATHS 1

// The vector code does the scalar formulas' operations in the same order,
// lane by lane, so it computes the same floats. For subsampled chroma the
// even and the odd pixels of a step go to separate vectors: every block mean
// is then a plain lane-wise addition.
#define ZM_AVX2_TARGET "avx2,fma"
#define ZM_AVX2_INLINE [[gnu::target(ZM_AVX2_TARGET), gnu::always_inline]] inline

// Byte shuffles that move G or R of each BGRA pixel to the low byte of its
// 32-bit lane and clear the rest (indexes count within each 128 bits).
alignas(16) constexpr int8_t kGreenToLowByte[16] = {1, -1, -1, -1, 5, -1, -1, -1, 9, -1, -1, -1, 13, -1, -1, -1};
alignas(16) constexpr int8_t kRedToLowByte[16] = {2, -1, -1, -1, 6, -1, -1, -1, 10, -1, -1, -1, 14, -1, -1, -1};
inline __m128i Load128(const int8_t* p) { return _mm_load_si128(reinterpret_cast<const __m128i*>(p)); }

struct Rgb256 {
  __m256 r, g, b;
};

ZM_AVX2_INLINE Rgb256 NormalizeAvx2(__m256i pixels) {
  const __m256i mask = _mm256_set1_epi32(0xFF);
  const __m256i green = _mm256_broadcastsi128_si256(Load128(kGreenToLowByte));
  const __m256i red = _mm256_broadcastsi128_si256(Load128(kRedToLowByte));
  const __m256 high = _mm256_set1_ps(kInverseHigh), low = _mm256_set1_ps(kInverseLow);
  const __m256 bv = _mm256_cvtepi32_ps(_mm256_and_si256(pixels, mask));
  const __m256 gv = _mm256_cvtepi32_ps(_mm256_shuffle_epi8(pixels, green));
  const __m256 rv = _mm256_cvtepi32_ps(_mm256_shuffle_epi8(pixels, red));
  return {_mm256_fmadd_ps(rv, high, _mm256_mul_ps(rv, low)), _mm256_fmadd_ps(gv, high, _mm256_mul_ps(gv, low)),
          _mm256_fmadd_ps(bv, high, _mm256_mul_ps(bv, low))};
}

// Y' per lane, as an integer 16..235 in each 32-bit lane.
ZM_AVX2_INLINE __m256i LumaAvx2(const Rgb256& c, const RangeScale& k) {
  __m256 t = _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(0.2126f), c.r), _mm256_mul_ps(_mm256_set1_ps(0.7152f), c.g));
  t = _mm256_add_ps(t, _mm256_mul_ps(_mm256_set1_ps(0.0722f), c.b));
  const __m256 y = _mm256_add_ps(_mm256_set1_ps(k.yOffset), _mm256_mul_ps(_mm256_set1_ps(k.yScale), t));
  return _mm256_cvttps_epi32(_mm256_add_ps(y, _mm256_set1_ps(0.5f)));
}

// Cb' and Cr' per lane from the sums of a block of kCount pixels, added in
// the scalar order. The scalar code scales every term by 1 / kCount before
// adding; a power-of-two scale is exact and commutes with rounding, so it is
// folded into the coefficients here (c x (s / n) and (c / n) x s are the same
// real number, hence the same float).
template <int kCount>
ZM_AVX2_INLINE void ChromaAvx2(__m256 sumR, __m256 sumG, __m256 sumB, __m256i& cbOut, __m256i& crOut,
                               const RangeScale& k) {
  constexpr float w = 1.0f / float(kCount);
  const __m256 scale = _mm256_set1_ps(k.cScale), offset = _mm256_set1_ps(128.0f), half = _mm256_set1_ps(0.5f);
  __m256 cb = _mm256_sub_ps(_mm256_mul_ps(_mm256_set1_ps(-0.1145721f * w), sumR),
                            _mm256_mul_ps(_mm256_set1_ps(0.3854279f * w), sumG));
  cb = _mm256_add_ps(cb, _mm256_mul_ps(_mm256_set1_ps(0.5f * w), sumB));
  cb = _mm256_add_ps(offset, _mm256_mul_ps(scale, cb));
  __m256 cr = _mm256_sub_ps(_mm256_mul_ps(_mm256_set1_ps(0.5f * w), sumR),
                            _mm256_mul_ps(_mm256_set1_ps(0.4541529f * w), sumG));
  cr = _mm256_sub_ps(cr, _mm256_mul_ps(_mm256_set1_ps(0.0458471f * w), sumB));
  cr = _mm256_add_ps(offset, _mm256_mul_ps(scale, cr));
  cbOut = _mm256_cvttps_epi32(_mm256_add_ps(cb, half));
  crOut = _mm256_cvttps_epi32(_mm256_add_ps(cr, half));
}

// a0 b0 a1 b1 ... a7 b7 from the low bytes of two vectors of 32-bit lanes.
ZM_AVX2_INLINE void StoreAlternate(uint8_t* p, __m256i a, __m256i b) {
  const __m128i order = _mm_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
  const __m256i words = _mm256_packus_epi32(a, b);  // per half: a0..3 b0..3
  const __m256i bytes = _mm256_shuffle_epi8(_mm256_packus_epi16(words, words), _mm256_set_m128i(order, order));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(_mm256_permute4x64_epi64(bytes, 0x08)));
}

// a0 .. a7 b0 .. b7.
ZM_AVX2_INLINE void StoreSequential(uint8_t* p, __m256i a, __m256i b) {
  const __m256i words = _mm256_permute4x64_epi64(_mm256_packus_epi32(a, b), 0xD8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p),
                   _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1)));
}

ZM_AVX2_INLINE __m256i Load256(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

struct Avx2Rows {
  [[gnu::target(ZM_AVX2_TARGET)]] static void Full(const uint8_t* const* rows, int width, uint8_t* const* luma,
                                                   uint8_t* chroma, const RangeScale& k) {
    const uint8_t* bgra = rows[0];
    int x = 0;
    for (; x + 16 <= width; x += 16) {
      const Rgb256 a = NormalizeAvx2(Load256(bgra + 4 * x));
      const Rgb256 b = NormalizeAvx2(Load256(bgra + 4 * x + 32));
      StoreSequential(luma[0] + x, LumaAvx2(a, k), LumaAvx2(b, k));
      __m256i cb, cr;
      ChromaAvx2<1>(a.r, a.g, a.b, cb, cr, k);
      StoreAlternate(chroma + 2 * x, cb, cr);
      ChromaAvx2<1>(b.r, b.g, b.b, cb, cr, k);
      StoreAlternate(chroma + 2 * x + 16, cb, cr);
    }
    ConvertRemainder<1, 1>(rows, x, width, luma, chroma, k);
  }

  // 4:2:2 (one row) and 4:2:0 (a pair of rows).
  template <int SY>
  [[gnu::target(ZM_AVX2_TARGET)]] static void HalfWidth(const uint8_t* const* rows, int width, uint8_t* const* luma,
                                                        uint8_t* chroma, const RangeScale& k) {
    int x = 0;
    for (; x + 16 <= width; x += 16) {
      __m256 sumR = _mm256_setzero_ps(), sumG = _mm256_setzero_ps(), sumB = _mm256_setzero_ps();
      for (int dy = 0; dy < SY; ++dy) {
        const __m256 p0 = _mm256_castsi256_ps(Load256(rows[dy] + 4 * x));
        const __m256 p1 = _mm256_castsi256_ps(Load256(rows[dy] + 4 * x + 32));
        // Pixels 0 2 8 10 | 4 6 12 14 (and the odd ones), then put in order.
        const Rgb256 left = NormalizeAvx2(
            _mm256_permute4x64_epi64(_mm256_castps_si256(_mm256_shuffle_ps(p0, p1, 0x88)), 0xD8));
        const Rgb256 right = NormalizeAvx2(
            _mm256_permute4x64_epi64(_mm256_castps_si256(_mm256_shuffle_ps(p0, p1, 0xDD)), 0xD8));
        StoreAlternate(luma[dy] + x, LumaAvx2(left, k), LumaAvx2(right, k));
        if (dy == 0) {
          // 0 + a is a: the first pair needs no addition to zero.
          sumR = _mm256_add_ps(left.r, right.r);
          sumG = _mm256_add_ps(left.g, right.g);
          sumB = _mm256_add_ps(left.b, right.b);
        } else {
          sumR = _mm256_add_ps(_mm256_add_ps(sumR, left.r), right.r);
          sumG = _mm256_add_ps(_mm256_add_ps(sumG, left.g), right.g);
          sumB = _mm256_add_ps(_mm256_add_ps(sumB, left.b), right.b);
        }
      }
      __m256i cb, cr;
      ChromaAvx2<2 * SY>(sumR, sumG, sumB, cb, cr, k);
      StoreAlternate(chroma + x, cb, cr);
    }
    ConvertRemainder<2, SY>(rows, x, width, luma, chroma, k);
  }
};

// AVX-512: the same, sixteen pixels a vector and 32 a step.
#define ZM_AVX512_TARGET "avx512f,avx512bw,avx512vbmi,fma"
#define ZM_AVX512_INLINE [[gnu::target(ZM_AVX512_TARGET), gnu::always_inline]] inline

struct Rgb512 {
  __m512 r, g, b;
};

ZM_AVX512_INLINE Rgb512 NormalizeAvx512(__m512i pixels) {
  const __m512i mask = _mm512_set1_epi32(0xFF);
  const __m512i green = _mm512_broadcast_i32x4(Load128(kGreenToLowByte));
  const __m512i red = _mm512_broadcast_i32x4(Load128(kRedToLowByte));
  const __m512 high = _mm512_set1_ps(kInverseHigh), low = _mm512_set1_ps(kInverseLow);
  const __m512 bv = _mm512_cvtepi32_ps(_mm512_and_si512(pixels, mask));
  const __m512 gv = _mm512_cvtepi32_ps(_mm512_shuffle_epi8(pixels, green));
  const __m512 rv = _mm512_cvtepi32_ps(_mm512_shuffle_epi8(pixels, red));
  return {_mm512_fmadd_ps(rv, high, _mm512_mul_ps(rv, low)), _mm512_fmadd_ps(gv, high, _mm512_mul_ps(gv, low)),
          _mm512_fmadd_ps(bv, high, _mm512_mul_ps(bv, low))};
}

// The low byte of each lane is taken as it stands (no saturating pack), so
// values are held to 0..255 first: full-range red's Cr rounds to 256.
ZM_AVX512_INLINE __m512i ClampToByteAvx512(__m512i v) {
  return _mm512_min_epi32(_mm512_max_epi32(v, _mm512_setzero_si512()), _mm512_set1_epi32(255));
}

ZM_AVX512_INLINE __m512i LumaAvx512(const Rgb512& c, const RangeScale& k) {
  __m512 t = _mm512_add_ps(_mm512_mul_ps(_mm512_set1_ps(0.2126f), c.r), _mm512_mul_ps(_mm512_set1_ps(0.7152f), c.g));
  t = _mm512_add_ps(t, _mm512_mul_ps(_mm512_set1_ps(0.0722f), c.b));
  const __m512 y = _mm512_add_ps(_mm512_set1_ps(k.yOffset), _mm512_mul_ps(_mm512_set1_ps(k.yScale), t));
  return ClampToByteAvx512(_mm512_cvttps_epi32(_mm512_add_ps(y, _mm512_set1_ps(0.5f))));
}

template <int kCount>
ZM_AVX512_INLINE void ChromaAvx512(__m512 sumR, __m512 sumG, __m512 sumB, __m512i& cbOut, __m512i& crOut,
                                 const RangeScale& k) {
  constexpr float w = 1.0f / float(kCount);
  const __m512 scale = _mm512_set1_ps(k.cScale), offset = _mm512_set1_ps(128.0f), half = _mm512_set1_ps(0.5f);
  __m512 cb = _mm512_sub_ps(_mm512_mul_ps(_mm512_set1_ps(-0.1145721f * w), sumR),
                            _mm512_mul_ps(_mm512_set1_ps(0.3854279f * w), sumG));
  cb = _mm512_add_ps(cb, _mm512_mul_ps(_mm512_set1_ps(0.5f * w), sumB));
  cb = _mm512_add_ps(offset, _mm512_mul_ps(scale, cb));
  __m512 cr = _mm512_sub_ps(_mm512_mul_ps(_mm512_set1_ps(0.5f * w), sumR),
                            _mm512_mul_ps(_mm512_set1_ps(0.4541529f * w), sumG));
  cr = _mm512_sub_ps(cr, _mm512_mul_ps(_mm512_set1_ps(0.0458471f * w), sumB));
  cr = _mm512_add_ps(offset, _mm512_mul_ps(scale, cr));
  cbOut = ClampToByteAvx512(_mm512_cvttps_epi32(_mm512_add_ps(cb, half)));
  crOut = ClampToByteAvx512(_mm512_cvttps_epi32(_mm512_add_ps(cr, half)));
}

// Byte indexes for vpermt2b over two vectors of 32-bit lanes (the second
// vector's bytes are 64..127): the low byte of every lane.
struct ByteOrder512 {
  alignas(64) uint8_t alternate[64];   // a0 b0 a1 b1 ... a15 b15
  alignas(64) uint8_t sequential[64];  // a0 .. a15 b0 .. b15
  alignas(64) int32_t even[16];        // 32-bit lanes 0, 2, ..., 30 of a:b
  alignas(64) int32_t odd[16];         // 1, 3, ..., 31
  constexpr ByteOrder512() : alternate(), sequential(), even(), odd() {
    for (int i = 0; i < 32; ++i) {
      alternate[i] = alternate[i + 32] = uint8_t(i % 2 ? 64 + 4 * (i / 2) : 4 * (i / 2));
      sequential[i] = sequential[i + 32] = uint8_t(i < 16 ? 4 * i : 64 + 4 * (i - 16));
    }
    for (int i = 0; i < 16; ++i) {
      even[i] = 2 * i;
      odd[i] = 2 * i + 1;
    }
  }
};
constexpr ByteOrder512 kByteOrder512;

ZM_AVX512_INLINE __m512i Load512(const void* p) { return _mm512_loadu_si512(p); }
ZM_AVX512_INLINE void StoreLow256(uint8_t* p, __m512i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm512_castsi512_si256(v));
}

struct Avx512Rows {
  [[gnu::target(ZM_AVX512_TARGET)]] static void Full(const uint8_t* const* rows, int width, uint8_t* const* luma,
                                                     uint8_t* chroma, const RangeScale& k) {
    const __m512i sequential = Load512(kByteOrder512.sequential);
    const __m512i alternate = Load512(kByteOrder512.alternate);
    const uint8_t* bgra = rows[0];
    int x = 0;
    for (; x + 32 <= width; x += 32) {
      const Rgb512 a = NormalizeAvx512(Load512(bgra + 4 * x));
      const Rgb512 b = NormalizeAvx512(Load512(bgra + 4 * x + 64));
      StoreLow256(luma[0] + x, _mm512_permutex2var_epi8(LumaAvx512(a, k), sequential, LumaAvx512(b, k)));
      __m512i cb, cr;
      ChromaAvx512<1>(a.r, a.g, a.b, cb, cr, k);
      StoreLow256(chroma + 2 * x, _mm512_permutex2var_epi8(cb, alternate, cr));
      ChromaAvx512<1>(b.r, b.g, b.b, cb, cr, k);
      StoreLow256(chroma + 2 * x + 32, _mm512_permutex2var_epi8(cb, alternate, cr));
    }
    ConvertRemainder<1, 1>(rows, x, width, luma, chroma, k);
  }

  // 4:2:2 (one row) and 4:2:0 (a pair of rows).
  template <int SY>
  [[gnu::target(ZM_AVX512_TARGET)]] static void HalfWidth(const uint8_t* const* rows, int width, uint8_t* const* luma,
                                                          uint8_t* chroma, const RangeScale& k) {
    const __m512i alternate = Load512(kByteOrder512.alternate);
    const __m512i even = Load512(kByteOrder512.even), odd = Load512(kByteOrder512.odd);
    int x = 0;
    for (; x + 32 <= width; x += 32) {
      __m512 sumR = _mm512_setzero_ps(), sumG = _mm512_setzero_ps(), sumB = _mm512_setzero_ps();
      for (int dy = 0; dy < SY; ++dy) {
        const __m512i p0 = Load512(rows[dy] + 4 * x), p1 = Load512(rows[dy] + 4 * x + 64);
        const Rgb512 left = NormalizeAvx512(_mm512_permutex2var_epi32(p0, even, p1));
        const Rgb512 right = NormalizeAvx512(_mm512_permutex2var_epi32(p0, odd, p1));
        StoreLow256(luma[dy] + x, _mm512_permutex2var_epi8(LumaAvx512(left, k), alternate, LumaAvx512(right, k)));
        if (dy == 0) {
          sumR = _mm512_add_ps(left.r, right.r);
          sumG = _mm512_add_ps(left.g, right.g);
          sumB = _mm512_add_ps(left.b, right.b);
        } else {
          sumR = _mm512_add_ps(_mm512_add_ps(sumR, left.r), right.r);
          sumG = _mm512_add_ps(_mm512_add_ps(sumG, left.g), right.g);
          sumB = _mm512_add_ps(_mm512_add_ps(sumB, left.b), right.b);
        }
      }
      __m512i cb, cr;
      ChromaAvx512<2 * SY>(sumR, sumG, sumB, cb, cr, k);
      StoreLow256(chroma + x, _mm512_permutex2var_epi8(cb, alternate, cr));
    }
    ConvertRemainder<2, SY>(rows, x, width, luma, chroma, k);
  }
};

bool HaveAvx2() {
  static const bool have = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return have;
}

bool HaveAvx512() {
  static const bool have = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                           __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("fma");
  return have;
}
#endif

using BandFunction = void (*)(const PixelBuffer&, PixelBuffer&, int, int);

// The band function of a path, or null when this machine cannot run it.
BandFunction BandFunctionOf(ConversionPath path) {
  switch (path) {
#ifdef ZM_HAVE_X86_PATHS
    case ConversionPath::Avx512: return HaveAvx512() ? &ConvertBand<Avx512Rows> : nullptr;
    case ConversionPath::Avx2: return HaveAvx2() ? &ConvertBand<Avx2Rows> : nullptr;
#else
    case ConversionPath::Avx512:
    case ConversionPath::Avx2: return nullptr;
#endif
    case ConversionPath::Portable: return &ConvertBand<PortableRows>;
  }
  return nullptr;
}

BandFunction FastestBandFunction() {
  static const BandFunction fastest = [] {
    for (ConversionPath path : {ConversionPath::Avx512, ConversionPath::Avx2}) {
      if (BandFunction band = BandFunctionOf(path)) return band;
    }
    return BandFunctionOf(ConversionPath::Portable);
  }();
  return fastest;
}

}  // namespace

bool ConvertBGRAToYCbCr(ConversionPath path, const PixelBuffer& source, PixelBuffer& destination) {
  BandFunction band = BandFunctionOf(path);
  if (!band) return false;
  band(source, destination, 0, destination.PlaneHeight(1));
  return true;
}

void ConvertBGRAToYCbCr(const PixelBuffer& source, PixelBuffer& destination) {
  FastestBandFunction()(source, destination, 0, destination.PlaneHeight(1));
}

void ConvertBGRAToYCbCrBand(const PixelBuffer& source, PixelBuffer& destination, int begin, int end) {
  FastestBandFunction()(source, destination, begin, end);
}

}  // namespace ZolmarenScreen::Platform

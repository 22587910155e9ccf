#include "sharescreen/mac/MacVideoScaler.h"

#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "log/ZolmarenLog.h"
#include "platform/VideoScale.h"

// The arithmetic must come out the same on every build: no fused
// multiply-add may change a rounding, except the explicit ones below.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

namespace ZolmarenScreen::ShareScreen {

using Platform::FourCC;
using Platform::PixelBuffer;
using Platform::PixelBufferRef;
using Platform::PixelFormat;

namespace Detail {

namespace {

// Luma and chroma of one block of SX x SY pixels, per the converter's
// formulas in single precision, as the graphics pipeline computes them:
//   Y'  = 16 + 219 (0.2126 R + 0.7152 G + 0.0722 B)
//   Cb' = 128 + 224 (-0.1145721 R - 0.3854279 G + 0.5 B)
//   Cr' = 128 + 224 (0.5 R - 0.4541529 G - 0.0458471 B)
// with R, G, B in 0..1 and the 8-bit value rounded half up.
// R / 255 correctly rounded. With fused multiply-add a multiplication by
// the reciprocal plus one correction step gives the same float as the
// division for every 8-bit value (checked for all 256 in the tests), at a
// fraction of its cost.
template <bool kFma>
[[gnu::always_inline]] inline float Normalized(uint8_t value) {
  const float v = float(value);
  if constexpr (kFma) {
    constexpr float inverse = 1.0f / 255.0f;
    const float q = v * inverse;
    return __builtin_fmaf(__builtin_fmaf(-q, 255.0f, v), inverse, q);
  } else {
    return v / 255.0f;
  }
}

template <int SX, int SY, bool kFma>
[[gnu::always_inline]] inline void ConvertRow(const uint8_t* const* rows, uint8_t* const* luma, uint8_t* chroma,
                                              int chromaWidth) {
  constexpr float inverseCount = 1.0f / float(SX * SY);
  for (int cx = 0; cx < chromaWidth; ++cx) {
    float sumR = 0, sumG = 0, sumB = 0;
    for (int dy = 0; dy < SY; ++dy) {
      for (int dx = 0; dx < SX; ++dx) {
        const uint8_t* p = rows[dy] + 4 * (cx * SX + dx);
        float b = Normalized<kFma>(p[0]);
        float g = Normalized<kFma>(p[1]);
        float r = Normalized<kFma>(p[2]);
        float y = 16.0f + 219.0f * (0.2126f * r + 0.7152f * g + 0.0722f * b);
        luma[dy][cx * SX + dx] = uint8_t(int(y + 0.5f));
        sumR += r * inverseCount;
        sumG += g * inverseCount;
        sumB += b * inverseCount;
      }
    }
    float cb = 128.0f + 224.0f * (-0.1145721f * sumR - 0.3854279f * sumG + 0.5f * sumB);
    float cr = 128.0f + 224.0f * (0.5f * sumR - 0.4541529f * sumG - 0.0458471f * sumB);
    chroma[2 * cx] = uint8_t(int(cb + 0.5f));
    chroma[2 * cx + 1] = uint8_t(int(cr + 0.5f));
  }
}

template <int SX, int SY, bool kFma>
[[gnu::always_inline]] inline void ConvertImage(const PixelBuffer& source, PixelBuffer& destination) {
  int chromaWidth = destination.PlaneWidth(1);
  for (int cy = 0; cy < destination.PlaneHeight(1); ++cy) {
    const uint8_t* rows[SY];
    uint8_t* luma[SY];
    for (int dy = 0; dy < SY; ++dy) {
      rows[dy] = source.PlaneData(0) + size_t(cy * SY + dy) * source.PlaneBytesPerRow(0);
      luma[dy] = destination.PlaneData(0) + size_t(cy * SY + dy) * destination.PlaneBytesPerRow(0);
    }
    ConvertRow<SX, SY, kFma>(rows, luma, destination.PlaneData(1) + size_t(cy) * destination.PlaneBytesPerRow(1),
                       chromaWidth);
  }
}

void Convert420(const PixelBuffer& s, PixelBuffer& d) { ConvertImage<2, 2, false>(s, d); }
void Convert422(const PixelBuffer& s, PixelBuffer& d) { ConvertImage<2, 1, false>(s, d); }
void Convert444(const PixelBuffer& s, PixelBuffer& d) { ConvertImage<1, 1, false>(s, d); }

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ZM_HAVE_AVX2_PATH 1

// The same arithmetic eight pixels at a time: one pass per row turns BGRA
// into luma and into normalised R, G, B rows, a second pass averages those
// into chroma. Every operation is the scalar one, in the same order.
[[gnu::target("avx2,fma")]] void NormalizeRowAvx2(const uint8_t* bgra, int width, float* red, float* green, float* blue,
                                                  uint8_t* luma) {
  const __m256 inverse = _mm256_set1_ps(1.0f / 255.0f);
  const __m256 full = _mm256_set1_ps(255.0f);
  const __m256 kr = _mm256_set1_ps(0.2126f), kg = _mm256_set1_ps(0.7152f), kb = _mm256_set1_ps(0.0722f);
  const __m256 scale = _mm256_set1_ps(219.0f), offset = _mm256_set1_ps(16.0f), half = _mm256_set1_ps(0.5f);
  const __m256i mask = _mm256_set1_epi32(0xFF);
  int x = 0;
  for (; x + 8 <= width; x += 8) {
    const __m256i pixels = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bgra + 4 * x));
    const __m256 bv = _mm256_cvtepi32_ps(_mm256_and_si256(pixels, mask));
    const __m256 gv = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(pixels, 8), mask));
    const __m256 rv = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(pixels, 16), mask));
    const __m256 bq = _mm256_mul_ps(bv, inverse), gq = _mm256_mul_ps(gv, inverse), rq = _mm256_mul_ps(rv, inverse);
    const __m256 b = _mm256_fmadd_ps(_mm256_fnmadd_ps(bq, full, bv), inverse, bq);
    const __m256 g = _mm256_fmadd_ps(_mm256_fnmadd_ps(gq, full, gv), inverse, gq);
    const __m256 r = _mm256_fmadd_ps(_mm256_fnmadd_ps(rq, full, rv), inverse, rq);
    _mm256_storeu_ps(red + x, r);
    _mm256_storeu_ps(green + x, g);
    _mm256_storeu_ps(blue + x, b);
    __m256 t = _mm256_add_ps(_mm256_mul_ps(kr, r), _mm256_mul_ps(kg, g));
    t = _mm256_add_ps(t, _mm256_mul_ps(kb, b));
    const __m256 y = _mm256_add_ps(offset, _mm256_mul_ps(scale, t));
    const __m256i yi = _mm256_cvttps_epi32(_mm256_add_ps(y, half));
    const __m128i words = _mm_packus_epi32(_mm256_castsi256_si128(yi), _mm256_extracti128_si256(yi, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(luma + x), _mm_packus_epi16(words, words));
  }
  for (; x < width; ++x) {
    const uint8_t* p = bgra + 4 * x;
    const float b = Normalized<true>(p[0]), g = Normalized<true>(p[1]), r = Normalized<true>(p[2]);
    red[x] = r;
    green[x] = g;
    blue[x] = b;
    const float y = 16.0f + 219.0f * (0.2126f * r + 0.7152f * g + 0.0722f * b);
    luma[x] = uint8_t(int(y + 0.5f));
  }
}

// Rows whose chroma comes from one row (4:4:4 and 4:2:2): luma and chroma in
// one pass. At 4:4:4 the block mean is the pixel itself (0 + x * 1 is x); at
// 4:2:2 it is x0 / 2 + x1 / 2, the order being immaterial for two terms.
template <int SX>
[[gnu::target("avx2,fma")]] void ConvertSingleRowAvx2(const uint8_t* bgra, int width, uint8_t* luma, uint8_t* chroma) {
  const __m256 inverse = _mm256_set1_ps(1.0f / 255.0f);
  const __m256 full = _mm256_set1_ps(255.0f);
  const __m256 kr = _mm256_set1_ps(0.2126f), kg = _mm256_set1_ps(0.7152f), kb = _mm256_set1_ps(0.0722f);
  const __m256 scale = _mm256_set1_ps(219.0f), offset = _mm256_set1_ps(16.0f), half = _mm256_set1_ps(0.5f);
  const __m256 cbR = _mm256_set1_ps(-0.1145721f), cbG = _mm256_set1_ps(0.3854279f), cbB = _mm256_set1_ps(0.5f);
  const __m256 crR = _mm256_set1_ps(0.5f), crG = _mm256_set1_ps(0.4541529f), crB = _mm256_set1_ps(0.0458471f);
  const __m256 chromaScale = _mm256_set1_ps(224.0f), chromaOffset = _mm256_set1_ps(128.0f);
  const __m256 weight = _mm256_set1_ps(1.0f / float(SX));
  const __m256i mask = _mm256_set1_epi32(0xFF);
  // Per 128-bit lane: Cb0 Cr0 Cb1 Cr1 ... out of Cb0..3 Cr0..3.
  const __m128i interleave = _mm_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
  const __m256i interleave2 = _mm256_set_m128i(interleave, interleave);
  int x = 0;
  for (; x + 8 <= width; x += 8) {
    const __m256i pixels = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bgra + 4 * x));
    const __m256 bv = _mm256_cvtepi32_ps(_mm256_and_si256(pixels, mask));
    const __m256 gv = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(pixels, 8), mask));
    const __m256 rv = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(pixels, 16), mask));
    const __m256 bq = _mm256_mul_ps(bv, inverse), gq = _mm256_mul_ps(gv, inverse), rq = _mm256_mul_ps(rv, inverse);
    const __m256 b = _mm256_fmadd_ps(_mm256_fnmadd_ps(bq, full, bv), inverse, bq);
    const __m256 g = _mm256_fmadd_ps(_mm256_fnmadd_ps(gq, full, gv), inverse, gq);
    const __m256 r = _mm256_fmadd_ps(_mm256_fnmadd_ps(rq, full, rv), inverse, rq);
    __m256 t = _mm256_add_ps(_mm256_mul_ps(kr, r), _mm256_mul_ps(kg, g));
    t = _mm256_add_ps(t, _mm256_mul_ps(kb, b));
    const __m256i yi = _mm256_cvttps_epi32(_mm256_add_ps(_mm256_add_ps(offset, _mm256_mul_ps(scale, t)), half));
    const __m128i words = _mm_packus_epi32(_mm256_castsi256_si128(yi), _mm256_extracti128_si256(yi, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(luma + x), _mm_packus_epi16(words, words));

    __m256 mr = r, mg = g, mb = b;
    if constexpr (SX == 2) {
      // Pairs within each 128-bit lane: lanes 0, 1 (and 4, 5) hold the means.
      const __m256 hr = _mm256_mul_ps(r, weight), hg = _mm256_mul_ps(g, weight), hb = _mm256_mul_ps(b, weight);
      mr = _mm256_hadd_ps(hr, hr);
      mg = _mm256_hadd_ps(hg, hg);
      mb = _mm256_hadd_ps(hb, hb);
    }
    __m256 cb = _mm256_sub_ps(_mm256_mul_ps(cbR, mr), _mm256_mul_ps(cbG, mg));
    cb = _mm256_add_ps(cb, _mm256_mul_ps(cbB, mb));
    cb = _mm256_add_ps(chromaOffset, _mm256_mul_ps(chromaScale, cb));
    __m256 cr = _mm256_sub_ps(_mm256_mul_ps(crR, mr), _mm256_mul_ps(crG, mg));
    cr = _mm256_sub_ps(cr, _mm256_mul_ps(crB, mb));
    cr = _mm256_add_ps(chromaOffset, _mm256_mul_ps(chromaScale, cr));
    const __m256i cbi = _mm256_cvttps_epi32(_mm256_add_ps(cb, half));
    const __m256i cri = _mm256_cvttps_epi32(_mm256_add_ps(cr, half));
    // Per lane: Cb0..3 Cr0..3 as words, then bytes, then interleaved.
    const __m256i packed = _mm256_packus_epi32(cbi, cri);
    const __m256i bytes = _mm256_shuffle_epi8(_mm256_packus_epi16(packed, packed), interleave2);
    if constexpr (SX == 1) {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(chroma + 2 * x), _mm256_castsi256_si128(bytes));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(chroma + 2 * x + 8), _mm256_extracti128_si256(bytes, 1));
    } else {
      // Lanes 0, 1 of each half: four bytes per half.
      const int low = _mm_cvtsi128_si32(_mm256_castsi256_si128(bytes));
      const int high = _mm_cvtsi128_si32(_mm256_extracti128_si256(bytes, 1));
      std::memcpy(chroma + x, &low, 4);
      std::memcpy(chroma + x + 4, &high, 4);
    }
  }
  if (x < width) {
    const uint8_t* rows[1] = {bgra + 4 * x};
    uint8_t* lumaRows[1] = {luma + x};
    ConvertRow<SX, 1, true>(rows, lumaRows, chroma + 2 * (x / SX), (width - x) / SX);
  }
}

template <int SX, int SY>
[[gnu::always_inline]] inline void ChromaFromRows(const float* const* red, const float* const* green,
                                                  const float* const* blue, uint8_t* chroma, int chromaWidth) {
  constexpr float inverseCount = 1.0f / float(SX * SY);
  for (int cx = 0; cx < chromaWidth; ++cx) {
    float sumR = 0, sumG = 0, sumB = 0;
    for (int dy = 0; dy < SY; ++dy) {
      for (int dx = 0; dx < SX; ++dx) {
        sumR += red[dy][cx * SX + dx] * inverseCount;
        sumG += green[dy][cx * SX + dx] * inverseCount;
        sumB += blue[dy][cx * SX + dx] * inverseCount;
      }
    }
    const float cb = 128.0f + 224.0f * (-0.1145721f * sumR - 0.3854279f * sumG + 0.5f * sumB);
    const float cr = 128.0f + 224.0f * (0.5f * sumR - 0.4541529f * sumG - 0.0458471f * sumB);
    chroma[2 * cx] = uint8_t(int(cb + 0.5f));
    chroma[2 * cx + 1] = uint8_t(int(cr + 0.5f));
  }
}

template <int SX, int SY>
[[gnu::always_inline]] inline void ConvertImageAvx2(const PixelBuffer& source, PixelBuffer& destination) {
  const int width = destination.Width();
  thread_local std::vector<float> rows;
  rows.resize(size_t(width) * 3 * SY);
  const float* red[SY];
  const float* green[SY];
  const float* blue[SY];
  for (int dy = 0; dy < SY; ++dy) {
    red[dy] = rows.data() + size_t(width) * size_t(3 * dy);
    green[dy] = red[dy] + width;
    blue[dy] = green[dy] + width;
  }
  for (int cy = 0; cy < destination.PlaneHeight(1); ++cy) {
    for (int dy = 0; dy < SY; ++dy) {
      const size_t y = size_t(cy * SY + dy);
      NormalizeRowAvx2(source.PlaneData(0) + y * source.PlaneBytesPerRow(0), width, const_cast<float*>(red[dy]),
                       const_cast<float*>(green[dy]), const_cast<float*>(blue[dy]),
                       destination.PlaneData(0) + y * destination.PlaneBytesPerRow(0));
    }
    ChromaFromRows<SX, SY>(red, green, blue, destination.PlaneData(1) + size_t(cy) * destination.PlaneBytesPerRow(1),
                           destination.PlaneWidth(1));
  }
}

[[gnu::target("avx2,fma")]] void Convert420Avx2(const PixelBuffer& s, PixelBuffer& d) { ConvertImageAvx2<2, 2>(s, d); }
template <int SX>
void ConvertSingleRowsAvx2(const PixelBuffer& source, PixelBuffer& destination) {
  for (int y = 0; y < destination.Height(); ++y) {
    ConvertSingleRowAvx2<SX>(source.PlaneData(0) + size_t(y) * source.PlaneBytesPerRow(0), destination.Width(),
                             destination.PlaneData(0) + size_t(y) * destination.PlaneBytesPerRow(0),
                             destination.PlaneData(1) + size_t(y) * destination.PlaneBytesPerRow(1));
  }
}
void Convert422Avx2(const PixelBuffer& s, PixelBuffer& d) { ConvertSingleRowsAvx2<2>(s, d); }
void Convert444Avx2(const PixelBuffer& s, PixelBuffer& d) { ConvertSingleRowsAvx2<1>(s, d); }

bool HaveAvx2() {
  static const bool have = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return have;
}
#endif

}  // namespace

void ConvertBGRAToYCbCr(const PixelBuffer& source, PixelBuffer& destination) {
  const int layout =
      Platform::ChromaWidthDivisor(destination.Format()) * 10 + Platform::ChromaHeightDivisor(destination.Format());
#ifdef ZM_HAVE_AVX2_PATH
  if (HaveAvx2()) {
    switch (layout) {
      case 22: Convert420Avx2(source, destination); return;
      case 21: Convert422Avx2(source, destination); return;
      default: Convert444Avx2(source, destination); return;
    }
  }
#endif
  switch (layout) {
    case 22: Convert420(source, destination); break;
    case 21: Convert422(source, destination); break;
    default: Convert444(source, destination); break;
  }
}

}  // namespace Detail

struct MacVideoScaler::Impl {
  bool available = false;
  Platform::LanczosScaler lanczos;
  std::vector<PixelBufferRef> pool;
  uint32_t poolWidth = 0, poolHeight = 0, poolFormat = 0;
  PixelBufferRef scaled;  // the intermediate, made once per pool configuration

  PixelBufferRef TakeFromPool() {
    for (const PixelBufferRef& buffer : pool) {
      if (buffer.use_count() == 1) return buffer;
    }
    PixelBufferRef buffer = PixelBuffer::Create(PixelFormat(poolFormat), int(poolWidth), int(poolHeight));
    if (buffer && pool.size() < 4) pool.push_back(buffer);
    return buffer;
  }
};

MacVideoScaler::MacVideoScaler() : impl_(std::make_unique<Impl>()) {
  // The scaler and the arithmetic run on the CPU here; nothing can be missing.
  impl_->available = true;
  ZolmarenLog("[Zolmaren Screen][ShareScreen][GPU] color converter ready device=%@ filter=Lanczos", "CPU");
}

MacVideoScaler::~MacVideoScaler() = default;

bool MacVideoScaler::IsAvailable() const { return impl_->available; }

PixelBufferRef MacVideoScaler::Convert(const PixelBufferRef& surface, uint32_t width, uint32_t height,
                                       uint32_t pixelFormat) {
  if (!surface || !impl_->available) return nullptr;
  if (pixelFormat != FourCC("420v") && pixelFormat != FourCC("422v") && pixelFormat != FourCC("444v")) return nullptr;
  if (surface->Format() != PixelFormat::BGRA) return nullptr;
  if (width <= 1 || height <= 1 || width % 2 != 0 || height % 2 != 0 || width > uint32_t(surface->Width()) ||
      height > uint32_t(surface->Height())) {
    return nullptr;
  }
  Impl& s = *impl_;
  if (s.poolWidth != width || s.poolHeight != height || s.poolFormat != pixelFormat) {
    s.pool.clear();
    s.scaled.reset();
    s.poolWidth = width;
    s.poolHeight = height;
    s.poolFormat = pixelFormat;
    ZolmarenLog(
        "[Zolmaren Screen][ShareScreen][GPU] conversion configured source=%zux%zu output=%ux%u pixelFormat=%c%c%c%c",
        size_t(surface->Width()), size_t(surface->Height()), width, height, char(pixelFormat >> 24),
        char(pixelFormat >> 16), char(pixelFormat >> 8), char(pixelFormat));
  }
  PixelBufferRef output = s.TakeFromPool();
  if (!output) return nullptr;
  const PixelBuffer* source = surface.get();
  if (uint32_t(surface->Width()) != width || uint32_t(surface->Height()) != height) {
    if (!s.scaled) s.scaled = PixelBuffer::Create(PixelFormat::BGRA, int(width), int(height));
    if (!s.scaled || !s.lanczos.Scale(*surface, *s.scaled)) return nullptr;
    source = s.scaled.get();
  }
  Detail::ConvertBGRAToYCbCr(*source, *output);
  Platform::ColorAttachments& attachments = output->Attachments();
  attachments.primaries = attachments.transferFunction = attachments.yCbCrMatrix = "ITU_R_709_2";
  return output;
}

}  // namespace ZolmarenScreen::ShareScreen

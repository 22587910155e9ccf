#include "sharescreen/mac/MacVideoScaler.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "log/ZolmarenLog.h"
#include "platform/VideoScale.h"
#include "platform/WorkerGroup.h"
#include "platform/YCbCrConversion.h"

namespace ZolmarenScreen::ShareScreen {

using Platform::FourCC;
using Platform::PixelBuffer;
using Platform::PixelBufferRef;
using Platform::PixelFormat;

struct MacVideoScaler::Impl {
  bool available = false;
  // The graphics processor's many lanes, on the CPU: the caller and a few
  // helpers share a frame's bands.
  Platform::WorkerGroup workers{Platform::DefaultHelperCount()};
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
  // In chroma rows, each with the luma rows it covers.
  const int pixelsPerRow = output->Width() * Platform::ChromaHeightDivisor(output->Format());
  s.workers.RunBands(output->PlaneHeight(1), pixelsPerRow, 1, [&](int begin, int end) {
    Platform::ConvertBGRAToYCbCrBand(*source, *output, begin, end);
  });
  Platform::ColorAttachments& attachments = output->Attachments();
  attachments.primaries = attachments.transferFunction = attachments.yCbCrMatrix = "ITU_R_709_2";
  // Each row pair converts on its own: a frame's unchanged rows stay
  // unchanged here, unless the frame was scaled.
  output->Changes() = source == surface.get() ? surface->Changes() : Platform::FrameChanges{};
  return output;
}

}  // namespace ZolmarenScreen::ShareScreen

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
  PixelBufferRef last;    // the output made last, of the source frame numbered lastSource
  uint64_t lastSource = 0;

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
    s.last.reset();
    ZolmarenLog(
        "[Zolmaren Screen][ShareScreen][GPU] conversion configured source=%zux%zu output=%ux%u pixelFormat=%c%c%c%c",
        size_t(surface->Width()), size_t(surface->Height()), width, height, char(pixelFormat >> 24),
        char(pixelFormat >> 16), char(pixelFormat >> 8), char(pixelFormat));
  }
  if (PixelBufferRef output = ConvertChangedRows(surface)) return output;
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
  s.last = output;
  s.lastSource = source == surface.get() ? surface->Changes().frame : 0;
  return output;
}

// A frame of the output's own size that names the rows it changed since the
// frame converted last: only those rows are converted, into that frame's
// output once nobody else holds it, else into a pooled copy of it. Null when
// the whole frame is to be converted.
PixelBufferRef MacVideoScaler::ConvertChangedRows(const PixelBufferRef& surface) {
  Impl& s = *impl_;
  const Platform::FrameChanges& changes = surface->Changes();
  if (!s.last || changes.since == 0 || changes.since != s.lastSource || surface->Width() != s.last->Width() ||
      surface->Height() != s.last->Height())
    return nullptr;
  const int height = surface->Height();
  // Whole row pairs: the chroma of 4:2:0 covers two rows.
  const int step = Platform::ChromaHeightDivisor(s.last->Format());
  std::vector<std::pair<int, int>> rows;
  for (const auto& [first, end] : changes.rows) {
    const int top = std::clamp(first / step * step, 0, height);
    const int bottom = std::clamp((end + step - 1) / step * step, top, height);
    if (bottom == top) continue;
    if (!rows.empty() && top <= rows.back().second) {
      rows.back().second = std::max(rows.back().second, bottom);
    } else {
      rows.emplace_back(top, bottom);
    }
  }
  // Most of the frame: converted whole, on every helper at once.
  if (Platform::RowCount(rows) * 4 > height * 3) return nullptr;
  const bool pooled = std::find(s.pool.begin(), s.pool.end(), s.last) != s.pool.end();
  PixelBufferRef output = s.last.use_count() == (pooled ? 2 : 1) ? s.last : s.TakeFromPool();
  if (!output) return nullptr;
  if (output != s.last) Platform::CopyRowsOutside(*s.last, *output, rows);
  // In chroma rows, each with the luma rows it covers.
  const int pixelsPerRow = output->Width() * step;
  for (const auto& range : rows) {
    const int from = range.first / step;
    s.workers.RunBands((range.second - range.first) / step, pixelsPerRow, 1, [&](int begin, int stop) {
      Platform::ConvertBGRAToYCbCrBand(*surface, *output, from + begin, from + stop);
    });
  }
  output->Attachments() = s.last->Attachments();
  output->Changes() = changes;
  s.last = output;
  s.lastSource = changes.frame;
  return output;
}

}  // namespace ZolmarenScreen::ShareScreen

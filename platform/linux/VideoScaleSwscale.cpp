// Scaling and conversion on libswscale.

extern "C" {
#include <libswscale/swscale.h>
}

#include "platform/VideoScale.h"

namespace ZolmarenScreen::Platform {

namespace {

AVPixelFormat SwsFormat(PixelFormat format) {
  switch (format) {
    case PixelFormat::BGRA: return AV_PIX_FMT_BGRA;
    case PixelFormat::YUV420BiPlanarVideoRange:
    case PixelFormat::YUV420BiPlanarFullRange: return AV_PIX_FMT_NV12;
    case PixelFormat::YUV422BiPlanarVideoRange:
    case PixelFormat::YUV422BiPlanarFullRange: return AV_PIX_FMT_NV16;
    case PixelFormat::YUV444BiPlanarVideoRange:
    case PixelFormat::YUV444BiPlanarFullRange: return AV_PIX_FMT_NV24;
    default: return AV_PIX_FMT_NONE;
  }
}

bool Run(SwsContext* context, const PixelBuffer& source, PixelBuffer& destination) {
  const uint8_t* srcData[4] = {source.PlaneData(0), source.PlaneCount() > 1 ? source.PlaneData(1) : nullptr, nullptr,
                               nullptr};
  int srcStride[4] = {int(source.PlaneBytesPerRow(0)), source.PlaneCount() > 1 ? int(source.PlaneBytesPerRow(1)) : 0, 0,
                      0};
  uint8_t* dstData[4] = {destination.PlaneData(0),
                         destination.PlaneCount() > 1 ? destination.PlaneData(1) : nullptr, nullptr, nullptr};
  int dstStride[4] = {int(destination.PlaneBytesPerRow(0)),
                      destination.PlaneCount() > 1 ? int(destination.PlaneBytesPerRow(1)) : 0, 0, 0};
  return sws_scale(context, srcData, srcStride, 0, source.Height(), dstData, dstStride) == destination.Height();
}

}  // namespace

struct LanczosScaler::Impl {
  SwsContext* context = nullptr;
  int srcW = 0, srcH = 0, dstW = 0, dstH = 0;
  ~Impl() { sws_freeContext(context); }
};

LanczosScaler::LanczosScaler() : impl_(std::make_unique<Impl>()) {}
LanczosScaler::~LanczosScaler() = default;

bool LanczosScaler::Scale(const PixelBuffer& source, PixelBuffer& destination) {
  if (source.Format() != PixelFormat::BGRA || destination.Format() != PixelFormat::BGRA || source.Width() < 1 ||
      source.Height() < 1 || destination.Width() < 1 || destination.Height() < 1) {
    return false;
  }
  Impl& s = *impl_;
  if (!s.context || s.srcW != source.Width() || s.srcH != source.Height() || s.dstW != destination.Width() ||
      s.dstH != destination.Height()) {
    sws_freeContext(s.context);
    s.context = sws_getContext(source.Width(), source.Height(), AV_PIX_FMT_BGRA, destination.Width(),
                               destination.Height(), AV_PIX_FMT_BGRA, SWS_LANCZOS | SWS_ACCURATE_RND, nullptr, nullptr,
                               nullptr);
    s.srcW = source.Width();
    s.srcH = source.Height();
    s.dstW = destination.Width();
    s.dstH = destination.Height();
  }
  return s.context && Run(s.context, source, destination);
}

bool ConvertPixelBuffer(const PixelBuffer& source, PixelBuffer& destination) {
  AVPixelFormat from = SwsFormat(source.Format());
  AVPixelFormat to = SwsFormat(destination.Format());
  if (from == AV_PIX_FMT_NONE || to == AV_PIX_FMT_NONE || source.Width() != destination.Width() ||
      source.Height() != destination.Height() || !sws_isSupportedInput(from) || !sws_isSupportedOutput(to)) {
    return false;
  }
  SwsContext* context = sws_getContext(source.Width(), source.Height(), from, destination.Width(), destination.Height(),
                                       to, SWS_BICUBIC | SWS_FULL_CHR_H_INT | SWS_ACCURATE_RND, nullptr, nullptr,
                                       nullptr);
  if (!context) return false;
  const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
  int srcRange = source.Format() == PixelFormat::BGRA ? 1 : (IsFullRange(source.Format()) ? 1 : 0);
  int dstRange = destination.Format() == PixelFormat::BGRA ? 1 : (IsFullRange(destination.Format()) ? 1 : 0);
  sws_setColorspaceDetails(context, bt709, srcRange, bt709, dstRange, 0, 1 << 16, 1 << 16);
  bool ok = Run(context, source, destination);
  sws_freeContext(context);
  return ok;
}

}  // namespace ZolmarenScreen::Platform

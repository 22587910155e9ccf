// Scaling and conversion on libswscale.

#include <algorithm>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "platform/VideoScale.h"
#include "platform/WorkerGroup.h"
#include "platform/YCbCrToBGRA.h"
#include "platform/linux/SwscaleThreads.h"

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

SwsContext* CreateThreadedScaler(int sourceWidth, int sourceHeight, AVPixelFormat source, int destinationWidth,
                                 int destinationHeight, AVPixelFormat destination, int flags, bool sourceFullRange,
                                 bool destinationFullRange, int threads) {
  // Asked first: libswscale leaks a threaded context whose set-up fails.
  if (!sws_isSupportedInput(source) || !sws_isSupportedOutput(destination)) return nullptr;
  SwsContext* context = sws_alloc_context();
  if (!context) return nullptr;
  if (threads <= 0) threads = int(std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u));
  av_opt_set_int(context, "srcw", sourceWidth, 0);
  av_opt_set_int(context, "srch", sourceHeight, 0);
  av_opt_set_int(context, "src_format", source, 0);
  av_opt_set_int(context, "dstw", destinationWidth, 0);
  av_opt_set_int(context, "dsth", destinationHeight, 0);
  av_opt_set_int(context, "dst_format", destination, 0);
  av_opt_set_int(context, "sws_flags", flags, 0);
  av_opt_set_int(context, "threads", threads, 0);
  if (sws_init_context(context, nullptr, nullptr) < 0) {
    sws_freeContext(context);
    return nullptr;
  }
  const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
  sws_setColorspaceDetails(context, bt709, sourceFullRange ? 1 : 0, bt709, destinationFullRange ? 1 : 0, 0, 1 << 16,
                           1 << 16);
  return context;
}

bool LendPlanes(AVFrame* frame, const PixelBuffer& buffer, AVPixelFormat format) {
  av_frame_unref(frame);
  frame->format = format;
  frame->width = buffer.Width();
  frame->height = buffer.Height();
  for (size_t plane = 0; plane < buffer.PlaneCount(); ++plane) {
    frame->data[plane] = buffer.PlaneData(plane);
    frame->linesize[plane] = int(buffer.PlaneBytesPerRow(plane));
    const size_t size = buffer.PlaneBytesPerRow(plane) * size_t(buffer.PlaneHeight(plane));
    frame->buf[plane] = av_buffer_create(buffer.PlaneData(plane), size, [](void*, uint8_t*) {}, nullptr, 0);
    if (frame->buf[plane] == nullptr) return false;
  }
  return true;
}

struct PictureScaler::Impl {
  SwsContext* context = nullptr;
  AVPixelFormat from = AV_PIX_FMT_NONE;
  bool fromFull = false;
  int srcW = 0, srcH = 0, dstW = 0, dstH = 0;
  AVFrame* source = av_frame_alloc();
  AVFrame* destination = av_frame_alloc();
  std::vector<uint8_t> chroma;  // planar Cb and Cr of an NV16 source
  WorkerGroup workers{DefaultHelperCount()};
  ~Impl() {
    sws_freeContext(context);
    av_frame_free(&source);
    av_frame_free(&destination);
  }

  bool Prepare(AVPixelFormat format, bool full, int sw, int sh, int dw, int dh) {
    if (context && from == format && fromFull == full && srcW == sw && srcH == sh && dstW == dw && dstH == dh) {
      return true;
    }
    sws_freeContext(context);
    // The same size takes libswscale's unscaled conversion, a few times the
    // cost of a copy; any filter flag sends it through the general scaler
    // (about a core at 1080p60 from 4:4:4).
    const int flags = sw == dw && sh == dh ? SWS_POINT : SWS_BILINEAR | SWS_FULL_CHR_H_INT;
    context = CreateThreadedScaler(sw, sh, format, dw, dh, AV_PIX_FMT_BGRA, flags, full, true);
    from = format;
    fromFull = full;
    srcW = sw;
    srcH = sh;
    dstW = dw;
    dstH = dh;
    return context != nullptr;
  }
};

PictureScaler::PictureScaler() : impl_(std::make_unique<Impl>()) {}
PictureScaler::~PictureScaler() = default;

bool PictureScaler::Scale(const PixelBuffer& source, PixelBuffer& destination) {
  const AVPixelFormat from = SwsFormat(source.Format());
  if (from == AV_PIX_FMT_NONE || destination.Format() != PixelFormat::BGRA || source.Width() < 1 ||
      source.Height() < 1 || destination.Width() < 1 || destination.Height() < 1) {
    return false;
  }
  const bool full = source.Format() == PixelFormat::BGRA || IsFullRange(source.Format());
  Impl& s = *impl_;
  // YCbCr shown at its own size, the receiver's usual picture: the fixed-point
  // converter, in bands on a few threads (libswscale takes the general
  // scaler's path for bi-planar 4:4:4, about a core at 1080p60).
  if (ConvertsYCbCrToBGRA(source, destination)) {
    // Bands begin at even rows, as vertically subsampled chroma needs.
    s.workers.RunBands(destination.Height(), destination.Width(), 2, [&](int begin, int end) {
      ConvertYCbCrToBGRABand(source, destination, begin, end);
    });
    return true;
  }
  // libswscale reads no NV16: such an image goes in as planar 4:2:2, its
  // chroma pairs split into two planes first.
  const bool split = !sws_isSupportedInput(from) && from == AV_PIX_FMT_NV16;
  const AVPixelFormat input = split ? AV_PIX_FMT_YUV422P : from;
  if (!s.Prepare(input, full, source.Width(), source.Height(), destination.Width(), destination.Height())) return false;
  bool ok = LendPlanes(s.source, source, from) && LendPlanes(s.destination, destination, AV_PIX_FMT_BGRA);
  if (ok && split) {
    const int cw = source.PlaneWidth(1), ch = source.PlaneHeight(1);
    s.chroma.resize(size_t(cw) * size_t(ch) * 2);
    uint8_t* cb = s.chroma.data();
    uint8_t* cr = cb + size_t(cw) * size_t(ch);
    for (int y = 0; y < ch; ++y) {
      const uint8_t* pair = source.PlaneData(1) + size_t(y) * source.PlaneBytesPerRow(1);
      for (int x = 0; x < cw; ++x) {
        cb[size_t(y) * cw + x] = pair[2 * x];
        cr[size_t(y) * cw + x] = pair[2 * x + 1];
      }
    }
    av_buffer_unref(&s.source->buf[1]);
    s.source->format = input;
    s.source->data[1] = cb;
    s.source->data[2] = cr;
    s.source->linesize[1] = s.source->linesize[2] = cw;
    s.source->buf[1] = av_buffer_create(s.chroma.data(), s.chroma.size(), [](void*, uint8_t*) {}, nullptr, 0);
    ok = s.source->buf[1] != nullptr;
  }
  ok = ok && sws_scale_frame(s.context, s.destination, s.source) >= 0;
  av_frame_unref(s.source);
  av_frame_unref(s.destination);
  return ok;
}

bool ConvertPixelBuffer(const PixelBuffer& source, PixelBuffer& destination) {
  // Between two YCbCr images of one layout only the range can differ; the
  // scaler's unscaled paths would copy such samples unchanged.
  if (IsBiPlanarYCbCr(source.Format()) && IsBiPlanarYCbCr(destination.Format()) &&
      ChromaWidthDivisor(source.Format()) == ChromaWidthDivisor(destination.Format()) &&
      ChromaHeightDivisor(source.Format()) == ChromaHeightDivisor(destination.Format()) &&
      source.Width() == destination.Width() && source.Height() == destination.Height()) {
    const bool fromFull = IsFullRange(source.Format()), toFull = IsFullRange(destination.Format());
    uint8_t luma[256], chroma[256];
    for (int v = 0; v < 256; ++v) {
      double y = v, c = v;
      if (fromFull && !toFull) {
        y = 16.0 + v * 219.0 / 255.0;
        c = 128.0 + (v - 128) * 224.0 / 255.0;
      } else if (!fromFull && toFull) {
        y = (v - 16) * 255.0 / 219.0;
        c = 128.0 + (v - 128) * 255.0 / 224.0;
      }
      luma[v] = uint8_t(std::clamp(int(y + 0.5), 0, 255));
      chroma[v] = uint8_t(std::clamp(int(c + 0.5), 0, 255));
    }
    for (size_t p = 0; p < 2; ++p) {
      const uint8_t* table = p == 0 ? luma : chroma;
      size_t count = size_t(source.PlaneWidth(p)) * source.PlaneBytesPerSample(p);
      for (int y = 0; y < source.PlaneHeight(p); ++y) {
        const uint8_t* s = source.PlaneData(p) + size_t(y) * source.PlaneBytesPerRow(p);
        uint8_t* d = destination.PlaneData(p) + size_t(y) * destination.PlaneBytesPerRow(p);
        for (size_t x = 0; x < count; ++x) d[x] = table[s[x]];
      }
    }
    destination.Attachments() = source.Attachments();
    return true;
  }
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

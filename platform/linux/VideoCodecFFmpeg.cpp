// Compression and decompression sessions: libx264 (X264Encoder.cpp) and
// libx265 through libavcodec configured for real-time use (zero latency, no
// frame reordering, no look-ahead), so every submitted frame comes out of the
// same call, and FFmpeg's native h264 and hevc decoders in low-delay mode.

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "platform/VideoCodec.h"
#include "platform/linux/SwscaleThreads.h"
#include "platform/linux/VideoEncoderBackend.h"

namespace ZolmarenScreen::Platform {

namespace {

// Works on this thread until it has used `cost` more CPU time.
void SpendThreadCpu(std::chrono::nanoseconds cost) {
  auto now = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  const auto until = now() + cost;
  // volatile keeps the compiler from removing a loop whose result nobody reads.
  volatile uint64_t sink = 0;
  // The clock is read once per 1000 steps, so the time spent overshoots the cost by up to one
  // batch.
  while (now() < until) {
    for (int i = 0; i < 1000; ++i) sink = sink + uint64_t(i);
  }
}

std::mutex& PolicyMutex() {
  static std::mutex mutex;
  return mutex;
}
// Read and replaced only with PolicyMutex() held. Being function-local, both statics are built on
// first use, whatever the order in which other statics start.
VideoCodecPolicyFunction& PolicyFunction() {
  static VideoCodecPolicyFunction function;
  return function;
}

bool SupportedSourceFormat(PixelFormat format) {
  switch (format) {
    case PixelFormat::YUV420BiPlanarVideoRange:
    case PixelFormat::YUV420BiPlanarFullRange:
    case PixelFormat::YUV422BiPlanarVideoRange:
    case PixelFormat::YUV422BiPlanarFullRange:
    case PixelFormat::YUV444BiPlanarVideoRange:
    case PixelFormat::YUV444BiPlanarFullRange:
      return true;
    default:
      return false;
  }
}

// Decoding can also produce BGRA, which the encoders here do not accept as a source.
bool SupportedDestinationFormat(PixelFormat format) {
  return format == PixelFormat::BGRA || SupportedSourceFormat(format);
}

AVPixelFormat PlanarFormatFor(PixelFormat format) {
  // The two divisors form one key: 4:2:0 halves both directions and gives 22, 4:2:2 halves only
  // the width and gives 21, and 4:4:4 gives 11, which falls to the default.
  switch (ChromaWidthDivisor(format) * 10 + ChromaHeightDivisor(format)) {
    case 22: return AV_PIX_FMT_YUV420P;
    case 21: return AV_PIX_FMT_YUV422P;
    default: return AV_PIX_FMT_YUV444P;
  }
}

AVPixelFormat BiPlanarFormatFor(PixelFormat format) {
  switch (ChromaWidthDivisor(format) * 10 + ChromaHeightDivisor(format)) {
    case 22: return AV_PIX_FMT_NV12;
    case 21: return AV_PIX_FMT_NV16;
    default: return AV_PIX_FMT_NV24;
  }
}

// Splits an Annex-B byte stream into NAL units (start codes removed).
std::vector<std::pair<const uint8_t*, size_t>> SplitAnnexB(const uint8_t* data, size_t size) {
  // The units point into `data`, so they are valid only as long as those bytes are. Bytes before
  // the first start code are ignored, and SIZE_MAX means that none has been seen.
  std::vector<std::pair<const uint8_t*, size_t>> units;
  size_t i = 0, start = SIZE_MAX;
  // Written as a sum because size - 3 would wrap around for inputs shorter than three bytes.
  while (i + 3 <= size) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      if (start != SIZE_MAX) {
        size_t end = i;
        // A zero just before a start code belongs to its four-byte form. In 00 00 00 01 67 AA 00
        // 00 00 01 68 the second code is found at index 7, the end moves back to 6, and the first
        // unit is 67 AA.
        if (end > start && data[end - 1] == 0) --end;
        units.emplace_back(data + start, end - start);
      }
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  // The last unit runs to the end of the data, with any trailing zeros kept.
  if (start != SIZE_MAX && start < size) units.emplace_back(data + start, size - start);
  return units;
}

// Writes the size as four bytes, high byte first, before the unit: 300 bytes get the prefix 00 00
// 01 2C.
void AppendLengthPrefixed(std::vector<uint8_t>& out, const uint8_t* unit, size_t size) {
  out.push_back(uint8_t(size >> 24));
  out.push_back(uint8_t(size >> 16));
  out.push_back(uint8_t(size >> 8));
  out.push_back(uint8_t(size));
  out.insert(out.end(), unit, unit + size);
}

// Looks a property up in the type asked for. Integers and doubles convert into each other, a
// double losing its fraction; a missing key or any other mismatch gives no value.
template <typename T>
std::optional<T> ValueAs(const std::map<int, VideoPropertyValue>& properties, int key) {
  auto found = properties.find(key);
  if (found == properties.end()) return std::nullopt;
  if (const T* value = std::get_if<T>(&found->second)) return *value;
  if constexpr (std::is_same_v<T, double>) {
    if (const int64_t* value = std::get_if<int64_t>(&found->second)) return double(*value);
  }
  if constexpr (std::is_same_v<T, int64_t>) {
    if (const double* value = std::get_if<double>(&found->second)) return int64_t(*value);
  }
  return std::nullopt;
}

// Width counts chroma samples, so each row writes twice that many bytes.
void Interleave(const uint8_t* u, size_t uStride, const uint8_t* v, size_t vStride, uint8_t* dst, size_t dstStride, int width,
                int height) {
  for (int y = 0; y < height; ++y) {
    const uint8_t* su = u + size_t(y) * uStride;
    const uint8_t* sv = v + size_t(y) * vStride;
    uint8_t* d = dst + size_t(y) * dstStride;
    for (int x = 0; x < width; ++x) {
      d[2 * x] = su[x];
      d[2 * x + 1] = sv[x];
    }
  }
}

// Copies row by row because the two strides may differ; rowBytes leaves the padding out.
void CopyPlane(const uint8_t* src, size_t srcStride, uint8_t* dst, size_t dstStride, size_t rowBytes, int rows) {
  for (int y = 0; y < rows; ++y) std::memcpy(dst + size_t(y) * dstStride, src + size_t(y) * srcStride, rowBytes);
}

void SetBT709(ColorAttachments& attachments) {
  attachments.primaries = "ITU_R_709_2";
  attachments.transferFunction = "ITU_R_709_2";
  attachments.yCbCrMatrix = "ITU_R_709_2";
}

// Sample maps between full range (0..255) and video range (16..235 luma,
// 16..240 chroma); identity when the ranges agree.
struct RangeMap {
  uint8_t luma[256];
  uint8_t chroma[256];
};

// From full to video range, luma 0 becomes 16 and 255 becomes 235; the other way 16 becomes 0 and
// 235 becomes 255. Chroma scales around 128, so neutral grey stays neutral.
RangeMap MakeRangeMap(bool fromFull, bool toFull) {
  RangeMap map;
  for (int v = 0; v < 256; ++v) {
    double y = v, c = v;
    if (fromFull && !toFull) {
      y = 16.0 + v * 219.0 / 255.0;
      c = 128.0 + (v - 128) * 224.0 / 255.0;
    } else if (!fromFull && toFull) {
      y = (v - 16) * 255.0 / 219.0;
      c = 128.0 + (v - 128) * 255.0 / 224.0;
    }
    // Adding a half rounds to nearest. Values outside the video range, such as luma 10 going to
    // full range, come out negative and are clamped to 0.
    map.luma[v] = uint8_t(std::clamp(int(y + 0.5), 0, 255));
    map.chroma[v] = uint8_t(std::clamp(int(c + 0.5), 0, 255));
  }
  return map;
}

void MapPlane(const uint8_t* src, size_t srcStride, uint8_t* dst, size_t dstStride, size_t count, int rows,
              const uint8_t* table) {
  for (int y = 0; y < rows; ++y) {
    const uint8_t* s = src + size_t(y) * srcStride;
    uint8_t* d = dst + size_t(y) * dstStride;
    for (size_t x = 0; x < count; ++x) d[x] = table[s[x]];
  }
}

void InterleaveMapped(const uint8_t* u, size_t uStride, const uint8_t* v, size_t vStride, uint8_t* dst,
                      size_t dstStride, int width, int height, const uint8_t* table) {
  for (int y = 0; y < height; ++y) {
    const uint8_t* su = u + size_t(y) * uStride;
    const uint8_t* sv = v + size_t(y) * vStride;
    uint8_t* d = dst + size_t(y) * dstStride;
    for (int x = 0; x < width; ++x) {
      d[2 * x] = table[su[x]];
      d[2 * x + 1] = table[sv[x]];
    }
  }
}

// Rows of one plane of an image: `rowsPerBand` of them belong to each band of
// 16 picture rows.
struct PlaneRows {
  const uint8_t* data = nullptr;
  size_t stride = 0;
  // The bytes of a row that hold samples; padding beyond them may differ without the picture
  // differing.
  size_t bytes = 0;
  int heightShift = 0;  // the plane's rows are the picture's shifted right by this
};

// The bands of 16 rows (a macroblock's) in which two images of `height`
// rows differ in any plane, merged into ranges; none once more than
// `mostRows` rows differ (the comparison stops there).
std::optional<std::vector<std::pair<int, int>>> DifferingBands(const std::vector<PlaneRows>& a,
                                                               const std::vector<PlaneRows>& b, int height,
                                                               int mostRows) {
  // Both images must have the same planes and geometry, because the shift and byte count of `a`
  // serve for both. An empty list means the images are equal, which is not the same as no list.
  std::vector<std::pair<int, int>> rows;
  int differing = 0;
  for (int band = 0; band < height; band += 16) {
    const int end = std::min(band + 16, height);
    bool differ = false;
    for (size_t plane = 0; plane < a.size() && !differ; ++plane) {
      const int shift = a[plane].heightShift;
      // The end is rounded up so a half-height plane keeps its last row: the band 1072 to 1081 of
      // a picture 1081 rows high covers chroma rows 536 to 540.
      for (int row = band >> shift; row < (end + (1 << shift) - 1) >> shift && !differ; ++row) {
        differ = std::memcmp(a[plane].data + size_t(row) * a[plane].stride, b[plane].data + size_t(row) * b[plane].stride,
                             a[plane].bytes) != 0;
      }
    }
    if (!differ) continue;
    // Counts picture rows, not bands: with a limit of 810, fifty full bands are 800 rows and pass,
    // while the fifty-first makes 816 and ends the comparison.
    differing += end - band;
    if (differing > mostRows) return std::nullopt;
    // Bands that touch are joined, so 0 to 16 and 16 to 32 become 0 to 32.
    if (!rows.empty() && rows.back().second == band) {
      rows.back().second = end;
    } else {
      rows.emplace_back(band, end);
    }
  }
  return rows;
}

}  // namespace

// Width is the number of samples per output plane; each source row supplies twice that many bytes.
void DeinterleaveCbCr(const uint8_t* src, size_t srcStride, uint8_t* u, size_t uStride, uint8_t* v, size_t vStride,
                      int width, int height) {
  for (int y = 0; y < height; ++y) {
    const uint8_t* s = src + size_t(y) * srcStride;
    uint8_t* du = u + size_t(y) * uStride;
    uint8_t* dv = v + size_t(y) * vStride;
    for (int x = 0; x < width; ++x) {
      du[x] = s[2 * x];
      dv[x] = s[2 * x + 1];
    }
  }
}

// An empty function brings back the default policy. Sessions ask for the policy once, in Create,
// so existing ones keep what they got.
void SetVideoCodecPolicyForTesting(VideoCodecPolicyFunction policy) {
  std::lock_guard lock(PolicyMutex());
  PolicyFunction() = std::move(policy);
}

VideoCodecPolicy CurrentVideoCodecPolicy(const VideoCodecRequest& request) {
  // The function is copied under the lock and called outside it, so a policy may itself replace
  // the policy without deadlock.
  VideoCodecPolicyFunction function;
  {
    std::lock_guard lock(PolicyMutex());
    function = PolicyFunction();
  }
  return function ? function(request) : VideoCodecPolicy{};
}

// ---------------------------------------------------------------------------
// Compression

namespace {

// HEVC on libx265 through libavcodec.
class X265Encoder final : public VideoEncoderBackend {
 public:
  // Only stores the settings. Encode and Drain need a successful Open first, which OpenX265Encoder
  // ensures by handing out no encoder otherwise.
  explicit X265Encoder(const VideoEncoderSettings& settings) : settings_(settings) {}
  ~X265Encoder() override {
    if (context_) avcodec_free_context(&context_);
    if (packet_) av_packet_free(&packet_);
  }

  // Whatever was allocated before a failure is left to the destructor, which checks each pointer.
  VideoStatus Open() {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx265");
    if (!codec) return kVideoCouldNotFindEncoderErr;
    context_ = avcodec_alloc_context3(codec);
    packet_ = av_packet_alloc();
    if (!context_ || !packet_) return kVideoAllocationFailedErr;
    context_->width = settings_.width;
    context_->height = settings_.height;
    // One tick is one frame at the expected rate. Encode uses sequence numbers as timestamps, so
    // rate control sees evenly spaced frames whatever their real capture times.
    context_->time_base = AVRational{1, settings_.rate};
    context_->framerate = AVRational{settings_.rate, 1};
    context_->max_b_frames = 0;  // outputs must never wait for later frames
    // Zero leaves the number of threads to the codec.
    context_->thread_count = 0;
    context_->pix_fmt = PlanarFormatFor(settings_.sourceFormat);
    context_->color_range = IsFullRange(settings_.sourceFormat) ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    if (settings_.bt709Primaries) context_->color_primaries = AVCOL_PRI_BT709;
    if (settings_.bt709Transfer) context_->color_trc = AVCOL_TRC_BT709;
    if (settings_.bt709Matrix) context_->colorspace = AVCOL_SPC_BT709;
    // Without an interval, key frames come 100000 frames apart at most, about 28 minutes at 60
    // frames a second.
    context_->gop_size = settings_.keyFrameInterval > 0 ? settings_.keyFrameInterval : 100000;
    // A bit rate takes precedence over the rate factor; with neither set, libx265 keeps its own
    // default.
    if (settings_.bitRate > 0) {
      context_->bit_rate = settings_.bitRate;
    } else if (settings_.rateFactor >= 0) {
      av_opt_set_double(context_->priv_data, "crf", settings_.rateFactor, 0);
    }
    if (settings_.maxRate > 0) {
      context_->rc_max_rate = settings_.maxRate;
      // The context holds this size as an int, so a 64-bit value is limited before the cast.
      context_->rc_buffer_size = int(std::clamp<int64_t>(settings_.bufferBits, 1, INT32_MAX));
    }
    std::string params;
    // x265-params expects its entries separated by colons, with none before the first.
    auto param = [&params](const std::string& text) { params += (params.empty() ? "" : ":") + text; };
    if (settings_.minQP) param("qpmin=" + std::to_string(*settings_.minQP));
    if (settings_.maxQP) param("qpmax=" + std::to_string(*settings_.maxQP));
    param("log-level=error");
    param("info=0");
    // The parameter sets must come again in the stream with key frames: the session reads them
    // from there to build the format description.
    param("repeat-headers=1");
    // Start codes are what SplitAnnexB looks for when the session takes the output apart.
    param("annexb=1");
    param("rc-lookahead=0");
    param("bframes=0");
    // Encoding several frames at once would hold back the output of each by the frames in flight.
    param("frame-threads=1");
    av_opt_set(context_->priv_data, "preset", settings_.speed ? "ultrafast" : "veryfast", 0);
    av_opt_set(context_->priv_data, "tune", "zerolatency", 0);
    av_opt_set_int(context_->priv_data, "forced-idr", 1, 0);
    if (settings_.mainProfile) av_opt_set(context_->priv_data, "profile", "main", 0);
    av_opt_set(context_->priv_data, "x265-params", params.c_str(), 0);
    av_log_set_level(AV_LOG_ERROR);
    if (avcodec_open2(context_, codec, nullptr) < 0) return kVideoEncoderMalfunctionErr;
    return kVideoNoErr;
  }

  // The unnamed argument is the list of changed rows, which this encoder does not use: it looks at
  // each frame whole.
  bool Encode(const PixelBuffer& image, int64_t sequence, bool forceKeyFrame, const std::vector<std::pair<int, int>>*,
              std::vector<EncodedAccessUnit>& out) override {
    AVFrame* frame = FrameFor(image);
    if (!frame) return false;
    // The sequence number comes back as the packet's timestamp and lets Collect find the frame's
    // own times.
    frame->pts = sequence;
    frame->pict_type = forceKeyFrame ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    const int result = avcodec_send_frame(context_, frame);
    // The codec holds its own reference to what it still needs, so the frame is released whether
    // or not it was accepted.
    av_frame_free(&frame);
    return result >= 0 && Drain(out);
  }

  bool Drain(std::vector<EncodedAccessUnit>& out) override {
    while (true) {
      const int result = avcodec_receive_packet(context_, packet_);
      // EAGAIN means the encoder wants another frame first and EOF that it is finished; both end
      // the loop as success. No flush is sent, so the encoder can go on taking frames afterwards.
      if (result != 0) return result == AVERROR(EAGAIN) || result == AVERROR_EOF;
      EncodedAccessUnit unit;
      unit.sequence = packet_->pts;
      unit.key = (packet_->flags & AV_PKT_FLAG_KEY) != 0;
      unit.annexB.assign(packet_->data, packet_->data + packet_->size);
      av_packet_unref(packet_);
      out.push_back(std::move(unit));
    }
  }

  void SetBitRate(int64_t bitsPerSecond) override { context_->bit_rate = bitsPerSecond; }

 private:
  // A planar copy of the frame: libx265 takes no interleaved chroma.
  AVFrame* FrameFor(const PixelBuffer& image) {
    AVFrame* frame = av_frame_alloc();
    if (!frame) return nullptr;
    // An AVFrame needs its format and size set before av_frame_get_buffer can lay out the planes.
    frame->format = context_->pix_fmt;
    frame->width = settings_.width;
    frame->height = settings_.height;
    frame->color_range = context_->color_range;
    if (av_frame_get_buffer(frame, 64) < 0) {
      av_frame_free(&frame);
      return nullptr;
    }
    // The buffer's rows may be padded for alignment, so each plane is copied with its own line
    // size.
    CopyPlane(image.PlaneData(0), image.PlaneBytesPerRow(0), frame->data[0], size_t(frame->linesize[0]),
              size_t(settings_.width), settings_.height);
    DeinterleaveCbCr(image.PlaneData(1), image.PlaneBytesPerRow(1), frame->data[1], size_t(frame->linesize[1]),
                     frame->data[2], size_t(frame->linesize[2]), image.PlaneWidth(1), image.PlaneHeight(1));
    return frame;
  }

  VideoEncoderSettings settings_;
  AVCodecContext* context_ = nullptr;
  AVPacket* packet_ = nullptr;
};

}  // namespace

// Sets the status in every case; null comes with the reason for the failure.
std::unique_ptr<VideoEncoderBackend> OpenX265Encoder(const VideoEncoderSettings& settings, VideoStatus* status) {
  auto encoder = std::make_unique<X265Encoder>(settings);
  *status = encoder->Open();
  if (*status != kVideoNoErr) return nullptr;
  return encoder;
}

// The mutex guards the encoder and its bookkeeping. The spec, the handler and the test delays are
// set before the session exists and stay fixed, so they are read without it.
struct CompressionSession::Impl {
  CompressionSessionSpec spec;
  CompressionOutputHandler output;
  bool hardware = true;
  int64_t encodeDelayMicroseconds = 0;  // a busy moment, as a test policy makes it
  int64_t encodeCostMicroseconds = 0;   // a slow machine, as a test policy makes it

  mutable std::mutex mutex;
  std::map<int, VideoPropertyValue> properties;
  std::unique_ptr<VideoEncoderBackend> encoder;
  // Once set it stays set, and the public calls that take the mutex then fail.
  bool invalidated = false;
  bool prepared = false;
  VideoStatus prepareStatus = kVideoNoErr;
  // Numbers the frames in the order of submission; the number is both the encoder's timestamp and
  // the key into `pending`.
  int64_t nextSequence = 0;
  // The capture's number of the frame submitted last (FrameChanges), 0 when
  // it had none.
  uint64_t lastFrame = 0;
  // What the caller gave with a frame, kept until the encoder returns the matching unit.
  struct Pending {
    int64_t presentationTime = 0;
    int64_t duration = 0;
    VideoFrameReference reference;
  };
  std::map<int64_t, Pending> pending;
  // The sets from which `format` was last made, kept to notice a change.
  std::vector<std::vector<uint8_t>> parameterSets;
  VideoFormatDescription::Ref format;
  std::vector<PixelBufferRef> pool;
  // Filled by the encoder and emptied by Collect, or by EncodeFrame when encoding fails.
  std::vector<EncodedAccessUnit> units;

  // Results are gathered under the mutex and delivered after it is released, so the handler may
  // call back into the session.
  struct Output {
    VideoStatus status = kVideoNoErr;
    std::optional<EncodedVideoSample> sample;
    VideoFrameReference reference;
  };

  bool IsHEVC() const { return spec.codec == kVideoCodecHEVC; }

  // Opens the encoder on first need, so properties set before then shape it. The first result is
  // remembered, and a failed open is not tried again. Of the properties set later, only a positive
  // average bit rate is passed to the open encoder.
  VideoStatus PrepareLocked() {
    if (prepared) return prepareStatus;
    prepared = true;
    VideoEncoderSettings settings = Settings();
    encoder = IsHEVC() ? OpenX265Encoder(settings, &prepareStatus) : OpenX264Encoder(settings, &prepareStatus);
    return prepareStatus;
  }

  VideoEncoderSettings Settings() const {
    VideoEncoderSettings settings;
    settings.width = spec.width;
    settings.height = spec.height;
    settings.sourceFormat = spec.sourcePixelFormat;
    double fps = ValueAs<double>(properties, int(CompressionProperty::ExpectedFrameRate)).value_or(60);
    // Rounds to a whole rate between 1 and 240, so 59.94 becomes 60.
    settings.rate = std::clamp(int(fps + 0.5), 1, 240);
    settings.bt709Primaries = ValueAs<std::string>(properties, int(CompressionProperty::ColorPrimaries)) == "ITU_R_709_2";
    settings.bt709Transfer = ValueAs<std::string>(properties, int(CompressionProperty::TransferFunction)) == "ITU_R_709_2";
    settings.bt709Matrix = ValueAs<std::string>(properties, int(CompressionProperty::YCbCrMatrix)) == "ITU_R_709_2";

    int64_t gop = ValueAs<int64_t>(properties, int(CompressionProperty::MaxKeyFrameInterval)).value_or(0);
    double gopSeconds = ValueAs<double>(properties, int(CompressionProperty::MaxKeyFrameIntervalDuration)).value_or(0);
    if (gopSeconds > 0) {
      // The shorter limit wins: 2 seconds at 60 frames are 120 frames, which beats an interval of
      // 300. With only one limit given, that one counts.
      int64_t byDuration = int64_t(gopSeconds * settings.rate);
      gop = gop > 0 ? std::min(gop, byDuration) : byDuration;
    }
    settings.keyFrameInterval = gop > 0 ? int(std::min<int64_t>(gop, 100000)) : 0;

    settings.bitRate = ValueAs<int64_t>(properties, int(CompressionProperty::AverageBitRate)).value_or(0);
    // Quality 1 becomes rate factor 0, 0.5 becomes 25.5 and 0 becomes 51; -1 stands for a quality
    // that was not set.
    double quality = ValueAs<double>(properties, int(CompressionProperty::Quality)).value_or(-1);
    // Without a bit rate the quality alone steers the rate factor.
    if (settings.bitRate <= 0 && quality >= 0) settings.rateFactor = std::clamp(51.0 * (1.0 - quality), 0.0, 51.0);
    auto limits = properties.find(int(CompressionProperty::DataRateLimits));
    if (limits != properties.end()) {
      if (auto* pairs = std::get_if<std::vector<double>>(&limits->second); pairs && pairs->size() >= 2 && (*pairs)[1] > 0) {
        // The pair is bytes and seconds: 1000000 bytes in 1 second give 8000000 bits a second, and
        // at 60 frames a second a buffer of 133333 bits.
        settings.maxRate = int64_t((*pairs)[0] * 8 / (*pairs)[1]);
        // The buffer holds about one frame's share of the rate, not the whole
        // window: that keeps every window within the limit too, and no single
        // frame (a key frame least of all) can take a large part of a second's
        // bytes and stall the stream while it is sent.
        settings.bufferBits = std::max<int64_t>(settings.maxRate / settings.rate, 1);
      }
    }
    if (auto minQP = ValueAs<int64_t>(properties, int(CompressionProperty::MinAllowedFrameQP))) settings.minQP = int(*minQP);
    if (auto maxQP = ValueAs<int64_t>(properties, int(CompressionProperty::MaxAllowedFrameQP))) settings.maxQP = int(*maxQP);
    settings.speed =
        ValueAs<bool>(properties, int(CompressionProperty::PrioritizeEncodingSpeedOverQuality)).value_or(false);
    auto profile = ValueAs<std::string>(properties, int(CompressionProperty::ProfileLevel));
    settings.mainProfile = profile == "H264_Main_AutoLevel" || profile == "HEVC_Main_AutoLevel";
    return settings;
  }

  // Reads the first byte, so the unit must not be empty; Collect skips empty ones. In H.264 a
  // first byte of 0x67 gives type 7, and in HEVC 0x40 gives type 32.
  bool IsParameterSet(const uint8_t* unit) const {
    if (IsHEVC()) {
      int type = (unit[0] >> 1) & 0x3F;
      return type == 32 || type == 33 || type == 34;
    }
    int type = unit[0] & 0x1F;
    return type == 7 || type == 8;
  }

  // The samples of the access units the encoder gave, in order.
  void Collect(std::vector<Output>& outputs) {
    for (const EncodedAccessUnit& unit : units) {
      Pending info;
      // A unit without an entry keeps zero times and an empty reference.
      auto found = pending.find(unit.sequence);
      if (found != pending.end()) {
        info = found->second;
        // Units come out in the order of submission, so older entries can no longer be matched and
        // go along with this one.
        pending.erase(pending.begin(), std::next(found));
      }
      Output output;
      output.reference = info.reference;
      EncodedVideoSample sample;
      std::vector<std::vector<uint8_t>> sets;
      for (auto [nal, size] : SplitAnnexB(unit.annexB.data(), unit.annexB.size())) {
        if (size == 0) continue;
        if (IsParameterSet(nal)) {
          // Parameter sets travel in the format description; the other units go into the sample,
          // each behind a four-byte length, the same 4 that is passed on below.
          sets.emplace_back(nal, nal + size);
        } else {
          AppendLengthPrefixed(sample.data, nal, size);
        }
      }
      // Encoders repeat unchanged sets. A new description is made only when they differ, so
      // samples in between share one format object.
      if (!sets.empty() && sets != parameterSets) {
        VideoFormatDescription::Ref description;
        VideoStatus status = IsHEVC() ? VideoFormatDescription::CreateFromHEVCParameterSets(sets, 4, &description)
                                      : VideoFormatDescription::CreateFromH264ParameterSets(sets, 4, &description);
        if (status == kVideoNoErr) {
          parameterSets = sets;
          format = description;
        }
      }
      // No usable parameter sets have come yet, so nobody could decode the sample: the frame is
      // reported as failed instead.
      if (!format) {
        output.status = kVideoEncoderMalfunctionErr;
      } else {
        sample.format = format;
        // The flag is true for a sample that is not a key frame.
        sample.attachments.push_back({!unit.key});
        sample.presentationTime = info.presentationTime;
        sample.duration = info.duration;
        output.sample = std::move(sample);
      }
      outputs.push_back(std::move(output));
    }
    units.clear();
  }

  // Must be called without the mutex. The sample pointer refers to the local list and is valid
  // only during the call; it is null when the status reports a failure.
  void Deliver(const std::vector<Output>& outputs) {
    if (!output) return;
    for (const Output& out : outputs) output(out.status, out.sample ? &*out.sample : nullptr, out.reference);
  }
};

CompressionSession::CompressionSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CompressionSession::~CompressionSession() = default;

// Checks the request but opens no encoder; a failure to open shows up in PrepareToEncodeFrames or
// the first EncodeFrame.
VideoStatus CompressionSession::Create(const CompressionSessionSpec& spec, CompressionOutputHandler output, Ref* out) {
  if (!out) return kVideoParameterErr;
  *out = nullptr;
  // The size must divide evenly into chroma samples: 4:2:0 refuses a width of 1919 or a height of
  // 1079, while 4:2:2 minds only the width.
  if ((spec.codec != kVideoCodecH264 && spec.codec != kVideoCodecHEVC) || !SupportedSourceFormat(spec.sourcePixelFormat) ||
      spec.width < 2 || spec.height < 2 || spec.width > kVideoMaxDimension || spec.height > kVideoMaxDimension ||
      spec.width % ChromaWidthDivisor(spec.sourcePixelFormat) != 0 ||
      spec.height % ChromaHeightDivisor(spec.sourcePixelFormat) != 0) {
    return kVideoParameterErr;
  }
  VideoCodecPolicy policy =
      CurrentVideoCodecPolicy({true, spec.codec, spec.sourcePixelFormat, spec.width, spec.height});
  if (policy.createStatus != kVideoNoErr) return policy.createStatus;
  if (spec.codec == kVideoCodecHEVC && !avcodec_find_encoder_by_name("libx265")) return kVideoCouldNotFindEncoderErr;
  auto impl = std::make_unique<Impl>();
  impl->spec = spec;
  impl->output = std::move(output);
  impl->hardware = policy.hardware;
  // Negative values from a policy count as no delay.
  impl->encodeDelayMicroseconds = std::max<int64_t>(policy.encodeDelayMicroseconds, 0);
  impl->encodeCostMicroseconds = std::max<int64_t>(policy.encodeCostMicroseconds, 0);
  out->reset(new CompressionSession(std::move(impl)));
  return kVideoNoErr;
}

// Only the keys named in the switch are checked. Others are stored as given, and a value of the
// wrong type is then ignored when Settings() reads it.
VideoStatus CompressionSession::SetProperty(CompressionProperty key, const VideoPropertyValue& value) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->invalidated) return kVideoInvalidSessionErr;
  switch (key) {
    case CompressionProperty::UsingHardwareAcceleratedVideoEncoder:
    case CompressionProperty::SupportsBaseFrameQP:
      return kVideoPropertyReadOnlyErr;
    case CompressionProperty::ProfileLevel: {
      const std::string* text = std::get_if<std::string>(&value);
      // The profile's name must belong to the session's own codec.
      bool main = text && ((*text == "H264_Main_AutoLevel" && !impl_->IsHEVC()) ||
                           (*text == "HEVC_Main_AutoLevel" && impl_->IsHEVC()));
      // Main carries 8-bit 4:2:0 only.
      if (!main || ChromaWidthDivisor(impl_->spec.sourcePixelFormat) != 2 ||
          ChromaHeightDivisor(impl_->spec.sourcePixelFormat) != 2) {
        return kVideoPropertyNotSupportedErr;
      }
      break;
    }
    case CompressionProperty::MinAllowedFrameQP:
    case CompressionProperty::MaxAllowedFrameQP: {
      const int64_t* qp = std::get_if<int64_t>(&value);
      if (!qp || *qp < 0 || *qp > 51) return kVideoParameterErr;
      break;
    }
    case CompressionProperty::AverageBitRate: {
      const int64_t* bits = std::get_if<int64_t>(&value);
      if (!bits || *bits < 0) return kVideoParameterErr;
      // Passes a new rate to an encoder that is already open. Zero is only stored, since it stands
      // for no bit rate.
      if (impl_->encoder && *bits > 0) impl_->encoder->SetBitRate(*bits);
      break;
    }
    default:
      break;
  }
  impl_->properties[int(key)] = value;
  return kVideoNoErr;
}

VideoStatus CompressionSession::CopyProperty(CompressionProperty key, VideoPropertyValue* out) const {
  if (!out) return kVideoParameterErr;
  std::lock_guard lock(impl_->mutex);
  if (impl_->invalidated) return kVideoInvalidSessionErr;
  switch (key) {
    case CompressionProperty::UsingHardwareAcceleratedVideoEncoder:
      *out = impl_->hardware;
      return kVideoNoErr;
    case CompressionProperty::SupportsBaseFrameQP:
      // Frames take no QP of their own here.
      *out = false;
      return kVideoNoErr;
    default: {
      auto found = impl_->properties.find(int(key));
      // A property that was never set has no default to report.
      if (found == impl_->properties.end()) return kVideoPropertyNotSupportedErr;
      *out = found->second;
      return kVideoNoErr;
    }
  }
}

// Optional: opening here spares the first EncodeFrame the time it takes.
VideoStatus CompressionSession::PrepareToEncodeFrames() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->invalidated) return kVideoInvalidSessionErr;
  return impl_->PrepareLocked();
}

PixelBufferRef CompressionSession::CreatePixelBufferFromPool() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->invalidated) return nullptr;
  for (const PixelBufferRef& buffer : impl_->pool) {
    // A count of 1 means that only the pool holds the buffer. Returning it raises the count while
    // the mutex is held, so two callers cannot be given the same one.
    if (buffer.use_count() == 1) return buffer;
  }
  PixelBufferRef buffer = PixelBuffer::Create(impl_->spec.sourcePixelFormat, impl_->spec.width, impl_->spec.height);
  // At most six buffers are kept. Further ones are still handed out, but are freed by their last
  // holder instead of coming back.
  if (buffer && impl_->pool.size() < 6) impl_->pool.push_back(buffer);
  return buffer;
}

// Encodes under the mutex, then calls the handler on the calling thread before returning. Frames
// must match the session's format and size exactly.
VideoStatus CompressionSession::EncodeFrame(const PixelBufferRef& image, int64_t presentationTime, int64_t duration,
                                            const EncodeFrameOptions* options, VideoFrameReference reference) {
  std::vector<Impl::Output> outputs;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->invalidated) return kVideoInvalidSessionErr;
    if (!image || image->Format() != impl_->spec.sourcePixelFormat || image->Width() != impl_->spec.width ||
        image->Height() != impl_->spec.height) {
      return kVideoParameterErr;
    }
    if (VideoStatus status = impl_->PrepareLocked(); status != kVideoNoErr) return status;
    int64_t sequence = impl_->nextSequence++;
    const bool forceKeyFrame = options && options->forceKeyFrame;
    // Rows the capture did not change since the frame submitted before this
    // one need no new look.
    const FrameChanges& changes = image->Changes();
    // The row list counts only if it was made against the very frame the encoder saw last. If that
    // was number 41, a list since 41 is used and one since 40 is not. A forced key frame needs
    // every row.
    const bool known = changes.since != 0 && changes.since == impl_->lastFrame && !forceKeyFrame;
    // Entered before encoding because the unit usually comes out of the same call.
    impl_->pending[sequence] = {presentationTime, duration, reference};
    const bool encoded = impl_->encoder->Encode(*image, sequence, forceKeyFrame, known ? &changes.rows : nullptr,
                                                impl_->units);
    // After a failure the encoder's last picture is unknown, so 0 makes it look at the whole of
    // the next frame.
    impl_->lastFrame = encoded ? changes.frame : 0;
    if (!encoded) {
      // Leftovers would otherwise be taken for output of the next frame.
      impl_->pending.erase(sequence);
      impl_->units.clear();
      return kVideoEncoderMalfunctionErr;
    }
    impl_->Collect(outputs);
  }
  // The wait comes after the mutex is released, so other calls on the session are not held up. The
  // sleep takes only time, while SpendThreadCpu below keeps a processor busy.
  if (impl_->encodeDelayMicroseconds > 0) {
    std::this_thread::sleep_for(std::chrono::microseconds(impl_->encodeDelayMicroseconds));
  }
  if (impl_->encodeCostMicroseconds > 0) SpendThreadCpu(std::chrono::microseconds(impl_->encodeCostMicroseconds));
  impl_->Deliver(outputs);
  return kVideoNoErr;
}

// Hands out what the encoder has ready. A failed drain reaches the handler as an extra output
// without a reference, while the call itself still succeeds; with no encoder opened yet there is
// nothing to deliver.
VideoStatus CompressionSession::CompleteFrames() {
  std::vector<Impl::Output> outputs;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->invalidated) return kVideoInvalidSessionErr;
    if (impl_->encoder) {
      const bool drained = impl_->encoder->Drain(impl_->units);
      impl_->Collect(outputs);
      if (!drained) outputs.push_back({kVideoEncoderMalfunctionErr, {}, {}});
    }
  }
  impl_->Deliver(outputs);
  return kVideoNoErr;
}

// Waits for a running encode through the mutex, then drops everything without a flush: frames
// still pending get no callback. A Deliver already under way on another thread can still call the
// handler after this returns.
void CompressionSession::Invalidate() {
  std::lock_guard lock(impl_->mutex);
  impl_->invalidated = true;
  impl_->encoder.reset();
  impl_->pool.clear();
  impl_->pending.clear();
}

// ---------------------------------------------------------------------------
// Decompression

// More frames than the decoder can hold back before it outputs a picture.
constexpr size_t kMaxPendingDecodeFrames = 32;

// Unlike compression, the decoder is opened when the session is created. The mutex guards the
// decoder, the converters, the pool and the comparison state.
struct DecompressionSession::Impl {
  VideoFormatDescription::Ref format;
  DecompressionSessionSpec spec;
  DecompressionOutputHandler output;
  bool hardware = true;
  int64_t decodeCostMicroseconds = 0;  // a slow machine, as a test policy makes it

  mutable std::mutex mutex;
  AVCodecContext* context = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  bool invalidated = false;
  bool realTime = false;
  int64_t nextSequence = 0;
  struct Pending {
    int64_t presentationTime = 0;
    VideoFrameReference reference;
  };
  std::map<int64_t, Pending> pending;
  // Built at the first frame whose range differs from the destination's and kept until the
  // source's range changes.
  std::unique_ptr<RangeMap> rangeMap;
  bool rangeMapFromFull = false;
  // Kept between frames together with the geometry, formats and range it was made for, listed in
  // the fields below.
  SwsContext* converter = nullptr;
  int converterWidth = 0, converterHeight = 0;
  AVPixelFormat converterSource = AV_PIX_FMT_NONE, converterTarget = AV_PIX_FMT_NONE;
  bool converterFullRange = false;

  struct Output {
    VideoStatus status = kVideoNoErr;
    PixelBufferRef image;
    int64_t presentationTime = 0;
    VideoFrameReference reference;
  };

  // Close only empties lastDecoded; the frame itself is freed here.
  ~Impl() {
    Close();
    av_frame_free(&lastDecoded);
  }
  // Can run twice, from Invalidate and then from the destructor, so each pointer is left null or
  // each container empty.
  void Close() {
    if (context) avcodec_free_context(&context);
    if (packet) av_packet_free(&packet);
    if (frame) av_frame_free(&frame);
    sws_freeContext(converter);
    converter = nullptr;
    FreeBandConverters();
    pool.clear();
    lastMade.reset();
    uncompared = 0;
    av_frame_unref(lastDecoded);
  }

  VideoStatus Open() {
    bool hevc = format->MediaSubtype() == kVideoCodecHEVC;
    // Open relies on this record being present; Create refuses formats without it.
    const std::vector<uint8_t>* record = format->ExtensionAtom(hevc ? "hvcC" : "avcC");
    const AVCodec* codec = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    if (!codec) return kVideoCouldNotFindDecoderErr;
    context = avcodec_alloc_context3(codec);
    packet = av_packet_alloc();
    frame = av_frame_alloc();
    if (!context || !packet || !frame) return kVideoAllocationFailedErr;
    // libavcodec frees this block with the context, so it must come from its own allocator. Its
    // parsers may read past the end, hence the zeroed padding.
    context->extradata = static_cast<uint8_t*>(av_mallocz(record->size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!context->extradata) return kVideoAllocationFailedErr;
    std::memcpy(context->extradata, record->data(), record->size());
    context->extradata_size = int(record->size());
    context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    // Slice threads share the work of one frame, while frame threads would delay the output by
    // several. The conversion also borrows these threads later.
    context->thread_type = FF_THREAD_SLICE;
    context->thread_count = 0;
    // Makes the decoder refuse pictures larger than a session may carry before it allocates memory
    // for them.
    context->max_pixels = int64_t(kVideoMaxDimension) * kVideoMaxDimension;
    av_log_set_level(AV_LOG_FATAL);
    if (avcodec_open2(context, codec, nullptr) < 0) return kVideoCouldNotCreateInstanceErr;
    return kVideoNoErr;
  }

  // Output images are reused once every holder has let go of them, as a
  // pixel-buffer pool would.
  std::vector<PixelBufferRef> pool;
  PixelBufferRef TakeFromPool(PixelFormat format, int width, int height) {
    // lastMade counts as a holder too, so the image that the next frame is compared with is not
    // handed out and overwritten.
    for (const PixelBufferRef& buffer : pool) {
      if (buffer.use_count() == 1 && buffer->Format() == format && buffer->Width() == width &&
          buffer->Height() == height) {
        return buffer;
      }
    }
    PixelBufferRef buffer = format == PixelFormat::BGRA ? PixelBuffer::CreateShared(format, width, height)
                                                           : PixelBuffer::Create(format, width, height);
    if (!buffer) return nullptr;
    // The oldest buffer only leaves the pool; whoever still holds it keeps it alive.
    if (pool.size() >= 6) pool.erase(pool.begin());
    pool.push_back(buffer);
    return buffer;
  }

  // The last image made in a bi-planar layout, to tell which rows the next
  // one changes.
  PixelBufferRef lastMade;

  // Comparing a frame with the one before pays only while frames leave most
  // of the picture alone. Once one changed most of it (a video, a scroll),
  // the next ones likely do too: they are taken as changed throughout without
  // comparing, and every kCompareAgainEvery-th one compared again.
  static constexpr int kCompareAgainEvery = 8;
  int uncompared = 0;  // frames still to take as changed throughout
  // The rows in which `a` differs from `b`, or none when most of them do or
  // when this frame is not compared.
  std::optional<std::vector<std::pair<int, int>>> ChangedBands(const std::vector<PlaneRows>& a,
                                                               const std::vector<PlaneRows>& b, int height) {
    // Each skipped frame uses up one count, and the frame after the last skipped one is compared
    // again.
    if (uncompared > 0) {
      --uncompared;
      return std::nullopt;
    }
    // Three quarters of the height is the limit: 810 rows of 1080. Passing it skips the next seven
    // frames, so the eighth is compared.
    auto rows = DifferingBands(a, b, height, height * 3 / 4);
    if (!rows) uncompared = kCompareAgainEvery - 1;
    return rows;
  }

  // Numbers `image` and names the rows in which it differs from the image
  // made before it, in bands of a macroblock's 16 rows: whoever shows the
  // pictures can pass over the others.
  void MarkChangedRows(const PixelBufferRef& image) {
    // Works on finished pixels, so it must come after the planes are filled. Where it returns
    // early, `since` stays as Convert reset it and names no earlier frame.
    FrameChanges& changes = image->Changes();
    changes.frame = NextFrameNumber();
    // Exchanged before the checks, so an image that cannot be compared still becomes the one the
    // next is compared with.
    const PixelBufferRef previous = std::exchange(lastMade, image);
    if (!previous || previous == image || previous->Format() != image->Format() ||
        previous->Width() != image->Width() || previous->Height() != image->Height())
      return;
    auto planes = [](const PixelBuffer& image) {
      // Only 4:2:0 has half as many chroma rows as picture rows; in the other layouts they match.
      const int shift = ChromaHeightDivisor(image.Format()) == 2 ? 1 : 0;
      return std::vector<PlaneRows>{
          {image.PlaneData(0), image.PlaneBytesPerRow(0), size_t(image.PlaneWidth(0)) * image.PlaneBytesPerSample(0), 0},
          {image.PlaneData(1), image.PlaneBytesPerRow(1), size_t(image.PlaneWidth(1)) * image.PlaneBytesPerSample(1),
           shift}};
    };
    auto rows = ChangedBands(planes(*image), planes(*previous), image->Height());
    if (!rows) return;  // changed throughout: named as a whole picture
    changes.rows = std::move(*rows);
    // Set only once the rows are known, since it tells readers that the list is relative to that
    // frame.
    changes.since = previous->Changes().frame;
  }

  // The conversion of a decoded frame runs on the decoder's own threads, the
  // ones that have just decoded it (the context's slice threads, through its
  // execute2): the calling thread and at most two others, each taking the
  // next band as it finishes one, so a thread the system holds back delays
  // the picture by a band at most. part(band, thread) runs once for every
  // band in [0, count); `thread` is below DecoderThreads(). Every thread the
  // call wakes must check in before it returns: at 1080p on a busy machine
  // three threads added 0.6 ms to a frame's decoding, all nine the decoder
  // has 1.9 ms, and libswscale's own four 1.2 ms. (A copy into a bi-planar
  // picture stays on the calling thread: spread over the threads it took
  // more processor time and no less wall time.)
  static constexpr int kConversionThreads = 3;
  // Read after the decoder is open, when the codec may have replaced the requested 0 by a real
  // count.
  int DecoderThreads() const { return std::max(1, context->thread_count); }
  // Borrows the decoder's context, so it must run between decoding calls: Drain gets here after a
  // frame came out, with the session's mutex held.
  void RunOnDecoderThreads(int count, const std::function<void(int band, int thread)>& part) {
    if (count <= 0) return;
    struct Work {
      const std::function<void(int, int)>& part;
      int count;
      std::atomic<int> next = 0;  // the next band to take
    } work{part, count};
    // execute2 takes a plain function pointer, so the lambda captures nothing and reaches the work
    // through the argument.
    auto job = [](AVCodecContext*, void* argument, int, int thread) {
      // Nothing of `work` is read after this thread's last take, which the
      // caller's closing read is ordered after.
      Work& work = *static_cast<Work*>(argument);
      const int count = work.count;
      // Each fetch_add hands out one number, so no band is done twice; a number at or above the
      // count ends the thread's loop.
      for (int band; (band = work.next.fetch_add(1, std::memory_order_acq_rel)) < count;) work.part(band, thread);
      return 0;
    };
    // No more jobs than bands: a change of two bands wakes two jobs, not three.
    context->execute2(context, job, &work, nullptr, std::min({kConversionThreads, DecoderThreads(), count}));
    // Every band's work before this thread reads the picture: libavutil
    // orders it with atomics built without the thread checker, which sees
    // this one.
    [[maybe_unused]] const int taken = work.next.load(std::memory_order_acquire);
  }

  // Unscaled planar YCbCr to 'BGRA' by macroblock bands of 16 rows: one
  // libswscale context per decoder thread and band height (16, and the
  // picture's last band), made on the calling thread for the frame's
  // geometry.
  std::vector<std::map<int, SwsContext*>> bandConverters;  // [thread][band height]
  // These three fields say what the converters were made for. The picture's height is not among
  // them, because the converters are stored by band height.
  int bandWidth = 0;
  AVPixelFormat bandSource = AV_PIX_FMT_NONE;
  bool bandFullRange = false;
  void FreeBandConverters() {
    for (auto& heights : bandConverters) {
      for (auto& [height, converter] : heights) sws_freeContext(converter);
    }
    bandConverters.clear();
  }
  bool PrepareBandConverters(int width, int height, AVPixelFormat planar, bool fullRange) {
    if (bandWidth != width || bandSource != planar || bandFullRange != fullRange) {
      FreeBandConverters();
      bandWidth = width;
      bandSource = planar;
      bandFullRange = fullRange;
    }
    // A libswscale context carries working state, so no two threads may share one.
    bandConverters.resize(size_t(DecoderThreads()));
    for (auto& heights : bandConverters) {
      // A picture of 1080 rows needs heights 16 and 8, one of 1088 only 16, and one of 10 rows
      // only 10, which the map keeps once.
      for (int band : {std::min(16, height), height % 16}) {
        if (band == 0 || heights.count(band) != 0) continue;
        SwsContext* converter =
            CreateThreadedScaler(width, band, planar, width, band, AV_PIX_FMT_BGRA, SWS_POINT, fullRange, true, 1);
        if (converter == nullptr) return false;
        heights[band] = converter;
      }
    }
    return true;
  }
  // Rows [first, end) of each range (on the 16-row grid) converted into
  // `image`.
  bool ConvertBands(const AVFrame* decoded, AVPixelFormat planar, bool fullRange, PixelBuffer& image,
                    const std::vector<std::pair<int, int>>& rows) {
    // Everything is created before the threads start, so they only look converters up and the maps
    // need no lock.
    if (!PrepareBandConverters(decoded->width, decoded->height, planar, fullRange)) return false;
    const AVPixFmtDescriptor* layout = av_pix_fmt_desc_get(planar);
    if (layout == nullptr) return false;
    std::vector<int> bands;  // first rows
    // Ranges must start on a multiple of 16, so that the band heights met below are those that
    // were prepared.
    for (const auto& [first, end] : rows) {
      for (int row = first; row < end; row += 16) bands.push_back(row);
    }
    // Atomic because several threads may report a failure.
    std::atomic<bool> ok = true;
    RunOnDecoderThreads(int(bands.size()), [&](int index, int thread) {
      const int row = bands[size_t(index)];
      // For 1080 rows the band that starts at 1072 has 8.
      const int band = std::min(16, decoded->height - row);
      auto& heights = bandConverters[size_t(thread)];
      const auto found = heights.find(band);
      if (found == heights.end()) {
        ok = false;
        return;
      }
      const uint8_t* source[4] = {};
      int sourceStride[4] = {};
      for (int plane = 0; plane < 3; ++plane) {
        // With half-height chroma, picture row 48 is chroma row 24; rows on the 16-row grid divide
        // without a remainder.
        const int planeRow = plane == 0 ? row : row >> layout->log2_chroma_h;
        source[plane] = decoded->data[plane] + ptrdiff_t(planeRow) * decoded->linesize[plane];
        sourceStride[plane] = decoded->linesize[plane];
      }
      // Each band writes rows of its own, so the threads need no lock on the image.
      uint8_t* destination[4] = {image.PlaneData(0) + size_t(row) * image.PlaneBytesPerRow(0)};
      const int destinationStride[4] = {int(image.PlaneBytesPerRow(0))};
      // Each context takes its band for a whole picture, hence the slice from 0; a count other
      // than the band's height is a failure.
      if (sws_scale(found->second, source, sourceStride, 0, band, destination, destinationStride) != band) ok = false;
    });
    return ok;
  }

  // A 'BGRA' image made from a planar frame like the last one: that image's
  // rows where the frames agree, the others converted.
  AVFrame* lastDecoded = av_frame_alloc();

  // False means that the caller must convert the whole picture, which also overwrites anything
  // written here before a failure.
  bool ConvertChangedRows(const AVFrame* decoded, AVPixelFormat planar, bool fullRange, const PixelBufferRef& image) {
    // The old pixels can be reused only if the last image came from a frame of the same format,
    // size and range, because otherwise equal samples could mean other colours.
    if (!lastMade || lastMade == image || lastMade->Format() != PixelFormat::BGRA || lastDecoded->data[0] == nullptr ||
        lastDecoded->format != decoded->format || lastDecoded->width != decoded->width ||
        lastDecoded->height != decoded->height || lastDecoded->color_range != decoded->color_range ||
        lastMade->Width() != decoded->width || lastMade->Height() != decoded->height)
      return false;
    const AVPixFmtDescriptor* layout = av_pix_fmt_desc_get(AVPixelFormat(decoded->format));
    if (layout == nullptr || (layout->flags & AV_PIX_FMT_FLAG_PLANAR) == 0 || layout->nb_components != 3) return false;
    // Rounded up, so a width of 1921 has 961 chroma samples.
    const int chromaWidth = AV_CEIL_RSHIFT(decoded->width, layout->log2_chroma_w);
    auto planes = [&](const AVFrame* f) {
      std::vector<PlaneRows> rows;
      for (int plane = 0; plane < 3; ++plane) {
        rows.push_back({f->data[plane], size_t(f->linesize[plane]), size_t(plane == 0 ? decoded->width : chromaWidth),
                        plane == 0 ? 0 : layout->log2_chroma_h});
      }
      return rows;
    };
    // Most of the picture: converted whole.
    std::optional<std::vector<std::pair<int, int>>> changed =
        ChangedBands(planes(decoded), planes(lastDecoded), decoded->height);
    if (!changed) return false;
    std::vector<std::pair<int, int>>& rows = *changed;
    // A pooled image still holds some older picture, so every row has to be written: the unchanged
    // ones copied here, the others converted next.
    CopyRowsOutside(*lastMade, *image, rows);
    if (!ConvertBands(decoded, planar, fullRange, *image, rows)) return false;
    // An empty list together with a valid earlier number says that nothing changed.
    image->Changes() = FrameChanges{NextFrameNumber(), lastMade->Changes().frame, std::move(rows)};
    return true;
  }

  // Keeps what the next 'BGRA' image is made against.
  void KeepMade(const AVFrame* decoded, const PixelBufferRef& image) {
    // lastDecoded takes a reference to the decoder's buffers instead of a copy. If that fails it
    // stays empty, and the next frame is converted whole.
    av_frame_unref(lastDecoded);
    if (av_frame_ref(lastDecoded, decoded) < 0) av_frame_unref(lastDecoded);
    lastMade = image;
  }

  // The decoded frame in the destination format, or null.
  PixelBufferRef Convert(const AVFrame* decoded) {
    PixelFormat destination = spec.destinationPixelFormat;
    PixelBufferRef image = TakeFromPool(destination, decoded->width, decoded->height);
    if (!image) return nullptr;
    // A reused buffer still carries the numbers and rows of its last picture.
    image->Changes() = FrameChanges{};
    SetBT709(image->Attachments());
    // The full range shows either in the range field or in the older YUVJ formats. Those have the
    // same layout as the plain ones, so they are folded into them once the range is noted.
    bool fullRangeSource = decoded->color_range == AVCOL_RANGE_JPEG || decoded->format == AV_PIX_FMT_YUVJ420P ||
                           decoded->format == AV_PIX_FMT_YUVJ422P || decoded->format == AV_PIX_FMT_YUVJ444P;
    AVPixelFormat planar = AVPixelFormat(decoded->format);
    if (planar == AV_PIX_FMT_YUVJ420P) planar = AV_PIX_FMT_YUV420P;
    if (planar == AV_PIX_FMT_YUVJ422P) planar = AV_PIX_FMT_YUV422P;
    if (planar == AV_PIX_FMT_YUVJ444P) planar = AV_PIX_FMT_YUV444P;
    PixelFormat sourceLayout;
    switch (planar) {
      case AV_PIX_FMT_YUV420P: sourceLayout = PixelFormat::YUV420BiPlanarVideoRange; break;
      case AV_PIX_FMT_YUV422P: sourceLayout = PixelFormat::YUV422BiPlanarVideoRange; break;
      case AV_PIX_FMT_YUV444P: sourceLayout = PixelFormat::YUV444BiPlanarVideoRange; break;
      default: return nullptr;  // deeper or unusual formats are not carried
    }
    if (fullRangeSource) {
      // Moves from the video-range code to the full-range one by the step between '420v' and
      // '420f', which relies on the codes of all three layouts differing by the same amount.
      sourceLayout = PixelFormat(uint32_t(sourceLayout) - uint32_t(FourCC("420v")) + uint32_t(FourCC("420f")));
    }
    // With equal chroma layouts only the interleaving differs, so no scaler is needed.
    bool sameLayout = destination != PixelFormat::BGRA && ChromaWidthDivisor(destination) == ChromaWidthDivisor(sourceLayout) &&
                      ChromaHeightDivisor(destination) == ChromaHeightDivisor(sourceLayout);
    if (sameLayout) {
      if (IsFullRange(destination) == IsFullRange(sourceLayout)) {
        CopyPlane(decoded->data[0], size_t(decoded->linesize[0]), image->PlaneData(0), image->PlaneBytesPerRow(0),
                  size_t(decoded->width), decoded->height);
        Interleave(decoded->data[1], size_t(decoded->linesize[1]), decoded->data[2], size_t(decoded->linesize[2]),
                   image->PlaneData(1), image->PlaneBytesPerRow(1), image->PlaneWidth(1), image->PlaneHeight(1));
        MarkChangedRows(image);
        return image;
      }
      // The stream's range differs from the image's: map the samples.
      if (!rangeMap || rangeMapFromFull != fullRangeSource) {
        // Keyed by the source's range alone, because the destination format is fixed for the
        // session.
        rangeMap = std::make_unique<RangeMap>(MakeRangeMap(fullRangeSource, IsFullRange(destination)));
        rangeMapFromFull = fullRangeSource;
      }
      MapPlane(decoded->data[0], size_t(decoded->linesize[0]), image->PlaneData(0), image->PlaneBytesPerRow(0),
               size_t(decoded->width), decoded->height, rangeMap->luma);
      InterleaveMapped(decoded->data[1], size_t(decoded->linesize[1]), decoded->data[2], size_t(decoded->linesize[2]),
                       image->PlaneData(1), image->PlaneBytesPerRow(1), image->PlaneWidth(1), image->PlaneHeight(1),
                       rangeMap->chroma);
      MarkChangedRows(image);
      return image;
    }
    // 'BGRA' of the same size, the receiver's every frame: libswscale's
    // unscaled vector path, at a few times the cost of a copy, on the decoder's
    // threads; only the rows that changed where few did.
    if (destination == PixelFormat::BGRA) {
      if (!ConvertChangedRows(decoded, planar, fullRangeSource, image)) {
        if (!ConvertBands(decoded, planar, fullRangeSource, *image, {{0, decoded->height}})) return nullptr;
        // A `since` of 0 names no earlier frame, so the whole picture counts as new.
        image->Changes() = FrameChanges{NextFrameNumber(), 0, {}};
      }
      // Reached only after a full success, so lastDecoded and lastMade keep describing the same
      // picture.
      KeepMade(decoded, image);
      return image;
    }
    // Other layouts: one libswscale pass from the planar frame with the
    // careful filter (rare), its context kept while the frame geometry stays
    // the same.
    AVPixelFormat target = BiPlanarFormatFor(destination);
    // libswscale writes no NV16: such images go through planar 4:2:2.
    const bool viaPlanar = !sws_isSupportedOutput(target);
    if (viaPlanar) target = PlanarFormatFor(destination);
    // The context depends on all of these values, so a change in one of them means a new context.
    if (!converter || converterWidth != decoded->width || converterHeight != decoded->height ||
        converterSource != planar || converterTarget != target || converterFullRange != fullRangeSource) {
      sws_freeContext(converter);
      converter = CreateThreadedScaler(decoded->width, decoded->height, planar, decoded->width, decoded->height, target,
                                       SWS_BICUBIC | SWS_FULL_CHR_H_INT | SWS_ACCURATE_RND, fullRangeSource,
                                       IsFullRange(destination));
      if (!converter) return nullptr;
      converterWidth = decoded->width;
      converterHeight = decoded->height;
      converterSource = planar;
      converterTarget = target;
      converterFullRange = fullRangeSource;
    }
    // libswscale reads four entries, so unused planes are null with a stride of 0.
    uint8_t* dstData[4] = {image->PlaneData(0), image->PlaneCount() > 1 ? image->PlaneData(1) : nullptr, nullptr,
                           nullptr};
    int dstStride[4] = {int(image->PlaneBytesPerRow(0)), image->PlaneCount() > 1 ? int(image->PlaneBytesPerRow(1)) : 0,
                        0, 0};
    std::vector<uint8_t> chromaPlanes;
    const int cw = image->PlaneCount() > 1 ? image->PlaneWidth(1) : 0;
    const int ch = image->PlaneCount() > 1 ? image->PlaneHeight(1) : 0;
    if (viaPlanar) {
      // Both chroma planes share one buffer without padding: for 4:2:2 at 1280 by 720 each takes
      // 640 times 720 bytes, 921600 together.
      chromaPlanes.resize(size_t(cw) * size_t(ch) * 2);
      dstData[1] = chromaPlanes.data();
      dstData[2] = chromaPlanes.data() + size_t(cw) * size_t(ch);
      dstStride[1] = dstStride[2] = cw;
    }
    // Anything less than the full height means that the image is incomplete, so it is not
    // returned.
    if (sws_scale(converter, decoded->data, decoded->linesize, 0, decoded->height, dstData, dstStride) !=
        decoded->height) {
      return nullptr;
    }
    if (viaPlanar) {
      Interleave(dstData[1], size_t(cw), dstData[2], size_t(cw), image->PlaneData(1), image->PlaneBytesPerRow(1), cw, ch);
    }
    // The changes stay as reset above: this path compares nothing and leaves lastMade alone.
    return image;
  }

  void Drain(std::vector<Output>& outputs) {
    while (true) {
      int result = avcodec_receive_frame(context, frame);
      if (result != 0) {
        // Wanting more input and having reached the end are normal. Any other result becomes one
        // failed output without a reference, since no frame came with it.
        if (result != AVERROR(EAGAIN) && result != AVERROR_EOF) outputs.push_back({kVideoDecoderMalfunctionErr, {}, 0, {}});
        return;
      }
      Pending info;
      // The decoder passes the packet's timestamp on to the frame, which is the sequence number
      // DecodeFrame gave it.
      auto found = pending.find(frame->pts);
      if (found != pending.end()) {
        info = found->second;
        // Entries older than this picture go too: they belong to packets that gave none.
        pending.erase(pending.begin(), std::next(found));
      }
      Output out;
      out.presentationTime = info.presentationTime;
      out.reference = info.reference;
      // A picture that differs from the size its parameter sets announced is
      // not delivered: nothing downstream is sized by a peer's later claims.
      if (frame->width != format->Width() || frame->height != format->Height()) {
        out.status = kVideoDecoderBadDataErr;
      } else {
        out.image = Convert(frame);
        if (!out.image) out.status = kVideoDecoderBadDataErr;
      }
      // Releases the decoder's picture before the next one is received; KeepMade holds a reference
      // of its own where one is needed.
      av_frame_unref(frame);
      outputs.push_back(std::move(out));
    }
  }

  // Called after the mutex is released, on the thread that submitted the sample or waited, so the
  // handler may use the session.
  void Deliver(const std::vector<Output>& outputs) {
    if (!output) return;
    for (const Output& out : outputs) output(out.status, out.image, out.presentationTime, out.reference);
  }
};

DecompressionSession::DecompressionSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DecompressionSession::~DecompressionSession() = default;

// Opens the decoder right away, so a stream that cannot be decoded is refused here and not at the
// first frame.
VideoStatus DecompressionSession::Create(const VideoFormatDescription::Ref& format, const DecompressionSessionSpec& spec,
                                         DecompressionOutputHandler output, Ref* out) {
  if (!out) return kVideoParameterErr;
  *out = nullptr;
  if (!format || !SupportedDestinationFormat(spec.destinationPixelFormat)) return kVideoParameterErr;
  bool hevc = format->MediaSubtype() == kVideoCodecHEVC;
  // Open reads this configuration record without a further check.
  if ((!hevc && format->MediaSubtype() != kVideoCodecH264) || !format->ExtensionAtom(hevc ? "hvcC" : "avcC")) {
    return kVideoDecoderUnsupportedDataFormatErr;
  }
  if (format->Width() < 1 || format->Height() < 1 || format->Width() > kVideoMaxDimension ||
      format->Height() > kVideoMaxDimension) {
    return kVideoDecoderUnsupportedDataFormatErr;
  }
  VideoCodecPolicy policy = CurrentVideoCodecPolicy(
      {false, format->MediaSubtype(), spec.destinationPixelFormat, format->Width(), format->Height()});
  if (policy.createStatus != kVideoNoErr) return policy.createStatus;
  auto impl = std::make_unique<Impl>();
  impl->format = format;
  impl->spec = spec;
  impl->output = std::move(output);
  impl->hardware = policy.hardware;
  impl->decodeCostMicroseconds = std::max<int64_t>(policy.decodeCostMicroseconds, 0);
  // On failure the unique pointer destroys the half-open state, and its destructor frees what was
  // allocated.
  if (VideoStatus status = impl->Open(); status != kVideoNoErr) return status;
  out->reset(new DecompressionSession(std::move(impl)));
  return kVideoNoErr;
}

VideoStatus DecompressionSession::SetProperty(DecompressionProperty key, const VideoPropertyValue& value) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->invalidated) return kVideoInvalidSessionErr;
  // The hardware flag comes from the policy and cannot be set; a bool for any other key is stored
  // as realTime.
  if (key == DecompressionProperty::UsingHardwareAcceleratedVideoDecoder) return kVideoPropertyReadOnlyErr;
  const bool* flag = std::get_if<bool>(&value);
  if (!flag) return kVideoParameterErr;
  impl_->realTime = *flag;
  return kVideoNoErr;
}

VideoStatus DecompressionSession::CopyProperty(DecompressionProperty key, VideoPropertyValue* out) const {
  if (!out) return kVideoParameterErr;
  std::lock_guard lock(impl_->mutex);
  if (impl_->invalidated) return kVideoInvalidSessionErr;
  *out = key == DecompressionProperty::RealTime ? impl_->realTime : impl_->hardware;
  return kVideoNoErr;
}

// Decodes one sample under the mutex and calls the handler before returning. The status concerns
// the submitted data; failures of single pictures reach the handler instead.
VideoStatus DecompressionSession::DecodeFrame(const EncodedVideoSample& sample, VideoFrameReference reference) {
  std::vector<Impl::Output> outputs;
  VideoStatus status = kVideoNoErr;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->invalidated) return kVideoInvalidSessionErr;
    // av_new_packet takes an int and adds padding, so the size must leave room for both.
    if (sample.data.empty() || sample.data.size() > INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE) return kVideoParameterErr;
    // A sample without a format is taken to be in the session's own.
    if (sample.format && !sample.format->Equals(*impl_->format)) return kVideoDecoderUnsupportedDataFormatErr;
    if (av_new_packet(impl_->packet, int(sample.data.size())) < 0) return kVideoAllocationFailedErr;
    // Copied because the decoder needs padding behind the data, which the sample's own buffer does
    // not promise.
    std::memcpy(impl_->packet->data, sample.data.data(), sample.data.size());
    int64_t sequence = impl_->nextSequence++;
    impl_->packet->pts = sequence;
    impl_->pending[sequence] = {sample.presentationTime, reference};
    // Units that give no picture (a peer can send them without end) must not
    // grow the bookkeeping: only the last few frames' entries are kept.
    while (impl_->pending.size() > kMaxPendingDecodeFrames) impl_->pending.erase(impl_->pending.begin());
    int result = avcodec_send_packet(impl_->context, impl_->packet);
    av_packet_unref(impl_->packet);
    if (result < 0 && result != AVERROR(EAGAIN)) {
      // A refused packet yields no picture, so its entry would wait for nothing.
      impl_->pending.erase(sequence);
      status = kVideoDecoderBadDataErr;
    }
    // Runs even after a refusal, since pictures from earlier packets may be ready.
    impl_->Drain(outputs);
  }
  if (impl_->decodeCostMicroseconds > 0) SpendThreadCpu(std::chrono::microseconds(impl_->decodeCostMicroseconds));
  impl_->Deliver(outputs);
  return status;
}

// Delivers the pictures that are ready. No end of stream is sent to the decoder, so more samples
// can follow.
VideoStatus DecompressionSession::WaitForAsynchronousFrames() {
  std::vector<Impl::Output> outputs;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->invalidated) return kVideoInvalidSessionErr;
    impl_->Drain(outputs);
    impl_->pending.clear();  // frames the decoder dropped never come back
  }
  impl_->Deliver(outputs);
  return kVideoNoErr;
}

// Close frees the decoder's context, so the other calls must test `invalidated` under the mutex
// before they touch it. Samples still pending get no callback.
void DecompressionSession::Invalidate() {
  std::lock_guard lock(impl_->mutex);
  impl_->invalidated = true;
  impl_->Close();
  impl_->pending.clear();
}

}  // namespace ZolmarenScreen::Platform

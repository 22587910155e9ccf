/*
 * Runs an H.264 or HEVC compression session that must be on hardware and emits its frames as
 * Annex-B bytes. StartSession turns the caller's figures into settings, builds and checks the
 * session, and keeps a function that can rebuild it at another compression step. Encode brings a
 * surface into the session's pixel format, decides on a key frame and hands both to budget_ along
 * with that function. Output arrives in CompressionOutputCallback, which checks the format until
 * one output matches, holds back HEVC bootstrap frames and rewrites the rest for handler_. Atomic
 * flags link the callback with the encoding side.
 */
#include "sharescreen/mac/MacVideoEncoderCore.h"

#include <algorithm>

#include "log/ZolmarenLog.h"
#include "platform/VideoScale.h"
#include "sharescreen/mac/MacVideoFormat.h"

namespace ZolmarenScreen::ShareScreen::Detail {

using namespace Platform;

namespace {

// The comparison is >=, so 1920 x 1080 with its 2073600 pixels does not yet count as high
// resolution.
constexpr uint64_t kHighResolutionPixels = 2073601;  // above 1920 x 1080

bool IsTrue(const VideoPropertyValue& value) {
  const bool* flag = std::get_if<bool>(&value);
  return flag && *flag;
}

void AppendStartCode(std::vector<uint8_t>& out) { out.insert(out.end(), {0, 0, 0, 1}); }

void SetBT709(const CompressionSession::Ref& session) {
  session->SetProperty(CompressionProperty::ColorPrimaries, std::string("ITU_R_709_2"));
  session->SetProperty(CompressionProperty::TransferFunction, std::string("ITU_R_709_2"));
  session->SetProperty(CompressionProperty::YCbCrMatrix, std::string("ITU_R_709_2"));
}

}  // namespace

uint32_t ProfileIdcForChroma(const std::string& chroma) {
  if (chroma == "444") return 244;
  if (chroma == "422") return 122;
  return 77;
}

MacVideoEncoderCore::~MacVideoEncoderCore() { Stop(); }

bool MacVideoEncoderCore::ReadHardwareFlag() const {
  if (!session_) return false;
  VideoPropertyValue value;
  return session_->CopyProperty(CompressionProperty::UsingHardwareAcceleratedVideoEncoder, &value) == kVideoNoErr &&
         IsTrue(value);
}

// CompleteFrames comes first, so pending frames still reach the callback, and perhaps the handler,
// before the session is invalidated. budget_ and rebuild_ stay untouched, since a rebuild passes
// through here too.
void MacVideoEncoderCore::TearDown() {
  keyFrameRequested_.store(false);
  if (!session_) return;
  session_->CompleteFrames();
  session_->Invalidate();
  session_.reset();
}

// Pure arithmetic on the arguments; nothing here touches a session. profileLevel gets a name only
// for 4:2:0, and ApplySettings leaves the profile alone when it is null.
EncoderSessionSettings EncoderSessionSettings::For(bool hevc, uint32_t width, uint32_t height, uint32_t fps,
                                                   uint32_t bitrate, float quality, uint32_t maxQP,
                                                   const std::string& chroma) {
  EncoderSessionSettings settings;
  settings.inputFormat = chroma == "420" ? FourCC("420f") : PixelFormatForVideoChroma(chroma);
  if (chroma == "420") settings.profileLevel = hevc ? "HEVC_Main_AutoLevel" : "H264_Main_AutoLevel";
  // A frame rate of 0 becomes 1, which keeps the key-frame interval at 8 or more; 30 fps gives 240
  // frames, or eight seconds.
  settings.frameRate = std::max(fps, 1u);
  settings.keyFrameInterval = 8 * settings.frameRate;
  settings.requestedQuality = std::clamp(quality, 0.0f, 1.0f);
  if (hevc) {
    // HEVC takes the negotiated figures as they are.
    settings.bitrate = bitrate;
    settings.quality = settings.requestedQuality;
    settings.maxQP = maxQP != 0 ? std::min(maxQP, 51u) : 0;
    return settings;
  }
  // H.264 keeps a margin for real time: a share of the bit rate under a hard
  // per-second cap, a quality ceiling and a QP floor, harsher above 1080p.
  settings.highResolution = uint64_t(width) * height >= kHighResolutionPixels;
  settings.bitratePercent = settings.highResolution ? 40 : 75;
  // The product is taken in 64 bits because 32 would overflow above about 57 Mbit/s at 75 percent,
  // and the lower bound keeps the rate from reaching 0. At 1920 x 1080, 10000000 bit/s becomes
  // 7500000.
  settings.bitrate = uint32_t(std::max<uint64_t>(uint64_t(bitrate) * settings.bitratePercent / 100, 1));
  settings.limitDataRate = true;
  // This is 110 percent of the reduced rate, divided by 8 for bytes: 7500000 * 110 / 800 = 1031250
  // bytes per second.
  settings.dataRateBytesPerSecond = int64_t(uint64_t(settings.bitrate) * 110 / 800);
  settings.quality = std::min(settings.requestedQuality, settings.highResolution ? 0.50f : 0.80f);
  // The caller's limit can only be raised to the floor or cut to 51: up to 1080p, 0 gives 32 and
  // 40 stays 40; above it both give 44.
  settings.maxQP = std::min(std::max(maxQP, settings.highResolution ? 44u : 32u), 51u);
  return settings;
}

// step is empty on a caller's own start and holds the compression level on a rebuild. Only a fresh
// start resets the budget and stores a new rebuild function. Every failure path leaves session_
// empty, so a false result means there is nothing to encode with.
bool MacVideoEncoderCore::StartSession(uint32_t width, uint32_t height, uint32_t fps, uint32_t bitrate, float quality,
                                       uint32_t maxQP, uint32_t baseQP, const std::string& profile,
                                       const std::string& chroma, std::optional<int32_t> step) {
  // H.264 takes a rebuild at step 0 as a fresh start.
  const bool fresh = hevc_ ? !step.has_value() : step.value_or(0) == 0;
  TearDown();
  if (fresh) budget_.Reset(hevc_ && chroma == "444");
  const EncoderSessionSettings settings =
      EncoderSessionSettings::For(hevc_, width, height, fps, bitrate, quality, maxQP, chroma);
  // CreateSession reads the size and inputFormat_ from these members, and the callback compares
  // output with profile_ and chroma_, so they must be in place before the session is made.
  width_ = width;
  height_ = height;
  appliedBaseQP_ = 0;
  frameCounter_ = 0;
  keyFrameRequested_.store(false);
  outputValidated_.store(false);
  bootstrapping_.store(false);
  bootstrapOutputs_.store(0);
  profile_ = profile;
  chroma_ = chroma;
  inputFormat_ = settings.inputFormat;

  if (chroma != "420" && !scaler_.IsAvailable()) {
    if (hevc_) {
      ZolmarenLog(
          "[Zolmaren Screen][ShareScreen] HEVC high-chroma encoder unavailable reason=GPU-converter-unavailable "
          "chroma=%s",
          chroma);
    } else {
      ZolmarenLog(
          "[Zolmaren Screen][ShareScreen] H264 high-chroma encoder unavailable reason=GPU-converter-unavailable "
          "chroma=%s",
          chroma);
    }
    return false;
  }
  if (!CreateSession() || !ApplySettings(settings)) {
    TearDown();
    return false;
  }
  ApplyBaseQP(baseQP);
  // appliedBaseQP_ must already be decided by ApplyBaseQP. The budget receives the reduced H.264
  // rate and quality, not the requested ones.
  budget_.Configure(session_, step.value_or(0), fps, settings.bitrate, settings.quality, appliedBaseQP_);
  bool hardware = false;
  if (!PrepareOnHardware(fps, &hardware)) {
    TearDown();
    return false;
  }

  if (fresh) {
    // Copies of every argument: a rebuild starts the same stream again at
    // another compression step.
    rebuild_ = [this, width, height, fps, bitrate, quality, maxQP, baseQP, profile,
                chroma](int32_t level) -> CompressionSession::Ref {
      if (!StartSession(width, height, fps, bitrate, quality, maxQP, baseQP, profile, chroma, level)) return nullptr;
      // StartSession left the count at 0, where Encode's interval test would force a key frame on
      // the next call; 1 keeps that test from firing.
      frameCounter_ = 1;
      return session_;
    };
  }
  LogStarted(settings, fps, bitrate, maxQP, baseQP, hardware);
  return true;
}

bool MacVideoEncoderCore::CreateSession() {
  CompressionSessionSpec spec;
  spec.width = int(width_);
  spec.height = int(height_);
  spec.codec = hevc_ ? kVideoCodecHEVC : kVideoCodecH264;
  spec.requireHardwareEncoder = true;
  spec.sourcePixelFormat = PixelFormat(inputFormat_);
  spec.metalCompatible = hevc_;
  // The callback keeps a bare this; the destructor calls Stop, which drains and invalidates the
  // session before the members go.
  const VideoStatus status = CompressionSession::Create(
      spec,
      [this](VideoStatus s, const EncodedVideoSample* sample, VideoFrameReference reference) {
        CompressionOutputCallback(s, sample, reference);
      },
      &session_);
  if (status == kVideoNoErr && session_) return true;
  session_.reset();
  if (hevc_) {
    ZolmarenLog("[Zolmaren Screen][ShareScreen] HEVC VTCompressionSessionCreate failed: %d hardwareRequired=YES lowLatency=NO",
                status);
  } else {
    ZolmarenLog("[Zolmaren Screen][ShareScreen] VTCompressionSessionCreate failed: %d", status);
  }
  return false;
}

// Only a refused Main profile is fatal, since the encoder could then choose another chroma format.
// Every other property is a request: a refusal is logged for the rate limit and the max QP and
// ignored elsewhere.
bool MacVideoEncoderCore::ApplySettings(const EncoderSessionSettings& settings) {
  session_->SetProperty(CompressionProperty::RealTime, true);
  session_->SetProperty(CompressionProperty::AllowFrameReordering, false);
  session_->SetProperty(CompressionProperty::PrioritizeEncodingSpeedOverQuality, true);
  SetBT709(session_);

  if (settings.profileLevel != nullptr) {
    const VideoStatus status =
        session_->SetProperty(CompressionProperty::ProfileLevel, std::string(settings.profileLevel));
    if (status != kVideoNoErr) {
      if (hevc_) {
        ZolmarenLog("[Zolmaren Screen][ShareScreen] HEVC Main profile rejected status=%d", status);
      } else {
        ZolmarenLog(
            "[Zolmaren Screen][ShareScreen] H264 Main profile rejected status=%d; encoder stopped to prevent non-4:2:0 "
            "output",
            status);
      }
      return false;
    }
  }

  session_->SetProperty(CompressionProperty::ExpectedFrameRate, double(settings.frameRate));
  session_->SetProperty(CompressionProperty::MaxKeyFrameInterval, int64_t(settings.keyFrameInterval));
  session_->SetProperty(CompressionProperty::MaxKeyFrameIntervalDuration, 8.0);
  // Encode forces key frames by this count too, on top of the two limits given to the session.
  forcedKeyFrameInterval_ = settings.keyFrameInterval;

  session_->SetProperty(CompressionProperty::AverageBitRate, int64_t(settings.bitrate));
  if (settings.limitDataRate) {
    const VideoStatus status = session_->SetProperty(
        CompressionProperty::DataRateLimits, std::vector<double>{double(settings.dataRateBytesPerSecond), 1.0});
    if (status != kVideoNoErr) {
      ZolmarenLog(
          "[Zolmaren Screen][ShareScreen] H264 data rate limit unsupported status=%d bytesPerSecond=%lld windowSeconds=1",
          status, static_cast<long long>(settings.dataRateBytesPerSecond));
    }
  }

  if (settings.quality < settings.requestedQuality) {
    ZolmarenLog(
        "[Zolmaren Screen][ShareScreen] H264 quality limited requested=%.2f applied=%.2f highResolution=%@ for "
        "realtime encoding",
        settings.requestedQuality, settings.quality, settings.highResolution);
  }
  session_->SetProperty(CompressionProperty::Quality, double(settings.quality));

  if (settings.maxQP != 0) {
    const VideoStatus status = session_->SetProperty(CompressionProperty::MaxAllowedFrameQP, int64_t(settings.maxQP));
    if (status != kVideoNoErr) {
      if (hevc_) {
        ZolmarenLog("[Zolmaren Screen][ShareScreen] HEVC max QP unsupported status=%d requested=%d", status,
                    int(settings.maxQP));
      } else {
        ZolmarenLog("[Zolmaren Screen][ShareScreen] H264 max QP unsupported status=%d requested=%d", status,
                    int(settings.maxQP));
      }
    }
  }
  return true;
}

// Nothing is set on the session: the capped value is only remembered for the budget. StartSession
// has zeroed it beforehand, so 0 means either not requested or not supported.
void MacVideoEncoderCore::ApplyBaseQP(uint32_t baseQP) {
  if (baseQP == 0) return;
  VideoPropertyValue supports;
  if (session_->CopyProperty(CompressionProperty::SupportsBaseFrameQP, &supports) == kVideoNoErr && IsTrue(supports)) {
    appliedBaseQP_ = std::min(baseQP, 51u);
  } else if (hevc_) {
    ZolmarenLog("[Zolmaren Screen][ShareScreen] HEVC base frame QP unsupported requested=%u", baseQP);
  } else {
    ZolmarenLog("[Zolmaren Screen][ShareScreen] H264 base frame QP unsupported requested=%u", baseQP);
  }
}

// H.264 must report hardware straight after preparing. HEVC may not know until it has encoded
// something, so a false flag is only logged there and the bootstrap frames decide; the flag is
// then read again for the start log.
bool MacVideoEncoderCore::PrepareOnHardware(uint32_t fps, bool* hardware) {
  const VideoStatus prepareStatus = session_->PrepareToEncodeFrames();
  *hardware = ReadHardwareFlag();
  if (!hevc_) {
    if (prepareStatus == kVideoNoErr && *hardware) return true;
    ZolmarenLog(
        "[Zolmaren Screen][ShareScreen] H264 hardware encoder unavailable prepareStatus=%d hardware=%@; encoder "
        "stopped to prevent 4:4:4 output",
        prepareStatus, *hardware);
    return false;
  }
  if (prepareStatus != kVideoNoErr) {
    ZolmarenLog("[Zolmaren Screen][ShareScreen] HEVC encoder prepare failed prepareStatus=%d hardware=%@ size=%ux%u",
                prepareStatus, *hardware, width_, height_);
    return false;
  }
  if (!*hardware) {
    ZolmarenLog("[Zolmaren Screen][ShareScreen] HEVC hardware status pending until first encoded frame size=%ux%u",
                width_, height_);
  }
  if (!ValidateHardwareWithBootstrapFrame(fps)) return false;
  *hardware = ReadHardwareFlag();
  return true;
}

void MacVideoEncoderCore::LogStarted(const EncoderSessionSettings& settings, uint32_t fps, uint32_t bitrate,
                                     uint32_t maxQP, uint32_t baseQP, bool hardware) const {
  const char c0 = char(inputFormat_ >> 24), c1 = char(inputFormat_ >> 16), c2 = char(inputFormat_ >> 8),
             c3 = char(inputFormat_);
  if (hevc_) {
    ZolmarenLog(
        "[Zolmaren Screen][ShareScreen] HEVC encoder started size=%ux%u fps=%u bitrate=%u profile=%s chroma=%s "
        "hardware=%@ lowLatency=%@ speedOverQuality=%@ quality=%.2f maxQP=%u baseQP=%u forceKeyFrameInterval=%u "
        "pixelFormat=%c%c%c%c",
        width_, height_, fps, bitrate, profile_, chroma_, hardware, false, true, settings.quality, maxQP, baseQP,
        forcedKeyFrameInterval_, c0, c1, c2, c3);
  } else {
    ZolmarenLog(
        "[Zolmaren Screen][ShareScreen] H264 encoder started size=%ux%u fps=%u highResolution=%@ requestedBitrate=%u "
        "bitrate=%u bitratePercent=%u dataRateLimitBytesPerSecond=%lld dataRateWindowSeconds=1 profile=%s "
        "expectedProfileIdc=%u chroma=%s hardware=YES speedOverQuality=YES requestedQuality=%.2f quality=%.2f "
        "requestedMaxQP=%u maxQP=%u baseQP=%u keyFrameIntervalSeconds=%d forceKeyFrameInterval=%u "
        "pixelFormat=%c%c%c%c",
        width_, height_, fps, settings.highResolution, bitrate, settings.bitrate, settings.bitratePercent,
        static_cast<long long>(settings.dataRateBytesPerSecond), profile_, ProfileIdcForChroma(chroma_), chroma_,
        settings.requestedQuality, settings.quality, maxQP, settings.maxQP, appliedBaseQP_, 8, forcedKeyFrameInterval_,
        c0, c1, c2, c3);
  }
}

// Encodes four synthetic frames before any real one, to find out whether the encoder runs on
// hardware and emits the expected profile and chroma. It succeeds only if the encode and complete
// calls, the output count, the hardware flag and the format check all agree.
bool MacVideoEncoderCore::ValidateHardwareWithBootstrapFrame(uint32_t fps) {
  PixelBufferRef buffer = session_->CreatePixelBufferFromPool();
  if (!buffer) {
    ZolmarenLog("[Zolmaren Screen][ShareScreen] HEVC bootstrap failed reason=pixel-buffer-unavailable size=%ux%u",
                width_, height_);
    return false;
  }
  for (size_t p = 0; p < buffer->PlaneCount(); ++p) {
    // Rows are filled one at a time because a row's stride may exceed its visible bytes. 32 in the
    // first plane and the neutral 128 in the others make a plain dark grey.
    size_t rowBytes = size_t(buffer->PlaneWidth(p)) * buffer->PlaneBytesPerSample(p);
    for (int y = 0; y < buffer->PlaneHeight(p); ++y) {
      std::fill_n(buffer->PlaneData(p) + size_t(y) * buffer->PlaneBytesPerRow(p), rowBytes, uint8_t(p == 0 ? 32 : 128));
    }
  }
  buffer->Attachments() = {"ITU_R_709_2", "ITU_R_709_2", "ITU_R_709_2"};
  // While this is set the callback counts outputs and keeps them from the handler. It must be up
  // before the first EncodeFrame and stay up until CompleteFrames has drained the last one.
  bootstrapping_.store(true);
  bootstrapOutputs_.store(0);
  const int64_t f = std::max(fps, 1u);
  VideoStatus encodeStatus = kVideoNoErr;
  VideoStatus completeStatus = kVideoNoErr;
  for (int64_t i = 0; i < 4; ++i) {
    EncodeFrameOptions options;
    options.forceKeyFrame = i == 0;
    // Times are in microseconds: 30 fps gives 0, 33333, 66666 and 100000, each lasting 33333. Only
    // the first frame carries options and asks for a key frame.
    encodeStatus = session_->EncodeFrame(buffer, i * 1000000 / f, 1000000 / f, i == 0 ? &options : nullptr, {});
    if (encodeStatus != kVideoNoErr) break;
    completeStatus = session_->CompleteFrames();
    if (completeStatus != kVideoNoErr) break;
  }
  bootstrapping_.store(false);
  buffer.reset();
  bool hardware = ReadHardwareFlag();
  uint32_t outputs = bootstrapOutputs_.load();
  bool validated = outputValidated_.load();
  // The callback counts an output only once a format has matched, so a wrong profile leaves
  // outputs at 0 as well as validated false.
  if (encodeStatus == kVideoNoErr && completeStatus == kVideoNoErr && outputs >= 4 && hardware && validated) {
    frameCounter_ = 0;
    // The bootstrap key frame never left this class, so the first real frame must be one that a
    // decoder can start from.
    keyFrameRequested_.store(true);
    ZolmarenLog("[Zolmaren Screen][ShareScreen] HEVC bootstrap validated hardware=YES profile=%s chroma=%s size=%ux%u",
                profile_, chroma_, width_, height_);
    return true;
  }
  ZolmarenLog(
      "[Zolmaren Screen][ShareScreen] HEVC bootstrap failed encodeStatus=%d completeStatus=%d hardware=%@ "
      "outputs=%u/%u format=%@ size=%ux%u",
      encodeStatus, completeStatus, hardware, outputs, 4u, validated, width_, height_);
  return false;
}

bool MacVideoEncoderCore::Encode(const PixelBufferRef& surface, uint64_t captureTimestamp) {
  // An empty session is let through while the budget can retry, because the rebuild function
  // passed below can make a new one.
  if (!surface || (!session_ && !budget_.CanRetry())) return false;
  const uint32_t surfaceFormat = uint32_t(surface->Format());
  PixelBufferRef buffer;
  if (surfaceFormat == FourCC("BGRA") && chroma_ != "420") {
    buffer = scaler_.Convert(surface, width_, height_, inputFormat_);
    if (!buffer) return false;
  } else if (chroma_ == "420" && (surfaceFormat == FourCC("420f") || surfaceFormat == FourCC("420v"))) {
    buffer = surface;
    if (surfaceFormat != inputFormat_) {
      // The session takes full range; a video-range capture is expanded.
      buffer = PixelBuffer::Create(PixelFormat(inputFormat_), surface->Width(), surface->Height());
      if (!buffer || !ConvertPixelBuffer(*surface, *buffer)) return false;
    }
  } else if (surfaceFormat == inputFormat_) {
    buffer = surface;
  } else {
    if (hevc_) {
      ZolmarenLog("[Zolmaren Screen][ShareScreen] HEVC rejected input pixelFormat=0x%08x expected=0x%08x chroma=%s",
                  surfaceFormat, inputFormat_, chroma_);
    } else {
      ZolmarenLog("[Zolmaren Screen][ShareScreen] H264 rejected input pixelFormat=0x%08x expected=0x%08x chroma=%s",
                  surfaceFormat, inputFormat_, chroma_);
    }
    return false;
  }
  // Taken only after the surface passed the checks above, so a rejected one uses up neither a
  // number nor a pending key-frame request.
  const uint32_t n = frameCounter_++;
  bool forced = keyFrameRequested_.exchange(false);
  // With an interval of 240, frames 0, 240 and 480 are forced.
  if (!forced && forcedKeyFrameInterval_ != 0 && n % forcedKeyFrameInterval_ == 0) forced = true;
  // A copy: an H.264 rebuild at step 0 is a fresh start and stores a new
  // function while this one runs.
  MacKeyFrameBudget::RebuildFunction rebuild = rebuild_;
  return budget_.Encode(session_, buffer, forced, captureTimestamp, rebuild);
}

void MacVideoEncoderCore::CompressionOutputCallback(VideoStatus status, const EncodedVideoSample* sample,
                                                    VideoFrameReference reference) {
  if (status != kVideoNoErr || !sample || !sample->dataReady) return;
  // Stays false until an output matches, so mismatched frames are each checked, logged and
  // dropped; after a match the parse is skipped for the rest of the session.
  if (!outputValidated_.load()) {
    MacVideoFormat actual = ParseMacVideoFormat(sample->format);
    if (actual.codec == (hevc_ ? "h265" : "h264") && actual.profile == profile_ && actual.chroma == chroma_ &&
        actual.bitDepth == 8) {
      outputValidated_.store(true);
      if (hevc_) {
        ZolmarenLog("[Zolmaren Screen][ShareScreen] HEVC output validated profile=%s chroma=%s bitDepth=%u",
                    actual.profile, actual.chroma, actual.bitDepth);
      } else {
        ZolmarenLog("[Zolmaren Screen][ShareScreen] H264 output validated profile=%s profileIdc=%u chroma=%s bitDepth=%u",
                    actual.profile, ProfileIdcForChroma(chroma_), actual.chroma, actual.bitDepth);
      }
    } else {
      if (hevc_) {
        ZolmarenLog(
            "[Zolmaren Screen][ShareScreen] HEVC output rejected actualProfile=%s expectedProfile=%s actualChroma=%s "
            "expectedChroma=%s actualBitDepth=%u",
            actual.profile, profile_, actual.chroma, chroma_, actual.bitDepth);
      } else {
        ZolmarenLog(
            "[Zolmaren Screen][ShareScreen] H264 output rejected actualProfile=%s expectedProfile=%s actualChroma=%s "
            "expectedChroma=%s actualBitDepth=%u",
            actual.profile, profile_, actual.chroma, chroma_, actual.bitDepth);
      }
      return;
    }
  }
  if (bootstrapping_.load()) {
    bootstrapOutputs_.fetch_add(1);
    return;
  }
  const bool keyFrame = !sample->attachments.empty() && !sample->attachments[0].notSync;
  std::vector<uint8_t> bytes;
  bytes.reserve(sample->data.size() + 256);
  // Key frames carry the parameter sets in front of their slices, so a decoder can join the stream
  // there.
  if (keyFrame && sample->format) {
    std::vector<size_t> indices;
    if (hevc_) {
      size_t count = 0;
      sample->format->ParameterSetCount(&count);
      // If no count is reported, three indices are tried, for VPS, SPS and PPS; an index that
      // yields nothing is skipped below.
      for (size_t i = 0; i < (count ? count : 3); ++i) indices.push_back(i);
    } else {
      indices = {0, 1};
    }
    for (size_t index : indices) {
      std::vector<uint8_t> set;
      if (sample->format->ParameterSetAtIndex(index, &set) != kVideoNoErr || set.empty()) continue;
      AppendStartCode(bytes);
      bytes.insert(bytes.end(), set.begin(), set.end());
    }
  }
  const std::vector<uint8_t>& data = sample->data;
  size_t at = 0;
  // Each four-byte big-endian length is replaced by a start code: 00 00 00 02 65 88 becomes 00 00
  // 00 01 65 88. The position never passes the end, so the unsigned subtraction cannot wrap.
  while (data.size() - at >= 4) {
    size_t length = (size_t(data[at]) << 24) | (size_t(data[at + 1]) << 16) | (size_t(data[at + 2]) << 8) | data[at + 3];
    at += 4;
    if (length == 0 || length > data.size() - at) return;  // malformed: the whole frame goes
    AppendStartCode(bytes);
    bytes.insert(bytes.end(), data.begin() + long(at), data.begin() + long(at + length));
    at += length;
  }
  if (bytes.empty()) return;
  // The size includes start codes and parameter sets, and it is reported even when no handler is
  // set.
  if (keyFrame) budget_.ObserveKeyFrame(bytes.size());
  if (!handler_) return;
  handler_(MacEncodedFrame{std::move(bytes), width_, height_, reference.value_or(0), keyFrame});
}

// TearDown goes first because draining can still report key frames to the budget, which is reset
// afterwards. The handler is kept.
void MacVideoEncoderCore::Stop() {
  TearDown();
  budget_.Reset(false);
  rebuild_ = nullptr;
}

}  // namespace ZolmarenScreen::ShareScreen::Detail

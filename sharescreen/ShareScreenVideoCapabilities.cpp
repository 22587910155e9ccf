#include "sharescreen/ShareScreenVideoCapabilities.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <tuple>

#include "log/ZolmarenLog.h"
#include "platform/Clock.h"
#include "platform/ProcessCpuTime.h"
#include "platform/VideoCodec.h"
#include "sharescreen/ShareScreenFrameSize.h"
#include "sharescreen/mac/MacVideoFormat.h"

namespace ZolmarenScreen::ShareScreen {

using namespace Platform;

namespace {

constexpr uint32_t kMaxProbeFps = 60;
// A trial frame must cost at most one frame interval at that rate.
constexpr std::chrono::nanoseconds kTrialFrameBudget{1000000000 / kMaxProbeFps};
constexpr uint64_t kMinimumBitrate = 20000000;
constexpr uint64_t kDefaultMaximumBitrate = 400000000;
const char* const kVerification = "bitstream-and-I-P-frames";

// A trial's result is kept for the life of the process: what the machine's
// codecs can do does not change while it runs, and a trial timed again on a
// busy moment would only learn about the moment. The process-wide state of
// the probe is never destroyed: a trial still in hand on a thread that quit
// let go must not find it gone while the process exits.
struct ProbeCacheEntry {
  bool supported = false;
  bool tooSlow = false;  // refused for its cost alone
};

std::map<std::string, ProbeCacheEntry>& ProbeCache() {
  static auto* cache = new std::map<std::string, ProbeCacheEntry>;
  return *cache;
}

std::mutex& ProbeCacheMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

// Held for a whole trial: one trial at a time in the process, so that a
// trial's CPU time is its own and a trial asked for twice at once (a peer's
// request while the launch's probe runs) runs once, the second asker taking
// the first one's result.
std::mutex& TrialMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

void CacheProbeResult(const std::string& key, bool supported, bool tooSlow = false) {
  std::lock_guard lock(ProbeCacheMutex());
  ProbeCache()[key] = {supported, tooSlow};
}

// The launch's probe while it runs: a request meanwhile takes what it has
// learned rather than wait for the trials still ahead of it.
struct WarmUps {
  std::mutex mutex;
  std::condition_variable finished;
  int running = 0;
};
WarmUps& RunningWarmUps() {
  static auto* warmUps = new WarmUps;
  return *warmUps;
}

// A kept trial's result, with `tooSlow` set as that trial set it; none for a
// trial not run yet.
std::optional<bool> KnownProbeResult(const std::string& key, bool* tooSlow) {
  std::lock_guard lock(ProbeCacheMutex());
  auto found = ProbeCache().find(key);
  if (found == ProbeCache().end()) return std::nullopt;
  if (tooSlow) *tooSlow = found->second.tooSlow;
  return found->second.supported;
}

int ChromaRank(const std::string& chroma) {
  if (chroma == "420") return 0;
  if (chroma == "422") return 1;
  if (chroma == "444") return 2;
  return -1;
}

const char* CodecName(ShareScreenCodec codec) { return codec == ShareScreenCodec::H265 ? "h265" : "h264"; }

std::string ProbeKey(ShareScreenCodec codec, const std::string& profile, const std::string& chroma, uint32_t width,
                     uint32_t height, bool decode, bool requireFrameRate) {
  return std::string(decode ? "decode" : "encode") + ":" + CodecName(codec) + ":" + profile + ":" + chroma + ":" +
         std::to_string(width) + "x" + std::to_string(height) + (requireFrameRate ? "" : ":any-speed");
}

bool HardwareSession(const CompressionSession::Ref& session, CompressionProperty key) {
  VideoPropertyValue value;
  if (!session || session->CopyProperty(key, &value) != kVideoNoErr) return false;
  const bool* flag = std::get_if<bool>(&value);
  return flag && *flag;
}

bool HardwareSession(const DecompressionSession::Ref& session, DecompressionProperty key) {
  VideoPropertyValue value;
  if (!session || session->CopyProperty(key, &value) != kVideoNoErr) return false;
  const bool* flag = std::get_if<bool>(&value);
  return flag && *flag;
}

void SetBT709(const CompressionSession::Ref& session) {
  session->SetProperty(CompressionProperty::ColorPrimaries, std::string("ITU_R_709_2"));
  session->SetProperty(CompressionProperty::TransferFunction, std::string("ITU_R_709_2"));
  session->SetProperty(CompressionProperty::YCbCrMatrix, std::string("ITU_R_709_2"));
}

// A picture that changes everywhere from one trial frame to the next, as a
// moving screen does: a flat one would time a far cheaper encode.
void FillTrialPicture(PixelBuffer& buffer, uint32_t frame) {
  for (size_t p = 0; p < buffer.PlaneCount(); ++p) {
    const int width = buffer.PlaneWidth(p) * int(buffer.PlaneBytesPerSample(p));
    for (int y = 0; y < buffer.PlaneHeight(p); ++y) {
      uint8_t* row = buffer.PlaneData(p) + size_t(y) * buffer.PlaneBytesPerRow(p);
      if (p > 0) {
        std::memset(row, 128, size_t(width));
        continue;
      }
      for (int x = 0; x < width; ++x) row[x] = uint8_t(32 + (((x ^ y) + 13 * int(frame)) & 0x7F));
    }
  }
}

// What one trial observed; the handlers write it while the trial waits in the
// synchronous complete and wait calls.
struct ProbeTrial {
  ShareScreenCodec codec = ShareScreenCodec::H264;
  std::string profile;
  std::string chroma;
  uint32_t width = 0;
  uint32_t height = 0;
  bool decode = false;

  bool invalid = false;
  uint32_t keyFrames = 0;
  uint32_t deltaFrames = 0;
  DecompressionSession::Ref decoder;
  bool decoderHardware = false;
  bool decodeValid = true;
  uint32_t decodedFrames = 0;
  // The CPU time the last sample's decode cost (decode trials).
  std::chrono::nanoseconds lastDecodeCost{0};
};

// The decoder's output during a decode trial.
void DecodeProbeCallback(ProbeTrial& trial, VideoStatus status, const PixelBufferRef& image) {
  if (status != kVideoNoErr || !image || uint32_t(image->Format()) != PixelFormatForVideoChroma(trial.chroma) ||
      uint32_t(image->Width()) != trial.width || uint32_t(image->Height()) != trial.height) {
    trial.decodeValid = false;
    return;
  }
  ++trial.decodedFrames;
}

void ProbeOutput(ProbeTrial& trial, VideoStatus status, const EncodedVideoSample* sample) {
  if (status != kVideoNoErr || !sample || !sample->dataReady || sample->data.empty()) {
    trial.invalid = true;
    return;
  }
  MacVideoFormat format = ParseMacVideoFormat(sample->format);
  if (format.codec != CodecName(trial.codec) || format.profile != trial.profile || format.chroma != trial.chroma ||
      format.bitDepth != 8) {
    trial.invalid = true;
    return;
  }
  if (!sample->attachments.empty() && sample->attachments[0].notSync) {
    ++trial.deltaFrames;
  } else {
    ++trial.keyFrames;
  }
  if (!trial.decode) return;
  if (!trial.decoder) {
    DecompressionSessionSpec spec;
    spec.requireHardwareDecoder = true;
    spec.destinationPixelFormat = PixelFormat(PixelFormatForVideoChroma(trial.chroma));
    spec.metalCompatible = true;
    ProbeTrial* target = &trial;
    VideoStatus created = DecompressionSession::Create(
        sample->format, spec,
        [target](VideoStatus s, const PixelBufferRef& image, int64_t, VideoFrameReference) {
          DecodeProbeCallback(*target, s, image);
        },
        &trial.decoder);
    if (created != kVideoNoErr || !trial.decoder) {
      trial.invalid = true;
      return;
    }
    trial.decoderHardware =
        HardwareSession(trial.decoder, DecompressionProperty::UsingHardwareAcceleratedVideoDecoder);
  }
  const auto started = ProcessCpuNow();
  if (trial.decoder->DecodeFrame(*sample, {}) != kVideoNoErr) trial.invalid = true;
  trial.lastDecodeCost = ProcessCpuNow() - started;
}

std::string NewUUIDText() {
  static std::mutex mutex;
  static std::mt19937_64 generator{std::random_device{}()};
  uint64_t high, low;
  {
    std::lock_guard lock(mutex);
    high = generator();
    low = generator();
  }
  high = (high & ~uint64_t(0xF000)) | 0x4000;                              // version 4
  low = (low & ~(uint64_t(0xC) << 60)) | (uint64_t(0x8) << 60);            // variant 1
  char text[37];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%04X-%012llX", unsigned(high >> 32), unsigned((high >> 16) & 0xFFFF),
                unsigned(high & 0xFFFF), unsigned(low >> 48), static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFull));
  return text;
}

bool Supports(const VideoFormatCapability& format, const VideoCandidate& candidate) {
  // A zero alignment from a peer cannot divide anything: such a format
  // supports nothing.
  if (format.widthAlignment == 0 || format.heightAlignment == 0) return false;
  return format.codec == candidate.codec && format.profile == candidate.profile && format.chroma == candidate.chroma &&
         format.bitDepth == candidate.bitDepth && format.backend == "hardware" && format.maxWidth >= candidate.width &&
         format.maxHeight >= candidate.height && format.maxFps >= candidate.fps &&
         (format.maxPixelsPerSecond == 0 ||
          format.maxPixelsPerSecond >= uint64_t(candidate.width) * candidate.height * candidate.fps) &&
         candidate.width % format.widthAlignment == 0 && candidate.height % format.heightAlignment == 0;
}

VideoFormatCapability CapabilityRecord(bool encode, ShareScreenCodec codec, const std::string& profile,
                                       const std::string& chroma, uint32_t width, uint32_t height) {
  VideoFormatCapability record;
  record.capabilityId = std::string(encode ? "enc-" : "dec-") + CodecName(codec) + "-" + profile + "-" + chroma + "-8-hw";
  record.codec = codec;
  record.profile = profile;
  record.chroma = chroma;
  record.bitDepth = 8;
  record.backend = "hardware";
  record.verification = kVerification;
  record.maxWidth = width;
  record.maxHeight = height;
  record.maxFps = kMaxProbeFps;
  record.maxPixelsPerSecond = uint64_t(width) * height * kMaxProbeFps;
  record.widthAlignment = 2;
  record.heightAlignment = 2;
  return record;
}

}  // namespace

namespace Detail {

void ClearProbeCacheForTesting() {
  std::lock_guard lock(ProbeCacheMutex());
  ProbeCache().clear();
}

bool ProbeVideoFormat(ShareScreenCodec codec, const std::string& profile, const std::string& chroma, uint32_t width,
                      uint32_t height, bool decode, bool requireFrameRate, bool* tooSlow) {
  if (tooSlow) *tooSlow = false;
  const std::string key = ProbeKey(codec, profile, chroma, width, height, decode, requireFrameRate);
  if (const auto result = KnownProbeResult(key, tooSlow)) return *result;
  std::lock_guard trialLock(TrialMutex());
  if (const auto result = KnownProbeResult(key, tooSlow)) return *result;

  ProbeTrial trial;
  trial.codec = codec;
  trial.profile = profile;
  trial.chroma = chroma;
  trial.width = width;
  trial.height = height;
  trial.decode = decode;

  CompressionSessionSpec spec;
  spec.width = int(width);
  spec.height = int(height);
  spec.codec = codec == ShareScreenCodec::H265 ? kVideoCodecHEVC : kVideoCodecH264;
  spec.requireHardwareEncoder = true;
  spec.sourcePixelFormat = PixelFormat(PixelFormatForVideoChroma(chroma));
  spec.metalCompatible = true;
  CompressionSession::Ref session;
  if (CompressionSession::Create(
          spec, [&trial](VideoStatus status, const EncodedVideoSample* sample, VideoFrameReference) {
            ProbeOutput(trial, status, sample);
          },
          &session) != kVideoNoErr ||
      !session) {
    CacheProbeResult(key, false);
    return false;
  }

  // The stream's own settings, so that the trial's speed is the stream's.
  session->SetProperty(CompressionProperty::RealTime, true);
  session->SetProperty(CompressionProperty::AllowFrameReordering, false);
  session->SetProperty(CompressionProperty::PrioritizeEncodingSpeedOverQuality, true);
  session->SetProperty(CompressionProperty::ExpectedFrameRate, double(kMaxProbeFps));
  SetBT709(session);
  bool ready = true;
  if (chroma == "420") {
    ready = session->SetProperty(CompressionProperty::ProfileLevel,
                                 std::string(codec == ShareScreenCodec::H265 ? "HEVC_Main_AutoLevel"
                                                                             : "H264_Main_AutoLevel")) == kVideoNoErr;
  }
  PixelBufferRef buffer;
  if (ready) ready = session->PrepareToEncodeFrames() == kVideoNoErr;
  if (ready) buffer = session->CreatePixelBufferFromPool();
  uint32_t submitted = 0, completed = 0;
  // The cheapest of the frames after the key frame, in the CPU time the
  // process spent on it (the codec's own threads included; its decode in a
  // decode trial, its encode in an encode trial) and in wall time. A format
  // whose frames cost more than a frame interval at the stream's rate fails
  // the trial, as refused hardware would. The cost is
  // the format's: a busy machine makes the trial wait for a core, which its
  // wall time counts and its CPU time does not, so a trial on a busy moment
  // judges the format as a quiet one does.
  auto cheapestDeltaFrame = std::chrono::nanoseconds::max();
  auto quickestDeltaFrame = std::chrono::nanoseconds::max();
  if (ready && buffer) {
    for (uint32_t i = 0; i < 4; ++i) {
      FillTrialPicture(*buffer, i);
      buffer->Attachments() = {"ITU_R_709_2", "ITU_R_709_2", "ITU_R_709_2"};
      EncodeFrameOptions options;
      options.forceKeyFrame = true;
      const auto started = MonotonicNow();
      const auto startedCpu = ProcessCpuNow();
      if (session->EncodeFrame(buffer, int64_t(i) * 1000000 / 60, 1000000 / 60, i == 0 ? &options : nullptr, {}) !=
          kVideoNoErr) {
        break;
      }
      ++submitted;
      if (session->CompleteFrames() != kVideoNoErr) break;
      ++completed;
      if (i > 0) {
        // A decode trial judges what the viewer does: the decode of the frame.
        const auto cost = decode ? trial.lastDecodeCost : ProcessCpuNow() - startedCpu;
        cheapestDeltaFrame = std::min<std::chrono::nanoseconds>(cheapestDeltaFrame, cost);
        quickestDeltaFrame = std::min<std::chrono::nanoseconds>(quickestDeltaFrame, MonotonicNow() - started);
      }
    }
  }
  const bool keepsFrameRate = !requireFrameRate || cheapestDeltaFrame <= kTrialFrameBudget;
  if (trial.decoder) trial.decoder->WaitForAsynchronousFrames();
  buffer.reset();
  bool encoderHardware = HardwareSession(session, CompressionProperty::UsingHardwareAcceleratedVideoEncoder);

  bool works = encoderHardware && !trial.invalid && submitted == 4 && completed == 4 && trial.keyFrames >= 1 &&
               trial.deltaFrames >= 3;
  if (decode) works = works && trial.decoderHardware && trial.decodeValid && trial.decodedFrames == 4;
  const bool supported = works && keepsFrameRate;
  const bool slowOnly = works && !keepsFrameRate;
  if (tooSlow) *tooSlow = slowOnly;

  session->Invalidate();
  if (trial.decoder) trial.decoder->Invalidate();
  auto ms = [](std::chrono::nanoseconds t) {
    return t == std::chrono::nanoseconds::max() ? -1.0 : std::chrono::duration<double, std::milli>(t).count();
  };
  ZolmarenLog("[Zolmaren Screen][ShareScreen][Video Negotiation] capability trial %s frameCpuMs=%.1f "
              "frameWallMs=%.1f budgetMs=%.1f works=%@ supported=%@",
              key, ms(cheapestDeltaFrame), ms(quickestDeltaFrame), ms(kTrialFrameBudget), works, supported);
  CacheProbeResult(key, supported, slowOnly);
  return supported;
}

}  // namespace Detail

bool VideoChromaWithinLimit(const std::string& chroma, const std::string& limit) {
  int rank = ChromaRank(chroma);
  int limitRank = ChromaRank(limit);
  return rank >= 0 && limitRank >= 0 && rank <= limitRank;
}

namespace {

enum class Trials {
  Run,        // runs the trials not yet known
  KnownOnly,  // a trial not yet known counts as refused, for this answer only
};

// The probe of `codecs`; `stop`, when given and true, ends it before its next
// trial.
VideoCapabilities ProbeCapabilities(VideoCapabilityDirection direction, VideoNegotiationOperation operation,
                                    uint32_t pixelWidth, uint32_t pixelHeight, uint32_t logicalWidth,
                                    uint32_t logicalHeight, float backingScale, uint32_t requestId, bool rtpTransport,
                                    const std::string& maxChroma, const std::vector<ShareScreenCodec>& codecs,
                                    Trials trials, const std::function<bool()>& stop) {
  auto probe = [trials](ShareScreenCodec codec, const std::string& profile, const std::string& chroma, uint32_t width,
                        uint32_t height, bool decode, bool requireFrameRate = true, bool* tooSlow = nullptr) {
    if (trials == Trials::Run) {
      return Detail::ProbeVideoFormat(codec, profile, chroma, width, height, decode, requireFrameRate, tooSlow);
    }
    if (tooSlow) *tooSlow = false;
    return KnownProbeResult(ProbeKey(codec, profile, chroma, width, height, decode, requireFrameRate), tooSlow)
        .value_or(false);
  };
  VideoCapabilities result;
  result.requestId = requestId;
  result.operation = operation;
  result.direction = direction;
  result.capabilitiesRevision = 1;
  result.pixelWidth = std::max(pixelWidth, 2u);
  result.pixelHeight = std::max(pixelHeight, 2u);
  result.logicalWidth = std::max(logicalWidth ? logicalWidth : result.pixelWidth, 2u);
  result.logicalHeight = std::max(logicalHeight ? logicalHeight : result.pixelHeight, 2u);
  result.backingScale = std::max(backingScale, 1.0f);
  result.rtpTransport = rtpTransport;
  result.tcpMediaTransport = true;

  const double scale = std::min({1.0, 4096.0 / result.pixelWidth, 2304.0 / result.pixelHeight});
  auto fit = [scale](uint32_t size) {
    uint32_t fitted = uint32_t(double(size) * scale);
    return std::max(fitted & ~1u, 2u);
  };
  const uint32_t fittedWidth = fit(result.pixelWidth);
  const uint32_t fittedHeight = fit(result.pixelHeight);
  const bool decode = direction == VideoCapabilityDirection::Decode;

  bool h264TooSlow = false;  // H.264 4:2:0 refused for its cost alone
  for (ShareScreenCodec codec : codecs) {
    for (const char* chroma : {"444", "422", "420"}) {
      if (!VideoChromaWithinLimit(chroma, maxChroma)) continue;
      if (stop && stop()) return result;
      const std::string profile = VideoProfileForCodecChroma(CodecName(codec), chroma);
      bool supported = false;
      bool tooSlow = false;
      uint32_t width = result.pixelWidth, height = result.pixelHeight;
      if (decode) {
        supported = probe(codec, profile, chroma, 320, 240, true, true, &tooSlow);
      } else if (std::string(chroma) != "420" && !probe(codec, profile, chroma, 320, 240, false)) {
        width = fittedWidth;
        height = fittedHeight;
      } else if (probe(codec, profile, chroma, result.pixelWidth, result.pixelHeight, false)) {
        supported = true;
      } else {
        width = fittedWidth;
        height = fittedHeight;
        supported = probe(codec, profile, chroma, width, height, false, true, &tooSlow);
      }
      if (codec == ShareScreenCodec::H264 && std::string(chroma) == "420") h264TooSlow = tooSlow;
      ZolmarenLog(
          "[Zolmaren Screen][ShareScreen][Video Negotiation] hardware capability direction=%@ codec=%@ profile=%s "
          "chroma=%s size=%ux%u supported=%@ verification=bitstream-and-I-P-frames",
          decode ? "decode" : "encode", codec == ShareScreenCodec::H265 ? "H265" : "H264", profile, chroma, width,
          height, supported);
      if (supported) result.formats.push_back(CapabilityRecord(!decode, codec, profile, chroma, width, height));
    }
  }
  // A machine too slow for any format to keep 60 fps in its trial still
  // shares: H.264 4:2:0 stays offered when its encoder works, as the stream
  // then runs below 60 fps rather than not at all.
  if (result.formats.empty() && h264TooSlow && !(stop && stop())) {
    const std::string profile = VideoProfileForCodecChroma(CodecName(ShareScreenCodec::H264), "420");
    // Trials as above: a decode trial at 320x240, an encode trial at the fitted size.
    const uint32_t width = decode ? result.pixelWidth : fittedWidth;
    const uint32_t height = decode ? result.pixelHeight : fittedHeight;
    if (probe(ShareScreenCodec::H264, profile, "420", decode ? 320 : width, decode ? 240 : height,
                                 decode, false)) {
      ZolmarenLog(
          "[Zolmaren Screen][ShareScreen][Video Negotiation] no format keeps 60 fps here; keeping direction=%@ "
          "codec=H264 profile=%s chroma=420 size=%ux%u",
          decode ? "decode" : "encode", profile, width, height);
      result.formats.push_back(CapabilityRecord(!decode, ShareScreenCodec::H264, profile, "420", width, height));
    }
  }
  return result;
}

}  // namespace

VideoCapabilities ProbeLocalVideoCapabilities(VideoCapabilityDirection direction, VideoNegotiationOperation operation,
                                              uint32_t pixelWidth, uint32_t pixelHeight, uint32_t logicalWidth,
                                              uint32_t logicalHeight, float backingScale, uint32_t requestId,
                                              bool rtpTransport, const std::string& maxChroma,
                                              const std::function<bool()>& stopped) {
  const std::vector<ShareScreenCodec> codecs = {ShareScreenCodec::H265, ShareScreenCodec::H264};
  auto probe = [&](Trials trials) {
    return ProbeCapabilities(direction, operation, pixelWidth, pixelHeight, logicalWidth, logicalHeight,
                             backingScale, requestId, rtpTransport, maxChroma, codecs, trials, stopped);
  };
  WarmUps& warmUps = RunningWarmUps();
  bool warmingUp = false;
  {
    std::lock_guard lock(warmUps.mutex);
    warmingUp = warmUps.running > 0;
  }
  if (warmingUp) {
    // Answered at once from what the launch's probe has learned so far; only
    // with nothing learned yet does it wait for the probe to finish.
    VideoCapabilities known = probe(Trials::KnownOnly);
    if (!known.formats.empty()) {
      ZolmarenLog("[Zolmaren Screen][ShareScreen][Video Negotiation] capabilities from the launch probe so far "
                  "direction=%@ formats=%zu",
                  direction == VideoCapabilityDirection::Decode ? "decode" : "encode", known.formats.size());
      return known;
    }
    // Looked at now and then: the asker may stop waiting before the probe ends.
    std::unique_lock lock(warmUps.mutex);
    while (!warmUps.finished.wait_for(lock, std::chrono::milliseconds(20),
                                      [&warmUps] { return warmUps.running == 0; })) {
      lock.unlock();
      if (stopped && stopped()) return known;
      lock.lock();
    }
  }
  return probe(Trials::Run);
}

VideoCapabilityWarmUp::VideoCapabilityWarmUp(uint32_t displayWidth, uint32_t displayHeight) {
  if (IsValidShareScreenFrameSize({displayWidth, displayHeight})) takenSizes_.push_back({displayWidth, displayHeight});
  {
    std::lock_guard lock(RunningWarmUps().mutex);
    ++RunningWarmUps().running;
  }
  thread_ = std::thread([this, displayWidth, displayHeight] { Run(displayWidth, displayHeight); });
}

void VideoCapabilityWarmUp::Run(uint32_t displayWidth, uint32_t displayHeight) {
  const auto started = MonotonicNow();
  // Every chroma, whatever the user's limit: a limit only filters results.
  // The cheap trials first, so that a request meanwhile finds a format to
  // answer with: the decode trials (small), the H.264 encodes, and last the
  // H.265 encodes, which cost the most.
  using Codecs = std::vector<ShareScreenCodec>;
  const struct {
    VideoCapabilityDirection direction;
    Codecs codecs;
  } steps[] = {
      {VideoCapabilityDirection::Decode, Codecs{ShareScreenCodec::H265, ShareScreenCodec::H264}},
      {VideoCapabilityDirection::Encode, Codecs{ShareScreenCodec::H264}},
      {VideoCapabilityDirection::Encode, Codecs{ShareScreenCodec::H265}},
  };
  for (const auto& step : steps) {
    ProbeCapabilities(step.direction, VideoNegotiationOperation::Mirror, displayWidth, displayHeight, 0, 0, 1.0f, 1,
                      true, "444", step.codecs, Trials::Run, [this] { return stop_.load(); });
  }
  ZolmarenLog("[Zolmaren Screen][ShareScreen][Video Negotiation] capability probe finished display=%ux%u "
              "stopped=%@ ms=%lld",
              displayWidth, displayHeight, stop_.load(),
              (long long)std::chrono::duration_cast<std::chrono::milliseconds>(MonotonicNow() - started).count());
  {
    std::lock_guard lock(RunningWarmUps().mutex);
    --RunningWarmUps().running;
    RunningWarmUps().finished.notify_all();
  }
  {
    std::lock_guard lock(mutex_);
    launchDone_ = true;
    changed_.notify_all();
  }

  // The sizes of listed devices, one at a time and only while no share runs.
  // A request meanwhile does not wait for them: it runs the trials it lacks
  // itself, and a trial one of them ran first is taken from the cache.
  while (true) {
    std::pair<uint32_t, uint32_t> size;
    uint64_t sharesAtStart = 0;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return stop_.load() || (!shareActive_ && !queuedSizes_.empty()); });
      if (stop_.load()) return;
      size = queuedSizes_.front();
      queuedSizes_.pop_front();
      extendInHand_ = true;
      sharesAtStart = sharesStarted_;
    }
    const auto sizeStarted = MonotonicNow();
    for (ShareScreenCodec codec : {ShareScreenCodec::H264, ShareScreenCodec::H265}) {
      ProbeCapabilities(VideoCapabilityDirection::Encode, VideoNegotiationOperation::Extend, size.first, size.second,
                        0, 0, 1.0f, 1, true, "444", {codec}, Trials::Run,
                        [this] { return holdExtendSizes_.load(); });
    }
    std::lock_guard lock(mutex_);
    // Held back by a share: the rest waits for its end (the trials already
    // run are kept and not run again).
    const bool held = sharesStarted_ != sharesAtStart && !stop_.load();
    if (held) queuedSizes_.push_front(size);
    ZolmarenLog("[Zolmaren Screen][ShareScreen][Video Negotiation] capability probe %@ extend size=%ux%u ms=%lld",
                held ? "held by a share at" : stop_.load() ? "stopped at" : "finished", size.first, size.second,
                (long long)std::chrono::duration_cast<std::chrono::milliseconds>(MonotonicNow() - sizeStarted)
                    .count());
    extendInHand_ = false;
    changed_.notify_all();
  }
}

bool VideoCapabilityWarmUp::PrepareExtendSize(uint32_t width, uint32_t height) {
  if (!IsValidShareScreenFrameSize({width, height})) return false;
  std::lock_guard lock(mutex_);
  const std::pair<uint32_t, uint32_t> size{width, height};
  if (std::find(takenSizes_.begin(), takenSizes_.end(), size) != takenSizes_.end()) return false;
  if (extendSizes_ >= kMaxExtendSizes) {
    if (!limitLogged_) {
      ZolmarenLog("[Zolmaren Screen][ShareScreen][Video Negotiation] capability probe takes no more extend sizes "
                  "limit=%zu size=%ux%u",
                  kMaxExtendSizes, width, height);
      limitLogged_ = true;
    }
    return false;
  }
  takenSizes_.push_back(size);
  ++extendSizes_;
  queuedSizes_.push_back(size);
  ZolmarenLog("[Zolmaren Screen][ShareScreen][Video Negotiation] capability probe queued extend size=%ux%u", width,
              height);
  changed_.notify_all();
  return true;
}

void VideoCapabilityWarmUp::SetShareActive(bool active) {
  std::lock_guard lock(mutex_);
  shareActive_ = active;
  if (active) ++sharesStarted_;
  holdExtendSizes_.store(active || stop_.load());
  changed_.notify_all();
}

void VideoCapabilityWarmUp::Stop() {
  std::lock_guard lock(mutex_);
  stop_.store(true);
  holdExtendSizes_.store(true);
  changed_.notify_all();
}

VideoCapabilityWarmUp::~VideoCapabilityWarmUp() {
  Stop();
  if (thread_.joinable()) thread_.join();
}

bool VideoCapabilityWarmUp::WaitUntilDone(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout,
                           [this] { return launchDone_ && queuedSizes_.empty() && !extendInHand_; });
}

bool VideoCandidateSupported(const VideoCandidate& candidate, const VideoCapabilities& encode,
                             const VideoCapabilities& decode) {
  if (candidate.requestId == 0 || encode.direction != VideoCapabilityDirection::Encode ||
      decode.direction != VideoCapabilityDirection::Decode || encode.operation != decode.operation ||
      candidate.operation != encode.operation || candidate.width == 0 || candidate.height == 0) {
    return false;
  }
  if (candidate.transport == "webrtc-rtp-v2" && !(encode.rtpTransport && decode.rtpTransport)) return false;
  if (candidate.transport == "tcp-media-v1" && !(encode.tcpMediaTransport && decode.tcpMediaTransport)) return false;
  auto anySupports = [&candidate](const VideoCapabilities& capabilities) {
    return std::any_of(capabilities.formats.begin(), capabilities.formats.end(),
                       [&candidate](const VideoFormatCapability& format) { return Supports(format, candidate); });
  };
  return anySupports(encode) && anySupports(decode);
}

std::vector<VideoCandidate> SelectVideoCandidates(const VideoCapabilities& encode, const VideoCapabilities& decode,
                                                  uint32_t requestedWidth, uint32_t requestedHeight,
                                                  uint32_t bitrateCap, size_t limit) {
  std::vector<VideoCandidate> chosen;
  if (encode.formats.empty()) return chosen;
  const double reqW = std::max(requestedWidth, 1u);
  const double reqH = std::max(requestedHeight, 1u);
  const uint64_t maxBitrate = bitrateCap == 0 ? kDefaultMaximumBitrate : std::max<uint64_t>(bitrateCap, kMinimumBitrate);
  const bool extend = encode.operation == VideoNegotiationOperation::Extend;
  const std::string transport = encode.rtpTransport && decode.rtpTransport ? "webrtc-rtp-v2" : "tcp-media-v1";

  using Identity = std::tuple<ShareScreenCodec, std::string, std::string, std::string, uint32_t, uint32_t, uint32_t>;
  std::set<Identity> built;
  std::vector<VideoCandidate> pool;
  for (const char* chroma : {"444", "422", "420"}) {
    for (uint32_t rate : {60u, 30u}) {
      for (ShareScreenCodec codec : {ShareScreenCodec::H265, ShareScreenCodec::H264}) {
        for (const VideoFormatCapability& e : encode.formats) {
          if (e.chroma != chroma || e.codec != codec) continue;
          for (const VideoFormatCapability& d : decode.formats) {
            if (e.codec != d.codec || e.profile != d.profile || e.chroma != d.chroma || e.bitDepth != d.bitDepth ||
                e.backend != "hardware" || d.backend != "hardware") {
              continue;
            }
            const uint32_t alignment =
                std::max({2u, e.widthAlignment, e.heightAlignment, d.widthAlignment, d.heightAlignment});
            const double scale = std::min({1.0, std::min(e.maxWidth, d.maxWidth) / reqW,
                                           std::min(e.maxHeight, d.maxHeight) / reqH});
            auto fit = [scale, alignment](uint32_t size) {
              uint64_t value = uint64_t(scale * size);
              return uint32_t(std::max<uint64_t>(value - value % alignment, alignment));
            };
            VideoCandidate candidate;
            candidate.negotiationId = NewUUIDText();
            candidate.requestId = encode.requestId;
            candidate.operation = encode.operation;
            candidate.streamEpoch = 0;
            candidate.codec = codec;
            candidate.chroma = chroma;
            candidate.profile = e.profile;
            candidate.bitDepth = e.bitDepth;
            candidate.transport = transport;
            candidate.width = fit(requestedWidth);
            candidate.height = fit(requestedHeight);
            if (extend) {
              candidate.logicalWidth = encode.logicalWidth ? encode.logicalWidth : candidate.width;
              candidate.logicalHeight = encode.logicalHeight ? encode.logicalHeight : candidate.height;
              candidate.hiDPI = encode.backingScale > 1.0f;
            } else {
              candidate.logicalWidth = 0;
              candidate.logicalHeight = 0;
              candidate.hiDPI = false;
            }
            candidate.fps = std::min({rate, e.maxFps, d.maxFps});
            candidate.maximumBitrate = uint32_t(maxBitrate);
            const uint64_t scaled = kMinimumBitrate * candidate.width * candidate.height / 921600;
            candidate.initialBitrate = uint32_t(std::min(maxBitrate, std::max(kMinimumBitrate, scaled)));
            candidate.minimumBitrate = uint32_t(kMinimumBitrate);
            Identity identity{codec,           candidate.profile, candidate.chroma, candidate.transport,
                              candidate.width, candidate.height,  candidate.fps};
            if (!built.insert(identity).second) continue;
            if (VideoCandidateSupported(candidate, encode, decode)) pool.push_back(std::move(candidate));
          }
        }
      }
    }
  }

  auto same = [](const VideoCandidate& a, const VideoCandidate& b) {
    return a.codec == b.codec && a.profile == b.profile && a.chroma == b.chroma && a.width == b.width &&
           a.height == b.height && a.fps == b.fps;
  };
  auto takeFirst = [&](const char* chroma) {
    for (const VideoCandidate& candidate : pool) {
      if (candidate.chroma == chroma) {
        chosen.push_back(candidate);
        return;
      }
    }
  };
  takeFirst("444");
  if (chosen.size() < limit) takeFirst("422");
  if (chosen.size() < limit) takeFirst("420");
  for (const VideoCandidate& candidate : pool) {
    if (chosen.size() >= limit) break;
    if (std::none_of(chosen.begin(), chosen.end(), [&](const VideoCandidate& c) { return same(c, candidate); })) {
      chosen.push_back(candidate);
    }
  }
  for (size_t i = 0; i < chosen.size(); ++i) chosen[i].streamEpoch = uint32_t(i + 1);
  return chosen;
}

}  // namespace ZolmarenScreen::ShareScreen

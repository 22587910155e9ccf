#pragma once
// Video compression and decompression sessions, format descriptions and
// encoded samples: the media layer's codec services.
//
// A compression session takes pixel buffers and delivers encoded samples
// (4-byte big-endian length-prefixed NAL units plus a format description
// whose avcC or hvcC record holds the parameter sets). A decompression session
// takes such samples and delivers pixel buffers. Every pending output has been
// delivered when CompleteFrames / WaitForAsynchronousFrames return; neither
// ends the stream. Statuses are 0 for success, negative codes otherwise.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/PixelBuffer.h"

namespace ZolmarenScreen::Platform {

using VideoStatus = int32_t;

// Statuses. The values follow the platform conventions the engine was written
// against, so that logged numbers mean the same thing everywhere.
inline constexpr VideoStatus kVideoNoErr = 0;
inline constexpr VideoStatus kVideoPropertyNotSupportedErr = -12900;
inline constexpr VideoStatus kVideoPropertyReadOnlyErr = -12901;
inline constexpr VideoStatus kVideoParameterErr = -12902;
inline constexpr VideoStatus kVideoInvalidSessionErr = -12903;
inline constexpr VideoStatus kVideoAllocationFailedErr = -12904;
inline constexpr VideoStatus kVideoPixelTransferNotSupportedErr = -12905;
inline constexpr VideoStatus kVideoCouldNotFindDecoderErr = -12906;
inline constexpr VideoStatus kVideoCouldNotCreateInstanceErr = -12907;
inline constexpr VideoStatus kVideoCouldNotFindEncoderErr = -12908;
inline constexpr VideoStatus kVideoDecoderBadDataErr = -12909;
inline constexpr VideoStatus kVideoDecoderUnsupportedDataFormatErr = -12910;
inline constexpr VideoStatus kVideoDecoderMalfunctionErr = -12911;
inline constexpr VideoStatus kVideoEncoderMalfunctionErr = -12912;
inline constexpr VideoStatus kVideoFormatDescriptionErr = -12710;

// Codec subtypes of a format description.
inline constexpr uint32_t kVideoCodecH264 = FourCC("avc1");
inline constexpr uint32_t kVideoCodecHEVC = FourCC("hvc1");

// Largest picture the codec layer accepts in either direction: a peer's
// parameter sets cannot make a decoder allocate beyond it.
inline constexpr int kVideoMaxDimension = 8192;

// Microseconds of the monotonic clock: the host clock of presentation times.
int64_t VideoHostTimeNow();

// An immutable description of a compressed stream: subtype, display size and
// the sample-description extension atoms ("avcC" or "hvcC").
class VideoFormatDescription {
 public:
  using Ref = std::shared_ptr<const VideoFormatDescription>;

  // Builds the description from H.264 SPS and PPS (without start codes);
  // the size comes from the SPS. nalLengthSize must be 4.
  static VideoStatus CreateFromH264ParameterSets(const std::vector<std::vector<uint8_t>>& parameterSets,
                                                 int nalLengthSize, Ref* out);
  // Builds the description from HEVC VPS, SPS and PPS.
  static VideoStatus CreateFromHEVCParameterSets(const std::vector<std::vector<uint8_t>>& parameterSets,
                                                 int nalLengthSize, Ref* out);
  // A description with the given extension atoms, taken as they are.
  static Ref CreateWithExtensionAtoms(uint32_t mediaSubtype, int width, int height,
                                      std::map<std::string, std::vector<uint8_t>> atoms);

  uint32_t MediaSubtype() const { return subtype_; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  // The atom under the given name, or null.
  const std::vector<uint8_t>* ExtensionAtom(const std::string& name) const;
  const std::map<std::string, std::vector<uint8_t>>& ExtensionAtoms() const { return atoms_; }

  // The parameter sets held by the avcC/hvcC record, in record order.
  VideoStatus ParameterSetCount(size_t* count) const;
  VideoStatus ParameterSetAtIndex(size_t index, std::vector<uint8_t>* out) const;

  // Same subtype, size and atoms.
  bool Equals(const VideoFormatDescription& other) const;

 private:
  VideoFormatDescription() = default;
  std::vector<std::vector<uint8_t>> ParameterSets() const;

  uint32_t subtype_ = 0;
  int width_ = 0;
  int height_ = 0;
  std::map<std::string, std::vector<uint8_t>> atoms_;
};

// One encoded access unit as a session hands it out.
struct EncodedVideoSample {
  VideoFormatDescription::Ref format;
  std::vector<uint8_t> data;        // NAL units with 4-byte big-endian lengths
  bool dataReady = true;
  // Sample attachments: an empty list means none; a key frame's first entry
  // lacks the not-sync flag.
  struct Attachments {
    bool notSync = false;
  };
  std::vector<Attachments> attachments;
  int64_t presentationTime = 0;     // microseconds
  int64_t duration = 0;             // microseconds, 0 = none
};

using VideoPropertyValue = std::variant<std::monostate, bool, int64_t, double, std::string, std::vector<double>>;

enum class CompressionProperty {
  RealTime,                                  // bool
  AllowFrameReordering,                      // bool
  PrioritizeEncodingSpeedOverQuality,        // bool
  ColorPrimaries,                            // text, "ITU_R_709_2"
  TransferFunction,                          // text
  YCbCrMatrix,                               // text
  ProfileLevel,                              // text, "H264_Main_AutoLevel", "HEVC_Main_AutoLevel"
  ExpectedFrameRate,                         // number
  MaxKeyFrameInterval,                       // frames
  MaxKeyFrameIntervalDuration,               // seconds
  AverageBitRate,                            // bits per second
  DataRateLimits,                            // [bytes, seconds, ...]
  Quality,                                   // 0..1
  MinAllowedFrameQP,                         // 0..51
  MaxAllowedFrameQP,                         // 0..51
  UsingHardwareAcceleratedVideoEncoder,      // read only, bool
  SupportsBaseFrameQP,                       // read only, bool
};

enum class DecompressionProperty {
  RealTime,                                  // bool
  UsingHardwareAcceleratedVideoDecoder,      // read only, bool
};

// Options of one submitted frame.
struct EncodeFrameOptions {
  bool forceKeyFrame = false;
  std::optional<int> baseFrameQP;
};

// Per-frame reference carried from submission to output. Held by value: the
// session never owns memory on the caller's behalf.
using VideoFrameReference = std::optional<uint64_t>;

// status, sample (null on error), the submission's reference.
using CompressionOutputHandler =
    std::function<void(VideoStatus status, const EncodedVideoSample* sample, VideoFrameReference reference)>;
// status, image (null on error or when the frame was dropped), presentation
// time in microseconds, the submission's reference.
using DecompressionOutputHandler =
    std::function<void(VideoStatus status, const PixelBufferRef& image, int64_t presentationTime,
                       VideoFrameReference reference)>;

struct CompressionSessionSpec {
  int width = 0;
  int height = 0;
  uint32_t codec = 0;                        // kVideoCodecH264 or kVideoCodecHEVC
  bool requireHardwareEncoder = false;
  PixelFormat sourcePixelFormat = PixelFormat::Unknown;
  bool metalCompatible = false;              // accepted for symmetry; every buffer is CPU memory here
};

class CompressionSession {
 public:
  using Ref = std::shared_ptr<CompressionSession>;
  static VideoStatus Create(const CompressionSessionSpec& spec, CompressionOutputHandler output, Ref* out);

  ~CompressionSession();
  CompressionSession(const CompressionSession&) = delete;
  CompressionSession& operator=(const CompressionSession&) = delete;

  VideoStatus SetProperty(CompressionProperty key, const VideoPropertyValue& value);
  VideoStatus CopyProperty(CompressionProperty key, VideoPropertyValue* out) const;
  VideoStatus PrepareToEncodeFrames();
  // A buffer of the session's size and source format, or null.
  PixelBufferRef CreatePixelBufferFromPool();
  // Outputs are delivered through the handler, at the latest by CompleteFrames.
  VideoStatus EncodeFrame(const PixelBufferRef& image, int64_t presentationTime, int64_t duration,
                          const EncodeFrameOptions* options, VideoFrameReference reference);
  VideoStatus CompleteFrames();
  void Invalidate();

  struct Impl;

 private:
  explicit CompressionSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct DecompressionSessionSpec {
  bool requireHardwareDecoder = false;
  PixelFormat destinationPixelFormat = PixelFormat::Unknown;
  bool metalCompatible = false;
};

class DecompressionSession {
 public:
  using Ref = std::shared_ptr<DecompressionSession>;
  static VideoStatus Create(const VideoFormatDescription::Ref& format, const DecompressionSessionSpec& spec,
                            DecompressionOutputHandler output, Ref* out);

  ~DecompressionSession();
  DecompressionSession(const DecompressionSession&) = delete;
  DecompressionSession& operator=(const DecompressionSession&) = delete;

  VideoStatus SetProperty(DecompressionProperty key, const VideoPropertyValue& value);
  VideoStatus CopyProperty(DecompressionProperty key, VideoPropertyValue* out) const;
  // One access unit in length-prefixed form, with the sample's format.
  VideoStatus DecodeFrame(const EncodedVideoSample& sample, VideoFrameReference reference);
  VideoStatus WaitForAsynchronousFrames();
  void Invalidate();

  struct Impl;

 private:
  explicit DecompressionSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// What the machine offers for one session. The codecs here are software, and
// report themselves as the hardware codecs the engine asks for; tests replace
// the policy to reach the paths of a machine without them.
struct VideoCodecRequest {
  bool encode = true;
  uint32_t codec = 0;
  PixelFormat pixelFormat = PixelFormat::Unknown;  // source (encode) or destination (decode)
  int width = 0;
  int height = 0;
};
struct VideoCodecPolicy {
  VideoStatus createStatus = kVideoNoErr;  // non-zero: the session is refused with it
  bool hardware = true;                    // what the hardware property reads
  int64_t encodeDelayMicroseconds = 0;     // each EncodeFrame waits this much longer (a busy moment)
  int64_t encodeCostMicroseconds = 0;      // each EncodeFrame works this much CPU time longer (a slow machine)
  int64_t decodeCostMicroseconds = 0;      // each DecodeFrame works this much CPU time longer (a slow machine)
};
using VideoCodecPolicyFunction = std::function<VideoCodecPolicy(const VideoCodecRequest&)>;

// Replaces the process-wide policy; an empty function restores the default.
void SetVideoCodecPolicyForTesting(VideoCodecPolicyFunction policy);
class ScopedVideoCodecPolicy {
 public:
  explicit ScopedVideoCodecPolicy(VideoCodecPolicyFunction policy) {
    SetVideoCodecPolicyForTesting(std::move(policy));
  }
  ~ScopedVideoCodecPolicy() { SetVideoCodecPolicyForTesting({}); }
  ScopedVideoCodecPolicy(const ScopedVideoCodecPolicy&) = delete;
  ScopedVideoCodecPolicy& operator=(const ScopedVideoCodecPolicy&) = delete;
};
VideoCodecPolicy CurrentVideoCodecPolicy(const VideoCodecRequest& request);

}  // namespace ZolmarenScreen::Platform

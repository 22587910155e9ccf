#pragma once
// The machinery the H.264 and HEVC encoders share. Private to the two.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/VideoCodec.h"
#include "sharescreen/mac/MacEncodedFrame.h"
#include "sharescreen/mac/MacKeyFrameBudget.h"
#include "sharescreen/mac/MacVideoScaler.h"

namespace ZolmarenScreen::ShareScreen {

namespace Detail {

// The profile_idc the H.264 logs name for a chroma.
uint32_t ProfileIdcForChroma(const std::string& chroma);

// What one compression session gets, worked out from the negotiated figures
// before the session is made: H.264 keeps real-time margins (a share of the
// bit rate, a per-second cap, a quality ceiling and a QP floor), HEVC takes
// the figures as they are.
struct EncoderSessionSettings {
  uint32_t inputFormat = 0;              // four-character code the session takes
  const char* profileLevel = nullptr;    // 4:2:0 only: the Main profile
  uint32_t frameRate = 1;
  uint32_t keyFrameInterval = 0;         // frames: eight seconds
  bool highResolution = false;           // H.264 above 1920 x 1080
  uint32_t bitratePercent = 100;         // H.264: the share of the negotiated rate
  uint32_t bitrate = 0;                  // bits per second given to the session
  bool limitDataRate = false;            // H.264: a per-second cap of
  int64_t dataRateBytesPerSecond = 0;    //   this many bytes
  float requestedQuality = 0;
  float quality = 0;
  uint32_t maxQP = 0;                    // 0 = none

  static EncoderSessionSettings For(bool hevc, uint32_t width, uint32_t height, uint32_t fps, uint32_t bitrate,
                                    float quality, uint32_t maxQP, const std::string& chroma);
};

class MacVideoEncoderCore {
 public:
  using FrameHandler = std::function<void(MacEncodedFrame frame)>;

  explicit MacVideoEncoderCore(bool hevc) : hevc_(hevc) {}
  ~MacVideoEncoderCore();

  void SetFrameHandler(FrameHandler handler) { handler_ = std::move(handler); }
  bool Start(uint32_t width, uint32_t height, uint32_t fps, uint32_t bitrate, float quality, uint32_t maxQP,
             uint32_t baseQP, const std::string& profile, const std::string& chroma) {
    return StartSession(width, height, fps, bitrate, quality, maxQP, baseQP, profile, chroma, std::nullopt);
  }
  bool Encode(const Platform::PixelBufferRef& surface, uint64_t captureTimestamp);
  void RequestKeyFrame() { keyFrameRequested_.store(true); }
  void Stop();

  // For tests: the budget's view and the session's input format.
  const MacKeyFrameBudget& Budget() const { return budget_; }
  uint32_t InputPixelFormat() const { return inputFormat_; }

 private:
  bool StartSession(uint32_t width, uint32_t height, uint32_t fps, uint32_t bitrate, float quality, uint32_t maxQP,
                    uint32_t baseQP, const std::string& profile, const std::string& chroma,
                    std::optional<int32_t> step);
  bool CreateSession();
  bool ApplySettings(const EncoderSessionSettings& settings);
  void ApplyBaseQP(uint32_t baseQP);
  bool PrepareOnHardware(uint32_t fps, bool* hardware);
  void LogStarted(const EncoderSessionSettings& settings, uint32_t fps, uint32_t bitrate, uint32_t maxQP,
                  uint32_t baseQP, bool hardware) const;
  bool ValidateHardwareWithBootstrapFrame(uint32_t fps);
  void TearDown();
  bool ReadHardwareFlag() const;
  void CompressionOutputCallback(Platform::VideoStatus status, const Platform::EncodedVideoSample* sample,
                                 Platform::VideoFrameReference reference);
  const char* Name() const { return hevc_ ? "HEVC" : "H264"; }

  const bool hevc_;
  FrameHandler handler_;
  MacKeyFrameBudget budget_;
  MacVideoScaler scaler_;
  MacKeyFrameBudget::RebuildFunction rebuild_;
  Platform::CompressionSession::Ref session_;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  uint32_t appliedBaseQP_ = 0;
  uint32_t forcedKeyFrameInterval_ = 0;
  uint32_t frameCounter_ = 0;
  std::atomic<bool> keyFrameRequested_{false};
  std::atomic<bool> outputValidated_{false};
  std::atomic<bool> bootstrapping_{false};
  std::atomic<uint32_t> bootstrapOutputs_{0};
  std::string profile_ = "main";
  std::string chroma_ = "420";
  uint32_t inputFormat_ = Platform::FourCC("420f");
};

}  // namespace Detail
}  // namespace ZolmarenScreen::ShareScreen

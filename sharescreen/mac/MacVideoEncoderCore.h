#pragma once
// The machinery the H.264 and HEVC encoders share. Private to the two.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/VideoCodec.h"
#include "sharescreen/mac/MacKeyFrameBudget.h"
#include "sharescreen/mac/MacVideoScaler.h"

namespace ZolmarenScreen::ShareScreen {

// One encoded access unit as the encoders hand it out.
struct MacEncodedFrame {
  std::vector<uint8_t> data;  // Annex-B, 4-byte start codes; key frames begin with the parameter sets
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t timestamp = 0;     // capture time, microseconds of the monotonic clock; 0 without one
  bool keyFrame = false;
};

namespace Detail {

// The profile_idc the H.264 logs name for a chroma.
uint32_t ProfileIdcForChroma(const std::string& chroma);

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

#pragma once
// Keeps the key frames of a screen stream near a byte target: a key frame
// that is too large asks for a harsher compression step, which the encoder's
// next frame carries out by rebuilding its session; for HEVC 4:4:4 a run of
// small key frames asks once for a higher quality instead. Also submits each
// frame with the per-frame options its step implies.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

#include "platform/VideoCodec.h"

namespace ZolmarenScreen::ShareScreen {

class MacKeyFrameBudget {
 public:
  // Builds a session at the given step (calling Configure again) or none.
  using RebuildFunction = std::function<Platform::CompressionSession::Ref(int32_t level)>;

  static constexpr size_t kKeyFrameByteTarget = 600000;
  static constexpr size_t kSmallKeyFrameBytes = 300000;
  static constexpr uint32_t kSmallKeyFramesBeforeBoost = 3;
  static constexpr double kBoostQuality = 0.90;
  static constexpr double kBitrateFactorPerStep = 0.8;
  static constexpr double kQualityDecrementPerStep = 0.05;
  static constexpr double kQualityFloor = 0.4;
  static constexpr double kAdditionalQualitySteps[3] = {0.30, 0.25, 0.20};
  static constexpr int32_t kHighestStep = 8;
  static constexpr int32_t kHighestExtendedStep = 11;
  static constexpr int64_t kRebuildSpacingNanoseconds = 1000000000;

  static uint32_t MinimumQPForStep(int32_t step);
  // The per-frame base QP sent at a step: raised to the step's minimum QP
  // from step 1 on; 0 (none) stays 0.
  static uint32_t BaseFrameQPForStep(uint32_t baseQP, int32_t step);

  void Reset(bool extendedSteps);
  void Configure(const Platform::CompressionSession::Ref& session, int32_t step, uint32_t fps, uint32_t bitrate,
                 float quality, uint32_t baseQP);
  bool Encode(Platform::CompressionSession::Ref session, const Platform::PixelBufferRef& pixelBuffer, bool forceKeyFrame,
              uint64_t captureTimestamp, const RebuildFunction& rebuild);
  void ObserveKeyFrame(size_t bytes);
  int32_t RequestedLevel() const { return requestedLevel.load(); }
  bool CanRetry() const { return nextRebuildTime.load() != 0; }

  // Exposed for tests and logs.
  int32_t Step() const { return step.load(); }

 private:
  std::atomic<int32_t> requestedLevel{0};
  std::atomic<int32_t> step{0};
  std::mutex mutex;
  bool extendedSteps = false;
  bool qualityBoostUsed = false;
  uint32_t smallKeyFrameCount = 0;
  std::atomic<uint32_t> baseQP{0};
  std::atomic<int64_t> frameDuration{0};  // microseconds; 0 until the first Configure
  std::atomic<int64_t> nextRebuildTime{0};
};

}  // namespace ZolmarenScreen::ShareScreen

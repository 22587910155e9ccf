/*
 * Steers key frame size through a feedback loop between two numbers: the level asked for and the
 * step the session was configured with. ObserveKeyFrame only changes the requested level; the next
 * Encode sees the difference, has the owner rebuild the session, and Configure records the new
 * step. Level 0 is the plain setting, -1 the quality boost, and 1 upwards are harsher steps. The
 * levels are atomics, while the mutex guards the boost flag and the small-frame count.
 */
#include "sharescreen/mac/MacKeyFrameBudget.h"

#include <algorithm>
#include <cmath>

#include "log/ZolmarenLog.h"
#include "platform/Clock.h"

namespace ZolmarenScreen::ShareScreen {

using namespace Platform;

uint32_t MacKeyFrameBudget::MinimumQPForStep(int32_t step) {
  // Step 1 gives 30 and step 8 gives 51, the ceiling that later steps keep; -1 counts as 0 and
  // gives 27.
  return uint32_t(std::min(27 + 3 * std::max(step, 0), 51));
}

uint32_t MacKeyFrameBudget::BaseFrameQPForStep(uint32_t baseQP, int32_t step) {
  if (baseQP == 0) return 0;
  // With a base of 28, step 1 sends 30; a base of 35 stays 35 at step 2, whose minimum is 33.
  return step >= 1 ? std::max(baseQP, MinimumQPForStep(step)) : baseQP;
}

void MacKeyFrameBudget::Reset(bool extended) {
  std::lock_guard lock(mutex);
  extendedSteps = extended;
  qualityBoostUsed = false;
  smallKeyFrameCount = 0;
  nextRebuildTime.store(0);
  step.store(0);
  requestedLevel.store(0);
}

void MacKeyFrameBudget::Configure(const CompressionSession::Ref& session, int32_t newStep, uint32_t fps,
                                  uint32_t bitrate, float quality, uint32_t qp) {
  // Stored even when the session is null. Encode compares this with the requested level, so
  // without it every spacing period would bring another rebuild.
  step.store(newStep);
  baseQP.store(qp);
  frameDuration.store(1000000 / int64_t(std::max(fps, 1u)));
  if (newStep == -1) {
    VideoStatus status = session ? session->SetProperty(CompressionProperty::Quality, kBoostQuality)
                                 : kVideoInvalidSessionErr;
    ZolmarenLog("[Zolmaren Screen][ShareScreen][Media] key frame quality boost quality=%.2f status=%d", kBoostQuality,
                status);
    return;
  }
  if (newStep == 0) {
    // A stream already at the boost quality has nothing to gain from it, so the one boost counts
    // as spent.
    if (quality >= 0.9f) {
      std::lock_guard lock(mutex);
      qualityBoostUsed = true;
    }
    return;
  }
  if (!session) return;
  // Bitrate and quality stop falling by formula at step 8. At 10 Mbit/s, steps 8 to 11 all get
  // about 1.68 Mbit/s, and steps 9 to 11 differ only in the quality cap below.
  int32_t p = std::min(newStep, kHighestStep);
  uint32_t stepBitrate = uint32_t(std::max(std::pow(kBitrateFactorPerStep, p) * double(bitrate), 1.0));
  double stepQuality = quality;
  if (quality > kQualityFloor) stepQuality = std::max(double(quality) - kQualityDecrementPerStep * p, kQualityFloor);
  if (newStep >= 9 && newStep <= 11) stepQuality = std::min(stepQuality, kAdditionalQualitySteps[newStep - 9]);
  uint32_t minQP = MinimumQPForStep(newStep);
  VideoStatus bitrateStatus = session->SetProperty(CompressionProperty::AverageBitRate, int64_t(stepBitrate));
  VideoStatus qualityStatus = session->SetProperty(CompressionProperty::Quality, stepQuality);
  VideoStatus minStatus = session->SetProperty(CompressionProperty::MinAllowedFrameQP, int64_t(minQP));
  VideoStatus maxStatus = session->SetProperty(CompressionProperty::MaxAllowedFrameQP, int64_t(51));
  ZolmarenLog(
      "[Zolmaren Screen][ShareScreen][Media] key frame compression step=%d bitrate=%u quality=%.2f minQP=%u maxQP=51 "
      "status=%d/%d/%d/%d",
      newStep, stepBitrate, stepQuality, minQP, bitrateStatus, qualityStatus, minStatus, maxStatus);
}

bool MacKeyFrameBudget::Encode(CompressionSession::Ref session, const PixelBufferRef& pixelBuffer, bool forceKeyFrame,
                               uint64_t captureTimestamp, const RebuildFunction& rebuild) {
  int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(MonotonicNow().time_since_epoch()).count();
  int32_t level = requestedLevel.load();
  if (!session || level != step.load()) {
    // Rebuilds start at least one second apart. Until then an existing session goes on at its old
    // step, while a missing one makes Encode return false.
    if (now >= nextRebuildTime.load()) {
      nextRebuildTime.store(now + kRebuildSpacingNanoseconds);
      session = rebuild ? rebuild(level) : nullptr;
      // A failed boost falls back to level 0 at once, without waiting out the spacing.
      if (!session && level == -1) {
        requestedLevel.store(0);
        session = rebuild ? rebuild(0) : nullptr;
      }
      forceKeyFrame = true;
    }
    if (!session) return false;
  }
  EncodeFrameOptions options;
  uint32_t qp = baseQP.load();
  bool withOptions = forceKeyFrame || qp != 0;
  if (withOptions) {
    options.forceKeyFrame = forceKeyFrame;
    if (qp != 0) {
      options.baseFrameQP = int(BaseFrameQPForStep(qp, step.load()));
    }
  }
  VideoStatus status = session->EncodeFrame(pixelBuffer, VideoHostTimeNow(), frameDuration.load(),
                                            withOptions ? &options : nullptr, VideoFrameReference(captureTimestamp));
  return status == kVideoNoErr;
}

void MacKeyFrameBudget::ObserveKeyFrame(size_t bytes) {
  std::lock_guard lock(mutex);
  int32_t current = step.load();
  // A rebuild is still due, so this frame reflects the old step; counting it could raise the level
  // twice for one cause.
  if (requestedLevel.load() != current) return;
  if (bytes >= kKeyFrameByteTarget) {
    smallKeyFrameCount = 0;
    int32_t highest = extendedSteps ? kHighestExtendedStep : kHighestStep;
    if (current < highest) {
      // From the boost this leads back to 0, and the boost is not tried again until Reset.
      requestedLevel.store(current + 1);
      ZolmarenLog("[Zolmaren Screen][ShareScreen][Media] key frame above target bytes=%zu target=%u nextCompressionStep=%d",
                  bytes, uint32_t(kKeyFrameByteTarget), current + 1);
    }
    return;
  }
  if (current != 0 || !extendedSteps || qualityBoostUsed) return;
  if (bytes >= kSmallKeyFrameBytes) {
    smallKeyFrameCount = 0;
    return;
  }
  if (++smallKeyFrameCount >= kSmallKeyFramesBeforeBoost) {
    qualityBoostUsed = true;
    requestedLevel.store(-1);
    ZolmarenLog("[Zolmaren Screen][ShareScreen][Media] consecutive small key frames count=%u bytes=%zu nextQuality=%.2f",
                smallKeyFrameCount, bytes, kBoostQuality);
  }
}

}  // namespace ZolmarenScreen::ShareScreen

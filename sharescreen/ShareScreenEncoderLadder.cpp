#include "sharescreen/ShareScreenEncoderLadder.h"

#include <algorithm>

#include "sharescreen/ShareScreenFrameSize.h"

namespace ZolmarenScreen::ShareScreen {

namespace {

using Step = EncoderAttempt::Step;

bool Exceeds4K(const ShareScreenConfig& c) { return c.width > 3840 || c.height > 2160; }

uint32_t ScaledSide(uint32_t side, uint32_t percent) {
  const uint32_t scaled = uint32_t(uint64_t(side) * percent / 200) * 2;
  return scaled < 3 ? 2 : scaled;
}

EncoderAttempt Attempt(Step step, ShareScreenCodec codec, const ShareScreenConfig& config) {
  EncoderAttempt attempt;
  attempt.step = step;
  attempt.codec = codec;
  attempt.config = config;
  return attempt;
}

// Smaller sizes for a Mirror, each below the size tried last (`working`).
void AppendMirrorSizes(std::vector<EncoderAttempt>& ladder, ShareScreenCodec codec, ShareScreenConfig& working,
                       const ShareScreenConfig& stream) {
  if (working.virtualDisplay) return;
  const auto sizes = MakeMirrorEncoderFallbackFrameSizes(stream.width, stream.height);
  const uint64_t area = uint64_t(working.width) * working.height;
  size_t index = 0;
  for (const auto& size : sizes) {
    if (uint64_t(size.width) * size.height >= area) continue;
    working.width = size.width;
    working.height = size.height;
    working.bitrate = ShareScreenBitrateForSize(working.width, working.height, working.bitrateCap);
    auto attempt = Attempt(Step::MirrorSmaller, codec, working);
    attempt.index = ++index;
    attempt.count = sizes.size();
    ladder.push_back(attempt);
  }
}

// An H.264 session of a HiDPI Extend at a smaller size.
void AppendHiDPI(std::vector<EncoderAttempt>& ladder, Step step, ShareScreenConfig& working, uint32_t width,
                 uint32_t height, uint32_t bitrate) {
  auto attempt = Attempt(step, ShareScreenCodec::H264, working);
  attempt.fromWidth = working.width;
  attempt.fromHeight = working.height;
  working.width = width;
  working.height = height;
  working.bitrate = bitrate;
  attempt.config = working;
  ladder.push_back(attempt);
}

}  // namespace

std::vector<EncoderAttempt> EncoderFallbackLadder(const ShareScreenConfig& stream,
                                                  const MacVirtualDisplayGeometry& geometry) {
  std::vector<EncoderAttempt> ladder;
  const ShareScreenCodec requested = stream.forceH264 ? ShareScreenCodec::H264 : ShareScreenCodec::H265;
  ladder.push_back(Attempt(Step::Requested, requested, stream));
  if (stream.negotiated) return ladder;

  ShareScreenConfig working = stream;
  bool h264AfterHevc = false;
  if (requested == ShareScreenCodec::H265) {
    if (Exceeds4K(working)) {
      if (stream.width > 4096 && stream.height > 2304) {
        working = stream;
        working.width = 4096;
        working.height = 2304;
        working.bitrate = std::min<uint32_t>(204'800'000, ShareScreenEffectiveBitrateCap(working.bitrateCap));
        ladder.push_back(Attempt(Step::HevcWide4K, ShareScreenCodec::H265, working));
      }
      for (uint32_t percent : {90u, 80u}) {
        working = stream;
        working.width = ScaledSide(stream.width, percent);
        working.height = ScaledSide(stream.height, percent);
        working.bitrate = ShareScreenBitrateForSize(working.width, working.height, working.bitrateCap);
        auto attempt = Attempt(Step::HevcScaled, ShareScreenCodec::H265, working);
        attempt.percent = percent;
        ladder.push_back(attempt);
      }
    }
    AppendMirrorSizes(ladder, ShareScreenCodec::H265, working, stream);
    working = stream;
    working.fps = 60;
    ladder.push_back(Attempt(Step::H264Fallback, ShareScreenCodec::H264, working));
    h264AfterHevc = true;
  }
  AppendMirrorSizes(ladder, ShareScreenCodec::H264, working, stream);
  if (!stream.virtualDisplay || !stream.hiDPI || !h264AfterHevc) return ladder;

  if (working.width > 4096 && working.height > 2304) {
    AppendHiDPI(ladder, Step::HiDPIWide4K, working, 4096, 2304,
                std::min<uint32_t>(204'800'000, ShareScreenEffectiveBitrateCap(working.bitrateCap)));
  }
  if (working.width > 3840 && working.height > 2160) {
    AppendHiDPI(ladder, Step::HiDPI4K, working, 3840, 2160,
                std::min<uint32_t>(180'000'000, ShareScreenEffectiveBitrateCap(working.bitrateCap)));
  }
  const uint32_t modeWidth = geometry.modeWidth, modeHeight = geometry.modeHeight;
  if (geometry.useHiDPICapture && modeWidth != 0 && modeHeight != 0 && modeWidth <= working.width &&
      modeHeight <= working.height && (modeWidth < working.width || modeHeight < working.height)) {
    AppendHiDPI(ladder, Step::HiDPIDowngrade, working, modeWidth, modeHeight,
                ShareScreenBitrateForSize(modeWidth, modeHeight, working.bitrateCap));
  }
  return ladder;
}

}  // namespace ZolmarenScreen::ShareScreen

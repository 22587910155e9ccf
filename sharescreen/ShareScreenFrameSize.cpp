#include "sharescreen/ShareScreenFrameSize.h"

#include <algorithm>
#include <cmath>

namespace ZolmarenScreen::ShareScreen {
namespace {

constexpr uint32_t kMinSide = 2;
constexpr uint32_t kMaxSide = 16384;

bool IsValidSide(uint32_t side) { return side >= kMinSide && side <= kMaxSide; }

uint32_t EvenAtLeastTwo(uint64_t side) { return uint32_t(std::max<uint64_t>(side & ~uint64_t(1), kMinSide)); }

// side x percent / 100 in integers, rounded down to even, at least 2.
ShareScreenFrameSize Percent(uint32_t width, uint32_t height, uint32_t percent) {
  return {EvenAtLeastTwo(uint64_t(width) * percent / 100), EvenAtLeastTwo(uint64_t(height) * percent / 100)};
}

void AppendUniqueFallbackSize(std::vector<ShareScreenFrameSize>& list, const ShareScreenFrameSize& candidate,
                              const ShareScreenFrameSize& source) {
  if (!IsValidShareScreenFrameSize(candidate) || candidate == source) return;
  if (std::find(list.begin(), list.end(), candidate) != list.end()) return;
  list.push_back(candidate);
}

}  // namespace

bool IsValidShareScreenFrameSize(const ShareScreenFrameSize& size) {
  return IsValidSide(size.width) && IsValidSide(size.height);
}

bool IsValidShareScreenStreamConfig(const ShareScreenStreamConfig& config) {
  return IsValidSide(config.width) && IsValidSide(config.height) && config.fps >= 1 && config.fps <= 240;
}

ShareScreenFrameSize FitShareScreenFrameSize(uint32_t width, uint32_t height, uint32_t maxWidth, uint32_t maxHeight) {
  if (!IsValidSide(width) || !IsValidSide(height) || !IsValidSide(maxWidth) || !IsValidSide(maxHeight)) return {};
  const double scale = std::min({1.0, double(maxWidth) / double(width), double(maxHeight) / double(height)});
  return {EvenAtLeastTwo(uint64_t(std::floor(double(width) * scale))),
          EvenAtLeastTwo(uint64_t(std::floor(double(height) * scale)))};
}

std::vector<ShareScreenFrameSize> MakeHevcDecoderFallbackFrameSizes(uint32_t width, uint32_t height) {
  std::vector<ShareScreenFrameSize> sizes;
  if (!IsValidSide(width) || !IsValidSide(height) || (width <= 3840 && height <= 2160)) return sizes;
  const ShareScreenFrameSize source{width, height};
  if (width > 4096 && height > 2304) AppendUniqueFallbackSize(sizes, FitShareScreenFrameSize(width, height, 4096, 2304), source);
  AppendUniqueFallbackSize(sizes, FitShareScreenFrameSize(width, height, 3840, 2160), source);
  for (uint32_t percent : {90u, 80u}) {
    const auto reduced = Percent(width, height, percent);
    AppendUniqueFallbackSize(sizes, FitShareScreenFrameSize(reduced.width, reduced.height, 4096, 2304), source);
  }
  std::stable_sort(sizes.begin(), sizes.end(), [](const ShareScreenFrameSize& a, const ShareScreenFrameSize& b) {
    const uint64_t areaA = uint64_t(a.width) * a.height;
    const uint64_t areaB = uint64_t(b.width) * b.height;
    if (areaA != areaB) return areaA > areaB;
    return a.width > b.width;
  });
  return sizes;
}

std::vector<ShareScreenStreamConfig> MakeHevcDecoderFallbackStreamConfigs(uint32_t width, uint32_t height) {
  std::vector<ShareScreenStreamConfig> configs;
  for (const auto& size : MakeHevcDecoderFallbackFrameSizes(width, height)) {
    configs.push_back({size.width, size.height, 60});
    configs.push_back({size.width, size.height, 30});
  }
  return configs;
}

std::vector<ShareScreenFrameSize> MakeMirrorEncoderFallbackFrameSizes(uint32_t width, uint32_t height) {
  std::vector<ShareScreenFrameSize> sizes;
  if (!IsValidSide(width) || !IsValidSide(height)) return sizes;
  const ShareScreenFrameSize source{width, height};
  const ShareScreenFrameSize bounds[] = {{3840, 2160}, {2560, 1440}, {1920, 1080}, {1280, 720}};
  for (const auto& bound : bounds) {
    AppendUniqueFallbackSize(sizes, FitShareScreenFrameSize(width, height, bound.width, bound.height), source);
  }
  return sizes;
}

}  // namespace ZolmarenScreen::ShareScreen

#pragma once
// Frame-size policy: size records and their limits, the aspect-preserving fit
// of a size into a bounding size, and the lists of smaller sizes tried when a
// viewer's HEVC decoder or a mirroring sender's encoder cannot take the
// stream at full size.

#include <cstdint>
#include <vector>

namespace ZolmarenScreen::ShareScreen {

struct ShareScreenFrameSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const ShareScreenFrameSize&) const = default;
};

struct ShareScreenStreamConfig {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps = 0;
  bool operator==(const ShareScreenStreamConfig&) const = default;
};

// Each side from 2 to 16384.
bool IsValidShareScreenFrameSize(const ShareScreenFrameSize& size);
// Sides from 2 to 16384, fps from 1 to 240.
bool IsValidShareScreenStreamConfig(const ShareScreenStreamConfig& config);

// Fits width x height into maxWidth x maxHeight keeping the aspect ratio,
// never enlarging, each side even and at least 2; {0, 0} when any argument is
// outside 2 to 16384.
ShareScreenFrameSize FitShareScreenFrameSize(uint32_t width, uint32_t height, uint32_t maxWidth, uint32_t maxHeight);

// Smaller sizes a viewer asks for when its HEVC decoder cannot take a stream
// larger than 3840 x 2160; largest first.
std::vector<ShareScreenFrameSize> MakeHevcDecoderFallbackFrameSizes(uint32_t width, uint32_t height);
// The sizes above, each at 60 and then at 30 frames per second.
std::vector<ShareScreenStreamConfig> MakeHevcDecoderFallbackStreamConfigs(uint32_t width, uint32_t height);
// Sizes a mirroring sender tries when its encoder cannot start at the
// display's size: fitted into 4K, 1440p, 1080p and 720p, in that order.
std::vector<ShareScreenFrameSize> MakeMirrorEncoderFallbackFrameSizes(uint32_t width, uint32_t height);

}  // namespace ZolmarenScreen::ShareScreen

#pragma once
// The encoder sessions a sender start tries, in order, until one starts: the
// requested codec at the stream's size, then (HEVC) a wide-4K and two scaled
// sizes, smaller mirror sizes, H.264 at the stream's size, smaller mirror
// sizes again, and (a HiDPI Extend that lost HEVC) wide-4K, 4K and the
// display's mode size. A negotiated stream is its one format or nothing. Pure:
// what each try would be if every one before it failed.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sharescreen/ShareScreenConfig.h"
#include "sharescreen/mac/MacVirtualDisplayGeometry.h"
#include "sharescreen/mac/ShareScreenTypes.h"

namespace ZolmarenScreen::ShareScreen {

struct EncoderAttempt {
  enum class Step {
    Requested,      // the codec asked for, at the stream's size
    HevcWide4K,     // HEVC at 4096 x 2304
    HevcScaled,     // HEVC at `percent` of the stream's size
    MirrorSmaller,  // a smaller mirror size, `index` of `count`
    H264Fallback,   // H.264 at the stream's size, 60 fps
    HiDPIWide4K,    // H.264 at 4096 x 2304 (HiDPI Extend)
    HiDPI4K,        // H.264 at 3840 x 2160 (HiDPI Extend)
    HiDPIDowngrade, // H.264 at the display's mode size (HiDPI Extend)
  };
  Step step = Step::Requested;
  ShareScreenCodec codec = ShareScreenCodec::H264;
  ShareScreenConfig config;  // the session's size, rate and bit rate
  uint32_t percent = 0;
  size_t index = 0;
  size_t count = 0;
  uint32_t fromWidth = 0;  // HiDPI steps: the size given up
  uint32_t fromHeight = 0;
};

// `stream` is the start's configuration once the display fixed its size;
// `geometry` the virtual display's (Extend).
std::vector<EncoderAttempt> EncoderFallbackLadder(const ShareScreenConfig& stream,
                                                  const MacVirtualDisplayGeometry& geometry);

}  // namespace ZolmarenScreen::ShareScreen

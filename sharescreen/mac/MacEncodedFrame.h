#pragma once
// One encoded access unit as the H.264 and HEVC encoders hand it out.

#include <cstdint>
#include <vector>

namespace ZolmarenScreen::ShareScreen {

struct MacEncodedFrame {
  std::vector<uint8_t> data;  // Annex-B, 4-byte start codes; key frames begin with the parameter sets
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t timestamp = 0;     // capture time, microseconds of the monotonic clock; 0 without one
  bool keyFrame = false;
};

}  // namespace ZolmarenScreen::ShareScreen

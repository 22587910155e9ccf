#pragma once
// The sizes to try for a virtual display of a requested size, largest first.

#include <cstdint>
#include <vector>

namespace ZolmarenScreen::ShareScreen {

struct MacVirtualDisplaySize {
  uint32_t width = 0;  // pixels
  uint32_t height = 0;
  bool operator==(const MacVirtualDisplaySize&) const = default;
};

// The requested size, then (when larger) the size fitted inside 4096 x 2304
// and inside 3840 x 2160 with the aspect ratio kept; no size twice.
std::vector<MacVirtualDisplaySize> MacVirtualDisplayCandidateSizes(uint32_t width, uint32_t height);

}  // namespace ZolmarenScreen::ShareScreen

#pragma once
// What a virtual display really became, and the rules that get it there: the
// choice among the display's modes, the capture size measured from the
// running mode, and the origin beside the main display.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "platform/DisplayServices.h"

namespace ZolmarenScreen::ShareScreen {

// 1 right of the main display (the default), 2 left; any other value is right.
enum class VirtualDisplayPlacement : uint32_t {
  Right = 1,
  Left = 2,
};

struct MacVirtualDisplayGeometry {
  uint32_t requestedWidth = 0;  // the mode size asked for, in points
  uint32_t requestedHeight = 0;
  uint32_t descriptorWidth = 0;  // the pixel size asked for
  uint32_t descriptorHeight = 0;
  uint32_t modeWidth = 0;  // the running mode, in points
  uint32_t modeHeight = 0;
  uint32_t pixelWidth = 0;  // the running mode, in pixels
  uint32_t pixelHeight = 0;
  uint32_t captureWidth = 0;  // the size to capture the display at
  uint32_t captureHeight = 0;
  double backingScale = 1.0;
  bool exact = false;
  bool twoXPixelMode = false;
  bool useHiDPICapture = false;

  // Mode, pixel and capture sizes each at least 320 x 200.
  bool IsUsable() const;
};

// The mode size asked of the system for a pixel size: half of it (at least 1)
// for HiDPI, else the pixel size; a side of 0 counts as 1.
struct VirtualDisplayRequest {
  uint32_t pixelWidth = 1;
  uint32_t pixelHeight = 1;
  uint32_t modeWidth = 1;
  uint32_t modeHeight = 1;
  double pixelsPerInch = 113;
  bool hiDPI = false;
};
VirtualDisplayRequest MakeVirtualDisplayRequest(uint32_t width, uint32_t height, bool hiDPI);

// The score of one mode against the request (lower is better); empty for a
// mode under 320 x 200 points or pixels.
std::optional<double> ScoreVirtualDisplayMode(const Platform::DisplayMode& mode, const VirtualDisplayRequest& request);

struct VirtualDisplayModeChoice {
  size_t index = 0;  // into the list given
  double score = 0;
  bool exact = false;
};
// The lowest score wins; on equal scores the earlier mode stays.
std::optional<VirtualDisplayModeChoice> SelectVirtualDisplayMode(const std::vector<Platform::DisplayMode>& modes,
                                                                 const VirtualDisplayRequest& request);

// The geometry measured from the running mode (none: zeros) and the backing
// scale of its screen (empty or not above 0: 1.0).
MacVirtualDisplayGeometry MeasureVirtualDisplayGeometry(const std::optional<Platform::DisplayMode>& current,
                                                        std::optional<double> backingScale,
                                                        const VirtualDisplayRequest& request, bool exact);

// The origin for the virtual display beside the main display, rounded.
std::pair<int32_t, int32_t> VirtualDisplayPlacementOrigin(const Platform::DisplayRect& main,
                                                          const Platform::DisplayRect& virtualBounds,
                                                          VirtualDisplayPlacement placement);

}  // namespace ZolmarenScreen::ShareScreen

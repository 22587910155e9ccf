/*
 * Turns a wanted pixel size into a mode request, picks the closest mode a display offers, and
 * measures what is really running afterwards. One request feeds the scoring, the selection and the
 * measurement, so they compare against the same sizes. Selection scores each mode on its own and
 * keeps the lowest score; measurement starts from the current mode, not the chosen one, and
 * derives the capture size from it. No state is kept between calls.
 */
#include "sharescreen/mac/MacVirtualDisplayGeometry.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ZolmarenScreen::ShareScreen {
namespace {

constexpr uint32_t kMinUsableWidth = 320;
constexpr uint32_t kMinUsableHeight = 200;

// A pixel size of 0 means the mode gave none, so the point size stands in, as for a 1x mode.
uint32_t PixelOrPoint(uint32_t pixels, uint32_t points) { return pixels != 0 ? pixels : points; }

// Doubles in 64 bits: in 32 bits 2147483648 * 2 would wrap to 0. The zero checks keep an empty
// mode (0 points, 0 pixels) from counting as 2x.
bool IsTwoX(uint32_t pointW, uint32_t pointH, uint32_t pixelW, uint32_t pixelH) {
  return pointW != 0 && pointH != 0 && uint64_t(pixelW) == uint64_t(pointW) * 2 &&
         uint64_t(pixelH) == uint64_t(pointH) * 2;
}

}  // namespace

bool MacVirtualDisplayGeometry::IsUsable() const {
  auto big = [](uint32_t w, uint32_t h) { return w >= kMinUsableWidth && h >= kMinUsableHeight; };
  return big(modeWidth, modeHeight) && big(pixelWidth, pixelHeight) && big(captureWidth, captureHeight);
}

VirtualDisplayRequest MakeVirtualDisplayRequest(uint32_t width, uint32_t height, bool hiDPI) {
  VirtualDisplayRequest request;
  request.pixelWidth = std::max<uint32_t>(width, 1);
  request.pixelHeight = std::max<uint32_t>(height, 1);
  request.hiDPI = hiDPI;
  if (hiDPI) {
    // Halving drops an odd pixel: 2880 x 1800 asks for a 1440 x 900 mode, 2881 wide also for 1440.
    // The floor of 1 keeps the height usable as a divisor in the scoring.
    request.modeWidth = std::max<uint32_t>(request.pixelWidth / 2, 1);
    request.modeHeight = std::max<uint32_t>(request.pixelHeight / 2, 1);
    request.pixelsPerInch = 218;
  } else {
    request.modeWidth = request.pixelWidth;
    request.modeHeight = request.pixelHeight;
    request.pixelsPerInch = 113;
  }
  return request;
}

std::optional<double> ScoreVirtualDisplayMode(const Platform::DisplayMode& mode, const VirtualDisplayRequest& request) {
  const uint32_t pointW = mode.width, pointH = mode.height;
  const uint32_t pixelW = PixelOrPoint(mode.pixelWidth, pointW), pixelH = PixelOrPoint(mode.pixelHeight, pointH);
  if (pointW < kMinUsableWidth || pointH < kMinUsableHeight || pixelW < kMinUsableWidth || pixelH < kMinUsableHeight)
    return std::nullopt;
  const bool pointsMatch = pointW == request.modeWidth && pointH == request.modeHeight;
  const bool exact = pointsMatch && pixelW == request.pixelWidth && pixelH == request.pixelHeight;
  // The penalty ranks the kinds of match: exact, then any 2x mode for a HiDPI request, then equal
  // points with other pixels, then the rest.
  double penalty;
  if (exact) {
    penalty = 0;
  } else if (request.hiDPI && IsTwoX(pointW, pointH, pixelW, pixelH)) {
    penalty = 1;
  } else if (pointsMatch) {
    penalty = 2;
  } else {
    penalty = request.hiDPI ? 4 : 3;
  }
  const double dw = double(pointW) - double(request.modeWidth);
  const double dh = double(pointH) - double(request.modeHeight);
  const double pixelDistance =
      std::fabs(double(pixelW) - double(request.pixelWidth)) + std::fabs(double(pixelH) - double(request.pixelHeight));
  const double aspect = std::fabs(double(pointW) / double(pointH) - double(request.modeWidth) / double(request.modeHeight));
  // The 1e12 step lets the kind of match outweigh distance at ordinary display sizes. For a plain
  // 1920 x 1080 request, a 1600 x 900 mode without extra pixels scores 3e12 + 102400 + 32400 + 50,
  // with no aspect term.
  return penalty * 1e12 + dw * dw + dh * dh + 0.1 * pixelDistance + 1e6 * aspect;
}

std::optional<VirtualDisplayModeChoice> SelectVirtualDisplayMode(const std::vector<Platform::DisplayMode>& modes,
                                                                 const VirtualDisplayRequest& request) {
  std::optional<VirtualDisplayModeChoice> best;
  for (size_t i = 0; i < modes.size(); ++i) {
    auto score = ScoreVirtualDisplayMode(modes[i], request);
    if (!score || (best && !(*score < best->score))) continue;
    const auto& m = modes[i];
    const bool exact = m.width == request.modeWidth && m.height == request.modeHeight &&
                       PixelOrPoint(m.pixelWidth, m.width) == request.pixelWidth &&
                       PixelOrPoint(m.pixelHeight, m.height) == request.pixelHeight;
    best = VirtualDisplayModeChoice{i, *score, exact};
  }
  return best;
}

MacVirtualDisplayGeometry MeasureVirtualDisplayGeometry(const std::optional<Platform::DisplayMode>& current,
                                                        std::optional<double> backingScale,
                                                        const VirtualDisplayRequest& request, bool exact) {
  MacVirtualDisplayGeometry g;
  g.requestedWidth = request.modeWidth;
  g.requestedHeight = request.modeHeight;
  g.descriptorWidth = request.pixelWidth;
  g.descriptorHeight = request.pixelHeight;
  g.exact = exact;
  if (current) {
    g.modeWidth = current->width;
    g.modeHeight = current->height;
    g.pixelWidth = PixelOrPoint(current->pixelWidth, current->width);
    g.pixelHeight = PixelOrPoint(current->pixelHeight, current->height);
  }
  // An empty, zero, negative or NaN scale fails the test and becomes 1.0.
  g.backingScale = backingScale && *backingScale > 0 ? *backingScale : 1.0;
  if (IsTwoX(g.modeWidth, g.modeHeight, g.pixelWidth, g.pixelHeight)) {
    g.captureWidth = g.pixelWidth;
    g.captureHeight = g.pixelHeight;
    g.twoXPixelMode = true;
    g.useHiDPICapture = true;
  } else if (g.backingScale > 1.01) {
    auto scaled = [&](uint32_t points) {
      const double value = std::round(double(points) * g.backingScale);  // halves away from zero
      // Clamped before the cast, since converting a double outside the uint32_t range is
      // undefined. With no current mode, 0 points become 1, which IsUsable still rejects.
      return uint32_t(std::clamp(value, 1.0, double(std::numeric_limits<uint32_t>::max())));
    };
    g.captureWidth = scaled(g.modeWidth);
    g.captureHeight = scaled(g.modeHeight);
    g.useHiDPICapture = true;
  } else {
    g.captureWidth = g.modeWidth;
    g.captureHeight = g.modeHeight;
  }
  return g;
}

std::pair<int32_t, int32_t> VirtualDisplayPlacementOrigin(const Platform::DisplayRect& main,
                                                          const Platform::DisplayRect& virtualBounds,
                                                          VirtualDisplayPlacement placement) {
  // On the left the virtual display's right edge meets the main one's left edge: a main display
  // starting at 0 and a width of 1920 give -1920. The top edges line up on either side.
  const double x = placement == VirtualDisplayPlacement::Left ? main.MinX() - virtualBounds.width : main.MaxX();
  return {int32_t(std::lround(x)), int32_t(std::lround(main.MinY()))};
}

}  // namespace ZolmarenScreen::ShareScreen

#include "sharescreen/mac/MacVirtualDisplayCandidateSizes.h"

#include <algorithm>

namespace ZolmarenScreen::ShareScreen {
namespace {

// Fits w x h inside maxW x maxH keeping the aspect ratio; the computed side is
// even and at least 2.
MacVirtualDisplaySize FitInside(uint64_t w, uint64_t h, uint64_t maxW, uint64_t maxH) {
  auto even = [](uint64_t v) { return std::max<uint64_t>(2, v & ~uint64_t(1)); };
  if (w * maxH < h * maxW) return {uint32_t(even(w * maxH / h)), uint32_t(maxH)};
  return {uint32_t(maxW), uint32_t(even(h * maxW / w))};
}

}  // namespace

std::vector<MacVirtualDisplaySize> MacVirtualDisplayCandidateSizes(uint32_t width, uint32_t height) {
  std::vector<MacVirtualDisplaySize> sizes{{width, height}};
  auto add = [&](MacVirtualDisplaySize size) {
    if (std::find(sizes.begin(), sizes.end(), size) == sizes.end()) sizes.push_back(size);
  };
  if (width != 0 && height != 0) {
    if (width > 4096 || height > 2304) add(FitInside(width, height, 4096, 2304));
    if (width > 3840 || height > 2160) add(FitInside(width, height, 3840, 2160));
  }
  return sizes;
}

}  // namespace ZolmarenScreen::ShareScreen

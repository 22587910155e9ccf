#pragma once
// Records shared by the engine and the media layer: the codec enumeration and
// the cursor records. Their wire forms live with the other payload codecs.

#include <cstdint>
#include <vector>

namespace ZolmarenScreen::ShareScreen {

enum class ShareScreenCodec : uint32_t {
  H264 = 1,
  H265 = 2,
};

// True for exactly the two codec values.
inline bool IsSupportedShareScreenFrameCodec(uint32_t codec) { return codec == 1 || codec == 2; }

struct ShareScreenCursorState {
  uint32_t sequence = 0;
  float x = 0;  // 0..1 of the captured display's width, from its left edge
  float y = 0;  // 0..1 of its height, from its top edge
  bool visible = false;
};

struct ShareScreenCursorImage {
  uint32_t revision = 0;
  uint32_t pixelWidth = 0;
  uint32_t pixelHeight = 0;
  float pointWidth = 0;
  float pointHeight = 0;
  float hotSpotX = 0;  // points from the image's top-left corner
  float hotSpotY = 0;
  std::vector<uint8_t> pngData;
};

}  // namespace ZolmarenScreen::ShareScreen

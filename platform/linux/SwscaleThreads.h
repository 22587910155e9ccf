#pragma once
// libswscale on several threads: contexts made for it, and frames that lend
// an image's planes to its frame calls.

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "platform/PixelBuffer.h"

namespace ZolmarenScreen::Platform {

// A context that converts (and scales) on `threads` threads (0: up to
// four), with BT.709 from `sourceFullRange` to `destinationFullRange`; null
// on failure.
SwsContext* CreateThreadedScaler(int sourceWidth, int sourceHeight, AVPixelFormat source, int destinationWidth,
                                 int destinationHeight, AVPixelFormat destination, int flags, bool sourceFullRange,
                                 bool destinationFullRange, int threads = 0);

// Points `frame` at the buffer's planes without taking them over (its
// references free nothing); false when a reference could not be made.
bool LendPlanes(AVFrame* frame, const PixelBuffer& buffer, AVPixelFormat format);

}  // namespace ZolmarenScreen::Platform

#pragma once
// Watches the pointer on the captured display: its position 60 times a second
// and its picture 10 times a second, delivered as cursor state and cursor
// image records. The viewer draws the cursor over the video itself.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "sharescreen/mac/ShareScreenTypes.h"

namespace ZolmarenScreen::ShareScreen {

class MacCursorTracker {
 public:
  using StateHandler = std::function<void(const ShareScreenCursorState&)>;
  // Returns true when the image was handed on; false asks for it again later.
  using ImageHandler = std::function<bool(ShareScreenCursorImage)>;

  MacCursorTracker();
  ~MacCursorTracker();  // stops as Stop does
  MacCursorTracker(const MacCursorTracker&) = delete;
  MacCursorTracker& operator=(const MacCursorTracker&) = delete;

  // Restarts a running tracker. False (nothing kept) for display 0, an empty
  // callback or a display without bounds. Hands work to the main thread and
  // waits for it: the caller must never be a thread the main thread may be
  // waiting for.
  bool Start(uint32_t displayId, StateHandler onState, ImageHandler onImage);
  // Waits for a sample or image in progress (not for the queue it is called
  // from). onState and onImage must not wait for the main thread.
  void Stop();
  // Delivers the cursor image again with a new revision, even if unchanged.
  void RequestImageResend();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;  // shared with the tasks on the tracker queues
};

// The accessibility cursor magnification from its stored preference: 1.0 when
// absent or not finite, else clamped to 1.0 ... 4.0.
float CursorAccessibilityScale(std::optional<double> preference);

// 64-bit FNV-1a of the PNG bytes, to recognise a repeated picture.
uint64_t CursorImageHash(const std::vector<uint8_t>& bytes);

}  // namespace ZolmarenScreen::ShareScreen

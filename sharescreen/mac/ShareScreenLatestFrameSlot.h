#pragma once
// A one-frame slot between a producer that may outrun its consumer and the
// consumer: only the newest frame waits. The slot has no lock of its own; its
// owner guards it with the lock that also guards the consumer's wake-up, and
// releases a replaced or dropped frame after letting go of that lock (a frame
// may hold the last reference to a large image).

#include <optional>
#include <utility>

namespace ZolmarenScreen::ShareScreen {

template <typename Frame>
class ShareScreenLatestFrameSlot {
 public:
  // Puts `frame` in the slot and hands back the frame it replaces, if any.
  [[nodiscard]] std::optional<Frame> Put(Frame frame) {
    std::optional<Frame> replaced = Take();
    frame_.emplace(std::move(frame));
    return replaced;
  }

  // Empties the slot and hands back what waited there.
  [[nodiscard]] std::optional<Frame> Take() {
    std::optional<Frame> taken;
    taken.swap(frame_);
    return taken;
  }

  bool HasFrame() const { return frame_.has_value(); }

 private:
  std::optional<Frame> frame_;
};

}  // namespace ZolmarenScreen::ShareScreen

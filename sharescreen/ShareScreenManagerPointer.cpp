// Cursor data and pointer input: the sender forwards its cursor to the viewer;
// the viewer's pointer input is injected here as mouse events; the viewer
// shows the sender's cursor over the video.

#include <algorithm>
#include <utility>

#include "log/ZolmarenLog.h"
#include "network/Packet.h"
#include "sharescreen/ShareScreenManagerImpl.h"

namespace ZolmarenScreen::ShareScreen {

namespace {

constexpr const char* kCursorDataName = "Cursor Data";

// Advances `watermark` to `next` when next is later in serial-number order;
// a lost race is judged again against the winner's value.
bool AdvanceWatermark(std::atomic<uint32_t>& watermark, uint32_t next) {
  uint32_t last = watermark.load();
  while (IsLaterSequence(next, last)) {
    if (watermark.compare_exchange_weak(last, next)) return true;
  }
  return false;
}

struct MouseEventMapping {
  Platform::MouseEventType type;
  Platform::MouseButton button;
};

MouseEventMapping MapPointerEvent(ShareScreenPointerEventType event) {
  using T = Platform::MouseEventType;
  using B = Platform::MouseButton;
  switch (event) {
    case ShareScreenPointerEventType::LeftMouseDown: return {T::LeftMouseDown, B::Left};
    case ShareScreenPointerEventType::LeftMouseDragged: return {T::LeftMouseDragged, B::Left};
    case ShareScreenPointerEventType::LeftMouseUp: return {T::LeftMouseUp, B::Left};
    case ShareScreenPointerEventType::MouseMoved: return {T::MouseMoved, B::Left};
    case ShareScreenPointerEventType::RightMouseDown: return {T::RightMouseDown, B::Right};
    case ShareScreenPointerEventType::RightMouseUp: return {T::RightMouseUp, B::Right};
  }
  return {T::MouseMoved, B::Left};
}

// A fraction of the display onto its pixels: 1.0 is the last pixel, not the
// first one past the edge (which belongs to the neighbouring display).
double MapFraction(double minimum, double extent, float fraction) {
  const double position = minimum + extent * double(fraction);
  const double last = minimum + std::max(extent - 1.0, 0.0);
  return std::clamp(position, minimum, last);
}

}  // namespace

// --- Pointer input ----------------------------------------------------------------------

void ShareScreenManagerImpl::HandlePointerInputPacket(const std::vector<uint8_t>& payload,
                                                      const ShareScreenPeer& from) {
  ShareScreenPointerInput input;
  if (!ParseShareScreenPointerInputPayload(payload, input)) {
    ZolmarenReceiveLog("[Zolmaren Screen][ShareScreen][Pointer Input] invalid payload bytes=%zu", payload.size());
    return;
  }
  if (!sending.load()) {
    if (droppedPointerLog.ShouldLog(EngineNowMs())) {
      ZolmarenReceiveLog("[Zolmaren Screen][ShareScreen][Pointer Input] ignored reason=not-sending sequence=%u",
                         input.sequence);
    }
    return;
  }
  bool samePeer;
  {
    // An unnamed sender is the session's own media transport.
    Platform::MutexLock lock(callbackMutex);
    samePeer = (from.id.empty() ? sessionPeer.id : from.id) == sendingPeerId;
  }
  if (!samePeer) {
    if (droppedPointerLog.ShouldLog(EngineNowMs())) {
      ZolmarenReceiveLog("[Zolmaren Screen][ShareScreen][Pointer Input] ignored reason=other-peer sequence=%u",
                         input.sequence);
    }
    return;
  }
  if (!AdvanceWatermark(lastPointerSequence, input.sequence)) return;
  PostPointerInput(input);
}

void ShareScreenManagerImpl::PostPointerInput(const ShareScreenPointerInput& input) {
  const uint32_t displayId = activeDisplayId.load();
  const Platform::DisplayRect bounds = displayId != 0 ? environment.displayBounds(displayId) : Platform::DisplayRect{};
  if (bounds.IsEmpty()) {
    if (droppedPointerLog.ShouldLog(EngineNowMs())) {
      ZolmarenReceiveLog("[Zolmaren Screen][ShareScreen][Pointer Input] ignored reason=display-unavailable sequence=%u",
                         input.sequence);
    }
    return;
  }
  const auto mapping = MapPointerEvent(input.event);
  const Platform::DisplayPoint location{MapFraction(bounds.MinX(), bounds.width, input.x),
                                        MapFraction(bounds.MinY(), bounds.height, input.y)};
  bool granted = false;
  bool posted = false;
  {
    // Checked and injected under the lock a release takes: an event lands
    // before the release, which lets go what it pressed, or finds the input
    // ended (the sender stopped, the grant withdrawn) and posts nothing.
    Platform::MutexLock lock(peerInputMutex);
    if (!sending.load()) return;
    granted = environment.postEventAccess();
    if (granted) {
      posted = environment.postMouseEvent(mapping.type, location, mapping.button, int64_t(input.clickCount));
      // A press that reported a failure may still have landed: it is let go
      // with the rest; a release counts only once it went out.
      switch (input.event) {
        case ShareScreenPointerEventType::LeftMouseDown: leftButtonHeld = true; break;
        case ShareScreenPointerEventType::LeftMouseUp: leftButtonHeld = leftButtonHeld && !posted; break;
        case ShareScreenPointerEventType::RightMouseDown: rightButtonHeld = true; break;
        case ShareScreenPointerEventType::RightMouseUp: rightButtonHeld = rightButtonHeld && !posted; break;
        default: break;
      }
    }
  }
  if (!granted) {
    if (!inputPermissionRequested.exchange(true)) {
      environment.requestPostEventAccess();
      ZolmarenLog("[Zolmaren Screen][ShareScreen][Pointer Input] macOS input-control permission requested");
    } else if (droppedPointerLog.ShouldLog(EngineNowMs())) {
      ZolmarenReceiveLog(
          "[Zolmaren Screen][ShareScreen][Pointer Input] ignored reason=input-permission-missing sequence=%u",
          input.sequence);
    }
    return;
  }
  if (!posted) {
    ZolmarenReceiveLog("[Zolmaren Screen][ShareScreen][Pointer Input] event creation failed sequence=%u",
                       input.sequence);
    return;
  }
  if (input.event != ShareScreenPointerEventType::LeftMouseDragged &&
      input.event != ShareScreenPointerEventType::MouseMoved) {
    ZolmarenReceiveLog(
        "[Zolmaren Screen][ShareScreen][Pointer Input] received event=%s sequence=%u position=%.4fx%.4f "
        "clickCount=%u transport=Control-TCP",
        ShareScreenPointerEventTypeName(input.event), input.sequence, double(input.x), double(input.y),
        input.clickCount);
  }
}

void ShareScreenManagerImpl::ReleasePointerButtonsIfNeeded(const char* why) {
  bool left = false;
  bool right = false;
  {
    Platform::MutexLock lock(peerInputMutex);
    left = std::exchange(leftButtonHeld, false);
    right = std::exchange(rightButtonHeld, false);
    if (!left && !right) return;
    // Let go through the same injection whether or not the grant still
    // stands: a withdrawn grant ends the peer's control, and must not leave
    // its press behind on this machine.
    const Platform::DisplayPoint at = environment.pointerLocation().value_or(Platform::DisplayPoint{});
    if (left) environment.postMouseEvent(Platform::MouseEventType::LeftMouseUp, at, Platform::MouseButton::Left, 1);
    if (right) environment.postMouseEvent(Platform::MouseEventType::RightMouseUp, at, Platform::MouseButton::Right, 1);
  }
  ZolmarenLog("[Zolmaren Screen][ShareScreen][Pointer Input] released held mouse buttons reason=%s left=%@ right=%@",
              why, left, right);
}

// --- Cursor, sender side ------------------------------------------------------------------

void ShareScreenManagerImpl::SendCursorState(const ShareScreenCursorState& state) {
  auto payload = MakeShareScreenCursorPayload(state);
  if (payload.empty()) return;
  auto sender = CopyCursorStatePacketSender();
  if (!sender) return;
  if (sender(Network::kCursorDataPacketType, std::move(payload)) &&
      (state.sequence == 1 || state.sequence % 120 == 0)) {
    ZolmarenSendLog(
        "[Zolmaren Screen][ShareScreen][Cursor] sent packetType=%s dataType=Cursor State sequence=%u "
        "position=%.4fx%.4f visible=%@ transport=UDP",
        kCursorDataName, state.sequence, double(state.x), double(state.y), state.visible);
  }
}

bool ShareScreenManagerImpl::SendCursorImage(ShareScreenCursorImage image) {
  auto payload = MakeShareScreenCursorImagePayload(image);
  if (payload.empty()) return false;
  const size_t bytes = payload.size();
  if (!SendMediaPacket(Network::kCursorDataPacketType, std::move(payload))) return false;
  ZolmarenSendLog(
      "[Zolmaren Screen][ShareScreen][Cursor] sent packetType=%s dataType=Cursor Image revision=%u "
      "points=%.1fx%.1f pixels=%ux%u bytes=%zu transport=TCP-Media",
      kCursorDataName, image.revision, double(image.pointWidth), double(image.pointHeight), image.pixelWidth,
      image.pixelHeight, bytes);
  return true;
}

bool ShareScreenManagerImpl::SendMediaPacket(uint32_t packetType, std::vector<uint8_t> payload) {
  auto sender = CopyMediaPacketSender();
  if (!sender) return false;
  return sender(packetType, std::move(payload));
}

// --- Cursor, receiver side ------------------------------------------------------------------

void ShareScreenManagerImpl::HandleCursorPayload(const std::vector<uint8_t>& payload) {
  if (!receiving.load() && !IsRemoteSenderStartPending()) return;
  ShareScreenCursorState state;
  if (ParseShareScreenCursorPayload(payload, state)) {
    if (!receiving.load()) return;  // a state before the stream has nothing to point at
    if (!AdvanceWatermark(lastCursorStateSequence, state.sequence)) return;
    receiverLastActivityMs.store(EngineNowMs());
    renderWindow->DisplayCursor(state);
    if (state.sequence == 1 || state.sequence % 120 == 0) {
      ZolmarenReceiveLog(
          "[Zolmaren Screen][ShareScreen][Cursor] received packetType=%s dataType=Cursor State sequence=%u "
          "position=%.4fx%.4f visible=%@ transport=UDP-or-TCP-Media",
          kCursorDataName, state.sequence, double(state.x), double(state.y), state.visible);
    }
    return;
  }
  ShareScreenCursorImage image;
  if (ParseShareScreenCursorImagePayload(payload, image)) {
    if (!AdvanceWatermark(lastCursorImageRevision, image.revision)) return;
    const size_t pngBytes = image.pngData.size();
    const uint32_t revision = image.revision;
    const float pointWidth = image.pointWidth, pointHeight = image.pointHeight;
    const uint32_t pixelWidth = image.pixelWidth, pixelHeight = image.pixelHeight;
    {
      Platform::MutexLock lock(cursorMutex);
      if (receiving.load()) {
        receiverLastActivityMs.store(EngineNowMs());
        renderWindow->DisplayCursorImage(std::move(image));
      } else {
        cachedCursorImage = std::move(image);
        cachedCursorImagePresent = true;
      }
    }
    ZolmarenReceiveLog(
        "[Zolmaren Screen][ShareScreen][Cursor] received packetType=%s dataType=Cursor Image revision=%u "
        "points=%.1fx%.1f pixels=%ux%u pngBytes=%zu transport=TCP-Media",
        kCursorDataName, revision, double(pointWidth), double(pointHeight), pixelWidth, pixelHeight, pngBytes);
    return;
  }
  ZolmarenReceiveLog("[Zolmaren Screen][ShareScreen][Cursor] receive packetType=%s invalid payload bytes=%zu",
                     kCursorDataName, payload.size());
}

}  // namespace ZolmarenScreen::ShareScreen
